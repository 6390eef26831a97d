// Reference counting, SmartPtr and StockedPtr on one thread; cross-thread
// copies and releases are in Queue_concurrency_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Support/OS/EventQueueInt.h"
#include "foundation/Support/OS/ReferenceCounted.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/OS/StockedPtr.h"

namespace qmx {
namespace support {
namespace {

// Counts its destructions in a log the test owns.
class Tracked : public ReferenceCounted {
 public:
  Tracked(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  ~Tracked() override { log_->push_back("destroyed " + name_); }
  const std::string& name() const { return name_; }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

class Derived : public Tracked {
 public:
  using Tracked::Tracked;
};

TEST(SmartPtrTest, CountsHoldersAndDisposesOnce) {
  std::vector<std::string> log;
  Tracked* raw = new Tracked(&log, "a");
  EXPECT_EQ(0, raw->referenceCount());
  {
    SmartPtr<Tracked> p(raw);
    EXPECT_EQ(1, raw->referenceCount());
    SmartPtr<Tracked> copy(p);
    EXPECT_EQ(2, raw->referenceCount());
    SmartPtr<Tracked> moved(std::move(copy));
    EXPECT_TRUE(copy.isNull());
    EXPECT_EQ(2, raw->referenceCount());
    SmartPtr<Tracked> assigned;
    assigned = p;
    EXPECT_EQ(3, raw->referenceCount());
    assigned.release();
    EXPECT_TRUE(assigned.isNull());
    EXPECT_FALSE(static_cast<bool>(assigned));
    EXPECT_EQ(2, raw->referenceCount());
    EXPECT_EQ("a", p->name());
    EXPECT_EQ(raw, &*p);
    EXPECT_EQ(raw, p.get());
    EXPECT_TRUE(p == moved);
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(std::vector<std::string>{"destroyed a"}, log);
}

TEST(SmartPtrTest, SelfAssignmentKeepsObjectAndCount) {
  std::vector<std::string> log;
  SmartPtr<Tracked> p(new Tracked(&log, "a"));
  SmartPtr<Tracked>& alias = p;
  p = alias;
  EXPECT_EQ(1, p->referenceCount());
  p = p.get();  // the same object through a raw pointer: still one holder
  EXPECT_EQ(1, p->referenceCount());
  p = std::move(alias);
  EXPECT_FALSE(p.isNull());
  EXPECT_EQ(1, p->referenceCount());
  EXPECT_TRUE(log.empty());
}

TEST(SmartPtrTest, NullPointers) {
  SmartPtr<Tracked> a;
  SmartPtr<Tracked> b(nullptr);
  SmartPtr<Tracked> c(static_cast<Tracked*>(nullptr));
  a = b;
  a = nullptr;
  c.release();
  EXPECT_TRUE(a.isNull() && b.isNull() && c.isNull());
}

TEST(SmartPtrTest, ConvertsToBase) {
  std::vector<std::string> log;
  {
    SmartPtr<Derived> d(new Derived(&log, "d"));
    SmartPtr<Tracked> base(d);
    SmartPtr<ReferenceCounted> root(d);
    EXPECT_EQ(3, d->referenceCount());
  }
  EXPECT_EQ(std::vector<std::string>{"destroyed d"}, log);
}

// A singly linked chain held only through its `next` pointers.
class Node : public ReferenceCounted {
 public:
  explicit Node(int* live) : live_(live) { ++*live_; }
  ~Node() override { --*live_; }
  SmartPtr<Node> next;
  int value = 0;

 private:
  int* live_;
};

// Walking a chain with p = p->next drops the node that holds `next` while
// `next` is being read; with the old order (release, then acquire) this is a
// use after free that AddressSanitizer reports.
TEST(SmartPtrTest, AdvanceAlongChainHeldOnlyByItself) {
  int live = 0;
  SmartPtr<Node> head(new Node(&live));
  Node* tail = head.get();
  for (int i = 1; i < 5; ++i) {
    tail->next = new Node(&live);
    tail = tail->next.get();
    tail->value = i;
  }
  ASSERT_EQ(5, live);
  SmartPtr<Node> p = head;
  head.release();
  int expected = 0;
  while (!p.isNull()) {
    EXPECT_EQ(expected++, p->value);
    p = p->next;  // the last holder of the current node
    EXPECT_EQ(5 - expected, live);
  }
  EXPECT_EQ(0, live);
}

TEST(SmartPtrTest, MoveAlongChainHeldOnlyByItself) {
  int live = 0;
  SmartPtr<Node> p(new Node(&live));
  p->next = new Node(&live);
  p = std::move(p->next);
  EXPECT_EQ(1, live);
  p = std::move(p->next);  // null next
  EXPECT_EQ(0, live);
}

// A pooled object returns itself to its pool instead of being deleted.
class Pooled : public ReferenceCounted {
 public:
  explicit Pooled(std::vector<Pooled*>* pool) : pool_(pool) {}
  void dispose() override { pool_->push_back(this); }

 private:
  std::vector<Pooled*>* pool_;
};

TEST(SmartPtrTest, LastHolderCallsDispose) {
  std::vector<Pooled*> pool;
  Pooled obj(&pool);
  {
    SmartPtr<Pooled> a(&obj);
    SmartPtr<Pooled> b = a;
  }
  ASSERT_EQ(1u, pool.size());
  EXPECT_EQ(&obj, pool[0]);
  EXPECT_EQ(0, obj.referenceCount());
}

// ReferenceCounted as the second base of a class.
class Payload {
 public:
  virtual ~Payload() = default;
  int data = 42;
};
class SecondBase : public Payload, public ReferenceCounted {
 public:
  explicit SecondBase(bool* gone) : gone_(gone) {}
  ~SecondBase() override { *gone_ = true; }

 private:
  bool* gone_;
};

TEST(SmartPtrTest, ReferenceCountedAsSecondBase) {
  bool gone = false;
  {
    SmartPtr<SecondBase> p(new SecondBase(&gone));
    SmartPtr<ReferenceCounted> rc(p);
    EXPECT_EQ(2, rc->referenceCount());
  }
  EXPECT_TRUE(gone);
}

// Stand-in event queue: records what its own release does with the count.
class QueueDouble : public EventQueueInt {
 public:
  explicit QueueDouble(std::vector<std::string>* log) : log_(log) {}
  void decrementCount() override {
    int32_t now = decrementReference();
    if (now == 1) log_->push_back("wake");
    if (now == 0) {
      log_->push_back("dispose");
      dispose();
    }
  }
  ~QueueDouble() override { log_->push_back("destroyed"); }

 private:
  std::vector<std::string>* log_;
};

class QueueDoubleImpl : public QueueDouble {
 public:
  using QueueDouble::QueueDouble;
};

TEST(SmartPtrTest, EventQueueReleasesThroughDecrementCount) {
  std::vector<std::string> log;
  {
    SmartPtr<EventQueueInt> a(new QueueDouble(&log));
    SmartPtr<EventQueueInt> b(a);
    SmartPtr<EventQueueInt> c(a);
    c.release();  // 3 -> 2: nothing
    EXPECT_TRUE(log.empty());
    b.release();  // 2 -> 1: waiters woken
    EXPECT_EQ(std::vector<std::string>{"wake"}, log);
  }
  EXPECT_EQ((std::vector<std::string>{"wake", "dispose", "destroyed"}), log);

  log.clear();
  { SmartPtr<QueueDoubleImpl> derived(new QueueDoubleImpl(&log)); }
  EXPECT_EQ((std::vector<std::string>{"dispose", "destroyed"}), log);
}

// Counts its disposals; lives in the test's storage.
class Disposals : public ReferenceCounted {
 public:
  void dispose() override { ++count; }
  int count = 0;
};

// A holder hands out n references, then it and the references go in either
// order. The count is always the holder's own, its stock and the references
// out; the stock is refilled a whole batch at a time, only when empty; the
// object is disposed once, by whichever lets go last.
TEST(StockedPtrTest, HandsOutOfABatchAndGivesTheRestBackInOneStep) {
  constexpr int32_t kBatch = StockedPtr<Disposals>::kBatch;
  struct Case {
    int32_t handedOut;
    bool holderFirst;
  } cases[] = {{0, false}, {1, false},          {1, true},          {kBatch, false},
               {kBatch, true}, {kBatch + 1, false}, {kBatch + 1, true}, {2 * kBatch + 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.handedOut << (c.holderFirst ? " holder first" : ""));
    Disposals object;
    StockedPtr<Disposals> holder(&object);
    EXPECT_EQ(object.referenceCount(), 1);
    EXPECT_EQ(holder.stock(), 0);
    std::vector<SmartPtr<Disposals>> out;
    for (int32_t i = 1; i <= c.handedOut; ++i) {
      out.push_back(i % 2 ? holder.share() : SmartPtr<Disposals>::adopt(holder.handOut()));
      ASSERT_EQ(out.back().get(), &object);
      const int32_t batches = (i + kBatch - 1) / kBatch;
      ASSERT_EQ(holder.stock(), batches * kBatch - i);
      ASSERT_EQ(object.referenceCount(), 1 + batches * kBatch);
    }
    if (c.holderFirst) {
      holder.release();
      EXPECT_TRUE(holder.isNull());
      EXPECT_EQ(object.referenceCount(), c.handedOut);
    }
    while (!out.empty()) {
      EXPECT_EQ(object.count, 0);
      out.pop_back();
    }
    if (!c.holderFirst) {
      EXPECT_EQ(object.referenceCount(), 1 + holder.stock());
      EXPECT_EQ(object.count, 0);
      holder.release();
    }
    EXPECT_EQ(object.referenceCount(), 0);
    EXPECT_EQ(object.count, 1);
    holder.release();  // empty: nothing more
    EXPECT_EQ(object.count, 1);
  }
}

// A copy is a holder of its own without stock; a move carries the stock;
// letting go of an object by assignment gives its stock back with the own
// reference; assigning the object already held changes nothing.
TEST(StockedPtrTest, CopiesStartWithoutStockAndMovesCarryIt) {
  Disposals a, b;
  StockedPtr<Disposals> p(&a);
  SmartPtr<Disposals> taken = p.share();
  EXPECT_EQ(a.referenceCount(), 1 + StockedPtr<Disposals>::kBatch);
  StockedPtr<Disposals> copy(p);
  EXPECT_EQ(copy.stock(), 0);
  EXPECT_EQ(a.referenceCount(), 2 + StockedPtr<Disposals>::kBatch);
  StockedPtr<Disposals> moved(std::move(p));
  EXPECT_TRUE(p.isNull());
  EXPECT_EQ(p.stock(), 0);
  EXPECT_EQ(moved.stock(), StockedPtr<Disposals>::kBatch - 1);
  moved = copy;  // the same object: the stock stays
  EXPECT_EQ(moved.stock(), StockedPtr<Disposals>::kBatch - 1);
  StockedPtr<Disposals>& alias = moved;
  moved = std::move(alias);
  EXPECT_EQ(moved.stock(), StockedPtr<Disposals>::kBatch - 1);
  EXPECT_EQ(a.referenceCount(), 2 + StockedPtr<Disposals>::kBatch);
  StockedPtr<Disposals> other(&b);
  moved = other;  // a's own reference and stock go back in one step
  EXPECT_EQ(moved.stock(), 0);
  EXPECT_EQ(a.referenceCount(), 2);  // copy and taken
  EXPECT_EQ(b.referenceCount(), 2);
  copy = std::move(other);
  EXPECT_EQ(a.referenceCount(), 1);
  taken.release();
  EXPECT_EQ(a.count, 1);
  moved = nullptr;
  copy.release();
  EXPECT_EQ(b.count, 1);
  EXPECT_EQ(a.count, 1);
}

}  // namespace
}  // namespace support
}  // namespace qmx
