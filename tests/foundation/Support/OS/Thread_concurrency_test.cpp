// Threads: start and join, the initialisation hand-shake, thread ids, and
// how a thread body may end (return, Exit(), cancellation, an escaped
// exception).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/Thread.h"
#include "support/TempDir.h"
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

// A thread whose body the test scripts: it initialises when told to, then
// waits for the shutdown request.
class ScriptedThread : public Thread {
 public:
  enum class End { Return, Exit, Throw, Loop };

  explicit ScriptedThread(End end = End::Return) : Thread("scripted"), end_(end) {}

  std::atomic<bool> initNow{false};
  std::atomic<int> stops{0};
  std::atomic<uint32_t> idSeen{0};
  std::atomic<bool> afterExit{false};

 protected:
  void runThread() override {
    idSeen = currentThreadId();
    while (!initNow && !isShutdownRequested()) Thread::Sleep(1);
    if (initNow) setInitialized();
    switch (end_) {
      case End::Return:
        while (!isShutdownRequested()) Thread::Sleep(1);
        return;
      case End::Exit:
        Exit();
        afterExit = true;  // never reached
        return;
      case End::Throw:
        throw std::runtime_error("escaped");
      case End::Loop:
        for (;;) Thread::Sleep(5);  // a cancellation point
    }
  }
  void privateThreadStop() override {
    Thread::privateThreadStop();
    ++stops;
  }

 private:
  End end_;
};

TEST(ThreadConcurrencyTest, LifecycleFlagsAndIds) {
  Watchdog dog(std::chrono::seconds(20));
  ScriptedThread t;
  EXPECT_FALSE(t.isStarted());
  EXPECT_FALSE(t.join());  // never started
  EXPECT_STREQ("scripted", t.name());
  ASSERT_TRUE(t.start());
  EXPECT_TRUE(t.isStarted());
  ASSERT_TRUE(waitUntil([&] { return t.hasRunBegun() && t.idSeen != 0; }));
  EXPECT_EQ(t.idSeen.load(), t.threadId());
  EXPECT_NE(Thread::currentThreadId(), t.threadId());
  t.initNow = true;
  EXPECT_TRUE(t.waitOnInitialized(-1));
  t.shutdownRequest();
  EXPECT_TRUE(t.join());
  EXPECT_FALSE(t.isStarted());
  EXPECT_EQ(1, t.stops);
  EXPECT_FALSE(t.join());  // joined already
}

TEST(ThreadConcurrencyTest, IdsAreDistinctAndStablePerThread) {
  Watchdog dog(std::chrono::seconds(20));
  uint32_t mine = Thread::currentThreadId();
  EXPECT_NE(0u, mine);
  EXPECT_EQ(mine, Thread::currentThreadId());
  std::vector<uint32_t> ids(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&ids, i] { ids[i] = Thread::currentThreadId(); });
  }
  for (auto& t : threads) t.join();
  std::set<uint32_t> distinct(ids.begin(), ids.end());
  distinct.insert(mine);
  EXPECT_EQ(ids.size() + 1, distinct.size());
  EXPECT_EQ(0u, distinct.count(0));
}

TEST(ThreadConcurrencyTest, WaitOnInitializedTimings) {
  Watchdog dog(std::chrono::seconds(20));
  ScriptedThread t;
  ASSERT_TRUE(t.start());

  auto start = Clock::now();
  EXPECT_FALSE(t.waitOnInitialized(0));  // 0 is 20 ms, not a poll
  EXPECT_GE(msSince(start), 19);

  start = Clock::now();
  EXPECT_FALSE(t.waitOnInitialized(150));
  EXPECT_GE(msSince(start), 149);
  EXPECT_FALSE(t.isInitialized());

  std::thread later([&] {
    Thread::Sleep(30);
    t.initNow = true;
  });
  start = Clock::now();
  EXPECT_TRUE(t.waitOnInitialized(5000));  // returns when set, not after 5 s
  EXPECT_LE(msSince(start), 4000);
  later.join();

  // Already set: at once. Two hundred calls that each waited the 20 ms of
  // a 0 would take four seconds; the bound leaves a loaded machine room.
  start = Clock::now();
  EXPECT_TRUE(t.waitOnInitialized(-1));
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(t.waitOnInitialized(0));
  EXPECT_LT(msSince(start), 3000);
  EXPECT_TRUE(t.isInitialized());
  t.shutdownRequest();
  EXPECT_TRUE(t.join());
}

// Every waiter is released, however many there are (a fixed number of
// single wake-ups would leave the rest hanging).
TEST(ThreadConcurrencyTest, SetInitializedReleasesEveryWaiter) {
  Watchdog dog(std::chrono::seconds(30));
  for (int waiters : {3, 100}) {
    SCOPED_TRACE(waiters);
    ScriptedThread t;
    ASSERT_TRUE(t.start());
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
      threads.emplace_back([&] {
        if (t.waitOnInitialized(-1)) ++released;
      });
    }
    Thread::Sleep(50);  // most of them are blocked by now
    t.initNow = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(waiters, released);
    t.shutdownRequest();
    EXPECT_TRUE(t.join());
  }
}

TEST(ThreadConcurrencyTest, ExitRunsStopOnceAndEndsQuietly) {
  Watchdog dog(std::chrono::seconds(20));
  ScriptedThread t(ScriptedThread::End::Exit);
  t.initNow = true;
  ASSERT_TRUE(t.start());
  EXPECT_TRUE(t.join());
  EXPECT_EQ(1, t.stops);
  EXPECT_FALSE(t.afterExit);
  EXPECT_FALSE(t.isStarted());
}

TEST(ThreadConcurrencyTest, CancellationUnwindsWithoutReport) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's own stack bookkeeping fails on a cancelled thread's
  // rethrow (a check inside the sanitizer runtime); the other builds run it.
  GTEST_SKIP() << "cancellation is not supported under AddressSanitizer";
#endif
  Watchdog dog(std::chrono::seconds(20));
  ScriptedThread t(ScriptedThread::End::Loop);
  t.initNow = true;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.waitOnInitialized(-1));
  ASSERT_EQ(0, pthread_cancel(t.nativeHandle()));
  EXPECT_TRUE(t.join());  // the process is still here: nothing was reported
  EXPECT_EQ(0, t.stops);  // the body never returned normally
}

TEST(ThreadConcurrencyTest, MutexOwnerIsTheThreadId) {
  Watchdog dog(std::chrono::seconds(20));
  Mutex m;
  m.lock();
  bool otherGot = true;
  std::thread other([&] { otherGot = m.tryLock(); });
  other.join();
  EXPECT_FALSE(otherGot);
  m.unlock();
}

class ThreadDeathTest : public test::TempDirTest {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(ThreadDeathTest, EscapedExceptionIsAFatalReport) {
  test::EnvGuard temp("TEMP", tmp_.path().c_str());
  auto run = [] {
    ScriptedThread t(ScriptedThread::End::Throw);
    t.initNow = true;
    t.start();
    t.join();
  };
  EXPECT_DEATH(run(),
               "^QMX Internal failure\n\nApplication: QMX\nProcess Id: 0x[0-9A-F]+\n\n"
               "File: foundation/Support/OS/Thread.cpp\nLine: [0-9]+\n\nProblem:\n\t"
               "Unhandled exception caught\n\t\n\nQMX internal failure log has been written to: ");
}

}  // namespace
}  // namespace support
}  // namespace qmx
