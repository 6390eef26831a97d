#include "session/Subscriber/Impl/ItemServiceRequest.h"

#include <algorithm>
#include <cstring>

namespace qmx {
namespace sessionLayer {

using support::SmartPtr;

namespace {

bool canSubscribe(const ConnectionInfoExtended& entry) {
  return (entry.getCapabilities() &
          (MarketDataSubStreamConnCapability | MarketDataSubSnapshotConnCapability)) != 0;
}

// Hands `held` to the connection of `entry`; the connection keeps that
// object alone. Returns the message the caller hands out next.
template <class Msg>
void putInto(const ConnectionInfoExtended& entry, SmartPtr<Msg>& held) {
  SmartPtr<common::Message> out(held);
  entry.connection->put(out);
}

}  // namespace

void ItemServiceRequest::subscribe(MarketDataSubOpenReqMsg* message) {
  if (service_ == nullptr) return;
  asked_.clear();
  waitingOn_.clear();
  sendOpen(message);
}

bool ItemServiceRequest::askConnectionsUpSince() {
  if (service_ == nullptr) return false;
  return sendOpen(nullptr) > 0;
}

unsigned ItemServiceRequest::sendOpen(MarketDataSubOpenReqMsg* message) {
  auto wanted = [this](const ConnectionInfoExtended* entry) {
    return subscribesThrough(entry) &&
           std::find(asked_.begin(), asked_.end(), entry->connection) == asked_.end();
  };
  bool any = false;
  for (unsigned i = 0; i < service_->connections.size() && !any; ++i)
    any = wanted(service_->connections[i]);
  if (!any) return 0;

  SmartPtr<MarketDataSubOpenReqMsg> msg(message);
  if (msg.isNull()) {
    msg = SmartPtr<MarketDataSubOpenReqMsg>(new MarketDataSubOpenReqMsg);
    msg->setHandleInt(item_->itemHandle());
    msg->setItemName(item_->itemName());
    msg->setSector(item_->itemSector());
  }
  msg->setConnectionClientPtr(item_->connectionClient());
  msg->setServiceName(service_->getName());
  msg->setQualityOfServiceRequest(item_->effectiveQoS());
  msg->setRequestedServiceNameLength(static_cast<int32_t>(item_->requestedServiceName().length()));

  unsigned sent = 0;
  for (unsigned i = 0; i < service_->connections.size(); ++i) {
    const ConnectionInfoExtended* entry = service_->connections[i];
    if (!wanted(entry)) continue;
    asked_.push_back(entry->connection);
    waitingOn_.push_back(entry->connection);
    // Every connection after the first gets a copy of its own, so the one
    // that already has a message keeps it alone.
    if (sent > 0) msg = msg->cloneMarketData();
    ++sent;
    msg->setConnectionPtr(entry->connection);
    putInto(*entry, msg);
  }
  return sent;
}

bool ItemServiceRequest::waitsOn(const Connection* connection) const {
  return connection != nullptr &&
         std::find(waitingOn_.begin(), waitingOn_.end(), connection) != waitingOn_.end();
}

bool ItemServiceRequest::closedBy(const Connection* connection) {
  auto it = std::find(waitingOn_.begin(), waitingOn_.end(), connection);
  if (connection == nullptr || it == waitingOn_.end()) return false;
  waitingOn_.erase(it);
  return !waitingOn_.empty();
}

bool ItemServiceRequest::survivesLossOf(const Connection* connection) {
  // What it held is gone with it: once back up it may be asked again.
  auto asked = std::find(asked_.begin(), asked_.end(), connection);
  if (asked != asked_.end()) asked_.erase(asked);
  if (waitingOn_.empty()) return false;
  auto it = std::find(waitingOn_.begin(), waitingOn_.end(), connection);
  if (it == waitingOn_.end()) return true;
  waitingOn_.erase(it);
  return !waitingOn_.empty();
}

bool ItemServiceRequest::subscribesThrough(const ConnectionInfoExtended* entry) const {
  return entry != nullptr && entry->connection != nullptr &&
         entry->getConnectionStatus().getState() == ConnectionStatusValues::Up &&
         item_->isValidConnectionType(entry->connection->getConnectionType()) &&
         canSubscribe(*entry);
}

bool ItemServiceRequest::heldByConnection() const {
  if (service_ == nullptr) return false;
  const common::HandleInt* handle = item_->itemHandle().get();
  for (unsigned i = 0; i < service_->connections.size(); ++i) {
    const ConnectionInfoExtended* entry = service_->connections[i];
    if (subscribesThrough(entry) && entry->connection->holdsOpenRequest(handle)) return true;
  }
  return false;
}

void ItemServiceRequest::unsubscribe(SubCloseReqMsg* message) {
  // Before the first confirmation the adapter has nothing to close; a late
  // confirmation is answered with a close by whoever receives it.
  if (adapterToken_ == nullptr || service_ == nullptr) return;
  SmartPtr<SubCloseReqMsg> msg(message);
  if (msg.isNull()) {
    msg = SmartPtr<SubCloseReqMsg>(new SubCloseReqMsg);
    msg->setHandleInt(item_->itemHandle());
  }
  msg->setClosure(adapterToken_);
  msg->setConnectionClientPtr(item_->connectionClient());

  bool first = true;
  for (unsigned i = 0; i < service_->connections.size(); ++i) {
    const ConnectionInfoExtended* entry = service_->connections[i];
    if (entry == nullptr || entry->connection == nullptr || !canSubscribe(*entry)) continue;
    if (!first) msg = msg->clone();
    first = false;
    msg->setConnectionPtr(entry->connection);
    putInto(*entry, msg);
  }
}

template <class Msg>
bool ItemServiceRequest::sendPauseResume(Msg* message) {
  if (service_ == nullptr) return false;
  SmartPtr<Msg> msg;
  bool sent = false;
  for (unsigned i = 0; i < service_->connections.size(); ++i) {
    const ConnectionInfoExtended* entry = service_->connections[i];
    if (entry == nullptr || entry->connection == nullptr) continue;
    if ((entry->getCapabilities() & MarketDataItemPauseResumeConnCapability) == 0) continue;
    if (!sent) {
      msg = SmartPtr<Msg>(message != nullptr ? message : new Msg);
      if (message == nullptr) msg->setHandleInt(item_->itemHandle());
      msg->setConnectionClientPtr(item_->connectionClient());
      msg->setClosure(adapterToken_);
    } else {
      msg = msg->clone();
    }
    putInto(*entry, msg);
    sent = true;
  }
  return sent;
}

bool ItemServiceRequest::pause(MarketDataItemPauseReqMsg* message) {
  return sendPauseResume(message);
}

bool ItemServiceRequest::resume(MarketDataItemResumeReqMsg* message) {
  return sendPauseResume(message);
}

void ItemServiceRequest::clearService() {
  asked_.clear();
  waitingOn_.clear();
  adapterToken_ = nullptr;
  permissionData_ = common::Buffer();
  service_ = nullptr;
}

uint32_t ItemServiceRequest::hashFunction(const ItemServiceRequest* request) {
  auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(request));
  return static_cast<uint32_t>(address ^ (address >> 32));
}

uint32_t ItemServiceRequest::strHashFunction(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  const size_t n = std::strlen(name);
  auto byte = [name](size_t i) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(name[i])));
  };
  uint32_t h = byte(0);
  for (size_t i = 0; i + 1 < n; ++i) h = (h % 8388593u) * 256u + byte(i);
  return h;
}

}  // namespace sessionLayer
}  // namespace qmx
