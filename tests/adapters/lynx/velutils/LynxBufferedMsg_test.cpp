// Buffered wire messages: deep copies in buffers that are kept while they
// fit, and the pool of size classes they come from.
#include "adapters/lynx/velutils/LynxBufferedMsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/lynx/lynx_test_util.h"

namespace {

namespace sl = qmx::sessionLayer;

int needed(const XnlMsg& m) { return lynxSizeOfMsg(&m, sl::LynxBufferedMsg::kCopyMask); }

TEST(LynxBufferedMsg, ABufferIsKeptWhileMessagesFitAndReplacedByTheSizeNeeded) {
  std::vector<char> smallBody, bigBody;
  XnlMsg small = lynxtest::update(XNL_MT_MARKET_PRICE, 3, smallBody, 20);
  XnlMsg big = lynxtest::update(XNL_MT_MARKET_PRICE, 3, bigBody, 400);
  ASSERT_LT(needed(small), 256);
  ASSERT_GT(needed(big), 256);
  struct Case {
    int start;          // the buffer it is made with
    const XnlMsg* msg;  // the message set into it
    int capacity;       // the buffer afterwards
  } cases[] = {
      {256, &small, 256},          // fits: kept
      {256, &big, needed(big)},    // too small: the size needed
      {0, &small, needed(small)},  // none yet: exactly the size needed
      {needed(small), &small, needed(small)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << ", needs " << needed(*c.msg));
    sl::LynxBufferedMsg* b = sl::LynxBufferedMsg::create(c.start);
    EXPECT_EQ(b->capacity(), c.start);
    EXPECT_EQ(b->getLynxMsg(), nullptr);
    ASSERT_TRUE(b->setLynxMsg(c.msg));
    EXPECT_EQ(b->capacity(), c.capacity);
    const XnlMsg* copy = b->getLynxMsg();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->msgBase.streamId, 3);
    EXPECT_EQ(copy->msgBase.dataBody.length, c.msg->msgBase.dataBody.length);
    b->destroy();
  }
}

TEST(LynxBufferedMsg, TheCopyIsDeepAndAnUncopyableMessageKeepsNothing) {
  std::vector<char> body;
  XnlMsg m = lynxtest::update(XNL_MT_MARKET_PRICE, 9, body, 32);
  sl::LynxBufferedMsg* b = sl::LynxBufferedMsg::create(&m);
  ASSERT_NE(b, nullptr);
  body.assign(body.size(), 'x');  // the source changes afterwards
  EXPECT_EQ(std::string(b->getLynxMsg()->msgBase.dataBody.data, 32), std::string(32, 'u'));
  XnlMsg bad{};
  bad.msgBase.mClass = 99;
  EXPECT_FALSE(b->setLynxMsg(&bad));
  EXPECT_EQ(b->getLynxMsg(), nullptr);
  EXPECT_EQ(sl::LynxBufferedMsg::create(&bad), nullptr);
  b->destroy();
  // A size given too small for the message is refused, not overrun.
  sl::LynxBufferedMsg* tight = sl::LynxBufferedMsg::create(0);
  EXPECT_FALSE(tight->setLynxMsg(&m, 8));
  EXPECT_EQ(tight->getLynxMsg(), nullptr);
  tight->destroy();
}

TEST(LynxBufferedMsgPool, ClassesAreSortedOnceAndTooLargeMessagesAreUnpooled) {
  sl::LynxBufferedMsgPool pool;
  const int sizes[] = {512, 64, 128};
  pool.init(sizes, 3, 2, 4);
  const int other[] = {8};
  pool.init(other, 1, 50, 50);  // only the first counts
  EXPECT_EQ(pool.sizeClasses(), (std::vector<int>{64, 128, 512}));
  EXPECT_EQ(pool.createdCount(1), 2);

  sl::LynxBufferedMsg* a = pool.getMessage(100);
  EXPECT_EQ(a->capacity(), 128);
  sl::LynxBufferedMsg* big = pool.getMessage(5000);
  EXPECT_EQ(big->capacity(), 5000);
  pool.returnMessage(big);  // fits no class: destroyed
  pool.returnMessage(a);
  EXPECT_EQ(pool.createdCount(1), 2);
  EXPECT_EQ(pool.createdCount(2), 2);
}

}  // namespace
