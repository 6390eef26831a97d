/*
 * Implements a plain and a recursive lock over pthread mutexes, sharing one timed try. The
 * recursive lock keeps its owner under a second mutex, guard, so a thread can tell whether it
 * already holds the lock before it blocks on the main mutex.
 */
#include "foundation/Thread/Posix/KVTMutex.h"

#include <errno.h>

#include "foundation/Plat/Clock.h"

KVTMutex::KVTMutex() : lockCount(0) { pthread_mutex_init(&mutex, nullptr); }

KVTMutex::~KVTMutex() { pthread_mutex_destroy(&mutex); }

void KVTMutex::lock() {
  pthread_mutex_lock(&mutex);
  // Changed only while the mutex is held, so a relaxed load and store lose no update.
  lockCount.store(lockCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void KVTMutex::unlock() {
  lockCount.store(lockCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex);
}

KVTLockState KVTMutex::tryPlatformLock(pthread_mutex_t* m, int timeoutMs) {
  int rc = pthread_mutex_trylock(m);
  if (rc == 0) return KVTLockAcquired;
  if (rc != EBUSY) return KVTLockError;
  // Zero or negative means a single attempt.
  if (timeoutMs <= 0) return KVTLockBusy;
  // The deadline is taken on the monotonic clock: a time-of-day step must not
  // stretch or cut the spin.
  const int64_t deadlineUs = qmx::support::monotonicNs() / 1000 + int64_t{timeoutMs} * 1000;
  // Spins without sleeping; a timeout of 5 puts the deadline 5000 microseconds ahead.
  for (;;) {
    rc = pthread_mutex_trylock(m);
    if (rc == 0) return KVTLockAcquired;
    if (rc != EBUSY) return KVTLockError;
    if (qmx::support::monotonicNs() / 1000 >= deadlineUs) return KVTLockBusy;
  }
}

KVTLockState KVTMutex::trylock(int timeoutMs) {
  KVTLockState s = tryPlatformLock(&mutex, timeoutMs);
  if (s == KVTLockAcquired) lockCount.store(1, std::memory_order_relaxed);
  return s;
}

KVTReentMutex::KVTReentMutex() { pthread_mutex_init(&guard, nullptr); }

KVTReentMutex::~KVTReentMutex() { pthread_mutex_destroy(&guard); }

void KVTReentMutex::setOwnerToCaller() {
  pthread_mutex_lock(&guard);
  owner = pthread_self();
  owned = true;
  pthread_mutex_unlock(&guard);
}

unsigned KVTReentMutex::lock() {
  const pthread_t me = pthread_self();
  pthread_mutex_lock(&guard);
  if (owned && pthread_equal(owner, me)) {
    lockCount.store(lockCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    pthread_mutex_unlock(&guard);
    return 1;
  }
  // Must be released before blocking: the holder needs guard in unlock(), so waiting with it held
  // would deadlock both threads.
  pthread_mutex_unlock(&guard);
  if (pthread_mutex_lock(&mutex) != 0) return 0;
  lockCount.store(1, std::memory_order_relaxed);
  setOwnerToCaller();
  return 1;
}

unsigned KVTReentMutex::unlock() {
  const pthread_t me = pthread_self();
  unsigned result = 0;
  pthread_mutex_lock(&guard);
  if (owned && pthread_equal(owner, me)) {
    int32_t depth = lockCount.load(std::memory_order_relaxed);
    // Locked twice, depth is 2: the first unlock stores 1 and keeps the mutex, the second stores 0
    // and releases it.
    if (depth > 1) {
      lockCount.store(depth - 1, std::memory_order_relaxed);
      result = 1;
    } else {
      // Cleared before the release, because the next holder stores its own 1 without taking guard.
      // That holder's setOwnerToCaller() waits for guard, so the owner reset below cannot erase
      // its entry.
      lockCount.store(0, std::memory_order_relaxed);
      if (pthread_mutex_unlock(&mutex) == 0) {
        owned = false;
        owner = pthread_t{};
        result = 1;
      } else {
        // The release failed, so the caller remains owner at its former depth and gets 0.
        lockCount.store(depth, std::memory_order_relaxed);
      }
    }
  }
  pthread_mutex_unlock(&guard);
  return result;
}

KVTLockState KVTReentMutex::trylock(int timeoutMs) {
  const pthread_t me = pthread_self();
  pthread_mutex_lock(&guard);
  if (owned && pthread_equal(owner, me)) {
    lockCount.store(lockCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    pthread_mutex_unlock(&guard);
    return KVTLockAcquired;
  }
  pthread_mutex_unlock(&guard);
  KVTLockState s = tryPlatformLock(&mutex, timeoutMs);
  if (s != KVTLockAcquired) return s;
  lockCount.store(1, std::memory_order_relaxed);
  setOwnerToCaller();
  return KVTLockAcquired;
}
