#include "foundation/Plat/KvtTime.h"

#include <atomic>
#include <limits>

#include "foundation/Plat/Clock.h"

namespace {

constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();

// Returns `now` minus the base kept in `base`, latching `now` as the base on
// the first call. A losing concurrent first call takes the winner's base.
int64_t sinceFirstCall(std::atomic<int64_t>& base, int64_t now) {
  int64_t b = base.load(std::memory_order_acquire);
  if (b == kUnset) {
    if (base.compare_exchange_strong(b, now, std::memory_order_acq_rel)) return 0;
  }
  return now - b;
}

std::atomic<int64_t> g_relNanoBase{kUnset};
std::atomic<int64_t> g_relMicroBase{kUnset};
std::atomic<int64_t> g_relMilliBase{kUnset};

}  // namespace

int64_t kvt_gettime_nano() { return qmx::support::monotonicNs(); }
int64_t kvt_gettime_micro() { return qmx::support::monotonicNs() / 1000; }
int64_t kvt_gettime_milli() { return qmx::support::monotonicNs() / 1000000; }

int64_t kvt_getticks() { return qmx::support::monotonicNs(); }
double kvt_getticks_per_nano() { return 1.0; }
double kvt_getticks_per_micro() { return 1000.0; }
double kvt_getticks_per_milli() { return 1000000.0; }

int64_t kvt_getreltime_nano() { return sinceFirstCall(g_relNanoBase, kvt_gettime_nano()); }
int64_t kvt_getreltime_micro() { return sinceFirstCall(g_relMicroBase, kvt_gettime_micro()); }
int64_t kvt_getreltime_milli() { return sinceFirstCall(g_relMilliBase, kvt_gettime_milli()); }
