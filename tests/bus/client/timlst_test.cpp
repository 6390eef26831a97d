// The timer list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/client/qzprivate.h"
#include "support/TestClock.h"

namespace {

struct Fixture : ::testing::Test {
  qmx::test::ScopedTestClock clock;
  qz_TimerList* list = nullptr;
  std::vector<std::string> fired;
  std::vector<int> updates;  // delay in ms, -1 for null
  void SetUp() override {
    ASSERT_EQ(_qz_timLst_Create(&list, 256), 0);
    _qz_timLst_SetUpdateProc(
        list,
        [](void* u, qz_TimerList*, const qz_Time* d) {
          static_cast<Fixture*>(u)->updates.push_back(d ? d->seconds * 1000 + d->milliseconds : -1);
        },
        this);
  }
  void TearDown() override {
    if (list) _qz_timLst_Destroy(list);
  }
  struct Tag {
    Fixture* f;
    std::string name;
  };
  std::vector<std::unique_ptr<Tag>> tags;
  static void record(void*, void* closure, int kind, void*) {
    Tag* t = static_cast<Tag*>(closure);
    EXPECT_EQ(kind, QZEVM_TIMER);
    t->f->fired.push_back(t->name);
  }
  qz_Timer* add(uint32_t ms, const std::string& name, bool repeat = false,
                qzevm_Callback cb = record) {
    tags.push_back(std::make_unique<Tag>(Tag{this, name}));
    qz_Timer* t = nullptr;
    int rc = repeat ? _qz_timLst_AddRepeatingTimer(&t, list, nullptr, ms, cb, tags.back().get())
                    : _qz_timLst_AddTimer(&t, list, nullptr, ms, cb, tags.back().get());
    EXPECT_EQ(rc, 0);
    return t;
  }
  int check() {
    qz_Time d;
    return _qz_timLst_CheckTimers(list, &d);
  }
};

TEST_F(Fixture, EqualExpiriesFireInInsertionOrder) {
  add(10, "a");
  add(10, "b");
  add(10, "c");
  add(5, "first");
  clock->advanceMs(11);
  EXPECT_EQ(check(), QZ_TIMLST_EMPTY);
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "a", "b", "c"}));
}

TEST_F(Fixture, DueOnlyStrictlyAfterExpiry) {
  add(0, "zero");
  check();
  EXPECT_TRUE(fired.empty());
  clock->advanceMs(1);
  check();
  EXPECT_EQ(fired.size(), 1u);
}

TEST_F(Fixture, RepeatingTimerDriftsByLateness) {
  uint32_t offset = 0;
  _qz_timLst_SetFireOffsetAddr(list, &offset);
  add(100, "r", true);
  clock->advanceMs(130);
  qz_Time d;
  ASSERT_EQ(_qz_timLst_CheckTimers(list, &d), 0);
  EXPECT_EQ(offset, 30u);  // due after 100, checked at 130
  EXPECT_EQ(d.seconds * 1000 + d.milliseconds, 100);
  clock->advanceMs(99);
  check();
  EXPECT_EQ(fired.size(), 1u);
  clock->advanceMs(2);
  check();
  EXPECT_EQ(fired.size(), 2u);
}

TEST_F(Fixture, UpdateProcedureFollowsTheHead) {
  add(100, "a");
  EXPECT_EQ(updates, (std::vector<int>{100}));
  qz_Timer* later = add(200, "b");
  EXPECT_EQ(updates.size(), 1u);  // not the earliest
  qz_Timer* early = add(50, "c");
  EXPECT_EQ(updates.back(), 50);
  ASSERT_EQ(_qz_timLst_RemoveTimer(list, later), 0);
  EXPECT_EQ(updates.size(), 2u);
  ASSERT_EQ(_qz_timLst_RemoveTimer(list, early), 0);
  EXPECT_EQ(updates.back(), 100);
  qz_Timer* only = list->timers[0];
  ASSERT_EQ(_qz_timLst_RemoveTimer(list, only), 0);
  EXPECT_EQ(updates.back(), -1);
  EXPECT_EQ(_qz_timLst_RemoveTimer(list, nullptr), QZ_TIMLST_INVALID_TIMER);
}

TEST_F(Fixture, CallbacksRemovingTimersOfTheSameCheck) {
  struct Ctx {
    Fixture* f;
    qz_Timer* victim;
  };
  static Ctx ctx;
  ctx.f = this;
  auto killer = [](void*, void*, int, void*) {
    ctx.f->fired.push_back("killer");
    EXPECT_EQ(_qz_timLst_RemoveTimer(ctx.f->list, ctx.victim), 0);
  };
  qz_Timer* k = nullptr;
  ASSERT_EQ(_qz_timLst_AddTimer(&k, list, nullptr, 5, killer, nullptr), 0);
  ctx.victim = add(6, "victim", true);
  clock->advanceMs(10);
  check();
  EXPECT_EQ(fired, (std::vector<std::string>{"killer"}));
  EXPECT_EQ(list->count, 0);
}

TEST_F(Fixture, OneShotIdEndsWhenItsCallbackIsEntered) {
  static Fixture* self;
  static qz_Timer* me;
  self = this;
  auto resetSelf = [](void*, void*, int, void* id) {
    me = static_cast<qz_Timer*>(id);
    EXPECT_EQ(_qz_timLst_ResetTimer(self->list, me, 10), QZ_TIMLST_INVALID_TIMER);
    EXPECT_EQ(_qz_timLst_RemoveTimer(self->list, me), 0);  // tolerated: freed after the call
    EXPECT_EQ(_qz_timLst_RemoveTimer(self->list, me), QZ_TIMLST_INVALID_TIMER);
  };
  qz_Timer* t;
  ASSERT_EQ(_qz_timLst_AddTimer(&t, list, nullptr, 1, resetSelf, nullptr), 0);
  clock->advanceMs(5);
  check();
  EXPECT_EQ(me, t);
}

TEST_F(Fixture, GrowsFrom256To384) {
  for (int i = 0; i < 256; i++) add(1000 + i, "t");
  EXPECT_EQ(list->capacity, 256);
  add(5, "t");
  EXPECT_EQ(list->capacity, 384);
  EXPECT_EQ(list->count, 257);
  EXPECT_EQ(list->timers[0]->expiryMilliseconds % 1000,
            (list->timers[1]->expiryMilliseconds + 1000 - 995) % 1000);
}

TEST_F(Fixture, CancelledListFiresNothing) {
  add(1, "a");
  updates.clear();
  ASSERT_EQ(_qz_timLst_CancelTimers(list), 0);
  clock->advanceMs(5);
  check();
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(updates.empty());
}

TEST_F(Fixture, ResetMovesAndKeepsRepeat) {
  qz_Timer* a = add(100, "a", true);
  add(50, "b");
  ASSERT_EQ(_qz_timLst_ResetTimer(list, a, 10), 0);
  EXPECT_EQ(list->timers[0], a);
  EXPECT_EQ(a->repeat, 10u);
  clock->advanceMs(11);
  check();
  EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
  EXPECT_EQ(list->timers[0], a);  // back in the list, repeating
}

}  // namespace
