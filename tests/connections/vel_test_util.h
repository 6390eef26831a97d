// Helpers of the open message model's tests: a data-model message that
// counts its live objects and clones, wire messages of every class, a
// connection that records deletion requests, and a stand-in session.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "common/Event/Buffer.h"
#include "conn_test_util.h"
#include "connections/Connection.h"
#include "data/message/GenericMsgInt.h"
#include "data/message/Msg.h"
#include "data/message/RespMsgInt.h"
#include "events/Event/EventQueue.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/Handle.h"
#include "events/Event/Message.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace test {

struct MsgCounts {
  int live = 0;
  int clones = 0;
};

// A message that counts itself; clone() copies the value.
class CountingMsg : public common::Msg {
 public:
  CountingMsg(MsgCounts& counts, int value)
      : Msg(common::Msg::GenericMsgType), counts_(counts), value(value) {
    ++counts_.live;
  }
  ~CountingMsg() override { --counts_.live; }
  const common::Buffer& getEncodedBuffer() const override { return _encodedBuffer; }
  common::Msg* clone() const override {
    ++counts_.clones;
    return new CountingMsg(counts_, value);
  }
  void setEncodedBuffer(const common::Buffer&) override {}

  MsgCounts& counts_;
  int value;
};

inline int valueOf(const common::Msg* msg) {
  return msg == nullptr ? -1 : static_cast<const CountingMsg*>(msg)->value;
}

// A connection that records setChannelDeletion() and can run a check at
// that moment. Deleted by its last release.
class RecordingConnection : public sessionLayer::Connection {
 public:
  explicit RecordingConnection(const char* name = "Listener1", ConnectionType type = LYNX_PROV)
      : Connection(common::ComponentName(name), nullptr, type, nullptr,
                   common::EventSourceFactory::Throughput) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {
    if (decrementReference() == 0) dispose();
  }
  void setChannelDeletion(common::Handle* handle) override {
    deletions.push_back(handle);
    if (onDeletion) onDeletion(handle);
  }

  std::vector<common::Handle*> deletions;
  std::function<void(common::Handle*)> onDeletion;
};

// Wire messages. Each owns the bytes it points at.
struct WireMsg {
  XnlMsg msg;
  char name[16];
  char group[8];

  explicit WireMsg(uint8_t msgClass, uint16_t flags = 0, const char* itemName = "IBM.N",
                   uint8_t domain = XNL_MT_MARKET_PRICE) {
    std::memset(&msg, 0, sizeof msg);
    std::snprintf(name, sizeof name, "%s", itemName);
    std::snprintf(group, sizeof group, "%s", "G1");
    msg.msgBase.mClass = msgClass;
    msg.msgBase.mType = domain;
    msg.msgBase.streamId = 5;
    msg.msgBase.xnlMajorVer = 14;
    XnlKey* key = nullptr;
    switch (msgClass) {
      case LYNX_MC_REQUEST:
        msg.requestMsg.requestFlags = flags;
        key = &msg.requestMsg.requestKey;
        break;
      case LYNX_MC_REFRESH:
        msg.refreshMsg.refreshFlags = flags;
        msg.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
        msg.refreshMsg.state.dataState = LYNX_DATA_OK;
        msg.refreshMsg.groupId = {2, group};
        key = &msg.refreshMsg.refreshKey;
        break;
      case LYNX_MC_STATUS:
        msg.statusMsg.statusFlags = flags;
        msg.statusMsg.state.streamState = LYNX_STREAM_CLOSED;
        if (flags & LYNX_STATUS_HAS_GROUP_ID) msg.statusMsg.groupId = {2, group};
        key = &msg.statusMsg.statusKey;
        break;
      case LYNX_MC_UPDATE:
        msg.updateMsg.updateFlags = flags;
        key = &msg.updateMsg.updateKey;
        break;
      case LYNX_MC_CLOSE:
        msg.closeMsg.closeFlags = flags;
        break;
      case LYNX_MC_ACK:
        msg.ackMsg.ackFlags = flags;
        break;
      case LYNX_MC_GENERIC:
        msg.genericMsg.genericFlags = flags;
        break;
      default:
        break;
    }
    if (key != nullptr) {
      key->flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME;
      key->serviceId = 7;
      key->name = {static_cast<uint32_t>(std::strlen(name)), name};
    }
  }
  WireMsg(const WireMsg&) = delete;
  WireMsg& operator=(const WireMsg&) = delete;
};

// An application client that records what it is given and runs a check on
// each event while it is valid.
struct RecordingApp : common::Client {
  void processEvent(const common::Event& event) override {
    types.push_back(event.getEventType());
    if (onEvent) onEvent(event);
  }
  std::vector<int32_t> types;
  std::function<void(const common::Event&)> onEvent;
};

// A stand-in for the session's putResponse: an event message goes to its
// handle's event queue, or straight to the client of a queue-less handle,
// then the session's reference goes, as the session's handlers do.
class StandInSession : public sessionLayer::ConnectionClient {
 public:
  void incrementCount() override {}
  void decrementCount() override {}
  bool isConnectionClientExiting() override { return false; }
  void putResponse(common::Message* msg) override {
    support::SmartPtr<common::Message> held(msg);
    ++responses;
    if (!msg->isEventMsg() || !msg->hasEventSource()) return;
    auto* em = static_cast<common::EventMsg*>(msg);
    common::HandleInt* h = em->getAsEvent()->getHandleInt();
    if (h == nullptr) return;
    if (common::EventQueueInt* q = h->getEventQueueInt()) {
      q->put(em);
    } else if (h->isActive()) {
      h->getClient().processEvent(*em->getAsEvent());
    }
  }
  int responses = 0;
};

// Registrations for the event tests: a handle table, an active handler, and
// handles with or without an event queue.
class HandleWorld {
 public:
  HandleWorld() : table_(common::HandleTable::acquire()) {
    queue_ = static_cast<common::EventQueueInt*>(common::EventQueue::create("VELTestQueue"));
  }
  ~HandleWorld() {
    drain();
    queue_->destroy();
  }
  HandleWorld(const HandleWorld&) = delete;
  HandleWorld& operator=(const HandleWorld&) = delete;

  // A new active handle for `app`, on the queue or without one.
  support::SmartPtr<common::HandleSetInt> handle(common::Client& app, bool withQueue = true) {
    support::SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    h->setClient(app);
    if (withQueue) h->setEventQueueInt(support::SmartPtr<common::EventQueueInt>(queue_));
    return h;
  }
  // Dispatches every queued event; the count dispatched.
  int drain() {
    int n = 0;
    while (queue_->dispatch(0) >= 0) ++n;
    return n;
  }
  common::EventQueueInt* queue() const { return queue_; }
  StubHandler& handler() { return handler_; }

 private:
  StubHandler handler_;
  support::SmartPtr<common::HandleTable> table_;
  common::EventQueueInt* queue_ = nullptr;
};

// Puts `n` events of `pool` for `handle` to its queue, as an adapter and the
// session do: taken, given the handle, queued, and the maker's reference
// let go.
template <class Pool, class Decoded>
void putPooledEvents(Pool& pool, Decoded& decoded, message::GenericMsgIntPool& generic,
                     const support::SmartPtr<common::HandleSetInt>& handle, int n) {
  for (int i = 0; i < n; ++i) {
    auto* m = pool.getMessage(&decoded, &generic);
    ASSERT_NE(m, nullptr);
    support::SmartPtr<common::EventMsg> maker(m);
    support::SmartPtr<common::HandleInt> h(handle);
    m->setHandleInt(h);
    handle->getEventQueueInt()->put(m);
  }
}

// What putting pooled item events through a queue needs: the pools of their
// decoded and generic messages, an application to deliver to and a handle
// on its queue (let go before the world that made it).
struct PooledEventWorld {
  PooledEventWorld() {
    decoded.initMsgPool(2, 1, 0);
    generic.initMsgPool(2, 1, 0);
    handle = world.handle(app);
  }
  message::RespMsgIntPool decoded;
  message::GenericMsgIntPool generic;
  RecordingApp app;
  HandleWorld world;
  support::SmartPtr<common::HandleSetInt> handle;
};

}  // namespace test
}  // namespace qmx
