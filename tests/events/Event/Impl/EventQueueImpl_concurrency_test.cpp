// Event queue and handle table across threads: blocking dispatch and its
// three wake-ups, many producers with one dispatcher, handles validated and
// released concurrently.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "EventTestSupport.h"
#include "events/Event/ComplEvent.h"
#include "events/Event/Impl/EventQueueImpl.h"
#include "support/Watchdog.h"

namespace qmx {
namespace test {
namespace {

using namespace std::chrono_literals;
using common::DISPATCH_BUSY;
using common::DISPATCH_DEACTIVATED;
using common::DISPATCH_NO_EVENT;
using common::DISPATCH_NO_STREAMS;

class BlockingDispatchTest : public ::testing::Test {
 protected:
  BlockingDispatchTest() : table(HandleTable::acquire()) {
    h = openStream(*table, client, handler, q.queue);
  }
  // Runs dispatch(timeout) on another thread; returns its result.
  std::thread dispatchOn(int32_t timeout, std::atomic<int32_t>* result, std::atomic<bool>* done) {
    return std::thread([=] {
      result->store(q.queue->dispatch(timeout));
      done->store(true);
    });
  }
  // True once the dispatcher has been inside dispatch() for a while without
  // returning; the wake-up under test then really ends a wait.
  void letItBlock(std::atomic<bool>& done) {
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done.load());
  }

  SmartPtr<HandleTable> table;
  TestHandler handler;
  RecordingClient client;
  QueueHolder q;
  SmartPtr<HandleSetInt> h;
};

TEST_F(BlockingDispatchTest, EndlessWaitEndsOnPut) {
  Watchdog dog(5s, "dispatch woken by put");
  std::atomic<int32_t> result{-99};
  std::atomic<bool> done{false};
  std::thread t = dispatchOn(-1, &result, &done);
  letItBlock(done);
  TestEvent* e = makeEvent(h);
  SmartPtr<EventMsg> producer(e);
  q.queue->put(e);
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(client.types.size(), 1u);
}

TEST_F(BlockingDispatchTest, EndlessWaitEndsOnDeactivate) {
  Watchdog dog(5s, "dispatch woken by deactivate");
  std::atomic<int32_t> result{-99};
  std::atomic<bool> done{false};
  std::thread t = dispatchOn(-1, &result, &done);
  letItBlock(done);
  q.queue->deactivate();
  t.join();
  // The wait ended without an event; on a loaded machine deactivate() may
  // come before the wait began, and dispatch then says so instead.
  EXPECT_TRUE(result.load() == DISPATCH_NO_EVENT || result.load() == DISPATCH_DEACTIVATED)
      << result.load();
  EXPECT_EQ(q.queue->dispatch(-1), DISPATCH_DEACTIVATED);
}

TEST_F(BlockingDispatchTest, EndlessWaitEndsWhenTheLastStreamCloses) {
  Watchdog dog(5s, "dispatch woken by the last stream closing");
  std::atomic<int32_t> result{-99};
  std::atomic<bool> done{false};
  std::thread t = dispatchOn(-1, &result, &done);
  letItBlock(done);
  h.release();  // the handle goes back to the pool and drops the queue
  t.join();
  // The wait ended without an event; on a loaded machine the stream may close
  // before the wait began, and dispatch then says so instead.
  EXPECT_TRUE(result.load() == DISPATCH_NO_EVENT || result.load() == DISPATCH_NO_STREAMS)
      << result.load();
  EXPECT_EQ(q.queue->dispatch(-1), DISPATCH_NO_STREAMS);
}

// A producer stopped inside its append holds the store's lock: the
// dispatcher delivers what it already took over, then is told busy at once
// rather than wait; what the producers left is delivered once the lock is
// free. dispatch(0) is unchanged and waits.
TEST_F(BlockingDispatchTest, DispatchIfFreeDeliversWhatItHoldsAndNeverWaitsForTheStoreLock) {
  Watchdog dog(10s, "dispatchIfFree with the store's lock held");
  auto putEvents = [&](int n) {
    for (int i = 0; i < n; ++i) {
      TestEvent* e = makeEvent(h);
      SmartPtr<EventMsg> producer(e);
      q.queue->put(e);
    }
  };
  auto& store = static_cast<common::EventQueueImpl*>(q.queue)->storeLock();
  putEvents(3);
  EXPECT_EQ(q.queue->dispatchIfFree(), 2) << "all three taken over, one delivered";
  {
    LockHeldElsewhere<support::ConditionVariable> held(store);
    EXPECT_EQ(q.queue->dispatchIfFree(), 1);
    EXPECT_EQ(q.queue->dispatchIfFree(), 0);
    EXPECT_EQ(q.queue->dispatchIfFree(), DISPATCH_BUSY);
    EXPECT_EQ(client.types.size(), 3u);
  }
  putEvents(2);
  {
    LockHeldElsewhere<support::ConditionVariable> held(store);
    EXPECT_EQ(q.queue->dispatchIfFree(), DISPATCH_BUSY);
    EXPECT_EQ(q.queue->dispatchIfFree(), DISPATCH_BUSY);
    EXPECT_EQ(client.types.size(), 3u) << "nothing delivered while busy";
  }
  EXPECT_EQ(q.queue->dispatchIfFree(), 1);
  EXPECT_EQ(q.queue->dispatchIfFree(), 0);
  EXPECT_EQ(q.queue->dispatchIfFree(), DISPATCH_NO_EVENT);
  EXPECT_EQ(client.types.size(), 5u);
  EXPECT_EQ(q.queue->size(), 0);
}

TEST_F(BlockingDispatchTest, FiniteWaitEndsOnPutOrTimesOut) {
  Watchdog dog(5s, "finite dispatch");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.queue->dispatch(40), DISPATCH_NO_EVENT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);

  std::atomic<int32_t> result{-99};
  std::atomic<bool> done{false};
  std::thread t = dispatchOn(5000, &result, &done);
  letItBlock(done);
  TestEvent* e = makeEvent(h);
  SmartPtr<EventMsg> producer(e);
  q.queue->put(e);
  t.join();
  EXPECT_EQ(result.load(), 0);
}

// Producers put numbered events on streams of their own while one thread
// dispatches; every accepted event arrives once, in its producer's order, each
// put notifies once, and every event is disposed of.
class StressClient : public Client {
 public:
  explicit StressClient(int producers) : next(size_t(producers), 0) {}
  void processEvent(const Event& event) override {
    auto& e = static_cast<const TestEvent&>(event);
    int producer = *static_cast<int*>(event.getClosure());
    if (e.seq() != next[size_t(producer)]) ++outOfOrder;
    next[size_t(producer)] = e.seq() + 1;
    ++delivered;
  }
  std::vector<int32_t> next;
  int outOfOrder = 0;
  int delivered = 0;
};

void stress(int producers) {
  constexpr int kPerProducer = 20000;
  Watchdog dog(60s, "event queue stress");
  SmartPtr<HandleTable> table = HandleTable::acquire();
  TestHandler handler;
  StressClient client(producers);
  CountingNotifier notifier;
  std::atomic<int> disposed{0};
  QueueHolder q;
  q.queue->registerNotificationClient(notifier, nullptr);
  std::vector<int> ids(static_cast<size_t>(producers), 0);
  std::vector<SmartPtr<HandleSetInt>> streams;
  for (int p = 0; p < producers; ++p) {
    ids[size_t(p)] = p;
    streams.push_back(openStream(*table, client, handler, q.queue, false, &ids[size_t(p)]));
  }

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerProducer; ++i) {
        TestEvent* e = makeEvent(streams[size_t(p)], &disposed, i);
        SmartPtr<EventMsg> producerRef(e);
        q.queue->put(e);
      }
    });
  }
  const int total = producers * kPerProducer;
  // size() read from yet another thread meanwhile never leaves [0, total].
  std::atomic<bool> stop{false};
  std::atomic<int> sizeOutOfRange{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      const int32_t n = q.queue->size();
      if (n < 0 || n > total) ++sizeOutOfRange;
    }
  });
  go.store(true);
  while (client.delivered < total) {
    int32_t r = q.queue->dispatch(1000);
    ASSERT_NE(r, DISPATCH_NO_STREAMS);
  }
  for (std::thread& t : threads) t.join();
  stop.store(true);
  watcher.join();
  EXPECT_EQ(sizeOutOfRange.load(), 0);
  EXPECT_EQ(q.queue->size(), 0);
  EXPECT_EQ(q.queue->dispatch(0), DISPATCH_NO_EVENT);
  EXPECT_EQ(client.outOfOrder, 0);
  EXPECT_EQ(client.delivered, total);
  EXPECT_EQ(notifier.calls.load(), total);
  EXPECT_EQ(disposed.load(), total);
  q.queue->unregisterNotificationClient(notifier);
}

// A producer hands over put batches of every size from one to past the
// batch's capacity, each just as the consumer has drained the queue, so the
// hand-over keeps meeting a consumer on its way to sleep. The consumer waits
// either in dispatch() without limit (woken by the store's signal) or on a
// flag of its own that the queue's notification client sets (as the host's
// loop does, rearming before it dispatches). It gets every event in order; a
// lost wake-up leaves it asleep and the watchdog fails the test.
class WakeFlag : public common::DispatchableNotificationClient {
 public:
  void notify(common::Dispatchable&, void*) override {
    std::lock_guard<std::mutex> g(m);
    set = true;
    cv.notify_one();
  }
  void waitAndRearm() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return set; });
    set = false;
  }
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
};

TEST(EventQueueStressTest, AWaitingConsumerAlwaysWakesForAPutBatch) {
  constexpr int kRounds = 400;
  constexpr int kLargest = static_cast<int>(common::EventPutBatch::kCapacity) + 6;
  for (bool viaNotifier : {false, true}) {
    SCOPED_TRACE(viaNotifier ? "woken by the notification client" : "waiting in dispatch");
    Watchdog dog(60s, viaNotifier ? "put batch wakes a notified consumer"
                                  : "put batch wakes a dispatch waiting without limit");
    SmartPtr<HandleTable> table = HandleTable::acquire();
    TestHandler handler;
    StressClient client(1);
    WakeFlag flag;
    std::atomic<int> disposed{0};
    QueueHolder q;
    if (viaNotifier) q.queue->registerNotificationClient(flag, nullptr);
    int id = 0;
    SmartPtr<HandleSetInt> h = openStream(*table, client, handler, q.queue, false, &id);
    int total = 0;
    for (int r = 0; r < kRounds; ++r) total += 1 + r % kLargest;
    std::atomic<int> delivered{0};
    std::thread consumer([&] {
      while (client.delivered < total) {
        if (viaNotifier) {
          flag.waitAndRearm();
          while (q.queue->dispatch(0) >= 0) delivered.store(client.delivered);
        } else if (q.queue->dispatch(-1) >= 0) {
          delivered.store(client.delivered);
        }
      }
    });
    int32_t seq = 0;
    for (int r = 0; r < kRounds; ++r) {
      while (delivered.load() < seq) std::this_thread::yield();
      common::EventPutBatch batch;
      for (int i = 0; i < 1 + r % kLargest; ++i) {
        TestEvent* e = makeEvent(h, &disposed, seq++);
        SmartPtr<EventMsg> producer(e);
        q.queue->put(e);
      }
    }
    consumer.join();
    EXPECT_EQ(client.delivered, total);
    EXPECT_EQ(client.outOfOrder, 0);
    EXPECT_EQ(disposed.load(), total);
    if (viaNotifier) q.queue->unregisterNotificationClient(flag);
  }
}

TEST(EventQueueStressTest, FourProducers) { stress(4); }
TEST(EventQueueStressTest, EightProducers) { stress(8); }

// Streams switched off by another thread while events flow: nothing that was
// put after the switch-off is delivered, and nothing leaks either way.
TEST(EventQueueStressTest, SwitchOffWhileProducing) {
  Watchdog dog(30s, "switch-off while producing");
  SmartPtr<HandleTable> table = HandleTable::acquire();
  TestHandler handler;
  RecordingClient client;
  std::atomic<int> disposed{0};
  std::atomic<int> created{0};
  int id = 0;
  {
    QueueHolder q;
    SmartPtr<HandleSetInt> h = openStream(*table, client, handler, q.queue, true, &id);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      while (!stop.load()) {
        TestEvent* e = makeEvent(h, &disposed);
        created.fetch_add(1);
        SmartPtr<EventMsg> ref(e);
        q.queue->put(e);
      }
    });
    std::thread dispatcher([&] {
      for (int i = 0; i < 2000; ++i) q.queue->dispatch(1);
    });
    std::this_thread::sleep_for(10ms);
    h->deactivate();  // completion event; later events are refused
    dispatcher.join();
    stop.store(true);
    producer.join();
    while (q.queue->dispatch(0) >= 0) {
    }
    ASSERT_FALSE(client.types.empty());
    EXPECT_EQ(client.types.back(), common::COMPL_EVENT_TYPE);
  }
  EXPECT_EQ(disposed.load(), created.load());
}

// Threads take, validate and release handles of one table; others validate
// values that are being released meanwhile. A late release of a value's
// earlier use must never give a handle back to the pool while a new holder
// has it: no handle object is ever held by two acquirers at once.
TEST(HandleTableConcurrencyTest, AcquireValidateReleaseRace) {
  Watchdog dog(30s, "handle table race");
  SmartPtr<HandleTable> table = HandleTable::acquire();
  table->setTimeToKeepHandlesActive(5);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::atomic<common::Handle*> shared{nullptr};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0}, twice{0};
  std::mutex heldLock;
  std::set<const HandleSetInt*> held;  // acquired and not yet dropped
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SmartPtr<HandleSetInt> h = table->acquireHandle();
        {
          std::lock_guard<std::mutex> g(heldLock);
          if (!held.insert(h.get()).second) twice.fetch_add(1);
        }
        common::Handle* mine = h->getApplicationHandle();
        shared.store(mine);
        if (table->validateHandle(mine).get() != h.get()) wrong.fetch_add(1);
        // Someone else's value, possibly released right now.
        SmartPtr<HandleInt> other = table->validateHandle(shared.load());
        if (other) other->isActive();
        h->setInactive();
        {
          std::lock_guard<std::mutex> g(heldLock);
          held.erase(h.get());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(twice.load(), 0);
  EXPECT_EQ(table->referenceCount(), 1);  // every handle came back
}

}  // namespace
}  // namespace test
}  // namespace qmx

namespace qmx {
namespace test {
namespace {

// Producers keep putting while the application destroys the queue: every
// event is either delivered, drained by destroy() or refused, and none is
// left behind in a queue that its own events would keep alive.
TEST(EventQueueStressTest, DestroyWhileProducing) {
  Watchdog dog(30s, "destroy while producing");
  SmartPtr<HandleTable> table = HandleTable::acquire();
  TestHandler handler;
  RecordingClient client;
  std::atomic<int> disposed{0};
  std::atomic<int> created{0};
  for (int round = 0; round < 20; ++round) {
    auto* queue = static_cast<EventQueueInt*>(common::EventQueue::create(common::QMX_String("D")));
    std::vector<SmartPtr<HandleSetInt>> streams;
    for (int p = 0; p < 3; ++p) streams.push_back(openStream(*table, client, handler, queue));
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&, p] {
        while (!stop.load()) {
          TestEvent* e = makeEvent(streams[size_t(p)], &disposed);
          created.fetch_add(1);
          SmartPtr<EventMsg> ref(e);
          queue->put(e);
        }
      });
    }
    for (int i = 0; i < 50; ++i) queue->dispatch(0);
    queue->destroy();  // the streams still hold the queue
    stop.store(true);
    for (std::thread& t : producers) t.join();
    streams.clear();  // the last references: the queue goes now
  }
  EXPECT_EQ(disposed.load(), created.load());
}

}  // namespace
}  // namespace test
}  // namespace qmx
