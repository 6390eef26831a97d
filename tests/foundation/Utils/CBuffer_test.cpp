// Message buffer pools: carving, chains, duplicates, copies, borrowing from a
// shared pool, limits, allocation failures and the simple pool.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "foundation/Plat/PlatMemory.h"
#include "foundation/Utils/CBuffer.h"

using qmx::support::setPlatMemory;
using qmx::support::clearPlatMemory;

namespace {

// Memory hook that counts live blocks and can fail the n-th allocation.
struct Hook {
  static int allocs;
  static int live;
  static int failAt;    // fail the allocation with this number (1-based); 0 = never
  static int failFrom;  // fail every allocation from this number on; 0 = never
  static void* alloc(int32_t n) {
    ++allocs;
    if (failAt != 0 && allocs == failAt) return nullptr;
    if (failFrom != 0 && allocs >= failFrom) return nullptr;
    ++live;
    return malloc(n);
  }
  static void dealloc(void* p) {
    if (p != nullptr) --live;
    free(p);
  }
};
int Hook::allocs = 0;
int Hook::live = 0;
int Hook::failAt = 0;
int Hook::failFrom = 0;

class CBufferTest : public ::testing::Test {
 protected:
  CBufferTest() {
    Hook::allocs = Hook::live = Hook::failAt = Hook::failFrom = 0;
    setPlatMemory(Hook::alloc, Hook::dealloc);
  }
  ~CBufferTest() override {
    EXPECT_EQ(0, Hook::live) << "pool memory left behind";
    clearPlatMemory();
  }
  // A pool of `blocks` blocks of `size` bytes, growth step 10.
  static kvt_cbufferPool* pool(int blocks, uint32_t size, kvt_cbufferPool* shared = nullptr,
                               int borrow = 0) {
    return kvt_dfltcAllocatePool(blocks, blocks, 10, size, shared, borrow, nullptr);
  }
  static int pieces(const kvt_cbuffer* m) {
    int n = 0;
    for (; m != nullptr; m = m->next) ++n;
    return n;
  }
};

TEST_F(CBufferTest, CarvesPiecesFromOneBlockWithEmbeddedThenFreeStandingHeaders) {
  kvt_cbufferPool* p = pool(2, 1000);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1, p->initialised);
  EXPECT_EQ(2, kvt_countFreeList(p));
  kvt_cbuffer* a = kvt_dfltcAllocMsg(p, 100);
  kvt_cbuffer* b = kvt_dfltcAllocMsg(p, 100);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->block, b->block);
  EXPECT_EQ(&a->block->header, a);  // first piece: the embedded header
  EXPECT_EQ(0, a->flags & KVT_CBUFFER_FREESTANDING);
  EXPECT_EQ(KVT_CBUFFER_FREESTANDING, b->flags & KVT_CBUFFER_FREESTANDING);
  EXPECT_EQ(a->data + 100, b->data);
  EXPECT_EQ(100, b->capacity);
  EXPECT_EQ(0, b->used);
  EXPECT_EQ(2, a->block->refCount);
  EXPECT_EQ(1, p->numUsedBufs + p->numSharedBufs);

  // Once every piece is back the block is rewound and carving restarts at its start.
  char* start = a->data;
  kvt_dfltcFreeMsg(b);
  kvt_dfltcFreeMsg(a);
  kvt_cbuffer* c = kvt_dfltcAllocMsg(p, 10);
  EXPECT_EQ(start, c->data);
  kvt_dfltcFreeMsg(c);
  EXPECT_EQ(0, kvt_dfltcDropRef(p));
}

TEST_F(CBufferTest, LengthsAgainstTheBufferSize) {
  struct Row {
    int line;
    int32_t length;
    int pieces;  // 0 = null
    int32_t lastCapacity;
  };
  const Row rows[] = {
      {__LINE__, 1000, 1, 1000},                       // exactly one block
      {__LINE__, 1001, 2, 1},                          // a whole block and one byte
      {__LINE__, 2500, 3, 500},  {__LINE__, 0, 1, 0},  // an empty piece
      {__LINE__, -1, 0, 0},                            // refused
      {__LINE__, 5001, 0, 0},  // needs 6 blocks, the pool has 5: nothing left behind
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    kvt_cbufferPool* p = pool(5, 1000);
    kvt_cbuffer* m = kvt_dfltcAllocMsg(p, r.length);
    EXPECT_EQ(r.pieces, pieces(m));
    if (m != nullptr) {
      kvt_cbuffer* last = m;
      while (last->next) last = last->next;
      EXPECT_EQ(r.lastCapacity, last->capacity);
      if (m->next) {
        EXPECT_EQ(m->block->dataStart, m->data);  // full pieces own a block
      }
      kvt_dfltcFreeMsg(m);
    }
    EXPECT_EQ(5, kvt_countFreeList(p) + (p->currentBlock ? 1 : 0));
    kvt_dfltcDropRef(p);
  }
}

// A request that fits the current block is carved from it at once; the
// rules that apply when a block is taken apply there too: the pool's buffer
// size (changed after the block was made), and a new header chunk when the
// free headers run out, the request failing with the block kept current when
// that chunk cannot be had.
TEST_F(CBufferTest, CarvingFromTheCurrentBlockKeepsEveryRule) {
  kvt_cbufferPool* p = pool(1, 1000);
  kvt_cbuffer* first = kvt_dfltcAllocMsg(p, 100);
  ASSERT_NE(nullptr, first);
  kvt_cbufferBlock* current = p->currentBlock;

  // The buffer size shrinks to 100: the block of 1000 stays current, but no
  // piece may be longer than 100 any more.
  ASSERT_EQ(0, kvt_dfltcSetBufSize(p, 100));
  EXPECT_EQ(nullptr, kvt_dfltcIntAllocMsg(p, 500));
  kvt_cbuffer* chain = kvt_dfltcAllocMsg(p, 250);
  ASSERT_EQ(3, pieces(chain));
  char* expect = first->data + 100;
  for (kvt_cbuffer* q = chain; q != nullptr; q = q->next) {
    EXPECT_EQ(current, q->block);
    EXPECT_EQ(expect, q->data);
    expect += q->capacity;
  }
  EXPECT_EQ(50, chain->next->next->capacity);
  kvt_dfltcFreeMsg(chain);

  // Use up the free headers, then carve with the chunk allocation failing.
  std::vector<kvt_cbuffer*> dups;
  while (p->freeHeaders.link.next != &p->freeHeaders.link)
    dups.push_back(kvt_dfltcDupMsg(p, first));
  char* fill = p->fillPos;
  Hook::failFrom = Hook::allocs + 1;
  EXPECT_EQ(nullptr, kvt_dfltcAllocMsg(p, 10));
  EXPECT_EQ(current, p->currentBlock);
  EXPECT_EQ(fill, p->fillPos);
  Hook::failFrom = 0;
  const int allocs = Hook::allocs;
  kvt_cbuffer* next = kvt_dfltcAllocMsg(p, 10);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(allocs + 1, Hook::allocs);  // one new header chunk
  EXPECT_EQ(fill, next->data);
  EXPECT_EQ(current, next->block);
  kvt_dfltcFreeMsg(next);
  for (kvt_cbuffer* d : dups) kvt_dfltcFreeMsg(d);
  kvt_dfltcFreeMsg(first);
  EXPECT_EQ(0, kvt_dfltcDropRef(p));
}

TEST_F(CBufferTest, SetUsedGivesBackOnlyTheLastPiecesTail) {
  kvt_cbufferPool* p = pool(1, 1000);
  kvt_cbuffer* a = kvt_dfltcAllocMsg(p, 100);
  kvt_cbuffer* b = kvt_dfltcAllocMsg(p, 100);
  a->used = 40;
  b->used = 40;
  char* fill = p->fillPos;
  EXPECT_EQ(1, kvt_dfltcSetUsed(p, a));  // an earlier piece: unchanged
  EXPECT_EQ(100, a->capacity);
  EXPECT_EQ(fill, p->fillPos);
  EXPECT_EQ(1, kvt_dfltcSetUsed(p, b));
  EXPECT_EQ(40, b->capacity);
  EXPECT_EQ(fill - 60, p->fillPos);
  kvt_cbuffer* c = kvt_dfltcAllocMsg(p, 10);
  EXPECT_EQ(b->data + 40, c->data);
  // A used count beyond the capacity never moves the fill position forward.
  c->used = 50;
  fill = p->fillPos;
  kvt_dfltcSetUsed(p, c);
  EXPECT_EQ(fill, p->fillPos);
  kvt_dfltcFreeMsg(a);
  kvt_dfltcFreeMsg(b);
  kvt_dfltcFreeMsg(c);
  kvt_dfltcDropRef(p);
}

TEST_F(CBufferTest, DuplicateSharesBytesAndKeepsTheBlockAlive) {
  kvt_cbufferPool* p = pool(2, 100);
  kvt_cbuffer* m = kvt_dfltcAllocMsg(p, 150);  // a chain of 100 + 50
  memset(m->data, 'a', 100);
  memset(m->next->data, 'b', 50);
  m->used = 100;
  m->next->used = 50;
  m->userFlags = 3;
  m->userOffset = 4;
  m->userValue = 5;
  kvt_cbuffer* d = kvt_dfltcDupMsg(p, m);
  ASSERT_EQ(2, pieces(d));
  EXPECT_EQ(m->data, d->data);
  EXPECT_EQ(m->next->data, d->next->data);
  EXPECT_EQ(3, d->userFlags);
  EXPECT_EQ(4, d->userOffset);
  EXPECT_EQ(5, d->userValue);
  kvt_cbufferBlock* first = m->block;
  kvt_dfltcFreeMsg(m);
  EXPECT_EQ(0, kvt_countFreeList(p));  // both blocks still referenced
  EXPECT_EQ(std::string(100, 'a'), std::string(d->data, 100));
  EXPECT_EQ(1, first->refCount);
  kvt_dfltcFreeMsg(d);
  EXPECT_EQ(0, first->refCount);
  kvt_dfltcDropRef(p);
}

TEST_F(CBufferTest, DuplicateOfAnotherPoolsMessageIsRefused) {
  kvt_cbufferPool* p = pool(1, 100);
  kvt_cbufferPool* q = pool(1, 100);
  kvt_cbuffer* m = kvt_dfltcAllocMsg(p, 10);
  EXPECT_EQ(nullptr, kvt_dfltcDupMsg(q, m));
  EXPECT_EQ(1, m->block->refCount);
  EXPECT_EQ(nullptr, kvt_dfltcDupMsg(p, nullptr));
  kvt_dfltcFreeMsg(m);
  kvt_dfltcDropRef(p);
  kvt_dfltcDropRef(q);
}

TEST_F(CBufferTest, CopiesDifferBetweenFamilies) {
  kvt_cbufferPool* p = pool(1, 1000);
  kvt_cbufferPool* s = kvt_smplcAllocatePool(nullptr);
  kvt_cbuffer* m = kvt_dfltcAllocMsg(p, 100);
  memcpy(m->data, "0123456789", 10);
  m->used = 10;
  m->userValue = 9;
  kvt_cbuffer* dc = kvt_dfltcCopyMsg(p, m);
  EXPECT_EQ(10, dc->capacity);
  EXPECT_EQ(10, dc->used);
  EXPECT_EQ(0, dc->userValue);
  EXPECT_EQ(0, memcmp(dc->data, "0123456789", 10));
  kvt_cbuffer* sc = kvt_smplcCopyMsg(s, m);
  EXPECT_EQ(100, sc->capacity);
  EXPECT_EQ(10, sc->used);
  EXPECT_EQ(9, sc->userValue);
  EXPECT_EQ(0, memcmp(sc->data, "0123456789", 10));
  kvt_smplcFreeMsg(sc);
  kvt_dfltcFreeMsg(dc);
  kvt_dfltcFreeMsg(m);
  kvt_dfltcDropRef(p);
  kvt_smplcDropRef(s);
}

TEST_F(CBufferTest, BorrowsWholeBlocksAndGivesThemBackWhenTheLastPieceGoes) {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  kvt_cbufferPool* shared = kvt_dfltcAllocatePool(2, 2, 10, 500, nullptr, 0, &lock);
  kvt_cbufferPool* p = pool(1, 500, shared, 1);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(2, shared->refCount);                // the session pool holds a reference
  kvt_cbuffer* own = kvt_dfltcAllocMsg(p, 500);  // fills the only own block
  kvt_cbuffer* a = kvt_dfltcAllocMsg(p, 200);    // borrowed
  kvt_cbuffer* b = kvt_dfltcAllocMsg(p, 200);    // same borrowed block
  ASSERT_TRUE(own && a && b);
  EXPECT_EQ(a->block, b->block);
  EXPECT_EQ(shared, a->block->pool);
  EXPECT_EQ(1, p->numSharedBufs);
  EXPECT_EQ(1, shared->numUsedBufs);
  EXPECT_EQ(3, a->block->refCount);  // lender's header and two pieces
  // The borrowing limit of 1 is reached: another block cannot be had.
  EXPECT_EQ(nullptr, kvt_dfltcAllocMsg(p, 500));
  kvt_dfltcFreeMsg(a);
  EXPECT_EQ(1, p->numSharedBufs);
  kvt_dfltcFreeMsg(b);
  EXPECT_EQ(0, p->numSharedBufs);
  EXPECT_EQ(nullptr, p->currentBlock);
  EXPECT_EQ(2, kvt_countFreeList(shared));
  EXPECT_EQ(0, shared->numUsedBufs);

  // With no borrowing allowed a pool at its limit has nothing more.
  kvt_dfltcSetMaxSharedBufs(p, 0);
  EXPECT_EQ(nullptr, kvt_dfltcAllocMsg(p, 1));
  kvt_dfltcSetMaxSharedBufs(p, -5);  // ignored
  EXPECT_EQ(0, p->maxSharedBufs);
  kvt_dfltcFreeMsg(own);
  kvt_dfltcDropRef(p);
  EXPECT_EQ(1, shared->refCount);
  kvt_dfltcDropRef(shared);
}

TEST_F(CBufferTest, TearDownWithABorrowedCurrentBlockHandsItBack) {
  kvt_cbufferPool* shared = pool(1, 1000);
  kvt_cbufferPool* p = kvt_dfltcAllocatePool(0, 0, 10, 500, shared, 1, nullptr);
  kvt_cbuffer* m = kvt_dfltcAllocMsg(p, 100);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(shared, m->block->pool);
  kvt_cbuffer* whole = kvt_dfltcAllocMaxMsg(shared);
  EXPECT_EQ(nullptr, whole);  // its only block is lent
  kvt_dfltcDropRef(p);        // the piece is still out, the block goes back
  EXPECT_EQ(1, shared->refCount);
  kvt_dfltcDropRef(shared);
}

TEST_F(CBufferTest, InitialisationRules) {
  kvt_cbufferPool* shared = pool(1, 100);
  // A shared pool with a smaller buffer size makes initialisation fail.
  kvt_cbufferPool* p = kvt_dfltcAllocPool(3, 3, 10, shared, 2, nullptr);
  EXPECT_EQ(0, p->initialised);
  EXPECT_EQ(3, p->numBufs);
  EXPECT_EQ(nullptr, kvt_dfltcAllocMsg(p, 10));  // not initialised yet
  EXPECT_EQ(-1, kvt_dfltcFinishInit(p, 200));
  EXPECT_EQ(0, p->initialised);
  EXPECT_EQ(KVT_CBUFFER_UNSET, p->bufSize);
  EXPECT_EQ(0, p->numBufs);
  kvt_dfltcDropRef(p);

  p = kvt_dfltcAllocPool(3, 3, 10, shared, 2, nullptr);
  EXPECT_EQ(0, kvt_dfltcFinishInit(p, 100));
  EXPECT_EQ(3, kvt_countFreeList(p));
  EXPECT_EQ(-1, kvt_dfltcFinishInit(p, 50));  // already initialised: unchanged
  EXPECT_EQ(100u, p->bufSize);
  EXPECT_EQ(3, kvt_countFreeList(p));
  // Setting the size again makes numBufs new blocks; the old ones stay.
  EXPECT_EQ(0, kvt_dfltcSetBufSize(p, 80));
  EXPECT_EQ(6, kvt_countFreeList(p));
  EXPECT_EQ(3, p->numBufs);
  kvt_dfltcDropRef(p);
  kvt_dfltcDropRef(shared);

  // A size whose block cannot be addressed with the hook's 32-bit count.
  EXPECT_EQ(nullptr, kvt_dfltcAllocatePool(1, 1, 1, 0x7FFFFFF0u, nullptr, 0, nullptr));
}

TEST_F(CBufferTest, SetMaxBufsMakesOrReleasesFreeBlocks) {
  kvt_cbufferPool* p = pool(2, 64);
  EXPECT_EQ(1, kvt_dfltcSetMaxBufs(p, 5));
  EXPECT_EQ(5, kvt_countFreeList(p));
  EXPECT_EQ(5, p->maxBufs);
  // Failure is all or nothing.
  Hook::failAt = Hook::allocs + 2;
  EXPECT_EQ(-1, kvt_dfltcSetMaxBufs(p, 8));
  EXPECT_EQ(5, p->maxBufs);
  EXPECT_EQ(5, kvt_countFreeList(p));
  Hook::failAt = 0;
  // Lowering: nothing exceeds the old limit yet, so only growth stops.
  EXPECT_EQ(1, kvt_dfltcSetMaxBufs(p, 1));
  EXPECT_EQ(5, kvt_countFreeList(p));
  // numBufs 5 now exceeds the limit of 1: four free blocks are released.
  EXPECT_EQ(1, kvt_dfltcSetMaxBufs(p, 1));
  EXPECT_EQ(1, kvt_countFreeList(p));
  EXPECT_EQ(1, p->numBufs);
  kvt_dfltcDropRef(p);
}

TEST_F(CBufferTest, GrowthIsBoundedByTheLimitAndAllOrNothing) {
  kvt_cbufferPool* p = kvt_dfltcAllocatePool(0, 3, 2, 100, nullptr, 0, nullptr);
  std::vector<kvt_cbuffer*> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(kvt_dfltcAllocMsg(p, 100));
    ASSERT_NE(nullptr, held.back());
  }
  EXPECT_EQ(3, p->numBufs);
  EXPECT_EQ(nullptr, kvt_dfltcAllocMsg(p, 100));
  for (kvt_cbuffer* m : held) kvt_dfltcFreeMsg(m);
  kvt_dfltcDropRef(p);

  // The second block of a growth step fails: the first is taken back too.
  p = kvt_dfltcAllocatePool(0, 10, 2, 100, nullptr, 0, nullptr);
  Hook::failAt = Hook::allocs + 2;
  EXPECT_EQ(nullptr, kvt_dfltcAllocMsg(p, 10));
  EXPECT_EQ(0, p->numBufs);
  EXPECT_EQ(0, kvt_countFreeList(p));
  Hook::failAt = 0;
  kvt_cbuffer* m = kvt_dfltcAllocMsg(p, 10);
  EXPECT_NE(nullptr, m);
  kvt_dfltcFreeMsg(m);
  kvt_dfltcDropRef(p);
}

TEST_F(CBufferTest, EveryFailingAllocationDuringCreationLeavesNothing) {
  // Fail each allocation of a pool creation in turn.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    Hook::allocs = 0;
    Hook::failAt = n;
    kvt_cbufferPool* p = kvt_dfltcAllocatePool(3, 3, 10, 256, nullptr, 0, nullptr);
    Hook::failAt = 0;
    if (p != nullptr) {
      kvt_dfltcDropRef(p);
      break;
    }
    EXPECT_EQ(0, Hook::live);
  }
}

TEST_F(CBufferTest, HeaderChunkFailureDuringDuplicationReleasesThePartialDuplicate) {
  kvt_cbufferPool* p = kvt_dfltcAllocatePool(3, 3, 1, 100, nullptr, 0, nullptr);
  kvt_cbuffer* m = kvt_dfltcAllocMsg(p, 300);  // three pieces
  ASSERT_EQ(3, pieces(m));
  Hook::failFrom = Hook::allocs + 1;  // no new header chunk can be had
  std::vector<kvt_cbuffer*> dups;
  for (;;) {
    int headers = kvt_int_qtool_count(&p->freeHeaders, 0);
    uint16_t refs = m->block->refCount;
    kvt_cbuffer* d = kvt_dfltcDupMsg(p, m);
    if (d == nullptr) {
      // The pieces duplicated before the failure were released again.
      EXPECT_EQ(headers, kvt_int_qtool_count(&p->freeHeaders, 0));
      EXPECT_EQ(refs, m->block->refCount);
      break;
    }
    dups.push_back(d);
    ASSERT_LT(dups.size(), 1000u);
  }
  EXPECT_FALSE(dups.empty());
  Hook::failFrom = 0;
  for (kvt_cbuffer* d : dups) kvt_dfltcFreeMsg(d);
  EXPECT_EQ(1, m->block->refCount);
  kvt_dfltcFreeMsg(m);
  kvt_dfltcDropRef(p);
}

TEST_F(CBufferTest, BlockReferenceCountStopsAtItsLimitInsteadOfWrapping) {
  // The block's count is 16 bits wide: a 65536th reference would wrap it to
  // 0 and release a block still in use.
  for (bool simple : {false, true}) {
    SCOPED_TRACE(simple);
    kvt_cbufferPool* p = simple ? kvt_smplcAllocatePool(nullptr) : pool(1, 64);
    kvt_cbuffer* m = p->allocMsg(p, 16);
    std::vector<kvt_cbuffer*> dups;
    for (int i = 0; i < 70000; ++i) {
      kvt_cbuffer* d = p->dupMsg(p, m);
      if (d == nullptr) break;
      dups.push_back(d);
    }
    EXPECT_EQ(65534u, dups.size());
    EXPECT_EQ(65535, m->block->refCount);
    if (!simple) {
      // Carving stops using the block too.
      kvt_cbuffer* other = p->allocMsg(p, 16);
      EXPECT_EQ(nullptr, other);
    }
    for (kvt_cbuffer* d : dups) p->freeMsg(d);
    EXPECT_EQ(1, m->block->refCount);
    p->freeMsg(m);
    p->dropRef(p);
  }
}

TEST_F(CBufferTest, RandomOperationsAgainstAModel) {
  // Messages are filled with a per-message pattern; the model checks that no
  // message sees its bytes overwritten while it (or a duplicate) lives.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  kvt_cbufferPool* shared = kvt_dfltcAllocatePool(4, 4, 2, 512, nullptr, 0, &lock);
  kvt_cbufferPool* p = kvt_dfltcAllocatePool(2, 4, 1, 256, shared, 3, nullptr);
  std::mt19937 rng(7);
  struct Live {
    kvt_cbuffer* msg;
    std::vector<std::string> bytes;  // per piece, the used bytes
  };
  std::vector<Live> live;
  auto fill = [&](kvt_cbuffer* m, char tag) {
    Live l{m, {}};
    for (kvt_cbuffer* q = m; q; q = q->next) {
      q->used = q->capacity;
      memset(q->data, tag, q->used);
      l.bytes.emplace_back(q->data, q->used);
    }
    return l;
  };
  auto check = [&](const Live& l) {
    size_t i = 0;
    for (kvt_cbuffer* q = l.msg; q; q = q->next, ++i) {
      ASSERT_LT(i, l.bytes.size());
      ASSERT_EQ(l.bytes[i], std::string(q->data, q->used));
    }
    ASSERT_EQ(i, l.bytes.size());
  };
  char tag = 'A';
  for (int step = 0; step < 4000; ++step) {
    int op = rng() % 10;
    if (op < 4) {
      int32_t len = static_cast<int32_t>(rng() % 700);
      kvt_cbuffer* m = kvt_dfltcAllocMsg(p, len);
      if (m) {
        live.push_back(fill(m, tag = tag == 'Z' ? 'A' : tag + 1));
        // As a sender does: fill part of the last piece, give the tail back.
        Live& l = live.back();
        kvt_cbuffer* last = m;
        while (last->next) last = last->next;
        if (rng() % 2 && last->capacity > 0) {
          last->used = static_cast<int32_t>(rng() % last->capacity);
          l.bytes.back().resize(last->used);
          kvt_dfltcSetUsed(p, m);
        }
      }
    } else if (op == 4 && !live.empty()) {
      Live& src = live[rng() % live.size()];
      kvt_cbuffer* d = kvt_dfltcDupMsg(p, src.msg);
      if (d) live.push_back(Live{d, src.bytes});
    } else if (op == 5 && !live.empty()) {
      Live& src = live[rng() % live.size()];
      kvt_cbuffer* c = kvt_dfltcCopyMsg(p, src.msg);
      if (c) {
        Live l{c, src.bytes};
        check(l);
        live.push_back(fill(c, tag = tag == 'Z' ? 'A' : tag + 1));
      }
    } else if (!live.empty()) {
      size_t i = rng() % live.size();
      check(live[i]);
      kvt_dfltcFreeMsg(live[i].msg);
      live.erase(live.begin() + i);
    }
    if (step % 50 == 0) {
      for (const Live& l : live) check(l);
    }
    ASSERT_LE(p->numSharedBufs, 3);
    ASSERT_LE(p->numBufs, 4);
  }
  for (const Live& l : live) {
    check(l);
    kvt_dfltcFreeMsg(l.msg);
  }
  EXPECT_EQ(0, p->numSharedBufs);
  kvt_dfltcDropRef(p);
  EXPECT_EQ(4, kvt_countFreeList(shared));
  kvt_dfltcDropRef(shared);
}

TEST_F(CBufferTest, OperationTableReachesEachFamily) {
  kvt_cbufferPool* d = pool(1, 64);
  kvt_cbufferPool* s = kvt_smplcAllocatePool(nullptr);
  for (kvt_cbufferPool* p : {d, s}) {
    kvt_cbuffer* m = p->allocMsg(p, 32);
    ASSERT_NE(nullptr, m);
    m->used = 5;
    EXPECT_EQ(1, p->setUsed(p, m));
    kvt_cbuffer* dup = p->dupMsg(p, m);
    kvt_cbuffer* copy = p->copyMsg(p, m);
    ASSERT_TRUE(dup && copy);
    EXPECT_EQ(1, p->freeMsg(copy));
    EXPECT_EQ(1, p->freeMsg(dup));
    EXPECT_EQ(1, p->freeMsg(m));
    EXPECT_EQ(2, p->addRef(p));
    EXPECT_EQ(1, p->dropRef(p));
  }
  EXPECT_EQ(nullptr, s->allocMaxMsg(s));
  EXPECT_EQ(-1, s->finishInit(s, 100));
  EXPECT_EQ(1, s->setMaxBufs(s, 3));
  // The block being carved is not handed out whole.
  EXPECT_EQ(nullptr, d->allocMaxMsg(d));
  EXPECT_EQ(0, d->dropRef(d));
  d = pool(1, 64);
  kvt_cbuffer* whole = d->allocMaxMsg(d);
  ASSERT_NE(nullptr, whole);
  EXPECT_EQ(64, whole->capacity);
  EXPECT_EQ(1, d->numUsedBufs);
  EXPECT_EQ(nullptr, d->allocMaxMsg(d));  // the only block is out
  d->freeMsg(whole);
  EXPECT_EQ(1, kvt_countFreeList(d));
  EXPECT_EQ(0, d->numUsedBufs);
  EXPECT_EQ(0, d->dropRef(d));
  EXPECT_EQ(0, s->dropRef(s));
}

TEST_F(CBufferTest, SimplePoolRules) {
  kvt_cbufferPool* s = kvt_smplcAllocatePool(nullptr);
  EXPECT_EQ(-1, s->maxBufs);
  EXPECT_EQ(1, s->initialised);
  kvt_cbuffer* big = kvt_smplcAllocMsg(s, 100000);  // any length
  ASSERT_NE(nullptr, big);
  EXPECT_EQ(100000, big->capacity);
  EXPECT_EQ(nullptr, kvt_smplcAllocMsg(s, -1));
  EXPECT_EQ(1, s->numBufs);
  kvt_cbuffer* dup = kvt_smplcDupMsg(s, big);
  EXPECT_EQ(2, big->block->refCount);
  kvt_smplcFreeMsg(big);  // the duplicate keeps the block
  EXPECT_EQ(1, dup->block->refCount);
  EXPECT_EQ(1, kvt_smplcFreeMsg(dup));
  kvt_cbuffer* bare = kvt_smplcIntAllocM(s);
  EXPECT_EQ(KVT_CBUFFER_FREESTANDING, bare->flags);
  EXPECT_EQ(-1, kvt_smplcFreeMsg(bare));  // no block
  free(bare);                             // the hook's blocks are plain malloc blocks
  --Hook::live;
  EXPECT_EQ(-1, kvt_smplcFreeMsg(nullptr));
  EXPECT_EQ(nullptr, kvt_smplcAllocMsg(nullptr, 1));
  s->owner = nullptr;  // an invalid pool refuses everything
  EXPECT_EQ(nullptr, kvt_smplcAllocMsg(s, 1));
  EXPECT_EQ(0, kvt_smplcSetUsed(s, nullptr));
  EXPECT_EQ(-1, kvt_smplcFreePool(s));
  s->owner = s;
  EXPECT_EQ(1, kvt_smplcFreePool(s));
}

TEST_F(CBufferTest, ExtraAreaInitialiserRunsForEveryHeader) {
  static int calls;
  calls = 0;
  kvt_cbufferCppOverhead = 12;  // not a multiple of the alignment
  kvt_cbufferCppInit = [](kvt_cbuffer* h, void* extra) -> void* {
    ++calls;
    EXPECT_EQ(reinterpret_cast<char*>(h) + sizeof(kvt_cbuffer), extra);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(h) % alignof(kvt_cbuffer));
    memset(extra, 0xEE, 12);
    return h;
  };
  kvt_cbufferPool* p = pool(1, 100);
  EXPECT_GT(calls, 1);  // the embedded header and a chunk of free-standing ones
  kvt_cbuffer* a = kvt_dfltcAllocMsg(p, 10);
  kvt_cbuffer* b = kvt_dfltcAllocMsg(p, 10);
  EXPECT_EQ(a, a->object);
  EXPECT_EQ(b, b->object);
  kvt_cbufferPool* s = kvt_smplcAllocatePool(nullptr);
  kvt_cbuffer* m = kvt_smplcAllocMsg(s, 4);
  EXPECT_EQ(m, m->object);
  kvt_smplcFreeMsg(m);
  kvt_smplcDropRef(s);
  kvt_dfltcFreeMsg(a);
  kvt_dfltcFreeMsg(b);
  kvt_dfltcDropRef(p);
  kvt_cbufferCppOverhead = 0;
  kvt_cbufferCppInit = nullptr;
}

TEST(CBufferHelpers, AlignBytesAndSocketCounter) {
  struct Row {
    int32_t count;
    uint32_t alignment;
    int32_t want;
  };
  const Row rows[] = {{0, 8, 0}, {1, 8, 8}, {8, 8, 8}, {9, 8, 16}, {10, 3, 12}, {5, 0, 5}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.want, kvt_dfltcAlignBytes(r.count, r.alignment)) << r.count << "/" << r.alignment;
  }
  int before = kvt_SocketInits;
  char text[4] = "abc";
  EXPECT_EQ(1, kvt_socket_startup(text));
  EXPECT_STREQ("abc", text);
  EXPECT_EQ(before + 1, kvt_SocketInits);
  EXPECT_EQ(1, kvt_socket_shutdown());
  EXPECT_EQ(before, kvt_SocketInits);
}

}  // namespace
