// A condition variable that carries its own mutex and a "signalled" flag.
//
// The variable is locked and unlocked as a NonReentrantMutex (directly or
// through Guard<ConditionVariable>), and every wait requires the caller to
// hold it. The flag is cleared on entry to every wait, so a signal() made
// while nobody waits is NOT remembered: keep your own condition (queue
// content, an "initialised" flag) under the variable's mutex, test it before
// waiting and change it before signalling, all while holding the mutex.
//
// Relative waits measure time on the monotonic clock, so a change of the time
// of day neither stretches nor cuts them; waitAbs() takes a wall-clock
// deadline and waits against the wall clock.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "foundation/Support/OS/Mutex.h"

namespace qmx {
namespace support {

class ConditionVariable : public NonReentrantMutex {
 public:
  ConditionVariable();
  ~ConditionVariable();

  // Waits until signalled, however long that takes. True when the last
  // underlying wait succeeded.
  bool wait();

  // Waits at most `seconds` + `milliseconds` (milliseconds of 1000 or more
  // carry into seconds). A wait of (0, 0) is a wait of 20 ms, never a poll.
  // A negative argument means no time limit (as wait()). True when
  // signalled; false on time-out (unless a signal raced with it) or failure.
  bool wait(int32_t seconds, int32_t milliseconds);

  // Waits until the wall-clock time `seconds` + `milliseconds` after the
  // epoch. A deadline in the past returns false at once; a negative argument
  // means no time limit. Seconds are 64-bit so deadlines past 2038 work.
  bool waitAbs(int64_t seconds, int32_t milliseconds);

  // Wakes one waiter. The caller holds the variable's mutex.
  void signal() {
    signalled_ = true;
    pthread_cond_signal(&cond_);
  }

  // Wakes every waiter. The caller holds the variable's mutex.
  void broadcast() {
    signalled_ = true;
    pthread_cond_broadcast(&cond_);
  }

 private:
  bool timedWait(clockid_t clock, const struct timespec& deadline);

  pthread_cond_t cond_;
  pthread_condattr_t attr_;
  bool signalled_ = false;  // guarded by the variable's mutex
};

}  // namespace support
}  // namespace qmx
