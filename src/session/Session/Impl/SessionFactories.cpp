// The session's create operations for its event sources: the check of the
// configured connection types, then the event source itself.
#include <cctype>
#include <string>

#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigDatabase.h"
#include "events/Component/Component.h"
#include "session/Contributor/Impl/MarketDataContributorImpl.h"
#include "session/ManagedPublisher/Impl/MarketDataManagedPublisherImpl.h"
#include "session/Session/Impl/SessionImpl.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"
#include "session/Subscriber/Impl/MarketDataSubscriberImpl.h"
#include "session/UnmanagedPublisher/Impl/MarketDataUnmanagedPublisherImpl.h"
#include "session/VEL/Impl/VELConsumerImpl.h"
#include "session/VEL/Impl/VELProviderImpl.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

namespace {

// Walks both strings while neither has ended. Equality then needs both to end together, so a
// prefix does not match: "LYNX" against "LYNXM" leaves the loop at the end of the first with 'M'
// still to come, and gives false. An empty type therefore matches none of the names used here.
bool sameIgnoringCase(const QMX_String& a, const char* b) {
  const char* p = a.c_str();
  for (; *p != '\0' && *b != '\0'; ++p, ++b) {
    // The casts matter: tolower is undefined for a negative char value other than EOF, which a
    // non-ASCII byte gives where char is signed.
    if (std::tolower(static_cast<unsigned char>(*p)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  }
  return *p == '\0' && *b == '\0';
}

// What each market-data event source does with each connection type: the
// types it serves, the types it can share a session with, and the texts of
// its refusals.
struct FactoryRule {
  // Both arrays are filled from the front; a rule with fewer names leaves the remaining entries
  // null, which listed() skips.
  const char* serving[3];
  const char* accepted[4];
  // Logged with the name and configured type of the offending connection appended. The wording
  // before them is fixed, whatever that type is.
  const char* refusal;
  const char* noneServing;
};

// The table is indexed by the numeric value of the kind, with no range check. Its rows must stay
// in the order of the enumerators: subscriber, managed publisher, unmanaged publisher,
// contributor. A new kind needs its row at the matching place.
const FactoryRule& ruleFor(SessionImpl::FactoryKind kind) {
  static const FactoryRule kRules[] = {
      {{"LUME3", "SDOV", "PEXED"},
       {"PEXED_MP", "QZ"},
       "Illegal attempt to create MarketDataSubscriber using LYNX connection type",
       "To create MarketDataSubscriber requires at least one subcription connection : ZEW, LUME3, "
       "PEXED or SDOV"},
      {{"PEXED_MP"},
       {"LUME3", "SDOV", "PEXED", "QZ"},
       "Illegal attempt to create ManagedPublisher using LYNX connection type",
       "To create ManagedPublisher requires an PEXED_MP connection"},
      {{"LUME3"},
       {"PEXED_MP", "SDOV", "PEXED", "QZ"},
       "Illegal attempt to create MarketDataUnmanagedPublisher using LYNX connection type",
       "To create MarketDataUnmanagedPublisher requires at least one LUME3 connection"},
      {{"LUME3", "PEXED"},
       {"PEXED_MP", "SDOV", "QZ"},
       "Illegal attempt to create MarketDataContributor using LYNX connection type",
       "To create MarketDataContributor requires at least one LUME3 or PEXED connection"},
  };
  return kRules[static_cast<int>(kind)];
}

// The array length is deduced, so one function searches both the three-entry and the four-entry
// list.
template <size_t N>
bool listed(const char* const (&types)[N], const QMX_String& type) {
  for (const char* t : types) {
    // The null test has to come first, since the comparison dereferences its second argument.
    if (t != nullptr && sameIgnoringCase(type, t)) return true;
  }
  return false;
}

}  // namespace

// Passes only if each connection is of a serving or an accepted type and at least one is serving.
// For a contributor, PEXED_MP plus LUME3 passes; PEXED_MP alone is accepted but serves nothing, so
// the check fails with the noneServing text; LYNX beside LUME3 fails at the LYNX connection.
bool SessionImpl::checkConnectionTypes(FactoryKind kind) const {
  const FactoryRule& rule = ruleFor(kind);
  config::ConfigDatabase* db = package_ != nullptr ? package_->getConfigDatabase() : nullptr;
  bool serving = false;
  const common::QMX_Vector<QMX_String>& names = *connectionNames_;
  for (unsigned i = 0; i < names.size(); ++i) {
    const config::ConfigTree* tree = db != nullptr
                                         ? common::Component::getInstanceConfigTree(
                                               common::ComponentName(names[i]), *db, "Connections")
                                         : nullptr;
    // Without a database, a configuration key or a connectionType value the type is the empty
    // string. That is in neither list, so such a connection refuses the whole request.
    const QMX_String type = tree != nullptr ? tree->getChildAsString("connectionType", "") : "";
    if (listed(rule.serving, type)) {
      serving = true;
    } else if (!listed(rule.accepted, type)) {
      std::string text = std::string(rule.refusal) + "\r\n\t" +
                         "Connection name: " + names[i].c_str() + "\r\n\t" +
                         "Connection type: " + type.c_str();
      log(3, text.c_str());
      // The first unsuitable connection decides, even if an earlier one already serves; later ones
      // are not looked at.
      return false;
    }
  }
  // Also reached with an empty connection list, where the loop never ran.
  if (!serving) log(3, rule.noneServing);
  return serving;
}

MarketDataSubscriber* SessionImpl::createMarketDataSubscriber(
    const QMX_String& name, bool completionEvents, const common::PrincipalIdentity* identity) {
  if (!checkConnectionTypes(FactoryKind::Subscriber)) return nullptr;
  if (identity == nullptr) identity = getPrincipalIdentity();
  MarketDataSubscriberImpl* subscriber = MarketDataSubscriberImpl::createImpl(
      name, completionEvents, identity, this, config_.renameRecall, config_.waitTimeout,
      config_.recoveryTimeout, config_.recoveryQueueUpperLimit, config_.hashTableSize);
  // The last release() destroys the sources on this list and waits until removeFromEventSources()
  // has taken them off, so a source has to be entered here once it exists.
  if (subscriber != nullptr) addEventSource(subscriber);
  return subscriber;
}

MarketDataUnmanagedPublisher* SessionImpl::createMarketDataUnmanagedPublisher(
    const QMX_String& name, bool completionEvents, const common::PrincipalIdentity* identity) {
  if (!checkConnectionTypes(FactoryKind::UnmanagedPublisher)) return nullptr;
  if (identity == nullptr) identity = getPrincipalIdentity();
  MarketDataUnmanagedPublisherImpl* publisher =
      MarketDataUnmanagedPublisherImpl::createImpl(name, completionEvents, identity, this);
  if (publisher != nullptr) addEventSource(publisher);
  return publisher;
}

MarketDataManagedPublisher* SessionImpl::createMarketDataManagedPublisher(
    const QMX_String& name, bool completionEvents, const common::PrincipalIdentity* identity) {
  // Two kinds of failure reach the caller: null for unsuitable connections or a failed creation,
  // and a usage exception when the session already has a managed publisher.
  if (!checkConnectionTypes(FactoryKind::ManagedPublisher)) return nullptr;
  {
    // One managed publisher per session; one being destroyed may be waited
    // for a while.
    support::Guard<support::ConditionVariable> lock(mpCond_);
    // Waits only when destroyManPubEventSource() has marked the present publisher; one still in
    // use is refused at once. resetManPubEventSource() clears the handler and broadcasts to end
    // the wait.
    if (mpHandler_ != nullptr && mpBeingDestroyed_) {
      mpCond_.wait(0, config_.managedPublisherTimeout);
    }
    // Tested again because the wait may also end by its time-out, with the old handler still
    // registered.
    if (mpHandler_ != nullptr) {
      common::throwUsageError(
          common::GeneralExceptionStatus::StateInvalidCall,
          QMX_String("Error. Multiple ManagedPublishers on a single session are not supported."));
    }
  }
  if (identity == nullptr) identity = getPrincipalIdentity();
  SessionEventSourceHandler* handler = nullptr;
  MarketDataManagedPublisherImpl* publisher =
      MarketDataManagedPublisherImpl::createImpl(name, completionEvents, identity, this, &handler);
  // Leaving before the handler is registered keeps a failed creation from blocking the next
  // attempt.
  if (publisher == nullptr) return nullptr;
  // From here until resetManPubEventSource() the session counts as having its managed publisher.
  setManPubEventSource(handler);
  addEventSource(publisher);
  return publisher;
}

MarketDataContributor* SessionImpl::createMarketDataContributor(
    const QMX_String& name, bool completionEvents, const common::PrincipalIdentity* identity) {
  if (!checkConnectionTypes(FactoryKind::Contributor)) return nullptr;
  if (identity == nullptr) identity = getPrincipalIdentity();
  MarketDataContributorImpl* contributor =
      MarketDataContributorImpl::createImpl(name, completionEvents, identity, this);
  if (contributor != nullptr) addEventSource(contributor);
  return contributor;
}

// Unlike checkConnectionTypes(), an unsuitable connection does not end the search: LYNX_PROV
// followed by LYNXM still yields a consumer.
VELConsumer* SessionImpl::createVELConsumer(const QMX_String& name, bool completionEvents) {
  // "LYNX" (and "LYNXM") serve; "LYNX_PROV" is passed over; any other type
  // is logged and passed over as well.
  config::ConfigDatabase* db = package_ != nullptr ? package_->getConfigDatabase() : nullptr;
  bool serving = false;
  const common::QMX_Vector<QMX_String>& names = *connectionNames_;
  for (unsigned i = 0; i < names.size(); ++i) {
    const config::ConfigTree* tree = db != nullptr
                                         ? common::Component::getInstanceConfigTree(
                                               common::ComponentName(names[i]), *db, "Connections")
                                         : nullptr;
    const QMX_String type = tree != nullptr ? tree->getChildAsString("connectionType", "") : "";
    if (sameIgnoringCase(type, "LYNX") || sameIgnoringCase(type, "LYNXM")) {
      serving = true;
    } else if (!sameIgnoringCase(type, "LYNX_PROV") && package_ != nullptr) {
      package_->logId(0xC00003EF, 3);
    }
  }
  if (!serving) {
    log(3, "VELConsumer requires at least one LYNX connection");
    return nullptr;
  }
  VELConsumerImpl* consumer = VELConsumerImpl::createImpl(name, completionEvents, this);
  if (consumer != nullptr) addEventSource(consumer);
  return consumer;
}

VELProvider* SessionImpl::createVELProvider(const QMX_String& name, bool completionEvents) {
  // "LYNX_PROV" and "LYNX_CPROV" serve, but not side by side on one session;
  // "LYNX" and "LYNXM" are passed over; any other type is logged and passed
  // over as well.
  config::ConfigDatabase* db = package_ != nullptr ? package_->getConfigDatabase() : nullptr;
  bool prov = false;
  bool cprov = false;
  const common::QMX_Vector<QMX_String>& names = *connectionNames_;
  for (unsigned i = 0; i < names.size(); ++i) {
    const config::ConfigTree* tree = db != nullptr
                                         ? common::Component::getInstanceConfigTree(
                                               common::ComponentName(names[i]), *db, "Connections")
                                         : nullptr;
    const QMX_String type = tree != nullptr ? tree->getChildAsString("connectionType", "") : "";
    const bool isProv = sameIgnoringCase(type, "LYNX_PROV");
    const bool isCprov = sameIgnoringCase(type, "LYNX_CPROV");
    // Compares this connection with those before it, so the mix is refused in either order, while
    // several connections of the same one of the two types pass. The refusal holds even when there
    // is no package to log through.
    if ((isProv && cprov) || (isCprov && prov)) {
      if (package_ != nullptr) package_->logId(0xC00003F0, 3);
      return nullptr;
    }
    prov = prov || isProv;
    cprov = cprov || isCprov;
    if (!isProv && !isCprov && !sameIgnoringCase(type, "LYNX") &&
        !sameIgnoringCase(type, "LYNXM") && package_ != nullptr) {
      package_->logId(0xC00003EE, 3);
    }
  }
  if (!prov && !cprov) {
    log(3, "VELProvider requires at least one publish connection");
    return nullptr;
  }
  // The caller cannot supply an identity here; the provider is given the session's own.
  VELProviderImpl* provider =
      VELProviderImpl::createImpl(name, completionEvents, getPrincipalIdentity(), this);
  if (provider != nullptr) addEventSource(provider);
  return provider;
}

}  // namespace sessionLayer
}  // namespace qmx
