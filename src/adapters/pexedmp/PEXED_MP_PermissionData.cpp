// Permission data of managed items: the raw lock (form 1) or the lock
// decoded into access conditions with service names from an entitlement
// agent (form 2).
#include <cstdio>
#include <limits>

#include "adapters/pexedmp/PEXED_MP_Connection.h"
#include "adapters/pexedmp/PEXED_MP_MarketDataPubDrvr.h"
#include "adapters/pexedmp/PEXED_MP_Session.h"
#include "entitlement/Authorization/AuthorizationAgent.h"
#include "entitlement/Authorization/AuthorizationLock.h"
#include "entitlement/Authorization/AuthorizationLockStatus.h"
#include "entitlement/Authorization/AuthorizationSystem.h"
#include "foundation/Plat/Clock.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using common::QMX_Vector;

bool PEXED_MP_MarketDataPubDrvr::ensureAuthorizationAgent() {
  if (_pAuthorizationAgent != nullptr) return true;
  try {
    if (_pAuthorizationSystem == nullptr)
      _pAuthorizationSystem = vosk::AuthorizationSystem::acquire(QMX_String("VOSK"), nullptr);
    if (_pAuthorizationSystem != nullptr)
      _pAuthorizationAgent =
          _pAuthorizationSystem->createAuthorizationAgent(QMX_String("qmx::vosk"), true);
  } catch (...) {
    // The entitlement library could not start; the publication fails and a
    // later one tries again.
    componentLogger().log(kLockNotDecoded, common::SeverityError, "",
                          "the entitlement system could not be set up");
    return false;
  }
  if (_pAuthorizationAgent == nullptr) return false;
  agentCreatedMs_ = support::monotonicMs();
  return true;
}

bool PEXED_MP_MarketDataPubDrvr::postItemPermissionData(PEXED_MP_ConnectionInt* connection,
                                                        int32_t clientSessionID,
                                                        const QMX_String& service,
                                                        const QMX_String& item, int32_t tag,
                                                        const common::Buffer& lock) {
  PEXED_MP_Session* session = connection->getPEXED_MP_Session(clientSessionID);
  if (session == nullptr) return true;
  const int channel = session->getSessionChannel();
  if (!session->isEntitlementsDataRequested()) {
    componentLogger().log(kNoEntitlementDataRequested, common::SeverityInformation, "");
    return true;
  }
  if (!connection->isEntitlementsDataEnabled()) {
    componentLogger().log(kEntitlementDataNotEnabled, common::SeverityInformation, "");
    return true;
  }
  switch (session->getEntitlements()) {
    case 1:
      return post(connection, channel,
                  mppost::fillAccessLock(_postInfo, service.c_str(), item.c_str(), lock, tag));
    case 2:
      break;
    default:
      return false;
  }

  if (!ensureAuthorizationAgent()) return false;
  vosk::AuthorizationLockData data(const_cast<unsigned char*>(lock.getData()), lock.getSize());
  QMX_Vector<vosk::AuthorizationLock> locks;
  vosk::AuthorizationLockStatus lockStatus;
  if (lock.getSize() < 1 ||
      data.enumLockdata(locks, lockStatus) != vosk::AuthorizationLockData::LockSuccess) {
    // Application data: a lock the library cannot read fails this
    // publication only.
    componentLogger().log(kLockNotDecoded, common::SeverityError, item.c_str(),
                          lockStatus.getStatusText().c_str());
    return false;
  }

  std::vector<mppost::AccessCondition> conditions(locks.size());
  for (unsigned i = 0; i < locks.size(); ++i) {
    const vosk::AuthorizationLock& l = locks[i];
    QMX_String name("");
    if (_pAuthorizationAgent->lookupServiceName(l.getServiceID(), name) !=
            vosk::AuthorizationAgent::LookupSuccess ||
        name.length() == 0) {
      char why[96];
      snprintf(why, sizeof why,
               support::monotonicMs() - agentCreatedMs_ < _serviceTableDownloadInterval
                   ? "service id %d not (yet) in the entitlement service table"
                   : "service id %d has no name",
               l.getServiceID());
      componentLogger().log(kLockNotDecoded, common::SeverityError, item.c_str(), why);
      return false;
    }
    mppost::AccessCondition& c = conditions[i];
    c.service = name;
    c.op = static_cast<char>(l.getOperator() & 0xFF);
    QMX_Vector<unsigned long> pes = l.getPeList();
    c.pes.reserve(pes.size());
    for (unsigned k = 0; k < pes.size(); ++k) {
      if (pes[k] > std::numeric_limits<uint32_t>::max()) return false;
      c.pes.push_back(static_cast<uint32_t>(pes[k]));
    }
  }
  bool ok = post(connection, channel,
                 mppost::fillPermissionData(_postInfo, service.c_str(), item.c_str(), tag,
                                            conditions, acStorage_));
  acStorage_.clear();
  return ok;
}

}  // namespace sessionLayer
}  // namespace qmx
