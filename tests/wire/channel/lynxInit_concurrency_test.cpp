// The channel library and the session layer under it started and stopped by
// several threads at once, as the provider's client sessions, the consumer
// adapter and the application may do, each asking for its own locking mode.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Watchdog.h"
#include "wire/channel/lynxInternal.h"
#include "wire/hipc/hipcInternal.h"

using qmx::test::Watchdog;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 40;

// Lets every thread of a round go at the same moment.
class StartLine {
 public:
  explicit StartLine(int n) : n_(n) {}
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    const int round = round_;
    if (++arrived_ == n_) {
      arrived_ = 0;
      ++round_;
      cv_.notify_all();
      return;
    }
    cv_.wait(g, [&] { return round_ != round; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const int n_;
  int arrived_ = 0;
  int round_ = 0;
};

// Runs `work(thread, round)` on kThreads threads, kRounds times, each round
// started on all threads together.
template <typename F>
void raceRounds(F work) {
  StartLine line(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        line.wait();
        work(t, r);
        line.wait();
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

// Every thread starts the channel library with a locking mode of its own
// and then stops it, all at once. A start that asks for locking after a
// first one without is refused; every other start succeeds; the last stop
// shuts the library down, and the next round starts it afresh.
TEST(LynxInitConcurrency, ThreadsStartAndStopTheLibraryTogether) {
  Watchdog dog(std::chrono::seconds(120), "concurrent lynxInitialize");
  ASSERT_EQ(g_lynx.numInitCalls, 0);
  ASSERT_FALSE(g_lynx.initialized);
  std::atomic<int> failed{0};
  raceRounds([&](int t, int r) {
    const uint8_t mode = static_cast<uint8_t>((t + r) % 3);
    LynxError err{};
    const int rc = lynxInitialize(14, 0, mode, &err);
    if (rc == LYNX_CHAN_FAILURE && mode != 0 &&
        strstr(err.text, "attempting to change mutex locking") != nullptr) {
      return;
    }
    if (rc != LYNX_CHAN_SUCCESS) {
      ++failed;
      return;
    }
    EXPECT_EQ(lynxUninitialize(), LYNX_CHAN_SUCCESS);
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(g_lynx.numInitCalls, 0);
  EXPECT_FALSE(g_lynx.initialized);
  EXPECT_EQ(g_lynx.multiThread, 0);
  // The library still starts and stops as usual.
  LynxError err{};
  ASSERT_EQ(lynxInitialize(14, 0, 2, &err), LYNX_CHAN_SUCCESS) << err.text;
  EXPECT_EQ(g_lynx.multiThread, 2);
  EXPECT_EQ(lynxUninitialize(), LYNX_CHAN_SUCCESS);
  EXPECT_EQ(lynxUninitialize(), LYNX_CHAN_NOT_INITIALIZED);
}

// The session layer alone: every thread starts it, with or without
// locking, and stops it, all at once; the one-time part runs once per
// start-up and the count comes back to 0.
TEST(LynxInitConcurrency, ThreadsStartAndStopTheSessionLayerTogether) {
  Watchdog dog(std::chrono::seconds(120), "concurrent hipc10Initialize");
  ASSERT_EQ(g_hipc.numInitCalls, 0);
  raceRounds([&](int t, int r) {
    HipcError err{};
    const int locking = (t + r) % 2;
    ASSERT_EQ(hipc10Initialize(2, 2, locking, &err), 1) << err.text;
    EXPECT_TRUE(g_hipc.initialized);
    EXPECT_EQ(hipc10Cleanup(), 1);
  });
  EXPECT_EQ(g_hipc.numInitCalls, 0);
  EXPECT_FALSE(g_hipc.initialized);
  EXPECT_EQ(hipc10Cleanup(), -1);
}

}  // namespace
