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

const SystemClock g_systemClock;
std::atomic<const Clock*> g_clock{&g_systemClock};

}  // namespace

const Clock& Clock::system() { return g_systemClock; }

const Clock& Clock::get() { return *g_clock.load(std::memory_order_acquire); }

const Clock* Clock::install(const Clock* clock) {
  const Clock* previous =
      g_clock.exchange(clock ? clock : &g_systemClock, std::memory_order_acq_rel);
  return previous == &g_systemClock ? nullptr : previous;
}

int64_t monotonicNs() { return Clock::get().monotonicNs(); }
int64_t monotonicMs() { return Clock::get().monotonicNs() / 1000000; }
int64_t realtimeNs() { return Clock::get().realtimeNs(); }

}  // namespace support
}  // namespace qmx
