// Choosing the service that serves one item subscription: the item's quality
// of service request, the services it must skip and why, and the walk over
// the item's service group that picks the next service to ask. The item
// request owns one selector; like the item request it has no lock and runs
// on the thread that processes the subscriber's requests and responses.
#pragma once

#include <cstdint>
#include <functional>

#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "common/QualityOfService/QualityOfService.h"
#include "common/QualityOfService/QualityOfServiceRequest.h"
#include "session/Session/Impl/ServiceRecords.h"

namespace qmx {
namespace sessionLayer {

// Whether a service's quality of service meets the request. A member of a
// group made implicitly for one service passes when the service states
// neither rate nor timeliness.
bool compareQoS(const common::QualityOfServiceRequest& request, bool singleServiceGroup,
                const common::QualityOfService& service);

// Merges the session's administrative override into a client's request: the
// stream property when static or dynamic, each timeliness and rate bound
// when specified.
void applyAdminQoS(common::QualityOfServiceRequest& request,
                   const common::QualityOfServiceRequest& admin);

// A service the selection must skip.
struct DisabledService {
  enum Reason : int {
    RecoveryTimedOut = 1,   // until the service comes Up again
    Closed = 2,             // closed with state 3, any code but "not entitled"
    ClosedRecoverable = 3,  // closed with state 4
    SbeDenied = 4,          // until an entitlement profile change
    CbeDenied = 5,          // until an entitlement profile change
    ClosedNotEntitled = 6,  // closed with state 3 and code 4
  };
  int reason = 0;
  bool counted = false;
  // The name held by the service's record (not a copy).
  const char* serviceName = nullptr;
};

class ItemServiceSelector {
 public:
  enum FailureKind : int { SbeFailure = 1, CbeFailure = 2, NoFailure = 3 };

  // What the selection reads of the item and its surroundings.
  struct Inputs {
    // The router's lookup of a service or service-group name, and its
    // group-change counter.
    std::function<const ServiceGroupInfo*(const common::QMX_String&)> findGroup;
    long groupChangeCounter = 1;
    // The watched request's service (null when none) and whether it is stale.
    const ServiceInfoExtended* watched = nullptr;
    bool watchedStale = false;
    // The stale watched member was lost while serving the item and holds it
    // still (for recoveryTimeout): only a member at least as good may take
    // it meanwhile.
    bool watchedHolds = false;
    // The client already holds the item (it has had an image): a Down
    // connection refuses a service only when none of its connections is
    // Up, so a stream q holds is never stranded by the rule for new items.
    bool held = false;
    // The services of the recovering requests, in their table order.
    const ServiceInfoExtended* const* recovering = nullptr;
    unsigned recoveringCount = 0;
    // The manager's limit of recovering requests (-1 none) and its count.
    long recoveryLimit = -1;
    long managerRecoveringCount = 0;
    // The subject-based entitlement check: true allows the service. Usage is
    // 2 when every denial is to be logged, else 0.
    std::function<bool(const ServiceInfoExtended&, int usage)> checkSbe;
    bool logAllDenied = false;
    // True, with the reason in *text, when the configuration refuses to
    // send the item's subscription to every connection of the service that
    // could take it (no such check: none is refused).
    std::function<bool(const ServiceInfoExtended&, common::QMX_String* text)> refusedService;
  };

  explicit ItemServiceSelector(const common::QMX_String& requestedService)
      : requestedService_(requestedService) {}

  // The next service to ask for the item, or null when none is acceptable
  // now (the item then waits, or closes when give-up is set).
  //
  // In a group of more than one member this is the one rule for every move
  // of an item: the walk starts at the best member (members are kept best
  // quality first, then the one heard of last), and takes the first member
  // up that beats what the item has: strictly better than a live watched
  // member and than every recovering one; for a static stream, at least as
  // good as a lost member that still holds the item (Inputs::watchedHolds),
  // anything once that hold is over. The item's quality request is never
  // pinned there, so a better member always passes it, whichever member
  // imaged the item first. While the group's order holds (the session's
  // start, ServiceGroupInfo::orderHoldsUntilMs), a member of equal quality
  // ahead of the item's own members that has not been lost since it came up
  // passes too (chosenByOrder then says so): the item ends on the first
  // member up in the order, whichever came up first.
  const ServiceInfoExtended* findSuitableQoS(const Inputs& in);
  // The last service found passed only by the order of equal members.
  bool chosenByOrder() const { return chosenByOrder_; }

  // The group has (or is configured with) more than one member: the item
  // moves between members as findSuitableQoS says. A single service or a
  // group of one keeps its static stream's pin.
  bool choosesAmongMembers() const;
  // The item's first image came from a service of that quality: a static
  // stream of a service alone is pinned to it.
  void noteFirstImage(const common::QualityOfService& offered);

  // Index of the first entry for the service, -1 when none.
  int findInDisabledServices(const common::QMX_String& service) const;
  void addDisabledService(int reason, const char* serviceName);
  // Drops the first entry of the service with that reason; false when none.
  bool removeDisabledService(int reason, const common::QMX_String& service);
  // Drops every entry with that reason (entitlement profile change).
  void removeDisabledServices(int reason);
  const common::QMX_Vector<DisabledService>& disabledServices() const { return disabled_; }

  void noteFailure(FailureKind kind, const common::QMX_String& service,
                   const common::QMX_String& item, const common::Buffer* lock = nullptr);
  void clearFailure();

  common::QualityOfServiceRequest& qosRequest() { return qos_; }
  const common::QualityOfServiceRequest& qosRequest() const { return qos_; }
  const ServiceGroupInfo* group() const { return group_; }
  // The group-change counter at the last selection; -1 before the first.
  long groupSynchIndex() const { return groupSynchIndex_; }
  bool giveUp() const { return giveUp_; }
  // Why the item was given up when the configuration refuses every service
  // of its group; empty otherwise.
  const common::QMX_String& refusalText() const { return refusalText_; }
  bool retryLater() const { return retryLater_; }
  int closedRecoverableCount() const { return closedRecoverable_; }
  FailureKind failureKind() const { return failureKind_; }
  const common::QMX_String& failedServiceName() const { return failedService_; }
  const common::QMX_String& failedItemName() const { return failedItem_; }
  const common::Buffer& failureLock() const { return failureLock_; }
  // The item name the SBE failure records.
  void setItemName(const common::QMX_String& item) { itemName_ = item; }

 private:
  // The first check that refuses the service, 0 when it passes all of them.
  int rejectReason(const ServiceInfoExtended& s, const Inputs& in, unsigned n, bool haveReference,
                   const common::QualityOfService& reference,
                   const common::QualityOfService* holder, bool equalTakes);

  common::QMX_String requestedService_;
  common::QMX_String itemName_;
  common::QualityOfServiceRequest qos_;
  const ServiceGroupInfo* group_ = nullptr;
  long groupSynchIndex_ = -1;
  bool giveUp_ = false;
  bool retryLater_ = false;
  bool chosenByOrder_ = false;
  common::QMX_String refusalText_;
  int closedRecoverable_ = 0;
  FailureKind failureKind_ = NoFailure;
  common::QMX_String failedService_;
  common::QMX_String failedItem_;
  common::Buffer failureLock_;
  common::QMX_Vector<DisabledService> disabled_;
};

}  // namespace sessionLayer
}  // namespace qmx
