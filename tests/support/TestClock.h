// A clock that only moves when a test advances it.
//
//   qmx::test::ScopedTestClock clock;      // installed for this scope
//   clock->advanceMs(1500);                // every reader sees 1.5 s pass
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/Plat/Clock.h"

namespace qmx {
namespace test {

class TestClock final : public support::Clock {
 public:
  // Starts at an arbitrary but realistic point so code that treats 0 as
  // "unset" still works.
  TestClock();

  int64_t monotonicNs() const override { return mono_.load(); }
  int64_t realtimeNs() const override { return real_.load(); }

  void advanceNs(int64_t ns);
  void advanceMs(int64_t ms) { advanceNs(ms * 1000000); }
  void advanceSec(int64_t s) { advanceNs(s * 1000000000); }

  // Advances the clock `stepMs` at a time, a few milliseconds of real time
  // apart, until `done` holds or `limitMs` have been added; true when it
  // held. For a thread whose wait began at a moment the test cannot see: a
  // late start moves its end by as much, where a single step would leave
  // it waiting.
  bool advanceUntil(const std::function<bool()>& done, int64_t stepMs, int64_t limitMs);

  // Moves only the wall clock (a time-of-day change).
  void setRealtimeNs(int64_t ns) { real_.store(ns); }

 private:
  std::atomic<int64_t> mono_;
  std::atomic<int64_t> real_;
};

// Installs a TestClock for the lifetime of the object and restores the
// previous clock afterwards.
class ScopedTestClock {
 public:
  ScopedTestClock();
  ~ScopedTestClock();
  ScopedTestClock(const ScopedTestClock&) = delete;
  ScopedTestClock& operator=(const ScopedTestClock&) = delete;

  TestClock* operator->() { return &clock_; }
  TestClock& get() { return clock_; }

 private:
  TestClock clock_;
  const support::Clock* previous_;
};

}  // namespace test
}  // namespace qmx
