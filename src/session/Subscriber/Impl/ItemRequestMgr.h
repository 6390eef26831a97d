// The subscriber's bookkeeping of item service requests: which wait for a
// usable service, which recover or are watched on which service, how many
// recover at once against the session's limit, and the fan-out of a
// service going down to the requests on it. It also closes the adapter's
// side of a confirmation nobody wants any more. No lock: every call comes
// from the thread that processes the subscriber's requests and responses.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/Records.h"
#include "session/Subscriber/Impl/ItemServiceRequest.h"

namespace qmx {
namespace sessionLayer {

class ItemRequestMgr {
 public:
  // recoveryQueueUpperLimit: the most item service requests recovering at
  // once, -1 for no limit.
  ItemRequestMgr(ConnectionClient& connectionClient, bool renameRecall,
                 long recoveryQueueUpperLimit);
  virtual ~ItemRequestMgr();
  ItemRequestMgr(const ItemRequestMgr&) = delete;
  ItemRequestMgr& operator=(const ItemRequestMgr&) = delete;

  void addWaitingItemServiceRequest(ItemServiceRequest* request);
  void removeWaitingItemServiceRequest(ItemServiceRequest* request);
  // Recovering requests count against the limit until removed.
  void addRecoveringItemServiceRequest(ItemServiceRequest* request);
  void removeRecoveringItemServiceRequest(ItemServiceRequest* request);
  void addWatchedItemServiceRequest(ItemServiceRequest* request);
  void removeWatchedItemServiceRequest(ItemServiceRequest* request);
  // The table of the request's service; the request must have a service.
  void addOpenItemServiceRequest(ItemServiceRequest* request);
  void removeOpenItemServiceRequest(ItemServiceRequest* request);
  // True when the request waits for a service.
  bool hasItemRequest(const ItemServiceRequest* request) const;
  bool isOpen(const ItemServiceRequest* request) const;

  // Hands the service's going down to every request open on it. An item
  // may take out and delete the current request or other requests of the
  // same service, and open new ones: the walk goes over the requests open
  // when it started and skips those that have left the table since.
  void processServiceDown(const ServiceInfo& service, bool reconnect);

  // One recovery pass over the waiting requests; stops as soon as the
  // recovering limit is reached.
  void processWaitingRecovery();
  bool recoveryLimitReached() const {
    return recoveryQueueUpperLimit_ != -1 && recoveringCount_ >= recoveryQueueUpperLimit_;
  }

  // Closes the adapter's side of a confirmation that no item wants: a close
  // request with the reply's handle and the token (the reply's own when
  // null) goes to the connection that answered.
  void unsubscribeFromConfReply(const MarketDataSubOpenConfReplyMsg& reply, void* token);

  ConnectionClient& connectionClient() const { return *connectionClient_; }
  bool renameRecall() const { return renameRecall_; }
  long recoveryQueueUpperLimit() const { return recoveryQueueUpperLimit_; }
  long recoveringCount() const { return recoveringCount_; }
  size_t waitingCount() const { return waiting_.size(); }

 private:
  using RequestSet = std::unordered_set<ItemServiceRequest*>;
  RequestSet* openTable(const ItemServiceRequest* request);

  ConnectionClient* connectionClient_;
  bool renameRecall_;
  long recoveryQueueUpperLimit_;
  long recoveringCount_ = 0;
  RequestSet waiting_;
  // Recovering, watched and stale-watched requests by service name; a
  // service's table stays once made.
  std::unordered_map<std::string, RequestSet> open_;
};

}  // namespace sessionLayer
}  // namespace qmx
