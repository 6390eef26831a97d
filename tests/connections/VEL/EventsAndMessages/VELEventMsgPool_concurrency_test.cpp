// One taker thread fills pooled event messages and three returner threads
// decode and release them: the pool ends with every message it made idle, and
// no message is ever on two lists (ASan and TSan watch the lists and counts).
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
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
  for (int i = 0; i < kMessages; ++i) {
    Msg* m = pool.getMessage(&decoded, &generic);
    ASSERT_NE(m, nullptr);
    m->setLynxMsg(i % 4 == 0 ? &generics.msg : &first.msg, true);
    m->incrementReference();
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

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
