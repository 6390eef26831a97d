// The toolkit's threads run below the thread that asked for it: each kind
// of thread the toolkit starts takes the value as it starts, once (a thread
// started by one already lowered is not lowered again), and none does once
// it is turned off.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include "foundation/Support/OS/Thread.h"
#include "foundation/Support/OS/ThreadNice.h"
#include "foundation/Thread/General/KVTThread.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::Watchdog;

int niceOfThisThread() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

class NiceTestThread : public qmx::support::Thread {
 public:
  explicit NiceTestThread(std::function<void()> body)
      : Thread("nice-test"), body_(std::move(body)) {}
  void runThread() override { body_(); }

 private:
  std::function<void()> body_;
};

class NiceTestKvtThread : public KVTThread {
 public:
  explicit NiceTestKvtThread(std::function<void()> body)
      : KVTThread("nice-test-kvt"), body_(std::move(body)) {}
  void run() override { body_(); }

 private:
  std::function<void()> body_;
};

// Starts `body` on a new thread of the kind and waits for it to end.
using NiceRunner = void (*)(const std::function<void()>& body);

void runOnToolkitThread(const std::function<void()>& body) {
  NiceTestThread t(body);
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(t.join());
}

void runOnUtilityThread(const std::function<void()>& body) {
  NiceTestKvtThread t(body);
  ASSERT_EQ(t.start(), 0);
  t.join();
}

// The nice value a new thread of the kind runs at, and the value a thread
// of the same kind that it starts runs at.
void niceOfStartedThreads(NiceRunner run, int* first, int* second) {
  std::atomic<int> a{-100}, b{-100};
  run([&] {
    a = niceOfThisThread();
    run([&] { b = niceOfThisThread(); });
  });
  *first = a;
  *second = b;
}

class ThreadNice : public ::testing::TestWithParam<NiceRunner> {
 protected:
  void TearDown() override { qmx::support::setBackgroundNice(0); }
};

TEST_P(ThreadNice, NewThreadsRunTheStepsBelowTheAskingThreadOnceAndNotWhenOff) {
  Watchdog dog(std::chrono::seconds(20), "thread nice");
  const int own = niceOfThisThread();
  const int lowered = std::min(own + 3, 19);
  int first = 0, second = 0;

  qmx::support::setBackgroundNice(3);
  EXPECT_EQ(qmx::support::backgroundNice(), lowered);
  niceOfStartedThreads(GetParam(), &first, &second);
  EXPECT_EQ(first, lowered);
  EXPECT_EQ(second, lowered);
  // The asking thread itself keeps its priority.
  EXPECT_EQ(niceOfThisThread(), own);

  qmx::support::setBackgroundNice(0);
  EXPECT_EQ(qmx::support::backgroundNice(), own);
  niceOfStartedThreads(GetParam(), &first, &second);
  EXPECT_EQ(first, own);
  EXPECT_EQ(second, own);
}

TEST_P(ThreadNice, StepsPastTheLowestPriorityStopAtIt) {
  Watchdog dog(std::chrono::seconds(20), "thread nice");
  int first = 0, second = 0;
  qmx::support::setBackgroundNice(40);
  EXPECT_EQ(qmx::support::backgroundNice(), 19);
  niceOfStartedThreads(GetParam(), &first, &second);
  EXPECT_EQ(first, 19);
  EXPECT_EQ(second, 19);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThreadNice,
                         ::testing::Values(&runOnToolkitThread, &runOnUtilityThread));

}  // namespace
