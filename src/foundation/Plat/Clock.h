// Process-wide time source.
//
// Everything in the library that waits seconds (keep-alives, reuse delays,
// retries, time-outs, timers) reads the time through Clock::get(), so tests can
// install a clock they advance by hand instead of sleeping. The default clock
// reads the system clocks.
#pragma once

#include <cstdint>

namespace qmx {
namespace support {

class Clock {
 public:
  virtual ~Clock() = default;

  // Nanoseconds of a clock that never goes backwards (CLOCK_MONOTONIC).
  virtual int64_t monotonicNs() const = 0;

  // Nanoseconds since the Unix epoch (CLOCK_REALTIME).
  virtual int64_t realtimeNs() const = 0;

  // The clock in force. Never null.
  static const Clock& get();

  // Installs `clock` (null restores the system clock) and returns the one it
  // replaces. The caller keeps ownership and must keep `clock` alive while it
  // is installed. Meant for tests; safe to call while other threads read.
  static const Clock* install(const Clock* clock);

  // The clock that reads the system clocks.
  static const Clock& system();
};

// Shorthands over Clock::get().
int64_t monotonicNs();
int64_t monotonicMs();
int64_t realtimeNs();

}  // namespace support
}  // namespace qmx
