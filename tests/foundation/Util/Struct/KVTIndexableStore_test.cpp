// Indexable stores and their iterators, the pointer vector and the linear
// search table.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/Util/Struct/KVTGenericPointerVector.h"
#include "foundation/Util/Struct/KVTIndexableStore.h"
#include "foundation/Util/Struct/KVTLinSrchTbl.h"

namespace {

// A store over a vector of slots numbered from `lower`; it records every slot
// it is asked for and fails the test on an index outside lower..upper.
class SlotStore : public KVTIndexableStore {
 public:
  SlotStore(int lower, std::vector<void*> slots) : lower_(lower), slots_(std::move(slots)) {}
  int count() const override {
    int n = 0;
    for (void* p : slots_) n += p != nullptr;
    return n;
  }
  int lower() const override { return lower_; }
  int upper() const override { return lower_ + static_cast<int>(slots_.size()) - 1; }
  void* operator[](int index) const override {
    asked.push_back(index);
    EXPECT_GE(index, lower());
    EXPECT_LE(index, upper());
    return slots_[index - lower_];
  }
  mutable std::vector<int> asked;

 private:
  int lower_;
  std::vector<void*> slots_;
};

int a, b, c;  // addresses used as slot contents

TEST(KvtIndexableIteratorTest, DenseWalkAndOffStates) {
  SlotStore store(0, {&a, nullptr, &b});
  KVTIndexableIterator it(store);
  EXPECT_EQ(-1, it.index());
  EXPECT_TRUE(it.offLeft());
  EXPECT_TRUE(it.off());
  std::vector<void*> seen;
  for (it.start(); !it.off(); it.forth()) seen.push_back(it.item());
  EXPECT_EQ((std::vector<void*>{&a, nullptr, &b}), seen);
  EXPECT_TRUE(it.offRight());
  EXPECT_FALSE(it.offLeft());
  EXPECT_EQ(2, it.count());

  seen.clear();
  for (it.finish(); !it.off(); it.back()) seen.push_back(it.item());
  EXPECT_EQ((std::vector<void*>{&b, nullptr, &a}), seen);
  EXPECT_TRUE(it.offLeft());

  // A store that holds nothing is off even with the index inside its range.
  SlotStore empty(0, {nullptr, nullptr});
  KVTIndexableIterator onEmpty(empty);
  onEmpty.start();
  EXPECT_EQ(0, onEmpty.index());
  EXPECT_FALSE(onEmpty.offLeft());
  EXPECT_FALSE(onEmpty.offRight());
  EXPECT_TRUE(onEmpty.off());
}

TEST(KvtIndexableIteratorTest, SparseWalkSkipsEmptySlotsBothWays) {
  struct Row {
    int line;
    int lower;
    std::vector<void*> slots;
    std::vector<void*> forward;
  };
  const Row rows[] = {
      {__LINE__, 0, {nullptr, &a, nullptr, nullptr, &b, nullptr}, {&a, &b}},
      {__LINE__, 5, {&a, nullptr, &b, &c}, {&a, &b, &c}},  // non-zero lower bound
      {__LINE__, 0, {&a}, {&a}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    SlotStore store(row.lower, row.slots);
    KVTSparseIndexableIterator it(store);
    std::vector<void*> seen;
    for (it.start(); !it.off(); it.forth()) seen.push_back(it.item());
    EXPECT_EQ(row.forward, seen);
    EXPECT_TRUE(it.offRight());
    seen.clear();
    for (it.finish(); !it.off(); it.back()) seen.push_back(it.item());
    EXPECT_EQ(std::vector<void*>(row.forward.rbegin(), row.forward.rend()), seen);
    EXPECT_TRUE(it.offLeft());
  }
}

TEST(KvtIndexableIteratorTest, SparseWalkAsksNoSlotItNeedNot) {
  // Nothing stored: start and finish stop at once without asking for a slot.
  SlotStore empty(0, {nullptr, nullptr, nullptr});
  KVTSparseIndexableIterator onEmpty(empty);
  onEmpty.start();
  EXPECT_TRUE(onEmpty.off());
  onEmpty.finish();
  EXPECT_TRUE(onEmpty.off());
  EXPECT_TRUE(empty.asked.empty());

  // From the last non-null slot forth() ends off to the right without asking
  // beyond upper() (the store fails the test if it is asked).
  SlotStore store(0, {&a, nullptr, &b, nullptr, nullptr});
  KVTSparseIndexableIterator it(store);
  it.start();
  it.forth();
  EXPECT_EQ(&b, it.item());
  store.asked.clear();
  it.forth();
  EXPECT_TRUE(it.offRight());
  EXPECT_EQ((std::vector<int>{3, 4}), store.asked);
}

// A derived sparse iterator that treats slots holding &c as empty too.
class SkipC : public KVTSparseIndexableIterator {
 public:
  using KVTSparseIndexableIterator::KVTSparseIndexableIterator;
  void* item() const override {
    void* p = KVTSparseIndexableIterator::item();
    return p == &c ? nullptr : p;
  }
};

TEST(KvtIndexableIteratorTest, SparseWalkUsesOverriddenItem) {
  SlotStore store(0, {&c, &a, &c, &b});
  SkipC it(store);
  std::vector<void*> seen;
  for (it.start(); !it.off(); it.forth()) seen.push_back(it.item());
  EXPECT_EQ((std::vector<void*>{&a, &b}), seen);
}

std::vector<void*> slots(const KVTGenericPointerVector& v) {
  return std::vector<void*>(v.data, v.data + v.size);
}

TEST(KvtGenericPointerVectorTest, ResizeGrowAndCopy) {
  KVTGenericPointerVector v(3);
  v.Initialize(&a);
  v.data[1] = &b;

  v.resize(2);  // smaller or equal: nothing
  v.resize(3);
  EXPECT_EQ((std::vector<void*>{&a, &b, &a}), slots(v));
  v.resize(5);  // larger: old slots kept, new ones null
  EXPECT_EQ((std::vector<void*>{&a, &b, &a, nullptr, nullptr}), slots(v));

  KVTGenericPointerVector big(5);
  big.Initialize(&c);
  KVTGenericPointerVector small(3);
  small.Initialize(&a);
  big.copy(small);  // overwrites 0..2 and leaves 3 and 4
  EXPECT_EQ((std::vector<void*>{&a, &a, &a, &c, &c}), slots(big));
  small.copy(big);  // smaller receiver grows to the source's size
  EXPECT_EQ(slots(big), slots(small));

  v.grow(4);  // already large enough: contents kept
  EXPECT_EQ(&b, v.data[1]);
  v.grow(7);
  EXPECT_EQ(7, v.size);
}

TEST(KvtGenericPointerVectorTest, CountsCompareAndCopies) {
  KVTGenericPointerVector v(4);
  v.Initialize(nullptr);
  v.data[2] = &a;
  EXPECT_EQ(3, v.occurrences(nullptr));  // null counts as a value
  EXPECT_EQ(1, v.occurrences(&a));
  EXPECT_TRUE(v.has(&a));
  EXPECT_FALSE(v.has(&b));

  KVTGenericPointerVector copied(v);
  EXPECT_TRUE(copied == v);
  copied.data[0] = &b;
  EXPECT_FALSE(copied == v);
  EXPECT_EQ(nullptr, v.data[0]);  // the copy owns its own slots

  KVTGenericPointerVector assigned(1);
  assigned = v;
  EXPECT_TRUE(assigned == v);
  KVTGenericPointerVector shorter(3);
  shorter.Initialize(nullptr);
  EXPECT_FALSE(shorter == v);  // sizes differ
  KVTGenericPointerVector none1(0), none2(0);
  EXPECT_TRUE(none1 == none2);
  EXPECT_FALSE(none1.has(nullptr));
  EXPECT_EQ(0, none1.occurrences(nullptr));
}

TEST(KvtLinSrchTblTest, DuplicateKeysAndReverseLookup) {
  KVTLinSrchTbl t;
  EXPECT_EQ(nullptr, t.get(1));
  t.remove(1);  // absent: nothing
  t.add(7, &a);
  t.add(7, &b);
  t.add(3, &c);
  EXPECT_EQ(3, t.count());
  EXPECT_EQ(&a, t.get(7));
  int key = -99;
  EXPECT_FALSE(t.get(&key, &key));
  EXPECT_EQ(-99, key);
  EXPECT_TRUE(t.get(&b, &key));
  EXPECT_EQ(7, key);

  t.remove(7);
  EXPECT_EQ(&b, t.get(7));
  EXPECT_EQ(2, t.count());
  t.remove(3);  // the tail: later adds still land at the end
  t.add(4, &c);
  t.remove(7);
  EXPECT_EQ(nullptr, t.get(7));
  EXPECT_EQ(&c, t.get(4));
  EXPECT_EQ(1, t.count());
}

TEST(KvtLinSrchTblTest, RemovingUnderTheCursorMovesItOn) {
  KVTLinSrchTbl t;
  t.add(1, &a);
  t.add(2, &b);
  t.add(3, &c);
  // A walk that drops key 2 when it stands on it, and key 3 when it stands
  // on it, still visits every entry once.
  std::vector<int> visited;
  for (t.start(); !t.off(); t.forth()) {
    int k = t.currentKey();
    visited.push_back(k);
    if (k == 2) {
      t.remove(2);
      EXPECT_TRUE(t.flags() & KVTLinSrchTbl::kCursorMoved);
      ASSERT_FALSE(t.off());
      EXPECT_EQ(&c, t.currentValue());
    } else if (k == 3) {
      t.remove(3);
      EXPECT_TRUE(t.flags() & KVTLinSrchTbl::kCursorMoved);
      EXPECT_TRUE(t.off());  // it was the last
    }
  }
  EXPECT_EQ((std::vector<int>{1, 2, 3}), visited);
  EXPECT_EQ(1, t.count());
  // Removal elsewhere leaves the cursor and the flag alone.
  t.add(4, &b);
  t.start();
  t.remove(4);
  EXPECT_FALSE(t.flags() & KVTLinSrchTbl::kCursorMoved);
  EXPECT_EQ(&a, t.currentValue());
}

}  // namespace
