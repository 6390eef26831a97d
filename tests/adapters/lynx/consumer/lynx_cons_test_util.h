// The wire consumer's end-to-end world: tools/lynxprov (or a scripted wire
// server on WireChannelPeer) on 127.0.0.1, a real session "S" whose VEL
// consumer logs in over the "LYNX" connection "LC", and a client that
// records every event it receives. Time runs on the test clock: every wait
// moves it on a little, so the adapter's main-loop ticks and callouts come.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/lynx/consumer/LYNX_Cons_Adapter.h"
#include "adapters/lynx/consumer/LYNX_Cons_Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/AttribInfo.h"
#include "data/message/ReqMsg.h"
#include "events/Event/EventQueue.h"
#include "session/Session/Session.h"
#include "session/VEL/VELConsumer.h"
#include "session_test_util.h"
#include "support/ChildProcess.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"
#include "support/peers/WireChannelPeer.h"

namespace lynxcons {

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;

// One event a client received.
struct Got {
  int32_t type = 0;
  // These stay 0 for an event that is not an item event, and `stream`, `data` and `code` also for
  // an item event without a state.
  uint8_t mClass = 0, domain = 0, stream = 0, data = 0, code = 0;
  std::string text;
  std::string name;
  bool final = false;
  int connState = -1;  // connection status events: 1 up, 2 down
};

// `processEvent` runs inside `queue_->dispatch`. It copies text and name into strings of its own,
// so a `Got` can be read after the event is gone.
struct Recorder : qmx::common::Client {
  void processEvent(const qmx::common::Event& e) override {
    Got g;
    g.type = e.getEventType();
    if (auto* item = dynamic_cast<const sl::VELItemEventImplMsg*>(&e)) {
      const XnlMsg* m = item->getEncodedMsg()->getLynxMsg();
      g.mClass = m->msgBase.mClass;
      g.domain = m->msgBase.mType;
      g.final = item->isLastEventFromEventStream();
      if (const XnlState* s = item->getState()) {
        g.stream = s->streamState;
        g.data = s->dataState;
        g.code = s->code;
        g.text.assign(s->text.data, s->text.length);
      }
      if (const XnlKey* k = item->getLynxKey(); k && (k->flags & LYNX_KEY_HAS_NAME))
        g.name.assign(k->name.data, k->name.length);
    }
    // The `XnlMsg* m` above has gone out of scope, so `m` is the mutex again. It is held just for
    // the append.
    std::lock_guard<std::mutex> l(m);
    got.push_back(g);
  }
  // Returns a copy, so callers loop without the lock. `count` and `sawText` come through here and
  // must not hold `m` themselves, as a `std::mutex` cannot be locked twice by one thread.
  std::vector<Got> snapshot() {
    std::lock_guard<std::mutex> l(m);
    return got;
  }
  // Domain 0 matches any domain: after one refresh of domain 4 and one of domain 6,
  // `count(LYNX_MC_REFRESH)` is 2 and `count(LYNX_MC_REFRESH, 6)` is 1.
  size_t count(uint8_t mClass, uint8_t domain = 0) {
    size_t n = 0;
    for (const Got& g : snapshot())
      if (g.mClass == mClass && (domain == 0 || g.domain == domain)) ++n;
    return n;
  }
  // Matches part of a state text; an empty `t` matches as soon as one event is recorded.
  bool sawText(const std::string& t) {
    for (const Got& g : snapshot())
      if (g.text.find(t) != std::string::npos) return true;
    return false;
  }
  std::mutex m;
  std::vector<Got> got;
};

inline std::unique_ptr<qmx::message::ReqMsg> request(unsigned char domain, const std::string& name,
                                                     const std::string& service = "",
                                                     unsigned char interaction = 3) {
  auto req = std::make_unique<qmx::message::ReqMsg>(true);
  req->setMsgModelType(domain);
  req->setInteractionType(interaction);
  qmx::message::AttribInfo info(true);
  // An empty name or service is left unset rather than set to an empty string.
  if (!name.empty()) info.setName(QMX_String(name.c_str()));
  if (!service.empty()) info.setServiceName(QMX_String(service.c_str()));
  req->setAttribInfo(info);
  return req;
}

// `extra` is appended after the last newline, so it must consist of whole configuration lines.
inline std::string consumerConfig(int port, const std::string& extra = "") {
  std::string p = std::to_string(port);
  return "Sessions\\S\\connectionList = \"LC\"\n"
         "Connections\\LC\\connectionType = \"LYNX\"\n"
         "Connections\\LC\\hostName = \"127.0.0.1\"\n"
         "Connections\\LC\\lynxPort = \"" +
         p +
         "\"\n"
         "Connections\\LC\\connectRetryInterval = 1000\n"
         "Adapters\\LYNX_Cons_Adapter\\mainLoopTimerInterval = 50\n"
         "Control\\MessagePools\\VELItemEventPool\\initialSize = 100\n"
         "Control\\MessagePools\\VELItemEventPool\\increment = 100\n" +
         extra;
}

// A session with a VEL consumer and an event queue the test thread
// dispatches.
class ConsumerWorld {
 public:
  explicit ConsumerWorld(const std::string& config) : world_(config) {
    sl::LYNX_Cons_Connection::registerWithConnectionFactory();
    queue_ = qmx::common::EventQueue::create("LynxConsQueue");
  }
  ~ConsumerWorld() {
    for (qmx::common::Handle* h : handles_) {
      // A registration the consumer ended itself is refused here.
      try {
        // `consumer_` is still null when `start()` was not called or failed.
        if (consumer_ != nullptr) consumer_->unregisterClient(h, nullptr);
      } catch (...) {
      }
    }
    // The release waits for the session thread, whose timers run on the
    // test clock: it runs beside the test thread, which moves the clock on.
    std::atomic<bool> done{false};
    std::thread closer([&] {
      if (consumer_ != nullptr) consumer_->destroy();
      if (session_ != nullptr) session_->release();
      done = true;
    });
    waitFor([&] { return done.load(); }, 20000);
    // The thread uses `done` and this object by reference, so it must end before the destructor
    // goes on.
    closer.join();
    EXPECT_TRUE(waitFor([] { return sl::LYNX_Cons_Connection::connectionCount() == 0; }, 10000));
    // Events still queued are delivered here, so a `Recorder` must outlive the world it subscribed
    // in.
    while (queue_->dispatch(0) > 0) {
    }
    queue_->destroy();
    sl::LYNX_Cons_Adapter::packageShutdown();
    sl::Connection::setAcquireFunction(sl::Connection::LYNX, nullptr);
  }

  // Kept out of the constructor because `ASSERT_NE` returns from the function on failure, which a
  // constructor does not allow. Call it before `subscribe`, which uses `consumer_` unchecked.
  void start() {
    session_ = sl::Session::acquire("S", nullptr);
    ASSERT_NE(session_, nullptr);
    consumer_ = session_->createVELConsumer("C", false);
    ASSERT_NE(consumer_, nullptr);
  }
  qmx::common::Handle* subscribe(qmx::message::ReqMsg& req, Recorder& client) {
    sl::VELItemIntSpec spec(true);
    spec.setMsg(&req);
    qmx::common::Handle* h = consumer_->registerClient(queue_, &spec, client, nullptr);
    handles_.push_back(h);
    return h;
  }
  void unsubscribe(qmx::common::Handle* h) {
    consumer_->unregisterClient(h, nullptr);
    // Forgotten here so that the destructor does not unregister the handle a second time.
    handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
  }
  // Dispatches events and moves the test clock on until `pred` holds.
  bool waitFor(const std::function<bool()>& pred, int ms = 10000, int stepMs = 20,
               const std::function<void()>& also = nullptr) {
    // The limit is real time, while `stepMs` moves the test clock: 50 rounds of 20 ms cover the
    // 1000 ms retry interval in little more than 50 ms of real time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      // The queue is emptied before `pred` is asked, so `pred` sees what the recorders have just
      // received.
      while (queue_->dispatch(0) > 0) {
      }
      if (also) also();
      if (pred()) return true;
      clock_->advanceMs(stepMs);
      // Gives the session and adapter threads real time to act on the new clock value.
      usleep(1000);
    }
    // One last look after the deadline, for events that came during the final sleep; with `ms` 0
    // this is the whole check.
    while (queue_->dispatch(0) > 0) {
    }
    return pred();
  }
  // A null result is not kept, so this can be polled until the connection exists. Once found, the
  // pointer is kept and not looked up again.
  sl::LYNX_Cons_ConnectionImpl* connection() {
    return conn_ != nullptr ? conn_ : (conn_ = findConnection());
  }
  qmx::test::TestClock& clock() { return *clock_; }
  qmx::test::SessionWorld& world() { return world_; }
  sl::VELConsumer* consumer() { return consumer_; }

 private:
  static sl::LYNX_Cons_ConnectionImpl* findConnection() {
    // Index 0 is enough because `consumerConfig` lists a single connection, "LC".
    return sl::LYNX_Cons_Connection::connectionAt(0);
  }
  // Declared before `world_` so that the test clock is in place when the session world is built
  // and outlasts it on destruction.
  qmx::test::ScopedTestClock scoped_;
  qmx::test::TestClock* clock_ = &scoped_.get();
  qmx::test::SessionWorld world_;
  qmx::common::EventQueue* queue_ = nullptr;
  sl::Session* session_ = nullptr;
  sl::VELConsumer* consumer_ = nullptr;
  // Handles not yet unregistered; the destructor ends them before it destroys the consumer.
  std::vector<qmx::common::Handle*> handles_;
  sl::LYNX_Cons_ConnectionImpl* conn_ = nullptr;
};

}  // namespace lynxcons
