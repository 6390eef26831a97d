// The utility library's own locks: a plain mutex with a timed attempt, a
// recursive mutex built on it, and a scoped locker for the plain one.
//
// The platform mutexes have default attributes: a thread that locks a
// KVTMutex it already holds blocks for ever. Failures are reported by results
// only (a KVTLockState, or 0 from the recursive lock and unlock).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

enum KVTLockState {
  KVTLockAcquired = 0,  // the caller now holds the mutex
  KVTLockBusy = 1,      // held elsewhere and the allowed time ran out (or none was allowed)
  KVTLockError = 2,     // the platform reported another error; nothing changed
};

class KVTMutex {
 public:
  KVTMutex();
  ~KVTMutex();
  KVTMutex(const KVTMutex&) = delete;
  KVTMutex& operator=(const KVTMutex&) = delete;

  void lock();
  void unlock();

  // Tries to take the mutex. With timeoutMs <= 0 a held mutex answers
  // KVTLockBusy at once; otherwise the attempt is retried back to back (it
  // spins, keeping a processor busy) until it succeeds or timeoutMs have
  // passed on the monotonic clock.
  KVTLockState trylock(int timeoutMs);

  // 1 while a thread holds the mutex through this class, 0 otherwise (in
  // KVTReentMutex: the depth of nested holds). A snapshot when read by a
  // thread that does not hold the mutex.
  int32_t getLockCount() const { return lockCount.load(std::memory_order_relaxed); }

 protected:
  // Takes `m` as trylock() describes.
  static KVTLockState tryPlatformLock(pthread_mutex_t* m, int timeoutMs);

  // Written only by the holder of `mutex`; atomic so that others may read a
  // snapshot without a data race.
  std::atomic<int32_t> lockCount;
  pthread_mutex_t mutex;
};

// Recursive mutex. `lockCount` is the owner's nesting depth; `owner` is read
// and written only under `guard`, and the main mutex is never waited for
// while `guard` is held, so a waiter cannot stop the owner from releasing.
class KVTReentMutex : public KVTMutex {
 public:
  KVTReentMutex();
  ~KVTReentMutex();

  // 1 when the caller holds the mutex afterwards, 0 when the platform lock
  // failed.
  unsigned lock();
  // 1 when one level was released, 0 when the caller is not the owner (then
  // nothing changes) or the platform unlock failed.
  unsigned unlock();
  // KVTLockAcquired at once (one level deeper) for the owner; otherwise as
  // KVTMutex::trylock.
  KVTLockState trylock(int timeoutMs);

  int32_t depth() const { return getLockCount(); }

 private:
  void setOwnerToCaller();

  pthread_t owner{};
  bool owned = false;  // false: `owner` names no thread
  pthread_mutex_t guard;
};

// Holds a KVTMutex locked for its lifetime.
class KVTGuard {
 public:
  explicit KVTGuard(KVTMutex& m) : mutex(&m) { mutex->lock(); }
  ~KVTGuard() { mutex->unlock(); }
  KVTGuard(const KVTGuard&) = delete;
  KVTGuard& operator=(const KVTGuard&) = delete;

 private:
  KVTMutex* mutex;
};
