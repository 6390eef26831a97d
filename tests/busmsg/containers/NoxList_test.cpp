#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "busmsg/containers/NoxHashTable.h"
#include "busmsg/containers/NoxList.h"
#include "busmsg/containers/NoxListOp.h"
#include "busmsg/containers/NoxMemList.h"
#include "busmsg/containers/NoxPtrList.h"

using namespace qmx::nox;

namespace {

// --- NoxHashTable -------------------------------------------------------------

struct Item {
  int key;
};
int g_hashResult = 0;
int badHash(int, const void*) { return g_hashResult; }
int modHash(int size, const void* key) { return *static_cast<const int*>(key) % size; }
bool equalKey(const void* item, const void* key) {
  return static_cast<const Item*>(item)->key == *static_cast<const int*>(key);
}
std::vector<int> g_listed;
void listItem(void* item) { g_listed.push_back(static_cast<Item*>(item)->key); }
int g_freed = 0;
void freeItem(void* item) {
  ++g_freed;
  delete static_cast<Item*>(item);
}
void printItem(int bucket, void* item, FILE* fp) {
  fprintf(fp, "  b%d k%d\n", bucket, static_cast<Item*>(item)->key);
}

TEST(NoxHashTableTest, OutOfRangeBucketsFallBackToZero) {
  for (int bad : {-1, 4, 1000}) {
    SCOPED_TRACE(bad);
    g_hashResult = bad;
    NoxHashTable t(4, badHash, equalKey);
    Item a{7};
    int key = 7;
    t.AddItem(&a, &key);
    g_hashResult = 0;  // the item must sit in bucket 0
    EXPECT_EQ(t.RetrieveDelItem(&key, false), &a);
  }
}

TEST(NoxHashTableTest, RetrieveDeleteListPrintAndFree) {
  g_listed.clear();
  g_freed = 0;
  {
    NoxHashTable t(3, modHash, equalKey, printItem, listItem, freeItem);
    for (int k : {1, 4, 2}) {
      Item* it = new Item{k};
      t.AddItem(it, &k);
    }
    int four = 4;
    Item* got = static_cast<Item*>(t.RetrieveDelItem(&four, false));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(t.RetrieveDelItem(&four, false), got);  // still there
    EXPECT_EQ(t.RetrieveDelItem(&four, true), got);
    EXPECT_EQ(t.RetrieveDelItem(&four, true), nullptr);
    delete got;  // the table does not free removed items
    t.ListItems();
    EXPECT_EQ(g_listed, (std::vector<int>{1, 2}));

    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    t.Print(fp);
    fclose(fp);
    EXPECT_EQ(std::string(buf, len),
              "**************** Hash Table ************************\n"
              "Hash Index (  0) has   0 entries\n"
              "Hash Index (  1) has   1 entries\n"
              "  b1 k1\n"
              "Hash Index (  2) has   1 entries\n"
              "  b2 k2\n"
              "****************************************************\n");
    free(buf);
  }
  EXPECT_EQ(g_freed, 2);
}

// --- NoxList ------------------------------------------------------------------

int g_destroyed = 0;
struct Node : NoxListItem {
  explicit Node(int v) : v(v) {}
  ~Node() override { ++g_destroyed; }
  int v;
};

std::vector<int> values(const NoxList& l) {
  std::vector<int> out;
  for (NoxListItem* i = l.head; i; i = i->next) out.push_back(static_cast<Node*>(i)->v);
  std::vector<int> back;
  for (NoxListItem* i = l.tail; i; i = i->prev) back.insert(back.begin(), static_cast<Node*>(i)->v);
  EXPECT_EQ(out, back);  // both directions agree
  EXPECT_EQ(static_cast<int>(out.size()), l.count);
  return out;
}

TEST(NoxListTest, LinkUnlinkAndOwnership) {
  g_destroyed = 0;
  {
    NoxList l;
    Node* a = new Node(1);
    l.InsertItem(nullptr, a);
    EXPECT_EQ(l.head, a);
    EXPECT_EQ(l.tail, a);
    l.AppendEnd(new Node(3));
    l.InsertFront(new Node(0));
    Node* two = new Node(2);
    l.AppendItem(a, two);
    l.InsertItem(two, new Node(15));
    l.AppendItem(nullptr, new Node(4));
    EXPECT_EQ(values(l), (std::vector<int>{0, 1, 15, 2, 3, 4}));
    l.RemoveItem(two);
    EXPECT_EQ(two->next, nullptr);
    EXPECT_EQ(two->prev, nullptr);
    delete two;
    l.DeleteItem(l.head);
    EXPECT_EQ(values(l), (std::vector<int>{1, 15, 3, 4}));
    EXPECT_EQ(g_destroyed, 2);
  }
  EXPECT_EQ(g_destroyed, 6);  // the list destroys what it still holds
}

// --- NoxMemList ---------------------------------------------------------------

TEST(NoxMemListTest, HandlesAreCheckedAndSlotsReusedLast) {
  NoxMemList m;
  int a = 1, b = 2, c = 3;
  void* ha = m.InsertItem(&a);
  void* hb = m.InsertItem(&b);
  EXPECT_EQ(m.GetItem(ha), &a);
  EXPECT_EQ(m.NumItems(), 2);
  EXPECT_EQ(m.RemoveItem(ha), &a);
  EXPECT_EQ(m.GetItem(ha), nullptr);  // removed
  EXPECT_EQ(m.RemoveItem(ha), nullptr);
  EXPECT_EQ(m.GetItem(static_cast<char*>(hb) + 1), nullptr);  // one byte off a slot
  int outside = 0;
  EXPECT_EQ(m.GetItem(&outside), nullptr);
  EXPECT_EQ(m.GetItem(nullptr), nullptr);
  void* hc = m.InsertItem(&c);
  EXPECT_NE(hc, ha);  // freed slots are reused last
  EXPECT_EQ(m.NumItems(), 2);
}

TEST(NoxMemListTest, SecondBlockComesFirstAndPrintWalksTheRing) {
  NoxMemList m;
  std::vector<void*> handles;
  static int dummy[NoxMemList::kSlots + 1];
  for (int i = 0; i < NoxMemList::kSlots; ++i) handles.push_back(m.InsertItem(&dummy[i]));
  void* extra = m.InsertItem(&dummy[NoxMemList::kSlots]);
  EXPECT_EQ(m.NumItems(), NoxMemList::kSlots + 1);
  EXPECT_EQ(m.GetItem(extra), &dummy[NoxMemList::kSlots]);
  EXPECT_EQ(m.GetItem(handles[15999]), &dummy[15999]);
  // Remove from the middle and the head of the ring, then print.
  m.RemoveItem(handles[0]);
  m.RemoveItem(handles[5]);
  char* buf = nullptr;
  size_t len = 0;
  FILE* fp = open_memstream(&buf, &len);
  m.Print(fp);
  fclose(fp);
  std::string out(buf, len);
  free(buf);
  EXPECT_EQ(out.rfind("Total items: 15999\nBlock 1:\n  items: 1\n  1: 0 closure=", 0), 0u);
  EXPECT_NE(out.find("Block 2:\n  items: 15998\n  1: 1 closure="), std::string::npos);
  EXPECT_NE(out.find("  4: 4 closure="), std::string::npos);
  EXPECT_NE(out.find("  5: 6 closure="), std::string::npos);
  m.RemoveAll();
  EXPECT_EQ(m.NumItems(), 0);
  EXPECT_EQ(m.GetItem(extra), nullptr);
  EXPECT_NE(m.InsertItem(&dummy[0]), nullptr);  // a block is made again
}

// --- NoxPtrList ---------------------------------------------------------------

std::vector<intptr_t> items(const NoxPtrList& l) {
  std::vector<intptr_t> out;
  for (int i = 0; i < l.NumItems(); ++i) out.push_back(reinterpret_cast<intptr_t>(l.GetItem(i)));
  return out;
}
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

TEST(NoxPtrListTest, SpillIntoNextBlock) {
  NoxPtrList l;
  for (int i = 1; i <= 29; ++i) l.AppendItem(P(i));
  ASSERT_NE(l.first->next, nullptr);
  EXPECT_EQ(l.first->count, 28);
  EXPECT_EQ(l.first->next->count, 1);

  l.InsertItem(0, P(100));  // full first block: its last 4 items move on
  EXPECT_EQ(l.first->count, 25);
  EXPECT_EQ(l.first->next->count, 5);
  std::vector<intptr_t> want = {100};
  for (int i = 1; i <= 29; ++i) want.push_back(i);
  EXPECT_EQ(items(l), want);

  // Inserting near the end of a full block spills fewer items.
  NoxPtrList m;
  for (int i = 0; i < 28; ++i) m.AppendItem(P(i));
  m.InsertItem(27, P(-1));
  EXPECT_EQ(m.first->count, 28);
  EXPECT_EQ(m.first->next->count, 1);
  EXPECT_EQ(m.GetItem(27), P(-1));
  EXPECT_EQ(m.GetItem(28), P(27));

  // A cascade when the next block is full as well.
  NoxPtrList n;
  for (int i = 0; i < 56; ++i) n.AppendItem(P(i));
  n.InsertItem(3, P(-3));
  std::vector<intptr_t> wantN;
  for (int i = 0; i < 56; ++i) {
    if (i == 3) wantN.push_back(-3);
    wantN.push_back(i);
  }
  EXPECT_EQ(items(n), wantN);
  n.InsertItem(1000, P(-9));  // past the end: appends
  EXPECT_EQ(n.GetItem(57), P(-9));
}

TEST(NoxPtrListTest, UpdateDeleteAndBounds) {
  NoxPtrList l;
  EXPECT_EQ(l.GetItem(0), nullptr);
  EXPECT_EQ(l.GetItem(-1), nullptr);
  for (int i = 0; i < 30; ++i) l.AppendItem(P(i));
  EXPECT_EQ(l.UpdateItem(29, P(99)), P(99));
  EXPECT_EQ(l.UpdateItem(30, P(1)), nullptr);
  EXPECT_EQ(l.DeleteItem(30), nullptr);
  EXPECT_EQ(l.DeleteItem(0), P(0));
  EXPECT_EQ(l.GetItem(0), P(1));
  // The second block holds two; deleting both unlinks it.
  EXPECT_EQ(l.DeleteItem(27), P(28));
  EXPECT_EQ(l.DeleteItem(27), P(99));
  EXPECT_EQ(l.first->next, nullptr);
  EXPECT_EQ(l.NumItems(), 27);

  NoxPtrList one;
  one.AppendItem(P(5));
  EXPECT_EQ(one.DeleteItem(0), P(5));
  EXPECT_NE(one.first, nullptr);  // the only block stays
  EXPECT_EQ(one.GetItem(0), nullptr);
  one.RemoveAll();
  EXPECT_EQ(one.first, nullptr);
  one.AppendItem(P(6));
  EXPECT_EQ(one.GetItem(0), P(6));
}

// --- NOX_listOp ---------------------------------------------------------------

struct Elem {
  NOX_listLink link;
  int v;
};

TEST(NoxListOpTest, InsertAppendRemoveCheck) {
  NOX_listHead h;
  NOX_listOp_Init(&h);
  Elem a{{}, 1}, b{{}, 2}, c{{}, 3};
  EXPECT_EQ(NOX_listOp_Check(&h), 0);
  NOX_listOp_Insert(&h, nullptr, &a);
  EXPECT_EQ(NOX_listOp_err, 0);
  EXPECT_EQ(h.first, &a.link);
  EXPECT_EQ(h.last, &a.link);
  NOX_listOp_Insert(&h, nullptr, &b);  // null position in a non-empty list
  EXPECT_EQ(NOX_listOp_err, 2);
  EXPECT_EQ(h.first, &a.link);
  NOX_listOp_Append(&h, &a, &c);
  NOX_listOp_Insert(&h, &c, &b);
  EXPECT_EQ(NOX_listOp_Check(&h), 2);
  NOX_listOp_Remove(&h, &b);
  EXPECT_EQ(NOX_listOp_err, 0);
  NOX_listOp_Remove(&h, &b);
  EXPECT_EQ(NOX_listOp_err, 2);
  EXPECT_EQ(NOX_listOp_Check(&h), 1);
  a.link.prev = &c.link;  // corrupt
  EXPECT_EQ(NOX_listOp_Check(&h), -1);
}

TEST(NoxFreeListTest, ChunksAndReuse) {
  freeListHead rec;
  freeList_Create(&rec, 10, 4);  // item size raised to hold a link
  EXPECT_GE(rec.itemSize, static_cast<int>(sizeof(NOX_listLink)));
  std::vector<void*> got;
  for (int i = 0; i < 10; ++i) got.push_back(freeList_Alloc(&rec));
  EXPECT_EQ(NOX_listOp_Check(&rec.chunks), 0);  // one chunk
  EXPECT_EQ(rec.freeCount, 0);
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(static_cast<char*>(got[i]) - static_cast<char*>(got[i - 1]), rec.itemSize);
  freeList_Return(&rec, got[3]);
  freeList_Return(&rec, got[7]);
  EXPECT_EQ(freeList_Alloc(&rec), got[7]);  // last returned, first given out
  EXPECT_EQ(freeList_Alloc(&rec), got[3]);
  void* fresh = freeList_Alloc(&rec);
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(freeList_err, 0);
  EXPECT_EQ(NOX_listOp_Check(&rec.chunks), 1);  // two chunks
  freeList_Destroy(&rec);
  EXPECT_EQ(rec.freeCount, 0);
  EXPECT_EQ(rec.chunks.first, nullptr);
}

// --- _List --------------------------------------------------------------------

int g_freeCount = 0;
void countFree(void*) { ++g_freeCount; }
_List* g_list = nullptr;
void deleteSelf(void* data) { list_DeleteTarget(g_list, data, nullptr); }
int matchInt(void* data, void* key) { return *static_cast<int*>(data) == *static_cast<int*>(key); }
void sumArg(void* data, void* arg) { *static_cast<int*>(arg) += *static_cast<int*>(data); }

TEST(ListTest, CircularListOperations) {
  int v[6] = {10, 20, 30, 40, 50, 60};
  _List* l = list_Init();
  EXPECT_EQ(list_Empty(l), 1);
  EXPECT_EQ(list_Empty(nullptr), 0);
  EXPECT_EQ(list_First(l), nullptr);
  list_Append(l, &v[1]);
  list_InsertFirst(l, &v[0]);
  list_Append(l, &v[2]);
  list_InsertUnique(l, &v[2]);  // already there
  EXPECT_EQ(list_Iterate(l, nullptr), 3);
  EXPECT_EQ(list_First(l), &v[0]);
  int key = 20;
  EXPECT_EQ(list_ReturnData(l, &key, matchInt), &v[1]);
  EXPECT_EQ(list_Find(nullptr, &key, matchInt), nullptr);
  int sum = 0;
  EXPECT_EQ(list_IterateArg(l, sumArg, &sum), 3);
  EXPECT_EQ(sum, 60);

  _List* other = list_Init();
  list_Append(other, &v[3]);
  list_Append(other, &v[4]);
  _List* last = list_Merge(other, l);
  EXPECT_EQ(last->data, &v[4]);
  EXPECT_EQ(list_Empty(other), 1);
  EXPECT_EQ(list_Merge(other, l), last);  // empty source changes nothing
  EXPECT_EQ(list_Next(l, 2)->data, &v[1]);
  EXPECT_EQ(list_Prev(l, 1)->data, &v[4]);
  EXPECT_EQ(list_Adjacent(l, -2)->data, &v[3]);
  EXPECT_EQ(list_Next(l, 6), l);  // the sentinel counts
  EXPECT_EQ(list_Next(l, 0), l);

  g_freeCount = 0;
  list_DeleteFirst(l, countFree);
  list_DeleteTarget(l, &v[3], countFree);
  EXPECT_EQ(g_freeCount, 2);
  EXPECT_EQ(list_Iterate(l, nullptr), 3);

  g_list = l;
  EXPECT_EQ(list_Iterate(l, deleteSelf), 3);  // the callback deletes each node
  EXPECT_EQ(list_Empty(l), 1);
  list_Append(l, &v[5]);
  list_MakeEmpty(l, countFree);
  EXPECT_EQ(list_Empty(l), 1);
  EXPECT_EQ(list_Iterate(nullptr, nullptr), 0);
  list_Terminate(other);
  list_Terminate(l);
  list_Terminate(nullptr);
}

// --- crunch -------------------------------------------------------------------

TEST(CrunchTest, Table) {
  struct Row {
    int line;
    std::vector<unsigned char> in, packed;
  } rows[] = {
      {__LINE__, {'a', 'b', 'c'}, {'a', 'b', 'c'}},
      {__LINE__, {0}, {0}},
      {__LINE__, {0, 0}, {242}},
      {__LINE__, {245}, {241, 245}},
      {__LINE__, {240, 241, 253, 254, 255}, {241, 240, 241, 241, 241, 253, 254, 255}},
      {__LINE__, std::vector<unsigned char>(12, 0), {252}},
      {__LINE__, std::vector<unsigned char>(13, 0), {252, 0}},
      {__LINE__, std::vector<unsigned char>(14, 0), {252, 242}},
      {__LINE__, {1, 0, 0, 0, 2}, {1, 243, 2}},
      {__LINE__, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::vector<unsigned char> out(2 * r.in.size() + 1);
    int n = crunch(out.data(), r.in.data(), static_cast<int>(r.in.size()));
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, r.packed);
    std::vector<unsigned char> back(12 * r.packed.size() + 1);
    int m = uncrunch(back.data(), r.packed.data(), static_cast<int>(r.packed.size()));
    back.resize(static_cast<size_t>(m));
    EXPECT_EQ(back, r.in);
  }
}

TEST(CrunchTest, RoundTripOfEveryByteAndZeroRuns) {
  std::vector<unsigned char> in;
  for (int b = 0; b < 256; ++b) in.push_back(static_cast<unsigned char>(b));
  for (int run = 1; run <= 30; ++run) {
    in.insert(in.end(), static_cast<size_t>(run), 0);
    in.push_back(static_cast<unsigned char>(run));
  }
  std::vector<unsigned char> packed(2 * in.size());
  int n = crunch(packed.data(), in.data(), static_cast<int>(in.size()));
  ASSERT_LE(n, static_cast<int>(2 * in.size()));
  std::vector<unsigned char> back(12 * static_cast<size_t>(n));
  int m = uncrunch(back.data(), packed.data(), n);
  back.resize(static_cast<size_t>(m));
  EXPECT_EQ(back, in);
}

}  // namespace
