// The two event message pools, run through one suite: clamping, growth, the
// maximum rule, clearing with messages out and a pool destroyed before its
// messages come back.
#include "connections/VEL/EventsAndMessages/VELEventMsgPool.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "support/TestClock.h"
#include "vel_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

template <class P, class M, class D>
struct PoolKind {
  using Pool = P;
  using Msg = M;
  using Decoded = D;
};
using ItemKind = PoolKind<VELItemEventImplMsgPool, VELItemEventImplMsg, message::RespMsgIntPool>;
using SolicitedKind = PoolKind<VELSolicitedItemEventImplMsgPool, VELSolicitedItemEventImplMsg,
                               message::ReqMsgIntPool>;

template <class K>
class VELEventMsgPoolTest : public ::testing::Test {
 protected:
  using Msg = typename K::Msg;
  VELEventMsgPoolTest() {
    decoded_.initMsgPool(2, 1, 0);
    generic_.initMsgPool(2, 1, 0);
  }
  Msg* take(typename K::Pool& pool) { return pool.getMessage(&decoded_, &generic_); }
  // The last release of a message that was handed out.
  static void release(Msg* m) {
    m->incrementReference();
    m->destroy();
  }

  typename K::Decoded decoded_;
  message::GenericMsgIntPool generic_;
};
using Kinds = ::testing::Types<ItemKind, SolicitedKind>;
TYPED_TEST_SUITE(VELEventMsgPoolTest, Kinds);

TYPED_TEST(VELEventMsgPoolTest, SizesAreClampedAsConfigured) {
  struct Case {
    long initial, increment, maximum;
    long wantInitial, wantIncrement, wantMaximum;
  };
  const Case cases[] = {
      {99, 20001, 5, 10000, 10000, 10000},     // out of range, maximum raised
      {100, 20000, 0, 100, 20000, 0},          // the bounds themselves; 0 no maximum
      {500, 200, 300, 500, 200, 500},          // maximum at least the initial size
      {-1, -5, -1, 10000, 10000, 0},           // negatives
      {50, 0, -1, 10000, 10000, 0},            //
      {100, 20000, 5, 100, 20000, 100},        //
      {20001, 99, 30000, 10000, 10000, 30000}  //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.initial << "/" << c.increment << "/" << c.maximum);
    typename TypeParam::Pool pool;
    EXPECT_TRUE(pool.initMsgPool(c.initial, c.increment, c.maximum, c.initial == 100));
    EXPECT_EQ(pool.initialSize(), c.wantInitial);
    EXPECT_EQ(pool.increment(), c.wantIncrement);
    EXPECT_EQ(pool.maximumSize(), c.wantMaximum);
    EXPECT_EQ(pool.createdCount(), c.wantInitial);
    EXPECT_EQ(pool.getResetEventCreationTime(), c.initial == 100);
  }
}

TYPED_TEST(VELEventMsgPoolTest, GrowsByTheIncrementPastTheInitialFillWhateverTheMaximum) {
  typename TypeParam::Pool pool;
  EXPECT_EQ(this->take(pool), nullptr);  // not configured yet
  pool.initMsgPool(100, 150, 100, false);
  std::vector<typename TypeParam::Msg*> out;
  for (int i = 0; i < 100; ++i) out.push_back(this->take(pool));
  EXPECT_EQ(pool.createdCount(), 100);
  out.push_back(this->take(pool));
  EXPECT_EQ(pool.createdCount(), 250);
  EXPECT_EQ(pool.outCount(), 101);
  // Bound on first hand-out to the adapter's pools.
  EXPECT_TRUE(out.back()->isPooled());
  EXPECT_EQ(out.back()->getGenericMsgPool(), &this->generic_);
  for (auto* m : out) this->release(m);
}

// A batch taken under one hold of the lock is what as many single takes
// give: bound, counted out, grown by the increment when the idle ones run
// out, nothing before configuration; only the creation time is left to the
// taker. A message never handed out goes back with returnMessage().
TYPED_TEST(VELEventMsgPoolTest, ABatchTakeGivesWhatAsManySingleTakesGive) {
  using Msg = typename TypeParam::Msg;
  test::ScopedTestClock clock;
  typename TypeParam::Pool pool;
  Msg* out[120] = {};
  EXPECT_EQ(pool.getMessages(out, 3, &this->decoded_, &this->generic_), 0);  // not configured
  pool.initMsgPool(100, 150, 100, true);
  ASSERT_EQ(pool.getMessages(out, 3, &this->decoded_, &this->generic_), 3);
  EXPECT_EQ(pool.outCount(), 3);
  EXPECT_EQ(pool.idleCount(), 97);
  ASSERT_EQ(pool.getMessages(out + 3, 117, &this->decoded_, &this->generic_), 117);
  EXPECT_EQ(pool.createdCount(), 250);
  EXPECT_EQ(pool.outCount(), 120);
  for (Msg* m : out) {
    EXPECT_TRUE(m->isPooled());
    EXPECT_EQ(m->getGenericMsgPool(), &this->generic_);
  }
  clock->advanceSec(2);
  EXPECT_EQ(out[0]->getEventAge(), 0) << "not stamped by the batch take";
  pool.returnMessage(out[119]);
  for (int i = 0; i < 119; ++i) this->release(out[i]);
  EXPECT_EQ(pool.outCount(), 0);
  EXPECT_EQ(pool.idleCount(), pool.createdCount());
}

// Above the maximum, a return is deleted only while others already wait.
TYPED_TEST(VELEventMsgPoolTest, MaximumRuleShrinksOnePerReturnWhileOthersWait) {
  for (long maximum : {100L, 0L}) {
    SCOPED_TRACE(maximum);
    typename TypeParam::Pool pool;
    pool.initMsgPool(100, 100, maximum, false);
    std::vector<typename TypeParam::Msg*> out;
    for (int i = 0; i < 150; ++i) out.push_back(this->take(pool));
    ASSERT_EQ(pool.createdCount(), 200);
    this->release(out[0]);  // nothing waits: kept
    EXPECT_EQ(pool.createdCount(), 200);
    this->release(out[1]);  // one waits: deleted unless there is no maximum
    EXPECT_EQ(pool.createdCount(), maximum == 0 ? 200 : 199);
    for (size_t i = 2; i < out.size(); ++i) this->release(out[i]);
    EXPECT_EQ(pool.createdCount(), maximum == 0 ? 200 : 100);
    EXPECT_EQ(pool.idleCount(), pool.createdCount());
    EXPECT_EQ(pool.outCount(), 0);
  }
}

TYPED_TEST(VELEventMsgPoolTest, MessagesOutDuringClearAllAreKeptWhenTheyReturn) {
  typename TypeParam::Pool pool;
  pool.initMsgPool(100, 100, 100, false);
  std::vector<typename TypeParam::Msg*> out;
  for (int i = 0; i < 3; ++i) out.push_back(this->take(pool));
  pool.clearAll();
  EXPECT_EQ(pool.createdCount(), 0);
  EXPECT_EQ(pool.idleCount(), 0);
  for (auto* m : out) this->release(m);
  EXPECT_EQ(pool.createdCount(), 0);
  EXPECT_EQ(pool.idleCount(), 3);
  EXPECT_EQ(this->take(pool), out[0]);  // reused in the order they came back
  this->release(out[0]);
}

// A message released after its pool was destroyed must not reach freed
// lists: the pool's core stays until the last message is back (ASan reports
// a use after free or a leak otherwise).
TYPED_TEST(VELEventMsgPoolTest, MessagesMayComeBackAfterThePoolIsGone) {
  test::RecordingApp app;
  test::HandleWorld world;
  SmartPtr<common::HandleSetInt> handle = world.handle(app);
  const int32_t handleRefs = handle->referenceCount();
  std::vector<common::Event*> kept;
  {
    typename TypeParam::Pool pool;
    pool.initMsgPool(100, 100, 0, false);
    for (int i = 0; i < 2; ++i) {
      typename TypeParam::Msg* m = this->take(pool);
      SmartPtr<HandleInt> h(handle);
      m->setHandleInt(h);
      kept.push_back(m->clone());
    }
  }
  for (common::Event* e : kept) e->destroy();
  EXPECT_EQ(handle->referenceCount(), handleRefs);
}

// Item events the queue lets go of after delivering them go back to their
// pool with the dispatching thread's run: each lets go of its handle at
// once, the pool has them all back when the queue runs dry, and a pool
// destroyed while one waits in the run and one is queued is not reached
// after it is gone (ASan: a use after free or a leak otherwise).
TEST(VELItemEventRunTest, DeliveredEventsAreBackWhenTheQueueRunsDryEvenAfterThePoolIsGone) {
  test::PooledEventWorld events;
  const int32_t handleRefs = events.handle->referenceCount();
  auto put = [&](VELItemEventImplMsgPool& pool, int n) {
    test::putPooledEvents(pool, events.decoded, events.generic, events.handle, n);
  };
  {
    VELItemEventImplMsgPool pool;
    pool.initMsgPool(100, 100, 0, false);
    put(pool, 3);
    EXPECT_EQ(events.world.queue()->dispatch(0), 2);
    EXPECT_EQ(events.handle->referenceCount(), handleRefs + 2);
    EXPECT_EQ(pool.outCount(), 3);  // one waits in the run
    EXPECT_EQ(events.world.queue()->dispatch(0), 1);
    EXPECT_EQ(events.world.queue()->dispatch(0), 0);
    EXPECT_EQ(pool.outCount(), 0);
    EXPECT_EQ(pool.idleCount(), pool.createdCount());
    EXPECT_EQ(events.world.queue()->dispatch(0), common::DISPATCH_NO_EVENT);
    put(pool, 2);
    EXPECT_EQ(events.world.queue()->dispatch(0), 1);
  }
  EXPECT_EQ(events.world.drain(), 1);
  EXPECT_EQ(events.handle->referenceCount(), handleRefs);
  EXPECT_EQ(events.app.types.size(), 5u);
}

TYPED_TEST(VELEventMsgPoolTest, CreationTimeIsStampedOnlyWhenConfigured) {
  test::ScopedTestClock clock;
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    typename TypeParam::Pool pool;
    pool.initMsgPool(100, 100, 0, reset);
    typename TypeParam::Msg* m = this->take(pool);
    clock->advanceSec(2);
    EXPECT_EQ(m->getEventAge(), reset ? 2000 : 0);
    this->release(m);
  }
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
