// The entitlement checks a market-data subscriber makes before it requests
// or delivers an item: a service check (may the user use the service at
// all), a content check (does the user hold the permissions of the item's
// lock, retried once under the service's feed name), and the refusal of
// snapshot-concentrator connections while content checks are on. Only an
// explicit allow from the agent allows; with checks switched on and no agent
// (the login could not be made) every check is refused. Runs on the session
// thread.
#pragma once

#include <functional>

#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "connections/Connection.h"
#include "session/Session/Impl/ServiceRecords.h"

namespace qmx {
namespace sessionLayer {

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

  const SubscriberEntitlementSwitches& switches() const { return switches_; }

 private:
  void log(int severity, const common::QMX_String& text) const {
    if (log_) log_(severity, text);
  }

  SubscriberEntitlementSwitches switches_;
  SubscriptionCheckAgent* agent_;
  LogSink log_;
};

}  // namespace sessionLayer
}  // namespace qmx
