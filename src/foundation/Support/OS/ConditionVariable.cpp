/*
 * Builds timed and untimed waits on one pthread condition, the inherited mutex and the signalled
 * flag. Both timed forms turn their arguments into an absolute deadline and share timedWait,
 * differing in the clock; negative arguments go to the untimed wait.
 */
#include "foundation/Support/OS/ConditionVariable.h"

#include <errno.h>
#include <time.h>

namespace qmx {
namespace support {

ConditionVariable::ConditionVariable() {
  pthread_condattr_init(&attr_);
  pthread_condattr_setpshared(&attr_, PTHREAD_PROCESS_PRIVATE);
  pthread_cond_init(&cond_, &attr_);
}

ConditionVariable::~ConditionVariable() {
  pthread_cond_destroy(&cond_);
  pthread_condattr_destroy(&attr_);
}

bool ConditionVariable::wait() {
  signalled_ = false;
  bool ok;
  do {
    ok = pthread_cond_wait(&cond_, &mutex_) == 0;
  } while (!signalled_);
  return ok;
}

bool ConditionVariable::timedWait(clockid_t clock, const struct timespec& deadline) {
  // Cleared once, outside the loop, so a signal made during any pass is still seen after a
  // wake-up.
  signalled_ = false;
  for (;;) {
    int rc = pthread_cond_clockwait(&cond_, &mutex_, clock, &deadline);
    if (rc == 0) {
      if (signalled_) return true;
      continue;  // spurious wake-up: wait again until the same deadline
    }
    if (rc == ETIMEDOUT) return signalled_;  // a signal racing the time-out counts
    return false;
  }
}

bool ConditionVariable::wait(int32_t seconds, int32_t milliseconds) {
  if (seconds < 0 || milliseconds < 0) return wait();
  if (seconds == 0 && milliseconds == 0) milliseconds = 20;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Now, truncated to whole milliseconds, plus the wait.
  int64_t totalMs = int64_t(milliseconds) + now.tv_nsec / 1000000;
  struct timespec deadline;
  // With the clock at 5 s 900 ms, a wait of 1 s 250 ms gives totalMs 1150 and a deadline of 7 s
  // 150 ms.
  deadline.tv_sec = now.tv_sec + seconds + totalMs / 1000;
  deadline.tv_nsec = (totalMs % 1000) * 1000000;
  return timedWait(CLOCK_MONOTONIC, deadline);
}

bool ConditionVariable::waitAbs(int64_t seconds, int32_t milliseconds) {
  if (seconds < 0 || milliseconds < 0) return wait();
  struct timespec deadline;
  deadline.tv_sec = time_t(seconds) + milliseconds / 1000;
  // The remainder keeps tv_nsec below one second: 2500 ms adds 2 s above and leaves 500000000 ns.
  deadline.tv_nsec = long(milliseconds % 1000) * 1000000;
  return timedWait(CLOCK_REALTIME, deadline);
}

}  // namespace support
}  // namespace qmx
