// Locks, condition-variable time-outs and atomic counters, on one thread.
// Cross-thread behaviour is in Mutex_concurrency_test.cpp.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>

#include "foundation/Support/OS/ConditionVariable.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/InterLocked.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/kvtInter.h"

namespace qmx {
namespace support {
namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(InterLockedTest, ReturnsTheNewValue) {
  int32_t c = 1;
  EXPECT_EQ(0, InterLockedDecrement(&c));
  EXPECT_EQ(-1, InterLockedDecrement(&c));
  c = -1;
  EXPECT_EQ(0, InterLockedIncrement(&c));
  EXPECT_EQ(1, InterLockedIncrement(&c));
  EXPECT_EQ(1, InterLockedRead(&c));
  c = INT32_MAX;  // wraps as two's complement, no undefined behaviour
  EXPECT_EQ(INT32_MIN, InterLockedIncrement(&c));
}

TEST(KvtInterTest, EachOperation) {
  struct Row {
    int line;
    int start;
    int (*op)(int*);
    int want_result;  // ignored (-999) for operations without a result
    int want_after;
  };
  const Row rows[] = {
      {__LINE__, 7,
       [](int* c) {
         kvtInterIncr(c);
         return -999;
       },
       -999, 8},
      {__LINE__, 7,
       [](int* c) {
         kvtInterDecr(c);
         return -999;
       },
       -999, 6},
      {__LINE__, 7,
       [](int* c) {
         kvtInterAdd(c, -10);
         return -999;
       },
       -999, -3},
      {__LINE__, 7,
       [](int* c) {
         kvtInterExch(c, 9);
         return -999;
       },
       -999, 9},
      {__LINE__, 7, [](int* c) { return kvtInterIncrRet(c); }, 8, 8},
      {__LINE__, 0, [](int* c) { return kvtInterDecrRet(c); }, -1, -1},
      {__LINE__, 7, [](int* c) { return kvtInterAddRet(c, 5); }, 12, 12},
      {__LINE__, 7, [](int* c) { return kvtInterExchRetOld(c, 9); }, 7, 9},  // returns the old
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    int c = r.start;
    EXPECT_EQ(r.want_result, r.op(&c));
    EXPECT_EQ(r.want_after, c);
  }
}

TEST(MutexTest, NestsAndTryLockByOwnerCountsOneMore) {
  Mutex m;
  m.lock();
  m.lock();
  EXPECT_TRUE(m.tryLock());  // owner: always succeeds, owes one more unlock
  m.unlock();
  m.unlock();
  m.unlock();
  // Fully released: a plain lock/unlock pair works again (no self-deadlock).
  EXPECT_TRUE(m.tryLock());
  m.unlock();
  {
    Guard<Mutex> g(m);
    Guard<Mutex> inner(m);
  }
  EXPECT_TRUE(m.tryLock());
  m.unlock();
}

TEST(GuardTest, ReleasesNonReentrantMutexAndConditionVariable) {
  NonReentrantMutex plain;
  ConditionVariable cv;
  for (int i = 0; i < 2; ++i) {  // the second round would deadlock if a guard leaked the lock
    Guard<NonReentrantMutex> g1(plain);
    Guard<ConditionVariable> g2(cv);
  }
  SUCCEED();
}

// Waits that nobody signals: their result and how long they take.
TEST(ConditionVariableTest, TimedWaitsWithoutSignal) {
  struct Row {
    int line;
    int32_t seconds;
    int32_t milliseconds;
    int64_t min_ms;
    int64_t max_ms;
  };
  // The longest is below a second, the shortest wait a wrong unit makes
  // ((0, 1) taken as seconds); a lost limit waits for ever. A loaded
  // machine may wake a short wait hundreds of milliseconds late.
  const Row rows[] = {
      {__LINE__, 0, 0, 19, 900},   // (0, 0) is 20 ms, never a poll
      {__LINE__, 0, 1, 0, 900},    // 1 ms
      {__LINE__, 0, 60, 59, 900},  // plain milliseconds
  };
  ConditionVariable cv;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Guard<ConditionVariable> g(cv);
    auto start = Clock::now();
    EXPECT_FALSE(cv.wait(r.seconds, r.milliseconds));
    int64_t took = msSince(start);
    EXPECT_GE(took, r.min_ms);
    EXPECT_LE(took, r.max_ms);
  }
}

TEST(ConditionVariableTest, AbsoluteWaits) {
  ConditionVariable cv;
  Guard<ConditionVariable> g(cv);
  auto start = Clock::now();
  // The epoch lies in the past: at once (a time taken as no limit would
  // wait for ever).
  EXPECT_FALSE(cv.waitAbs(0, 0));
  EXPECT_LE(msSince(start), 900);

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // 50 ms from now, given with milliseconds past 1000 to exercise the carry.
  int64_t targetMs = int64_t(now.tv_nsec / 1000000) + 50;
  start = Clock::now();
  EXPECT_FALSE(cv.waitAbs(int64_t(now.tv_sec) - 1, int32_t(targetMs + 1000)));
  int64_t took = msSince(start);
  EXPECT_GE(took, 45);
  EXPECT_LE(took, 900);  // a carry made twice would wait a second longer
}

TEST(ConditionVariableTest, SignalBeforeWaitIsNotRemembered) {
  ConditionVariable cv;
  Guard<ConditionVariable> g(cv);
  cv.signal();
  cv.broadcast();
  auto start = Clock::now();
  EXPECT_FALSE(cv.wait(0, 30));
  EXPECT_GE(msSince(start), 29);
}

}  // namespace
}  // namespace support
}  // namespace qmx
