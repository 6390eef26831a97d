// The subscriber's table of open dictionary requests: lookups by handle,
// the first item kept when a handle is added twice, taking items out one by
// one until empty, and each item holding its handle alive.
#include "session/Subscriber/Impl/WatchList.h"

#include <gtest/gtest.h>

#include <set>

#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

// Checks a table that owns items keyed by raw handle pointers. The fixture takes real handles from
// the shared handle table and builds items whose smart pointer refers to the same handle used as
// the key. Each test passes ownership of items into the list and reads the result back through
// lookups, removals and the size. The handle's reference count shows whether an item still exists,
// because every item adds one reference for as long as it lives.
class WatchListTest : public ::testing::Test {
 protected:
  SmartPtr<common::HandleInt> handle() {
    SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
    return SmartPtr<common::HandleInt>(h.get());
  }
  std::unique_ptr<WatchListItem> item(const SmartPtr<common::HandleInt>& h, unsigned index) {
    std::unique_ptr<WatchListItem> i(new WatchListItem);
    i->handle = h;
    i->routeIndex = index;
    return i;
  }
  SmartPtr<common::HandleTable> table_ = common::HandleTable::acquire();
  WatchList list_;
};

TEST_F(WatchListTest, FindsEachItemByItsHandleAndNothingForOthers) {
  SmartPtr<common::HandleInt> a = handle(), b = handle(), never = handle();
  EXPECT_EQ(list_.findItem(a.get()), nullptr);
  EXPECT_TRUE(list_.addItem(a.get(), item(a, 1)));
  EXPECT_TRUE(list_.addItem(b.get(), item(b, 2)));
  ASSERT_NE(list_.findItem(a.get()), nullptr);
  EXPECT_EQ(list_.findItem(a.get())->routeIndex, 1u);
  EXPECT_EQ(list_.findItem(b.get())->routeIndex, 2u);
  EXPECT_EQ(list_.findItem(never.get()), nullptr);
  EXPECT_EQ(list_.size(), 2u);
}

TEST_F(WatchListTest, AddingAHandleTwiceKeepsTheFirstItem) {
  SmartPtr<common::HandleInt> a = handle();
  EXPECT_TRUE(list_.addItem(a.get(), item(a, 1)));
  // The second add also returns true although its item is dropped, so the result does not reveal a
  // duplicate. The size stays 1 and the route index stays 1, not 2.
  EXPECT_TRUE(list_.addItem(a.get(), item(a, 2)));
  EXPECT_EQ(list_.size(), 1u);
  EXPECT_EQ(list_.findItem(a.get())->routeIndex, 1u);
}

TEST_F(WatchListTest, ItemsComeOutOnceEachAndHoldTheirHandles) {
  SmartPtr<common::HandleInt> a = handle(), b = handle(), c = handle();
  // Later counts are compared with this baseline, so references held outside the list do not
  // matter.
  const int32_t before = a->referenceCount();
  for (auto* h : {&a, &b, &c}) list_.addItem(h->get(), item(*h, 0));
  EXPECT_EQ(a->referenceCount(), before + 1);

  std::unique_ptr<WatchListItem> removed = list_.removeItem(b.get());
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->handle.get(), b.get());
  EXPECT_EQ(list_.removeItem(b.get()), nullptr);  // gone already

  // A set is used because the order of removal is not part of the check. The loop ends at the
  // first null result, and each item is deleted at the end of its pass.
  std::set<const common::HandleInt*> out;
  while (std::unique_ptr<WatchListItem> i = list_.removeFirstItem()) out.insert(i->handle.get());
  EXPECT_EQ(out, (std::set<const common::HandleInt*>{a.get(), c.get()}));
  EXPECT_TRUE(list_.empty());
  EXPECT_EQ(list_.removeFirstItem(), nullptr);
  // Each deleted item let go of its handle.
  EXPECT_EQ(a->referenceCount(), before);
}

TEST_F(WatchListTest, DestroyDropsEveryItem) {
  SmartPtr<common::HandleInt> a = handle();
  const int32_t before = a->referenceCount();
  list_.addItem(a.get(), item(a, 0));
  list_.destroy();
  EXPECT_TRUE(list_.empty());
  EXPECT_EQ(list_.findItem(a.get()), nullptr);
  EXPECT_EQ(a->referenceCount(), before);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
