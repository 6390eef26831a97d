// The list in which event sources keep requests that wait for the session's
// connections: order kept across retries, the one-shot timer armed by the
// first request held and again by a retry that holds one back, nothing
// served twice, clear() dropping everything and cancelling the timer.
#include "session/Session/Impl/RequestWaitList.h"

#include <gtest/gtest.h>

#include <vector>

#include "session_test_util.h"
#include "support/IdleLoop.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::IdleLoop;
using test::TaggedMsg;

RequestWaitList::Request tagged(int tag) {
  return RequestWaitList::Request(new TaggedMsg(nullptr, tag));
}

int tagOf(const RequestWaitList::Request& r) { return static_cast<const TaggedMsg&>(*r).tag; }

std::vector<int> tags(const std::deque<RequestWaitList::Request>& list) {
  std::vector<int> out;
  for (const auto& r : list) out.push_back(tagOf(r));
  return out;
}

// Fires the timer as the loop does: unlinked first, then called.
void fire(RequestWaitList& list) {
  list.timer().deactivate();
  list.timer().processTimerEvent();
}

TEST(RequestWaitList, HoldingArmsTheTimerAtItsIntervalAndKeepsTheOrder) {
  IdleLoop loop;
  int fired = 0;
  RequestWaitList list(&loop, 1250, [&] { ++fired; });
  EXPECT_EQ(list.intervalMs(), 1250);
  EXPECT_EQ(list.timer().getIntervalSeconds(), 1);
  EXPECT_EQ(list.timer().getIntervalMilliSeconds(), 250);
  EXPECT_FALSE(list.timer().isActive());
  EXPECT_TRUE(list.empty());
  for (int i = 1; i <= 3; ++i) list.hold(tagged(i));
  EXPECT_TRUE(list.timer().isActive());
  EXPECT_EQ(list.size(), 3u);
  fire(list);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(tags(list.takeAll()), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(list.empty());
}

TEST(RequestWaitList, ReplayServesInOrderAndHoldsTheRestBehindTheFirstThatWaitsAgain) {
  struct Case {
    const char* what;
    std::vector<int> waitAgain;  // tags the serve step holds back
    std::vector<int> served, held;
  } cases[] = {
      {"all served", {}, {1, 2, 3, 4}, {}},
      {"the first waits again", {1}, {1}, {1, 2, 3, 4}},
      {"the third waits again", {3}, {1, 2, 3}, {3, 4}},
      {"the last waits again", {4}, {1, 2, 3, 4}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdleLoop loop;
    RequestWaitList list(&loop, 50, [] {});
    for (int i = 1; i <= 4; ++i) list.hold(tagged(i));
    fire(list);
    std::vector<int> served;
    list.replay([&](RequestWaitList::Request& r) {
      served.push_back(tagOf(r));
      for (int t : c.waitAgain)
        if (t == tagOf(r)) list.hold(r);
    });
    EXPECT_EQ(served, c.served);
    // Held again means tried again later: the timer is armed once more.
    EXPECT_EQ(list.timer().isActive(), !c.held.empty());
    EXPECT_EQ(tags(list.takeAll()), c.held);
  }
}

TEST(RequestWaitList, RequestsHeldWhileOthersWaitQueueBehindThem) {
  IdleLoop loop;
  RequestWaitList list(&loop, 50, [] {});
  list.hold(tagged(1));
  // A newcomer finds the list not empty and is held behind, unserved.
  list.hold(tagged(2));
  std::vector<int> served;
  fire(list);
  list.replay([&](RequestWaitList::Request& r) { served.push_back(tagOf(r)); });
  EXPECT_EQ(served, (std::vector<int>{1, 2}));
  EXPECT_TRUE(list.empty());
}

TEST(RequestWaitList, ClearDropsEverythingAndCancelsTheTimer) {
  IdleLoop loop;
  int fired = 0;
  RequestWaitList::Request kept = tagged(7);
  {
    RequestWaitList list(&loop, 50, [&] { ++fired; });
    list.hold(kept);
    EXPECT_EQ(kept->referenceCount(), 2);
    list.clear();
    EXPECT_FALSE(list.timer().isActive());
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(kept->referenceCount(), 1);
    // Usable again after a clear.
    list.hold(kept);
    EXPECT_TRUE(list.timer().isActive());
  }
  // Gone with the list, timer and all: nothing fires later.
  EXPECT_EQ(kept->referenceCount(), 1);
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
