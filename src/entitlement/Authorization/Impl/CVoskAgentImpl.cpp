// The authorization agent: logins, logouts and the subscription and
// publication checks.
#include "entitlement/Authorization/Impl/CVoskAgentImpl.h"

#include <stdlib.h>
#include <string.h>

#include "common/QualityOfService/QualityOfService.h"
#include "entitlement/Authorization/Impl/CVoskLibThread.h"
#include "entitlement/Authorization/Impl/CVoskSystem.h"
#include "entitlement/lib/vosk.h"
#include "events/Event/ComplEvent.h"
#include "events/Event/EventQueue.h"
#include "foundation/Support/OS/Guard.h"

namespace qmx {
namespace vosk {

using common::Handle;
using common::HandleInt;
using common::HandleSetInt;
using common::QMX_String;
using support::Guard;
using support::Mutex;
using support::SmartPtr;

namespace {

// The handle table all agents share; the first agent takes it, the last
// one to go drops it. Guarded by the global lock.
SmartPtr<common::HandleTable>& sharedHandleTable() {
  static auto* t = new SmartPtr<common::HandleTable>();
  return *t;
}
int& agentCount() {
  static int n = 0;
  return n;
}

const QMX_String& className() {
  static const QMX_String* n = new QMX_String("CVoskAgentImpl");
  return *n;
}

// A text the library wrote, made into a denial: without its trailing line
// feed, and with "Access Denied: " in front unless it begins "Acce".
std::string denialText(const char* libraryText, const VoskErrorRecord& err) {
  std::string t = libraryText ? libraryText : "";
  if (t.empty()) {
    char buf[257] = {};
    if (VOSK_perror(buf, sizeof buf, "Access Denied", &err) == 0) t = buf;
  }
  while (!t.empty() && t.back() == '\n') t.pop_back();
  if (t.empty()) return "Access Denied: Unknown reason";
  if (t.compare(0, 4, "Acce") != 0) t = "Access Denied: " + t;
  return t;
}

}  // namespace

CVoskAgentImpl* CVoskAgentImpl::createImpl(const QMX_String, const bool completionEvents,
                                           const bool multiConnect) {
  common::ComponentName name(QMX_String("::AuthorizationAgent"));
  auto* agent = new CVoskAgentImpl(name, completionEvents);
  agent->mIsMultiConnect = multiConnect;
  agent->incrementReference();
  return agent;
}

CVoskAgentImpl::CVoskAgentImpl(const common::ComponentName& name, bool completionEvents)
    : common::EventSourceHandler(name, nullptr),
      mCompletionEvents(completionEvents),
      mComponentName(new common::ComponentName(name)) {
  Guard<Mutex> g(CVoskSystem::globalLock());
  if (!sharedHandleTable()) sharedHandleTable() = common::HandleTable::acquire();
  ++agentCount();
}

CVoskAgentImpl::~CVoskAgentImpl() {
  delete mComponentName;
  Guard<Mutex> g(CVoskSystem::globalLock());
  mHandles.clear();
  if (--agentCount() == 0) sharedHandleTable().release();
}

const QMX_String& CVoskAgentImpl::getClassName() const { return className(); }

void CVoskAgentImpl::removeAgentHandle(HandleInt* handle) {
  if (!handle) return;
  Guard<Mutex> g(CVoskSystem::globalLock());
  for (auto it = mHandles.begin(); it != mHandles.end(); ++it) {
    if (it->get() == handle) {
      mHandles.erase(it);
      return;
    }
  }
}

Handle* CVoskAgentImpl::login(common::EventQueue& queue, const AuthorizationRequest& request,
                              common::Client& client, const void* closure) {
  auto* queueInt = dynamic_cast<common::EventQueueInt*>(&queue);
  Guard<Mutex> g(CVoskSystem::globalLock());
  // Only the toolkit's own queues carry events.
  if (!sharedHandleTable() || !queueInt) return nullptr;
  SmartPtr<HandleSetInt> handle = sharedHandleTable()->acquireHandle();
  if (!handle) return nullptr;
  mHandles.push_back(handle);
  handle->setClient(client);
  handle->setClosure(closure);
  handle->setInterestSpec(request);
  handle->setEventQueueInt(SmartPtr<common::EventQueueInt>(queueInt));
  handle->setEventSourceHandler(this);
  if (mCompletionEvents) handle->setWantsCompletionEvents();
  SmartPtr<HandleInt> h(handle);
  SmartPtr<CVoskHandleInfo> info(
      new CVoskHandleInfo(h, 0, false, request.getUsageLogging(), SmartPtr<CVoskAgentImpl>(this)));
  CVoskSystem::insertQHandleMap(info->mClientHandle, info);
  CVoskSystem::put(new CVoskMessage(&queue, info, CVoskMessage::LoginRequest));
  return info->mClientHandle;
}

void CVoskAgentImpl::queueLogout(const SmartPtr<CVoskHandleInfo>& info) {
  CVoskSystem::put(new CVoskMessage(nullptr, info, CVoskMessage::LogoutRequest));
  HandleInt* h = info->mHandle.get();
  if (h->wantsCompletionEvent() && h->getEventQueueInt()) {
    auto* done = new common::ComplEventMsgImpl();
    SmartPtr<common::EventMsg> held(done);
    SmartPtr<HandleInt> handle(info->mHandle);
    done->setHandleInt(handle);
    h->getEventQueueInt()->put(done);
  }
  static_cast<HandleSetInt*>(h)->setInactive();
}

void CVoskAgentImpl::logout(Handle& handle) {
  Guard<Mutex> g(CVoskSystem::globalLock());
  SmartPtr<CVoskHandleInfo> info = CVoskSystem::findQHandleMap(&handle);
  if (!info || !info->mHandle->isActive()) return;
  queueLogout(info);
  removeAgentHandle(info->mHandle.get());
  CVoskSystem::deleteQHandleMap(&handle);
}

void CVoskAgentImpl::logoutAll() {
  Guard<Mutex> g(CVoskSystem::globalLock());
  std::vector<SmartPtr<HandleSetInt>> handles;
  handles.swap(mHandles);
  for (const SmartPtr<HandleSetInt>& h : handles) {
    Handle* key = h->getApplicationHandle();
    SmartPtr<CVoskHandleInfo> info = CVoskSystem::findQHandleMap(key);
    if (!info) continue;
    if (h->isActive()) {
      queueLogout(info);
    } else {
      CVoskSystem::deleteQHandleMap(key);
    }
  }
}

void CVoskAgentImpl::destroy() {
  Guard<Mutex> g(CVoskSystem::globalLock());
  logoutAll();
  CVoskSystem* sys = mIsMultiConnect ? CVoskSystem::getVoskSystem(this) : CVoskSystem::getVoskSystem();
  if (sys) sys->removeAuthorizationAgentRef(this);
  if (decrementReference() == 0) dispose();
}

int CVoskAgentImpl::clientIdForCalls() const {
  if (!mIsMultiConnect) return -1;
  CVoskLibThread* t = CVoskSystem::libThread();
  return t ? t->findClientIDByAgent(this) : 0;
}

QMX_String CVoskAgentImpl::lastDaemonStartError() {
  Guard<Mutex> g(CVoskSystem::globalLock());
  CVoskLibThread* t = CVoskSystem::libThread();
  return QMX_String(t ? t->lastStartError(this).c_str() : "");
}

bool CVoskAgentImpl::querySpecial(const std::string& name, std::string* answer,
                                  bool needNonEmpty, int userHandle) const {
  Guard<Mutex> g(CVoskSystem::globalLock());
  int id = clientIdForCalls();
  if (id == 0) return false;
  // Lists can be long: size the answer from the service table's own report.
  size_t size = 1024;
  if (name == "GET_VENDOR_SERVICE_LIST" || name == "GET_SERVICEID_LIST") {
    std::string n;
    if (!querySpecial(name == "GET_VENDOR_SERVICE_LIST" ? "GET_VENDOR_SERVICE_SIZE"
                                                        : "GET_SERVICEID_SIZE",
                      &n))
      return false;
    size = size_t(strtoul(n.c_str(), nullptr, 10)) + 1;
  }
  std::vector<char> buf(size, '\0');
  int rc = id == -1 || userHandle != 0
               ? VOSK_SpecialVariables(userHandle, name.c_str(), buf.data(), buf.size())
               : VOSK_SpecialVariablesMC(0, name.c_str(), buf.data(), buf.size(), id);
  if (rc == -1) return false;
  *answer = name == "GET_CHANNEL_STATUS" ? std::string(1, buf[0]) : std::string(buf.data());
  return !needNonEmpty || !answer->empty();
}

CVoskAgentImpl::LookUpResult CVoskAgentImpl::lookUpServiceID(const QMX_String& name,
                                                             int& id) const {
  std::string answer;
  if (!querySpecial(std::string("S2I_") + name.c_str(), &answer)) {
    id = -1;
    return eNotFound;
  }
  id = atoi(answer.c_str());
  return eFound;
}

CVoskAgentImpl::LookUpResult CVoskAgentImpl::lookUpServiceName(int id, QMX_String& name) const {
  std::string answer;
  if (!querySpecial("I2S_" + std::to_string(id), &answer)) {
    name = QMX_String("");
    return eNotFound;
  }
  name = QMX_String(answer.c_str());
  return eFound;
}

AuthorizationAgent::AuthorizationCheckResult CVoskAgentImpl::checkSubscription(
    const Handle& handle, const AuthorizationRequest::PerformUsage usage,
    AuthorizationCheckStatus& status, const QMX_String& serviceName, const QMX_String& itemName,
    const int lockLength, const unsigned char* lock) const {
  return commonCheck(eSubscriptionCheck, handle, usage, status, serviceName, itemName, lockLength,
                     lock);
}

AuthorizationAgent::AuthorizationCheckResult CVoskAgentImpl::checkPublication(
    const Handle& handle, const AuthorizationRequest::PerformUsage usage,
    AuthorizationCheckStatus& status, const QMX_String& serviceName,
    const QMX_String& itemName) const {
  return commonCheck(ePublicationCheck, handle, usage, status, serviceName, itemName, 0, nullptr);
}

// Every ending sets state, code and text and leaves the quality of service
// unspecified. Only an explicit allow of every verification the library is
// asked for gives AuthorizationAllowed; anything else denies.
AuthorizationAgent::AuthorizationCheckResult CVoskAgentImpl::commonCheck(
    eAuthorizationCheckType type, const Handle& handle,
    const AuthorizationRequest::PerformUsage usage, AuthorizationCheckStatus& status,
    const QMX_String& serviceName, const QMX_String& itemName, const int lockLength,
    const unsigned char* lock) const {
  auto finish = [&](AuthorizationCheckStatus::State state, bool allowed, const std::string& text) {
    status.setState(state);
    status.setStatusCode(allowed ? AuthorizationCheckStatus::CheckAllowed
                                 : AuthorizationCheckStatus::CheckDenied);
    status.setStatusText(QMX_String(text.c_str()));
    status.setRate(common::QualityOfService::unspecifiedRate);
    status.setTimeliness(common::QualityOfService::unspecifiedTimeliness);
    return allowed ? AuthorizationAllowed : AuthorizationDenied;
  };
  Guard<Mutex> g(CVoskSystem::globalLock());
  SmartPtr<CVoskHandleInfo> info = CVoskSystem::findQHandleMap(&handle);
  if (!info || !info->mHandle->isActive())
    return finish(AuthorizationCheckStatus::LoginInactive, false, "Access Denied: Not logged In");
  const auto active = AuthorizationCheckStatus::LoginActive;
  if (info->mUserHandle == 0 || !info->mLoggedIn)
    return finish(active, false, "Access Denied: Login Pending");
  if (serviceName.empty())
    return finish(active, false, "Access Denied: Service name supplied is empty");
  std::string answer;
  if (!querySpecial(std::string("S2I_") + serviceName.c_str(), &answer, true,
                    int(info->mUserHandle)))
    return finish(active, false,
                  std::string("Access Denied: Service name (") + serviceName.c_str() +
                      ") is not defined");
  int serviceID = atoi(answer.c_str());
  int user = int(info->mUserHandle);
  bool haveLock = lock != nullptr && lockLength > 0;
  VOSK_USAGE_DATA record{uint16_t(serviceID), itemName.c_str(), haveLock ? lockLength : 0,
                         haveLock ? lock : nullptr};
  bool logItem = !itemName.empty();
  auto deny = [&](const std::string& text) {
    if (logItem && (usage == AuthorizationRequest::LogAllUsage ||
                    usage == AuthorizationRequest::LogDeniedUsage))
      VOSK_LogAction(3, user, &record);
    return finish(active, false, text);
  };

  VoskErrorRecord err{};
  unsigned char keyBuffer[2] = {};
  void* key = keyBuffer;
  int keyStatus = 2;
  if (VOSK_CreateKey(user, serviceID, &key, &keyStatus, &err) != 0) return deny(denialText(nullptr, err));
  char text[257] = {};
  if (logItem) {
    err = VoskErrorRecord{};
    int rc = type == ePublicationCheck
                 ? VOSK_InsertVerify(user, serviceID, itemName.c_str(), &err, text)
                 : VOSK_SubscribeVerify(user, serviceID, itemName.c_str(), &err, text);
    if (rc != 0) return deny(denialText(text, err));
  }
  if (haveLock) {
    err = VoskErrorRecord{};
    text[0] = '\0';
    VOSK_LOCK l{lock, lockLength};
    if (VOSK_ItemVerify(user, &l, &err, text) != 0) return deny(denialText(text, err));
  }
  if (logItem && (usage == AuthorizationRequest::LogAllUsage ||
                  usage == AuthorizationRequest::LogGrantedUsage))
    VOSK_LogAction(1, user, &record);
  return finish(active, true, "Access Allowed:");
}

}  // namespace vosk
}  // namespace qmx
