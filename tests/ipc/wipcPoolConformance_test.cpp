// The two buffer-pool engines, the foundation's (kvt_dfltc*) and the IPC
// layer's (dfltc*), driven through one script: the same requests must give
// the same pieces, the same block sharing and the same counts in both.
#include <gtest/gtest.h>
#include <string.h>

#include "foundation/Utils/CBuffer.h"
#include "ipc/wipcInternal.h"

namespace {

struct FoundationPools {
  using Pool = kvt_cbufferPool;
  using Buf = kvt_cbuffer;
  static Pool* shared(int maxBufs, int size) {
    return kvt_dfltcAllocatePool(1, maxBufs, 10, uint32_t(size), nullptr, 0, nullptr);
  }
  static Pool* unsized(int initial, int maxBufs, int growBy, Pool* shared, int borrow) {
    return kvt_dfltcAllocPool(initial, maxBufs, growBy, shared, borrow, nullptr);
  }
  static int finishInit(Pool* p, int size) { return kvt_dfltcFinishInit(p, uint32_t(size)); }
  static Buf* alloc(Pool* p, int n) { return kvt_dfltcAllocMsg(p, n); }
  static Buf* allocMax(Pool* p) { return kvt_dfltcAllocMaxMsg(p); }
  static Buf* dup(Pool* p, Buf* b) { return kvt_dfltcDupMsg(p, b); }
  static Buf* copy(Pool* p, Buf* b) { return kvt_dfltcCopyMsg(p, b); }
  static int setUsed(Pool* p, Buf* b) { return kvt_dfltcSetUsed(p, b); }
  static void free(Buf* b) { kvt_dfltcFreeMsg(b); }
  static void dropRef(Pool* p) { kvt_dfltcDropRef(p); }
  static int freeBlocks(Pool* p) { return kvt_countFreeList(p); }
  static int borrowed(Pool* p) { return p->numSharedBufs; }
  static int ownBlocks(Pool* p) { return p->numBufs; }
  static const uint8_t* data(Buf* b) { return reinterpret_cast<const uint8_t*>(b->data); }
  static int& used(Buf* b) { return b->used; }
};

struct IpcPools {
  using Pool = wipcBufferPool;
  using Buf = wipcBuffer;
  static Pool* shared(int maxBufs, int size) {
    Pool* p = wipc47CreatePool(maxBufs);
    if (p != nullptr && ipc::wipcPoolEnsureBufSize(p, size) != 0) {
      dfltcDropRef(p);
      return nullptr;
    }
    return p;
  }
  static Pool* unsized(int initial, int maxBufs, int growBy, Pool* shared, int borrow) {
    return dfltcAllocPool(initial, maxBufs, growBy, shared, borrow, nullptr);
  }
  static int finishInit(Pool* p, int size) { return dfltcFinishInit(p, size); }
  static Buf* alloc(Pool* p, int n) { return dfltcAllocMsg(p, n); }
  static Buf* allocMax(Pool* p) { return dfltcAllocMaxMsg(p); }
  static Buf* dup(Pool* p, Buf* b) { return dfltcDupMsg(p, b); }
  static Buf* copy(Pool* p, Buf* b) { return dfltcCopyMsg(p, b); }
  static int setUsed(Pool* p, Buf* b) { return dfltcSetUsed(p, b); }
  static void free(Buf* b) { dfltcFreeMsg(b); }
  static void dropRef(Pool* p) { dfltcDropRef(p); }
  static int freeBlocks(Pool* p) { return countFreeList(p); }
  static int borrowed(Pool* p) { return p->borrowed; }
  static int ownBlocks(Pool* p) { return p->allocated; }
  static const uint8_t* data(Buf* b) { return b->data; }
  static int& used(Buf* b) { return b->length; }
};

enum Op {
  kInit,      // finishInit(size): want is the return code
  kAlloc,     // slot = alloc(size)
  kAllocMax,  // slot = allocMax()
  kDup,       // slot = dup(src)
  kCopy,      // slot = copy(src)
  kUse,       // used(slot) = size, then setUsed(slot)
  kFree,      // free(slot)
  kCounts,    // want: free blocks; size: borrowed blocks; src: own blocks
};

// How a new piece relates to the piece in `src`.
enum Rel { kNone, kFollows, kSameData, kOtherBlock, kSameBlock, kBorrowed };

struct Row {
  int line;
  Op op;
  int slot;
  int src;
  int size;
  int want;      // kAlloc..kCopy: pieces (0: refused); kUse: capacity after
  int capacity;  // of the first piece
  Rel rel;
};

// A pool of one initial block, at most two own blocks grown one at a time,
// borrowing at most one block of 100 bytes from a shared pool of two, its
// size set only after it exists.
// clang-format off
const Row kScript[] = {
    {__LINE__, kAlloc,    0, -1,  10, 0,   0,   kNone},       // no size yet: refused
    {__LINE__, kInit,    -1, -1, 100, 0,   0,   kNone},       // the late size
    {__LINE__, kInit,    -1, -1, 100, -1,  0,   kNone},       // only once
    {__LINE__, kCounts,  -1,  1,   0, 1,   0,   kNone},       // the initial block, free
    {__LINE__, kAlloc,    0, -1,  40, 1,  40,   kNone},
    {__LINE__, kAlloc,    1,  0,  60, 1,  60,   kFollows},    // fills the first block
    {__LINE__, kAlloc,    2,  0,  30, 1,  30,   kOtherBlock}, // grows by one block
    {__LINE__, kCounts,  -1,  2,   0, 0,   0,   kNone},
    {__LINE__, kUse,      2, -1,   5, 5,   0,   kNone},       // tail given back
    {__LINE__, kAlloc,    3,  2,  20, 1,  20,   kFollows},    // carved from the given-back tail
    {__LINE__, kDup,      4,  0,   0, 1,  40,   kSameData},
    {__LINE__, kUse,      3, -1,   7, 7,   0,   kNone},       // the last piece again: its tail too
    {__LINE__, kCopy,     5,  3,   0, 1,   7,   kSameBlock},  // only the bytes in use, from the current block
    {__LINE__, kAlloc,    6,  0, 100, 1, 100,   kBorrowed},   // own blocks exhausted: borrows
    {__LINE__, kCounts,  -1,  2,   1, 0,   0,   kNone},
    {__LINE__, kAlloc,    7, -1, 100, 0,   0,   kNone},       // past the borrowing limit
    {__LINE__, kAlloc,    7, -1, 250, 0,   0,   kNone},       // a chain cannot be made either
    {__LINE__, kFree,     6, -1,   0, 0,   0,   kNone},       // the borrowed block goes back at once
    {__LINE__, kCounts,  -1,  2,   0, 0,   0,   kNone},
    {__LINE__, kFree,     0, -1,   0, 0,   0,   kNone},
    {__LINE__, kFree,     1, -1,   0, 0,   0,   kNone},
    {__LINE__, kCounts,  -1,  2,   0, 0,   0,   kNone},       // the duplicate still holds the block
    {__LINE__, kFree,     4, -1,   0, 0,   0,   kNone},
    {__LINE__, kCounts,  -1,  2,   0, 1,   0,   kNone},
    {__LINE__, kFree,     2, -1,   0, 0,   0,   kNone},
    {__LINE__, kFree,     3, -1,   0, 0,   0,   kNone},
    {__LINE__, kFree,     5, -1,   0, 0,   0,   kNone},       // the retired block is free again
    {__LINE__, kCounts,  -1,  2,   0, 2,   0,   kNone},
    {__LINE__, kAlloc,    0, -1, 250, 3, 100,   kNone},       // a chain: current, free, borrowed
    {__LINE__, kCounts,  -1,  2,   1, 0,   0,   kNone},
    {__LINE__, kAllocMax, 1, -1,   0, 0,   0,   kNone},       // nothing whole is left
    {__LINE__, kFree,     0, -1,   0, 0,   0,   kNone},       // the borrowed piece goes back
    {__LINE__, kCounts,  -1,  2,   0, 2,   0,   kNone},
    {__LINE__, kAllocMax, 1, -1,   0, 1, 100,   kNone},       // a whole free block
    {__LINE__, kFree,     1, -1,   0, 0,   0,   kNone},
    {__LINE__, kCounts,  -1,  2,   0, 2,   0,   kNone},
};
// clang-format on

template <class E>
class PoolConformance : public ::testing::Test {};

using Engines = ::testing::Types<FoundationPools, IpcPools>;
TYPED_TEST_SUITE(PoolConformance, Engines);

TYPED_TEST(PoolConformance, OneScriptOfRequests) {
  using E = TypeParam;
  using Buf = typename E::Buf;
  typename E::Pool* shared = E::shared(2, 100);
  ASSERT_NE(shared, nullptr);
  typename E::Pool* pool = E::unsized(1, 2, 1, shared, 1);
  ASSERT_NE(pool, nullptr);
  Buf* slot[8] = {};
  auto pieces = [](Buf* b) {
    int n = 0;
    for (; b != nullptr; b = b->next) ++n;
    return n;
  };
  for (const Row& r : kScript) {
    SCOPED_TRACE(r.line);
    Buf* made = nullptr;
    bool makes = false;
    switch (r.op) {
      case kInit:
        EXPECT_EQ(E::finishInit(pool, r.size), r.want);
        continue;
      case kCounts:
        EXPECT_EQ(E::freeBlocks(pool), r.want);
        EXPECT_EQ(E::borrowed(pool), r.size);
        EXPECT_EQ(E::ownBlocks(pool), r.src);
        continue;
      case kUse:
        E::used(slot[r.slot]) = r.size;
        E::setUsed(pool, slot[r.slot]);
        EXPECT_EQ(slot[r.slot]->capacity, r.want);
        continue;
      case kFree:
        E::free(slot[r.slot]);
        slot[r.slot] = nullptr;
        continue;
      case kAlloc:
        made = E::alloc(pool, r.size);
        makes = true;
        break;
      case kAllocMax:
        made = E::allocMax(pool);
        makes = true;
        break;
      case kDup:
        made = E::dup(pool, slot[r.src]);
        makes = true;
        break;
      case kCopy:
        made = E::copy(pool, slot[r.src]);
        makes = true;
        break;
    }
    ASSERT_TRUE(makes);
    EXPECT_EQ(pieces(made), r.want);
    if (made == nullptr) continue;
    slot[r.slot] = made;
    EXPECT_EQ(made->capacity, r.capacity);
    Buf* other = r.src >= 0 ? slot[r.src] : nullptr;
    switch (r.rel) {
      case kNone:
        break;
      case kFollows:
        EXPECT_EQ(E::data(made), E::data(other) + other->capacity);
        break;
      case kSameData:
        EXPECT_EQ(E::data(made), E::data(other));
        EXPECT_EQ(made->block, other->block);
        break;
      case kOtherBlock:
        EXPECT_NE(made->block, other->block);
        break;
      case kSameBlock:
        EXPECT_EQ(made->block, other->block);
        EXPECT_EQ(0, memcmp(E::data(made), E::data(other), size_t(E::used(made))));
        EXPECT_EQ(E::used(made), E::used(other));
        break;
      case kBorrowed:
        EXPECT_NE(made->block->lender, nullptr);
        break;
    }
  }
  for (Buf* b : slot) {
    if (b != nullptr) E::free(b);
  }
  E::dropRef(pool);
  E::dropRef(shared);
}

}  // namespace
