// Association tables, dynamic sets and the intrusive list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/client/qzprivate.h"

namespace {

// Checks three containers through their C functions and through their open fields, such as the
// table's slots and the set's capacity. What the table and the set store are small integers turned
// into pointers by P, which are compared and never dereferenced. Each test builds its own
// container, so the tests share no state. Expected sizes, indices and return codes are exact, so a
// change of growth or probing policy shows up here.
int v(int i) { return i; }
void* P(intptr_t i) { return reinterpret_cast<void*>(i); }

TEST(QzAssoc, StartsAtElevenSlotsAndGrowsAtHalfOccupancy) {
  qz_Assoc* t = _qz_assocCreate(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->size, 11);
  // Five entries in 11 slots stay under half; the sixth passes it (12 > 11 when doubled) and takes
  // the table to 18.
  for (int i = 1; i <= 5; i++)
    ASSERT_NE(_qz_assocInsert(t, std::to_string(i).c_str(), P(i)), nullptr);
  EXPECT_EQ(t->size, 11);
  ASSERT_NE(_qz_assocInsert(t, "6", P(6)), nullptr);
  EXPECT_EQ(t->size, 18);
  // Home slots depend on the table size, so growing has to place the entries anew; a key left at
  // its old slot could be missed here.
  for (int i = 1; i <= 6; i++) EXPECT_EQ(_qz_assocGet(t, std::to_string(i).c_str()), P(i)) << i;
  EXPECT_EQ(_qz_assocNumItems(t), 6);
  _qz_assocDestroy(t);
  (void)v;
}

// A key goes to the first free slot from its home slot, the mixed hash
// modulo the table size, whatever the size; the look-up with the hash at
// hand finds what the plain one finds.
TEST(QzAssoc, HomeSlotIsTheMixedHashModuloTheSizeAtAnySize) {
  const int sizes[] = {11, 18, 97, 3001, 65537, 1000003};
  const char* keys[] = {"MD", "L7", "IDX.EQ", "a-much-longer-token-than-most", "999"};
  for (int size : sizes) {
    for (const char* key : keys) {
      SCOPED_TRACE(std::to_string(size) + " " + key);
      // A fresh table for each key rules out collisions, so the key must sit exactly on its home
      // slot.
      qz_Assoc* t = _qz_assocCreate(size);
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(t->size, size);
      ASSERT_NE(_qz_assocInsert(t, key, P(1)), nullptr);
      uint32_t hash = _qz_assocHash(key);
      // This repeats the table's own mixing step in 32-bit arithmetic that wraps; if the mix
      // changes there, it must change here too.
      uint32_t mixed = hash * 0x9E3779B1u;
      mixed ^= mixed >> 15;
      ASSERT_NE(t->slots[mixed % static_cast<uint32_t>(size)].key, nullptr);
      EXPECT_STREQ(t->slots[mixed % static_cast<uint32_t>(size)].key, key);
      EXPECT_EQ(_qz_assocGetHashed(t, key, hash), P(1));
      EXPECT_EQ(_qz_assocGetHashed(t, "absent", _qz_assocHash("absent")), nullptr);
      _qz_assocDestroy(t);
    }
  }
}

TEST(QzAssoc, SeveralEntriesUnderOneKey) {
  qz_Assoc* t = _qz_assocCreate(10);
  const char* k1 = _qz_assocInsert(t, "A", P(1));
  const char* k2 = _qz_assocInsert(t, "A", P(2));
  ASSERT_NE(k1, nullptr);
  ASSERT_NE(k2, nullptr);
  EXPECT_NE(k1, k2);
  std::vector<void*> seen;
  _qz_assocMatch(
      t, "A",
      [](void* c, const char*, void* value) {
        static_cast<std::vector<void*>*>(c)->push_back(value);
      },
      &seen);
  EXPECT_EQ(seen, (std::vector<void*>{P(1), P(2)}));
  EXPECT_EQ(_qz_assocGet(t, "A"), P(1));
  // Set replaces the first entry's value and returns its stored key.
  EXPECT_EQ(_qz_assocSet(t, "A", P(3)), k1);
  EXPECT_EQ(_qz_assocGet(t, "A"), P(3));
  // Deleting with a value removes only that entry.
  _qz_assocDelete(t, "A", P(2));
  seen.clear();
  _qz_assocMatch(
      t, "A",
      [](void* c, const char*, void* value) {
        static_cast<std::vector<void*>*>(c)->push_back(value);
      },
      &seen);
  EXPECT_EQ(seen, (std::vector<void*>{P(3)}));
  _qz_assocDelete(t, "absent", nullptr);
  EXPECT_EQ(_qz_assocNumItems(t), 1);
  _qz_assocDestroy(t);
}

TEST(QzAssoc, DeletionKeepsProbeChainsWorking) {
  // Many keys in a small table collide; deleting from the middle of chains
  // must leave every other key reachable.
  qz_Assoc* t = _qz_assocCreate(0);
  // Values start at 1 because P(0) is null, which insert refuses.
  for (int i = 0; i < 200; i++)
    ASSERT_NE(_qz_assocInsert(t, std::to_string(i).c_str(), P(i + 1)), nullptr);
  for (int i = 0; i < 200; i += 3) _qz_assocDelete(t, std::to_string(i).c_str(), nullptr);
  for (int i = 0; i < 200; i++) {
    void* want = i % 3 == 0 ? nullptr : P(i + 1);
    EXPECT_EQ(_qz_assocGet(t, std::to_string(i).c_str()), want) << i;
  }
  int count = 0;
  _qz_assocApply(
      t, [](void* c, const char*, void*) { ++*static_cast<int*>(c); }, &count);
  EXPECT_EQ(count, _qz_assocNumItems(t));
  // The walk hands back the callback's non-zero result, or 0 if no entry gave one: 99 is a
  // multiple of 3 and gone, 101 remains.
  EXPECT_EQ(
      _qz_assocForAll(
          t, [](void*, const char* k, void*) { return std::string(k) == "99" ? 7 : 0; }, nullptr),
      0);  // deleted
  EXPECT_EQ(
      _qz_assocForAll(
          t, [](void*, const char* k, void*) { return std::string(k) == "101" ? 7 : 0; }, nullptr),
      7);
  _qz_assocDestroy(t);
}

TEST(QzAssoc, NullKeyOrValueIsRefused) {
  qz_Assoc* t = _qz_assocCreate(0);
  EXPECT_EQ(_qz_assocInsert(t, nullptr, P(1)), nullptr);
  EXPECT_EQ(_qz_assocInsert(t, "k", nullptr), nullptr);
  EXPECT_EQ(_qz_assocGet(t, nullptr), nullptr);
  // The callback accepts any entry it is shown, so null here means the refused inserts left
  // nothing behind.
  EXPECT_EQ(_qz_assocFind(
                t, [](void*, const char*, void* value) { return value; }, nullptr),
            nullptr);
  _qz_assocDestroy(t);
}

TEST(QzDS, GrowsByAQuarterFromTwo) {
  qz_DS s;
  ASSERT_EQ(_qz_DSInit(&s, 2), 1);
  std::vector<int> caps;
  int last = s.capacity;
  for (int i = 0; i < 15; i++) {
    ASSERT_EQ(_qz_DSAdd(&s, P(i + 1)), 1);
    // Notes each new capacity once. From 2 it goes to 4, then grows by a quarter rounded down: 7 +
    // 1 = 8, 8 + 2 = 10, 12 + 3 = 15. The fifteenth add fills the array exactly and does not grow
    // it.
    if (s.capacity != last) caps.push_back(last = s.capacity);
  }
  EXPECT_EQ(caps, (std::vector<int>{4, 5, 6, 7, 8, 10, 12, 15}));
  _qz_DSDestroy(&s);
  qz_DS none;
  EXPECT_EQ(_qz_DSInit(&none, 0), 0);
  EXPECT_EQ(_qz_DSAdd(&none, P(1)), 0);
}

TEST(QzDS, ContentOperations) {
  qz_DS s;
  _qz_DSInit(&s, 4);
  for (int i = 1; i <= 4; i++) _qz_DSAdd(&s, P(i));
  EXPECT_EQ(_qz_DSFindByContent(&s, P(3)), 2);
  // Not found is the complement of the count, ~4 = -5, which can't be mistaken for an index.
  EXPECT_EQ(_qz_DSFindByContent(&s, P(9)), ~4);
  // Zeroing returns the index and leaves a null hole, so the other entries keep their places and
  // the count stays 4.
  EXPECT_EQ(_qz_DSZeroByContent(&s, P(2)), 1);
  EXPECT_EQ(s.array[1], nullptr);
  EXPECT_EQ(s.count, 4);
  EXPECT_EQ(_qz_DSRemoveByContent(&s, P(1)), 0);
  EXPECT_EQ(s.array[0], P(4));  // the last entry took its place
  EXPECT_EQ(s.count, 3);
  _qz_DSDestroy(&s);
}

TEST(QzDS, OrderedSet) {
  qz_DS s;
  _qz_DSInit(&s, 2);
  EXPECT_EQ(_qz_DSFindByContentOrdered(&s, P(5), nullptr), -1);
  for (intptr_t x : {50, 10, 40, 20, 30}) ASSERT_EQ(_qz_DSAddOrdered(&s, P(x), nullptr), 1);
  std::vector<intptr_t> got;
  for (int i = 0; i < s.count; i++) got.push_back(reinterpret_cast<intptr_t>(s.array[i]));
  EXPECT_EQ(got, (std::vector<intptr_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(_qz_DSFindByContentOrdered(&s, P(40), nullptr), 3);
  // A miss gives the complement of the insertion point: 35 belongs at index 3, between 30 and 40,
  // hence ~3. The empty set above gave ~0 = -1.
  EXPECT_EQ(_qz_DSFindByContentOrdered(&s, P(35), nullptr), ~3);
  EXPECT_EQ(_qz_DSRemoveByContentOrdered(&s, P(20), nullptr), 1);
  EXPECT_EQ(s.array[1], P(30));
  // A negative index, such as a failed search returns, is ignored.
  _qz_DSRemoveOrdered(&s, -1);
  EXPECT_EQ(s.count, 4);
  _qz_DSDestroy(&s);
}

// The link has to stay the first member: the list is handed element addresses and the test casts
// links straight back to elements.
struct Elem {
  qz_ListOpLink link;
  int value;
};

TEST(QzListOp, InsertAppendRemove) {
  qz_ListOpHead head;
  _qz_listOp_Init(&head);
  Elem a{{}, 1}, b{{}, 2}, c{{}, 3};
  _qz_listOp_Append(&head, nullptr, &a);
  _qz_listOp_Append(&head, &a, &c);
  // Insert puts b before the given element, while append puts c after it, which gives 1, 2, 3.
  _qz_listOp_Insert(&head, &c, &b);
  EXPECT_EQ(_qz_listOp_lastError(), 0);
  std::vector<int> got;
  for (qz_ListOpLink* l = head.first; l; l = l->next)
    got.push_back(reinterpret_cast<Elem*>(l)->value);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  Elem d{{}, 4};
  _qz_listOp_Append(&head, nullptr, &d);  // refused on a non-empty list
  EXPECT_EQ(_qz_listOp_lastError(), -2);
  EXPECT_EQ(head.first, &a.link);
  EXPECT_EQ(head.last, &c.link);
  _qz_listOp_Remove(&head, &a);
  _qz_listOp_Remove(&head, &c);
  EXPECT_EQ(head.first, &b.link);
  EXPECT_EQ(head.last, &b.link);
  EXPECT_EQ(a.link.next, nullptr);
}

}  // namespace
