// Size-class pool of encoded message wrappers: clamps, sorting, the class a
// request is served from, oversize requests and returns, a second init.
#include "data/message/LynxEncodedMsgPool.h"

#include <gtest/gtest.h>

#include <vector>

namespace qmx {
namespace message {
namespace {

TEST(LynxEncodedMsgPool, InitialSizeAndIncrementAreClamped) {
  // clang-format off
  struct Row { int line; int initial, increment; unsigned long wantInitial, wantIncrement; };
  const Row rows[] = {
      {__LINE__, 0,      9,      10,     100},
      {__LINE__, -1,     -1,     10,     100},
      {__LINE__, 100001, 100001, 10,     100},
      {__LINE__, 100000, 100000, 100000, 100000},  // the upper limits are accepted
      {__LINE__, 1,      10,     1,      10},      // and so are the lower ones
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    LynxEncodedMsgPool pool;
    pool.initMsgPool(nullptr, 0, r.initial, r.increment);  // no classes: nothing is built
    EXPECT_EQ(pool.initialSize(), r.wantInitial);
    EXPECT_EQ(pool.increment(), r.wantIncrement);
  }
}

TEST(LynxEncodedMsgPool, RequestsAreServedFromTheSmallestClassThatFits) {
  LynxEncodedMsgPool pool;
  const int sizes[] = {512, 64, 256};
  pool.initMsgPool(sizes, 3, 2, 10);
  EXPECT_EQ(pool.sizeClasses(), (std::vector<int>{64, 256, 512}));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pool.createdCount(i), 2);

  LynxEncodedMsg* w = pool.getMessage(100);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->getCopyBufferSize(), 256);
  LynxEncodedMsg* big = pool.getMessage(600);  // beyond every class: a wrapper of its own
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->getCopyBufferSize(), 600);
  EXPECT_EQ(pool.createdCount(2), 2);  // no engine counts it

  pool.returnMessage(w);
  LynxEncodedMsg* other = pool.getMessage(200);  // the class's other free one first
  EXPECT_NE(other, w);
  EXPECT_EQ(pool.getMessage(200), w);  // then what came back

  // A wrapper whose block grew in use goes back to the first class it fits;
  // one beyond every class is destroyed (LeakSanitizer sees it otherwise).
  LynxEncodedMsg* small = pool.getMessage(10);
  EXPECT_EQ(small->getCopyBufferSize(), 64);
  std::vector<char> body(300, 'x');
  XnlMsg msg{};
  msg.msgBase.mClass = LYNX_MC_GENERIC;
  msg.msgBase.dataFormat = 4;
  msg.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(body.size()), body.data()};
  small->setLynxMsg(&msg, true);
  ASSERT_GT(small->getCopyBufferSize(), 256);
  ASSERT_LE(small->getCopyBufferSize(), 512);
  LynxEncodedMsg* a = pool.getMessage(300);
  LynxEncodedMsg* b = pool.getMessage(300);
  pool.returnMessage(small);
  EXPECT_EQ(pool.getMessage(300), small);
  pool.returnMessage(big);

  // A second init changes nothing.
  const int others[] = {8};
  pool.initMsgPool(others, 1, 1, 10);
  EXPECT_EQ(pool.sizeClasses(), (std::vector<int>{64, 256, 512}));

  for (LynxEncodedMsg* m : {w, other, small, a, b}) pool.returnMessage(m);
}

}  // namespace
}  // namespace message
}  // namespace qmx
