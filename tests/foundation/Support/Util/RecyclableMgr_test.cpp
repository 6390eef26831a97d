// The recyclable object pool over the test clock: keys, reuse after the
// keep-alive time less the availability delta, clean-up passes and the
// growing watch list.
#include "foundation/Support/Util/RecyclableMgr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/TempDir.h"
#include "support/TestClock.h"

namespace qmx {
namespace support {
namespace {

struct Counters {
  int created = 0;
  int destroyed = 0;
  int renewed = 0;
  int cleaned = 0;
};
Counters g_counters;

class Pooled : public RecyclableObject {
 public:
  Pooled() { ++g_counters.created; }
  ~Pooled() override { ++g_counters.destroyed; }
  void renew() override { ++g_counters.renewed; }
  void cleanUp() override { ++g_counters.cleaned; }
};

RecyclableObject* makePooled() { return new Pooled; }

// Keep-alive 1000 ms, delta 200 ms, clean-up every 100 ms, free list 2,
// watch list 2.
class Pool : public RecyclableMgr {
 public:
  Pool() : RecyclableMgr(&makePooled, 1000, 200, 100, 2, 2) {}
  using RecyclableMgr::setLastKey;
};

class RecyclableTest : public ::testing::Test {
 protected:
  void SetUp() override { g_counters = Counters(); }
  test::ScopedTestClock clock_;
};

TEST_F(RecyclableTest, HandsOutFreshObjectsWithRisingKeys) {
  Pool pool;
  RecyclableObject* a = pool.allocateRecyclableObject();
  RecyclableObject* b = pool.allocateRecyclableObject();
  EXPECT_EQ(1, a->getKey());
  EXPECT_EQ(2, b->getKey());
  EXPECT_EQ(0, a->getDeleteTime().seconds);
  EXPECT_EQ(0, a->getDeleteTime().milliseconds);
  EXPECT_EQ(2, g_counters.created);
  EXPECT_EQ(2, pool.inUseCount());
}

TEST_F(RecyclableTest, ObjectsInUseCanBeWalkedWhileTheWalkerDisposesThem) {
  Pool pool;
  EXPECT_EQ(pool.firstInUse(), nullptr);
  std::vector<RecyclableObject*> walk;
  pool.getObjectsInUse(walk);
  EXPECT_TRUE(walk.empty());
  RecyclableObject* a = pool.allocateRecyclableObject();
  RecyclableObject* b = pool.allocateRecyclableObject();
  RecyclableObject* c = pool.allocateRecyclableObject();  // the table grew on the way
  pool.getObjectsInUse(walk);
  ASSERT_EQ(walk.size(), 3u);
  EXPECT_NE(pool.firstInUse(), nullptr);
  // The snapshot stays valid while its objects are disposed of.
  for (RecyclableObject* o : walk) {
    if (pool.isInUse(o)) pool.disposeRecyclableObject(o);
  }
  EXPECT_FALSE(pool.isInUse(a));
  EXPECT_FALSE(pool.isInUse(b));
  EXPECT_FALSE(pool.isInUse(c));
  EXPECT_EQ(pool.firstInUse(), nullptr);
  EXPECT_EQ(pool.inUseCount(), 0);
}

TEST_F(RecyclableTest, DisposedObjectIsReusedOnlyAfterKeepAliveLessDelta) {
  Pool pool;
  RecyclableObject* a = pool.allocateRecyclableObject();
  Time disposedAt = Time().setCurrentTime(0);
  pool.disposeRecyclableObject(a);
  EXPECT_EQ(1, g_counters.cleaned);
  EXPECT_EQ(disposedAt.seconds + 1, a->getDeleteTime().seconds);  // +1000 ms

  RecyclableObject* b = pool.allocateRecyclableObject();
  EXPECT_NE(a, b) << "reused at once";
  clock_->advanceMs(799);
  RecyclableObject* c = pool.allocateRecyclableObject();
  EXPECT_NE(a, c) << "reused before keep-alive less delta";
  clock_->advanceMs(1);
  RecyclableObject* d = pool.allocateRecyclableObject();
  EXPECT_EQ(a, d);
  EXPECT_EQ(1, g_counters.renewed);
  EXPECT_EQ(0, d->getDeleteTime().seconds);
  EXPECT_EQ(4, d->getKey());
}

TEST_F(RecyclableTest, SecondOrForeignDisposeIsIgnored) {
  Pool pool;
  Pool other;
  RecyclableObject* a = pool.allocateRecyclableObject();
  RecyclableObject* stranger = other.allocateRecyclableObject();  // also key 1
  pool.disposeRecyclableObject(stranger);
  EXPECT_EQ(0, g_counters.cleaned);
  EXPECT_EQ(1, pool.inUseCount());
  pool.disposeRecyclableObject(a);
  pool.disposeRecyclableObject(a);
  EXPECT_EQ(1, g_counters.cleaned);
  EXPECT_EQ(1, pool.freeCount());
}

TEST_F(RecyclableTest, CleanUpTrimsOnlyExpiredObjectsBeyondTheFreeListSize) {
  Pool pool;  // free list size 2
  std::vector<RecyclableObject*> objs;
  for (int i = 0; i < 4; ++i) objs.push_back(pool.allocateRecyclableObject());
  for (int i = 0; i < 3; ++i) {
    pool.disposeRecyclableObject(objs[i]);
    clock_->advanceMs(10);
  }
  clock_->advanceMs(2000);  // all three expired
  int before = g_counters.destroyed;
  pool.collectGarbage(false);
  EXPECT_EQ(before + 1, g_counters.destroyed) << "exactly one beyond the size goes";
  EXPECT_EQ(2, pool.freeCount());

  // The next pass waits for the clean-up interval.
  pool.disposeRecyclableObject(objs[3]);
  EXPECT_EQ(3, pool.freeCount());
  clock_->advanceMs(100);
  pool.collectGarbage(false);
  EXPECT_EQ(before + 2, g_counters.destroyed);
}

TEST_F(RecyclableTest, CleanUpStopsAtTheFirstObjectStillResting) {
  Pool pool;
  std::vector<RecyclableObject*> objs;
  for (int i = 0; i < 5; ++i) objs.push_back(pool.allocateRecyclableObject());
  pool.disposeRecyclableObject(objs[0]);
  clock_->advanceMs(1500);
  for (int i = 1; i < 5; ++i) pool.disposeRecyclableObject(objs[i]);
  // objs[0] expired, the rest rest for another second: three are too many,
  // but only the expired one may go.
  clock_->advanceMs(100);
  pool.collectGarbage(false);
  EXPECT_EQ(4, pool.freeCount());
  pool.collectGarbage(true);
  EXPECT_EQ(0, pool.freeCount()) << "forced clean-up ignores keep-alive";
}

// Thousands of objects released together (a universe of items dropped in one
// call) expire together: a pass frees a bounded slice of them, and the next
// call goes on at once instead of after the interval, until only the free
// list's size is kept. Objects still resting are never freed early.
TEST_F(RecyclableTest, ExpiredObjectsReleasedTogetherAreFreedASliceAtATime) {
  constexpr int kMany = 3 * RecyclableMgr::kMaxDestroyedPerPass + 10;
  Pool pool;  // free list size 2
  std::vector<RecyclableObject*> objs;
  for (int i = 0; i < kMany; ++i) objs.push_back(pool.allocateRecyclableObject());
  for (RecyclableObject* o : objs) pool.disposeRecyclableObject(o);
  clock_->advanceMs(2000);  // every one expired

  std::vector<int> perPass;
  for (int pass = 0; pass < 10 && pool.freeCount() > 2; ++pass) {
    const int64_t before = pool.destroyedCount();
    pool.collectGarbage(false);  // the clock does not move between passes
    perPass.push_back(int(pool.destroyedCount() - before));
  }
  ASSERT_EQ(
      (std::vector<int>{RecyclableMgr::kMaxDestroyedPerPass, RecyclableMgr::kMaxDestroyedPerPass,
                        RecyclableMgr::kMaxDestroyedPerPass, 8}),
      perPass);
  EXPECT_EQ(2, pool.freeCount());
  EXPECT_EQ(kMany - 2, g_counters.destroyed);
  // With nothing more to free the interval holds again.
  RecyclableObject* a = pool.allocateRecyclableObject();
  RecyclableObject* b = pool.allocateRecyclableObject();
  RecyclableObject* c = pool.allocateRecyclableObject();
  for (RecyclableObject* o : {a, b, c}) pool.disposeRecyclableObject(o);
  clock_->advanceMs(1500);
  const int64_t before = pool.destroyedCount();
  pool.collectGarbage(false);
  EXPECT_EQ(before + 1, pool.destroyedCount());

  // A slice stops at the first object still resting, cap or not.
  std::vector<RecyclableObject*> late;
  for (int i = 0; i < kMany; ++i) late.push_back(pool.allocateRecyclableObject());
  for (int i = 0; i < 10; ++i) pool.disposeRecyclableObject(late[size_t(i)]);
  clock_->advanceMs(500);
  for (int i = 10; i < kMany; ++i) pool.disposeRecyclableObject(late[size_t(i)]);
  clock_->advanceMs(600);  // the first ten expired, the rest rest 400 ms more
  const int64_t atRest = pool.destroyedCount();
  pool.collectGarbage(false);
  EXPECT_EQ(atRest + 10, pool.destroyedCount());
}

TEST_F(RecyclableTest, FullWatchListDoublesBeforeTheNextHandOut) {
  Pool pool;  // watch list 2
  pool.allocateRecyclableObject();
  pool.allocateRecyclableObject();
  EXPECT_EQ(2, pool.watchListSize());
  pool.allocateRecyclableObject();
  EXPECT_EQ(4, pool.watchListSize());
  EXPECT_EQ(3, pool.inUseCount());
}

TEST_F(RecyclableTest, KeysWrapToOneAndSkipKeysStillInUse) {
  Pool pool;
  RecyclableObject* one = pool.allocateRecyclableObject();  // key 1, kept
  pool.setLastKey(2147483645);
  EXPECT_EQ(2147483646, pool.allocateRecyclableObject()->getKey());
  RecyclableObject* wrapped = pool.allocateRecyclableObject();
  EXPECT_EQ(2, wrapped->getKey()) << "key 1 still names a handed-out object";
  pool.disposeRecyclableObject(one);
  EXPECT_EQ(1, pool.freeCount());
  EXPECT_EQ(2, pool.inUseCount());
}

TEST_F(RecyclableTest, DestructorDestroysEveryObject) {
  {
    Pool pool;
    RecyclableObject* a = pool.allocateRecyclableObject();
    pool.allocateRecyclableObject();
    pool.disposeRecyclableObject(a);
  }
  EXPECT_EQ(g_counters.created, g_counters.destroyed);
}

TEST(RecyclableDeathTest, BadSettingsAreProgrammingErrors) {
  test::TempDir reports;  // the failed checks write their problem reports here
  test::EnvGuard temp("TEMP", reports.path().c_str());
  struct Case {
    RecyclableMgr::CreateFunc create;
    int keep, delta, size, watch;
    const char* text;
  } cases[] = {
      {nullptr, 1, 1, 2, 1, "_pCreateRecyclableObjectFunc"},
      {&makePooled, 0, 1, 2, 1, "_timeToKeepAlive > 0"},
      {&makePooled, 1, 0, 2, 1, "_availabilityDelta > 0"},
      {&makePooled, 1, 1, 1, 1, "_sizeOfFreeList > 1"},
      {&makePooled, 1, 1, 2, 0, "_sizeOfWatchList > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DEATH(RecyclableMgr(c.create, c.keep, c.delta, 10, c.size, c.watch), c.text);
  }
}

}  // namespace
}  // namespace support
}  // namespace qmx
