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
  // Each side goes on until it got in this often, so both run together.
  constexpr int kEntries = 5000;
  std::atomic<int> dispatching{0}, givingBack{0}, overlaps{0};
  std::atomic<int> refusedDispatches{0}, refusedGiveBacks{0};
  std::thread adapter([&] {
    for (int in = 0; in < kEntries;) {
      if (!Gate::beginGiveBack()) {
        refusedGiveBacks.fetch_add(1);
        continue;
      }
      givingBack.store(1);
      if (dispatching.load() != 0) overlaps.fetch_add(1);
      givingBack.store(0);
      Gate::endGiveBack();
      ++in;
    }
  });
  for (int in = 0; in < kEntries;) {
    if (!Gate::enterDispatch()) {
      refusedDispatches.fetch_add(1);
      continue;
    }
    dispatching.store(1);
    if (givingBack.load() != 0) overlaps.fetch_add(1);
    dispatching.store(0);
    Gate::leaveDispatch();
    ++in;
  }
  adapter.join();
  EXPECT_EQ(overlaps.load(), 0) << refusedDispatches.load() << " dispatches and "
                                << refusedGiveBacks.load() << " give-backs refused";
  // Both sides are out: the gate is open to either.
  EXPECT_TRUE(Gate::enterDispatch());
  Gate::leaveDispatch();
  EXPECT_TRUE(Gate::beginGiveBack());
  Gate::endGiveBack();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
