// An object with its own recursive lock, and the scoped locker for it.
#pragma once

#include <cstdint>

#include "foundation/Thread/Posix/KVTMutex.h"

class KVTLockableObj {
 public:
  // With withLock nonzero the object owns a KVTReentMutex. Without one,
  // lock() and unlock() do nothing and locked() answers 0 once
  // `alwaysLocked` is cleared.
  explicit KVTLockableObj(unsigned withLock);
  virtual ~KVTLockableObj();
  KVTLockableObj(const KVTLockableObj&) = delete;
  KVTLockableObj& operator=(const KVTLockableObj&) = delete;

  virtual void lock();
  virtual void unlock();
  // 1 while `alwaysLocked` is nonzero (its initial value); otherwise 1 exactly
  // while some thread, the caller or another, holds the object. Read without
  // a lock: a snapshot.
  virtual unsigned locked() const;

  // Class-wide switch read by locked(); initially 1.
  static int32_t alwaysLocked;

 private:
  KVTReentMutex* reentMutex;
};

// Holds a lockable object locked for its lifetime; nests with the object's
// own lock() and unlock() on the same thread.
class KVTLock {
 public:
  explicit KVTLock(KVTLockableObj& obj) : object(obj) { object.lock(); }
  ~KVTLock() { object.unlock(); }
  KVTLock(const KVTLock&) = delete;
  KVTLock& operator=(const KVTLock&) = delete;

 private:
  KVTLockableObj& object;
};
