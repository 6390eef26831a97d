// The gate between q's dispatch and the allocator's give-back: each side
// goes ahead only while the other is not under way, and a side refused
// leaves no trace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "connections/GiveBackGate.h"
#include "support/Watchdog.h"

namespace qmx {
namespace sessionLayer {
namespace {

using Gate = GiveBackGate;

TEST(GiveBackGateTest, EachSideIsRefusedOnlyWhileTheOtherIsUnderWay) {
  ASSERT_TRUE(Gate::enterDispatch());
  EXPECT_FALSE(Gate::beginGiveBack());
  // The refused give-back left nothing behind: dispatching goes on.
  Gate::leaveDispatch();
  ASSERT_TRUE(Gate::enterDispatch());
  Gate::leaveDispatch();

  ASSERT_TRUE(Gate::beginGiveBack());
  EXPECT_FALSE(Gate::enterDispatch());
  Gate::endGiveBack();
  ASSERT_TRUE(Gate::beginGiveBack());
  Gate::endGiveBack();
  EXPECT_TRUE(Gate::enterDispatch());
  Gate::leaveDispatch();
}

// q's thread dispatching over and over against the adapter thread giving
// back over and over: never both inside at once, and both get in.
TEST(GiveBackGateTest, DispatchAndGiveBackNeverOverlap) {
  test::Watchdog dog(std::chrono::seconds(60), "gate threads");
  constexpr int kRounds = 20000;
  std::atomic<int> dispatching{0}, givingBack{0}, overlaps{0};
  std::atomic<int> dispatched{0}, givenBack{0};
  std::thread adapter([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!Gate::beginGiveBack()) continue;
      givingBack.store(1);
      if (dispatching.load() != 0) overlaps.fetch_add(1);
      givenBack.fetch_add(1);
      givingBack.store(0);
      Gate::endGiveBack();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    if (!Gate::enterDispatch()) continue;
    dispatching.store(1);
    if (givingBack.load() != 0) overlaps.fetch_add(1);
    dispatched.fetch_add(1);
    dispatching.store(0);
    Gate::leaveDispatch();
  }
  adapter.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(dispatched.load(), 0);
  EXPECT_GT(givenBack.load(), 0);
  // Both sides are out: the gate is open to either.
  EXPECT_TRUE(Gate::enterDispatch());
  Gate::leaveDispatch();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
