// The utility locks across threads: foreign unlocks, timed attempts against
// the test clock, hand-over, and mutual exclusion under nesting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/Thread/General/KVTLockableObj.h"
#include "foundation/Thread/Posix/KVTMutex.h"
#include "support/TestClock.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using qmx::test::waitUntil;
using qmx::test::Watchdog;

// Runs `hold` on a helper thread that keeps `m` locked until released.
template <class M>
class Holder {
 public:
  explicit Holder(M& m)
      : thread_([this, &m] {
          m.lock();
          held_ = true;
          while (!release_) std::this_thread::yield();
          m.unlock();
          held_ = false;
        }) {
    EXPECT_TRUE(waitUntil([this] { return held_.load(); }));
  }
  void release() { release_ = true; }
  ~Holder() {
    release_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

TEST(KVTReentMutexConcurrencyTest, ForeignUnlockIsRefusedAndOwnerKeepsIt) {
  Watchdog dog(10s, "foreign unlock");
  KVTReentMutex m;
  ASSERT_EQ(1u, m.lock());
  unsigned foreign = 99;
  KVTLockState attempt = KVTLockError;
  std::thread([&] {
    foreign = m.unlock();
    attempt = m.trylock(0);
  }).join();
  EXPECT_EQ(0u, foreign);
  EXPECT_EQ(KVTLockBusy, attempt);  // still held by this thread
  EXPECT_EQ(1, m.depth());
  EXPECT_EQ(1u, m.unlock());
}

// Both mutex kinds spin on the installed clock: a held mutex answers busy at
// once with no time allowed, and only after the clock has moved the whole
// allowance otherwise.
template <class M>
void checkTimedAttempt() {
  Watchdog dog(10s, "timed trylock");
  qmx::test::ScopedTestClock clock;
  M m;
  Holder<M> holder(m);

  KVTLockState immediate = KVTLockError;
  std::thread([&] { immediate = m.trylock(0); }).join();
  EXPECT_EQ(KVTLockBusy, immediate);

  // The spinner takes its deadline when it starts; the clock is then moved a
  // millisecond at a time until it gives up, which must not happen before the
  // whole allowance has passed.
  std::atomic<int> result{-1};
  std::thread spinner([&] { result = m.trylock(50); });
  std::this_thread::sleep_for(20ms);
  int advanced = 0;
  while (result.load() == -1 && advanced < 5000) {
    clock->advanceMs(1);
    ++advanced;
    std::this_thread::sleep_for(1ms);
  }
  spinner.join();
  EXPECT_GE(advanced, 50);
  EXPECT_LT(advanced, 1000);  // milliseconds, not seconds
  EXPECT_EQ(KVTLockBusy, result.load());
  EXPECT_EQ(1, m.getLockCount());  // the busy attempt changed nothing
}

TEST(KVTMutexConcurrencyTest, TimedAttemptRunsOutOnTheClock) { checkTimedAttempt<KVTMutex>(); }
TEST(KVTReentMutexConcurrencyTest, TimedAttemptRunsOutOnTheClock) {
  checkTimedAttempt<KVTReentMutex>();
}

TEST(KVTReentMutexConcurrencyTest, TimedAttemptSucceedsWhenHolderLetsGo) {
  Watchdog dog(10s, "trylock hand-over");
  qmx::test::ScopedTestClock clock;  // frozen: only the release can end the wait
  KVTReentMutex m;
  Holder<KVTReentMutex> holder(m);
  std::atomic<int> result{-1};
  unsigned unlocked = 0;
  std::thread waiter([&] {
    result = m.trylock(50);
    unlocked = m.unlock();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(-1, result.load());
  holder.release();
  waiter.join();
  EXPECT_EQ(KVTLockAcquired, result.load());
  EXPECT_EQ(1u, unlocked);  // the waiter became the owner
}

TEST(KVTLockableObjConcurrencyTest, LockedSeesHoldsOfOtherThreads) {
  Watchdog dog(10s, "locked snapshot");
  int32_t saved = KVTLockableObj::alwaysLocked;
  KVTLockableObj::alwaysLocked = 0;
  {
    KVTLockableObj obj(1);
    std::atomic<bool> held{false}, release{false};
    std::thread t([&] {
      KVTLock l(obj);
      held = true;
      while (!release) std::this_thread::yield();
    });
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    EXPECT_EQ(1u, obj.locked());
    release = true;
    t.join();
    EXPECT_EQ(0u, obj.locked());
  }
  KVTLockableObj::alwaysLocked = saved;
}

TEST(KVTReentMutexConcurrencyTest, NestedHoldsExcludeOtherThreads) {
  Watchdog dog(30s, "mutual exclusion");
  KVTLockableObj obj(1);
  KVTMutex plain;
  int64_t counter = 0, plainCounter = 0;
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        KVTLock outer(obj);
        KVTLock inner(obj);
        ++counter;
        KVTGuard g(plain);
        ++plainCounter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kThreads * kRounds, counter);
  EXPECT_EQ(kThreads * kRounds, plainCounter);
}

}  // namespace
