#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EventTestSupport.h"
#include "events/Event/Impl/HandleTableImpl.h"
#include "support/Watchdog.h"

namespace qmx {
namespace {

using common::EventQueueInt;
using common::EventSourceHandler;
using common::Handle;
using common::HandleInt;
using common::HandleSetInt;
using common::Message;
using support::SmartPtr;
using test::QueueHolder;
using test::RecordingClient;
using test::TestEvent;
using test::TestFactory;
using test::TestHandler;
using test::TestRequest;
using test::TestSpec;
using test::waitUntil;
using test::Watchdog;

constexpr int32_t kFanOut = 1001;

// A client that only counts, from the queue's dispatching thread.
class CountingClient : public common::Client {
 public:
  void processEvent(const common::Event& e) override {
    if (e.getEventType() == common::COMPL_EVENT_TYPE) {
      completions.fetch_add(1);
    } else {
      events.fetch_add(1);
    }
  }
  std::atomic<int> completions{0};
  std::atomic<int> events{0};
};

// Application threads register and unregister streams and ask for fan-out
// while the factory's thread drains the handler and a client thread
// dispatches the shared queue. At the end every registration has been
// completed exactly once, the list is empty and nothing holds a handle or
// the queue any more.
TEST(EventSourceHandlerConcurrency, RegistrationsFromManyThreadsWithAFactoryThread) {
  Watchdog dog(std::chrono::seconds(60), "registration churn");
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;

  TestFactory factory;
  TestHandler handler;
  handler.setGeneratesCompletionEvents(true);
  handler.setEventSourceFactoryPtr(&factory);
  factory.registerEventSourceHandler(&handler);
  handler.onRequest = [&handler](Message& m) {
    if (m.getMsgType() == kFanOut) handler.fanOutToClients(TestEvent());
  };
  factory.start();

  QueueHolder q;
  CountingClient client;
  std::atomic<bool> producing{true};
  std::thread dispatcher([&] {
    while (producing.load() || q.queue->size() > 0) q.queue->dispatch(5);
  });

  std::vector<std::thread> apps;
  for (int t = 0; t < kThreads; ++t) {
    apps.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Handle* h = handler.registerClientImpl(q.queue, TestSpec(), client, nullptr);
        handler.put(new TestRequest(kFanOut, i));
        if ((i + t) % 3 == 0) {
          handler.setUnsubscribed();
          handler.setSubscribed();
        }
        handler.unregisterClientImpl(*h);
      }
    });
  }
  for (auto& a : apps) a.join();

  const int puts = kThreads * kRounds * 3;
  ASSERT_TRUE(waitUntil([&] { return handler.processedCount() == size_t(puts); }));
  factory.stop();
  producing.store(false);
  dispatcher.join();

  EXPECT_EQ(client.completions.load(), kThreads * kRounds);
  EXPECT_EQ(handler.getHandleCount(), 0u);
  EXPECT_EQ(static_cast<int>(factory.notifies().size()), puts);
  EXPECT_GE(factory.bytesWritten(), 1);
  EXPECT_EQ(static_cast<common::HandleTableImpl&>(*handler.getHandleTablePtr()).inUseCount(), 0);
  EXPECT_EQ(q.queue->referenceCount(), 1);
  factory.unregisterEventSourceHandler(&handler);
}

// Requests parked during a pending login are replayed in order once the
// login event (on the control queue, dispatched by the factory's thread)
// sets the state, while an application thread keeps putting requests.
TEST(EventSourceHandlerConcurrency, ParkedRequestsReplayInOrderOnTheFactoryThread) {
  Watchdog dog(std::chrono::seconds(60), "entitlement replay");
  constexpr int kRequests = 500;

  TestFactory factory;
  TestHandler handler;
  handler.setEventSourceFactoryPtr(&factory);
  handler.setEntitlementsState(EventSourceHandler::ENTITLEMENTS_PENDING);
  handler.parkType = kFanOut;

  QueueHolder control("ControlQueue");
  RecordingClient login;
  login.onEvent = [&handler](const common::Event&) {
    handler.setEntitlementsState(EventSourceHandler::ENTITLEMENTS_LOGGED_IN);
  };
  SmartPtr<HandleSetInt> loginHandle =
      test::openStream(*handler.getHandleTablePtr(), login, handler, control.queue);
  handler.setControlQueue(control.queue);
  factory.registerEventSourceHandler(&handler);
  factory.start();

  std::thread app([&] {
    for (int i = 0; i < kRequests; ++i) {
      handler.put(new TestRequest(kFanOut, i));
      if (i == kRequests / 2) {
        // The login succeeds half-way through.
        control.queue->put(test::makeEvent(loginHandle));
        handler.put(new TestRequest(1002, 0));  // wakes the factory
      }
    }
  });
  app.join();
  ASSERT_TRUE(waitUntil([&] { return handler.processedCount() == size_t(kRequests + 1); }));
  factory.stop();

  std::vector<std::string> log = handler.processedLog();
  std::vector<std::string> replayed;
  for (const std::string& s : log) {
    if (s.rfind("1001:", 0) == 0) replayed.push_back(s);
  }
  ASSERT_EQ(replayed.size(), size_t(kRequests));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(replayed[i], "1001:" + std::to_string(i));
  EXPECT_EQ(handler.getPendingCount(), 0);
  handler.setControlQueue(nullptr);
  factory.unregisterEventSourceHandler(&handler);
}

// A handler going away on one thread while another thread checks a stream
// of it (a queue's dispatch deciding whether an event may still be
// delivered): the check and the handler's end are ordered, so the check never
// reads a handler that is gone. The check signals only through a relaxed flag,
// which orders nothing: without the wait in setInactive ThreadSanitizer sees
// the handler freed while the check's read of it is unordered with the free;
// under AddressSanitizer a check caught between its two reads reads freed
// memory.
TEST(EventSourceHandlerConcurrency, AStreamCheckedWhileItsHandlerGoesNeverReadsItGone) {
  Watchdog dog(std::chrono::seconds(60), "check against a handler's end");
  RecordingClient client;
  for (int round = 0; round < 200; ++round) {
    auto* handler = new TestHandler;
    Handle* app = handler->registerClientImpl(nullptr, TestSpec(), client, nullptr);
    SmartPtr<HandleInt> handle = handler->getHandleTablePtr()->validateHandle(app);
    ASSERT_TRUE(handle);
    std::atomic<bool> checked{false};
    std::atomic<bool> stop{false};
    int active = 0;
    std::thread checker([&] {
      active += handle->isActive() ? 1 : 0;
      checked.store(true, std::memory_order_relaxed);
      while (!stop.load(std::memory_order_relaxed)) handle->isActive();
    });
    while (!checked.load(std::memory_order_relaxed)) std::this_thread::yield();
    delete handler;  // switches the handle off on its way out
    EXPECT_FALSE(handle->isActive());
    stop.store(true, std::memory_order_relaxed);
    checker.join();
    EXPECT_EQ(active, 1);
  }
}

// Checks name the handle they read through in a slot of their thread, which
// a later thread takes over when the thread ends. Threads that checked and
// ended, and threads checking as the handler goes, never keep its end
// waiting (a slot left naming the handle would hang the delete) and never
// see it active afterwards.
TEST(EventSourceHandlerConcurrency, ChecksFromThreadsThatComeAndGoNeverHoldAHandlersEndUp) {
  Watchdog dog(std::chrono::seconds(60), "a handler's end after checks from ended threads");
  RecordingClient client;
  for (int round = 0; round < 20; ++round) {
    auto* handler = new TestHandler;
    Handle* app = handler->registerClientImpl(nullptr, TestSpec(), client, nullptr);
    SmartPtr<HandleInt> handle = handler->getHandleTablePtr()->validateHandle(app);
    ASSERT_TRUE(handle);
    std::atomic<int> active{0};
    for (int t = 0; t < 4; ++t) {
      std::thread([&] { active += handle->isActive() ? 1 : 0; }).join();
    }
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; ++t) {
      checkers.emplace_back([&] {
        active += handle->isActive() ? 1 : 0;
        started.fetch_add(1);
        while (!stop.load(std::memory_order_relaxed)) handle->isActive();
      });
    }
    while (started.load() < 3) std::this_thread::yield();
    delete handler;
    EXPECT_FALSE(handle->isActive());
    stop.store(true);
    for (std::thread& c : checkers) c.join();
    EXPECT_EQ(active.load(), 7);
  }
}

}  // namespace
}  // namespace qmx
