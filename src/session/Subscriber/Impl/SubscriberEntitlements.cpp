#include "session/Subscriber/Impl/SubscriberEntitlements.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

namespace {

enum class Check { None, Service, LockLess, Content };

Check chooseCheck(const SubscriberEntitlementSwitches& sw, bool sbeCheck, int lockLength,
                  bool lockFlag) {
  const bool content = sw.cbe || lockFlag;
  if (!sbeCheck) {
    if (content) return lockLength > 0 ? Check::Content : Check::LockLess;
    return sw.sbeSubscriptions ? Check::Service : Check::None;
  }
  if (sw.sbeSubscriptions) return Check::Service;
  if (content && lockLength > 0) return Check::Content;
  return Check::None;
}

}  // namespace

bool SubscriberEntitlements::checkEntitlements(const ServiceInfoExtended& service,
                                               const QMX_String& item, QMX_String& text,
                                               bool sbeCheck, int usage, const unsigned char* lock,
                                               int lockLength, bool lockFlag,
                                               bool newsUpdate) const {
  if (!switches_.subscriptions) return true;
  const Check check = chooseCheck(switches_, sbeCheck, lock ? lockLength : 0, lockFlag);
  if (check == Check::None) return true;

  // Checks are wanted but the login could not be made: refuse rather than
  // let everything through.
  if (!agent_) {
    text = kNoAgentText;
    log(3, QMX_String("Subscribe Entitlements Failed for Service: ") + service.getName() +
               "  Item: " + item + "  Status Text: " + text);
    return false;
  }

  QMX_String name = service.getName();
  QMX_String status;
  int result;
  if (check != Check::Content) {
    result = agent_->checkSubscription(usage, name, item, 0, nullptr, status);
  } else {
    common::Buffer local(lock, lockLength);
    result = agent_->checkSubscription(usage, name, item, local.getSize(), local.getData(), status);
    const QMX_String& feed = service.getFeedName();
    if (result != SubscriptionCheckAgent::Allowed && !feed.empty() && !(feed == name)) {
      // The lock may name the feed rather than the service: ask once more.
      name = feed;
      status.clear();
      if (agent_->changeLock(service.getName(), feed, local, status))
        result =
            agent_->checkSubscription(usage, name, item, local.getSize(), local.getData(), status);
    }
  }

  if (result == SubscriptionCheckAgent::Allowed) {
    text = kAllowedText;
    return true;
  }
  if (check == Check::Content && newsUpdate) return false;
  text = QMX_String("Subscribe Entitlements Failed for Service: ") + name + "  Item: " + item +
         "  Status Text: " + status;
  log(3, text);
  return false;
}

bool SubscriberEntitlements::isValidConnectionType(Connection::ConnectionType type) const {
  if (type == Connection::SDOV && switches_.cbe) {
    log(2, QMX_String("Subscription cannot be sent to SDOV Connection while Content Base "
                      "Entitlements are enabled."));
    return false;
  }
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
