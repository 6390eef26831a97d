/*
 * Checks a chained hash table that copies nothing: it links the caller's own elements through a
 * pointer inside them, found by the byte offset given at init. The fixture opens a table with
 * integer keys before a test and cleans it up after. The elements live in the test body and are
 * gone by then, so cleanup must not touch them. Lookups pass a key, but expansion has just the
 * elements and needs a function that hashes an element.
 */
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "pex/PexHashTable.h"

namespace {

struct Elem {
  int key;
  void* link;
};

// Nonzero means equal, the reverse of strcmp. The second argument points to a bare key, not to an
// element.
int cmpElem(void* e, void* key) { return static_cast<Elem*>(e)->key == *static_cast<int*>(key); }
// Must hash an element as integer_key_HashTable hashes its key, or elements would be out of reach
// after an expansion. Both give the number itself: key 10 hashes to 10.
unsigned int elemKey(void* e) { return static_cast<unsigned int>(static_cast<Elem*>(e)->key); }
// Every key hashes alike, so all elements share one chain.
unsigned int sameHash(void*) { return 7; }

class HashTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_HashTable(&t_, 4, offsetof(Elem, link), cmpElem, integer_key_HashTable,
                             malloc_HashTable, free_HashTable, 0),
              1);
  }
  void TearDown() override { cleanup_HashTable(&t_); }
  HASH_TABLE t_{};
};

TEST(HashTablePrime, CandidatePrimes) {
  struct Row {
    int line;
    int n;
    int want;
  };
  const Row
      rows[] =
          {
              {__LINE__, 1, 2},         {__LINE__, 2, 2},
              {__LINE__, 3, 3},         {__LINE__, 4, 5},
              {__LINE__, 90, 97},  // 91 = 7*13, 93 = 3*31, 95 = 5*19
              {__LINE__, 100, 101},     {__LINE__, 256, 257},
              {__LINE__, 10201, 10201},  // 101 squared: no divisor of the list divides it
          };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(findPrimeNumber(r.n), r.want);
  }
}

TEST_F(HashTableTest, InitialSizeIsRoundedToACandidatePrime) {
  EXPECT_EQ(capacity_HashTable(&t_), 5);
  // A size of 0 is accepted and allocates no buckets, which is why this table gets no cleanup.
  HASH_TABLE empty{};
  EXPECT_EQ(init_HashTable(&empty, 0, 0, cmpElem, integer_key_HashTable, malloc_HashTable,
                           free_HashTable, 0),
            1);
  EXPECT_EQ(capacity_HashTable(&empty), 0);
  EXPECT_EQ(empty.buckets, nullptr);
}

TEST_F(HashTableTest, AddFindRemoveAndDuplicates) {
  Elem a{10, nullptr}, b{10, nullptr}, c{15, nullptr};
  int k = 10;
  EXPECT_EQ(add_HashTable(&t_, &k, &a), &a);
  EXPECT_EQ(add_HashTable(&t_, &k, &b), &a);  // equal key: the present one
  EXPECT_EQ(size_HashTable(&t_), 1);
  int k2 = 15;
  add_HashTable(&t_, &k2, &c);  // 15 % 5 == 10 % 5: same chain
  unsigned int h = 0;
  EXPECT_EQ(find_HashTable(&t_, &k, &h), &a);
  EXPECT_EQ(h, 10u);
  int missing = 20;
  // The hash is written on a miss too: h moves from 10 to 20.
  EXPECT_EQ(find_HashTable(&t_, &missing, &h), nullptr);
  EXPECT_EQ(h, 20u);
  EXPECT_EQ(remove_HashTable(&t_, &missing), nullptr);
  EXPECT_EQ(remove_HashTable(&t_, &k), &a);
  EXPECT_EQ(find_HashTable(&t_, &k, nullptr), nullptr);
  EXPECT_EQ(find_HashTable(&t_, &k2, nullptr), &c);
  EXPECT_EQ(size_HashTable(&t_), 1);
}

TEST_F(HashTableTest, SearchTotalFollowsChainLengths) {
  Elem e[3] = {{0, nullptr}, {5, nullptr}, {10, nullptr}};
  for (Elem& x : e) add_HashTable(&t_, &x.key, &x);
  // An add raises the total by twice the new chain length. Keys 0, 5 and 10 share bucket 0 of 5,
  // so the adds give 2, 4 and 6, and the average is 12 / (2 * 3) = 2.
  EXPECT_EQ(t_.search_total, 2 + 4 + 6);
  EXPECT_FLOAT_EQ(avg_search_HashTable(&t_), 2.0f);
  int head = 10;  // the last added is the head
  EXPECT_EQ(remove_HashTable(&t_, &head), &e[2]);
  EXPECT_EQ(t_.search_total, 6);
  int middle = 0;  // removing from behind the head
  // The drop depends on the chain length before the removal, not on the position: 6 - 2 * 2 = 2.
  EXPECT_EQ(remove_HashTable(&t_, &middle), &e[0]);
  EXPECT_EQ(t_.search_total, 2);
}

TEST_F(HashTableTest, ReinitKeepsCapacityCleanupDropsIt) {
  Elem a{1, nullptr};
  add_HashTable(&t_, &a.key, &a);
  reinit_HashTable(&t_);
  EXPECT_EQ(size_HashTable(&t_), 0);
  EXPECT_EQ(capacity_HashTable(&t_), 5);
  EXPECT_EQ(find_HashTable(&t_, &a.key, nullptr), nullptr);
  // TearDown cleans the same table again, so cleanup has to accept one with no buckets.
  cleanup_HashTable(&t_);
  EXPECT_EQ(capacity_HashTable(&t_), 0);
  EXPECT_EQ(t_.buckets, nullptr);
}

TEST_F(HashTableTest, ExpansionRehashesEveryElement) {
  // Sized once up front: the table points into the vector, and a later reallocation would leave
  // those links dangling.
  std::vector<Elem> es(200);
  for (int i = 0; i < 200; ++i) {
    es[i].key = i * 3;
    add_HashTable(&t_, &es[i].key, &es[i]);
  }
  ASSERT_EQ(expand_HashTable(&t_, 100, elemKey), 1);
  EXPECT_EQ(capacity_HashTable(&t_), 101);
  EXPECT_EQ(size_HashTable(&t_), 200);
  HASH_TABLE_QUALITY q;
  quality_HashTable(&t_, &q, 1);
  EXPECT_EQ(q.size, 200);
  EXPECT_EQ(q.search_total, t_.search_total);
  for (Elem& x : es) ASSERT_EQ(find_HashTable(&t_, &x.key, nullptr), &x);
}

TEST_F(HashTableTest, QuickExpansionEnlargesOnceWhenChainsGrowLong) {
  // All elements hash alike, so the target's chains are long and the quick
  // expansion moves to the next candidate prime above the target once.
  t_.key_fn = sameHash;
  std::vector<Elem> es(300);
  for (int i = 0; i < 300; ++i) {
    es[i].key = i;
    // The ready hash 7 has to match sameHash, or the expansion would file elements where a lookup
    // with 7 does not look.
    fast_add_HashTable(&t_, 7, &es[i]);
  }
  ASSERT_EQ(expand_q_HashTable(&t_, 11, sameHash), 1);
  EXPECT_EQ(capacity_HashTable(&t_), 13);
  EXPECT_EQ(size_HashTable(&t_), 300);
  for (Elem& x : es) ASSERT_EQ(fast_find_HashTable(&t_, &x.key, 7), &x);
}

TEST(HashTableKeys, StringAndByteKeys) {
  // A step shifts the hash left by 4 and adds the byte: 97 * 16 + 98 = 1650. For abc that gives
  // 26499, and xor with itself shifted right by 12, which is 6, gives 26501.
  EXPECT_EQ(string_key_HashTable(const_cast<char*>("ab")), 1650u);
  EXPECT_EQ(string_key_HashTable(const_cast<char*>("abc")), 26501u);
  // A byte of 0x80 or above counts as a negative number in text keys only.
  char high[] = {'\x80', 0};
  EXPECT_EQ(string_key_HashTable(high),
            static_cast<unsigned int>(-128) ^ (static_cast<unsigned int>(-128) >> 12));
  HASH_KEY one{"\x80", 1};
  EXPECT_EQ(single_key_HashTable(&one), 128u);
  // A null pointer ends the list and a zero length adds nothing, so the parts hash like abc in one
  // piece.
  HASH_KEY many[] = {{"a", 1}, {"", 0}, {"bc", 2}, {nullptr, 0}};
  EXPECT_EQ(multiple_key_HashTable(many), 26501u);
}

TEST(HashTableQuality, EmptyTablePrintout) {
  HASH_TABLE t{};
  init_HashTable(&t, 4, 0, cmpElem, integer_key_HashTable, malloc_HashTable, free_HashTable, 0);
  HASH_TABLE_QUALITY q;
  quality_HashTable(&t, &q, 1);
  char buf[4096] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  show_quality_HashTable(&q, 0, f);
  fclose(f);
  std::string out(buf);
  EXPECT_NE(out.find("Hash Table Quality Statistics\nquality->capacity = 5\nquality->size = 0\n"),
            std::string::npos);
  EXPECT_NE(out.find("quality->avg_search_length = 0.00\n"), std::string::npos);
  // The ranges start above 0, so the five empty buckets are counted in none of them.
  const char* labels[] = {"0<l<=1",  "1<l<=2",   "2<l<=3",         "3<l<=7",
                          "7<l<=20", "20<l<=50", "50<l<=100000000"};
  for (const char* l : labels) {
    char line[128];
    snprintf(line, sizeof line, "%15s%25d%25d\n", l, 0, 0);
    EXPECT_NE(out.find(line), std::string::npos) << l;
  }
  cleanup_HashTable(&t);
}

}  // namespace
