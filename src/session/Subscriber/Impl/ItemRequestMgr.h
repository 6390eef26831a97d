// The subscriber's bookkeeping of item service requests: which wait for a
// usable service, which recover or are watched on which service, how many
// recover at once against the session's limit, and the fan-out of a
// service going down to the requests on it. It also closes the adapter's
// side of a confirmation nobody wants any more. No lock: every call comes
// from the thread that processes the subscriber's requests and responses.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/Records.h"
#include "connections/Statuses.h"
#include "foundation/Support/OS/Mutex.h"
#include "session/Subscriber/Impl/ItemServiceRequest.h"

namespace qmx {
namespace sessionLayer {

class ItemRequestContext;
class MarketDataItemEventImplMsg;

// What the manager calls on an item request. The item request implements
// it; every call may close the item and take it out of the manager.
class ManagedItemRequest {
 public:
  virtual ~ManagedItemRequest() = default;
  // The client's handle the item is found by.
  virtual const common::HandleInt* handleKey() const = 0;
  // Closes the item: with sendClose the item closes its streams towards the
  // connections (the first close request being `request`), and reports
  // `status` (or its completion) to the client.
  virtual void close(bool sendClose, const MarketDataItemStatus* status, SubCloseReqMsg* request,
                     bool completion) = 0;
  virtual void processPauseReq(MarketDataItemPauseReqMsg* request) = 0;
  virtual void processResumeReq(MarketDataItemResumeReqMsg* request) = 0;
  virtual void processProfileChange() = 0;
  virtual void processServiceUp(const ServiceInfo& service) = 0;
  // A service was reported Down: an item that waits on a group whose every
  // service the configuration refuses is closed now, saying why, rather
  // than at the end of its wait. False when the item was closed.
  virtual bool closeIfRefused() { return true; }
  // Looks for a service again; false when the item was closed meanwhile.
  virtual bool recoverItem() = 0;
  virtual void processConfirmation(MarketDataSubOpenConfReplyMsg* reply) = 0;
  // An adapter's item event for the item's handle.
  virtual void processItemEvent(MarketDataItemEventImplMsg* event) { (void)event; }
  // The manager is destroyed while the item is still registered: the item
  // goes away without sending anything.
  virtual void discard() {}
};

class ItemRequestMgr {
 public:
  // recoveryQueueUpperLimit: the most item service requests recovering at
  // once, -1 for no limit. With a notifier, two periodic recovery passes
  // run on it: the waiting requests every third of waitTimeout (5 s when
  // not above 0), every item after a service came up or the entitlement
  // profile changed every waitTimeout (15 s when not above 0). A request
  // may wait waitTimeout and recover recoveryTimeout milliseconds; not
  // above 0: no time-out.
  ItemRequestMgr(ConnectionClient& connectionClient, bool renameRecall,
                 long recoveryQueueUpperLimit, KVTEventNotifier* notifier = nullptr,
                 long waitTimeout = 0, long recoveryTimeout = 0,
                 support::Mutex* serialiser = nullptr);
  // Items still registered are discarded (deleted without sending anything).
  virtual ~ItemRequestMgr();
  ItemRequestMgr(const ItemRequestMgr&) = delete;
  ItemRequestMgr& operator=(const ItemRequestMgr&) = delete;

  // What the item requests need of the subscriber and the session; set
  // before the first open request. Not owned.
  void setItemRequestContext(ItemRequestContext* context) { context_ = context; }
  ItemRequestContext* itemRequestContext() const { return context_; }
  // The loop the requests' time-outs run on; null: none.
  KVTEventNotifier* timerNotifier() const { return notifier_; }
  // The lock the owner holds around every call into the manager and its
  // items (the constructor's `serialiser`, null: none). The periodic passes
  // and the requests' time-outs take it too, so adapter threads that hand
  // events over directly never meet the timers inside the items. Fixed at
  // construction: the passes may run as soon as the constructor has armed
  // them.
  support::Mutex* serialiser() const { return serialiser_; }

  // A client's open request: makes the item request, which picks a service
  // and sends the open request there, or waits for one, or closes the item
  // at once with a status to the client. Throws the toolkit's usage error
  // without a context, handle or item subscription.
  void openItemRequest(MarketDataSubOpenReqMsg* request);
  // An adapter's item event, handed to the item of its handle; ignored
  // when no item has that handle.
  void processMarketDataItemEventImplMsg(MarketDataItemEventImplMsg* event);

  // The live item requests, by handle. An item enters when it is made and
  // leaves when it closes.
  void addItemRequest(ManagedItemRequest* item);
  void removeItemRequest(ManagedItemRequest* item);
  ManagedItemRequest* findItemRequest(const common::HandleInt* handle) const;
  size_t itemRequestCount() const { return items_.size(); }

  // Requests of the subscriber for one item, found by their handle; a
  // request for a handle without an item is dropped.
  void closeItemRequest(SubCloseReqMsg* request);
  void processPauseReq(MarketDataItemPauseReqMsg* request);
  void processResumeReq(MarketDataItemResumeReqMsg* request);
  // A confirmation for a handle without an item is closed at the
  // connection that sent it.
  void processOpenConfirmation(MarketDataSubOpenConfReplyMsg* reply);

  // Calls on every item. Each walk goes over the items live when it
  // started and skips those closed since, so an item may close itself or
  // others while it is called.
  void closeAllItemRequests(const MarketDataItemStatus* status);
  void processPauseAllReq();
  void processResumeAllReq();
  void processProfileChange();
  // Up: every item may recover on the service; Down: the requests on it go
  // stale or look elsewhere; any other state changes nothing.
  void processServiceStatusChange(const ServiceInfo& service);
  // Every service of the connection as down, keeping watched requests as
  // stale when the connection will reconnect. A request of a service that
  // other connections carry is left alone when it was asked of another
  // connection that has not answered yet, or was never asked of this one.
  void processConnectionDown(const ConnectionInfoExtended& connection);

  enum RecoveryPass : int { WaitingItemRequestsPass = 1, AllItemRequestsPass = 2 };
  // One recovery pass: every item after a service came up or the
  // entitlement profile changed (on the all-items pass), the waiting
  // requests otherwise; both stop as soon as the recovering limit is
  // reached, and an all-items pass stopped so is taken up again next time.
  void processRecovery(RecoveryPass pass);
  bool recoverAllPending() const { return recoverAll_; }

  // Starts the request's wait time-out, unless one already runs: after
  // `waitMs` milliseconds, or waitTimeout when `waitMs` is negative.
  void addWaitingItemServiceRequest(ItemServiceRequest* request, long waitMs = -1);
  void removeWaitingItemServiceRequest(ItemServiceRequest* request);
  // Recovering requests count against the limit until removed.
  void addRecoveringItemServiceRequest(ItemServiceRequest* request);
  void removeRecoveringItemServiceRequest(ItemServiceRequest* request);
  void addWatchedItemServiceRequest(ItemServiceRequest* request);
  void removeWatchedItemServiceRequest(ItemServiceRequest* request);
  // The table of the request's service; the request must have a service.
  void addOpenItemServiceRequest(ItemServiceRequest* request);
  void removeOpenItemServiceRequest(ItemServiceRequest* request);
  // Ends an item service request the items have taken out of every table.
  // Without a serialiser it is deleted at once. With one, a firing of its
  // time-out may already be on its way on the loop's thread (the loop calls
  // timers outside its own lock), so it is only retired: its time-out
  // cancelled, marked so a late firing does nothing, and deleted by the
  // next recovery pass, which runs on the loop's thread itself.
  void retireItemServiceRequest(ItemServiceRequest* request);
  size_t retiredCount() const { return retired_.size(); }

  // True when the request waits for a service.
  bool hasItemRequest(const ItemServiceRequest* request) const;
  bool isOpen(const ItemServiceRequest* request) const;

  // Hands the service's going down to every request open on it. An item
  // may take out and delete the current request or other requests of the
  // same service, and open new ones: the walk goes over the requests open
  // when it started and skips those that have left the table since. With
  // `lost`, only that connection went down: requests that do not depend on
  // it (ItemServiceRequest::survivesLossOf) are passed over.
  void processServiceDown(const ServiceInfo& service, bool reconnect,
                          const Connection* lost = nullptr);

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
  long waitTimeout() const { return waitTimeout_; }
  long recoveryTimeout() const { return recoveryTimeout_; }
  // The periodic passes; null without a notifier.
  KVTTimerCmd* waitingPassTimer() const { return waitingTimer_.get(); }
  KVTTimerCmd* allItemsPassTimer() const { return allItemsTimer_.get(); }

 private:
  using RequestSet = std::unordered_set<ItemServiceRequest*>;
  RequestSet* openTable(const ItemServiceRequest* request);
  template <class F>
  void forEachItem(F call);

  class PassTimer : public KVTTimerCmd {
   public:
    PassTimer(ItemRequestMgr& mgr, KVTEventNotifier* notifier, RecoveryPass pass)
        : KVTTimerCmd(notifier), mgr_(mgr), pass_(pass) {}
    void processTimerEvent() override {
      support::Mutex* lock = mgr_.serialiser();
      if (lock != nullptr) lock->lock();
      mgr_.processRecovery(pass_);
      activate();
      if (lock != nullptr) lock->unlock();
    }

   private:
    ItemRequestMgr& mgr_;
    RecoveryPass pass_;
  };

  long waitTimeout_;
  long recoveryTimeout_;
  KVTEventNotifier* notifier_ = nullptr;
  ItemRequestContext* context_ = nullptr;
  support::Mutex* const serialiser_;
  std::unique_ptr<PassTimer> waitingTimer_;
  std::unique_ptr<PassTimer> allItemsTimer_;
  std::unordered_map<const common::HandleInt*, ManagedItemRequest*> items_;
  bool recoverAll_ = false;

  ConnectionClient* connectionClient_;
  bool renameRecall_;
  long recoveryQueueUpperLimit_;
  long recoveringCount_ = 0;
  RequestSet waiting_;
  // Recovering, watched and stale-watched requests by service name; a
  // service's table stays once made.
  std::unordered_map<std::string, RequestSet> open_;
  // Retired requests, deleted by the next recovery pass.
  std::vector<ItemServiceRequest*> retired_;
};

}  // namespace sessionLayer
}  // namespace qmx
