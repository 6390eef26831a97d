// Small concrete pieces of the event model for the event framework's tests.
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "events/Event/EventQueue.h"
#include "events/Event/EventSource.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Handle.h"
#include "events/Event/InterestSpec.h"
#include "events/Event/InterestSpecReqMsg.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/Util/Pipe.h"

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
// Holds a lock on a thread of its own from construction to destruction,
// as a producer stopped inside its append would.
template <class Lock>
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(Lock& lock)
      : thread_([this, &lock] {
          lock.lock();
          held_.set_value();
          release_.get_future().wait();
          lock.unlock();
        }) {
    held_.get_future().wait();
  }
  ~LockHeldElsewhere() {
    release_.set_value();
    thread_.join();
  }
  LockHeldElsewhere(const LockHeldElsewhere&) = delete;
  LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::thread thread_;
};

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

// A request of a concrete event source: a type, a sequence number, and a
// counter of disposals when given.
class TestRequest : public common::Message {
 public:
  explicit TestRequest(int32_t type = 1001, int32_t seq = 0, std::atomic<int>* disposed = nullptr)
      : Message(type), seq_(seq), disposed_(disposed) {}
  bool hasEventSource() const override { return false; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
  void dispose() override {
    if (disposed_ != nullptr) disposed_->fetch_add(1);
    delete this;
  }
  int32_t seq() const { return seq_; }

 private:
  int32_t seq_;
  std::atomic<int>* disposed_;
};

// A test event source: public source and handler in one object, as the
// toolkit's are. processReqMsg() routes the framework's open, close and
// close-all requests (3, 4, 5) to the common handling, parks requests of
// `parkType` while the entitlement login is pending, and records what it
// processed ("type:seq" for TestRequests, the bare type otherwise).
class TestHandler : public common::EventSource, public common::EventSourceHandler {
 public:
  static constexpr int32_t kShutdownType = 1999;

  // Logged in from the start, as the session's own event sources are, unless
  // `loggedIn` is false (the handler's own initial state: login pending).
  explicit TestHandler(const char* name = "Test::Handler", bool loggedIn = true)
      : EventSource(common::MARKET_DATA_SUBSCRIBER_TYPE),
        EventSourceHandler(common::ComponentName(common::QMX_String(name)), nullptr) {
    if (loggedIn) setEntitlementsState(ENTITLEMENTS_LOGGED_IN);
  }
  ~TestHandler() override = default;

  void destroy() override {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return this; }

  bool processReqMsg(SmartPtr<common::Message>& msg) override {
    int32_t type = msg->getMsgType();
    if (type == parkType && getEntitlementsState() == ENTITLEMENTS_PENDING) {
      putPending(msg.get());
      return true;
    }
    record(msg.get());
    switch (type) {
      case common::INTEREST_SPEC_OPEN_REQ_MSG_TYPE: {
        SmartPtr<common::InterestSpecOpenReqMsg> m(
            static_cast<common::InterestSpecOpenReqMsg*>(msg.get()));
        processInterestSpecOpenReq(m);
        return true;
      }
      case common::INTEREST_SPEC_CLOSE_REQ_MSG_TYPE: {
        SmartPtr<common::InterestSpecCloseReqMsg> m(
            static_cast<common::InterestSpecCloseReqMsg*>(msg.get()));
        processInterestSpecCloseReq(m);
        return true;
      }
      case common::INTEREST_SPEC_CLOSE_ALL_REQ_MSG_TYPE: {
        SmartPtr<common::InterestSpecCloseAllReqMsg> m(
            static_cast<common::InterestSpecCloseAllReqMsg*>(msg.get()));
        processInterestSpecCloseAllReq(m);
        return true;
      }
      case kShutdownType:
        return processShutdownReqMsgEnum(msg);
      default:
        if (onRequest) onRequest(*msg);
        return true;
    }
  }
  bool processResponseMsg(SmartPtr<common::Message>&) override { return false; }
  void sendClientCurrentState(const SmartPtr<HandleInt>& handle) override {
    std::lock_guard<std::mutex> g(mutex_);
    currentStateSentTo.push_back(handle.get());
  }

  // As the session's put_front: into the priority queue, then notify.
  void putPriority(common::Message* msg) {
    {
      support::Guard<support::Mutex> g(getPriorityQueueMutex());
      getPriorityQueue().put(SmartPtr<common::Message>(msg));
    }
    if (common::EventSourceFactory* f = getEventSourceFactoryPtr()) {
      f->notifyFromEventSourceHandler(1);
    }
  }

  using EventSourceHandler::fanOutToClients;
  using EventSourceHandler::setControlQueue;

  std::vector<std::string> processedLog() {
    std::lock_guard<std::mutex> g(mutex_);
    return processed_;
  }
  size_t processedCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return processed_.size();
  }

  int32_t parkType = -1;
  std::function<void(common::Message&)> onRequest;
  std::vector<HandleInt*> currentStateSentTo;

 private:
  void record(common::Message* msg) {
    std::string entry = std::to_string(msg->getMsgType());
    if (auto* r = dynamic_cast<TestRequest*>(msg)) entry += ":" + std::to_string(r->seq());
    std::lock_guard<std::mutex> g(mutex_);
    processed_.push_back(entry);
  }

  std::mutex mutex_;
  std::vector<std::string> processed_;
};

// The session stood in: counts notifications, writes one byte into its
// request pipe when its count of waiting requests steps from 0, and drains
// its handlers (dispatch until each answers 0) either on request (drain())
// or on a thread of its own (start()), woken by that byte.
class TestFactory : public common::EventSourceFactory {
 public:
  TestFactory()
      : EventSourceFactory(common::ComponentName(common::QMX_String("Test::Session")), nullptr) {
    pipe_.create();
    requestPipe_ = &pipe_;
  }
  ~TestFactory() override { stop(); }

  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void shutdown(long) override { stop(); }
  bool waitForInitialized(long) override { return true; }
  void prepareToShutdown() override {}
  void putResponse(common::Message*) override {}
  void dispatchResponseProcedure() override {}
  KVTEventNotifier* getNotifier() const override { return nullptr; }

  void notifyFromEventSourceHandler(int count) override {
    std::lock_guard<std::mutex> g(mutex_);
    notifies_.push_back(count);
    bool wasIdle = waiting_ == 0;
    waiting_ += count;
    if (wasIdle) {
      char byte = '0';
      if (pipe_.write(&byte, 1) == 1) ++bytesWritten_;
    }
  }

  // The factory's thread: takes the wake-up, then drains every handler.
  void dispatchRequestProcedure() override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      char buf[64];
      while (pipe_.read(buf, sizeof(buf)) > 0) {
      }
      waiting_ = 0;
    }
    support::Guard<support::Mutex> g(getListMutex());
    bool busy = true;
    while (busy) {
      busy = false;
      for (unsigned i = 0; i < handlerList().size(); ++i) {
        if (handlerList()[i]->dispatch(0) != 0) {
          busy = true;
          dispatched_.fetch_add(1);
        }
      }
    }
  }
  // Same thing on the caller's thread (tests without a factory thread).
  void drain() { dispatchRequestProcedure(); }

  void start() {
    running_.store(true);
    thread_ = std::thread([this] {
      while (running_.load()) {
        pollfd p{pipe_.readFD(), POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) dispatchRequestProcedure();
      }
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    running_.store(false);
    thread_.join();
  }

  std::vector<int> notifies() {
    std::lock_guard<std::mutex> g(mutex_);
    return notifies_;
  }
  int bytesWritten() {
    std::lock_guard<std::mutex> g(mutex_);
    return bytesWritten_;
  }
  int dispatched() const { return dispatched_.load(); }

 private:
  support::Pipe pipe_;
  std::mutex mutex_;
  std::vector<int> notifies_;
  int waiting_ = 0;
  int bytesWritten_ = 0;
  std::atomic<int> dispatched_{0};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace test
}  // namespace qmx
