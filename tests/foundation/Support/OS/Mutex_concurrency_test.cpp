// Locks, condition variables and atomic counters across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/Support/OS/ConditionVariable.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/InterLocked.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/kvtInter.h"
#include "support/Watchdog.h"

namespace qmx {
namespace support {
namespace {

using Clock = std::chrono::steady_clock;
using test::waitUntil;
using test::Watchdog;

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool tryLockElsewhere(Mutex& m) {
  bool got = false;
  std::thread t([&] {
    got = m.tryLock();
    if (got) m.unlock();
  });
  t.join();
  return got;
}

TEST(MutexConcurrencyTest, HeldUntilTheLastOfNestedUnlocks) {
  Watchdog dog(std::chrono::seconds(20));
  Mutex m;
  m.lock();
  m.lock();
  m.lock();
  EXPECT_FALSE(tryLockElsewhere(m));
  m.unlock();
  m.unlock();
  EXPECT_FALSE(tryLockElsewhere(m));
  m.unlock();
  EXPECT_TRUE(tryLockElsewhere(m));
}

TEST(MutexConcurrencyTest, ExcludesAcrossThreads) {
  Watchdog dog(std::chrono::seconds(60));
  Mutex m;
  int64_t shared = 0;  // plain: a missing exclusion shows as a lost update or a TSan report
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        Guard<Mutex> outer(m);
        Guard<Mutex> inner(m);
        ++shared;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(80000, shared);
}

TEST(AtomicCounterConcurrencyTest, NoLostUpdates) {
  Watchdog dog(std::chrono::seconds(60));
  int32_t counter = 0;
  int kvt = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) {
        InterLockedIncrement(&counter);
        InterLockedDecrement(&counter);
        InterLockedIncrement(&counter);
        kvtInterAdd(&kvt, 2);
        kvtInterDecr(&kvt);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(200000, counter);
  EXPECT_EQ(200000, kvt);
}

// A waiter that announces itself under the variable's mutex before it waits,
// so the test can signal only once the wait has begun.
struct Waiter {
  ConditionVariable& cv;
  bool& waiting;
  std::atomic<bool> done{false};
  std::atomic<bool> result{false};
  std::thread thread;

  Waiter(ConditionVariable& c, bool& w, int32_t s, int32_t ms) : cv(c), waiting(w) {
    thread = std::thread([this, s, ms] {
      Guard<ConditionVariable> g(cv);
      waiting = true;
      result = cv.wait(s, ms);
      done = true;
    });
  }
};

TEST(ConditionVariableConcurrencyTest, NegativeArgumentsWaitUntilSignalled) {
  Watchdog dog(std::chrono::seconds(20));
  struct Row {
    int line;
    int32_t seconds;
    int32_t milliseconds;
  };
  const Row rows[] = {
      {__LINE__, -1, 0},    // negative seconds: no limit
      {__LINE__, 0, -5},    // negative milliseconds: no limit
      {__LINE__, 0, 5000},  // long limit, ended early by the signal
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ConditionVariable cv;
    bool waiting = false;
    Waiter w(cv, waiting, r.seconds, r.milliseconds);
    ASSERT_TRUE(waitUntil([&] {
      Guard<ConditionVariable> g(cv);
      return waiting;
    }));
    // Well past the 20 ms a (0, 0)-style wait would take: still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(w.done);
    auto start = Clock::now();
    {
      Guard<ConditionVariable> g(cv);
      cv.signal();
    }
    w.thread.join();
    EXPECT_TRUE(w.result);
    // A lost signal would leave the wait to its limit (5 s) or for ever.
    EXPECT_LE(msSince(start), 4000);
  }
}

TEST(ConditionVariableConcurrencyTest, BroadcastWakesEveryWaiter) {
  Watchdog dog(std::chrono::seconds(20));
  ConditionVariable cv;
  int waiting = 0;
  int woken = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 70; ++t) {  // more than any fixed number of single signals
    threads.emplace_back([&] {
      Guard<ConditionVariable> g(cv);
      ++waiting;
      if (cv.wait()) ++woken;
    });
  }
  ASSERT_TRUE(waitUntil([&] {
    Guard<ConditionVariable> g(cv);
    return waiting == 70;
  }));
  {
    Guard<ConditionVariable> g(cv);
    cv.broadcast();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(70, woken);
}

}  // namespace
}  // namespace support
}  // namespace qmx
