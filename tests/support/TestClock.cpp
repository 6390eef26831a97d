#include "support/TestClock.h"

namespace qmx {
namespace test {

TestClock::TestClock()
    : mono_(int64_t{1000} * 1000000000),              // 1000 s after boot
      real_(int64_t{1765000000} * 1000000000) {}      // a day in December 2025

void TestClock::advanceNs(int64_t ns) {
  mono_.fetch_add(ns);
  real_.fetch_add(ns);
}

ScopedTestClock::ScopedTestClock() : previous_(support::Clock::install(&clock_)) {}

ScopedTestClock::~ScopedTestClock() { support::Clock::install(previous_); }

}  // namespace test
}  // namespace qmx
