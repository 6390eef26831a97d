// One taker thread fills pooled event messages and three returner threads
// decode and release them: the pool ends with every message it made idle, and
// no message is ever on two lists (ASan and TSan watch the lists and counts).
#include <gtest/gtest.h>

#include <condition_variable>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "support/Watchdog.h"
#include "vel_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

// A hand-over queue; null is the end marker.
template <class T>
class HandOver {
 public:
  void put(T* m) {
    {
      std::lock_guard<std::mutex> g(lock_);
      items_.push_back(m);
    }
    ready_.notify_one();
  }
  T* take() {
    std::unique_lock<std::mutex> g(lock_);
    ready_.wait(g, [&] { return !items_.empty(); });
    T* m = items_.front();
    items_.pop_front();
    return m;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T*> items_;
};

template <class Pool, class Msg, class Decoded>
void runTakerAndReturners(uint8_t firstClass) {
  constexpr int kMessages = 60000;
  constexpr int kReturners = 3;
  test::Watchdog dog(std::chrono::seconds(120), "pool stress");
  Decoded decoded;
  message::GenericMsgIntPool generic;
  decoded.initMsgPool(20, 20, 0);
  generic.initMsgPool(20, 20, 0);
  Pool pool;
  // A small pool with a maximum, so it grows and shrinks all the time.
  pool.initMsgPool(100, 100, 150, false);
  test::WireMsg first(firstClass, 0x08);
  test::WireMsg generics(LYNX_MC_GENERIC);
  HandOver<Msg> queue;
  std::vector<std::thread> returners;
  for (int r = 0; r < kReturners; ++r) {
    returners.emplace_back([&] {
      while (Msg* m = queue.take()) {
        EXPECT_NE(m->getMsg().getMsgType(), 0);
        m->destroy();  // the hand-over's reference
      }
    });
  }
  // The first messages are held until more are out than the pool's maximum,
  // so the pool grows past it whatever pace the returners keep; from then on
  // each goes straight to the returners and the pool shrinks back as they
  // come home.
  constexpr int kHeld = 160;
  std::vector<Msg*> held;
  for (int i = 0; i < kMessages; ++i) {
    Msg* m = pool.getMessage(&decoded, &generic);
    ASSERT_NE(m, nullptr);
    m->setLynxMsg(i % 4 == 0 ? &generics.msg : &first.msg, true);
    m->incrementReference();
    if (i < kHeld) {
      held.push_back(m);
      if (i + 1 < kHeld) continue;
      EXPECT_GE(pool.createdCount(), kHeld);
      for (Msg* h : held) queue.put(h);
      continue;
    }
    queue.put(m);
  }
  for (int r = 0; r < kReturners; ++r) queue.put(nullptr);
  for (std::thread& t : returners) t.join();
  EXPECT_EQ(pool.outCount(), 0);
  EXPECT_EQ(pool.createdCount(), pool.idleCount() + pool.outCount());
  EXPECT_GE(pool.createdCount(), 150);
}

TEST(VELEventMsgPoolConcurrencyTest, ItemEventsTakenByOneAndReturnedByThree) {
  runTakerAndReturners<VELItemEventImplMsgPool, VELItemEventImplMsg, message::RespMsgIntPool>(
      LYNX_MC_UPDATE);
}

TEST(VELEventMsgPoolConcurrencyTest, SolicitedEventsTakenByOneAndReturnedByThree) {
  runTakerAndReturners<VELSolicitedItemEventImplMsgPool, VELSolicitedItemEventImplMsg,
                       message::ReqMsgIntPool>(LYNX_MC_REQUEST);
}

// Item events a dispatching thread keeps in its run go back to their pool
// when the thread ends, also when the pool itself is gone by then: the
// pool's core goes with the last of them (ASan: a leak or a use after free
// otherwise).
TEST(VELEventMsgPoolConcurrencyTest, ARunGoesBackWhenItsDispatchingThreadEnds) {
  test::Watchdog dog(std::chrono::seconds(60), "runs of ending threads");
  test::PooledEventWorld events;
  auto pool = std::make_unique<VELItemEventImplMsgPool>();
  pool->initMsgPool(100, 100, 0, false);
  test::putPooledEvents(*pool, events.decoded, events.generic, events.handle, 4);
  std::thread([&] {
    EXPECT_EQ(events.world.queue()->dispatch(0), 3);
    EXPECT_EQ(events.world.queue()->dispatch(0), 2);
  }).join();
  EXPECT_EQ(pool->outCount(), 2);  // the two still queued
  std::atomic<int> step{0};
  std::thread last([&] {
    EXPECT_EQ(events.world.queue()->dispatch(0), 1);  // kept in this thread's run
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  pool.reset();
  step.store(2);
  last.join();
  EXPECT_EQ(events.world.drain(), 1);
  EXPECT_EQ(events.app.types.size(), 4u);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
