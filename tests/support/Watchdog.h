// Guards against hung waits in tests.
//
//   qmx::test::Watchdog dog(std::chrono::seconds(10), "consumer drain");
//   ... code that may hang ...
//   // leaving the scope dismisses the dog
//
// If the scope is not left in time the process prints what hung and exits
// with a failure, so CTest reports the test instead of stalling until its
// own time-out.
//
// waitUntil() polls a condition with a deadline, for tests that wait for
// another thread to reach a state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qmx {
namespace test {

class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit, std::string what = "test");
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool dismissed_ = false;
  std::thread thread_;
};

// Polls `cond` every millisecond until it is true (returns true) or `limit`
// passes (returns false).
bool waitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace test
}  // namespace qmx
