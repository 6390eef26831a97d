// One taker against several returners on a message pool: every message handed
// out is held by one thread at a time, nothing is lost or destroyed twice,
// and at the end every message is either free in the pool or destroyed by the
// maximum-size rule. Only final counts are checked, after every thread is
// joined.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "data/message/MsgIntPool.h"
#include "foundation/Util/Struct/KVTLink.h"

namespace qmx {
namespace message {
namespace {

struct Pooled : KVTSLink0 {
  static std::atomic<int> live;
  std::atomic<bool> held{false};
  Pooled() { live.fetch_add(1); }
  virtual ~Pooled() { live.fetch_sub(1); }
};
std::atomic<int> Pooled::live{0};

// A hand-over line from the taker to one returner.
struct Line {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Pooled*> items;
  bool done = false;
};

void runStress(long maximumSize) {
  constexpr int kReturners = 3;
  constexpr int kTakes = 20000;
  Pooled::live.store(0);
  std::atomic<int> doubleHolds{0};
  {
    MsgIntPool<Pooled> pool;
    pool.initMsgPool(4, 3, maximumSize);
    std::vector<Line> lines(kReturners);
    std::vector<std::thread> returners;
    for (int r = 0; r < kReturners; ++r) {
      returners.emplace_back([&, r] {
        Line& line = lines[r];
        for (;;) {
          Pooled* p;
          {
            std::unique_lock<std::mutex> lk(line.m);
            // Watchdog: the taker always ends the line; a hang fails here.
            if (!line.cv.wait_for(lk, std::chrono::seconds(30),
                                  [&] { return line.done || !line.items.empty(); })) {
              ADD_FAILURE() << "returner starved";
              return;
            }
            if (line.items.empty()) return;
            p = line.items.front();
            line.items.pop_front();
          }
          p->held.store(false);
          pool.returnMsg(p);
        }
      });
    }
    std::thread taker([&] {
      for (int i = 0; i < kTakes; ++i) {
        Pooled* p = pool.getMsg();
        if (p == nullptr) {
          ADD_FAILURE() << "configured pool gave null";
          break;
        }
        if (p->held.exchange(true)) doubleHolds.fetch_add(1);
        Line& line = lines[i % kReturners];
        {
          std::lock_guard<std::mutex> lk(line.m);
          line.items.push_back(p);
        }
        line.cv.notify_one();
      }
      for (Line& line : lines) {
        {
          std::lock_guard<std::mutex> lk(line.m);
          line.done = true;
        }
        line.cv.notify_one();
      }
    });
    taker.join();
    for (std::thread& t : returners) t.join();

    EXPECT_EQ(doubleHolds.load(), 0);
    // Every message is back: the pool's free ones are all that live.
    EXPECT_EQ(pool.freeCount(), Pooled::live.load());
    EXPECT_EQ(pool.createdCount(), Pooled::live.load());
    pool.clearMsgPool();
    EXPECT_EQ(Pooled::live.load(), 0);
  }
}

TEST(MsgIntPoolConcurrency, OneTakerSeveralReturnersUnlimited) { runStress(0); }

TEST(MsgIntPoolConcurrency, OneTakerSeveralReturnersWithMaximum) { runStress(6); }

}  // namespace
}  // namespace message
}  // namespace qmx
