// The pointer list with its 1-based cursor.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/Util/Struct/KVTLinkedList.h"

namespace {

struct Thing {
  explicit Thing(int v, int* deaths = nullptr) : v(v), deaths(deaths) {}
  ~Thing() {
    if (deaths != nullptr) ++*deaths;
  }
  bool operator==(const Thing& o) const { return v == o.v; }
  int v;
  int* deaths;
};

using List = KVTLinkedList<Thing>;

std::vector<int> values(const List& l) {
  std::vector<int> out;
  for (int i = 1; i <= l.count(); ++i) out.push_back(l.iTh(i)->v);
  return out;
}

TEST(KvtLinkedListTest, EmptyListCursorEnds) {
  List l;
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(0, l.position());
  EXPECT_TRUE(l.offLeft());
  l.start();
  EXPECT_EQ(1, l.position());
  EXPECT_TRUE(l.offRight());
  EXPECT_EQ(nullptr, l.item());
  l.finish();
  EXPECT_EQ(0, l.position());
  EXPECT_TRUE(l.offLeft());
  EXPECT_EQ(nullptr, l.first());
  EXPECT_EQ(nullptr, l.iTh(1));
  l.goITh(1);
  EXPECT_EQ(1, l.position());
  EXPECT_TRUE(l.offRight());
}

TEST(KvtLinkedListTest, WalksAndJumps) {
  Thing a(1), b(2), c(3);
  List l;
  l.extend(&b).extend(&c).addFront(&a);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), values(l));
  EXPECT_EQ(&a, l.first());
  EXPECT_EQ(&c, l.last());

  std::vector<int> seen;
  for (l.start(); !l.off(); l.forth()) seen.push_back(l.item()->v);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), seen);
  EXPECT_EQ(4, l.position());
  seen.clear();
  for (l.finish(); !l.off(); l.back()) seen.push_back(l.item()->v);
  EXPECT_EQ((std::vector<int>{3, 2, 1}), seen);
  EXPECT_EQ(0, l.position());
  l.forth();  // from position 0 onto the first node
  EXPECT_EQ(&a, l.item());

  struct Row {
    int line;
    int i;
    int position;
    Thing* item;
  };
  const Row rows[] = {
      {__LINE__, 0, 4, nullptr},  // out of range: off to the right at count + 1
      {__LINE__, 4, 4, nullptr}, {__LINE__, -2, 4, nullptr},
      {__LINE__, 1, 1, &a},      {__LINE__, 3, 3, &c},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    l.goITh(row.i);
    EXPECT_EQ(row.position, l.position());
    EXPECT_EQ(row.item, l.item());
    EXPECT_EQ(row.item == nullptr, l.offRight());
  }
  l.goITh(2);
  EXPECT_EQ(&c, l.iTh(3));  // iTh does not move the cursor
  EXPECT_EQ(&b, l.item());
}

TEST(KvtLinkedListTest, IdentityNotEquality) {
  Thing a(1), twin(1);
  List l;
  l.extend(&a);
  EXPECT_TRUE(l.has(&a));
  EXPECT_FALSE(l.has(&twin));
  l.search(&twin);
  EXPECT_TRUE(l.offRight());
  EXPECT_EQ(2, l.position());
  l.search(&a);
  EXPECT_EQ(1, l.position());
  EXPECT_EQ(&a, l.item());
}

TEST(KvtLinkedListTest, InsertionsLeaveTheCursorAndPositionAlone) {
  Thing t[6] = {Thing(0), Thing(1), Thing(2), Thing(3), Thing(4), Thing(5)};
  List l;
  l.extend(&t[1]).extend(&t[2]).extend(&t[3]);
  l.goITh(2);
  l.addFront(&t[0]);
  EXPECT_EQ(2, l.position());  // not renumbered
  EXPECT_EQ(&t[2], l.item());  // same item
  l.addLeft(&t[4]).addRight(&t[5]);
  EXPECT_EQ((std::vector<int>{0, 1, 4, 2, 5, 3}), values(l));
  EXPECT_EQ(&t[2], l.item());
  EXPECT_EQ(2, l.position());
  EXPECT_EQ(6, l.count());

  List single;
  single.addLeft(&t[0]);  // into an empty list: the only node
  EXPECT_EQ((std::vector<int>{0}), values(single));
  List single2;
  single2.addRight(&t[1]);
  EXPECT_EQ((std::vector<int>{1}), values(single2));
}

TEST(KvtLinkedListTest, RemoveMovesTheCursorToTheFollowingItem) {
  Thing a(1), b(2), c(3);
  List l;
  l.extend(&a).extend(&b).extend(&c);
  l.goITh(2).remove();
  EXPECT_EQ(2, l.position());
  EXPECT_EQ(&c, l.item());  // position 2 now numbers the next item
  EXPECT_EQ((std::vector<int>{1, 3}), values(l));
  l.remove();  // the last item: off to the right
  EXPECT_TRUE(l.offRight());
  EXPECT_EQ(nullptr, l.item());
  l.remove();  // off the list: nothing happens
  EXPECT_EQ(1, l.count());
  l.start().remove();  // the only item
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(1, l.position());
  EXPECT_TRUE(l.offRight());
}

TEST(KvtLinkedListTest, CopiesShareItemsAndOwnershipOnlyByName) {
  int deaths = 0;
  Thing a(1, &deaths), b(2, &deaths), c(3, &deaths);
  {
    List l;
    l.extend(&a).extend(&b).extend(&c);
    List copy(l);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), values(copy));
    EXPECT_EQ(&b, copy.iTh(2));
    EXPECT_EQ(2, copy.position());
    EXPECT_EQ(&b, copy.item());

    List one;
    one.extend(&a);
    List oneCopy(one);
    EXPECT_EQ(0, oneCopy.position());
    EXPECT_EQ(nullptr, oneCopy.item());
    List none;
    List noneCopy(none);
    EXPECT_TRUE(noneCopy.empty());
    EXPECT_EQ(0, noneCopy.position());

    l.goITh(2).wipeOut();
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(0, l.position());
  }
  EXPECT_EQ(0, deaths);  // destructors and wipeOut leave the items alive

  List owning;
  owning.extend(new Thing(7, &deaths)).extend(nullptr).extend(new Thing(8, &deaths));
  owning.goITh(3).deleteContents();
  EXPECT_EQ(2, deaths);  // each item once; the null one skipped
  EXPECT_TRUE(owning.empty());
  EXPECT_EQ(0, owning.position());
  EXPECT_EQ(nullptr, owning.item());
}

}  // namespace
