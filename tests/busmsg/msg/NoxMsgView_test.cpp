// Message views: the sorted name set and its limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "busmsg/msg/NoxMsgView.h"

using namespace qmx::nox;

namespace {

std::vector<std::string> names(const NoxMsgView& v) {
  std::vector<std::string> out;
  // The loop covers the slots in use, not the whole capacity. A null slot is shown as text because
  // a std::string cannot be built from a null pointer.
  for (int i = 0; i < v.count; ++i) out.emplace_back(v.items[i] ? v.items[i] : "<null>");
  return out;
}

TEST(NoxMsgViewTest, IncrementOutsideOneTo30000BecomesDefault) {
  struct Case {
    int asked;
    int expected;
  } cases[] = {{0, 250}, {1, 1}, {100, 100}, {30000, 30000}, {30001, 250}, {40000, 250}};
  for (const Case& c : cases) {
    // 40000 still fits in uint16_t, so it reaches the constructor unchanged and is turned down for
    // being above 30000, not because it wrapped.
    NoxMsgView v(static_cast<uint16_t>(c.asked));
    EXPECT_EQ(v.increment, c.expected) << c.asked;
    EXPECT_EQ(v.capacity, c.expected) << c.asked;
    EXPECT_EQ(v.count, 0);
    EXPECT_TRUE(v.error.ok());
  }
}

TEST(NoxMsgViewTest, AddViewKeepsNamesSortedAndUnique) {
  NoxMsgView v;
  for (const char* n : {"delta", "alpha", "charlie", "alpha", "bravo", "delta"}) {
    // Adding a name that is already there succeeds without storing it again, so six calls leave
    // four names.
    EXPECT_TRUE(v.AddView(n).ok()) << n;
  }
  EXPECT_EQ(names(v), (std::vector<std::string>{"alpha", "bravo", "charlie", "delta"}));
  for (const char* n : {"alpha", "bravo", "charlie", "delta"}) EXPECT_EQ(v.isMatch(n), 1) << n;
  // A match needs the whole name: neither a prefix such as "alph" nor a longer name such as
  // "alphaa" counts.
  for (const char* n : {"", "alph", "alphaa", "echo"}) EXPECT_EQ(v.isMatch(n), 0) << n;
  EXPECT_EQ(v.isMatch(nullptr), 0);
  EXPECT_EQ(v.AddView(nullptr).errCode, NoxMsg_BadArgument);
}

TEST(NoxMsgViewTest, EmptyViewAdmitsNothing) {
  // A view without names matches nothing; it does not act as if there were no filter. ReUse
  // returns to that state.
  NoxMsgView v;
  EXPECT_EQ(v.isMatch("a"), 0);
  v.AddView("a");
  v.ReUse();
  EXPECT_EQ(v.count, 0);
  EXPECT_EQ(v.capacity, 250);
  EXPECT_EQ(v.isMatch("a"), 0);
}

TEST(NoxMsgViewTest, GrowsByIncrementAndStopsAtTheLimit) {
  NoxMsgView v(100);
  char name[16];
  for (int i = 0; i < 100; ++i) {
    snprintf(name, sizeof name, "f%d", i);
    ASSERT_TRUE(v.AddItem(name).ok());
  }
  EXPECT_EQ(v.capacity, 100);
  // The first 100 names fill the view exactly, so this one is the first to force growth, by one
  // increment from 100 to 200.
  ASSERT_TRUE(v.AddItem("f100").ok());
  EXPECT_EQ(v.capacity, 200);
  EXPECT_EQ(v.count, 101);
  // New slots are zeroed.
  for (int i = 101; i < 200; ++i) EXPECT_EQ(v.items[i], nullptr);

  // Growth is capped at 30000 slots, then refused.
  NoxMsgView big(29999);
  // A full step from 29999 would give 59998 slots, so the step is clipped to 30000. The next
  // attempt fails and leaves the capacity alone.
  ASSERT_TRUE(big.ReAllocViewData().ok());
  EXPECT_EQ(big.capacity, 30000);
  EXPECT_EQ(big.ReAllocViewData().errCode, NoxMsg_ViewLimit);
  EXPECT_EQ(big.capacity, 30000);
}

TEST(NoxMsgViewTest, FullViewOf30000NamesRefusesTheNextWithCode14) {
  NoxMsgView v(30000);
  ASSERT_EQ(v.capacity, 30000);
  // All but the last slot are filled directly (the duplicate check of
  // AddItem is quadratic); the last name goes through AddItem.
  char name[16];
  for (int i = 0; i < 29999; ++i) {
    snprintf(name, sizeof name, "n%05d", i);
    // Every slot needs a string of its own, because name is overwritten on each turn.
    v.items[i] = strdup(name);
  }
  // Filling slots directly bypasses the counter, so it is set by hand before AddItem looks for the
  // next free slot.
  v.count = 29999;
  ASSERT_TRUE(v.AddItem("n29999").ok());
  EXPECT_EQ(v.count, 30000);
  EXPECT_EQ(v.AddItem("another").errCode, NoxMsg_ViewLimit);
  EXPECT_EQ(v.count, 30000);
  EXPECT_EQ(v.capacity, 30000);
  // Unlike AddView, this path has not put the names in order, so they are sorted before the
  // lookups.
  v.SortItems();
  EXPECT_EQ(v.isMatch("n29999"), 1);
  EXPECT_EQ(v.isMatch("n00000"), 1);
  EXPECT_EQ(v.isMatch("another"), 0);
}

TEST(NoxMsgViewTest, RemoveView) {
  NoxMsgView v;
  for (const char* n : {"c", "a", "b"}) v.AddView(n);
  EXPECT_EQ(v.RemoveView("zz").errCode, NoxMsg_NotFound);
  EXPECT_EQ(v.RemoveView(nullptr).errCode, NoxMsg_BadArgument);
  ASSERT_TRUE(v.RemoveView("a").ok());
  EXPECT_EQ(names(v), (std::vector<std::string>{"b", "c"}));
  // The later names move down one place and the freed last slot is nulled, so no stale pointer
  // stays behind count.
  EXPECT_EQ(v.items[2], nullptr);
  ASSERT_TRUE(v.RemoveItem("c").ok());
  ASSERT_TRUE(v.RemoveItem("b").ok());
  EXPECT_EQ(v.count, 0);
  // Removing from an empty view is a bad argument, whereas an unknown name in a filled view is
  // reported as not found.
  EXPECT_EQ(v.RemoveItem("b").errCode, NoxMsg_BadArgument);
}

TEST(NoxMsgViewTest, ItemCompareOrdersNullFirst) {
  const char* a = "a";
  const char* b = "b";
  const char* n = nullptr;
  // The comparator takes pointers to the slots and not the strings themselves, as qsort passes
  // them, hence the address of each variable.
  EXPECT_LT(NoxMsgView::ItemCompare(&a, &b), 0);
  EXPECT_GT(NoxMsgView::ItemCompare(&b, &a), 0);
  EXPECT_EQ(NoxMsgView::ItemCompare(&a, &a), 0);
  EXPECT_LT(NoxMsgView::ItemCompare(&n, &a), 0);
  EXPECT_GT(NoxMsgView::ItemCompare(&a, &n), 0);
  EXPECT_EQ(NoxMsgView::ItemCompare(&n, &n), 0);
}

TEST(NoxMsgViewTest, CopyHoldsItsOwnNames) {
  NoxMsgView v(10);
  v.AddView("x");
  v.AddView("y");
  NoxMsgView copy(v);
  EXPECT_EQ(copy.increment, 10);
  EXPECT_EQ(copy.capacity, v.capacity);
  EXPECT_EQ(names(copy), names(v));
  // Different addresses show that the strings were duplicated, so removing "x" from the original
  // cannot affect the copy.
  EXPECT_NE(copy.items[0], v.items[0]);
  v.RemoveView("x");
  v.AddView("z");
  EXPECT_EQ(names(copy), (std::vector<std::string>{"x", "y"}));
}

TEST(NoxMsgViewTest, PrintListsCountsAndNames) {
  NoxMsgView v(5);
  v.AddView("b");
  v.AddView("a");
  char* text = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&text, &len);
  ASSERT_NE(fp, nullptr);
  v.Print(fp);
  // Closing the stream brings text and len up to date. The buffer then belongs to the test, which
  // frees it.
  fclose(fp);
  EXPECT_STREQ(text,
               "NoxMsgView: views=2, current_max_view=5, increment_view=5\n"
               "  [  0]: name=a\n"
               "  [  1]: name=b\n");
  free(text);
}

}  // namespace
