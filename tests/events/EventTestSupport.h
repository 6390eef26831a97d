// Small concrete pieces of the event model for the event framework's tests.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <vector>

#include "events/Event/EventQueue.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Handle.h"
#include "events/Event/InterestSpec.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace test {

using common::Client;
using common::Event;
using common::EventMsg;
using common::EventQueueInt;
using common::HandleInt;
using common::HandleSetInt;
using common::HandleTable;
using support::SmartPtr;

class TestSpec : public common::InterestSpec {
 public:
  explicit TestSpec(int32_t type = 101) : InterestSpec(type) {}
  InterestSpec* clone() const override { return new TestSpec(*this); }
};

// A handler with nothing but the switch-off counters.
class TestHandler : public common::EventSourceHandler {
 public:
  common::EventSource* getAsEventSource() override { return nullptr; }
};

// A concrete event: event part first, message part second, like the
// toolkit's own. Counts disposals in `*disposed` when given.
class TestEvent : public Event, public EventMsg {
 public:
  explicit TestEvent(int32_t eventType = 101, int32_t msgType = 101,
                     std::atomic<int>* disposed = nullptr, int32_t seq = 0)
      : Event(eventType), EventMsg(msgType), disposed_(disposed), seq_(seq) {}

  Event* clone() const override {
    const_cast<TestEvent*>(this)->incrementReference();
    return const_cast<TestEvent*>(this);
  }
  void destroy() override {
    if (decrementReference() == 0) dispose();
  }
  const Event* getAsEvent() const override { return this; }
  void setHandleInt(SmartPtr<HandleInt>& handle) override {
    handle_ = handle;
    setHandlePtr(handle_.get());
  }
  EventMsg* cloneEventMsg() const override { return new TestEvent(*this); }
  bool hasEventSource() const override { return true; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override {
    return handle_->getEventSourceHandler();
  }
  void dispose() override {
    if (disposed_ != nullptr) disposed_->fetch_add(1);
    delete this;
  }

  int32_t seq() const { return seq_; }

 private:
  std::atomic<int>* disposed_;
  int32_t seq_;
};

// Records what it receives; may keep clones or throw.
class RecordingClient : public Client {
 public:
  void processEvent(const Event& event) override {
    types.push_back(event.getEventType());
    handles.push_back(event.getHandleInt());
    if (keepClones) kept.push_back(event.clone());
    if (onEvent) onEvent(event);
    if (throwOnEvent) throw std::runtime_error("client failure");
  }
  void releaseKept() {
    for (Event* e : kept) e->destroy();
    kept.clear();
  }

  std::vector<int32_t> types;
  std::vector<HandleInt*> handles;
  std::vector<Event*> kept;
  bool keepClones = false;
  bool throwOnEvent = false;
  std::function<void(const Event&)> onEvent;
};

class CountingNotifier : public common::DispatchableNotificationClient {
 public:
  void notify(common::Dispatchable& d, void* closure) override {
    calls.fetch_add(1);
    last = &d;
    lastClosure = closure;
  }
  std::atomic<int> calls{0};
  common::Dispatchable* last = nullptr;
  void* lastClosure = nullptr;
};

// A queue as the event sources see it, released through destroy().
struct QueueHolder {
  explicit QueueHolder(const char* name = "Q")
      : queue(static_cast<EventQueueInt*>(common::EventQueue::create(common::QMX_String(name)))) {}
  ~QueueHolder() {
    if (queue != nullptr) queue->destroy();
  }
  EventQueueInt* queue;
};

// A registered stream: a handle from `table` with client, handler, spec and
// optionally a queue.
inline SmartPtr<HandleSetInt> openStream(HandleTable& table, Client& client,
                                         common::EventSourceHandler& handler,
                                         EventQueueInt* queue = nullptr, bool completion = false,
                                         void* closure = nullptr) {
  SmartPtr<HandleSetInt> h = table.acquireHandle();
  h->setClient(client);
  h->setClosure(closure);
  if (queue != nullptr) h->setEventQueueInt(SmartPtr<EventQueueInt>(queue));
  h->setEventSourceHandler(&handler);
  h->setInterestSpec(TestSpec());
  if (completion) h->setWantsCompletionEvents();
  return h;
}

// A new event for `handle`, as a producer fills it.
inline TestEvent* makeEvent(const SmartPtr<HandleSetInt>& handle,
                            std::atomic<int>* disposed = nullptr, int32_t seq = 0,
                            int32_t msgType = 101) {
  auto* e = new TestEvent(101, msgType, disposed, seq);
  SmartPtr<HandleInt> h(handle);
  e->setHandleInt(h);
  return e;
}

}  // namespace test
}  // namespace qmx
