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
  holding_.clear();
  lostHolders_.clear();
  left_.clear();
  stream_ = nullptr;
  streamLive_ = false;
  closing_ = nullptr;
  sendOpen(message);
}

bool ItemServiceRequest::askConnectionsUpSince() {
  if (service_ == nullptr) return false;
  if (stream_ != nullptr && !streamLive_) {
    // A stream that has not delivered data yet moves to a streaming
    // connection that came up since it was asked, if there is one.
    for (unsigned i = 0; i < service_->connections.size(); ++i) {
      const ConnectionInfoExtended* entry = service_->connections[i];
      if (!subscribesThrough(entry) || !streamsThrough(entry)) continue;
      if (std::find(asked_.begin(), asked_.end(), entry->connection) != asked_.end()) continue;
      const Connection* left = stream_;
      closeStreamOn(left);
      waitingOn_.erase(std::remove(waitingOn_.begin(), waitingOn_.end(), left), waitingOn_.end());
      if (std::find(left_.begin(), left_.end(), left) == left_.end()) left_.push_back(left);
      stream_ = nullptr;
      break;
    }
  }
  return sendOpen(nullptr) > 0;
}

unsigned ItemServiceRequest::sendOpen(MarketDataSubOpenReqMsg* message) {
  // The connections to ask: every one not asked yet, but of the streaming
  // ones only the first, and none while one carries the stream.
  std::vector<const ConnectionInfoExtended*> targets;
  bool streamChosen = stream_ != nullptr;
  for (unsigned i = 0; i < service_->connections.size(); ++i) {
    const ConnectionInfoExtended* entry = service_->connections[i];
    if (!subscribesThrough(entry) ||
        std::find(asked_.begin(), asked_.end(), entry->connection) != asked_.end())
      continue;
    if (streamsThrough(entry)) {
      if (streamChosen) continue;
      streamChosen = true;
      stream_ = entry->connection;
      streamLive_ = false;
    }
    targets.push_back(entry);
  }
  if (targets.empty()) return 0;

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
  for (const ConnectionInfoExtended* entry : targets) {
    asked_.push_back(entry->connection);
    // A connection asked again after a loss still holds its claim.
    if (!waitsOn(entry->connection)) waitingOn_.push_back(entry->connection);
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
  holding_.erase(std::remove(holding_.begin(), holding_.end(), connection), holding_.end());
  lostHolders_.erase(std::remove(lostHolders_.begin(), lostHolders_.end(), connection),
                     lostHolders_.end());
  if (connection == stream_) {
    // Its stream has ended: another streaming connection may be asked.
    stream_ = nullptr;
    streamLive_ = false;
  }
  return !waitingOn_.empty();
}

bool ItemServiceRequest::survivesLossOf(const Connection* connection) {
  // What it was asked is gone with it: once back up it may be asked again,
  // unless it holds the item and asks for it again itself.
  auto asked = std::find(asked_.begin(), asked_.end(), connection);
  const bool holds = std::find(holding_.begin(), holding_.end(), connection) != holding_.end();
  if (asked != asked_.end() && !holds) asked_.erase(asked);
  left_.erase(std::remove(left_.begin(), left_.end(), connection), left_.end());
  if (connection != nullptr && connection == stream_) {
    // The stream moves to another Up connection of the service; the one
    // left is closed (its events are dropped from now on in any case).
    closeStreamOn(connection);
    waitingOn_.erase(std::remove(waitingOn_.begin(), waitingOn_.end(), connection),
                     waitingOn_.end());
    stream_ = nullptr;
    streamLive_ = false;
    // The connections the stream left for this one may take it back.
    for (const Connection* left : left_)
      asked_.erase(std::remove(asked_.begin(), asked_.end(), left), asked_.end());
    left_.clear();
    if (sendOpen(nullptr) == 0) return false;
    // The client's data stopped: the new connection's image refreshes it.
    if (state_ == Watched) state_ = WatchedStale;
    return true;
  }
  // A claim is kept: the connection is asked again once back, and the
  // others' closing answers wait for it.
  return true;
}

bool ItemServiceRequest::carriesEventsFrom(const Connection* connection, bool endsStream) const {
  if (connection == nullptr) return true;
  if (connection == stream_) return endsStream || connection != closing_;
  const ConnectionInfoExtended* entry = entryOf(connection);
  if (entry == nullptr) return stream_ == nullptr;
  return !streamsThrough(entry);
}

bool ItemServiceRequest::takesConfirmationFrom(const Connection* connection) const {
  if (connection == nullptr) return true;
  if (connection == stream_) return true;
  const ConnectionInfoExtended* entry = entryOf(connection);
  return entry != nullptr && !streamsThrough(entry) && waitsOn(connection);
}

void ItemServiceRequest::noteDataFrom(const Connection* connection) {
  if (connection == nullptr) return;
  if (connection == stream_) {
    streamLive_ = true;
    return;
  }
  if (std::find(holding_.begin(), holding_.end(), connection) == holding_.end())
    holding_.push_back(connection);
  lostHolders_.erase(std::remove(lostHolders_.begin(), lostHolders_.end(), connection),
                     lostHolders_.end());
}

void ItemServiceRequest::noteHolderLost(const Connection* connection) {
  if (heldBy(connection) &&
      std::find(lostHolders_.begin(), lostHolders_.end(), connection) == lostHolders_.end())
    lostHolders_.push_back(connection);
}

bool ItemServiceRequest::servedBy(const Connection* connection) const {
  return heldBy(connection) &&
         std::find(lostHolders_.begin(), lostHolders_.end(), connection) == lostHolders_.end();
}

bool ItemServiceRequest::heldBy(const Connection* connection) const {
  return connection != nullptr &&
         std::find(holding_.begin(), holding_.end(), connection) != holding_.end();
}

const ConnectionInfoExtended* ItemServiceRequest::entryOf(const Connection* connection) const {
  if (service_ == nullptr || connection == nullptr) return nullptr;
  for (unsigned i = 0; i < service_->connections.size(); ++i) {
    const ConnectionInfoExtended* entry = service_->connections[i];
    if (entry != nullptr && entry->connection == connection) return entry;
  }
  return nullptr;
}

void ItemServiceRequest::closeStreamOn(const Connection* connection) {
  if (adapterToken_ == nullptr || tokenConnection_ != connection || connection == nullptr) return;
  const ConnectionInfoExtended* entry = entryOf(connection);
  if (entry != nullptr) {
    SmartPtr<SubCloseReqMsg> msg(new SubCloseReqMsg);
    msg->setHandleInt(item_->itemHandle());
    msg->setClosure(adapterToken_);
    msg->setConnectionClientPtr(item_->connectionClient());
    msg->setConnectionPtr(entry->connection);
    putInto(*entry, msg);
    closing_ = connection;
  }
  adapterToken_ = nullptr;
  tokenConnection_ = nullptr;
}

bool ItemServiceRequest::subscribesThrough(const ConnectionInfoExtended* entry) const {
  return entry != nullptr && entry->connection != nullptr &&
         entry->getConnectionStatus().getState() == ConnectionStatusValues::Up &&
         item_->isValidConnectionType(entry->connection->getConnectionType()) &&
         canSubscribe(*entry);
}

bool ItemServiceRequest::streamsThrough(const ConnectionInfoExtended* entry) const {
  return !item_->isSnapshotSubscription() &&
         (entry->getCapabilities() & MarketDataSubStreamConnCapability) != 0;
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

  // The token is the confirming connection's own: only that one can close
  // the stream it names.
  const ConnectionInfoExtended* confirmed = entryOf(tokenConnection_);
  bool first = true;
  for (unsigned i = 0; i < service_->connections.size(); ++i) {
    const ConnectionInfoExtended* entry = service_->connections[i];
    if (entry == nullptr || entry->connection == nullptr || !canSubscribe(*entry)) continue;
    if (confirmed != nullptr && entry != confirmed) continue;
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
  holding_.clear();
  lostHolders_.clear();
  left_.clear();
  stream_ = nullptr;
  streamLive_ = false;
  closing_ = nullptr;
  adapterToken_ = nullptr;
  tokenConnection_ = nullptr;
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
