/*
 * Forwards locking to an optional owned KVTReentMutex, whose pointer stays null when no lock was
 * requested.
 */
#include "foundation/Thread/General/KVTLockableObj.h"

int32_t KVTLockableObj::alwaysLocked = 1;

KVTLockableObj::KVTLockableObj(unsigned withLock)
    : reentMutex(withLock ? new KVTReentMutex : nullptr) {}

KVTLockableObj::~KVTLockableObj() { delete reentMutex; }

void KVTLockableObj::lock() {
  if (reentMutex) reentMutex->lock();
}

void KVTLockableObj::unlock() {
  if (reentMutex) reentMutex->unlock();
}

unsigned KVTLockableObj::locked() const {
  // Tested first, so even an object without a mutex answers 1.
  if (alwaysLocked) return 1;
  return reentMutex && reentMutex->depth() != 0 ? 1 : 0;
}
