// The toolkit's locks over POSIX mutexes.
//
// Mutex is recursive: the owner may lock it again and must unlock it as often
// as it locked. NonReentrantMutex is a plain mutex: a second lock() by the
// same thread deadlocks, so callers never nest it. Neither reports errors;
// neither allocates after construction. Lock them through Guard<T>
// (Guard.h) wherever a scope fits.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/Support/OS/ThreadId.h"

namespace qmx {
namespace support {

class NonReentrantMutex {
 public:
  NonReentrantMutex() { pthread_mutex_init(&mutex_, nullptr); }
  ~NonReentrantMutex() { pthread_mutex_destroy(&mutex_); }
  NonReentrantMutex(const NonReentrantMutex&) = delete;
  NonReentrantMutex& operator=(const NonReentrantMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  // True when the caller now holds the mutex; false, at once, when any
  // thread (the caller included) holds it.
  bool tryLock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 protected:
  pthread_mutex_t mutex_;
};

class Mutex {
 public:
  Mutex() { pthread_mutex_init(&mutex_, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the caller holds the mutex; nests when it already does.
  void lock() {
    uint32_t self = currentThreadId32();
    if (owner_.load(std::memory_order_relaxed) != self) {
      pthread_mutex_lock(&mutex_);
      owner_.store(self, std::memory_order_relaxed);
    }
    ++count_;
  }

  // True when the caller now holds the mutex (one more unlock() is owed).
  // False, with nothing changed, when another thread holds it.
  bool tryLock() {
    uint32_t self = currentThreadId32();
    if (owner_.load(std::memory_order_relaxed) != self) {
      if (pthread_mutex_trylock(&mutex_) != 0) return false;
      owner_.store(self, std::memory_order_relaxed);
    }
    ++count_;
    return true;
  }

  // Only the owner calls this, once per lock()/successful tryLock().
  void unlock() {
    if (--count_ == 0) {
      owner_.store(0, std::memory_order_relaxed);
      pthread_mutex_unlock(&mutex_);
    }
  }

 private:
  // Read without the lock by threads testing whether they own it: only the
  // owner can have stored its own id here, and it clears the field before it
  // unlocks, so a relaxed atomic is enough.
  std::atomic<uint32_t> owner_{0};
  uint16_t count_ = 0;  // nesting depth of the owner; wraps past 65535
  pthread_mutex_t mutex_;
};

// An object's own lock; it is released as a Mutex.
using ObjectLock = Mutex;

}  // namespace support
}  // namespace qmx
