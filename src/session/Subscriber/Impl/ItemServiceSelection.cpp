#include "session/Subscriber/Impl/ItemServiceSelection.h"

#include <cstring>

#include "foundation/Plat/KvtTime.h"

namespace qmx {
namespace sessionLayer {

using common::QualityOfService;
using common::QualityOfServiceRequest;

bool compareQoS(const QualityOfServiceRequest& request, bool singleServiceGroup,
                const QualityOfService& service) {
  const int32_t t = service.getTimeliness();
  const int32_t r = service.getRate();
  if (singleServiceGroup && r == QualityOfService::unspecifiedRate &&
      t == QualityOfService::unspecifiedTimeliness)
    return true;

  bool timely;
  if (request.getBestTimeliness() == QualityOfServiceRequest::delayed &&
      request.getWorstTimeliness() == QualityOfServiceRequest::delayed)
    timely = t != QualityOfService::realTime;
  else
    timely = request.getBestTimeliness() <= t && t <= request.getWorstTimeliness();

  if (request.getBestRate() == QualityOfServiceRequest::slowestRate &&
      request.getWorstRate() == QualityOfServiceRequest::slowestRate &&
      r == QualityOfService::unspecifiedRate)
    return timely;
  return timely && request.getBestRate() <= r && r <= request.getWorstRate();
}

void applyAdminQoS(QualityOfServiceRequest& request, const QualityOfServiceRequest& admin) {
  const auto property = admin.getStreamProperty();
  if (property == QualityOfServiceRequest::StaticStream ||
      property == QualityOfServiceRequest::DynamicStream)
    request.setStreamProperty(property);
  if (admin.getBestTimeliness() != QualityOfService::unspecifiedTimeliness)
    request.setBestTimeliness(admin.getBestTimeliness());
  if (admin.getWorstTimeliness() != QualityOfService::unspecifiedTimeliness)
    request.setWorstTimeliness(admin.getWorstTimeliness());
  if (admin.getBestRate() != QualityOfService::unspecifiedRate)
    request.setBestRate(admin.getBestRate());
  if (admin.getWorstRate() != QualityOfService::unspecifiedRate)
    request.setWorstRate(admin.getWorstRate());
}

namespace {

bool sameName(const char* a, const common::QMX_String& b) {
  return std::strcmp(a ? a : "", b.c_str()) == 0;
}

}  // namespace

int ItemServiceSelector::findInDisabledServices(const common::QMX_String& service) const {
  for (unsigned i = 0; i < disabled_.size(); ++i)
    if (sameName(disabled_[i].serviceName, service)) return static_cast<int>(i);
  return -1;
}

void ItemServiceSelector::addDisabledService(int reason, const char* serviceName) {
  DisabledService entry;
  entry.reason = reason;
  entry.serviceName = serviceName;
  disabled_.push_back(entry);
}

bool ItemServiceSelector::removeDisabledService(int reason, const common::QMX_String& service) {
  for (unsigned i = 0; i < disabled_.size(); ++i) {
    if (disabled_[i].reason == reason && sameName(disabled_[i].serviceName, service)) {
      disabled_.removePosition(i);
      return true;
    }
  }
  return false;
}

void ItemServiceSelector::removeDisabledServices(int reason) {
  for (unsigned i = disabled_.size(); i-- > 0;)
    if (disabled_[i].reason == reason) disabled_.removePosition(i);
}

void ItemServiceSelector::noteFailure(FailureKind kind, const common::QMX_String& service,
                                      const common::QMX_String& item, const common::Buffer* lock) {
  failureKind_ = kind;
  failedService_ = service;
  failedItem_ = item;
  if (lock && lock->getSize() > 0) failureLock_ = *lock;
}

void ItemServiceSelector::clearFailure() {
  failedService_.clear();
  failedItem_.clear();
  failureKind_ = NoFailure;
  failureLock_ = common::Buffer();
}

bool ItemServiceSelector::choosesAmongMembers() const {
  return group_ != nullptr && !group_->singleService &&
         (group_->configuredServiceCount > 1 || group_->members.size() > 1);
}

void ItemServiceSelector::noteFirstImage(const QualityOfService& offered) {
  if (qos_.getStreamProperty() != QualityOfServiceRequest::StaticStream || choosesAmongMembers())
    return;
  qos_.setBestRate(offered.getRate());
  qos_.setWorstRate(offered.getRate());
  qos_.setBestTimeliness(offered.getTimeliness());
  qos_.setWorstTimeliness(offered.getTimeliness());
}

int ItemServiceSelector::rejectReason(const ServiceInfoExtended& s, const Inputs& in, unsigned n,
                                      bool haveReference, const QualityOfService& reference,
                                      const QualityOfService* holder, bool equalTakes) {
  // 1: nothing that is not strictly better than what the item has (or, for
  // a member ahead while the order holds, as good), nor worse than a lost
  // member that still holds it.
  if (haveReference &&
      (equalTakes ? s.getQualityOfService() < reference : s.getQualityOfService() <= reference))
    return 1;
  if (holder != nullptr && s.getQualityOfService() < *holder) return 1;

  // 2: a Down connection, unless it is the snapshot connection of a service
  // that has another one, or the item is one the client already holds and
  // another connection of the service is Up.
  const unsigned connections = s.connections.size();
  bool anyUp = false;
  for (unsigned i = 0; i < connections; ++i) {
    const ConnectionInfoExtended* c = s.connections[i];
    if (c && c->getConnectionStatus().getState() == ConnectionStatusValues::Up) anyUp = true;
  }
  for (unsigned i = 0; i < connections; ++i) {
    const ConnectionInfoExtended* c = s.connections[i];
    if (!c || c->getConnectionStatus().getState() != ConnectionStatusValues::Down) continue;
    const bool snapshot = c->connection && c->connection->getConnectionType() == Connection::SDOV;
    if (!(snapshot && connections > 1) && !(in.held && anyUp)) return 2;
  }

  // 3: a service that is not Up takes subscriptions only when configured so.
  if (s.getStatus().getState() != MarketDataSvcStatusValues::Up && !s.isStaleSubscriptionEnabled())
    return 3;

  // 4: services this item must skip; some of them end the item's hope.
  const int at = findInDisabledServices(s.getName());
  if (at >= 0) {
    DisabledService& entry = disabled_[static_cast<unsigned>(at)];
    if ((n == 1 && entry.reason != DisabledService::RecoveryTimedOut) ||
        entry.reason == DisabledService::Closed) {
      giveUp_ = true;
    } else if (entry.reason == DisabledService::ClosedRecoverable && !entry.counted) {
      entry.counted = true;
      if (++closedRecoverable_ == static_cast<int>(n)) {
        giveUp_ = true;
        retryLater_ = true;
      }
    }
    return 4;
  }

  // 5: the quality of service the item asked for.
  if (!compareQoS(qos_, group_->singleService, s.getQualityOfService())) return 5;

  // 6 and 7: one request per service.
  for (unsigned i = 0; i < in.recoveringCount; ++i)
    if (in.recovering[i] && in.recovering[i]->getName() == s.getName()) return 6;
  if (in.watched && in.watched->getName() == s.getName()) return 7;

  // 8: subject-based entitlement; without a check nothing is allowed.
  const int usage = in.logAllDenied ? 2 : 0;
  if (!in.checkSbe || !in.checkSbe(s, usage)) {
    addDisabledService(DisabledService::SbeDenied, s.getName().c_str());
    noteFailure(SbeFailure, s.getName(), itemName_);
    if (n == 1) giveUp_ = true;
    return 8;
  }
  return 0;
}

const ServiceInfoExtended* ItemServiceSelector::findSuitableQoS(const Inputs& in) {
  if (in.recoveryLimit != -1 && in.managerRecoveringCount >= in.recoveryLimit) return nullptr;

  if (!group_) {
    const ServiceGroupInfo* found = in.findGroup ? in.findGroup(requestedService_) : nullptr;
    if (!found) return nullptr;
    group_ = found;
  }
  groupSynchIndex_ = in.groupChangeCounter;

  const unsigned n = group_->members.size();

  // The quality of service a new request must beat: the watched one while it
  // is live, and the best of the recovering ones.
  bool haveReference = false;
  QualityOfService reference;
  if (in.watched && !in.watchedStale) {
    reference = in.watched->getQualityOfService();
    haveReference = true;
  }
  for (unsigned i = 0; i < in.recoveringCount; ++i) {
    if (!in.recovering[i]) continue;
    const QualityOfService& q = in.recovering[i]->getQualityOfService();
    if (!haveReference || q >= reference) {
      reference = q;
      haveReference = true;
    }
  }

  // A static stream's lost member holds the item; a dynamic stream may
  // change its quality at any time and moves at once.
  const QualityOfService* holder =
      in.watched && in.watchedStale && in.watchedHolds &&
              qos_.getStreamProperty() == QualityOfServiceRequest::StaticStream
          ? &in.watched->getQualityOfService()
          : nullptr;

  // A service the configuration refuses is passed over; when it refuses
  // every member the item can never be served and is given up at once,
  // with the reason.
  unsigned refused = 0;
  common::QMX_String refusal;
  // Members of equal quality are kept in their order: one ahead of every
  // member the item has may take it while the order holds, as it first
  // comes up (not on its return after a loss).
  const bool orderHolds =
      haveReference && choosesAmongMembers() && kvt_gettime_milli() < group_->orderHoldsUntilMs;
  bool passedOwn = false;
  chosenByOrder_ = false;
  for (unsigned i = 0; i < n; ++i) {
    const ServiceInfoExtended* s = group_->members[i];
    if (s == nullptr) continue;
    bool own = in.watched == s && !in.watchedStale;
    for (unsigned r = 0; r < in.recoveringCount; ++r) own = own || in.recovering[r] == s;
    passedOwn = passedOwn || own;
    if (in.refusedService && in.refusedService(*s, &refusal)) {
      ++refused;
    } else if (rejectReason(*s, in, n, haveReference, reference, holder,
                            orderHolds && !passedOwn && !s->lostSinceUp) == 0) {
      chosenByOrder_ = haveReference && s->getQualityOfService() == reference;
      clearFailure();
      return s;
    }
  }
  if (n > 0 && refused == n) {
    giveUp_ = true;
    refusalText_ = refusal;
  }
  return nullptr;
}

}  // namespace sessionLayer
}  // namespace qmx
