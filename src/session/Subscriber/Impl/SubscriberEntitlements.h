// The entitlement checks a market-data subscriber makes before it requests
// or delivers an item: a service check (may the user use the service at
// all), a content check (does the user hold the permissions of the item's
// lock, retried once under the service's feed name), and the refusal of
// snapshot-concentrator connections while content checks are on. Only an
// explicit allow from the agent allows; with checks switched on and no agent
// (the login could not be made) every check is refused. Runs on the session
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "connections/Connection.h"
#include "connections/Records.h"
#include "session/Session/Impl/ServiceRecords.h"

namespace qmx {
namespace common {
class Handle;
}
namespace vosk {
class AuthorizationLock;
}
namespace sessionLayer {

class EntitlementAgentAccess;

// What the checks use of the subscriber's entitlement agent and its login.
class SubscriptionCheckAgent {
 public:
  enum Result : int { Allowed = 0, Denied = 1 };

  virtual ~SubscriptionCheckAgent() = default;
  // The user's right to receive the item of the service, with the item's lock
  // when lockLength > 0. Fills statusText with the reason of a denial.
  virtual int checkSubscription(int usage, const common::QMX_String& service,
                                const common::QMX_String& item, int lockLength,
                                const unsigned char* lock, common::QMX_String& statusText) = 0;
  // Rewrites the service a lock names, in place; false when it cannot.
  virtual bool changeLock(const common::QMX_String& fromService,
                          const common::QMX_String& toService, common::Buffer& lock,
                          common::QMX_String& statusText) = 0;
  // A lock description of the service with the operator and permission
  // entities; null (statusText says why) when the agent refuses. None here.
  virtual std::unique_ptr<vosk::AuthorizationLock> createAuthorizationLock(
      const common::QMX_String& service, int op, const common::QMX_Vector<unsigned long>& entities,
      common::QMX_String& statusText);
};

// The event source's entitlement agent and its login behind the checks.
class EntitlementAgentCheck : public SubscriptionCheckAgent {
 public:
  // Neither is owned; the agent outlives this object.
  EntitlementAgentCheck(EntitlementAgentAccess& agent, common::Handle* login)
      : agent_(agent), login_(login) {}
  int checkSubscription(int usage, const common::QMX_String& service,
                        const common::QMX_String& item, int lockLength, const unsigned char* lock,
                        common::QMX_String& statusText) override;
  bool changeLock(const common::QMX_String& fromService, const common::QMX_String& toService,
                  common::Buffer& lock, common::QMX_String& statusText) override;
  std::unique_ptr<vosk::AuthorizationLock> createAuthorizationLock(
      const common::QMX_String& service, int op, const common::QMX_Vector<unsigned long>& entities,
      common::QMX_String& statusText) override;

 private:
  EntitlementAgentAccess& agent_;
  common::Handle* login_;
};

struct SubscriberEntitlementSwitches {
  bool subscriptions = false;  // any check at all
  bool sbeSubscriptions = false;
  bool cbe = false;
};

class SubscriberEntitlements {
 public:
  // severity: 1 information, 2 warning, 3 error.
  using LogSink = std::function<void(int severity, const common::QMX_String& text)>;

  static constexpr const char* kAllowedText = "Entitlements: Access Allowed";
  static constexpr const char* kNoAgentText =
      "Entitlements: Access Denied: no entitlement login is available";

  // agent: null when no login was made; not owned.
  SubscriberEntitlements(const SubscriberEntitlementSwitches& switches,
                         SubscriptionCheckAgent* agent, LogSink log = LogSink())
      : switches_(switches), agent_(agent), log_(std::move(log)) {}

  // True when the item of the service may be requested or delivered. text
  // receives the outcome (left alone when nothing is checked, and for a
  // refused news update).
  bool checkEntitlements(const ServiceInfoExtended& service, const common::QMX_String& item,
                         common::QMX_String& text, bool sbeCheck, int usage,
                         const unsigned char* lock, int lockLength, bool lockFlag,
                         bool newsUpdate) const;

  // False, with a warning, for the snapshot-concentrator connection while
  // content checks are on.
  bool isValidConnectionType(Connection::ConnectionType type) const;
  // The reason isValidConnectionType gives for a refused type.
  static constexpr const char* kSdovWithCbeText =
      "Subscription cannot be sent to SDOV Connection while Content Base Entitlements are "
      "enabled.";

  // Turns the permission records an item event carries into one encoded
  // lock: each record becomes a lock (through the agent; without one, from
  // the service's configured "serviceId" when it lies within 1..65535), and
  // several are combined. False when there is no record or any step fails;
  // `lock` is then untouched. A failed step gives one Error line naming it;
  // without an agent a service with no id gives no lock and no line, and an
  // id out of range one Warning for that service, the first time.
  bool convertPermissionStructureToAccessLock(
      const common::QMX_Vector<const PermissionDataInfo*>& records, common::Buffer* lock) const;

  // "serviceId" of Services\<name> in the configuration database "QMX"; 0
  // when there is none. *written (when given) says whether the key is
  // written as a number, so a 0 written out is told from a missing key.
  static int32_t readServiceIdFromConfiguration(const common::QMX_String& name,
                                                bool* written = nullptr);

  const SubscriberEntitlementSwitches& switches() const { return switches_; }

 private:
  void log(int severity, const common::QMX_String& text) const {
    if (log_) log_(severity, text);
  }

  SubscriberEntitlementSwitches switches_;
  SubscriptionCheckAgent* agent_;
  LogSink log_;
  // Services whose configured id was found out of range and said so.
  mutable std::mutex warnedLock_;
  mutable std::set<std::string> warnedServices_;
};

}  // namespace sessionLayer
}  // namespace qmx
