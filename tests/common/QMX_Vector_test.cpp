// QMX_Vector: growth rule, stale slots, removals, assignment, self-push.
#include "common/QMX_Vector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/QMX_String.h"

namespace qmx {
namespace common {
namespace {

// An empty array grows to 5 and any other full array doubles. Eleven pushes from 0 go through 5
// and 10 to 20; seven pushes from 3 go through 6 to 12.
TEST(QmxVectorTest, GrowthFiveThenDoubling) {
  struct Row {
    int line;
    unsigned initial;
    unsigned pushes;
    unsigned wantCapacity;
  };
  const Row rows[] = {
      {__LINE__, 0, 0, 0},   {__LINE__, 0, 1, 5}, {__LINE__, 0, 5, 5}, {__LINE__, 0, 6, 10},
      {__LINE__, 0, 11, 20}, {__LINE__, 3, 3, 3}, {__LINE__, 3, 4, 6}, {__LINE__, 3, 7, 12},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    QMX_Vector<int> v(r.initial);
    for (unsigned i = 0; i < r.pushes; ++i) v.push_back(static_cast<int>(i) + 1);
    EXPECT_EQ(r.pushes, v.size());
    EXPECT_EQ(r.wantCapacity, v.capacity());
    for (unsigned i = 0; i < r.pushes; ++i) EXPECT_EQ(static_cast<int>(i) + 1, v[i]);
    // Slots beyond the count are value-initialised after growth.
    for (unsigned i = r.pushes; i < v.capacity(); ++i) EXPECT_EQ(0, v[i]);
  }
  QMX_Vector<int*> pointers(0);
  int x = 0;
  pointers.push_back(&x);
  for (unsigned i = 1; i < pointers.capacity(); ++i) EXPECT_EQ(nullptr, pointers[i]);
  QMX_Vector<QMX_String> strings(0);
  strings.push_back("a");
  // Indexing works up to the capacity, not just the count: one push created five slots, and slot 4
  // holds an empty string.
  EXPECT_EQ(0u, strings[4].length());
}

TEST(QmxVectorTest, PushOfItsOwnElementWhenFull) {
  QMX_Vector<QMX_String> v(0);
  for (const char* t : {"first", "b", "c", "d", "e"}) v.push_back(t);
  ASSERT_EQ(v.size(), v.capacity());
  v.push_back(v[0]);  // the reference points into the array that is replaced
  ASSERT_EQ(6u, v.size());
  EXPECT_TRUE(v[5] == "first");

  QMX_Vector<std::shared_ptr<int>> sp(1);
  sp.push_back(std::make_shared<int>(42));
  // The capacity of 1 is used up, so this push also replaces the array it reads from. The count of
  // 2 below shows that the old array released its reference.
  sp.push_back(sp[0]);
  EXPECT_EQ(42, *sp[1]);
  EXPECT_EQ(2, sp[0].use_count());  // slots 0 and 1
}

TEST(QmxVectorTest, RemovalsAndSearch) {
  QMX_Vector<char> v(0);
  for (char c : {'A', 'X', 'A', 'B'}) v.push_back(c);
  EXPECT_EQ(0, v.getPositionOf('A'));
  EXPECT_EQ(-1, v.getPositionOf('Z'));
  // Only the first match goes, and later elements move down in order: A X A B becomes X A B.
  EXPECT_TRUE(v.removeValue('A'));
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ('X', v[0]);
  EXPECT_EQ('A', v[1]);
  EXPECT_EQ('B', v[2]);
  EXPECT_EQ('B', v[3]);  // the last old slot keeps a stale copy
  EXPECT_TRUE(v.removeValue('A'));
  EXPECT_EQ(2u, v.size());
  EXPECT_EQ('B', v[1]);
  EXPECT_FALSE(v.removeValue('A'));

  // Position 2 equals the count, so it is refused even though a slot exists there.
  EXPECT_FALSE(v.removePosition(2));
  EXPECT_EQ(2u, v.size());
  EXPECT_TRUE(v.removePosition(0));
  EXPECT_TRUE(v.removePosition(0));
  EXPECT_EQ(0u, v.size());
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(v.removePosition(0));
}

TEST(QmxVectorTest, CopyAssignAndClear) {
  QMX_Vector<int> eight(8);
  eight.push_back(1);
  eight.push_back(2);
  // The copy takes over the capacity of 8, not just the two elements.
  QMX_Vector<int> copy(eight);
  EXPECT_EQ(8u, copy.capacity());
  EXPECT_EQ(2u, copy.size());
  EXPECT_EQ(2, copy[1]);

  QMX_Vector<int> seven(0);
  for (int i = 0; i < 7; ++i) seven.push_back(i);
  QMX_Vector<int> four(4);
  // Assignment that must grow goes by the source's count of 7, not by its capacity of 10.
  four = seven;
  EXPECT_EQ(7u, four.capacity());
  EXPECT_EQ(7u, four.size());
  EXPECT_EQ(6, four[6]);

  QMX_Vector<int> ten(10);
  for (int i = 0; i < 5; ++i) ten.push_back(100 + i);
  // The two elements fit, so the array stays and only slots 0 and 1 are overwritten.
  ten = eight;
  EXPECT_EQ(10u, ten.capacity());
  EXPECT_EQ(2u, ten.size());
  EXPECT_EQ(102, ten[2]);  // beyond the new count the old contents stay

  QMX_Vector<int>& alias = ten;
  ten = alias;
  EXPECT_EQ(2u, ten.size());

  QMX_Vector<int> none(0);
  QMX_Vector<int> noneCopy(none);
  EXPECT_EQ(0u, noneCopy.capacity());

  ten.clear();
  EXPECT_EQ(0u, ten.size());
  EXPECT_EQ(10u, ten.capacity());
}

TEST(QmxVectorTest, ClearKeepsWhatTheSlotsHold) {
  auto p = std::make_shared<int>(1);
  QMX_Vector<std::shared_ptr<int>> v(0);
  v.push_back(p);
  // Clearing resets the count without touching the slots, so held objects live on until a later
  // push overwrites their slot or the vector goes away.
  v.clear();
  EXPECT_EQ(2, p.use_count());  // still held by the stale slot
  v.push_back(nullptr);
  EXPECT_EQ(1, p.use_count());
}

}  // namespace
}  // namespace common
}  // namespace qmx
