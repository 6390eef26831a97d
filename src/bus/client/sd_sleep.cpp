// Sleeping that survives early wake-ups.
#include <errno.h>
#include <sys/select.h>
#include <time.h>

#include "bus/client/qzprivate.h"

namespace {
// The sleep measures real time: a test clock that stands still must not
// make it wait forever.
int64_t realMonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

int _qz_sleep(uint32_t ms) {
  int64_t left = ms;
  while (left > 0) {
    int64_t start = realMonotonicMs();
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(left / 1000);
    tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    if (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno != EINTR) return -1;
    left -= realMonotonicMs() - start;
  }
  return 0;
}
