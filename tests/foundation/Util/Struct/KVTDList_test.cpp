// Intrusive lists: the untyped cores, the typed views, the removing iterator
// and the sorted list.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/Util/Struct/KVTAscSortList.h"
#include "foundation/Util/Struct/KVTDLinkList.h"
#include "foundation/Util/Struct/KVTSLinkList.h"

namespace {

// An element that can stand on two doubly linked lists and one singly linked
// list at once, and counts its destructions.
struct Node : KVTDLink0, KVTDLink1, KVTSLink0 {
  // With no counter given, destruction goes uncounted. A counter that is given must outlive the
  // node, since the destructor writes to it.
  explicit Node(int v, int* deaths = nullptr) : value(v), deaths(deaths) {}
  ~Node() {
    if (deaths != nullptr) ++*deaths;
  }
  // Looks at the key alone. Nodes with equal keys are ties, which leaves `value` free to record
  // the order of arrival.
  bool operator<(const Node& o) const { return key < o.key; }
  int value;
  int key = 0;
  int* deaths;
};

using DList = KVTDLinkList<Node, KVTDLink0>;
using DList1 = KVTDLinkList<Node, KVTDLink1>;
using LiteDList = KVTLiteDLinkList<Node, KVTDLink0>;
using SList = KVTSLinkList<Node, KVTSLink0>;
using LiteSList = KVTLiteSList<Node, KVTSLink0>;

// Follows the next links until null, through whichever link base the list type was declared with.
template <class L>
std::vector<int> values(const L& list) {
  std::vector<int> out;
  for (Node* n = list.first(); n != nullptr; n = list.next(n)) out.push_back(n->value);
  return out;
}

// Follows the prev links, which values() never touches: a splice that repaired only the forward
// chain would pass there and fail here.
template <class L>
std::vector<int> valuesBackwards(const L& list) {
  std::vector<int> out;
  for (Node* n = list.last(); n != nullptr; n = list.prev(n)) out.push_back(n->value);
  return out;
}

// Predicate for find(). The untyped argument must be the address of an int.
bool valueIs(void* want, Node* n) { return n->value == *static_cast<int*>(want); }

bool d0Unlinked(const Node& n) {
  // Node inherits `next` from three link bases, so the base has to be picked before the member can
  // be named.
  const KVTDLink0& l = n;
  return l.next == nullptr && l.prev == nullptr;
}

TEST(KvtListTest, EmptyListsAnswerNothing) {
  int two = 2;
  DList d;
  LiteDList ld;
  SList s;
  LiteSList ls;
  d.removeAll();
  d.removeAllAndDestroy();
  ld.removeAllAndDestroy();
  s.removeAllAndDestroy();
  ls.removeAllAndDestroy();
  // Carries the very value the searches look for, but stands on no list, so finding it would be
  // wrong.
  Node stranger(2);
  EXPECT_EQ(0, d.count());
  // The qualified name calls the base class's count(), so both ways of counting are checked
  // against each other here and in later tests.
  EXPECT_EQ(0, d.KVTDList::count());
  EXPECT_EQ(0, s.count());
  EXPECT_EQ(0, ls.KVTHSList::count());
  EXPECT_FALSE(d.has(static_cast<KVTDLink0*>(&stranger)));
  EXPECT_FALSE(s.has(static_cast<KVTSLink0*>(&stranger)));
  EXPECT_EQ(nullptr, d.find(valueIs, &two));
  EXPECT_EQ(nullptr, ld.find(valueIs, &two));
  EXPECT_EQ(nullptr, s.find(valueIs, &two));
  EXPECT_EQ(nullptr, ls.find(valueIs, &two));
  EXPECT_EQ(nullptr, d.first());
  EXPECT_EQ(nullptr, d.last());
  EXPECT_EQ(nullptr, ls.last());
}

TEST(KvtListTest, DoublyLinkedOrderCountAndFind) {
  // The nodes are declared before the list and so outlive it; the list's destructor still writes
  // to the links of nodes left on it.
  Node a(1), b(2), c(3);
  DList list;
  list.appendItem(&b);
  list.appendItem(&c);
  list.prependItem(&a);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), values(list));
  EXPECT_EQ((std::vector<int>{3, 2, 1}), valuesBackwards(list));
  EXPECT_EQ(3, list.count());
  EXPECT_EQ(3, list.KVTDList::count());
  int want = 2;
  EXPECT_EQ(&b, list.find(valueIs, &want));
  want = 9;
  EXPECT_EQ(nullptr, list.find(valueIs, &want));

  // Taking out the middle element joins its neighbours and nulls its own two links.
  list.removeItem(&b);
  EXPECT_TRUE(d0Unlinked(b));
  EXPECT_EQ((std::vector<int>{1, 3}), values(list));
  EXPECT_EQ(2, list.count());
  EXPECT_FALSE(list.hasItem(&b));
  EXPECT_TRUE(list.hasItem(&c));
}

TEST(KvtListTest, OneElementOnTwoListsThroughTwoLinks) {
  Node a(1), b(2);
  DList byLink0;
  DList1 byLink1;
  byLink0.appendItem(&a);
  byLink0.appendItem(&b);
  byLink1.appendItem(&b);
  byLink1.appendItem(&a);
  EXPECT_EQ((std::vector<int>{1, 2}), values(byLink0));
  EXPECT_EQ((std::vector<int>{2, 1}), values(byLink1));
  // Only the KVTDLink0 part of the node is unlinked. Its place on the other list hangs on
  // KVTDLink1 and must not move.
  byLink0.removeItem(&a);
  EXPECT_EQ((std::vector<int>{2}), values(byLink0));
  EXPECT_EQ((std::vector<int>{2, 1}), values(byLink1));
}

TEST(KvtListTest, RemoveAllNullsDoubleLinksButKeepsSingleNext) {
  Node a(1), b(2), c(3);
  DList d;
  d.appendItem(&a);
  d.appendItem(&b);
  d.removeAll();
  EXPECT_EQ(0, d.count());
  EXPECT_TRUE(d.isEmpty());
  EXPECT_TRUE(d0Unlinked(a));
  EXPECT_TRUE(d0Unlinked(b));

  // The same nodes can be reused at once, because this list runs through KVTSLink0 and not through
  // the links used above.
  SList s;
  s.appendItem(&a);
  s.appendItem(&b);
  s.appendItem(&c);
  s.removeAll();
  EXPECT_EQ(0, s.count());
  EXPECT_EQ(nullptr, s.KVTSList::first);
  EXPECT_EQ(nullptr, s.KVTSList::last);
  // The former elements keep their chain.
  EXPECT_EQ(static_cast<KVTSLink0*>(&b), static_cast<KVTSLink0&>(a).next);
  EXPECT_EQ(static_cast<KVTSLink0*>(&c), static_cast<KVTSLink0&>(b).next);
}

TEST(KvtListTest, DoublyAppendAndPrependMoveWholeLists) {
  Node n[5] = {Node(0), Node(1), Node(2), Node(3), Node(4)};
  DList x, y, empty;
  x.appendItem(&n[0]);
  x.appendItem(&n[1]);
  y.appendItem(&n[2]);
  y.appendItem(&n[3]);

  x.append(&empty);  // empty other: both unchanged
  EXPECT_EQ((std::vector<int>{0, 1}), values(x));
  x.prepend(&empty);
  EXPECT_EQ((std::vector<int>{0, 1}), values(x));
  EXPECT_TRUE(empty.isEmpty());

  // Moves the elements rather than copying them: they join behind 1, and y ends up empty.
  x.append(&y);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), values(x));
  EXPECT_EQ((std::vector<int>{3, 2, 1, 0}), valuesBackwards(x));
  EXPECT_EQ(4, x.count());
  EXPECT_EQ(0, y.count());
  EXPECT_TRUE(y.isEmpty());

  // An emptied list must be fully reset, since a stale head or tail would tie node 4 to elements
  // that now belong to x.
  y.appendItem(&n[4]);
  x.prepend(&y);
  EXPECT_EQ((std::vector<int>{4, 0, 1, 2, 3}), values(x));
  EXPECT_EQ((std::vector<int>{3, 2, 1, 0, 4}), valuesBackwards(x));
  EXPECT_EQ(5, x.count());

  empty.append(&x);  // empty receiver takes exactly the other's elements
  EXPECT_EQ((std::vector<int>{4, 0, 1, 2, 3}), values(empty));
  EXPECT_EQ((std::vector<int>{3, 2, 1, 0, 4}), valuesBackwards(empty));
  EXPECT_TRUE(x.isEmpty());
  empty.removeAll();
}

// The given element and everything behind it go to the other list, and what stands before it
// stays. Splitting 0 1 2 3 at 2 leaves 0 1 and moves 2 3. The receiving list is empty in each row.
TEST(KvtListTest, SplitCutsBeforeTheGivenElement) {
  struct Row {
    int line;
    int at;
    std::vector<int> kept, moved;
  };
  const Row rows[] = {
      {__LINE__, 0, {}, {0, 1, 2, 3}},  // at the first: everything moves
      {__LINE__, 3, {0, 1, 2}, {3}},    // at the last: only that element
      {__LINE__, 2, {0, 1}, {2, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Node n[4] = {Node(0), Node(1), Node(2), Node(3)};
    DList list, other;
    for (Node& e : n) list.appendItem(&e);
    list.split(&n[row.at], &other);
    EXPECT_EQ(row.kept, values(list));
    EXPECT_EQ(row.moved, values(other));
    // The same expectations reversed, to prove that both halves have sound prev links and a
    // correct last element after the cut.
    std::vector<int> keptBack(row.kept.rbegin(), row.kept.rend());
    std::vector<int> movedBack(row.moved.rbegin(), row.moved.rend());
    EXPECT_EQ(keptBack, valuesBackwards(list));
    EXPECT_EQ(movedBack, valuesBackwards(other));
    EXPECT_EQ(static_cast<int>(row.kept.size()), list.count());
    EXPECT_EQ(static_cast<int>(row.moved.size()), other.count());
    // The cut has to divide the count as well as the chain: both ways of counting must agree on
    // each half.
    EXPECT_EQ(list.count(), list.KVTDList::count());
    EXPECT_EQ(other.count(), other.KVTDList::count());
  }
}

TEST(KvtListTest, IteratorRemovingEveryElementEmptiesTheList) {
  Node n[3] = {Node(0), Node(1), Node(2)};
  DList list;
  for (Node& e : n) list.appendItem(&e);
  KVTDLinkListIterator<Node, KVTDLink0> it(list);
  std::vector<int> seen;
  for (it.start(); !it.off(); it.forth()) {
    seen.push_back(it.item()->value);
    // After this call the element is off the list, yet the iterator still answers it, and forth()
    // must go on to its old successor. Without that memory the loop would end after the first
    // element.
    it.remove();
    EXPECT_EQ(seen.back(), it.item()->value);  // still on the removed element
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2}), seen);
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(0, list.count());
  for (Node& e : n) {
    EXPECT_TRUE(d0Unlinked(e));
  }
  // remove() only unlinks; the node itself is intact and still belongs to the test.
  EXPECT_EQ(1, n[1].value);
}

TEST(KvtListTest, IteratorRemovesSomeAndMovesBothWays) {
  Node n[5] = {Node(0), Node(1), Node(2), Node(3), Node(4)};
  DList list;
  for (Node& e : n) list.appendItem(&e);
  KVTDLinkListIterator<Node, KVTDLink0> it(list);
  for (it.start(); !it.off(); it.forth()) {
    // After removing 1, forth() lands on 2, so no element is skipped or seen twice.
    if (it.item()->value % 2 == 1) it.remove();
  }
  EXPECT_EQ((std::vector<int>{0, 2, 4}), values(list));
  EXPECT_EQ(3, list.count());

  // back() after a remove goes to the removed element's old predecessor.
  it.start();
  it.forth();  // on 2
  // The list is now 0 4, with the iterator still on the removed 2.
  it.remove();
  it.back();
  ASSERT_FALSE(it.off());
  EXPECT_EQ(0, it.item()->value);
  // Stepping back from the first element leaves the list, just as forth() does at the other end.
  it.back();
  EXPECT_TRUE(it.off());
  // Removing the last element: forth() ends off the list.
  it.finish();
  // finish() has brought the iterator back from off the list to the last element, 4. Removing that
  // leaves only 0.
  it.remove();
  it.forth();
  EXPECT_TRUE(it.off());
  EXPECT_EQ((std::vector<int>{0}), values(list));
  EXPECT_EQ(1, list.count());
  list.removeAll();
}

TEST(KvtListTest, DestroyingOperationsDeleteEachElementOnce) {
  int deaths = 0;
  {
    DList d;
    // These operations delete their elements, so the nodes must come from new, unlike the local
    // nodes of the other tests.
    for (int i = 0; i < 3; ++i) d.appendItem(new Node(i, &deaths));
    Node* middle = d.next(d.first());
    d.removeAndDestroy(middle);
    EXPECT_EQ(1, deaths);
    EXPECT_EQ((std::vector<int>{0, 2}), values(d));
    EXPECT_EQ(2, d.count());
    d.removeAllAndDestroy();
    // One from removeAndDestroy() and the remaining two from here; a count of four would mean a
    // double delete.
    EXPECT_EQ(3, deaths);
    EXPECT_EQ(0, d.count());
    EXPECT_TRUE(d.isEmpty());
  }
  deaths = 0;
  {
    SList s;
    LiteSList ls;
    LiteDList ld;
    for (int i = 0; i < 3; ++i) s.appendItem(new Node(i, &deaths));
    Node* last = s.next(s.next(s.first()));
    s.removeAndDestroy(last);
    EXPECT_EQ(1, deaths);
    // The tail is repaired: appending goes behind the new last element.
    Node* fresh = new Node(7, &deaths);
    // If the tail still pointed at the deleted node, this append would write into freed memory and
    // 7 would be missing from the walk.
    s.appendItem(fresh);
    EXPECT_EQ((std::vector<int>{0, 1, 7}), values(s));
    EXPECT_EQ(3, s.count());
    s.removeAllAndDestroy();
    // One removed earlier plus the three still listed: 0, 1 and 7.
    EXPECT_EQ(4, deaths);
    EXPECT_EQ(0, s.count());
    EXPECT_EQ(nullptr, s.KVTSList::last);

    for (int i = 0; i < 2; ++i) ls.appendItem(new Node(i, &deaths));
    ls.removeAllAndDestroy();
    for (int i = 0; i < 2; ++i) ld.appendItem(new Node(i, &deaths));
    ld.removeAndDestroy(ld.last());
    ld.removeAllAndDestroy();
    // Four from the first list, two from the singly linked lite list, and two from the doubly
    // linked one, of which the first went by way of last().
    EXPECT_EQ(8, deaths);
  }
  deaths = 0;
  {
    // Plain destructors only unlink.
    Node keep(1, &deaths);
    {
      DList d;
      d.appendItem(&keep);
    }
    // The list is gone and the node is not. Its own destructor adds to the counter only later,
    // when `keep` leaves its scope.
    EXPECT_EQ(0, deaths);
    EXPECT_TRUE(d0Unlinked(keep));
  }
}

TEST(KvtListTest, SinglyLinkedRemoveRepairsHeadAndTail) {
  struct Row {
    int line;
    int drop;
    std::vector<int> left;
  };
  const Row rows[] = {
      {__LINE__, 0, {1, 2}},
      {__LINE__, 1, {0, 2}},
      {__LINE__, 2, {0, 1}},  // the last: tail moves to its predecessor
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // The fourth node, with value 9, is held back and appended after the removal, to show where
    // the tail really points.
    Node n[4] = {Node(0), Node(1), Node(2), Node(9)};
    SList s;
    for (int i = 0; i < 3; ++i) s.appendItem(&n[i]);
    // Taken before the removal, to compare with afterwards. For the last element it is null.
    KVTSLink* droppedNext = static_cast<KVTSLink0&>(n[row.drop]).next;
    s.removeItem(&n[row.drop]);
    EXPECT_EQ(droppedNext, static_cast<KVTSLink0&>(n[row.drop]).next);  // left as it was
    // Reaches the right place only if the tail was repaired. After dropping 2, the new node must
    // follow 1.
    s.appendItem(&n[3]);
    std::vector<int> want = row.left;
    want.push_back(9);
    EXPECT_EQ(want, values(s));
    EXPECT_EQ(3, s.count());
    EXPECT_EQ(3, s.KVTSList::count());
  }
  // Removing the only element empties head and tail.
  Node only(5);
  SList s;
  s.appendItem(&only);
  s.removeItem(&only);
  EXPECT_EQ(nullptr, s.KVTSList::first);
  EXPECT_EQ(nullptr, s.KVTSList::last);
}

TEST(KvtListTest, SinglyAppendAndPrependChains) {
  Node n[5] = {Node(0), Node(1), Node(2), Node(3), Node(4)};
  SList x, y, empty;
  x.appendItem(&n[0]);
  x.appendItem(&n[1]);
  y.appendItem(&n[2]);
  x.append(&empty);
  x.prepend(&empty);
  EXPECT_EQ((std::vector<int>{0, 1}), values(x));
  // The whole chain of y goes in front of 0, while x keeps its own tail.
  x.prepend(&y);
  EXPECT_EQ((std::vector<int>{2, 0, 1}), values(x));
  EXPECT_EQ(3, x.count());
  EXPECT_EQ(0, y.count());
  // The tail must be cleared along with the head; otherwise the next append to y would hang node 3
  // behind node 2, which now belongs to x.
  EXPECT_EQ(nullptr, y.KVTSList::last);
  y.appendItem(&n[3]);
  x.append(&y);
  x.appendItem(&n[4]);  // the tail moved to y's last
  EXPECT_EQ((std::vector<int>{2, 0, 1, 3, 4}), values(x));
  EXPECT_EQ(5, x.count());
  EXPECT_TRUE(x.has(static_cast<KVTSLink0*>(&n[3])));
  // An empty receiver has to take over the tail as well as the head.
  empty.append(&x);
  EXPECT_EQ((std::vector<int>{2, 0, 1, 3, 4}), values(empty));

  LiteSList hx, hy, hempty;
  EXPECT_EQ(nullptr, hx.last());
  hx.appendItem(&n[0]);
  hx.appendItem(&n[1]);
  hy.appendItem(&n[2]);
  hy.appendItem(&n[3]);
  hx.append(&hempty);
  hempty.prepend(&hx);  // empty receiver takes the other's chain
  EXPECT_EQ((std::vector<int>{0, 1}), values(hempty));
  EXPECT_EQ(nullptr, hx.KVTHSList::first);
  hempty.prepend(&hy);
  EXPECT_EQ((std::vector<int>{2, 3, 0, 1}), values(hempty));
  // The inner cast picks the link base this list runs through, the outer one gives the plain link
  // type for the comparison. The order is 2 3 0 1, so the last is node 1, and node 0 once that has
  // been removed.
  EXPECT_EQ(static_cast<KVTSLink*>(static_cast<KVTSLink0*>(&n[1])), hempty.last());
  hempty.removeItem(&n[1]);
  EXPECT_EQ(static_cast<KVTSLink*>(static_cast<KVTSLink0*>(&n[0])), hempty.last());
  EXPECT_EQ(3, hempty.count());
  int want = 3;
  EXPECT_EQ(&n[3], hempty.find(valueIs, &want));
}

TEST(KvtListTest, LiteIteratorsWalkInOrderAndFastOneSurvivesUnlinking) {
  Node n[4] = {Node(0), Node(1), Node(2), Node(3)};
  LiteDList list;
  for (Node& e : n) list.appendItem(&e);
  std::vector<int> seen;
  KVTLiteDLinkListIterator<Node, KVTDLink0> it(list);
  for (it.start(); !it.off(); it.forth()) seen.push_back(it.item()->value);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), seen);

  seen.clear();
  KVTLiteDLinkListFastIterator<Node, KVTDLink0> fast(list);
  // The current element is unlinked through the list, behind the iterator's back, before forth()
  // runs. The iterator therefore cannot rely on the element's own links to find the next one.
  for (fast.start(); !fast.off(); fast.forth()) {
    seen.push_back(fast.item()->value);
    if (fast.item()->value != 2) list.removeItem(fast.item());
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), seen);
  EXPECT_EQ((std::vector<int>{2}), values(list));
}

TEST(KvtListTest, SortedListKeepsAscendingOrderAndTiesInArrival) {
  // Keys with ties; the value records arrival order.
  const int keys[] = {5, 1, 5, 3, 1, 9, 5, 0};
  // The three ways of inserting differ in where they start looking, but must produce the same
  // order, ties included.
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way == 0 ? "extend" : way == 1 ? "extendFromBehind" : "extendFromEitherEnd");
    int deaths = 0;
    KVTAscSortList<Node, KVTDLink1> sorted;
    for (int i = 0; i < 8; ++i) {
      Node* e = new Node(i, &deaths);
      e->key = keys[i];
      if (way == 1) {
        sorted.extendFromBehind(e);
      } else if (way == 2) {
        sorted.extendFromEitherEnd(e);
      } else {
        sorted.extend(e);
      }
    }
    std::vector<int> order;
    for (Node* e = sorted.first(); e != nullptr; e = sorted.next(e)) order.push_back(e->value);
    // Arrival numbers sorted by key: key 0 came as 7, key 1 as 1 and 4, key 3 as 3, key 5 as 0, 2
    // and 6, key 9 as 5.
    EXPECT_EQ((std::vector<int>{7, 1, 4, 3, 0, 2, 6, 5}), order);
    Node* head = sorted.first();
    // Unlink first, delete second: the other way round, the list would work on freed links. This
    // node and the seven deleted by deleteContents() make the eight deaths.
    sorted.removeItem(head);
    delete head;
    sorted.deleteContents();
    EXPECT_EQ(8, deaths);
    EXPECT_TRUE(sorted.isEmpty());
  }
  Node a(1), b(2);
  {
    KVTAscSortList<Node, KVTDLink1> sorted;
    sorted.extend(&a);
    sorted.extend(&b);
    // Unlinks without deleting, which is what these local nodes need; deleteContents() would
    // delete memory that did not come from new.
    sorted.wipeOut();
    EXPECT_TRUE(sorted.isEmpty());
  }
  EXPECT_EQ(nullptr, static_cast<KVTDLink1&>(a).next);
}

// Comparisons made, for the cost of an insertion.
int gComparisons = 0;
// Orders by key like the nodes' own operator, and counts in a global, which has to be reset before
// a measurement.
struct CountingLess {
  bool operator()(const Node* a, const Node* b) const {
    ++gComparisons;
    return *a < *b;
  }
};

// Walking from both ends gives the order a walk from the head gives, for
// every length and position (ties included), and costs the distance to the
// nearer end: a short timer among ten thousand long ones (a timer per item)
// is a few comparisons, where the walk from behind made ten thousand.
TEST(KvtListTest, SortedListInsertsFromTheNearerEnd) {
  for (int n = 0; n <= 9; ++n) {
    // Covers a key below all, ties, gaps and keys above all. With four elements the list holds 0 0
    // 2 2 and the keys run from -1 to 9: -1 goes first, 0 and 2 go behind their equals, 1 falls
    // between the pairs, and 3 or more goes last.
    for (int key = -1; key <= 2 * n + 1; ++key) {
      SCOPED_TRACE(testing::Message() << n << " elements, key " << key);
      // Two sets of nodes, because both lists use KVTDLink1 and a node can stand on only one list
      // through a given link.
      std::vector<Node> a, b;
      a.reserve(size_t(n) + 1);
      b.reserve(size_t(n) + 1);
      KVTAscSortList<Node, KVTDLink1> byHead, byEnds;
      for (int i = 0; i <= n; ++i) {
        a.emplace_back(i);
        b.emplace_back(i);
        // Even keys twice each; the last element is the one inserted.
        a.back().key = b.back().key = i < n ? 2 * (i / 2) : key;
      }
      for (int i = 0; i <= n; ++i) {
        byHead.extend(&a[size_t(i)]);
        byEnds.extendFromEitherEnd(&b[size_t(i)]);
      }
      std::vector<int> want, got;
      for (Node* e = byHead.first(); e != nullptr; e = byHead.next(e)) want.push_back(e->value);
      for (Node* e = byEnds.first(); e != nullptr; e = byEnds.next(e)) got.push_back(e->value);
      EXPECT_EQ(want, got);
      byHead.wipeOut();
      byEnds.wipeOut();
    }
  }

  constexpr int kLong = 10000;
  std::vector<Node> longTimers;
  // Needed for correctness: each node is linked as soon as it is added, and a reallocation would
  // move the nodes while the list still points at their old places.
  longTimers.reserve(kLong);
  KVTAscSortList<Node, KVTDLink1, CountingLess> timers;
  for (int i = 0; i < kLong; ++i) {
    longTimers.emplace_back(i);
    // Keys run from 1000 to 10999 in ascending order, so each insertion belongs at the tail.
    longTimers.back().key = 1000 + i;
    timers.extendFromEitherEnd(&longTimers.back());
  }
  Node soonest(-1), soon(-2), last(-3);
  soonest.key = 0;
  soon.key = 1;  // after the soonest: not at the head
  // 11000, one above the largest key, so its place is at the far end.
  last.key = 1000 + kLong;
  // Building the list has already counted comparisons; only the three insertions below are to be
  // measured.
  gComparisons = 0;
  timers.extendFromEitherEnd(&soonest);
  timers.extendFromEitherEnd(&soon);
  timers.extendFromEitherEnd(&last);
  // A limit for all three insertions together. A walk from the wrong end would cost thousands for
  // a single one.
  EXPECT_LE(gComparisons, 8);
  EXPECT_EQ(&soonest, timers.first());
  EXPECT_EQ(&soon, timers.next(&soonest));
  EXPECT_EQ(&last, timers.last());
  // The three extra nodes were declared after the list and are destroyed before it, so the list
  // must let go of them here or it would be left pointing at dead nodes.
  timers.wipeOut();
}

}  // namespace
