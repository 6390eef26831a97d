// Callouts requested from several threads run exactly once on the owner's
// thread, which wakes on notifyNewThreadCallout.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Support/Util/ThreadCalloutServer.h"
#include "support/Watchdog.h"

namespace qmx {
namespace support {
namespace {

// The woken_ flag keeps a notification that arrives while the loop is not yet waiting. wakeMutex_
// is separate from mutex_, and runLoop never holds both, so notifying is possible whether or not
// the server holds its own lock.
class LoopOwner : public ThreadCalloutServer {
 public:
  std::atomic<bool> exiting{false};
  std::atomic<std::thread::id> owner{};

  bool isExitingMainLoop() const override { return exiting.load(); }
  bool isThreadContext() const override { return std::this_thread::get_id() == owner; }
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }
  void notifyNewThreadCallout() override {
    std::lock_guard<std::mutex> g(wakeMutex_);
    woken_ = true;
    wake_.notify_one();
  }

  // The owner's loop: sleep until woken (or 5 ms), then run callouts.
  void runLoop() {
    while (!exiting.load()) {
      {
        std::unique_lock<std::mutex> l(wakeMutex_);
        // The predicate filters spurious wake-ups. The timeout bounds the sleep because exiting is
        // set without a notification.
        wake_.wait_for(l, std::chrono::milliseconds(5), [this] { return woken_; });
        // Cleared before the pass, so a request that arrives during it sets the flag again and the
        // next wait returns at once.
        woken_ = false;
      }
      processThreadCallouts();
    }
    processThreadCallouts();  // drains
  }

 private:
  std::mutex mutex_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

class Counter : public CalloutClient {
 public:
  explicit Counter(int n) : hits(n) {}
  // Sized once in the constructor, since atomics cannot be moved when a vector grows.
  std::vector<std::atomic<int>> hits;
  void processCallout(void* closure) override {
    hits[reinterpret_cast<intptr_t>(closure)].fetch_add(1);
  }
};

TEST(CalloutConcurrencyTest, RequestsFromManyThreadsRunOnceOnTheOwner) {
  test::Watchdog dog(std::chrono::seconds(30), "callout hand-over");
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  LoopOwner owner;
  Counter client(kThreads * kEach);
  std::thread loop([&] { owner.runLoop(); });
  // Stored before the producers start, as isThreadContext compares against it.
  owner.owner = loop.get_id();

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each request its own slot: thread 2 with i = 7 counts in hits[1007].
        owner.addThreadCalloutRequest(client, reinterpret_cast<void*>(intptr_t(t * kEach + i)), 0,
                                      false, false);
      }
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_TRUE(test::waitUntil([&] { return owner.pendingCount() == 0; }));
  owner.exiting = true;
  // After the join the last pass has ended, so the counts read below are final.
  loop.join();
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(1, client.hits[i].load()) << i;
}

}  // namespace
}  // namespace support
}  // namespace qmx
