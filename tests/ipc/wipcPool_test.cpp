// Buffer pools: carving, chains, growth, borrowing from a parent, giving
// back tails, limits, copies and the simple pool; plus a random alloc/free
// run that must leave every counter where it started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <set>
#include <vector>

#include "foundation/Plat/PlatMemory.h"
#include "ipc/wipcInternal.h"

using qmx::support::dfltMemoryAlloc;
using qmx::support::dfltMemoryDealloc;
using qmx::support::setPlatMemory;
using qmx::support::clearPlatMemory;

namespace {

int chainLen(wipcBuffer* b) {
  int n = 0;
  for (; b; b = b->next) ++n;
  return n;
}

struct Pool {
  wipcBufferPool* p;
  Pool(int initial, int max, int growth, int size, wipcBufferPool* parent = nullptr, int borrow = 0)
      : p(dfltcAllocatePool(initial, max, growth, size, parent, borrow, nullptr)) {}
  ~Pool() {
    if (p) dfltcDropRef(p);
  }
};

TEST(WipcPool, RequestSizesAroundTheBufferSize) {
  struct Row {
    int line;
    int size;
    int pieces;
    int lastCapacity;
  };
  const Row rows[] = {
      {__LINE__, 1, 1, 1},     {__LINE__, 99, 1, 99},
      {__LINE__, 100, 1, 100},  // exactly the buffer size: one whole block
      {__LINE__, 101, 2, 1},    // one byte more: a chain, the second of one byte
      {__LINE__, 250, 3, 50},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Pool pool(4, 4, 10, 100);
    ASSERT_NE(pool.p, nullptr);
    wipcBuffer* b = dfltcAllocMsg(pool.p, r.size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(chainLen(b), r.pieces);
    int total = 0;
    wipcBuffer* last = b;
    for (wipcBuffer* x = b; x; x = x->next) {
      total += x->capacity;
      last = x;
      EXPECT_EQ(x->length, 0);
      EXPECT_EQ(x->protocol, 0);
    }
    EXPECT_EQ(total, r.size);
    EXPECT_EQ(last->capacity, r.lastCapacity);
    dfltcFreeMsg(b);
  }
}

TEST(WipcPool, GrowthIsBoundedByTheMaximum) {
  wipcBufferPool* p = dfltcAllocPool(0, 2, 10, nullptr, 0, nullptr);
  ASSERT_EQ(dfltcFinishInit(p, 64), 0);
  EXPECT_EQ(dfltcFinishInit(p, 64), -1);  // already initialised
  EXPECT_EQ(p->allocated, 0);
  wipcBuffer* a = dfltcAllocMsg(p, 64);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(p->allocated, 2);  // min(growth 10, max 2 - allocated 0)
  wipcBuffer* b = dfltcAllocMsg(p, 64);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dfltcAllocMsg(p, 64), nullptr);  // exhausted, no parent
  dfltcFreeMsg(a);
  dfltcFreeMsg(b);
  dfltcDropRef(p);
}

TEST(WipcPool, FreeingTheLastBufferOfTheCurrentBlockRewinds) {
  Pool pool(1, 1, 10, 100);
  wipcBuffer* a = dfltcAllocMsg(pool.p, 30);
  wipcBuffer* b = dfltcAllocMsg(pool.p, 30);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->data, a->data + 30);
  uint8_t* start = a->data;
  dfltcFreeMsg(a);
  dfltcFreeMsg(b);
  EXPECT_EQ(pool.p->carve, start);
  EXPECT_EQ(countFreeList(pool.p), 0);  // the block stayed current
  wipcBuffer* c = dfltcAllocMsg(pool.p, 100);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->data, start);
  dfltcFreeMsg(c);
}

TEST(WipcPool, SetUsedGivesBackTheTailAtTheCarvePosition) {
  Pool pool(1, 1, 10, 100);
  wipcBuffer* a = dfltcAllocMsg(pool.p, 40);
  a->length = 10;
  EXPECT_EQ(dfltcSetUsed(pool.p, a), 1);
  EXPECT_EQ(a->capacity, 10);
  wipcBuffer* b = dfltcAllocMsg(pool.p, 90);
  ASSERT_NE(b, nullptr);  // 10 + 90 fits one block now
  EXPECT_EQ(b->data, a->data + 10);
  // A buffer that does not end at the carve position keeps its capacity.
  a->length = 5;
  dfltcSetUsed(pool.p, a);
  EXPECT_EQ(a->capacity, 10);
  dfltcFreeMsg(a);
  dfltcFreeMsg(b);
}

TEST(WipcPool, BorrowingFromTheParentAndGivingBack) {
  wipcBufferPool* parent = wipc47CreatePool(4);
  ASSERT_NE(parent, nullptr);
  ASSERT_EQ(ipc::wipcPoolEnsureBufSize(parent, 100), 0);
  {
    // Own blocks exhausted and borrowing not allowed: allocation fails even
    // though the parent has free blocks.
    Pool child(1, 1, 10, 100, parent, 0);
    wipcBuffer* a = dfltcAllocMsg(child.p, 100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(dfltcAllocMsg(child.p, 10), nullptr);
    dfltcFreeMsg(a);
  }
  Pool child(1, 1, 10, 100, parent, 2);
  EXPECT_EQ(parent->refCount, 2);
  wipcBuffer* own = dfltcAllocMsg(child.p, 100);
  wipcBuffer* x = dfltcAllocMsg(child.p, 50);
  wipcBuffer* y = dfltcAllocMsg(child.p, 50);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(x->block, y->block);
  EXPECT_NE(x->block->lender, nullptr);
  EXPECT_EQ(child.p->borrowed, 1);
  EXPECT_EQ(parent->fullCount, 1);
  wipcBuffer* z = dfltcAllocMsg(child.p, 100);  // second borrowed block
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(child.p->borrowed, 2);
  EXPECT_EQ(dfltcAllocMsg(child.p, 100), nullptr);  // both limits reached
  // The borrowed block goes back as soon as its last buffer is freed.
  dfltcFreeMsg(x);
  EXPECT_EQ(child.p->borrowed, 2);
  dfltcFreeMsg(y);
  EXPECT_EQ(child.p->borrowed, 1);
  dfltcFreeMsg(z);
  EXPECT_EQ(child.p->borrowed, 0);
  EXPECT_EQ(parent->fullCount, 0);
  dfltcFreeMsg(own);
  dfltcDropRef(parent);  // the child still holds its reference
  EXPECT_EQ(parent->refCount, 1);
}

TEST(WipcPool, ParentSmallerThanTheChildIsRefused) {
  wipcBufferPool* parent = wipc47CreatePool(2);
  ASSERT_EQ(ipc::wipcPoolEnsureBufSize(parent, 50), 0);
  wipcBufferPool* child = dfltcAllocPool(1, 1, 10, parent, 1, nullptr);
  EXPECT_EQ(dfltcFinishInit(child, 100), -1);
  EXPECT_EQ(child->bufferSize, -1);
  dfltcDropRef(child);
  dfltcDropRef(parent);
}

TEST(WipcPool, SetMaxBufs) {
  Pool pool(2, 2, 10, 64);
  EXPECT_EQ(pool.p->allocated, 2);
  EXPECT_EQ(dfltcSetMaxBufs(pool.p, 5), 1);
  EXPECT_EQ(pool.p->allocated, 5);
  EXPECT_EQ(pool.p->maxBlocks, 5);
  // A smaller value frees nothing while allocated <= the old maximum.
  EXPECT_EQ(dfltcSetMaxBufs(pool.p, 1), 1);
  EXPECT_EQ(pool.p->allocated, 5);
  EXPECT_EQ(pool.p->maxBlocks, 1);
  EXPECT_EQ(dfltcSetMaxSharedBufs(pool.p, -1), 1);
  EXPECT_EQ(pool.p->maxBorrowed, 0);
  EXPECT_EQ(dfltcSetMaxSharedBufs(pool.p, 3), 1);
  EXPECT_EQ(pool.p->maxBorrowed, 3);
}

TEST(WipcPool, CopyAndDuplicate) {
  Pool pool(2, 2, 10, 100);
  wipcBuffer* a = dfltcAllocMsg(pool.p, 60);
  memcpy(a->data, "abcdef", 6);
  a->length = 6;
  a->protocol = 9;
  wipcBuffer* c = dfltcCopyMsg(pool.p, a);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->capacity, 6);
  EXPECT_EQ(c->length, 6);
  EXPECT_EQ(c->protocol, 0);
  EXPECT_EQ(memcmp(c->data, "abcdef", 6), 0);
  wipcBuffer* d = dfltcDupMsg(pool.p, a);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->data, a->data);
  EXPECT_EQ(d->protocol, 9);
  EXPECT_EQ(a->block->refCount, 3);  // a, c (same block), d
  dfltcFreeMsg(a);
  dfltcFreeMsg(d);
  dfltcFreeMsg(c);

  wipcBufferPool* sp = smplcAllocatePool(nullptr);
  wipcBuffer* s = smplcAllocMsg(sp, 20);
  memcpy(s->data, "xyz", 3);
  s->length = 3;
  s->protocol = 4;
  wipcBuffer* sc = smplcCopyMsg(sp, s);
  EXPECT_EQ(sc->capacity, 20);  // the simple copy keeps capacity and protocol
  EXPECT_EQ(sc->protocol, 4);
  wipcBuffer* sd = smplcDupMsg(sp, s);
  EXPECT_EQ(sd->data, s->data);
  EXPECT_EQ(smplcFreeMsg(s), 1);
  EXPECT_EQ(memcmp(sd->data, "xyz", 3), 0);  // still alive through the duplicate
  EXPECT_EQ(smplcFreeMsg(sd), 1);
  EXPECT_EQ(smplcFreeMsg(sc), 1);
  EXPECT_EQ(smplcAllocMaxMsg(sp), nullptr);
  EXPECT_EQ(smplcFinishInit(sp, 10), -1);
  EXPECT_EQ(smplcFreeMsg(nullptr), -1);
  EXPECT_EQ(smplcFreePool(sp), 1);
}

int gLive = 0;
void* countingAlloc(int32_t n) {
  ++gLive;
  return dfltMemoryAlloc(n);
}
void countingFree(void* p) {
  --gLive;
  dfltMemoryDealloc(p);
}

// Random allocations and frees over a child that borrows from a parent; at
// the end every block is back, the counters are where they started and
// every allocation made through the hooks has been released.
TEST(WipcPool, RandomAllocFreeKeepsCountersExact) {
  gLive = 0;
  setPlatMemory(countingAlloc, countingFree);
  wipcBufferPool* parent = wipc47CreatePool(6);
  ASSERT_EQ(ipc::wipcPoolEnsureBufSize(parent, 128), 0);
  wipcBufferPool* child = dfltcAllocatePool(3, 3, 2, 128, parent, 4, nullptr);
  ASSERT_NE(child, nullptr);
  std::mt19937 rng(7);
  std::vector<wipcBuffer*> live;
  int failures = 0;
  for (int i = 0; i < 20000; ++i) {
    if (live.empty() || rng() % 3 != 0) {
      int size = 1 + int(rng() % 300);
      wipcBuffer* b = dfltcAllocMsg(child, size);
      if (!b) {
        ++failures;
        continue;
      }
      int total = 0;
      for (wipcBuffer* x = b; x; x = x->next) {
        memset(x->data, 0xab, size_t(x->capacity));
        total += x->capacity;
      }
      ASSERT_EQ(total, size);
      live.push_back(b);
    } else {
      size_t k = rng() % live.size();
      dfltcFreeMsg(live[k]);
      live[k] = live.back();
      live.pop_back();
    }
    ASSERT_LE(child->borrowed, 4);
    ASSERT_LE(child->allocated, 3);
  }
  EXPECT_GT(failures, 0);  // the limits were reached
  for (wipcBuffer* b : live) dfltcFreeMsg(b);
  EXPECT_EQ(child->borrowed, 0);
  EXPECT_EQ(child->fullCount, 0);
  EXPECT_EQ(parent->fullCount, 0);
  EXPECT_EQ(countFreeList(child) + (child->current ? 1 : 0), child->allocated);
  dfltcDropRef(child);
  EXPECT_EQ(parent->refCount, 1);
  EXPECT_EQ(countFreeList(parent) + (parent->current ? 1 : 0), parent->allocated);
  dfltcDropRef(parent);
  clearPlatMemory();
  EXPECT_EQ(gLive, 0);
}

TEST(WipcPool, DescriptorWorkaroundMovesLowDescriptors) {
  EXPECT_EQ(wipcIsDuplicatingSolarisFd(), 0);
  int fd = dup(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wipcDuplicateSolarisFd(fd), fd);  // off: unchanged
  EXPECT_EQ(wipc47EnableSolarisWorkaround(256), 256);
  int moved = wipcDuplicateSolarisFd(fd);
  EXPECT_GE(moved, 256);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the old descriptor is closed
  EXPECT_EQ(wipcDuplicateSolarisFd(moved), moved);
  EXPECT_EQ(wipcDuplicateSolarisFd(-1), -1);
  wipc47DisableSolarisWorkaround();
  close(moved);
}

}  // namespace
