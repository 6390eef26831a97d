// Queue<T> statuses and water marks, DoubleQueue order and counters, on one
// thread. Hand-over between threads is in Queue_concurrency_test.cpp.
#include "foundation/Support/OS/Queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Support/OS/ConditionVariable.h"
#include "foundation/Support/OS/Dispatchable.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "support/TempDir.h"

namespace qmx {
namespace support {
namespace {

class Msg : public ReferenceCounted {
 public:
  Msg(int v, int* live) : value(v), live_(live) { ++*live_; }
  ~Msg() override { --*live_; }
  int value;

 private:
  int* live_;
};

using MsgPtr = SmartPtr<Msg>;

struct StatusRow {
  int line;
  uint32_t max;
  uint32_t low;  // percent; both 0: no marks set
  uint32_t high;
  std::vector<uint32_t> wantPuts;  // status answered by each put
};

TEST(QueueTest, StatusesAnsweredByPut) {
  const StatusRow rows[] = {
      // No maximum: never Full nor Overflow.
      {__LINE__, 0, 0, 0, {4, 4, 4, 4, 4}},
      // Maximum 3, no marks: the fourth put overflows.
      {__LINE__, 3, 0, 0, {4, 4, 16, 32, 32}},
      // 20/80 of 10.
      {__LINE__, 10, 20, 80, {2, 2, 4, 4, 4, 4, 4, 4, 8, 16, 32}},
      // Above 100 percent counts as 100: L = H = 10.
      {__LINE__, 10, 150, 150, {2, 2, 2, 2, 2, 2, 2, 2, 2, 16}},
      // Equal marks below the maximum: above them is HighWaterMark.
      {__LINE__, 4, 50, 50, {2, 2, 8, 16}},
      // 20/80 of 100 from the description: 1..20 low, 21..80 normal,
      // 81..99 high, 100 full (checked at the edges).
      {__LINE__, 100, 20, 80, {}},
  };
  for (const StatusRow& r : rows) {
    SCOPED_TRACE(r.line);
    int live = 0;
    {
      Queue<MsgPtr> q;
      q.init(r.max, false);
      if (r.low || r.high) q.setWaterMarks(r.low, r.high);
      for (size_t i = 0; i < r.wantPuts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.wantPuts[i], uint32_t(q.put(MsgPtr(new Msg(int(i), &live)))));
      }
      if (r.max == 100) {
        std::vector<uint32_t> got;
        for (int i = 1; i <= 100; ++i) got.push_back(q.put(MsgPtr(new Msg(i, &live))));
        EXPECT_EQ(2u, got[0]);
        EXPECT_EQ(2u, got[19]);
        EXPECT_EQ(4u, got[20]);
        EXPECT_EQ(4u, got[79]);
        EXPECT_EQ(8u, got[80]);
        EXPECT_EQ(8u, got[98]);
        EXPECT_EQ(16u, got[99]);
      }
      // Overflowed values were not kept: every live value is in the queue.
      EXPECT_EQ(uint32_t(live), q.getCount());
    }
    EXPECT_EQ(0, live);  // the destructor released what was left
  }
}

TEST(QueueTest, GetOrderStatusAndOverflowKeepsCallerReference) {
  int live = 0;
  Queue<MsgPtr> q;
  q.init(3, false);
  q.init(99, true);  // a second init changes nothing
  EXPECT_EQ(3u, q.getMaxSize());
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.get().isNull());  // empty: a null value, not an error
  for (int i = 0; i < 3; ++i) q.put(MsgPtr(new Msg(i, &live)));
  MsgPtr extra(new Msg(9, &live));
  EXPECT_EQ(Overflow, q.put(extra));
  EXPECT_EQ(1, extra->referenceCount());  // still only ours
  EXPECT_EQ(3u, q.getCount());
  EXPECT_EQ(Full, q.getStatus());

  MsgPtr first = q.get();
  EXPECT_EQ(0, first->value);
  EXPECT_EQ(1, first->referenceCount());  // the queue's copy is gone
  EXPECT_EQ(Normal, q.getStatus());
  EXPECT_EQ(Full, q.getPreviousStatus());
  EXPECT_EQ(1, q.get()->value);
  EXPECT_EQ(2, q.get()->value);
  EXPECT_EQ(Empty, q.getStatus());
  EXPECT_TRUE(q.get().isNull());

  q.put(extra);
  q.put(extra);
  EXPECT_EQ(3, extra->referenceCount());
  q.clear();
  EXPECT_EQ(1, extra->referenceCount());
  EXPECT_EQ(Empty, q.getStatus());
  EXPECT_TRUE(q.empty());
}

TEST(QueueTest, MarksOffAgainRecomputesAtOnce) {
  Queue<int> q;
  q.init(10, true);  // unlocked: the owner would serialise
  q.setWaterMarks(20, 80);
  EXPECT_EQ(LowWaterMark, q.put(1));
  q.setWaterMarks(0, 0);
  EXPECT_EQ(Normal, q.getStatus());
  EXPECT_EQ(1, q.get());
  EXPECT_EQ(0, q.get());  // empty: a default value
}

using QueueDeathTest = test::TempDirTest;

TEST_F(QueueDeathTest, UseBeforeInitIsAnInternalFailure) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::EnvGuard temp("TEMP", tmp_.path().c_str());  // the report goes there
  Queue<int> q;
  EXPECT_FALSE(q.isInitialized());
  EXPECT_DEATH(q.put(1), "QMX_VERIFY\\( isInitialized\\(\\) \\) failed");
  EXPECT_DEATH(q.get(), "QMX_VERIFY\\( isInitialized\\(\\) \\) failed");
}

// --- DoubleQueue

struct Item : KVTSLink0 {
  explicit Item(int v) : value(v) {}
  int value;
};

std::vector<int> drain(DoubleQueue<Item>& q) {
  std::vector<int> out;
  while (Item* i = q.get()) out.push_back(i->value);
  return out;
}

TEST(DoubleQueueTest, BatchOrderAndPutFront) {
  NonReentrantMutex lock;
  DoubleQueue<Item> q(&lock);
  std::vector<Item> items;
  for (int i = 0; i < 8; ++i) items.emplace_back(i);

  EXPECT_EQ(nullptr, q.get());  // empty: null, and still one swap
  EXPECT_EQ(1u, q.getSwaps());

  EXPECT_EQ(1, q.put(&items[0]));  // 1: the consumer needs waking
  EXPECT_EQ(2, q.put(&items[1]));
  EXPECT_EQ(3, q.put(&items[2]));
  EXPECT_EQ(0, q.get()->value);  // the consumer now holds 1, 2
  EXPECT_EQ(2, q.consumerCount());
  EXPECT_EQ(0, q.producerCount());
  EXPECT_EQ(1, q.put(&items[3]));
  EXPECT_EQ(2, q.put(&items[4]));
  EXPECT_EQ(3, q.put_front(&items[5]));  // ahead of 3 and 4, behind 1 and 2
  EXPECT_EQ((std::vector<int>{1, 2, 5, 3, 4}), drain(q));
  // One swap per batch, plus the one that found both lists empty.
  EXPECT_EQ(4u, q.getSwaps());
  EXPECT_EQ(0u, q.getWaits());
}

// Reading ahead sees the consumer's list only, in get()'s order, and takes
// nothing: what producers put since the last swap is not seen until then.
TEST(DoubleQueueTest, PeekReadsTheConsumersListAheadWithoutTaking) {
  NonReentrantMutex lock;
  DoubleQueue<Item> q(&lock);
  std::vector<Item> items;
  for (int i = 0; i < 5; ++i) items.emplace_back(i);
  EXPECT_EQ(nullptr, q.peek());  // nothing swapped over yet
  for (int i = 0; i < 3; ++i) q.put(&items[size_t(i)]);
  EXPECT_EQ(nullptr, q.peek());  // still the producers'
  EXPECT_EQ(0, q.get()->value);
  q.put(&items[3]);
  ASSERT_NE(nullptr, q.peek());
  EXPECT_EQ(1, q.peek()->value);
  ASSERT_NE(nullptr, q.peekAfter(q.peek()));
  EXPECT_EQ(2, q.peekAfter(q.peek())->value);
  EXPECT_EQ(nullptr, q.peekAfter(&items[2]));  // 3 is on the producers' list
  EXPECT_EQ(2, q.consumerCount());
  EXPECT_EQ((std::vector<int>{1, 2, 3}), drain(q));
  EXPECT_EQ(nullptr, q.peek());
}

TEST(DoubleQueueTest, PutAllAppendsAListInOrderInOneStep) {
  NonReentrantMutex lock;
  DoubleQueue<Item> q(&lock);
  std::vector<Item> items;
  for (int i = 0; i < 6; ++i) items.emplace_back(i);
  KVTSLinkList<Item, KVTSLink0> list;
  EXPECT_EQ(0, q.putAll(&list));  // an empty list adds nothing
  EXPECT_EQ(1, q.put(&items[0]));
  for (int i = 1; i < 4; ++i) list.appendItem(&items[size_t(i)]);
  EXPECT_EQ(4, q.putAll(&list));  // behind what producers put before
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(0, q.get()->value);
  list.appendItem(&items[4]);
  list.appendItem(&items[5]);
  EXPECT_EQ(2, q.putAll(&list));  // the consumer's 1, 2, 3 stay ahead
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), drain(q));
}

TEST(DoubleQueueTest, DestructionUnlinksWithoutDestroying) {
  NonReentrantMutex lock;
  Item a(1), b(2), c(3);
  {
    DoubleQueue<Item> q(&lock);
    q.put(&a);
    q.put(&b);
    q.get();    // b in the consumer list
    q.put(&c);  // c in the producer list
  }
  // The items are still usable (and a second queue may take them).
  DoubleQueue<Item> again(&lock);
  again.put(&c);
  again.put(&b);
  EXPECT_EQ((std::vector<int>{3, 2}), drain(again));
}

class FlagDispatchable : public Dispatchable {
 public:
  bool active = true;
  bool isActive() const override { return active; }
};

struct Event : KVTSLink0 {
  int value = 0;
};

TEST(DoubleQueueTest, TimedGetWaitsOnlyWhenItShould) {
  ConditionVariable cv;
  FlagDispatchable d;
  DoubleQueue<Event, ConditionVariable> q(&cv, &d);
  Event e;
  e.value = 7;

  EXPECT_EQ(nullptr, q.get(0));  // 0: never waits
  EXPECT_EQ(0u, q.getWaits());

  EXPECT_EQ(nullptr, q.get(10));  // active, empty: one wait, nobody signals
  EXPECT_EQ(1u, q.getWaits());

  d.active = false;
  EXPECT_EQ(nullptr, q.get(-1));  // deactivated: no wait, even without limit
  EXPECT_EQ(1u, q.getWaits());

  d.active = true;
  q.put(&e);
  EXPECT_EQ(&e, q.get(-1));  // something queued: no wait
  EXPECT_EQ(1u, q.getWaits());
  EXPECT_EQ(4u, q.getSwaps());

  DoubleQueue<Event, ConditionVariable> noOwner(&cv);  // no dispatchable: counts as active
  EXPECT_EQ(nullptr, noOwner.get(5));
  EXPECT_EQ(1u, noOwner.getWaits());
}

}  // namespace
}  // namespace support
}  // namespace qmx
