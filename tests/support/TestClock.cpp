#include "support/TestClock.h"

#include <chrono>
#include <thread>

namespace qmx {
namespace test {

TestClock::TestClock()
    : mono_(int64_t{1000} * 1000000000),              // 1000 s after boot
      real_(int64_t{1765000000} * 1000000000) {}      // a day in December 2025

void TestClock::advanceNs(int64_t ns) {
  mono_.fetch_add(ns);
  real_.fetch_add(ns);
}

bool TestClock::advanceUntil(const std::function<bool()>& done, int64_t stepMs, int64_t limitMs) {
  for (int64_t added = 0; !done(); added += stepMs) {
    if (added >= limitMs) return false;
    advanceMs(stepMs);
    // Each step gets the waiting thread's turn on a loaded machine.
    for (int i = 0; i < 20 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ScopedTestClock::ScopedTestClock() : previous_(support::Clock::install(&clock_)) {}

ScopedTestClock::~ScopedTestClock() { support::Clock::install(previous_); }

}  // namespace test
}  // namespace qmx
