#include "foundation/Plat/Clock.h"

#include <time.h>

#include <atomic>

namespace qmx {
namespace support {
namespace {

int64_t readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class SystemClock final : public Clock {
 public:
  int64_t monotonicNs() const override { return readClock(CLOCK_MONOTONIC); }
  int64_t realtimeNs() const override { return readClock(CLOCK_REALTIME); }
};

// Never destroyed: threads that run until the process ends (the entitlement
// library thread) read the time while static objects are being destroyed.
const SystemClock& systemClock() {
  static const SystemClock* clock = new SystemClock;
  return *clock;
}
// Null: the system clock.
std::atomic<const Clock*> g_clock{nullptr};

}  // namespace

const Clock& Clock::system() { return systemClock(); }

const Clock& Clock::get() {
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : systemClock();
}

const Clock* Clock::install(const Clock* clock) {
  return g_clock.exchange(clock == &systemClock() ? nullptr : clock, std::memory_order_acq_rel);
}

int64_t monotonicNs() { return Clock::get().monotonicNs(); }
int64_t monotonicMs() { return Clock::get().monotonicNs() / 1000000; }
int64_t realtimeNs() { return Clock::get().realtimeNs(); }

}  // namespace support
}  // namespace qmx
