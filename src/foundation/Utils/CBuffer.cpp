/*
 * Carves message buffers out of reference-counted data blocks, and also offers a simpler family
 * that puts each message in an allocation of its own. In the default family carve cuts bytes at
 * fillPos of currentBlock and pairs them with a header; when that fails, carveSlow retires the
 * block and finds another by reuse, growth or borrowing. freePiece is the reverse path: the
 * block's refCount decides when an own block can be reused and when a borrowed one returns to its
 * lender. initLocked must succeed before a default pool hands out anything, and the internal
 * functions rely on the caller holding the mutex.
 */
#include "foundation/Utils/CBuffer.h"

#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "foundation/Plat/PlatMemory.h"
#include "foundation/Support/OS/kvtInter.h"

using qmx::support::platMemoryAlloc;
using qmx::support::platMemoryDealloc;

extern "C" {
// A default pool fixes its header stride when it is created, but initHeader reads these globals
// for each new header. Setting them later would let the initialiser write into space that the
// pool's stride does not reserve.
uint32_t kvt_cbufferCppOverhead = 0;
void* (*kvt_cbufferCppInit)(kvt_cbuffer* header, void* extraArea) = nullptr;
int kvt_SocketInits = 0;
}

namespace {

// Largest value of the 16-bit refCount. One more reference would wrap it to 0, and a block still
// in use would look free.
constexpr uint16_t kMaxRefs = 0xFFFF;
constexpr size_t kAlign = alignof(kvt_cbuffer);

// Every queue of the pools links its elements through their first field.
static_assert(offsetof(kvt_cbuffer, link) == 0, "header link first");
static_assert(offsetof(kvt_cbufferBlock, link) == 0, "block link first");

// The mask works only because an alignment is a power of two. With kAlign 8, 81 becomes 88 and 80
// stays 80.
inline size_t alignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Header plus extra area, so consecutive headers stay aligned.
inline uint32_t headerStride() {
  return static_cast<uint32_t>(alignUp(sizeof(kvt_cbuffer) + kvt_cbufferCppOverhead));
}

// The extra area runs on from the embedded header, so the data offset is computed from the stride
// and not from sizeof(kvt_cbufferBlock).
inline size_t blockDataOffset(uint32_t stride) {
  return alignUp(offsetof(kvt_cbufferBlock, header) + stride);
}

// The hooks take a signed 32-bit count.
void* allocBytes(uint64_t n) {
  // From 2147483648 upwards the cast below would no longer give the requested size.
  if (n > INT32_MAX) return nullptr;
  return platMemoryAlloc(static_cast<int32_t>(n));
}

inline void lockPool(kvt_cbufferPool* pool) {
  if (pool->mutex != nullptr) pthread_mutex_lock(pool->mutex);
}
// Reads the mutex through the pool, so the pool must still exist here. kvt_dfltcDropRef, which may
// destroy it, works from its own copy of the pointer.
inline void unlockPool(kvt_cbufferPool* pool) {
  if (pool->mutex != nullptr) pthread_mutex_unlock(pool->mutex);
}

// Runs once in a header's life, when its memory is made. pool, flags and object then survive each
// reuse, because fillHeader leaves them alone. In the default family the initialiser runs with the
// pool's mutex held.
void initHeader(kvt_cbuffer* h, kvt_cbufferPool* pool, uint16_t flags) {
  memset(h, 0, sizeof *h);
  h->pool = pool;
  h->flags = flags;
  if (kvt_cbufferCppOverhead != 0 && kvt_cbufferCppInit != nullptr) {
    h->object = kvt_cbufferCppInit(h, reinterpret_cast<char*>(h) + sizeof(kvt_cbuffer));
  }
}

// Hands out a header over `len` bytes at `data` of block `b`.
void fillHeader(kvt_cbuffer* h, kvt_cbufferBlock* b, char* data, int32_t len) {
  h->next = nullptr;
  h->data = data;
  h->used = 0;
  h->capacity = len;
  h->block = b;
  h->userFlags = 0;
  h->userOffset = 0;
  h->userValue = 0;
  // Each header handed out holds one reference; freePiece and kvt_smplcFreeMsg take it back.
  ++b->refCount;
}

// The queue tool's operations for links at offset 0, inlined on the per-message
// path (same list layout as kvt_int_qtool_*).
inline void pushTail(kvt_qtool_head* q, void* e) {
  // The list is a ring closed by the head's own link, so an empty queue points at itself and needs
  // no null checks.
  auto* l = static_cast<kvt_qtool_link*>(e);
  kvt_qtool_link* tail = q->link.prev;
  l->prev = tail;
  l->next = &q->link;
  tail->next = l;
  q->link.prev = l;
}
inline void pushHead(kvt_qtool_head* q, void* e) {
  auto* l = static_cast<kvt_qtool_link*>(e);
  kvt_qtool_link* head = q->link.next;
  l->next = head;
  l->prev = &q->link;
  head->prev = l;
  q->link.next = l;
}
// The element must be on a list: its neighbours are written without a check, and the links are
// null once it has been taken off.
inline void unlinkLink(kvt_qtool_link* l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->next = nullptr;
  l->prev = nullptr;
}
inline void* takeHead(kvt_qtool_head* q) {
  kvt_qtool_link* l = q->link.next;
  if (l == &q->link) return nullptr;
  unlinkLink(l);
  return l;
}
inline void* takeTail(kvt_qtool_head* q) {
  kvt_qtool_link* l = q->link.prev;
  if (l == &q->link) return nullptr;
  unlinkLink(l);
  return l;
}
inline void removeFrom(kvt_qtool_head*, void* e) { unlinkLink(static_cast<kvt_qtool_link*>(e)); }

// ---- default family internals (callers hold the pool's mutex) ----

kvt_cbufferBlock* newBlock(kvt_cbufferPool* pool) {
  size_t offset = blockDataOffset(pool->headerStride);
  auto* b = static_cast<kvt_cbufferBlock*>(allocBytes(offset + uint64_t{pool->bufSize}));
  if (b == nullptr) return nullptr;
  b->link.next = b->link.prev = nullptr;
  b->pool = pool;
  b->dataStart = reinterpret_cast<char*>(b) + offset;
  b->dataSize = pool->bufSize;
  b->refCount = 0;
  b->lender = nullptr;
  // Flags of 0 mark the embedded header. freePiece therefore never puts it on freeHeaders; it
  // becomes available again with its block.
  initHeader(&b->header, pool, 0);
  return b;
}

// Appends n new blocks to freeBlocks, all or nothing.
bool makeBlocks(kvt_cbufferPool* pool, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    kvt_cbufferBlock* b = newBlock(pool);
    if (b == nullptr) {
      // The i blocks made so far are the last i on the list, so taking from the tail removes
      // exactly those and leaves older free blocks in place.
      for (int64_t j = 0; j < i; ++j) {
        platMemoryDealloc(takeTail(&pool->freeBlocks));
        --pool->numBufs;
      }
      return false;
    }
    pushTail(&pool->freeBlocks, b);
    ++pool->numBufs;
  }
  return true;
}

void grow(kvt_cbufferPool* pool) {
  int64_t n = pool->growBy;
  // 64-bit arithmetic keeps the difference from overflowing. With growBy 8, maxBufs 10 and numBufs
  // 7, three blocks are made. A failure is not reported here; callers notice it because freeBlocks
  // is still empty.
  int64_t room = int64_t{pool->maxBufs} - pool->numBufs;
  if (room < n) n = room;
  if (n <= 0) return;
  makeBlocks(pool, n);
}

// One page-multiple chunk of free-standing headers, enough for `count`.
bool addHeaderChunk(kvt_cbufferPool* pool, int32_t count) {
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t stride = pool->headerStride;
  uint64_t want = uint64_t(count > 0 ? count : 0) * stride + 7 + sizeof(kvt_qtool_link);
  // Always goes to the next page boundary, so even a count of 0 asks for a page. With 4096-byte
  // pages, a stride of 80, a 16-byte link and a count of 100, want is 8023 and size 8192, which
  // holds 102 headers.
  uint64_t size = (want / page + 1) * page;
  char* chunk = static_cast<char*>(allocBytes(size));
  if (chunk == nullptr) return false;
  // The start of the chunk serves as its link on headerChunks, which is why the headers begin
  // after it.
  pushTail(&pool->headerChunks, chunk);
  char* end = chunk + size;
  for (char* p = chunk + alignUp(sizeof(kvt_qtool_link)); static_cast<uint64_t>(end - p) >= stride;
       p += stride) {
    auto* h = reinterpret_cast<kvt_cbuffer*>(p);
    initHeader(h, pool, KVT_CBUFFER_FREESTANDING);
    pushTail(&pool->freeHeaders, h);
  }
  return true;
}

kvt_cbuffer* takeHeader(kvt_cbufferPool* pool) {
  auto* h = static_cast<kvt_cbuffer*>(takeHead(&pool->freeHeaders));
  // growBy only suggests how many headers to add. A growBy of 0 or less stops new blocks but still
  // gets a page for headers.
  if (h == nullptr && addHeaderChunk(pool, pool->growBy)) {
    h = static_cast<kvt_cbuffer*>(takeHead(&pool->freeHeaders));
  }
  return h;
}

kvt_cbufferBlock* borrow(kvt_cbufferPool* pool) {
  kvt_cbufferPool* shared = pool->sharedPool;
  if (shared == nullptr || pool->numSharedBufs >= pool->maxSharedBufs) return nullptr;
  // Calls into the lender while this pool's mutex is held. A default lender locks its own mutex
  // there, so the two pools must not share a non-recursive one.
  kvt_cbuffer* lenderHeader = shared->allocMaxMsg(shared);
  if (lenderHeader == nullptr) return nullptr;
  // A header that is handed out is on no list of its own pool, so its link is free to track the
  // loan here.
  pushTail(&pool->sharedBufs, lenderHeader);
  kvt_cbufferBlock* b = lenderHeader->block;
  // A block the lender owns arrives with refCount 1, held by lenderHeader. Pieces carved here add
  // to that, so a count back at 1 means this pool has finished with it.
  b->lender = lenderHeader;
  ++pool->numSharedBufs;
  return b;
}

void giveBack(kvt_cbufferPool* pool, kvt_cbufferBlock* b) {
  kvt_cbuffer* lenderHeader = b->lender;
  // Must come before freeMsg, which puts the same link on the lender's free header list.
  removeFrom(&pool->sharedBufs, lenderHeader);
  --pool->numSharedBufs;
  lenderHeader->pool->freeMsg(lenderHeader);
}

// A borrowed block keeps the lender as its pool, while the headers over it belong to the borrower.
inline bool isOwn(kvt_cbufferPool* pool, kvt_cbufferBlock* b) { return b->pool == pool; }

// The current block cannot take the request: an own block is parked on
// usedBlocks until its pieces come back; a borrowed one holding only the
// lender's reference goes straight back.
void retire(kvt_cbufferPool* pool, kvt_cbufferBlock* b) {
  // Whatever room is left after fillPos goes unused until the block is free again. With 1000-byte
  // blocks and fillPos at 700, a request for 400 gives up the last 300 bytes. A borrowed block
  // with pieces still out needs no list here: it stays tracked through sharedBufs, and freePiece
  // returns it.
  pool->currentBlock = nullptr;
  if (isOwn(pool, b)) {
    pushTail(&pool->usedBlocks, b);
    ++pool->numUsedBufs;
  } else if (b->refCount == 1) {
    giveBack(pool, b);
  }
}

kvt_cbuffer* carveSlow(kvt_cbufferPool* pool, int32_t length) {
  // These checks also keep the loop below finite: a fresh own block holds bufSize bytes, so a
  // length that passes will fit in it.
  if (!pool->initialised || length < 0 || static_cast<uint32_t>(length) > pool->bufSize) {
    return nullptr;
  }
  bool grown = false;
  bool borrowed = false;
  kvt_cbufferBlock* b;
  for (;;) {
    b = pool->currentBlock;
    if (b == nullptr) {
      b = static_cast<kvt_cbufferBlock*>(takeHead(&pool->freeBlocks));
      if (b == nullptr && !grown) {
        grow(pool);
        grown = true;
        b = static_cast<kvt_cbufferBlock*>(takeHead(&pool->freeBlocks));
      }
      // One borrow per request: a lent block too small for it would
      // otherwise be given back and borrowed again without end.
      if (b == nullptr && !borrowed) {
        borrowed = true;
        b = borrow(pool);
      }
      if (b == nullptr) return nullptr;
      pool->currentBlock = b;
      pool->fillPos = b->dataStart;
    }
    size_t room = static_cast<size_t>(b->dataStart + b->dataSize - pool->fillPos);
    // A length of 0 fits even a full block; it gets a header and a reference but does not move
    // fillPos. A block at the reference limit is retired even if it has room.
    if (room >= static_cast<size_t>(length) && b->refCount < kMaxRefs) break;
    retire(pool, b);
  }
  kvt_cbuffer* h;
  // With no references the embedded header is unused, so the first piece of an own block needs no
  // header from the list. A borrowed block already carries the lender's reference and always takes
  // a free-standing one.
  if (b->refCount == 0) {
    h = &b->header;
  } else {
    h = takeHeader(pool);
    if (h == nullptr) return nullptr;  // the block stays current
  }
  fillHeader(h, b, pool->fillPos, length);
  pool->fillPos += length;
  if (pool->numUsedBufs == 0) pool->numUsedBufs = 1;
  return h;
}

// carve() for a request that fits the current block and a header at hand,
// the usual case, inline; everything else goes through the whole procedure
// above, which finds the same block and header when they are there.
inline kvt_cbuffer* carve(kvt_cbufferPool* pool, int32_t length) {
  kvt_cbufferBlock* b = pool->currentBlock;
  // Nothing has been changed when this path hands over to carveSlow, so the request can start
  // again from the beginning there.
  if (b == nullptr || !pool->initialised || length < 0 ||
      static_cast<uint32_t>(length) > pool->bufSize || b->refCount >= kMaxRefs ||
      static_cast<size_t>(b->dataStart + b->dataSize - pool->fillPos) <
          static_cast<size_t>(length)) {
    return carveSlow(pool, length);
  }
  kvt_cbuffer* h;
  if (b->refCount == 0) {
    h = &b->header;
  } else {
    h = static_cast<kvt_cbuffer*>(takeHead(&pool->freeHeaders));
    if (h == nullptr) return carveSlow(pool, length);
  }
  fillHeader(h, b, pool->fillPos, length);
  pool->fillPos += length;
  if (pool->numUsedBufs == 0) pool->numUsedBufs = 1;
  return h;
}

void freePiece(kvt_cbuffer* piece) {
  kvt_cbufferPool* pool = piece->pool;
  kvt_cbufferBlock* b = piece->block;
  if (b != nullptr) {
    --b->refCount;
    if (isOwn(pool, b)) {
      if (b->refCount == 0) {
        if (b == pool->currentBlock) {
          // With no piece left the whole block can be filled again, without going through
          // freeBlocks.
          pool->fillPos = b->dataStart;  // rewound, stays current
        } else {
          b->lender = nullptr;
          // An own block that is not current was either retired or handed out whole, and both
          // paths put it on usedBlocks.
          removeFrom(&pool->usedBlocks, b);
          --pool->numUsedBufs;
          // Taken again first: the block most recently written is the one
          // still in the cache.
          pushHead(&pool->freeBlocks, b);
        }
      }
    } else {
      if (b->refCount == 1) {  // only the lender's reference is left
        // Clear this before the block goes back, or the next carve would write into memory the
        // lender may have given to someone else.
        if (b == pool->currentBlock) pool->currentBlock = nullptr;
        giveBack(pool, b);
      }
      // The header stays with this pool, so it must not keep pointing at a block that may have
      // been returned.
      piece->block = nullptr;
    }
  }
  if (piece->flags & KVT_CBUFFER_FREESTANDING) pushHead(&pool->freeHeaders, piece);
}

void freeChain(kvt_cbuffer* msg) {
  while (msg != nullptr) {
    kvt_cbuffer* next = msg->next;
    freePiece(msg);
    msg = next;
  }
}

kvt_cbuffer* allocMaxLocked(kvt_cbufferPool* pool) {
  if (!pool->initialised) return nullptr;
  auto* b = static_cast<kvt_cbufferBlock*>(takeHead(&pool->freeBlocks));
  if (b == nullptr) {
    grow(pool);
    b = static_cast<kvt_cbufferBlock*>(takeHead(&pool->freeBlocks));
  }
  bool own = b != nullptr;
  if (own) {
    // A block handed out whole bypasses currentBlock, so small requests keep filling the block
    // they were using. It goes on usedBlocks at once because freePiece will unlink it from there.
    pushTail(&pool->usedBlocks, b);
    ++pool->numUsedBufs;
  } else {
    b = borrow(pool);
    if (b == nullptr) return nullptr;
  }
  kvt_cbuffer* h = b->refCount < kMaxRefs ? takeHeader(pool) : nullptr;
  if (h == nullptr) {
    if (own) {
      removeFrom(&pool->usedBlocks, b);
      --pool->numUsedBufs;
      pushTail(&pool->freeBlocks, b);
    } else {
      giveBack(pool, b);
    }
    return nullptr;
  }
  // The capacity is the block's own size, which for a borrowed block can be larger than this
  // pool's bufSize.
  fillHeader(h, b, b->dataStart, static_cast<int32_t>(b->dataSize));
  return h;
}

// Runs with the pool's mutex held, after the last reference is dropped. Blocks and headers still
// handed out are released too, so no message of the pool may be used afterwards.
void teardown(kvt_cbufferPool* pool) {
  while (void* b = takeHead(&pool->freeBlocks)) platMemoryDealloc(b);
  pool->numBufs = 0;
  kvt_cbufferBlock* current = pool->currentBlock;
  // The current block is on no list, so it is released separately. A borrowed one is covered by
  // the sharedBufs loop.
  if (current != nullptr && isOwn(pool, current)) platMemoryDealloc(current);
  while (auto* lenderHeader = static_cast<kvt_cbuffer*>(takeHead(&pool->sharedBufs))) {
    --pool->numSharedBufs;
    lenderHeader->pool->freeMsg(lenderHeader);
  }
  pool->currentBlock = nullptr;
  while (void* b = takeHead(&pool->usedBlocks)) platMemoryDealloc(b);
  while (void* c = takeHead(&pool->headerChunks)) platMemoryDealloc(c);
  // The free headers lay inside the chunks just released, so the list is reset without being
  // walked.
  kvt_int_qtool_init(&pool->freeHeaders);
  // Comes after the loans have gone back, because this may be the last reference to the lender.
  if (pool->sharedPool != nullptr) pool->sharedPool->dropRef(pool->sharedPool);
  platMemoryDealloc(pool);
}

// Steps of initialisation shared by kvt_dfltcFinishInit, kvt_dfltcSetBufSize
// and kvt_dfltcAllocatePool.
int32_t initLocked(kvt_cbufferPool* pool, uint32_t size) {
  pool->bufSize = size;
  // Until now numBufs held the requested number of blocks. It restarts at 0 because makeBlocks
  // counts each block it adds; a negative request counts as none.
  int32_t n = pool->numBufs > 0 ? pool->numBufs : 0;
  pool->numBufs = 0;
  // Keeps the whole allocation within 31 bits, so the later casts of dataSize and bufSize to
  // int32_t stay positive. It also rejects KVT_CBUFFER_UNSET as a size.
  bool ok = blockDataOffset(pool->headerStride) + uint64_t{size} <= INT32_MAX;
  if (ok && pool->sharedPool != nullptr) {
    kvt_cbufferPool* shared = pool->sharedPool;
    lockPool(shared);
    ok = shared->bufSize >= size;  // an unset size is never smaller
    unlockPool(shared);
  }
  if (ok && !makeBlocks(pool, n)) ok = false;
  if (ok && !addHeaderChunk(pool, n)) {
    for (int32_t i = 0; i < n; ++i) {
      platMemoryDealloc(takeTail(&pool->freeBlocks));
      --pool->numBufs;
    }
    ok = false;
  }
  if (!ok) {
    pool->bufSize = KVT_CBUFFER_UNSET;
    pool->initialised = 0;
    return -1;
  }
  pool->initialised = 1;
  return 0;
}

// ---- simple family internals ----

constexpr size_t kSimplePoolSize = offsetof(kvt_cbufferPool, freeBlocks);

inline bool simpleValid(const kvt_cbufferPool* pool) {
  return pool != nullptr && pool->owner != nullptr;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- default

kvt_cbufferPool* kvt_dfltcAllocPool(int32_t initialBufs, int32_t maxBufs, int32_t growBy,
                                    kvt_cbufferPool* sharedPool, int32_t maxSharedBufs,
                                    pthread_mutex_t* mutex) {
  auto* pool = static_cast<kvt_cbufferPool*>(allocBytes(sizeof(kvt_cbufferPool)));
  if (pool == nullptr) return nullptr;
  memset(pool, 0, sizeof *pool);
  pool->allocMsg = kvt_dfltcAllocMsg;
  pool->allocMaxMsg = kvt_dfltcAllocMaxMsg;
  pool->setUsed = kvt_dfltcSetUsed;
  pool->dupMsg = kvt_dfltcDupMsg;
  pool->copyMsg = kvt_dfltcCopyMsg;
  pool->freeMsg = kvt_dfltcFreeMsg;
  pool->addRef = kvt_dfltcAddRef;
  pool->dropRef = kvt_dfltcDropRef;
  pool->setMaxBufs = kvt_dfltcSetMaxBufs;
  pool->finishInit = kvt_dfltcFinishInit;
  pool->mutex = mutex;
  pool->bufSize = KVT_CBUFFER_UNSET;
  pool->maxBufs = maxBufs;
  // Only a request at this stage: no block exists before initLocked runs, and carving returns null
  // until then.
  pool->numBufs = initialBufs;
  pool->refCount = 1;
  pool->initialised = 0;
  pool->owner = pool;
  kvt_qtool_init(&pool->freeBlocks, 0);
  kvt_qtool_init(&pool->freeHeaders, 0);
  kvt_qtool_init(&pool->usedBlocks, 0);
  kvt_qtool_init(&pool->headerChunks, 0);
  kvt_qtool_init(&pool->sharedBufs, 0);
  pool->currentBlock = nullptr;
  pool->fillPos = nullptr;
  pool->growBy = growBy;
  pool->sharedPool = sharedPool;
  pool->maxSharedBufs = maxSharedBufs;
  pool->headerStride = headerStride();
  // The reference keeps the lender alive while this pool can borrow from it; teardown gives it up.
  if (sharedPool != nullptr) sharedPool->addRef(sharedPool);
  return pool;
}

kvt_cbufferPool* kvt_dfltcAllocatePool(int32_t initialBufs, int32_t maxBufs, int32_t growBy,
                                       uint32_t bufSize, kvt_cbufferPool* sharedPool,
                                       int32_t maxSharedBufs, pthread_mutex_t* mutex) {
  kvt_cbufferPool* pool =
      kvt_dfltcAllocPool(initialBufs, maxBufs, growBy, sharedPool, maxSharedBufs, mutex);
  if (pool == nullptr) return nullptr;
  lockPool(pool);
  int32_t rc = initLocked(pool, bufSize);
  unlockPool(pool);
  if (rc != 0) {
    // Called after unlocking, because it takes the mutex itself. It drops the only reference, so
    // the pool goes and its hold on sharedPool is released.
    kvt_dfltcDropRef(pool);
    return nullptr;
  }
  return pool;
}

int32_t kvt_dfltcFinishInit(kvt_cbufferPool* pool, uint32_t bufSize) {
  if (pool == nullptr) return -1;
  lockPool(pool);
  int32_t rc = pool->initialised ? -1 : initLocked(pool, bufSize);
  unlockPool(pool);
  return rc;
}

int32_t kvt_dfltcSetBufSize(kvt_cbufferPool* pool, uint32_t bufSize) {
  if (pool == nullptr) return -1;
  lockPool(pool);
  int32_t rc = initLocked(pool, bufSize);
  unlockPool(pool);
  return rc;
}

// The caller must hold the pool's mutex if it has one. A length above bufSize is refused here, not
// split into a chain.
kvt_cbuffer* kvt_dfltcIntAllocMsg(kvt_cbufferPool* pool, int32_t length) {
  if (pool == nullptr) return nullptr;
  return carve(pool, length);
}

kvt_cbuffer* kvt_dfltcAllocMsg(kvt_cbufferPool* pool, int32_t length) {
  if (pool == nullptr) return nullptr;
  lockPool(pool);
  kvt_cbuffer* first = nullptr;
  // A negative length turns into a huge unsigned value and fails both branches. While bufSize is
  // unset every length gets in here, and carve refuses it because the pool is not initialised.
  if (static_cast<uint32_t>(length) <= pool->bufSize) {
    first = carve(pool, length);
  } else if (length > 0 && pool->initialised && pool->bufSize > 0) {
    // A chain of whole-block pieces and the remainder.
    kvt_cbuffer* last = nullptr;
    int32_t left = length;
    // With bufSize 1000, a length of 2500 gives pieces of 1000, 1000 and 500. If a piece cannot be
    // made, those already chained are freed, so the caller gets the full length or null.
    while (left > 0) {
      int32_t n =
          static_cast<uint32_t>(left) < pool->bufSize ? left : static_cast<int32_t>(pool->bufSize);
      kvt_cbuffer* piece = carve(pool, n);
      if (piece == nullptr) {
        freeChain(first);
        first = nullptr;
        break;
      }
      if (last == nullptr) {
        first = piece;
      } else {
        last->next = piece;
      }
      last = piece;
      left -= n;
    }
  }
  unlockPool(pool);
  return first;
}

kvt_cbuffer* kvt_dfltcAllocMaxMsg(kvt_cbufferPool* pool) {
  if (pool == nullptr) return nullptr;
  lockPool(pool);
  kvt_cbuffer* h = allocMaxLocked(pool);
  unlockPool(pool);
  return h;
}

// Returns unused bytes to the block, so it helps only before anything else is carved from it. For
// a piece of capacity 400 with 150 used and fillPos at 400 bytes into the block, fillPos moves
// back to 150 and the capacity becomes 150.
int32_t kvt_dfltcSetUsed(kvt_cbufferPool* pool, kvt_cbuffer* msg) {
  if (pool == nullptr) return 1;
  lockPool(pool);
  kvt_cbufferBlock* current = pool->currentBlock;
  if (current != nullptr) {
    for (kvt_cbuffer* p = msg; p != nullptr; p = p->next) {
      // Only the last piece carved from the current block gives its tail back.
      if (p->block == current && p->used >= 0 && p->used < p->capacity &&
          p->data + p->capacity == pool->fillPos) {
        pool->fillPos -= p->capacity - p->used;
        p->capacity = p->used;
      }
    }
  }
  unlockPool(pool);
  return 1;
}

// The new headers point at the same data, so a write through one message shows in the other. Each
// holds its own reference, and the bytes stay until both are freed.
kvt_cbuffer* kvt_dfltcDupMsg(kvt_cbufferPool* pool, kvt_cbuffer* msg) {
  if (pool == nullptr || msg == nullptr) return nullptr;
  lockPool(pool);
  kvt_cbuffer* first = nullptr;
  kvt_cbuffer* last = nullptr;
  bool ok = true;
  for (kvt_cbuffer* p = msg; p != nullptr; p = p->next) {
    kvt_cbufferBlock* b = p->block;
    // The block's count may only be touched under the lock of the pool that
    // uses it, so a message of another pool is refused.
    kvt_cbuffer* h =
        (p->pool == pool && (b == nullptr || b->refCount < kMaxRefs)) ? takeHeader(pool) : nullptr;
    if (h == nullptr) {
      ok = false;
      break;
    }
    h->next = nullptr;
    h->data = p->data;
    h->used = p->used;
    h->capacity = p->capacity;
    h->block = b;
    h->userFlags = p->userFlags;
    h->userOffset = p->userOffset;
    h->userValue = p->userValue;
    if (b != nullptr) ++b->refCount;
    if (last == nullptr) {
      first = h;
    } else {
      last->next = h;
    }
    last = h;
  }
  if (!ok) {
    // Frees the headers made so far, which also takes back the references they added.
    freeChain(first);
    first = nullptr;
  }
  unlockPool(pool);
  return first;
}

kvt_cbuffer* kvt_dfltcCopyMsg(kvt_cbufferPool* pool, kvt_cbuffer* msg) {
  if (pool == nullptr || msg == nullptr) return nullptr;
  lockPool(pool);
  kvt_cbuffer* first = nullptr;
  kvt_cbuffer* last = nullptr;
  for (kvt_cbuffer* p = msg; p != nullptr; p = p->next) {
    // Each piece is sized by the bytes used, so the copy has no spare capacity. The source may
    // belong to another pool, but a piece with more used bytes than this pool's bufSize makes the
    // copy fail. The caller fields of the copy start at zero.
    kvt_cbuffer* piece = carve(pool, p->used);
    if (piece == nullptr) {
      freeChain(first);
      first = nullptr;
      break;
    }
    memcpy(piece->data, p->data, static_cast<size_t>(p->used));
    piece->used = p->used;
    if (last == nullptr) {
      first = piece;
    } else {
      last->next = piece;
    }
    last = piece;
  }
  unlockPool(pool);
  return first;
}

// Locks only the pool of the first piece, while freePiece works on each piece's own pool, so a
// chain must not mix pools.
int32_t kvt_dfltcFreeMsg(kvt_cbuffer* msg) {
  if (msg == nullptr || msg->pool == nullptr) return 1;
  kvt_cbufferPool* pool = msg->pool;
  lockPool(pool);
  freeChain(msg);
  unlockPool(pool);
  return 1;
}

uint16_t kvt_dfltcAddRef(kvt_cbufferPool* pool) {
  if (pool == nullptr) return 0;
  lockPool(pool);
  uint16_t n = ++pool->refCount;
  unlockPool(pool);
  return n;
}

uint16_t kvt_dfltcDropRef(kvt_cbufferPool* pool) {
  if (pool == nullptr) return 0;
  // Copied first because teardown releases the pool object, and the mutex still has to be unlocked
  // afterwards.
  pthread_mutex_t* mutex = pool->mutex;
  if (mutex != nullptr) pthread_mutex_lock(mutex);
  uint16_t n = --pool->refCount;
  if (n == 0) teardown(pool);
  // The mutex is the caller's: it outlives the pool object.
  if (mutex != nullptr) pthread_mutex_unlock(mutex);
  return n;
}

int32_t kvt_dfltcSetMaxBufs(kvt_cbufferPool* pool, int32_t limit) {
  if (pool == nullptr) return -1;
  lockPool(pool);
  int32_t rc = 1;
  if (!pool->initialised) {
    // No blocks exist yet; the limit governs growth after initialisation.
    pool->maxBufs = limit;
  } else if (limit > pool->maxBufs) {
    // Raising the limit makes the added blocks at once: going from 10 to 15 allocates five. If
    // they cannot all be made, none is kept and the old limit stays.
    if (makeBlocks(pool, int64_t{limit} - pool->maxBufs)) {
      pool->maxBufs = limit;
    } else {
      rc = -1;
    }
  } else {
    int64_t excess = int64_t{pool->numBufs} - pool->maxBufs;
    for (; excess > 0; --excess) {
      void* b = takeTail(&pool->freeBlocks);
      if (b == nullptr) break;
      platMemoryDealloc(b);
      --pool->numBufs;
    }
    pool->maxBufs = limit;
  }
  unlockPool(pool);
  return rc;
}

int32_t kvt_dfltcSetMaxSharedBufs(kvt_cbufferPool* pool, int32_t limit) {
  if (pool == nullptr) return 1;
  lockPool(pool);
  // A negative limit is ignored, yet the call still returns 1. Lowering the limit recalls no
  // loans; borrow just refuses until enough blocks have gone back.
  if (limit >= 0) pool->maxSharedBufs = limit;
  unlockPool(pool);
  return 1;
}

int32_t kvt_countFreeList(kvt_cbufferPool* pool) {
  if (pool == nullptr) return 0;
  lockPool(pool);
  // The current block is not counted, even when it has no piece in use, because it is not on
  // freeBlocks.
  int32_t n = kvt_int_qtool_count(&pool->freeBlocks, 0);
  unlockPool(pool);
  return n;
}

int32_t kvt_dfltcAlignBytes(int32_t count, uint32_t alignment) {
  if (alignment == 0) return count;
  // Uses a remainder and not a mask, so the alignment need not be a power of two: 10 with
  // alignment 6 gives 15 - 3 = 12.
  uint32_t c = static_cast<uint32_t>(count) + alignment - 1;
  return static_cast<int32_t>(c - c % alignment);
}

// ---------------------------------------------------------------- simple

kvt_cbufferPool* kvt_smplcAllocatePool(pthread_mutex_t* mutex) {
  // The object stops before freeBlocks, so a simple pool must not be passed to kvt_dfltc functions
  // that use the fields from there on.
  auto* pool = static_cast<kvt_cbufferPool*>(allocBytes(kSimplePoolSize));
  if (pool == nullptr) return nullptr;
  memset(static_cast<void*>(pool), 0, kSimplePoolSize);
  pool->allocMsg = kvt_smplcAllocMsg;
  pool->allocMaxMsg = kvt_smplcAllocMaxMsg;
  pool->setUsed = kvt_smplcSetUsed;
  pool->dupMsg = kvt_smplcDupMsg;
  pool->copyMsg = kvt_smplcCopyMsg;
  pool->freeMsg = kvt_smplcFreeMsg;
  pool->addRef = kvt_smplcAddRef;
  pool->dropRef = kvt_smplcDropRef;
  pool->setMaxBufs = kvt_smplcSetMaxBufs;
  pool->finishInit = kvt_smplcFinishInit;
  pool->mutex = mutex;  // stored, never used
  pool->bufSize = KVT_CBUFFER_UNSET;
  pool->maxBufs = -1;
  pool->numBufs = 0;
  pool->refCount = 1;
  pool->initialised = 1;
  pool->owner = pool;
  return pool;
}

// Header, extra area and data share one allocation, so the message lives exactly as long as its
// block. A length of 0 is allowed. The pool is not checked here and must not be null.
kvt_cbuffer* kvt_smplcIntAllocD(kvt_cbufferPool* pool, int32_t length) {
  if (length < 0) return nullptr;
  size_t offset = blockDataOffset(headerStride());
  auto* b = static_cast<kvt_cbufferBlock*>(allocBytes(offset + static_cast<uint64_t>(length)));
  if (b == nullptr) return nullptr;
  b->link.next = b->link.prev = nullptr;
  b->pool = pool;
  b->dataStart = reinterpret_cast<char*>(b) + offset;
  b->dataSize = static_cast<uint32_t>(length);
  b->refCount = 0;
  b->lender = nullptr;
  initHeader(&b->header, pool, 0);
  fillHeader(&b->header, b, b->dataStart, length);
  // Counts messages ever made; wraps rather than overflowing.
  pool->numBufs = static_cast<int32_t>(static_cast<uint32_t>(pool->numBufs) + 1u);
  return &b->header;
}

kvt_cbuffer* kvt_smplcAllocMsg(kvt_cbufferPool* pool, int32_t length) {
  if (!simpleValid(pool)) return nullptr;
  return kvt_smplcIntAllocD(pool, length);
}

// Makes a header without data. The caller must set block and add a reference to it, as
// kvt_smplcDupMsg does, because kvt_smplcFreeMsg refuses a null block and otherwise takes one
// reference off.
kvt_cbuffer* kvt_smplcIntAllocM(kvt_cbufferPool* pool) {
  auto* h = static_cast<kvt_cbuffer*>(allocBytes(headerStride()));
  if (h == nullptr) return nullptr;
  initHeader(h, pool, KVT_CBUFFER_FREESTANDING);
  return h;
}

// There is no block size to hand out whole. A default pool that names a simple pool as its lender
// therefore never gets a loan from it.
kvt_cbuffer* kvt_smplcAllocMaxMsg(kvt_cbufferPool*) { return nullptr; }

int32_t kvt_smplcSetUsed(kvt_cbufferPool* pool, kvt_cbuffer*) { return simpleValid(pool) ? 1 : 0; }

// Duplicates this one header only and does not follow next. The shared count changes without a
// lock, so threads that share a block must serialise their calls themselves.
kvt_cbuffer* kvt_smplcDupMsg(kvt_cbufferPool* pool, kvt_cbuffer* msg) {
  if (!simpleValid(pool) || msg == nullptr) return nullptr;
  kvt_cbufferBlock* b = msg->block;
  if (b != nullptr && b->refCount >= kMaxRefs) return nullptr;
  kvt_cbuffer* h = kvt_smplcIntAllocM(pool);
  if (h == nullptr) return nullptr;
  h->data = msg->data;
  h->used = msg->used;
  h->capacity = msg->capacity;
  h->block = b;
  h->userFlags = msg->userFlags;
  h->userOffset = msg->userOffset;
  h->userValue = msg->userValue;
  if (b != nullptr) ++b->refCount;
  return h;
}

kvt_cbuffer* kvt_smplcCopyMsg(kvt_cbufferPool* pool, kvt_cbuffer* msg) {
  if (!simpleValid(pool) || msg == nullptr) return nullptr;
  // Takes the source's full capacity, so the copy keeps the same room to grow. Only the used bytes
  // are copied, limited to 0..capacity: used 120 with capacity 100 copies 100.
  kvt_cbuffer* h = kvt_smplcIntAllocD(pool, msg->capacity);
  if (h == nullptr) return nullptr;
  int32_t used = msg->used;
  if (used < 0) used = 0;
  if (used > msg->capacity) used = msg->capacity;
  memcpy(h->data, msg->data, static_cast<size_t>(used));
  h->used = used;
  h->userFlags = msg->userFlags;
  h->userOffset = msg->userOffset;
  h->userValue = msg->userValue;
  return h;
}

int32_t kvt_smplcFreeMsg(kvt_cbuffer* msg) {
  if (msg == nullptr || msg->pool == nullptr || msg->block == nullptr) return -1;
  kvt_cbufferBlock* b = msg->block;
  uint16_t left = --b->refCount;
  // The flags are read before the block is released, since an embedded header lies inside it.
  // Freeing the original while a duplicate remains leaves the block in place until the duplicate
  // is freed.
  if (msg->flags & KVT_CBUFFER_FREESTANDING) platMemoryDealloc(msg);
  if (left == 0) platMemoryDealloc(b);
  return 1;
}

uint16_t kvt_smplcAddRef(kvt_cbufferPool* pool) {
  if (pool == nullptr) return 0;
  return ++pool->refCount;
}

uint16_t kvt_smplcDropRef(kvt_cbufferPool* pool) {
  if (pool == nullptr) return 0;
  uint16_t n = --pool->refCount;
  // Releases just the pool object. Messages are allocations of their own and still have to be
  // freed one by one.
  if (n == 0 && pool->owner != nullptr) platMemoryDealloc(pool);
  return n;
}

int32_t kvt_smplcSetMaxBufs(kvt_cbufferPool*, int32_t) { return 1; }

// A simple pool is ready from creation, so this fails in the same way as kvt_dfltcFinishInit on a
// pool already initialised.
int32_t kvt_smplcFinishInit(kvt_cbufferPool*, uint32_t) { return -1; }

int32_t kvt_smplcFreePool(kvt_cbufferPool* pool) {
  if (!simpleValid(pool)) return -1;
  // Does not look at refCount, so no other holder may still be using the pool.
  platMemoryDealloc(pool);
  return 1;
}

// ---------------------------------------------------------------- sockets

int kvt_socket_startup(char*) {
  // Only the counter changes; no socket call is made, and the result is 1 whatever the count.
  kvtInterIncrRet(&kvt_SocketInits);
  return 1;
}

int kvt_socket_shutdown(void) {
  kvtInterDecrRet(&kvt_SocketInits);
  return 1;
}

}  // extern "C"
