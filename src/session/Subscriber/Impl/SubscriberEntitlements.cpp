#include "session/Subscriber/Impl/SubscriberEntitlements.h"

#include <cstdio>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "entitlement/Authorization/AuthorizationLock.h"
#include "events/Component/Component.h"
#include "session/Session/Impl/EntitlementAgentAccess.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

std::unique_ptr<vosk::AuthorizationLock> SubscriptionCheckAgent::createAuthorizationLock(
    const QMX_String&, int, const common::QMX_Vector<unsigned long>&, QMX_String& statusText) {
  statusText = "no entitlement agent";
  return nullptr;
}

int EntitlementAgentCheck::checkSubscription(int usage, const QMX_String& service,
                                             const QMX_String& item, int lockLength,
                                             const unsigned char* lock, QMX_String& statusText) {
  return agent_.checkSubscription(login_, usage, service, item, lockLength, lock, statusText) == 0
             ? Allowed
             : Denied;
}

bool EntitlementAgentCheck::changeLock(const QMX_String& fromService, const QMX_String& toService,
                                       common::Buffer& lock, QMX_String& statusText) {
  return agent_.changeLock(fromService, toService, lock, statusText);
}

std::unique_ptr<vosk::AuthorizationLock> EntitlementAgentCheck::createAuthorizationLock(
    const QMX_String& service, int op, const common::QMX_Vector<unsigned long>& entities,
    QMX_String& statusText) {
  return agent_.createAuthorizationLock(service, op, entities, statusText);
}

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
    log(2, QMX_String(kSdovWithCbeText));
    return false;
  }
  return true;
}

int32_t SubscriberEntitlements::readServiceIdFromConfiguration(const QMX_String& name,
                                                               bool* written) {
  if (written != nullptr) *written = false;
  config::ConfigDatabase* db = config::ConfigDatabase::acquire("QMX");
  if (db == nullptr) return 0;
  const config::ConfigTree* tree =
      common::Component::getInstanceConfigTree(common::ComponentName(name), *db, "Services");
  const int32_t id = tree != nullptr ? tree->getChildAsLong("serviceId", 0) : 0;
  if (written != nullptr && tree != nullptr) {
    const config::ConfigNode* node = tree->getNode("serviceId");
    *written = node != nullptr && node->getType() == config::longNode;
  }
  db->release();
  return id;
}

bool SubscriberEntitlements::convertPermissionStructureToAccessLock(
    const common::QMX_Vector<const PermissionDataInfo*>& records, common::Buffer* lock) const {
  if (records.empty()) return false;
  const char* label = "convertPermissionStructureToAccessLock()";
  auto fail = [&](const QMX_String& reason) {
    char line[512];
    std::snprintf(line, sizeof line, "Failure, %s - %s\n", label, reason.c_str());
    log(3, QMX_String(line));
    return false;
  };
  std::vector<vosk::AuthorizationLockData> encoded;
  encoded.reserve(records.size());
  for (unsigned i = 0; i < records.size(); ++i) {
    const PermissionDataInfo& record = *records[i];
    std::unique_ptr<vosk::AuthorizationLock> made;
    QMX_String reason;
    if (agent_ != nullptr) {
      label = "createAuthorizationLock()";
      made = agent_->createAuthorizationLock(record.serviceName,
                                             static_cast<unsigned char>(record.permissionOperator),
                                             record.peList, reason);
    } else {
      bool written = false;
      const int32_t id = readServiceIdFromConfiguration(record.serviceName, &written);
      // Without an entitlement login no check needs the lock: it is only
      // handed on with the item. A service with no id gives none, and that
      // is no failure; an id written out of range (0 included) is a setting
      // to mend.
      if (id == 0 && !written) return false;
      if (id < 1 || id > 65535) {
        bool first;
        {
          std::lock_guard<std::mutex> hold(warnedLock_);
          first = warnedServices_.insert(record.serviceName.c_str()).second;
        }
        if (first) {
          char line[512];
          std::snprintf(line, sizeof line,
                        "Services\\%s\\serviceId %ld is not a service id (1 to 65535): items "
                        "of the service carry no lock",
                        record.serviceName.c_str(), static_cast<long>(id));
          log(2, QMX_String(line));
        }
        return false;
      }
      label = "qmx::vosk::AuthorizationLock()";
      made.reset(new vosk::AuthorizationLock(
          id, static_cast<unsigned char>(record.permissionOperator), record.peList));
    }
    if (!made) return fail(reason);
    label = "AuthorizationLock::getLock()";
    vosk::AuthorizationLockData data;
    vosk::AuthorizationLockStatus status;
    if (made->getLock(data, status) != vosk::AuthorizationLockData::LockSuccess) {
      return fail(status.getStatusText());
    }
    encoded.push_back(data);
  }
  if (encoded.size() == 1) {
    lock->setFrom(encoded[0].c_lockData(), encoded[0].size(), encoded[0].size());
    return true;
  }
  label = "AuthorizationLockData::combineLock()";
  common::QMX_Vector<vosk::AuthorizationLockData> all;
  for (const auto& d : encoded) all.push_back(d);
  vosk::AuthorizationLockData combined;
  vosk::AuthorizationLockStatus status;
  if (combined.combineLock(all, status) != vosk::AuthorizationLockData::LockSuccess) {
    return fail(status.getStatusText());
  }
  lock->setFrom(combined.c_lockData(), combined.size(), combined.size());
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
