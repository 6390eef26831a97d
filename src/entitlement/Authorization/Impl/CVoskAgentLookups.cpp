// The agent's lock operations, service lookups and lists, connection state
// and dictionary checksum. All answer from the entitlement library's tables
// under the global lock, and report through their result only.
#include <stdlib.h>
#include <string.h>

#include "entitlement/Authorization/Impl/CVoskAgentImpl.h"
#include "entitlement/Authorization/Impl/CVoskSystem.h"
#include "entitlement/lib/vosk.h"
#include "foundation/Support/OS/Guard.h"

namespace qmx {
namespace vosk {

using common::Handle;
using common::QMX_String;
using common::QMX_Vector;
using support::Guard;
using support::Mutex;
using support::SmartPtr;

namespace {

AuthorizationAgent::AuthorizationServiceLookup asLookup(CVoskAgentImpl::LookUpResult r) {
  return r == CVoskAgentImpl::eFound ? AuthorizationAgent::LookupSuccess
                                     : AuthorizationAgent::LookupFailure;
}

bool usableName(const QMX_String& name) { return !name.empty() && name.length() <= 32; }
bool usableID(int id) { return unsigned(id) < 65536u; }

void notDefined(AuthorizationLockStatus& status, const QMX_String& name) {
  status.setStatusText(QMX_String(name.c_str()).append(" is not defined."));
}

}  // namespace

bool AuthorizationAgent::_BB_::operator==(const _BB_& o) const {
  if (this == &o) return true;
  if (pe != o.pe || type != o.type || op != o.op || subServices.size() != o.subServices.size())
    return false;
  for (unsigned i = 0; i < subServices.size(); ++i)
    if (!(subServices[i] == o.subServices[i])) return false;
  return true;
}

// --- Locks.

AuthorizationLock* CVoskAgentImpl::createAuthorizationLock(const QMX_String serviceName,
                                                           const int op,
                                                           AuthorizationLockStatus& status) {
  int id = -1;
  if (lookUpServiceID(serviceName, id) != eFound) {
    notDefined(status, serviceName);
    return nullptr;
  }
  status.setStatusText(QMX_String("Success - createAuthorizationLock()"));
  return new AuthorizationLock(id, op);
}

AuthorizationLock* CVoskAgentImpl::createAuthorizationLock(const QMX_String serviceName,
                                                           const int op,
                                                           const QMX_Vector<unsigned long>& peList,
                                                           AuthorizationLockStatus& status) {
  int id = -1;
  if (lookUpServiceID(serviceName, id) != eFound) {
    notDefined(status, serviceName);
    return nullptr;
  }
  status.setStatusText(QMX_String("Success - createAuthorizationLock()"));
  return new AuthorizationLock(id, op, peList);
}

AuthorizationLockData::LockResult CVoskAgentImpl::changeLock(const QMX_String fromService,
                                                             const QMX_String toService,
                                                             AuthorizationLockData& lock,
                                                             AuthorizationLockStatus& status) {
  int from = -1, to = -1;
  if (lookUpServiceID(fromService, from) != eFound) {
    notDefined(status, fromService);
    return AuthorizationLockData::LockFailure;
  }
  if (lookUpServiceID(toService, to) != eFound) {
    notDefined(status, toService);
    return AuthorizationLockData::LockFailure;
  }
  return lock.changeLock(from, to, status);
}

AuthorizationLockData::LockResult CVoskAgentImpl::changeLock(const int fromServiceID,
                                                             const QMX_String toService,
                                                             AuthorizationLockData& lock,
                                                             AuthorizationLockStatus& status) {
  int to = -1;
  if (lookUpServiceID(toService, to) != eFound) {
    notDefined(status, toService);
    return AuthorizationLockData::LockFailure;
  }
  return lock.changeLock(fromServiceID, to, status);
}

AuthorizationLockData::LockResult CVoskAgentImpl::changeLock(const QMX_String fromService,
                                                             const int toServiceID,
                                                             AuthorizationLockData& lock,
                                                             AuthorizationLockStatus& status) {
  int from = -1;
  if (lookUpServiceID(fromService, from) != eFound) {
    notDefined(status, fromService);
    return AuthorizationLockData::LockFailure;
  }
  return lock.changeLock(from, toServiceID, status);
}

// --- Service names and IDs.

AuthorizationAgent::AuthorizationServiceLookup CVoskAgentImpl::lookupServiceName(
    const int serviceID, QMX_String& name) {
  if (!usableID(serviceID)) return LookupFailure;
  QMX_String found;
  if (lookUpServiceName(serviceID, found) != eFound) return LookupFailure;
  name = found;
  return LookupSuccess;
}

AuthorizationAgent::AuthorizationServiceLookup CVoskAgentImpl::lookupServiceID(
    const QMX_String& name, int& serviceID) {
  if (!usableName(name)) return LookupFailure;
  int id = -1;
  if (lookUpServiceID(name, id) != eFound) return LookupFailure;
  serviceID = id;
  return LookupSuccess;
}

// --- Lists tied to a login.

SmartPtr<CVoskHandleInfo> CVoskAgentImpl::loggedInRecord(const Handle& handle) const {
  SmartPtr<CVoskHandleInfo> info = CVoskSystem::findQHandleMap(&handle);
  if (!info || !info->mHandle->isActive() || info->mUserHandle == 0 || !info->mLoggedIn)
    return SmartPtr<CVoskHandleInfo>();
  return info;
}

CVoskAgentImpl::LookUpResult CVoskAgentImpl::getPElist(const Handle& handle, int serviceID,
                                                       const QMX_String& itemName,
                                                       QMX_Vector<unsigned long>& peList) {
  int count = 0;
  uint32_t* list = nullptr;
  {
    Guard<Mutex> g(CVoskSystem::globalLock());
    SmartPtr<CVoskHandleInfo> info = loggedInRecord(handle);
    if (!info) return eNotFound;
    peList.clear();
    VoskErrorRecord err{};
    char text[257] = {};
    if (VOSK_GetPEList(int(info->mUserHandle), serviceID,
                       itemName.empty() ? nullptr : itemName.c_str(), &count, &list, &err,
                       text) != 0)
      return eNotFound;
  }
  for (int i = 0; i < count; ++i) peList.push_back(list[i]);
  free(list);
  return eFound;
}

CVoskAgentImpl::LookUpResult CVoskAgentImpl::getSubscriptionlist(
    const Handle& handle, int serviceID, QMX_Vector<QMX_String>& list) {
  std::string copy;
  {
    Guard<Mutex> g(CVoskSystem::globalLock());
    SmartPtr<CVoskHandleInfo> info = loggedInRecord(handle);
    if (!info) return eNotFound;
    list.clear();
    char* text = nullptr;
    VoskErrorRecord err{};
    char buf[257] = {};
    if (VOSK_GetSubscribeList(int(info->mUserHandle), serviceID, &text, &err, buf) != 0)
      return eNotFound;
    copy = text ? text : "";
  }
  size_t at = 0;
  while (at < copy.size()) {
    size_t start = copy.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    size_t end = copy.find_first_of(" \t", start);
    if (end == std::string::npos) end = copy.size();
    list.push_back(QMX_String(copy.substr(start, end - start).c_str()));
    at = end;
  }
  return eFound;
}

CVoskAgentImpl::LookUpResult CVoskAgentImpl::getUserSubServicelist(const Handle& handle,
                                                                   int serviceID,
                                                                   QMX_Vector<_AA>& list) {
  VOSK_SUBSERVICE* subs = nullptr;
  int count = 0;
  {
    Guard<Mutex> g(CVoskSystem::globalLock());
    SmartPtr<CVoskHandleInfo> info = loggedInRecord(handle);
    if (!info) return eNotFound;
    list.clear();
    VoskErrorRecord err{};
    char buf[257] = {};
    if (VOSK_GetUserSubServices(int(info->mUserHandle), serviceID, &subs, &count, &err, buf) != 0)
      return eNotFound;
  }
  for (int i = 0; i < count; ++i) {
    _AA a;
    a.subServiceName = QMX_String(subs[i].name);
    a.type = subs[i].type;
    list.push_back(a);
  }
  free(subs);
  return eFound;
}

CVoskAgentImpl::LookUpResult CVoskAgentImpl::getPeToSubServicelist(int serviceID,
                                                                   QMX_Vector<_BB_>& list) {
  list.clear();
  VOSK_PE_SUBSERVICE* recs = nullptr;
  int count = 0;
  {
    Guard<Mutex> g(CVoskSystem::globalLock());
    int id = clientIdForCalls();
    if (id == 0) return eNotFound;
    VoskErrorRecord err{};
    char buf[257] = {};
    int rc = id == -1 ? VOSK_PeToSubService(serviceID, &recs, &count, &err, buf)
                      : VOSK_PeToSubServiceMC(serviceID, &recs, &count, &err, buf, id);
    if (rc != 0) return eNotFound;
  }
  for (int i = 0; i < count; ++i) {
    _BB_ b;
    b.pe = recs[i].entity;
    b.type = recs[i].type;
    b.op = recs[i].op;
    for (int k = 0; k < recs[i].count && recs[i].names; ++k)
      b.subServices.push_back(QMX_String(recs[i].names[k]));
    list.push_back(b);
    free(recs[i].names);
  }
  free(recs);
  return eFound;
}

CVoskAgentImpl::LookUpResult CVoskAgentImpl::getServiceAttrlist(QMX_Vector<_CC>& list) {
  list.clear();
  Guard<Mutex> g(CVoskSystem::globalLock());
  std::string text;
  if (!querySpecial("GET_VENDOR_SERVICE_LIST", &text)) return eNotFound;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(start, end - start);
    at = end;
    size_t eq = token.find('=');
    if (eq == std::string::npos || eq + 1 >= token.size()) break;
    _CC c;
    c.listName = QMX_String(token.substr(0, eq).c_str());
    c.serviceID = int(uint16_t(strtoul(token.c_str() + eq + 1, nullptr, 10)));
    std::string id = std::to_string(unsigned(c.serviceID)), answer;
    c.serviceName = QMX_String(querySpecial("I2S_" + id, &answer) ? answer.c_str() : "");
    c.qos = QMX_String(querySpecial("I2Q_" + id, &answer) ? answer.c_str() : "R:0");
    c.serviceType = QMX_String(querySpecial("I2T_" + id, &answer) ? answer.c_str() : "S");
    list.push_back(c);
  }
  return eFound;
}

// --- Public list operations.

AuthorizationAgent::AuthorizationServiceLookup CVoskAgentImpl::getPEList(
    const Handle& handle, const QMX_String& serviceName, const QMX_String& itemName,
    QMX_Vector<unsigned long>& peList) {
  int id = -1;
  if (!usableName(serviceName) || lookUpServiceID(serviceName, id) != eFound) return LookupFailure;
  return asLookup(getPElist(handle, id, itemName, peList));
}

AuthorizationAgent::AuthorizationServiceLookup CVoskAgentImpl::getPEList(
    const Handle& handle, const int serviceID, const QMX_String& itemName,
    QMX_Vector<unsigned long>& peList) {
  if (!usableID(serviceID)) return LookupFailure;
  return asLookup(getPElist(handle, serviceID, itemName, peList));
}

AuthorizationAgent::AuthorizationServiceLookup CVoskAgentImpl::getSubscriptionList(
    const Handle& handle, const QMX_String& serviceName, QMX_Vector<QMX_String>& list) {
  int id = -1;
  if (!usableName(serviceName) || lookUpServiceID(serviceName, id) != eFound) return LookupFailure;
  return asLookup(getSubscriptionlist(handle, id, list));
}

AuthorizationAgent::AuthorizationServiceLookup CVoskAgentImpl::getSubscriptionList(
    const Handle& handle, const int serviceID, QMX_Vector<QMX_String>& list) {
  if (!usableID(serviceID)) return LookupFailure;
  return asLookup(getSubscriptionlist(handle, serviceID, list));
}

AuthorizationAgent::AuthorizationServiceLookup CVoskAgentImpl::getUserSubServiceList(
    const Handle& handle, const int serviceID, QMX_Vector<_AA>& list) {
  if (!usableID(serviceID)) return LookupFailure;
  return asLookup(getUserSubServicelist(handle, serviceID, list));
}

AuthorizationAgent::AuthorizationServiceLookup CVoskAgentImpl::getUserSubServiceList(
    const Handle& handle, const QMX_String& serviceName, QMX_Vector<_AA>& list) {
  int id = -1;
  if (!usableName(serviceName) || lookUpServiceID(serviceName, id) != eFound) return LookupFailure;
  return asLookup(getUserSubServicelist(handle, id, list));
}

AuthorizationAgent::AuthorizationServiceLookup CVoskAgentImpl::getPeToSubServiceList(
    const int serviceID, QMX_Vector<_BB_>& list) {
  if (!usableID(serviceID)) {
    list.clear();
    return LookupFailure;
  }
  return asLookup(getPeToSubServicelist(serviceID, list));
}

AuthorizationAgent::AuthorizationServiceLookup CVoskAgentImpl::getPeToSubServiceList(
    const QMX_String& serviceName, QMX_Vector<_BB_>& list) {
  int id = -1;
  if (!usableName(serviceName) || lookUpServiceID(serviceName, id) != eFound) {
    list.clear();
    return LookupFailure;
  }
  return asLookup(getPeToSubServicelist(id, list));
}

AuthorizationAgent::AuthorizationServiceLookup CVoskAgentImpl::getServiceAttributes(
    QMX_Vector<_CC>& list) {
  return asLookup(getServiceAttrlist(list));
}

AuthorizationAgent::AuthorizationConnection CVoskAgentImpl::daemonConnectionState() {
  std::string answer;
  if (!querySpecial("GET_CHANNEL_STATUS", &answer, false) || answer.empty())
    return DaemonConnectionDown;
  switch (answer[0]) {
    case 1: return DaemonConnectionDown;
    case 2: return DaemonConnectionPending;
    default: return DaemonConnectionUp;
  }
}

unsigned long CVoskAgentImpl::authorizationDictionaryChecksum() {
  std::string answer;
  if (!querySpecial("GET_DICTIONARY_CHECKSUM", &answer, false)) return 0;
  return strtoul(answer.c_str(), nullptr, 10) & 0xFFFFul;
}

}  // namespace vosk
}  // namespace qmx
