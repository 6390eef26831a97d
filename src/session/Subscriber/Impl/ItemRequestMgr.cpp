#include "session/Subscriber/Impl/ItemRequestMgr.h"

#include <vector>

#include "common/Exception/InvalidUsageException.h"

namespace qmx {
namespace sessionLayer {

ItemRequestMgr::ItemRequestMgr(ConnectionClient& connectionClient, bool renameRecall,
                               long recoveryQueueUpperLimit)
    : connectionClient_(&connectionClient),
      renameRecall_(renameRecall),
      recoveryQueueUpperLimit_(recoveryQueueUpperLimit) {}

ItemRequestMgr::~ItemRequestMgr() = default;

void ItemRequestMgr::addWaitingItemServiceRequest(ItemServiceRequest* request) {
  waiting_.insert(request);
}

void ItemRequestMgr::removeWaitingItemServiceRequest(ItemServiceRequest* request) {
  waiting_.erase(request);
}

void ItemRequestMgr::addRecoveringItemServiceRequest(ItemServiceRequest* request) {
  addOpenItemServiceRequest(request);
  ++recoveringCount_;
}

void ItemRequestMgr::removeRecoveringItemServiceRequest(ItemServiceRequest* request) {
  RequestSet* table = openTable(request);
  if (table == nullptr || table->erase(request) == 0) return;
  --recoveringCount_;
}

void ItemRequestMgr::addWatchedItemServiceRequest(ItemServiceRequest* request) {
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
  open_[service->getName().c_str()].insert(request);
}

void ItemRequestMgr::removeOpenItemServiceRequest(ItemServiceRequest* request) {
  if (RequestSet* table = openTable(request)) table->erase(request);
}

bool ItemRequestMgr::hasItemRequest(const ItemServiceRequest* request) const {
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

void ItemRequestMgr::processServiceDown(const ServiceInfo& service, bool reconnect) {
  auto it = open_.find(service.getName().c_str());
  if (it == open_.end() || it->second.empty()) return;
  // The table is never erased, so the reference stays valid while items
  // add to or remove from it.
  RequestSet& table = it->second;
  const std::vector<ItemServiceRequest*> snapshot(table.begin(), table.end());
  for (ItemServiceRequest* request : snapshot) {
    // A request that left the table may already be deleted: never touch it.
    if (table.count(request) == 0) continue;
    request->processServiceDown(service, reconnect);
  }
}

void ItemRequestMgr::processWaitingRecovery() {
  if (recoveryLimitReached() || waiting_.empty()) return;
  const std::vector<ItemServiceRequest*> snapshot(waiting_.begin(), waiting_.end());
  for (ItemServiceRequest* request : snapshot) {
    if (recoveryLimitReached()) return;
    if (waiting_.count(request) == 0) continue;
    request->recoverItem();
  }
}

void ItemRequestMgr::unsubscribeFromConfReply(const MarketDataSubOpenConfReplyMsg& reply,
                                              void* token) {
  const Connection* connection = reply.getConnectionPtr();
  if (connection == nullptr) return;
  support::SmartPtr<SubCloseReqMsg> close(new SubCloseReqMsg);
  close->setHandleInt(reply.getHandleInt());
  close->setClosure(token != nullptr ? token : reply.getClosure());
  close->setConnectionPtr(connection);
  support::SmartPtr<common::Message> out(close);
  // Connections take requests through a non-const entry point; the reply
  // only names the connection it came from.
  const_cast<Connection*>(connection)->put(out);
}

}  // namespace sessionLayer
}  // namespace qmx
