// The authorization agent: the event source through which a client logs
// users in to the entitlement daemon, logs them out, checks items and reads
// the daemon's dictionary (service names and IDs, permission entities, locks).
//
// login() returns a handle at once and queues the login for the entitlement
// library thread; its outcome arrives later as AuthorizationAgentEvents on
// the queue given to login() (see AuthorizationAgentEvent.h). Checks,
// lookups and lock operations are synchronous: they run in the caller's
// thread, any thread, and report through their result and status only;
// nothing here throws. A check denies unless the entitlement library
// explicitly allows.
//
// Agents are made by AuthorizationSystem::createAuthorizationAgent and ended
// by destroy() (or by the release of their system); a destroyed agent must
// not be used again.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "entitlement/Authorization/AuthorizationCheckStatus.h"
#include "entitlement/Authorization/AuthorizationLock.h"
#include "entitlement/Authorization/AuthorizationLockStatus.h"
#include "entitlement/Authorization/AuthorizationRequest.h"
#include "events/Event/EventSource.h"
#include "events/Event/Handle.h"
#include "events/Event/Message.h"

namespace qmx {
namespace common {
class EventQueue;
}  // namespace common

namespace vosk {

class AuthorizationAgent : public common::EventSource {
 public:
  enum AuthorizationCheckResult : int32_t {
    AuthorizationAllowed = 0,
    AuthorizationDenied = 1,
  };
  enum AuthorizationServiceLookup : int32_t {
    LookupSuccess = 0,
    LookupFailure = 1,
  };
  enum AuthorizationConnection : int32_t {
    DaemonConnectionDown = 0,
    DaemonConnectionPending = 1,
    DaemonConnectionUp = 2,
  };

  // One sub-service of a user: its name and element type letter ('E'
  // exchange or composite, 'P' product, 'S' specialist, 'U' unknown).
  struct _AA {
    common::QMX_String subServiceName;
    char type = 0;
    bool operator==(const _AA& o) const {
      return this == &o || (type == o.type && subServiceName == o.subServiceName);
    }
  };
  // A permission entity, the kind and operator of its mapping group ('&',
  // '|' or 'U') and the sub-services it opens.
  struct _BB_ {
    unsigned long pe = 0;
    char type = 0;
    char op = 0;
    common::QMX_Vector<common::QMX_String> subServices;
    bool operator==(const _BB_& o) const;
  };
  // The attributes of one service.
  struct _CC {
    int serviceID = 0;
    common::QMX_String serviceName;  // empty when the dictionary has none
    common::QMX_String listName;     // the name in the service list
    common::QMX_String qos;          // "R:0" when none
    common::QMX_String serviceType;  // "S" when none
    bool operator==(const _CC& o) const {
      return this == &o || (serviceID == o.serviceID && serviceName == o.serviceName &&
                            listName == o.listName && qos == o.qos && serviceType == o.serviceType);
    }
  };

  AuthorizationAgent() : common::EventSource(common::AUTHORIZATION_AGENT_TYPE) {}

  // Logs every login of this agent out and ends the agent.
  void destroy() override = 0;

  // Queues a login of the request's principal identity; the handle names the
  // login in logout() and the checks. Null when the agent can no longer log
  // in. The request is copied; the caller may delete it afterwards.
  virtual common::Handle* login(common::EventQueue& queue, const AuthorizationRequest& request,
                                common::Client& client, const void* closure) = 0;
  // Ends a login (no event follows, except a completion event when the
  // agent was made with completion events). Unknown or closed handles are
  // ignored.
  virtual void logout(common::Handle& handle) = 0;
  virtual void logoutAll() = 0;

  // `usage` decides which usage records the check writes (for a non-empty
  // item name). A lock with a positive length is verified as well.
  virtual AuthorizationCheckResult checkSubscription(
      const common::Handle& handle, const AuthorizationRequest::PerformUsage usage,
      AuthorizationCheckStatus& status, const common::QMX_String& serviceName,
      const common::QMX_String& itemName, const int lockLength,
      const unsigned char* lock) const = 0;
  virtual AuthorizationCheckResult checkPublication(
      const common::Handle& handle, const AuthorizationRequest::PerformUsage usage,
      AuthorizationCheckStatus& status, const common::QMX_String& serviceName,
      const common::QMX_String& itemName) const = 0;

  // A new lock of the service (the caller deletes it), or null when the
  // service is unknown.
  virtual AuthorizationLock* createAuthorizationLock(const common::QMX_String serviceName,
                                                     const int op,
                                                     AuthorizationLockStatus& status) = 0;
  virtual AuthorizationLock* createAuthorizationLock(
      const common::QMX_String serviceName, const int op,
      const common::QMX_Vector<unsigned long>& peList, AuthorizationLockStatus& status) = 0;
  // Re-targets `lock` from one service to another.
  virtual AuthorizationLockData::LockResult changeLock(const common::QMX_String fromService,
                                                       const common::QMX_String toService,
                                                       AuthorizationLockData& lock,
                                                       AuthorizationLockStatus& status) = 0;
  virtual AuthorizationLockData::LockResult changeLock(const int fromServiceID,
                                                       const common::QMX_String toService,
                                                       AuthorizationLockData& lock,
                                                       AuthorizationLockStatus& status) = 0;
  virtual AuthorizationLockData::LockResult changeLock(const common::QMX_String fromService,
                                                       const int toServiceID,
                                                       AuthorizationLockData& lock,
                                                       AuthorizationLockStatus& status) = 0;

  // Lookups: the output is written only on success.
  virtual AuthorizationServiceLookup lookupServiceName(const int serviceID,
                                                       common::QMX_String& name) = 0;
  virtual AuthorizationServiceLookup lookupServiceID(const common::QMX_String& name,
                                                     int& serviceID) = 0;
  virtual AuthorizationServiceLookup getPEList(const common::Handle& handle,
                                               const common::QMX_String& serviceName,
                                               const common::QMX_String& itemName,
                                               common::QMX_Vector<unsigned long>& peList) = 0;
  virtual AuthorizationServiceLookup getPEList(const common::Handle& handle, const int serviceID,
                                               const common::QMX_String& itemName,
                                               common::QMX_Vector<unsigned long>& peList) = 0;
  virtual AuthorizationServiceLookup getSubscriptionList(
      const common::Handle& handle, const common::QMX_String& serviceName,
      common::QMX_Vector<common::QMX_String>& list) = 0;
  virtual AuthorizationServiceLookup getSubscriptionList(
      const common::Handle& handle, const int serviceID,
      common::QMX_Vector<common::QMX_String>& list) = 0;
  virtual AuthorizationServiceLookup getUserSubServiceList(const common::Handle& handle,
                                                           const int serviceID,
                                                           common::QMX_Vector<_AA>& list) = 0;
  virtual AuthorizationServiceLookup getUserSubServiceList(const common::Handle& handle,
                                                           const common::QMX_String& serviceName,
                                                           common::QMX_Vector<_AA>& list) = 0;
  virtual AuthorizationServiceLookup getPeToSubServiceList(const int serviceID,
                                                           common::QMX_Vector<_BB_>& list) = 0;
  virtual AuthorizationServiceLookup getPeToSubServiceList(const common::QMX_String& serviceName,
                                                           common::QMX_Vector<_BB_>& list) = 0;
  virtual AuthorizationServiceLookup getServiceAttributes(common::QMX_Vector<_CC>& list) = 0;
  virtual AuthorizationConnection daemonConnectionState() = 0;
  // The dictionary's checksum (its low 16 bits), 0 when there is none.
  virtual unsigned long authorizationDictionaryChecksum() = 0;
  virtual bool isMultiConnect() = 0;

 protected:
  ~AuthorizationAgent() = default;
};

}  // namespace vosk
}  // namespace qmx
