// Keyed tables of the group database and the group name hash.
#include "bus/entitlement/EaTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Table = Table_structGroup_Item_Group_ItemEntryPtr;
using V = _Group_ItemEntry_struct*;

V val(intptr_t n) { return reinterpret_cast<V>(n); }

struct TableFixture : ::testing::Test {
  Table* t = nullptr;
  void SetUp() override {
    t = TableConstructorGroup_Item_Group_ItemEntryPtr("items", _Cmp, _Group_Hash, 3, nullptr);
    ASSERT_NE(t, nullptr);
  }
  void TearDown() override {
    if (t) t->Destructor(&t, nullptr);
  }
};

TEST(EaTableHash, Vectors) {
  EXPECT_EQ(_Group_Hash(""), 0u);
  EXPECT_EQ(_Group_Hash("AB"), 2u + 65u * 32u + 66u);
  EXPECT_EQ(_Group_Hash("12"), 2u + 12u);
  // Seven letters fill one chunk (35 bits); the eighth starts the next one.
  uint32_t chunk = 0;
  for (char c : std::string("ABCDEFG")) chunk = chunk * 32u + static_cast<uint32_t>(c);
  EXPECT_EQ(_Group_Hash("ABCDEFGH"), static_cast<unsigned long>(uint32_t(8u + chunk + 'H')));
}

TEST(EaTableCtor, RefusesMissingPartsAndSetsState) {
  EXPECT_EQ(TableConstructorGroup_Flat_Group_FlatEntryPtr("x", _Cmp, _Group_Hash, 0, nullptr),
            nullptr);
  EXPECT_EQ(TableConstructorGroup_Flat_Group_FlatEntryPtr("x", nullptr, _Group_Hash, 3, nullptr),
            nullptr);
  EXPECT_EQ(TableConstructorGroup_Flat_Group_FlatEntryPtr("x", _Cmp, nullptr, 3, nullptr), nullptr);
  int32_t state = 77;
  long before = TableGroup_Name_Group_EntryPtr_outstanding;
  auto* t = TableConstructorGroup_Name_Group_EntryPtr(nullptr, _Cmp, _Group_Hash, 31, &state);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(state, 1);
  EXPECT_STREQ(t->name, "<anon>");
  EXPECT_EQ(t->Destructor(&t, nullptr), TABLE_OK);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(TableGroup_Name_Group_EntryPtr_outstanding, before);
}

TEST(EaTableCtor, AllocationFailureLeavesNothing) {
  // The record succeeds, the bucket array fails: the record is freed again
  // (the leak checker of the test build sees any block left behind).
  long before = TableGroup_Item_Group_ItemEntryPtr_outstanding;
  Ea_TestFailAllocAfter(1);
  auto* t = TableConstructorGroup_Item_Group_ItemEntryPtr("x", _Cmp, _Group_Hash, 5, nullptr);
  Ea_TestFailAllocAfter(-1);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(TableGroup_Item_Group_ItemEntryPtr_outstanding, before);
}

TEST_F(TableFixture, DuplicatesAndLookup) {
  EXPECT_EQ(t->Add(t, "a", val(1), 0, nullptr), TABLE_OK);
  EXPECT_EQ(t->Add(t, "a", val(2), 0, nullptr), TABLE_DUPLICATE);
  int32_t n = 0;
  ASSERT_EQ(t->Items(t, &n, nullptr), TABLE_OK);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(t->Add(t, "a", val(3), 1, nullptr), TABLE_OK);
  ASSERT_EQ(t->Items(t, &n, nullptr), TABLE_OK);
  EXPECT_EQ(n, 2);
  V v = nullptr;
  EXPECT_EQ(t->Lookup(t, "a", &v, nullptr), TABLE_OK);
  EXPECT_EQ(v, val(1));  // the earliest entry of a key
  EXPECT_EQ(t->Lookup(t, "b", &v, nullptr), TABLE_NOT_FOUND);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(t->Remove(t, "a", &v, nullptr), TABLE_OK);
  EXPECT_EQ(v, val(1));
  EXPECT_EQ(t->Lookup(t, "a", &v, nullptr), TABLE_OK);
  EXPECT_EQ(v, val(3));
  EXPECT_EQ(t->Remove(t, "zz", &v, nullptr), TABLE_NOT_FOUND);
}

TEST_F(TableFixture, ItemsOnEmptyLeavesCount) {
  int32_t n = 42;
  EXPECT_EQ(t->Items(t, &n, nullptr), TABLE_NOT_FOUND);
  EXPECT_EQ(n, 42);
}

TEST_F(TableFixture, StateWordRefusesStaleCallers) {
  int32_t state = t->counter;
  ASSERT_EQ(t->Add(t, "a", val(1), 0, &state), TABLE_OK);
  EXPECT_EQ(state, t->counter);
  int32_t stale = state;
  ASSERT_EQ(t->Add(t, "b", val(2), 0, &state), TABLE_OK);
  V v = nullptr;
  EXPECT_EQ(t->Lookup(t, "a", &v, &stale), TABLE_STATE_CHANGED);
  EXPECT_EQ(stale, t->counter);
  EXPECT_EQ(t->Lookup(t, "a", &v, &stale), TABLE_OK);  // the same call, repeated
  EXPECT_EQ(
      t->Traverse(
          t, [](const char**, V*, void*) { return TABLE_OK; }, nullptr, "a", nullptr, nullptr),
      TABLE_UNSUPPORTED);
}

TEST_F(TableFixture, TraverseDeleteEmptiesAndClosingCall) {
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back("k" + std::to_string(i));
  for (auto& k : keys) ASSERT_EQ(t->Add(t, k.c_str(), val(1), 0, nullptr), TABLE_OK);
  int32_t before = t->counter;
  struct Seen {
    int visits = 0;
    int closing = 0;
  } seen;
  ASSERT_EQ(t->Traverse(
                t,
                [](const char** key, V* value, void* c) {
                  auto* s = static_cast<Seen*>(c);
                  if (!key && !value) {
                    ++s->closing;
                    return TABLE_OK;
                  }
                  ++s->visits;
                  return TABLE_DELETE;
                },
                &seen, nullptr, nullptr, nullptr),
            TABLE_OK);
  EXPECT_EQ(seen.visits, 20);  // every entry visited once, although later slots move down
  EXPECT_EQ(seen.closing, 1);
  EXPECT_EQ(t->counter, before + 20);
  for (uint32_t i = 0; i < t->bucketCount; ++i) {
    EXPECT_EQ(t->buckets[i].capacity, 0u);
    EXPECT_EQ(t->buckets[i].hashes, nullptr);
  }
  int32_t n = -1;
  EXPECT_EQ(t->Items(t, &n, nullptr), TABLE_NOT_FOUND);
}

TEST_F(TableFixture, AbortMakesNoClosingCall) {
  t->Add(t, "a", val(1), 0, nullptr);
  t->Add(t, "b", val(2), 0, nullptr);
  int calls = 0;
  EXPECT_EQ(t->Traverse(
                t,
                [](const char**, V*, void* c) {
                  ++*static_cast<int*>(c);
                  return TABLE_ABORT;
                },
                &calls, nullptr, nullptr, nullptr),
            TABLE_ABORT);
  EXPECT_EQ(calls, 1);
}

TEST_F(TableFixture, AddFailureKeepsBucket) {
  ASSERT_EQ(t->Add(t, "a", val(1), 0, nullptr), TABLE_OK);
  Ea_TestFailAllocAfter(0);
  Table_enum rc = t->Add(t, "b", val(2), 0, nullptr);
  Ea_TestFailAllocAfter(-1);
  EXPECT_EQ(rc, TABLE_NO_MEMORY);
  V v = nullptr;
  EXPECT_EQ(t->Lookup(t, "a", &v, nullptr), TABLE_OK);
  EXPECT_EQ(t->Lookup(t, "b", &v, nullptr), TABLE_NOT_FOUND);
}

TEST_F(TableFixture, InvalidTableRefused) {
  Table copy = *t;
  copy.self = t;  // a record whose self pointer is not its own address
  V v = nullptr;
  EXPECT_EQ(t->Lookup(&copy, "a", &v, nullptr), TABLE_INVALID);
  EXPECT_EQ(t->Lookup(nullptr, "a", &v, nullptr), TABLE_INVALID);
}

TEST_F(TableFixture, ManyAddsGrowBucketsByTwo) {
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) keys.push_back("item" + std::to_string(i));
  for (auto& k : keys) ASSERT_EQ(t->Add(t, k.c_str(), val(7), 0, nullptr), TABLE_OK);
  // Two slots at a time, only when full: never more than one slot spare.
  for (uint32_t i = 0; i < t->bucketCount; ++i)
    EXPECT_EQ(t->buckets[i].capacity, (t->buckets[i].count + 1) & ~1u);
  for (auto& k : keys) {
    V v = nullptr;
    ASSERT_EQ(t->Lookup(t, k.c_str(), &v, nullptr), TABLE_OK);
  }
}

// A look-up passes runs of stored hashes in blocks of eight: keys whose hash
// sits at every place of a block, and keys that share a hash with others,
// are each found as the first entry of their own key.
unsigned long fewHashes(const char* key) { return static_cast<unsigned long>(atoi(key + 1) % 5); }

TEST(EaTableLocate, FindsEveryPlaceInLongBucketsAndTellsEqualHashesApart) {
  Table* t = TableConstructorGroup_Item_Group_ItemEntryPtr("one", _Cmp, fewHashes, 1, nullptr);
  ASSERT_NE(t, nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < 43; ++i) keys.push_back("k" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(t->Add(t, keys[i].c_str(), val(static_cast<intptr_t>(i + 1)), 0, nullptr), TABLE_OK);
  ASSERT_EQ(t->Add(t, "k5", val(100), 1, nullptr), TABLE_OK);  // a later duplicate
  for (size_t i = 0; i < keys.size(); ++i) {
    V v = nullptr;
    ASSERT_EQ(t->Lookup(t, keys[i].c_str(), &v, nullptr), TABLE_OK) << keys[i];
    EXPECT_EQ(v, val(static_cast<intptr_t>(i + 1))) << keys[i];
  }
  V v = val(1);
  EXPECT_EQ(t->Lookup(t, "k45", &v, nullptr), TABLE_NOT_FOUND);  // a stored hash, no such key
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(t->Lookup(t, "k", &v, nullptr), TABLE_NOT_FOUND);
  // Removing from the middle moves later entries down; all stay reachable.
  ASSERT_EQ(t->Remove(t, "k8", &v, nullptr), TABLE_OK);
  ASSERT_EQ(t->Remove(t, "k5", &v, nullptr), TABLE_OK);
  EXPECT_EQ(v, val(6));
  ASSERT_EQ(t->Lookup(t, "k5", &v, nullptr), TABLE_OK);
  EXPECT_EQ(v, val(100));
  ASSERT_EQ(t->Lookup(t, "k42", &v, nullptr), TABLE_OK);
  EXPECT_EQ(v, val(43));
  t->Destructor(&t, nullptr);
}

// The hash is the number after the key's first character, so every key of a
// long bucket has a known place and keys can share a hash.
unsigned long numberHash(const char* key) { return static_cast<unsigned long>(atoi(key + 1)); }

TEST(EaTableLocate, FindsTheFirstEqualHashAcrossBlockBoundaries) {
  Table* t = TableConstructorGroup_Item_Group_ItemEntryPtr("one", _Cmp, numberHash, 1, nullptr);
  ASSERT_NE(t, nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("k" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(t->Add(t, keys[i].c_str(), val(static_cast<intptr_t>(i + 1)), 0, nullptr), TABLE_OK);
  // Places at both ends of blocks of 16 and 32 hashes, and in the tail.
  for (int place : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 95, 96, 97, 99}) {
    V v = nullptr;
    ASSERT_EQ(t->Lookup(t, keys[place].c_str(), &v, nullptr), TABLE_OK) << place;
    EXPECT_EQ(v, val(place + 1)) << place;
    EXPECT_EQ(t->Add(t, keys[place].c_str(), val(0), 0, nullptr), TABLE_DUPLICATE) << place;
  }
  // A key whose hash is stored at 70 for another text is found past it, at 100.
  ASSERT_EQ(t->Add(t, "x70", val(500), 0, nullptr), TABLE_OK);
  V v = nullptr;
  ASSERT_EQ(t->Lookup(t, "x70", &v, nullptr), TABLE_OK);
  EXPECT_EQ(v, val(500));
  ASSERT_EQ(t->Lookup(t, "k70", &v, nullptr), TABLE_OK);
  EXPECT_EQ(v, val(71));
  EXPECT_EQ(t->Lookup(t, "y70", &v, nullptr), TABLE_NOT_FOUND);   // the hash stored twice
  EXPECT_EQ(t->Lookup(t, "k100", &v, nullptr), TABLE_NOT_FOUND);  // a hash stored nowhere
  t->Destructor(&t, nullptr);
}

// A full bucket grows its entry array, then its hash array, then the entry
// is made. Whichever of the three fails, the add reports it, the bucket keeps
// its entries and capacity (or, once both arrays grew, the larger capacity),
// the next add works, and nothing is left allocated.
TEST(EaTableGrowth, FailedGrowthLeavesTheBucketWorking) {
  struct Case {
    long allowed;  // allocations that succeed before the failure
    uint32_t capacityAfter;
  };
  for (Case c : {Case{0, 2}, Case{1, 2}, Case{2, 4}}) {
    SCOPED_TRACE(c.allowed);
    long before = TableGroup_Item_Group_ItemEntryPtr_outstanding;
    Table* t = TableConstructorGroup_Item_Group_ItemEntryPtr("one", _Cmp, _Group_Hash, 1, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Add(t, "a", val(1), 0, nullptr), TABLE_OK);
    ASSERT_EQ(t->Add(t, "b", val(2), 0, nullptr), TABLE_OK);
    ASSERT_EQ(t->buckets[0].capacity, 2u);
    Ea_TestFailAllocAfter(c.allowed);
    Table_enum rc = t->Add(t, "c", val(3), 0, nullptr);
    Ea_TestFailAllocAfter(-1);
    EXPECT_EQ(rc, TABLE_NO_MEMORY);
    EXPECT_EQ(t->buckets[0].count, 2u);
    EXPECT_EQ(t->buckets[0].capacity, c.capacityAfter);
    V v = nullptr;
    EXPECT_EQ(t->Lookup(t, "c", &v, nullptr), TABLE_NOT_FOUND);
    ASSERT_EQ(t->Add(t, "c", val(3), 0, nullptr), TABLE_OK);
    ASSERT_EQ(t->Add(t, "d", val(4), 0, nullptr), TABLE_OK);
    ASSERT_EQ(t->Add(t, "e", val(5), 0, nullptr), TABLE_OK);
    EXPECT_EQ(t->buckets[0].capacity, 6u);
    const char* names[] = {"a", "b", "c", "d", "e"};
    for (intptr_t i = 0; i < 5; ++i) {
      ASSERT_EQ(t->Lookup(t, names[i], &v, nullptr), TABLE_OK) << names[i];
      EXPECT_EQ(v, val(i + 1)) << names[i];
      EXPECT_EQ(t->buckets[0].hashes[i], _Group_Hash(names[i])) << names[i];
    }
    t->Destructor(&t, nullptr);
    EXPECT_EQ(TableGroup_Item_Group_ItemEntryPtr_outstanding, before);
  }
}

}  // namespace
