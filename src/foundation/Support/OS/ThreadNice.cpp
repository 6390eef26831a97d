#include "foundation/Support/OS/ThreadNice.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace qmx {
namespace support {
namespace {

constexpr int kOff = INT_MIN;
constexpr int kLowest = 19;

std::atomic<int> gTarget{kOff};

// On Linux each thread has a nice value of its own, named by its thread id.
id_t selfId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

// The calling thread's nice value; kOff when it cannot be read.
int ownNice() {
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, selfId());
  return now == -1 && errno != 0 ? kOff : now;
}

}  // namespace

void setBackgroundNice(int steps) {
  if (steps <= 0) {
    gTarget.store(kOff, std::memory_order_relaxed);
    return;
  }
  const int now = ownNice();
  if (now == kOff) return;
  gTarget.store(now + steps > kLowest ? kLowest : now + steps, std::memory_order_relaxed);
}

int backgroundNice() {
  const int target = gTarget.load(std::memory_order_relaxed);
  return target != kOff ? target : ownNice();
}

void applyBackgroundNice() {
  const int target = gTarget.load(std::memory_order_relaxed);
  if (target == kOff) return;
  // A thread started by one already lowered has its value: nothing to do.
  const int now = ownNice();
  if (now != kOff && now >= target) return;
  (void)::setpriority(PRIO_PROCESS, selfId(), target);
}

}  // namespace support
}  // namespace qmx
