// Handles and the handle table: validation, pooling and reuse, clean-up,
// activity and deactivation.
#include "events/Event/Impl/HandleTableImpl.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "EventTestSupport.h"
#include "events/Event/ComplEvent.h"
#include "support/TestClock.h"

namespace qmx {
namespace test {
namespace {

using common::Handle;
using common::HandleTableImpl;

class HandleTest : public ::testing::Test {
 protected:
  HandleTest() : table(HandleTable::acquire()) {}
  HandleTableImpl& impl() { return static_cast<HandleTableImpl&>(*table); }

  ScopedTestClock clock;  // pool times read this clock
  SmartPtr<HandleTable> table;
  TestHandler handler;
  RecordingClient client;
};

TEST_F(HandleTest, ValidateAcceptsOnlyARegistrationInProgress) {
  SmartPtr<HandleSetInt> live = openStream(*table, client, handler);
  SmartPtr<HandleSetInt> inactive = openStream(*table, client, handler);
  inactive->setInactive();
  SmartPtr<HandleSetInt> released = openStream(*table, client, handler);
  Handle* releasedValue = released->getApplicationHandle();
  released.release();

  SmartPtr<HandleTable> other = HandleTable::acquire();
  SmartPtr<HandleSetInt> foreign = other->acquireHandle();

  struct Row {
    int line;
    Handle* value;
    HandleInt* expected;
  };
  const Row rows[] = {
      {__LINE__, nullptr, nullptr},
      {__LINE__, live->getApplicationHandle(), live.get()},
      {__LINE__, inactive->getApplicationHandle(), inactive.get()},  // still open
      {__LINE__, releasedValue, nullptr},                            // retained in the pool
      {__LINE__, foreign->getApplicationHandle(), nullptr},          // another table's
      // The object's own address is not an application value; nor is junk.
      {__LINE__, static_cast<Handle*>(live.get()), nullptr},
      {__LINE__, reinterpret_cast<Handle*>(uintptr_t(0x1234567)), nullptr},
      {__LINE__, reinterpret_cast<Handle*>(~uintptr_t(7)), nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    SmartPtr<HandleInt> got = table->validateHandle(r.value);
    EXPECT_EQ(got.get(), r.expected);
  }
  EXPECT_EQ(other->validateHandle(foreign->getApplicationHandle()).get(), foreign.get());
  // The base table knows no handles.
}

TEST_F(HandleTest, StaleValueIsRefusedAfterTheObjectIsReused) {
  SmartPtr<HandleSetInt> first = openStream(*table, client, handler);
  HandleInt* object = first.get();
  Handle* oldValue = first->getApplicationHandle();
  first.release();

  // Released a second ago: not handed out again.
  clock->advanceSec(1);
  SmartPtr<HandleSetInt> second = table->acquireHandle();
  EXPECT_NE(second.get(), object);
  second.release();

  // With the defaults the oldest retained handle is reused 80 s after release.
  clock->advanceSec(80);
  SmartPtr<HandleSetInt> reused = table->acquireHandle();
  ASSERT_EQ(reused.get(), object);
  EXPECT_NE(reused->getApplicationHandle(), oldValue);
  EXPECT_TRUE(table->validateHandle(oldValue).isNull());
  EXPECT_EQ(table->validateHandle(reused->getApplicationHandle()).get(), object);
}

TEST_F(HandleTest, ReusedHandleKeepsOnlyTheFieldsCleanUpKeeps) {
  SmartPtr<HandleSetInt> h = openStream(*table, client, handler);
  QueueHolder q;
  int closure = 7, internalClosure = 8;
  h->setClosure(&closure);
  h->setInternalClosure(&internalClosure);
  h->setEventQueueInt(SmartPtr<EventQueueInt>(q.queue));
  h->setInterestSpec(TestSpec(120));
  h->setIsInternal(true);
  h->setMDHandle();
  h->setWantsCompletionEvents();
  h->setPauseRequested(true);
  h->setClientChannelID(42);
  h->setIndicationMask(0x5);
  h->setDomainType(6);
  h->setRequestFlags(0x30);
  h->setPriorityClass(3);
  h->setPriorityCount(9);
  h->setItemName(common::QMX_String("IBM.N"));
  h->setVersion(14, 1);
  HandleInt* object = h.get();
  h.release();
  EXPECT_FALSE(q.queue->hasActiveEventStreams());  // the queue reference went with it

  clock->advanceSec(81);
  SmartPtr<HandleSetInt> r = table->acquireHandle();
  ASSERT_EQ(r.get(), object);
  // Reset by clean-up.
  EXPECT_TRUE(r->getEventQueueInt() == nullptr);
  EXPECT_TRUE(r->getEventSourceHandler() == nullptr);
  EXPECT_TRUE(r->getInternalClosure() == nullptr);
  EXPECT_EQ(r->getInterestSpecType(), 0);
  EXPECT_FALSE(r->isInternalHandle());
  EXPECT_FALSE(r->wantsCompletionEvent());
  EXPECT_FALSE(r->getPauseRequested());
  EXPECT_FALSE(r->needsCopyLynxMsg());
  EXPECT_EQ(r->getDomainType(), 0);
  EXPECT_EQ(r->getRequestFlags(), 0);
  EXPECT_EQ(r->getPriorityClass(), 1);
  EXPECT_EQ(r->getPriorityCount(), 1u);
  // Kept for the next user to overwrite.
  EXPECT_EQ(&r->getClient(), &client);
  EXPECT_EQ(r->getClosure(), &closure);
  EXPECT_EQ(r->getClientChannelID(), 42);
  EXPECT_EQ(r->getIndicationMask(), 0x5);
  EXPECT_STREQ(r->getItemName().c_str(), "IBM.N");
  EXPECT_EQ(r->getMajorVersion(), 14);
  EXPECT_EQ(r->getMinorVersion(), 1);
  // Renewed: its own flag is set again, but without a handler it is not
  // active; the market-data mark was kept.
  r->setEventSourceHandler(&handler);
  EXPECT_TRUE(r->isActive());
  handler.setUnsubscribed();
  EXPECT_FALSE(r->isActive());
  handler.setSubscribed();
}

TEST_F(HandleTest, ShorterKeepTimeReusesAtFourFifths) {
  table->setTimeToKeepHandlesActive(1000);
  SmartPtr<HandleSetInt> h = table->acquireHandle();
  HandleInt* object = h.get();
  h.release();
  clock->advanceMs(799);
  SmartPtr<HandleSetInt> early = table->acquireHandle();
  EXPECT_NE(early.get(), object);
  clock->advanceMs(1);
  SmartPtr<HandleSetInt> due = table->acquireHandle();
  EXPECT_EQ(due.get(), object);
  // Values the pool cannot work with change nothing.
  table->setTimeToKeepHandlesActive(4);
  table->setTimeToKeepHandlesActive(-1);
}

TEST_F(HandleTest, FreedHandlesAreRefusedWithoutBeingRead) {
  table->setTimeToKeepHandlesActive(1000);
  std::vector<Handle*> values;
  {
    std::vector<SmartPtr<HandleSetInt>> held;
    for (int i = 0; i < 510; ++i) {
      held.push_back(table->acquireHandle());
      values.push_back(held.back()->getApplicationHandle());
    }
  }
  EXPECT_EQ(impl().retainedCount(), 510);
  clock->advanceMs(6000);  // past the keep time and the collection interval
  SmartPtr<HandleSetInt> trigger = table->acquireHandle();  // reuses one, collects
  EXPECT_EQ(impl().retainedCount(), 500);
  // Ten handle objects are gone; their values (and every other old value)
  // are refused. ASan reports any read of a freed handle here.
  for (Handle* v : values) EXPECT_TRUE(table->validateHandle(v).isNull());
}

// A table nobody acquires from or releases to any more (q dropped its
// universe and stays idle) still lets go of its expired handles through its
// idle passes, a bounded slice each, down to the 500 it keeps; before their
// time none goes.
TEST_F(HandleTest, IdlePassesFreeExpiredHandlesASliceAtATime) {
  table->setTimeToKeepHandlesActive(1000);
  constexpr int kReleased = 500 + 2 * support::RecyclableMgr::kMaxDestroyedPerPass + 100;
  {
    std::vector<SmartPtr<HandleSetInt>> held;
    for (int i = 0; i < kReleased; ++i) held.push_back(table->acquireHandle());
  }
  EXPECT_EQ(table->collectIdle(), 0);
  clock->advanceMs(6000);  // past the keep time and the collection interval
  int freed = 0;
  int passes = 0;
  for (int n = table->collectIdle(); n > 0; n = table->collectIdle(), ++passes) {
    EXPECT_LE(n, support::RecyclableMgr::kMaxDestroyedPerPass);
    freed += n;
  }
  EXPECT_EQ(freed, kReleased - 500);
  EXPECT_EQ(impl().retainedCount(), 500);
  EXPECT_GT(passes, 1);
}

TEST_F(HandleTest, HandlesKeepTheirTableAlive) {
  SmartPtr<HandleTable> t = HandleTable::acquire();
  SmartPtr<HandleSetInt> h = t->acquireHandle();
  Handle* value = h->getApplicationHandle();
  EXPECT_EQ(t->referenceCount(), 2);
  HandleTable* raw = t.get();
  t.release();
  EXPECT_EQ(raw->validateHandle(value).get(), h.get());
  h.release();  // last user: table and retained handles are freed (ASan checks)
}

TEST_F(HandleTest, SecondReleaseIsIgnored) {
  SmartPtr<HandleSetInt> h = table->acquireHandle();
  HandleSetInt* raw = h.get();
  h.release();
  int retained = impl().retainedCount();
  raw->dispose();  // a stray release of a retained handle
  EXPECT_EQ(impl().retainedCount(), retained);
  EXPECT_EQ(table->referenceCount(), 1);
}

TEST_F(HandleTest, IsActiveTruthTable) {
  struct Row {
    int line;
    bool flag, sourceActive, subscribed, marketData, expected;
  };
  const Row rows[] = {
      {__LINE__, true, true, true, false, true},
      {__LINE__, false, true, true, false, false},
      {__LINE__, true, false, true, false, false},
      {__LINE__, true, true, false, false, true},  // not market data: ignores it
      {__LINE__, true, true, false, true, false},
      {__LINE__, true, true, true, true, true},
      {__LINE__, true, false, true, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    TestHandler hd;
    SmartPtr<HandleSetInt> h = openStream(*table, client, hd);
    if (!r.flag) h->setInactive();
    if (!r.sourceActive) hd.setEventSourceInactive();
    if (!r.subscribed) hd.setUnsubscribed();
    if (r.marketData) h->setMDHandle();
    EXPECT_EQ(h->isActive(), r.expected);
  }
  SmartPtr<HandleSetInt> noHandler = table->acquireHandle();
  EXPECT_FALSE(noHandler->isActive());
}

// The threads an event passes through read the handle (through its vtable
// pointer first) while the event's maker and its last holder change the
// count: the count must not share the vtable pointer's cache line.
TEST_F(HandleTest, TheCountHasACacheLineOfItsOwn) {
  SmartPtr<HandleSetInt> h = openStream(*table, client, handler);
  const auto object = reinterpret_cast<uintptr_t>(static_cast<HandleInt*>(h.get()));
  const auto count = reinterpret_cast<uintptr_t>(static_cast<support::ReferenceCounted*>(h.get()));
  EXPECT_EQ(object % 64, 0u);
  EXPECT_GE(count - object, 64u);
}

TEST_F(HandleTest, InternalAndQueueDecideNeedsCopy) {
  SmartPtr<HandleSetInt> h = table->acquireHandle();
  h->setIsInternal(true);
  EXPECT_TRUE(h->isInternalHandle());
  EXPECT_TRUE(h->needsCopyLynxMsg());
  QueueHolder q;
  h->setEventQueueInt(SmartPtr<EventQueueInt>(q.queue));
  EXPECT_FALSE(h->isInternalHandle());
  EXPECT_TRUE(h->needsCopyLynxMsg());
  EXPECT_TRUE(q.queue->hasActiveEventStreams());
  h->setIsInternal(false);
  EXPECT_TRUE(h->needsCopyLynxMsg());
  h->setEventQueueInt(SmartPtr<EventQueueInt>());
  EXPECT_FALSE(h->needsCopyLynxMsg());
  EXPECT_FALSE(q.queue->hasActiveEventStreams());
}

TEST_F(HandleTest, EqualityIsIdentity) {
  SmartPtr<HandleSetInt> a = table->acquireHandle();
  SmartPtr<HandleSetInt> b = table->acquireHandle();
  EXPECT_TRUE(*a == *a);
  EXPECT_FALSE(*a == *b);
}

TEST_F(HandleTest, InterestSpecIsClonedAndReplaced) {
  SmartPtr<HandleSetInt> h = table->acquireHandle();
  TestSpec spec(109);
  h->setInterestSpec(spec);
  EXPECT_NE(&h->getInterestSpec(), &spec);
  EXPECT_EQ(h->getInterestSpecType(), 109);
  h->setInterestSpec(h->getInterestSpec());  // its own clone
  EXPECT_EQ(h->getInterestSpecType(), 109);
  h->setInterestSpec(TestSpec(201));
  EXPECT_EQ(h->getInterestSpec().getInterestSpecType(), 201);
}

// deactivate(): with or without the wish for completion events, with or
// without a queue.
TEST_F(HandleTest, DeactivateSendsCompletionOnlyWhenWanted) {
  for (bool wants : {false, true}) {
    for (bool withQueue : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "wants " << wants << " queue " << withQueue);
      RecordingClient c;
      QueueHolder q;
      SmartPtr<HandleSetInt> h =
          openStream(*table, c, handler, withQueue ? q.queue : nullptr, wants);
      h->deactivate();
      EXPECT_FALSE(h->isActive());
      size_t direct = c.types.size();
      EXPECT_EQ(direct, wants && !withQueue ? 1u : 0u);
      int32_t r = q.queue->dispatch(0);
      EXPECT_EQ(r, wants && withQueue ? 0 : common::DISPATCH_NO_EVENT);
      if (wants) {
        ASSERT_EQ(c.types.size(), 1u);
        EXPECT_EQ(c.types[0], common::COMPL_EVENT_TYPE);
        EXPECT_EQ(c.handles[0], h.get());
      } else {
        EXPECT_TRUE(c.types.empty());
      }
    }
  }
}

TEST_F(HandleTest, DirectCompletionSurvivesAClientClone) {
  RecordingClient c;
  c.keepClones = true;
  SmartPtr<HandleSetInt> h = openStream(*table, c, handler, nullptr, true);
  int32_t before = h->referenceCount();
  h->deactivate();
  ASSERT_EQ(c.kept.size(), 1u);
  // The clone is still a live completion event naming the handle (ASan
  // would report a use after free here if it had been deleted).
  EXPECT_EQ(c.kept[0]->getEventType(), common::COMPL_EVENT_TYPE);
  EXPECT_EQ(c.kept[0]->getHandleInt(), h.get());
  EXPECT_TRUE(c.kept[0]->isLastEventFromEventStream());
  EXPECT_EQ(h->referenceCount(), before + 1);
  c.releaseKept();
  EXPECT_EQ(h->referenceCount(), before);
}

TEST_F(HandleTest, DirectCompletionToAThrowingClientLeaksNothing) {
  RecordingClient c;
  c.throwOnEvent = true;
  SmartPtr<HandleSetInt> h = openStream(*table, c, handler, nullptr, true);
  int32_t before = h->referenceCount();
  EXPECT_THROW(h->deactivate(), std::runtime_error);
  EXPECT_EQ(h->referenceCount(), before);  // the message and its reference are gone
}

}  // namespace
}  // namespace test
}  // namespace qmx
