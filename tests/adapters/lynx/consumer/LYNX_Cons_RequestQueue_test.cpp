// The consumer connection's request queue: passes of at most the read
// threshold, and the single wake-up byte that stays in the pipe until a pass
// leaves the queue empty.
#include "adapters/lynx/consumer/LYNX_Cons_RequestQueue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <vector>

#include "session/VEL/VELRequestMsgs.h"

namespace {

namespace sl = qmx::sessionLayer;
using Ref = sl::LYNX_Cons_RequestQueue::MsgRef;

int bytesInPipe(const sl::LYNX_Cons_RequestQueue& q) {
  int n = -1;
  EXPECT_EQ(ioctl(q.readFd(), FIONREAD, &n), 0);
  return n;
}

TEST(LynxConsRequestQueue, PassesTakeAtMostTheThresholdAndTheLastReadsTheByte) {
  struct Case {
    size_t threshold, queued, passes;
  } cases[] = {{1, 3, 3}, {10, 3, 1}, {2, 5, 3}, {3, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "threshold " << c.threshold << ", " << c.queued << " queued");
    sl::LYNX_Cons_RequestQueue q;
    ASSERT_TRUE(q.open());
    std::vector<Ref> sent;
    for (size_t i = 0; i < c.queued; ++i) {
      sent.emplace_back(new sl::VELCloseAllReqMsg);
      q.put(sent.back());
    }
    // One byte for the step from empty, however many were queued.
    EXPECT_EQ(bytesInPipe(q), 1);
    std::vector<Ref> taken;
    size_t passes = 0;
    for (;;) {
      ++passes;
      const size_t before = taken.size();
      const size_t left = q.takePass(c.threshold, taken);
      EXPECT_EQ(taken.size() - before, std::min(c.threshold, c.queued - before));
      // The byte keeps the reader coming back while requests wait.
      EXPECT_EQ(bytesInPipe(q), left > 0 ? 1 : 0);
      if (left == 0) break;
      ASSERT_LT(passes, 100u);
    }
    EXPECT_EQ(passes, c.passes);
    ASSERT_EQ(taken.size(), c.queued);
    for (size_t i = 0; i < c.queued; ++i) EXPECT_EQ(taken[i].get(), sent[i].get()) << i;
    EXPECT_FALSE(q.wakeupPending());
  }
}

TEST(LynxConsRequestQueue, OneByteForEachStepFromEmpty) {
  sl::LYNX_Cons_RequestQueue q;
  ASSERT_TRUE(q.open());
  std::vector<Ref> taken;
  // A pass over an empty queue reads nothing.
  EXPECT_EQ(q.takePass(1, taken), 0u);
  q.put(Ref(new sl::VELCloseAllReqMsg));
  q.put(Ref());  // not queued
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.takePass(1, taken), 0u);
  EXPECT_EQ(bytesInPipe(q), 0);
  q.put(Ref(new sl::VELCloseAllReqMsg));
  q.put(Ref(new sl::VELCloseAllReqMsg));
  EXPECT_EQ(bytesInPipe(q), 1);
  EXPECT_TRUE(q.wakeupPending());
  // Cleared requests are released; the byte stays until a pass reads it.
  q.clear();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.takePass(1, taken), 0u);
  EXPECT_EQ(bytesInPipe(q), 0);
  EXPECT_EQ(taken.size(), 1u);
}

}  // namespace
