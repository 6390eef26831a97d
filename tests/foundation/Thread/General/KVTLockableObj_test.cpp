// Single-thread behaviour of the utility locks: nesting, refusal of an unlock
// too many, and the lockable object's `locked` switch.
#include <gtest/gtest.h>

#include "foundation/Thread/General/KVTLockableObj.h"
#include "foundation/Thread/Posix/KVTMutex.h"

namespace {

TEST(KVTReentMutexTest, NestedHoldsNeedAsManyUnlocks) {
  KVTReentMutex m;
  EXPECT_EQ(1u, m.lock());
  EXPECT_EQ(1u, m.lock());
  EXPECT_EQ(KVTLockAcquired, m.trylock(0));  // owner: at once, one level deeper
  EXPECT_EQ(3, m.depth());
  EXPECT_EQ(1u, m.unlock());
  EXPECT_EQ(1u, m.unlock());
  EXPECT_EQ(1, m.depth());
  EXPECT_EQ(1u, m.unlock());
  EXPECT_EQ(0, m.depth());
  EXPECT_EQ(0u, m.unlock());  // a fourth unlock is refused
  EXPECT_EQ(0, m.depth());
  // Freed for real: a plain attempt now succeeds.
  EXPECT_EQ(KVTLockAcquired, m.trylock(0));
  EXPECT_EQ(1u, m.unlock());
}

TEST(KVTMutexTest, TrylockOnFreeMutexSetsCountAndGuardReleases) {
  KVTMutex m;
  EXPECT_EQ(0, m.getLockCount());
  EXPECT_EQ(KVTLockAcquired, m.trylock(25));
  EXPECT_EQ(1, m.getLockCount());
  m.unlock();
  EXPECT_EQ(0, m.getLockCount());
  {
    KVTGuard g(m);
    EXPECT_EQ(1, m.getLockCount());
  }
  EXPECT_EQ(0, m.getLockCount());
  EXPECT_EQ(KVTLockAcquired, m.trylock(0));
  m.unlock();
}

class AlwaysLockedGuard {
 public:
  explicit AlwaysLockedGuard(int32_t v) : saved_(KVTLockableObj::alwaysLocked) {
    KVTLockableObj::alwaysLocked = v;
  }
  ~AlwaysLockedGuard() { KVTLockableObj::alwaysLocked = saved_; }

 private:
  int32_t saved_;
};

TEST(KVTLockableObjTest, LockedFollowsAlwaysLockedThenTheHolds) {
  KVTLockableObj obj(1);
  EXPECT_EQ(1, KVTLockableObj::alwaysLocked);
  EXPECT_EQ(1u, obj.locked());  // initial switch: always 1

  AlwaysLockedGuard off(0);
  EXPECT_EQ(0u, obj.locked());
  {
    KVTLock outer(obj);
    EXPECT_EQ(1u, obj.locked());
    obj.lock();  // nests with the scoped locker
    {
      KVTLock inner(obj);
      EXPECT_EQ(1u, obj.locked());
    }
    obj.unlock();
    EXPECT_EQ(1u, obj.locked());
  }
  EXPECT_EQ(0u, obj.locked());
}

TEST(KVTLockableObjTest, WithoutLockEverythingIsANoOp) {
  KVTLockableObj obj(0);
  EXPECT_EQ(1u, obj.locked());
  AlwaysLockedGuard off(0);
  obj.lock();
  EXPECT_EQ(0u, obj.locked());
  obj.unlock();
  obj.unlock();  // nothing to release, nothing breaks
  EXPECT_EQ(0u, obj.locked());
}

}  // namespace
