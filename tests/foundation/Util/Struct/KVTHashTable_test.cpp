// Hash tables: the bucket-count rule, the intrusive doubly and singly linked
// tables with their iterators, and the pointer map KVTHashTable.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "foundation/Util/Struct/KVTDLinkHashTable.h"
#include "foundation/Util/Struct/KVTHashTable.h"
#include "foundation/Util/Struct/KVTSLinkHashTable.h"
#include "foundation/Util/Struct/KVTString.h"

namespace {

TEST(KvtPrimeTest, TableSizeRule) {
  struct Row {
    int line;
    int request, want;
  };
  const Row rows[] = {
      {__LINE__, INT_MIN, 2},
      {__LINE__, -5, 2},
      {__LINE__, 0, 2},
      {__LINE__, 1, 2},
      {__LINE__, 2, 2},
      {__LINE__, 3, 3},
      {__LINE__, 4, 5},
      {__LINE__, 9, 11},
      {__LINE__, 10, 11},
      {__LINE__, 97, 97},  // a listed prime passes itself
      {__LINE__, 99, 101},
      {__LINE__, 100, 101},
      {__LINE__, 1000, 1009},
      {__LINE__, 10193, 10193},  // the last request answered by a true prime search
      {__LINE__, 10194, 10201},  // 101 * 101: no factor up to 97
      {__LINE__, 65536, 65537},
      {__LINE__, 65537, 65537},
      {__LINE__, INT_MAX - 1, INT_MAX},  // even request at the top: no overflow
      {__LINE__, INT_MAX, INT_MAX},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(row.want, kvtGetPrimeNumber(row.request));
  }
  EXPECT_EQ(11, (KVTDLinkHashTable<int, KVTDLink, KVTDLink>::getPrimeNumber(10)));
}

// An element of the intrusive tables: its own key, and links for both kinds.
struct Item : KVTDLink2, KVTSLink0 {
  Item(int k, int v, int* deaths = nullptr) : key(k), value(v), deaths(deaths) {}
  ~Item() {
    if (deaths != nullptr) ++*deaths;
  }
  int key;
  int value;
  int* deaths;
};

uint32_t hashInt(const int* k) { return static_cast<uint32_t>(*k); }
bool itemHasKey(const int* k, const Item* e) { return e->key == *k; }
uint32_t hashItem(const Item* e) { return static_cast<uint32_t>(e->key); }

using DTable = KVTDLinkHashTable<int, Item, KVTDLink2>;
using DIter = KVTDLinkHashTableIterator<int, Item, KVTDLink2>;

std::vector<int> walk(DTable& t) {
  std::vector<int> out;
  DIter it(t);
  for (it.start(); !it.off(); it.positionToNextObject()) out.push_back(it.item()->value);
  return out;
}

TEST(KvtDLinkHashTableTest, BucketsInOrderNewestFirstWithUnsignedHash) {
  DTable t(7, hashInt, itemHasKey, hashItem);
  EXPECT_EQ(7, t.size());
  Item a(2, 1), b(4, 2), c(-1, 3), d(9, 4), e(11, 5);
  for (Item* x : {&a, &b, &c, &d, &e}) t.add(&x->key, x);
  EXPECT_EQ(5, t.count());
  // Buckets: 2 -> {9, 2} (9 added later, so first); 3 -> {-1} because
  // 0xFFFFFFFF mod 7 is 3 in 32-bit arithmetic; 4 -> {11, 4}.
  EXPECT_EQ((std::vector<int>{4, 1, 3, 5, 2}), walk(t));
  int k = -1;
  EXPECT_EQ(&c, t.get(&k, hashInt(&k)));
  k = 5;
  EXPECT_EQ(nullptr, t.get(&k, hashInt(&k)));
  EXPECT_EQ(2, t.maxSearchLength());
  EXPECT_FLOAT_EQ(7.0f / 5.0f, t.averageSearchLength());  // places 1+2+1+1+2
  EXPECT_TRUE(t.expensiveHas(&d));
  Item twin(9, 4);  // same key and value, different object
  EXPECT_FALSE(t.expensiveHas(&twin));

  t.remove(&d);
  EXPECT_EQ(4, t.count());
  EXPECT_FALSE(t.expensiveHas(&d));
  EXPECT_EQ(nullptr, static_cast<KVTDLink2&>(d).next);
  t.removeAll();
  EXPECT_EQ(0, t.count());
  EXPECT_TRUE(walk(t).empty());
  EXPECT_EQ(nullptr, static_cast<KVTDLink2&>(a).prev);
}

TEST(KvtDLinkHashTableTest, SizesSearchFiguresAndResize) {
  DTable tiny(0, hashInt, itemHasKey, hashItem);
  EXPECT_EQ(2, tiny.size());
  EXPECT_EQ(0.0f, tiny.averageSearchLength());
  EXPECT_EQ(0, tiny.maxSearchLength());

  // Three elements in one bucket: places 1 + 2 + 3 over 3.
  DTable t(5, hashInt, itemHasKey, hashItem);
  Item a(0, 1), b(5, 2), c(10, 3);
  for (Item* x : {&a, &b, &c}) t.add(&x->key, x);
  EXPECT_EQ(3, t.maxSearchLength());
  EXPECT_FLOAT_EQ(2.0f, t.averageSearchLength());

  t.resize(100);
  EXPECT_EQ(101, t.size());
  EXPECT_EQ(3, t.count());
  EXPECT_EQ(1, t.maxSearchLength());
  for (Item* x : {&a, &b, &c}) EXPECT_EQ(x, t.get(&x->key, hashInt(&x->key)));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), walk(t));

  // Without a hashObject function the table cannot be resized.
  DTable fixed(5, hashInt, itemHasKey, nullptr);
  Item d(6, 4);
  fixed.add(&d.key, &d);
  fixed.resize(50);
  EXPECT_EQ(5, fixed.size());
  EXPECT_EQ(1, fixed.count());
  EXPECT_EQ(&d, fixed.get(&d.key, hashInt(&d.key)));
  fixed.removeAll();
  t.removeAll();
}

uint32_t mutHashInt(int* k) { return static_cast<uint32_t>(*k); }
bool mutItemHasKey(int* k, Item* e) { return e->key == *k; }
uint32_t mutHashItem(Item* e) { return static_cast<uint32_t>(e->key); }

TEST(KvtDLinkHashTableTest, NonConstFunctionsAndDestroyingRemoval) {
  int deaths = 0;
  DTable t(3, mutHashInt, mutItemHasKey, mutHashItem);
  for (int i = 0; i < 6; ++i) {
    Item* x = new Item(i, i, &deaths);
    t.add(&x->key, x);
  }
  int k = 4;
  EXPECT_EQ(4, t.get(&k, t.hashOf(&k))->value);
  t.resize(7);
  EXPECT_EQ(4, t.get(&k, t.hashOf(&k))->value);
  t.removeAllAndDestroy();
  EXPECT_EQ(6, deaths);
  EXPECT_EQ(0, t.count());
}

TEST(KvtDLinkHashTableTest, IteratorRemovesWhileWalking) {
  // Bucket 0 holds {10, 5, 0} (newest first), bucket 1 holds {6, 1}.
  DTable t(5, hashInt, itemHasKey, hashItem);
  Item e0(0, 0), e5(5, 5), e10(10, 10), e1(1, 1), e6(6, 6);
  for (Item* x : {&e0, &e5, &e10, &e1, &e6}) t.add(&x->key, x);
  ASSERT_EQ((std::vector<int>{10, 5, 0, 6, 1}), walk(t));

  DIter it(t);
  std::vector<int> seen;
  it.start();
  seen.push_back(it.item()->value);  // 10
  it.remove();                       // plain remove: the walk goes on
  EXPECT_EQ(&e10, it.item());
  it.positionToNextObject();
  seen.push_back(it.item()->value);  // 5
  int k = 0;
  it.remove(&k);  // the next in the bucket: the walk skips it
  it.positionToNextObject();
  seen.push_back(it.item()->value);  // 6
  k = 6;
  it.remove(&k);  // the current one: the iterator moves on to 1
  ASSERT_FALSE(it.off());
  seen.push_back(it.item()->value);
  k = 1;
  it.remove(&k);  // the last: off
  EXPECT_TRUE(it.off());
  EXPECT_EQ((std::vector<int>{10, 5, 6, 1}), seen);
  EXPECT_EQ(1, t.count());
  EXPECT_EQ((std::vector<int>{5}), walk(t));
  t.removeAll();
}

// Singly linked table with function-object parameters.
struct HashKeyOp {
  uint32_t operator()(const int* k) const { return static_cast<uint32_t>(*k); }
};
struct CompareKeyOp {
  bool operator()(const int* k, const Item* e) const { return e->key == *k; }
};
struct HashObjectOp {
  uint32_t operator()(const Item* e) const { return static_cast<uint32_t>(e->key); }
};
using STable = KVTSLinkHashTable<int, Item, KVTSLink0, HashKeyOp, CompareKeyOp, HashObjectOp>;
using SIter =
    KVTSLinkHashTableIterator<int, Item, KVTSLink0, HashKeyOp, CompareKeyOp, HashObjectOp>;

std::vector<int> walk(STable& t) {
  std::vector<int> out;
  SIter it(t);
  for (it.start(); !it.off(); it.forth()) out.push_back(it.item()->value);
  return out;
}

TEST(KvtSLinkHashTableTest, SizesLookupAndRemovalByKey) {
  EXPECT_EQ(4, STable(4, false).size());
  EXPECT_EQ(5, STable(4, true).size());
  EXPECT_EQ(1, STable(0, false).size());

  STable t(4, false);
  Item a(1, 1), b(5, 2), c(2, 3), dup(5, 4);
  for (Item* x : {&a, &b, &c, &dup}) t.add(&x->key, x);
  EXPECT_EQ((std::vector<int>{4, 2, 1, 3}), walk(t));  // bucket 1: {5', 5, 1}; bucket 2: {2}
  int k = 5;
  EXPECT_EQ(&dup, t.get(&k, k));
  int absent = 9;
  EXPECT_EQ(nullptr, t.removeByKey(&absent, absent));
  EXPECT_EQ(4, t.count());
  KVTSLink* dupNext = static_cast<KVTSLink0&>(dup).next;
  EXPECT_EQ(&dup, t.removeByKey(&k, k));
  EXPECT_EQ(dupNext, static_cast<KVTSLink0&>(dup).next);  // keeps its old value
  EXPECT_EQ(&b, t.get(&k, k));                            // the shadowed element shows again
  EXPECT_EQ(3, t.count());
  t.remove(&a);
  EXPECT_EQ(2, t.count());
  EXPECT_FALSE(t.expensiveHas(&a));
  EXPECT_TRUE(t.expensiveHas(&c));

  t.resize(10, true);
  EXPECT_EQ(11, t.size());
  EXPECT_EQ(2, t.count());
  EXPECT_EQ(&c, t.get(&c.key, c.key));
  EXPECT_EQ(&b, t.get(&b.key, b.key));
  EXPECT_FLOAT_EQ(1.0f, t.averageSearchLength());
  t.removeAll();
  EXPECT_EQ(0, t.count());
}

TEST(KvtSLinkHashTableTest, IteratorRemovesWhileWalking) {
  int deaths = 0;
  STable t(3, false);
  for (int i = 0; i < 7; ++i) {
    Item* x = new Item(i, i, &deaths);
    t.add(&x->key, x);
  }
  // Drop the odd keys: remove() on the current one, remove(key) on the next one.
  std::vector<int> seen;
  SIter it(t);
  for (it.start(); !it.off(); it.forth()) {
    seen.push_back(it.item()->key);
    if (it.item()->key % 2 == 1) {
      Item* gone = it.item();
      it.remove();
      delete gone;
    }
  }
  EXPECT_EQ(7u, seen.size());
  EXPECT_EQ(4, t.count());
  EXPECT_EQ(3, deaths);
  // Walk again removing by key the element just visited.
  seen.clear();
  it.start();
  while (!it.off()) {
    Item* x = it.item();
    seen.push_back(x->key);
    it.remove(&x->key);
    delete x;
  }
  EXPECT_EQ(4u, seen.size());
  EXPECT_EQ(0, t.count());
  EXPECT_EQ(7, deaths);
  t.removeAllAndDestroy();
}

// Values for the pointer map; each counts its destructions.
struct Val {
  explicit Val(int v, int* deaths = nullptr) : v(v), deaths(deaths) {}
  ~Val() {
    if (deaths != nullptr) ++*deaths;
  }
  bool operator==(const Val& o) const { return v == o.v; }
  int v;
  int* deaths;
};
struct Key {
  explicit Key(int k, int* deaths = nullptr) : k(k), deaths(deaths) {}
  ~Key() {
    if (deaths != nullptr) ++*deaths;
  }
  bool operator==(const Key& o) const { return k == o.k; }
  int k;
  int* deaths;
};
uint32_t hashKey(const Key* k) { return static_cast<uint32_t>(k->k); }
using Map = KVTHashTable<Key, Val>;

TEST(KvtHashTableTest, ShadowedDuplicateKeysComeBackInOrder) {
  Map m(hashKey, 10);
  Key k1(7), k2(7);  // equal, distinct objects
  Val first(1), second(2);
  m.put(&first, &k1);
  m.put(&second, &k2);
  EXPECT_EQ(2, m.count());
  EXPECT_EQ(&second, m.item(&k1));
  m.remove(&k1);
  EXPECT_EQ(&first, m.item(&k2));
  EXPECT_TRUE(m.hasKey(&k2));
  m.remove(&k1);
  EXPECT_EQ(nullptr, m.item(&k1));
  EXPECT_FALSE(m.hasKey(&k1));
  EXPECT_EQ(0, m.count());
  m.remove(&k1);  // absent: nothing
  EXPECT_EQ(0, m.count());
}

TEST(KvtHashTableTest, ResizeMovesEntriesAndCanUnshadowTheOlder) {
  Map m(hashKey, 5);
  Key k1(3), k2(3), k3(8);
  Val older(1), newer(2), other(3);
  m.put(&older, &k1);
  m.put(&other, &k3);
  m.put(&newer, &k2);
  EXPECT_EQ(&newer, m.item(&k1));
  m.resize(2);  // shrinking is allowed
  EXPECT_EQ(2, m.size());
  EXPECT_EQ(3, m.count());
  EXPECT_EQ(&other, m.item(&k3));
  // Moving each entry to the front of its new bucket reverses a shared
  // bucket, so the older entry now answers first.
  EXPECT_EQ(&older, m.item(&k1));
  m.remove(&k1);
  m.remove(&k1);
  m.remove(&k3);
  EXPECT_EQ(0, m.count());
}

TEST(KvtHashTableTest, HasItemIsIdentityAndCopiesShareEntries) {
  Map m(hashKey, 1000);
  EXPECT_EQ(1009, m.size());
  Key k(4);
  Val v(40), twin(40);
  m.put(&v, &k);
  EXPECT_TRUE(m.hasItem(&v));
  EXPECT_FALSE(m.hasItem(&twin));

  Map copy(m);
  EXPECT_EQ(2, copy.size());  // sized by the entry count, not the bucket count
  EXPECT_EQ(1, copy.count());
  KVTHashTableIterator<Key, Val> it(copy);
  it.start();
  ASSERT_FALSE(it.off());
  EXPECT_EQ(&k, it.currentKey());
  EXPECT_EQ(&v, it.currentItem());
  EXPECT_EQ(&copy, &it.container());
  // The copy has its own entries: removing from it leaves the source intact.
  copy.remove(&k);
  EXPECT_EQ(&v, m.item(&k));
  m.remove(&k);
}

TEST(KvtHashTableTest, IteratorRemovalWalkVisitsEveryEntryOnce) {
  Map m(hashKey, 3);
  std::vector<Key> keys;
  std::vector<Val> vals;
  keys.reserve(12);
  vals.reserve(12);
  for (int i = 0; i < 12; ++i) {
    keys.emplace_back(i);
    vals.emplace_back(i);
  }
  for (int i = 0; i < 12; ++i) m.put(&vals[i], &keys[i]);

  // forth() after the entries kept; remove(currentKey()) for those dropped.
  std::vector<int> visits(12, 0);
  KVTHashTableIterator<Key, Val> it(m);
  for (it.start(); !it.off();) {
    int k = it.currentKey()->k;
    ++visits[k];
    if (k % 3 == 0) {
      it.forth();
    } else {
      it.remove(it.currentKey());
    }
  }
  EXPECT_TRUE(it.off());
  EXPECT_EQ(std::vector<int>(12, 1), visits);
  EXPECT_EQ(4, m.count());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(i % 3 == 0, m.hasKey(&keys[i]));

  // reset() walks another table.
  Map other(hashKey, 3);
  Key x(99);
  Val y(99);
  other.put(&y, &x);
  it.reset(other);
  it.start();
  EXPECT_EQ(&x, it.currentKey());
  it.forth();
  EXPECT_TRUE(it.off());
  other.remove(&x);

  KVTDLinkHashTableIterator<Key, Map::Entry, KVTDLink0>* raw = m.newIterator();
  int n = 0;
  for (raw->start(); !raw->off(); raw->positionToNextObject()) ++n;
  EXPECT_EQ(4, n);
  delete raw;
  // Entry records left in the table are freed by its destructor.
}

TEST(KvtHashTableTest, DeleteContentsDeletesEachItemAndKeyOnce) {
  int itemDeaths = 0, keyDeaths = 0;
  {
    Map m(hashKey, 3);
    Key kept(5);
    for (int i = 0; i < 6; ++i) m.put(new Val(i, &itemDeaths), new Key(i % 4, &keyDeaths));
    m.deleteContentsAndKeys();
    EXPECT_EQ(0, m.count());
    EXPECT_EQ(6, itemDeaths);
    EXPECT_EQ(6, keyDeaths);

    itemDeaths = 0;
    Key k1(1), k2(1);  // a shadowed duplicate
    m.put(new Val(1, &itemDeaths), &k1);
    m.put(new Val(2, &itemDeaths), &k2);
    m.put(new Val(3, &itemDeaths), &kept);
    m.deleteContents();
    EXPECT_EQ(0, m.count());
    EXPECT_EQ(3, itemDeaths);
  }
  EXPECT_EQ(6, keyDeaths);  // deleteContents left the keys alone
}

uint32_t hashText(const char* s) {
  uint32_t h = 0;
  for (; *s != '\0'; ++s) h = h * 31 + static_cast<unsigned char>(*s);
  return h;
}

TEST(KvtHashTableTest, CharKeysCompareWholeStrings) {
  KVTHashTable<const char, Val> m(hashText, 7);
  std::string a = "alpha", b = "alpha", c = "alp";
  Val va(1), vc(2);
  m.put(&va, a.c_str());
  m.put(&vc, c.c_str());
  EXPECT_EQ(&va, m.item(b.c_str()));  // same text, different buffer
  EXPECT_EQ(&vc, m.item(c.c_str()));
  EXPECT_EQ(nullptr, m.item("alphabet"));
  m.remove(b.c_str());
  EXPECT_FALSE(m.hasKey(a.c_str()));
  EXPECT_EQ(1, m.count());
}

uint32_t hashString(const KVTString* s) { return s->hash(); }

TEST(KvtHashTableTest, StringKeysWithTheStringHash) {
  KVTHashTable<KVTString, Val> m(hashString, 11);
  KVTString k1("IBM.N"), k2("VOD.L"), probe("IBM.N");
  Val v1(1), v2(2);
  m.put(&v1, &k1);
  m.put(&v2, &k2);
  EXPECT_EQ(&v1, m.item(&probe));  // equal text, distinct object
  probe = "IBM.O";
  EXPECT_EQ(nullptr, m.item(&probe));
  m.resize(3);
  EXPECT_EQ(&v2, m.item(&k2));
  m.remove(&k1);
  m.remove(&k2);
  EXPECT_EQ(0, m.count());
}

}  // namespace
