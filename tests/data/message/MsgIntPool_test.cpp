// Message pools: clamps, order of reuse, growth by the increment, shrinking
// above the maximum size, clearing while messages are out, null before
// configuration, and a factory that throws while the pool builds.
#include "data/message/MsgIntPool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "foundation/Util/Struct/KVTLink.h"

namespace qmx {
namespace message {
namespace {

// A pooled message that counts the live instances of its kind.
struct Pooled : KVTSLink0 {
  static int live;
  int id;
  Pooled() : id(++made) { ++live; }
  virtual ~Pooled() { --live; }
  static int made;
};
int Pooled::live = 0;
int Pooled::made = 0;

class MsgIntPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pooled::live = 0;
    Pooled::made = 0;
  }
  void TearDown() override { EXPECT_EQ(Pooled::live, 0); }
};

TEST_F(MsgIntPoolTest, SizesAreClamped) {
  // clang-format off
  struct Row { int line; long i, n, m; long wantI, wantN, wantM; };
  const Row rows[] = {
      {__LINE__, 0,  0,  0,    10, 1,  0},     // all defaults
      {__LINE__, 25, 21, 5,    10, 1,  10},    // out of range; maximum raised to the initial size
      {__LINE__, 20, 20, 1000, 20, 20, 1000},  // the upper limits are accepted
      {__LINE__, 5,  2,  3,    5,  2,  5},     // maximum below the initial size
      {__LINE__, 5,  2,  -1,   5,  2,  0},     // a negative maximum means no limit
      {__LINE__, 1,  -3, 7,    1,  1,  7},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    MsgIntPool<Pooled> pool;
    EXPECT_TRUE(pool.initMsgPool(r.i, r.n, r.m));
    EXPECT_EQ(pool.initialSize(), r.wantI);
    EXPECT_EQ(pool.increment(), r.wantN);
    EXPECT_EQ(pool.maximumSize(), r.wantM);
    EXPECT_EQ(Pooled::live, r.wantI);  // the initial messages are built at once
    EXPECT_EQ(pool.createdCount(), r.wantI);
  }
}

TEST_F(MsgIntPoolTest, NullBeforeConfigurationAndReturnsAreKept) {
  MsgIntPool<Pooled> pool;
  EXPECT_EQ(pool.getMsg(), nullptr);
  Pooled* stray = new Pooled;
  pool.returnMsg(stray);  // stored, not destroyed
  EXPECT_EQ(Pooled::live, 1);
  EXPECT_EQ(pool.getMsg(), nullptr);  // still not configured
  pool.clearMsgPool();
  EXPECT_EQ(Pooled::live, 0);
}

TEST_F(MsgIntPoolTest, MessagesComeBackInTheOrderTheyWentIn) {
  MsgIntPool<Pooled> pool;
  pool.initMsgPool(2, 1, 0);
  Pooled* a = pool.getMsg();
  Pooled* b = pool.getMsg();
  pool.returnMsg(a);
  pool.returnMsg(b);
  Pooled* x = pool.getMsg();
  Pooled* y = pool.getMsg();
  EXPECT_EQ(x, a);
  EXPECT_EQ(y, b);
  // Held messages A, B on the taking side; X, Y returned after: A, B, X, Y.
  pool.returnMsg(x);
  pool.returnMsg(y);
  Pooled* first = pool.getMsg();  // moves both returns over
  Pooled* extra1 = new Pooled;
  Pooled* extra2 = new Pooled;
  pool.returnMsg(extra1);
  pool.returnMsg(extra2);
  EXPECT_EQ(first, a);
  EXPECT_EQ(pool.getMsg(), b);
  EXPECT_EQ(pool.getMsg(), extra1);
  EXPECT_EQ(pool.getMsg(), extra2);
  for (Pooled* p : {a, b, extra1, extra2}) pool.returnMsg(p);
  pool.clearMsgPool();
}

TEST_F(MsgIntPoolTest, GrowsByTheIncrementOnlyWhenDry) {
  MsgIntPool<Pooled> pool;
  pool.initMsgPool(2, 3, 0);
  std::vector<Pooled*> out{pool.getMsg(), pool.getMsg()};
  EXPECT_EQ(Pooled::made, 2);
  EXPECT_EQ(pool.freeCount(), 0);
  out.push_back(pool.getMsg());  // dry: three more, the first of them handed out
  EXPECT_EQ(Pooled::made, 5);
  EXPECT_EQ(pool.createdCount(), 5);
  EXPECT_EQ(pool.freeCount(), 2);
  EXPECT_EQ(out.back()->id, 3);
  out.push_back(pool.getMsg());
  out.push_back(pool.getMsg());
  EXPECT_EQ(Pooled::made, 5);  // the next two create nothing
  EXPECT_EQ(pool.freeCount(), 0);
  for (Pooled* p : out) pool.returnMsg(p);
  EXPECT_EQ(pool.freeCount(), 5);
  pool.clearMsgPool();
}

TEST_F(MsgIntPoolTest, ReturnsAboveTheMaximumAreDestroyed) {
  MsgIntPool<Pooled> pool;
  pool.initMsgPool(10, 2, 10);
  std::vector<Pooled*> out;
  for (int i = 0; i < 12; ++i) out.push_back(pool.getMsg());
  EXPECT_EQ(pool.createdCount(), 12);
  // The first return is kept (nothing waits yet), the next two are destroyed
  // (12 -> 11 -> 10), the other nine kept.
  for (Pooled* p : out) pool.returnMsg(p);
  EXPECT_EQ(pool.createdCount(), 10);
  EXPECT_EQ(Pooled::live, 10);
  EXPECT_EQ(pool.freeCount(), 10);

  MsgIntPool<Pooled> unlimited;
  unlimited.initMsgPool(1, 1, 0);
  out.clear();
  for (int i = 0; i < 15; ++i) out.push_back(unlimited.getMsg());
  for (Pooled* p : out) unlimited.returnMsg(p);
  EXPECT_EQ(unlimited.createdCount(), 15);  // no maximum: nothing destroyed
  pool.clearMsgPool();
  unlimited.clearMsgPool();
}

TEST_F(MsgIntPoolTest, ClearWhileMessagesAreOut) {
  MsgIntPool<Pooled> pool;
  pool.initMsgPool(5, 1, 5);
  Pooled* out[3] = {pool.getMsg(), pool.getMsg(), pool.getMsg()};
  EXPECT_EQ(pool.freeCount(), 2);
  pool.clearMsgPool();
  EXPECT_EQ(Pooled::live, 3);  // the free two are gone, the held ones untouched
  EXPECT_EQ(pool.createdCount(), 0);
  EXPECT_EQ(pool.freeCount(), 0);
  for (Pooled* p : out) pool.returnMsg(p);  // a count of 0 keeps every return
  EXPECT_EQ(Pooled::live, 3);
  EXPECT_EQ(pool.freeCount(), 3);
  EXPECT_EQ(pool.getMsg(), out[0]);  // still configured: takes what came back
  EXPECT_EQ(pool.freeCount(), 2);
  pool.returnMsg(out[0]);
  pool.clearMsgPool();
  EXPECT_EQ(pool.freeCount(), 0);
}

// A factory that throws on its third build: the pool's locks are released
// by their guards, the messages built before stay free, and the pool goes on.
struct FlakyFactory {
  int* calls;
  Pooled* create() {
    if (++*calls == 3) throw std::runtime_error("no memory for the message");
    return new Pooled;
  }
};

TEST_F(MsgIntPoolTest, AThrowingFactoryLeavesNoLockHeld) {
  int calls = 0;
  support::DynamicMessagePool<Pooled, FlakyFactory> engine(support::PoolReturnRule::CountedMaximum,
                                                           FlakyFactory{&calls});
  support::DynamicMessagePoolConfig c;
  c.initialSize = 5;
  c.increment = 2;
  c.maxAvailable = 0;
  EXPECT_THROW(engine.init(c), std::runtime_error);
  Pooled* a = engine.getMessage();  // would deadlock with the pool lock held
  Pooled* b = engine.getMessage();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  engine.returnMessage(a);  // would deadlock with the queue lock held
  Pooled* c1 = engine.getMessage();
  EXPECT_EQ(c1, a);
  Pooled* d = engine.getMessage();  // dry: grows by two
  ASSERT_NE(d, nullptr);
  for (Pooled* p : {b, c1, d}) engine.returnMessage(p);
  engine.clearAll();
  EXPECT_EQ(Pooled::live, 0);
}

}  // namespace
}  // namespace message
}  // namespace qmx
