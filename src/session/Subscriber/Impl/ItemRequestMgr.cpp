/*
 * Keeps the subscriber's live items by handle and their service requests in two places: a waiting
 * set, and one open table per service name. Client requests, adapter events and service or
 * connection changes come in here and are passed to the item or requests they concern. Two timers
 * drive recovery passes, which ask waiting requests, or every item after a wider change, to look
 * for a service again until the recovering limit is reached. Calls out to items and requests may
 * change these tables, so the walks run over snapshots and check membership again before each
 * call.
 */
#include "session/Subscriber/Impl/ItemRequestMgr.h"

#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "session/Subscriber/Impl/ItemRequest.h"

namespace qmx {
namespace sessionLayer {

ItemRequestMgr::ItemRequestMgr(ConnectionClient& connectionClient, bool renameRecall,
                               long recoveryQueueUpperLimit, KVTEventNotifier* notifier,
                               long waitTimeout, long recoveryTimeout, support::Mutex* serialiser)
    : waitTimeout_(waitTimeout),
      recoveryTimeout_(recoveryTimeout),
      notifier_(notifier),
      serialiser_(serialiser),
      connectionClient_(&connectionClient),
      renameRecall_(renameRecall),
      recoveryQueueUpperLimit_(recoveryQueueUpperLimit) {
  // Without a notifier no pass timer exists, so recovery runs only when a caller invokes
  // processRecovery or processWaitingRecovery.
  if (notifier == nullptr) return;
  waitingTimer_ = std::make_unique<PassTimer>(*this, notifier, WaitingItemRequestsPass);
  allItemsTimer_ = std::make_unique<PassTimer>(*this, notifier, AllItemRequestsPass);
  // A waitTimeout of 9000 gives 3000 ms for the waiting pass and 9000 ms for the all-items pass,
  // so a waiting request gets several tries before its time-out; 0 gives 5000 and 15000.
  waitingTimer_->setIntervalMs(static_cast<int32_t>(waitTimeout > 0 ? waitTimeout / 3 : 5000));
  allItemsTimer_->setIntervalMs(static_cast<int32_t>(waitTimeout > 0 ? waitTimeout : 15000));
  // Arming comes last because a pass may run at once and uses the manager's members. PassTimer
  // activates itself again after each pass.
  waitingTimer_->activate();
  allItemsTimer_->activate();
}

ItemRequestMgr::~ItemRequestMgr() {
  // The timers stop first so that no new pass starts on items being discarded. Retired requests
  // are deleted last, which also covers any that are retired during the discards.
  if (waitingTimer_) waitingTimer_->deactivate();
  if (allItemsTimer_) allItemsTimer_->deactivate();
  forEachItem([](ManagedItemRequest* item) {
    item->discard();
    return true;
  });
  for (ItemServiceRequest* request : retired_) delete request;
}

void ItemRequestMgr::retireItemServiceRequest(ItemServiceRequest* request) {
  if (request == nullptr) return;
  request->timer().deactivate();
  if (serialiser_ == nullptr) {
    delete request;
    return;
  }
  request->markRetired();
  retired_.push_back(request);
}

void ItemRequestMgr::openItemRequest(MarketDataSubOpenReqMsg* request) {
  // The item registers itself; it may also have closed already.
  ItemRequest::open(request, *this);
}

void ItemRequestMgr::processMarketDataItemEventImplMsg(MarketDataItemEventImplMsg* event) {
  if (ManagedItemRequest* item = findItemRequest(event->getHandleIntPtr().get()))
    item->processItemEvent(event);
}

// A second item under the same handle replaces the first in the map.
void ItemRequestMgr::addItemRequest(ManagedItemRequest* item) { items_[item->handleKey()] = item; }

void ItemRequestMgr::removeItemRequest(ManagedItemRequest* item) {
  auto it = items_.find(item->handleKey());
  // The pointer is compared as well as the handle, so an item that was replaced under its handle
  // cannot take out its successor.
  if (it != items_.end() && it->second == item) items_.erase(it);
}

ManagedItemRequest* ItemRequestMgr::findItemRequest(const common::HandleInt* handle) const {
  // Handles are matched by the address of the HandleInt object, not by its value: a message must
  // carry the very object the item was registered with.
  auto it = items_.find(handle);
  return it == items_.end() ? nullptr : it->second;
}

void ItemRequestMgr::closeItemRequest(SubCloseReqMsg* request) {
  if (ManagedItemRequest* item = findItemRequest(request->getHandleInt().get()))
    item->close(true, nullptr, request, true);
}

void ItemRequestMgr::processPauseReq(MarketDataItemPauseReqMsg* request) {
  if (ManagedItemRequest* item = findItemRequest(request->getHandleInt().get()))
    item->processPauseReq(request);
}

void ItemRequestMgr::processResumeReq(MarketDataItemResumeReqMsg* request) {
  if (ManagedItemRequest* item = findItemRequest(request->getHandleInt().get()))
    item->processResumeReq(request);
}

void ItemRequestMgr::processOpenConfirmation(MarketDataSubOpenConfReplyMsg* reply) {
  if (ManagedItemRequest* item = findItemRequest(reply->getHandleInt().get()))
    item->processConfirmation(reply);
  else
    unsubscribeFromConfReply(*reply, nullptr);
}

template <class F>
void ItemRequestMgr::forEachItem(F call) {
  // A copy is walked because a call may add or erase items, which can invalidate iterators into
  // items_.
  std::vector<std::pair<const common::HandleInt*, ManagedItemRequest*>> snapshot(items_.begin(),
                                                                                 items_.end());
  for (const auto& entry : snapshot) {
    // An item closed by an earlier call may be gone: only call items still
    // registered under the same handle.
    auto it = items_.find(entry.first);
    // The pointer must match too, since the handle may by now belong to a newer item.
    if (it == items_.end() || it->second != entry.second) continue;
    if (!call(entry.second)) return;
  }
}

void ItemRequestMgr::closeAllItemRequests(const MarketDataItemStatus* status) {
  forEachItem([status](ManagedItemRequest* item) {
    // With sendClose false the item reports the status to its client but sends no close requests
    // to the connections.
    item->close(false, status, nullptr, true);
    return true;
  });
}

void ItemRequestMgr::processPauseAllReq() {
  forEachItem([](ManagedItemRequest* item) {
    // No client message exists for a pause of everything, so null is passed;
    // ItemServiceRequest::pause builds its own message in that case.
    item->processPauseReq(nullptr);
    return true;
  });
}

void ItemRequestMgr::processResumeAllReq() {
  forEachItem([](ManagedItemRequest* item) {
    item->processResumeReq(nullptr);
    return true;
  });
}

void ItemRequestMgr::processProfileChange() {
  // Set before the walk so that the next all-items pass asks every item again, whatever the items
  // do at once.
  recoverAll_ = true;
  forEachItem([](ManagedItemRequest* item) {
    item->processProfileChange();
    return true;
  });
}

void ItemRequestMgr::processServiceStatusChange(const ServiceInfo& service) {
  switch (service.getStatus().getState()) {
    case MarketDataSvcStatusValues::Up:
      recoverAll_ = true;
      forEachItem([&service](ManagedItemRequest* item) {
        item->processServiceUp(service);
        return true;
      });
      break;
    case MarketDataSvcStatusValues::Down:
      // The requests hear of the loss first; the second walk then sees each item in the state this
      // left it in.
      processServiceDown(service, true);
      forEachItem([](ManagedItemRequest* item) {
        item->closeIfRefused();
        return true;
      });
      break;
    default:
      // NoChange: nothing changes for the items.
      break;
  }
}

void ItemRequestMgr::processConnectionDown(const ConnectionInfoExtended& connection) {
  const bool reconnect = connection.getFirstFlag();
  for (unsigned i = 0; i < connection.services.size(); ++i)
    if (connection.services[i] != nullptr)
      processServiceDown(*connection.services[i], reconnect, connection.connection);
}

void ItemRequestMgr::processRecovery(RecoveryPass pass) {
  // On the loop's thread, between timer callbacks: no firing of a retired
  // request can be on its way now.
  for (ItemServiceRequest* request : retired_) delete request;
  retired_.clear();
  // Retired requests are already freed at this point, so a full recovery queue does not delay
  // their deletion. recoverAll_ keeps its value for a later pass.
  if (recoveryLimitReached()) return;
  // An all-items pass with nothing pending falls through to the waiting requests.
  if (pass != WaitingItemRequestsPass && recoverAll_) {
    bool stopped = false;
    forEachItem([this, &stopped](ManagedItemRequest* item) {
      // Checked before each item, as recoverItem may start a recovery. With a limit of 2, none
      // recovering and three items that each start one, the third call stops the walk and
      // recoverAll_ stays true; with two items the walk ends normally and the flag clears.
      if (recoveryLimitReached()) {
        stopped = true;
        return false;
      }
      item->recoverItem();
      return true;
    });
    recoverAll_ = stopped;
    return;
  }
  processWaitingRecovery();
}

void ItemRequestMgr::addWaitingItemServiceRequest(ItemServiceRequest* request, long waitMs) {
  waiting_.insert(request);
  // A request whose time-out already runs keeps it.
  if (waitTimeout_ > 0 && !request->timer().isActive()) {
    // A negative waitMs takes the default, 0 becomes 1 ms and 250 stays 250. When waitTimeout_ is
    // not above 0 no timer is started, even for an explicit waitMs.
    const long ms = waitMs < 0 ? waitTimeout_ : (waitMs < 1 ? 1 : waitMs);
    request->timer().setIntervalMs(static_cast<int32_t>(ms));
    request->timer().activate();
  }
}

void ItemRequestMgr::removeWaitingItemServiceRequest(ItemServiceRequest* request) {
  if (waitTimeout_ > 0 && request->timer().isActive()) request->timer().deactivate();
  waiting_.erase(request);
}

void ItemRequestMgr::addRecoveringItemServiceRequest(ItemServiceRequest* request) {
  // Goes first because it throws when the request has no service; the timer and the count are then
  // untouched.
  addOpenItemServiceRequest(request);
  if (recoveryTimeout_ > 0 && !request->timer().isActive()) {
    request->timer().setIntervalMs(static_cast<int32_t>(recoveryTimeout_));
    request->timer().activate();
  }
  ++recoveringCount_;
}

void ItemRequestMgr::removeRecoveringItemServiceRequest(ItemServiceRequest* request) {
  // The table is found through the request's current service, so the request must be removed
  // before that service is cleared or changed.
  RequestSet* table = openTable(request);
  // The count drops only if the request really was in the table, so a repeated removal does not
  // lower it twice.
  if (table == nullptr || table->erase(request) == 0) return;
  if (recoveryTimeout_ > 0 && request->timer().isActive()) request->timer().deactivate();
  --recoveringCount_;
}

void ItemRequestMgr::addWatchedItemServiceRequest(ItemServiceRequest* request) {
  // Watched requests share the table with recovering ones but have no time-out and do not count
  // against the limit. A request that moves from recovering to watched must be removed as
  // recovering first: in the other order the removal would erase the shared entry, and a service
  // going down would no longer reach it.
  addOpenItemServiceRequest(request);
}

void ItemRequestMgr::removeWatchedItemServiceRequest(ItemServiceRequest* request) {
  removeOpenItemServiceRequest(request);
}

void ItemRequestMgr::addOpenItemServiceRequest(ItemServiceRequest* request) {
  const ServiceInfoExtended* service = request->getServiceInfoExtended();
  if (service == nullptr)
    common::throwUsageError(common::GeneralExceptionStatus::StateInvalidCall,
                            "ItemRequestMgr: an open item service request needs a service");
  // The first request on a service creates its table. References to it survive later insertions
  // into the map.
  open_[service->getName().c_str()].insert(request);
}

void ItemRequestMgr::removeOpenItemServiceRequest(ItemServiceRequest* request) {
  if (RequestSet* table = openTable(request)) table->erase(request);
}

bool ItemRequestMgr::hasItemRequest(const ItemServiceRequest* request) const {
  // The const_cast only matches the set's key type; the request is not modified.
  return waiting_.count(const_cast<ItemServiceRequest*>(request)) != 0;
}

bool ItemRequestMgr::isOpen(const ItemServiceRequest* request) const {
  const ServiceInfoExtended* service = request->getServiceInfoExtended();
  if (service == nullptr) return false;
  auto it = open_.find(service->getName().c_str());
  return it != open_.end() && it->second.count(const_cast<ItemServiceRequest*>(request)) != 0;
}

ItemRequestMgr::RequestSet* ItemRequestMgr::openTable(const ItemServiceRequest* request) {
  const ServiceInfoExtended* service = request->getServiceInfoExtended();
  if (service == nullptr) return nullptr;
  auto it = open_.find(service->getName().c_str());
  return it == open_.end() ? nullptr : &it->second;
}

void ItemRequestMgr::processServiceDown(const ServiceInfo& service, bool reconnect,
                                        const Connection* lost) {
  auto it = open_.find(service.getName().c_str());
  if (it == open_.end() || it->second.empty()) return;
  // The table is never erased, so the reference stays valid while items
  // add to or remove from it.
  RequestSet& table = it->second;
  const std::vector<ItemServiceRequest*> snapshot(table.begin(), table.end());
  for (ItemServiceRequest* request : snapshot) {
    // A request that left the table may already be deleted: never touch it.
    if (table.count(request) == 0) continue;
    // More than a test: survivesLossOf drops what the request remembers of the lost connection and
    // may move its stream to another one, sending a new open request. It is therefore called once
    // per request for each loss. A null `lost` skips it, and every request is told the service is
    // down.
    if (lost != nullptr && request->survivesLossOf(lost)) continue;
    request->processServiceDown(service, reconnect);
  }
}

void ItemRequestMgr::processWaitingRecovery() {
  if (recoveryLimitReached() || waiting_.empty()) return;
  const std::vector<ItemServiceRequest*> snapshot(waiting_.begin(), waiting_.end());
  for (ItemServiceRequest* request : snapshot) {
    // Each recoverItem may fill the last free place, so the limit is read again for every request.
    if (recoveryLimitReached()) return;
    // An earlier call may have taken this request out and deleted it; only the pointer value is
    // looked up before it is known to be still waiting.
    if (waiting_.count(request) == 0) continue;
    request->recoverItem();
  }
}

void ItemRequestMgr::unsubscribeFromConfReply(const MarketDataSubOpenConfReplyMsg& reply,
                                              void* token) {
  const Connection* connection = reply.getConnectionPtr();
  // A reply that names no connection leaves nowhere to send the close, so nothing is done.
  if (connection == nullptr) return;
  support::SmartPtr<SubCloseReqMsg> close(new SubCloseReqMsg);
  close->setHandleInt(reply.getHandleInt());
  // The closure names the stream on the adapter's side. An explicit token wins;
  // processOpenConfirmation passes null, so there the reply's own closure goes back.
  close->setClosure(token != nullptr ? token : reply.getClosure());
  close->setConnectionPtr(connection);
  support::SmartPtr<common::Message> out(close);
  // Connections take requests through a non-const entry point; the reply
  // only names the connection it came from.
  const_cast<Connection*>(connection)->put(out);
}

}  // namespace sessionLayer
}  // namespace qmx
