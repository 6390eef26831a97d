// Buffer pools: the default pool that carves buffers out of fixed-size blocks
// (with a parent to borrow whole blocks from) and the simple pool that makes
// one allocation per buffer. Both sit behind the same ten-operation table.
//
// Why this is not a face over foundation/Utils/CBuffer: both run the same
// algorithm, and tests/ipc/wipcPoolConformance_test.cpp drives the two
// through one script so they cannot drift apart. What keeps them two is the
// records both sides publish, which callers read by field name:
//  - wipcBuffer carries the write position, a pointer the frame writer
//    advances, where kvt_cbuffer has only three small caller fields (16, 16
//    and 32 bits); neither record has room for the other's without changing
//    its public layout.
//  - A buffer points back at its pool and the session code calls that pool's
//    table with IPC signatures (b->pool->ops.freeMsg), while the engine's
//    buffers point at the engine's own record and table; the engine allocates
//    and frees that record itself, so it cannot be the head of a larger one.
//  - The session code and its callers read this pool's counters by name
//    (bufferSize -1 while unset, maxBlocks, maxBorrowed, allocated, borrowed,
//    fullCount, current, carve); the engine's counterparts differ in meaning
//    where the session reports figures: its used-block count is set to 1 by
//    the first carve, while this pool's fullCount counts full blocks only.
//  - The simple pool's count of buffers made is atomic here: the input
//    buffers of all sessions come from one simple pool without a lock.
// Where the two behave differently on purpose: the engine refuses to
// duplicate a message of another pool and to take a block's 65535th
// reference; this pool does neither.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "ipc/wipcInternal.h"

// Hands out message buffers whose bytes live in reference-counted blocks, and moves low file
// descriptors above a bound. In the default pool a block goes from the free list to current, where
// messages are cut from it, then to the full list, and back to the free list when its last message
// is freed. If a pool cannot grow, it takes whole blocks from its parent and returns them once
// only the lender's reference is left. A default pool needs its buffer size set before it can
// allocate; a simple pool is ready at once.
int qmx::ipc::cbufferCppOverhead = 0;
void* (*qmx::ipc::cbufferCppInit)(wipcBuffer* desc, void* extensionArea) = nullptr;

namespace {

const int kAlign = 16;

// The extension area lies directly behind the record, so its bytes count towards the descriptor's
// stride. With a 72-byte record and 20 extension bytes, for example, 92 rounds up to 96.
inline int descBytes() {
  return dfltcAlignBytes(int(sizeof(wipcBuffer)) + cbufferCppOverhead, kAlign);
}
// A block is one allocation: block record, embedded descriptor, then data. Freeing the block
// therefore frees its embedded descriptor too.
inline int blockHeaderBytes() {
  return dfltcAlignBytes(int(sizeof(wipcBufferBlock)), kAlign) + descBytes();
}
inline wipcBuffer* embeddedDesc(wipcBufferBlock* b) {
  return reinterpret_cast<wipcBuffer*>(reinterpret_cast<uint8_t*>(b) +
                                       dfltcAlignBytes(int(sizeof(wipcBufferBlock)), kAlign));
}

// Runs once when a descriptor's memory is made, not on each reuse. The code that reuses
// descriptors sets fields one by one instead of clearing the record, so that flags and extension
// survive.
void initDesc(wipcBuffer* d, wipcBufferPool* pool, uint16_t flags) {
  memset(d, 0, sizeof *d);
  d->pool = pool;
  d->flags = flags;
  if (cbufferCppInit) d->extension = cbufferCppInit(d, reinterpret_cast<uint8_t*>(d) + sizeof *d);
}

wipcBufferBlock* newBlock(wipcBufferPool* pool, int size) {
  // The sum is formed in size_t, so a size near the int limit cannot wrap; wipc47malloc then
  // refuses totals above INT32_MAX.
  uint8_t* mem = static_cast<uint8_t*>(wipc47malloc(size_t(blockHeaderBytes()) + size_t(size)));
  if (!mem) return nullptr;
  wipcBufferBlock* b = reinterpret_cast<wipcBufferBlock*>(mem);
  memset(b, 0, sizeof *b);
  b->pool = pool;
  b->dataStart = mem + blockHeaderBytes();
  b->size = size;
  // Without the standalone flag this descriptor is never put on a descriptor list or freed by
  // itself.
  initDesc(embeddedDesc(b), pool, 0);
  return b;
}

// The pool's mutex, if it has one, for the scope.
inline pthread_mutex_t* poolMutex(wipcBufferPool* p) { return p ? p->mutex : nullptr; }

// ---- default pool internals (pool lock held) ----

// Adds n new blocks to the free list, all or none.
bool addBlocks(wipcBufferPool* p, int n) {
  // New blocks gather on a local list first, so a failure part way frees just these and leaves the
  // pool's list and count untouched.
  wipcQueueHead added;
  ipc::wipcQInit(&added);
  for (int i = 0; i < n; ++i) {
    wipcBufferBlock* b = newBlock(p, p->bufferSize);
    if (!b) {
      while (void* e = ipc::wipcQTakeHead(&added)) wipc47free(e);
      return false;
    }
    ipc::wipcQInsert(&added, b);
  }
  while (void* e = ipc::wipcQTakeHead(&added)) ipc::wipcQInsert(&p->freeBlocks, e);
  // Counts blocks this pool made itself; borrowed ones are counted in borrowed.
  p->allocated += n;
  return true;
}

// Fills whole pages with standalone descriptors, usually more than asked for. With 96-byte
// descriptors, a 16-byte link area and 4096-byte pages, a request for 10 needs 967 bytes, takes
// one page and yields 42.
bool addDescPage(wipcBufferPool* p, int count) {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  long need = long(count) * descBytes() + 7;
  long bytes = (need / page + 1) * page;
  uint8_t* mem = static_cast<uint8_t*>(wipc47malloc(size_t(bytes)));
  if (!mem) return false;
  // The page's first bytes are its own link in descPages. Pages are released only when the pool is
  // destroyed, so single descriptors must never be passed to wipc47free.
  memset(mem, 0, sizeof(wipcLink));
  ipc::wipcQInsert(&p->descPages, mem);
  int first = dfltcAlignBytes(int(sizeof(wipcLink)), kAlign);
  for (long off = first; off + descBytes() <= bytes; off += descBytes()) {
    wipcBuffer* d = reinterpret_cast<wipcBuffer*>(mem + off);
    initDesc(d, p, WIPC_BUF_STANDALONE);
    ipc::wipcQInsert(&p->freeDescs, d);
  }
  return true;
}

wipcBuffer* takeDesc(wipcBufferPool* p) {
  wipcBuffer* d = static_cast<wipcBuffer*>(ipc::wipcQTakeHead(&p->freeDescs));
  if (!d) {
    // Descriptor growth is not bound by maxBlocks, and at least one is requested even when growth
    // is zero.
    if (!addDescPage(p, p->growth > 0 ? p->growth : 1)) return nullptr;
    d = static_cast<wipcBuffer*>(ipc::wipcQTakeHead(&p->freeDescs));
  }
  return d;
}

// A free block of this pool: from the free list, by growing once, or
// borrowed from the parent. Null when exhausted.
wipcBufferBlock* obtainBlock(wipcBufferPool* p) {
  wipcBufferBlock* b = static_cast<wipcBufferBlock*>(ipc::wipcQTakeHead(&p->freeBlocks));
  if (b) return b;
  // Growth is cut to the room left: with maxBlocks 10, allocated 8 and growth 5, two blocks are
  // added. A result of zero or less means no growth, and a failed allocation falls through to the
  // parent.
  int n = p->maxBlocks - p->allocated;
  if (p->growth < n) n = p->growth;
  if (n > 0 && addBlocks(p, n)) {
    b = static_cast<wipcBufferBlock*>(ipc::wipcQTakeHead(&p->freeBlocks));
    if (b) return b;
  }
  if (p->parent && p->borrowed < p->maxBorrowed) {
    // The parent's operation runs while this pool's lock is held, so locks are taken child first,
    // then parent.
    wipcBuffer* l = p->parent->ops.allocMaxMsg(p->parent);
    if (!l) return nullptr;
    ipc::wipcQInsert(&p->borrowedList, l);
    // The lender is the parent's descriptor and holds one reference on the block. It stays on
    // borrowedList until the block goes back.
    l->block->lender = l;
    p->borrowed++;
    return l->block;
  }
  return nullptr;
}

void returnLender(wipcBufferPool* p, wipcBufferBlock* b) {
  wipcBuffer* l = b->lender;
  // The lender must be off borrowedList before it is freed, because freeOne does not put a
  // descriptor that is still linked back on the free list.
  if (ipc::wipcQLinked(l)) ipc::wipcQRemove(l);
  p->borrowed--;
  // Must be cleared before freeMsg, or the parent's freeOne would treat the block as borrowed
  // instead of returning it to its own free list.
  b->lender = nullptr;
  l->pool->ops.freeMsg(l);
}

// Drops one descriptor's reference and decides what becomes of the block. It does not follow next;
// callers walk the chain and must read next first, since it is cleared here.
void freeOne(wipcBufferPool* p, wipcBuffer* d) {
  wipcBufferBlock* b = d->block;
  if (b) {
    if (b->refCount > 0) b->refCount--;
    if (!b->lender) {
      if (b->refCount == 0) {
        if (b == p->current) {
          // The current block is on no list, so when it empties it stays current and carving
          // starts again at its beginning.
          p->carve = b->dataStart;
        } else {
          if (ipc::wipcQLinked(b)) {
            ipc::wipcQRemove(b);
            p->fullCount--;
          }
          ipc::wipcQInsert(&p->freeBlocks, b);
        }
      }
    } else if (b->refCount == 1) {
      // Only the lender's reference remains: give the block back.
      if (b == p->current) p->current = nullptr;
      returnLender(p, b);
    }
    d->block = nullptr;
  }
  d->next = nullptr;
  // An embedded descriptor stays with its block. The link test keeps a descriptor that is already
  // queued from being inserted twice.
  if ((d->flags & WIPC_BUF_STANDALONE) && !ipc::wipcQLinked(d)) ipc::wipcQInsert(&p->freeDescs, d);
}

// Cuts size bytes from the current block, replacing the block when the rest is too small. With
// 1024-byte blocks, a second request for 600 finds 424 left, retires the block and starts a new
// one; those 424 bytes stay idle until the block is reused.
wipcBuffer* carve(wipcBufferPool* p, int size) {
  if (p->bufferSize < 0 || size > p->bufferSize || size < 0) return nullptr;
  for (;;) {
    if (!p->current) {
      wipcBufferBlock* b = obtainBlock(p);
      if (!b) return nullptr;
      p->current = b;
      p->carve = b->dataStart;
    }
    wipcBufferBlock* b = p->current;
    if (b->dataStart + b->size - p->carve < size) {
      // A borrowed block is not queued here: its single link already serves the full list of the
      // pool that owns it.
      if (!b->lender) {
        ipc::wipcQInsert(&p->fullBlocks, b);
        p->fullCount++;
      }
      p->current = nullptr;
      continue;
    }
    // A count of zero means the embedded descriptor is idle, so the first message uses it and
    // later ones need a standalone one. A borrowed block already carries the lender's reference,
    // so its messages take standalone descriptors.
    wipcBuffer* d = b->refCount == 0 ? embeddedDesc(b) : takeDesc(p);
    if (!d) return nullptr;
    d->next = nullptr;
    d->data = p->carve;
    d->length = 0;
    d->capacity = size;
    d->block = b;
    d->protocol = 0;
    d->pool = p;
    d->writePos = nullptr;
    b->refCount++;
    // The position advances by the exact size, without rounding, so only the first buffer in a
    // block has the aligned start.
    p->carve += size;
    return d;
  }
}

// Undoes a partly built chain while the caller holds the lock. dfltcFreeMsg would try to take the
// same mutex again.
void freeChainLocked(wipcBufferPool* p, wipcBuffer* c) {
  while (c) {
    wipcBuffer* n = c->next;
    freeOne(p, c);
    c = n;
  }
}

bool finishInit(wipcBufferPool* p, int bufferSize) {
  // A borrowed block must hold a full buffer of this pool. A parent whose size is still unset has
  // -1 and so fails this test as well.
  if (p->parent && p->parent->bufferSize < bufferSize) {
    p->bufferSize = -1;
    return false;
  }
  p->bufferSize = bufferSize;
  int before = p->allocated;
  if (p->initialBlocks > 0) {
    if (!addBlocks(p, p->initialBlocks)) {
      p->bufferSize = -1;
      return false;
    }
    if (!addDescPage(p, p->initialBlocks)) {
      // addBlocks appended its blocks at the tail, so taking them from the tail removes the new
      // ones and keeps those that were there before.
      while (p->allocated > before) {
        wipc47free(ipc::wipcQTakeTail(&p->freeBlocks));
        p->allocated--;
      }
      p->bufferSize = -1;
      return false;
    }
  }
  p->initialised = 1;
  return true;
}

// Runs when no reference to the pool is left. Blocks are freed even if messages still point into
// them, so all messages must have been freed beforehand.
void destroyDefault(wipcBufferPool* p) {
  while (void* b = ipc::wipcQTakeHead(&p->freeBlocks)) wipc47free(b);
  p->allocated = 0;
  // The current block is on neither the free nor the full list and has to be released separately.
  // If borrowed, returnLender also takes its lender off borrowedList, so the next loop does not
  // meet it again.
  if (wipcBufferBlock* b = p->current) {
    p->current = nullptr;
    if (b->lender)
      returnLender(p, b);
    else
      wipc47free(b);
  }
  while (wipcBuffer* l = static_cast<wipcBuffer*>(ipc::wipcQTakeHead(&p->borrowedList))) {
    p->borrowed--;
    l->block->lender = nullptr;
    l->pool->ops.freeMsg(l);
  }
  while (void* b = ipc::wipcQTakeHead(&p->fullBlocks)) wipc47free(b);
  while (void* pg = ipc::wipcQTakeHead(&p->descPages)) wipc47free(pg);
  // These descriptors lay inside the pages just freed, so the list is reset without being walked.
  ipc::wipcQInit(&p->freeDescs);
  // The parent's reference goes only after every lender has been given back, since freeing a
  // lender uses the parent.
  if (p->parent) p->parent->ops.dropRef(p->parent);
  if (p->ownsMutex) {
    pthread_mutex_destroy(p->mutex);
    wipc47free(p->mutex);
  }
  wipc47free(p);
}

}  // namespace

int qmx::ipc::dfltcAlignBytes(int value, int alignment) {
  if (alignment <= 0) return value;
  // Adds alignment - 1 and truncates: for alignment 16, 40 gives 55 / 16 * 16 = 48, and 48 stays
  // 48. The division also works for alignments that are not powers of two.
  return (value + alignment - 1) / alignment * alignment;
}

// ---------------------------------------------------------------------------
// Default pool

wipcBufferPool* qmx::ipc::dfltcAllocPool(int initial, int maxBlocks, int growth,
                                         wipcBufferPool* parent, int maxBorrowed,
                                         pthread_mutex_t* mutex) {
  wipcBufferPool* p = static_cast<wipcBufferPool*>(wipc47malloc(sizeof(wipcBufferPool)));
  if (!p) return nullptr;
  memset(p, 0, sizeof *p);
  p->ops = {dfltcAllocMsg, dfltcAllocMaxMsg, dfltcSetUsed, dfltcDupMsg,     dfltcCopyMsg,
            dfltcFreeMsg,  dfltcAddRef,      dfltcDropRef, dfltcSetMaxBufs, dfltcFinishInit};
  p->mutex = mutex;
  // While this is -1 the allocation calls return null; finishInit sets the real size.
  p->bufferSize = -1;
  p->maxBlocks = maxBlocks;
  p->refCount = 1;
  p->working = p;
  ipc::wipcQInit(&p->freeBlocks);
  ipc::wipcQInit(&p->freeDescs);
  ipc::wipcQInit(&p->fullBlocks);
  ipc::wipcQInit(&p->descPages);
  ipc::wipcQInit(&p->borrowedList);
  p->growth = growth;
  p->parent = parent;
  p->maxBorrowed = maxBorrowed;
  p->initialBlocks = initial;
  // Keeps the parent alive until destroyDefault drops this reference.
  if (parent) parent->ops.addRef(parent);
  return p;
}

// Creates and finishes a pool in one step. On failure the parent's reference is dropped again,
// while the mutex passed in remains the caller's.
wipcBufferPool* qmx::ipc::dfltcAllocatePool(int initial, int maxBlocks, int growth, int bufferSize,
                                            wipcBufferPool* parent, int maxBorrowed,
                                            pthread_mutex_t* mutex) {
  wipcBufferPool* p = dfltcAllocPool(initial, maxBlocks, growth, parent, maxBorrowed, mutex);
  if (!p) return nullptr;
  if (dfltcFinishInit(p, bufferSize) < 0) {
    destroyDefault(p);
    return nullptr;
  }
  return p;
}

int qmx::ipc::dfltcFinishInit(wipcBufferPool* p, int bufferSize) {
  if (!p) return -1;
  wipcScopedLock g(poolMutex(p));
  if (p->initialised) return -1;
  return finishInit(p, bufferSize) ? 0 : -1;
}

// The first call on an unfinished pool fixes the buffer size; later calls only compare. After a
// first call with 1024, asking for 512 returns 0 and 2048 returns -1.
int ipc::wipcPoolEnsureBufSize(wipcBufferPool* p, int size) {
  if (!p) return -1;
  wipcScopedLock g(poolMutex(p));
  if (!p->initialised && !finishInit(p, size)) return -1;
  return p->bufferSize >= size ? 0 : -1;
}

int qmx::ipc::dfltcSetBufSize(wipcBufferPool* p, int bufferSize) {
  if (!p) return -1;
  wipcScopedLock g(poolMutex(p));
  return finishInit(p, bufferSize) ? 0 : -1;
}

// Larger requests become a chain: with bufferSize 1024, a size of 2500 gives capacities 1024, 1024
// and 452. Either the whole chain is returned or nothing. Each length starts at 0 for the caller
// to set.
wipcBuffer* qmx::ipc::dfltcAllocMsg(wipcBufferPool* p, int size) {
  if (!p) return nullptr;
  wipcScopedLock g(poolMutex(p));
  if (p->bufferSize <= 0 || size < 0) return nullptr;
  if (size <= p->bufferSize) return carve(p, size);
  wipcBuffer* head = nullptr;
  wipcBuffer** tail = &head;
  for (int left = size; left > 0; left -= p->bufferSize) {
    wipcBuffer* d = carve(p, left < p->bufferSize ? left : p->bufferSize);
    if (!d) {
      freeChainLocked(p, head);
      return nullptr;
    }
    *tail = d;
    tail = &d->next;
  }
  return head;
}

// Gives out a whole block and leaves current alone. The capacity is the block's own size, which
// can exceed bufferSize when the block comes from a parent with larger buffers.
wipcBuffer* qmx::ipc::dfltcAllocMaxMsg(wipcBufferPool* p) {
  if (!p) return nullptr;
  wipcScopedLock g(poolMutex(p));
  if (p->bufferSize <= 0) return nullptr;
  wipcBufferBlock* b = obtainBlock(p);
  if (!b) return nullptr;
  // Nothing more will be carved from this block, so it counts as full at once.
  if (!b->lender) {
    ipc::wipcQInsert(&p->fullBlocks, b);
    p->fullCount++;
  }
  wipcBuffer* d = takeDesc(p);
  if (!d) {
    // The block has not yet gained this message's reference, so the steps above are reversed by
    // hand instead of through freeOne.
    if (b->lender) {
      returnLender(p, b);
    } else {
      ipc::wipcQRemove(b);
      p->fullCount--;
      ipc::wipcQInsert(&p->freeBlocks, b);
    }
    return nullptr;
  }
  d->next = nullptr;
  d->data = b->dataStart;
  d->length = 0;
  d->capacity = b->size;
  d->block = b;
  d->protocol = 0;
  d->pool = p;
  d->writePos = nullptr;
  b->refCount++;
  return d;
}

// Gives unused tail bytes back to the current block; length must be set first. If 600 bytes were
// carved from offset 0 and 200 used, the carve position returns to 200. Only a buffer ending
// exactly at the carve position can shrink, as otherwise a later buffer's bytes would be handed
// out again.
int qmx::ipc::dfltcSetUsed(wipcBufferPool* p, wipcBuffer* chain) {
  if (!p) return -1;
  wipcScopedLock g(poolMutex(p));
  if (!p->current) return 1;
  for (wipcBuffer* b = chain; b; b = b->next) {
    if (b->length != b->capacity && b->block == p->current && b->data + b->capacity == p->carve) {
      p->carve -= b->capacity - b->length;
      b->capacity = b->length;
    }
  }
  return 1;
}

// Makes new descriptors over the same bytes, so a write through one chain shows in the other. Each
// duplicate holds its own block reference and is freed separately.
wipcBuffer* qmx::ipc::dfltcDupMsg(wipcBufferPool* p, wipcBuffer* chain) {
  if (!p || !chain) return nullptr;
  wipcScopedLock g(poolMutex(p));
  wipcBuffer* head = nullptr;
  wipcBuffer** tail = &head;
  for (wipcBuffer* s = chain; s; s = s->next) {
    wipcBuffer* d = takeDesc(p);
    if (!d) {
      freeChainLocked(p, head);
      return nullptr;
    }
    d->next = nullptr;
    d->data = s->data;
    d->length = s->length;
    d->capacity = s->capacity;
    d->block = s->block;
    d->protocol = s->protocol;
    d->pool = p;
    d->writePos = nullptr;
    if (d->block) d->block->refCount++;
    *tail = d;
    tail = &d->next;
  }
  return head;
}

// Copies buffer for buffer, sized by length and not capacity, so the copies have no spare room. A
// source buffer longer than this pool's bufferSize makes the whole copy fail.
wipcBuffer* qmx::ipc::dfltcCopyMsg(wipcBufferPool* p, wipcBuffer* chain) {
  if (!p || !chain) return nullptr;
  wipcScopedLock g(poolMutex(p));
  wipcBuffer* head = nullptr;
  wipcBuffer** tail = &head;
  for (wipcBuffer* s = chain; s; s = s->next) {
    wipcBuffer* d = carve(p, s->length);
    if (!d) {
      freeChainLocked(p, head);
      return nullptr;
    }
    if (s->length > 0) memcpy(d->data, s->data, size_t(s->length));
    d->length = s->length;
    *tail = d;
    tail = &d->next;
  }
  return head;
}

int qmx::ipc::dfltcFreeMsg(wipcBuffer* chain) {
  while (chain) {
    wipcBuffer* n = chain->next;
    wipcBufferPool* p = chain->pool;
    if (p) {
      // The lock is taken per buffer because each buffer names its own pool.
      wipcScopedLock g(poolMutex(p));
      freeOne(p, chain);
    }
    chain = n;
  }
  return 1;
}

int qmx::ipc::dfltcAddRef(wipcBufferPool* p) {
  if (!p) return -1;
  wipcScopedLock g(poolMutex(p));
  return ++p->refCount;
}

int qmx::ipc::dfltcDropRef(wipcBufferPool* p) {
  if (!p) return -1;
  int n;
  {
    wipcScopedLock g(poolMutex(p));
    n = --p->refCount;
  }
  // Destruction waits until the guard above has released the mutex, because destroyDefault may
  // destroy that mutex and frees the pool.
  if (n == 0) destroyDefault(p);
  return n;
}

int qmx::ipc::dfltcSetMaxBufs(wipcBufferPool* p, int n) {
  if (!p) return -1;
  wipcScopedLock g(poolMutex(p));
  int m = p->maxBlocks;
  if (n > m) {
    // Raising the limit makes the additional blocks at once: from 10 to 15 adds five. If that
    // fails the old limit stays. Before the buffer size is known, only the limit changes.
    if (p->bufferSize > 0 && !addBlocks(p, n - m)) return -1;
  } else {
    while (p->allocated > m) {
      void* b = ipc::wipcQTakeTail(&p->freeBlocks);
      if (!b) break;
      wipc47free(b);
      p->allocated--;
    }
  }
  p->maxBlocks = n;
  return 1;
}

int qmx::ipc::dfltcSetMaxSharedBufs(wipcBufferPool* p, int n) {
  if (!p) return -1;
  wipcScopedLock g(poolMutex(p));
  // A negative value is ignored. Lowering the limit recalls nothing; obtainBlock merely stops
  // borrowing until enough blocks have gone back.
  if (n >= 0) p->maxBorrowed = n;
  return 1;
}

// Counts only idle blocks on the free list; the current, full and borrowed blocks are left out.
int qmx::ipc::countFreeList(wipcBufferPool* p) {
  if (!p) return 0;
  wipcScopedLock g(poolMutex(p));
  int n = 0;
  for (void* e = ipc::wipcQFirst(&p->freeBlocks); e; e = ipc::wipcQNext(&p->freeBlocks, e)) ++n;
  return n;
}

// The pool still lacks a buffer size, which must be set before it can allocate, for instance
// through wipcPoolEnsureBufSize.
wipcBufferPool* wipc47CreatePool(int n) {
  pthread_mutex_t* m = static_cast<pthread_mutex_t*>(wipc47malloc(sizeof(pthread_mutex_t)));
  if (!m) return nullptr;
  pthread_mutex_init(m, nullptr);
  wipcBufferPool* p = dfltcAllocPool(1, n, 10, nullptr, 0, m);
  if (!p) {
    pthread_mutex_destroy(m);
    wipc47free(m);
    return nullptr;
  }
  // From here destroyDefault releases the mutex along with the pool.
  p->ownsMutex = true;
  return p;
}

// ---------------------------------------------------------------------------
// Simple pool

wipcBufferPool* qmx::ipc::smplcAllocatePool(pthread_mutex_t* mutex) {
  wipcBufferPool* p = static_cast<wipcBufferPool*>(wipc47malloc(sizeof(wipcBufferPool)));
  if (!p) return nullptr;
  memset(p, 0, sizeof *p);
  p->ops = {smplcAllocMsg, smplcAllocMaxMsg, smplcSetUsed, smplcDupMsg,     smplcCopyMsg,
            smplcFreeMsg,  smplcAddRef,      smplcDropRef, smplcSetMaxBufs, smplcFinishInit};
  p->mutex = mutex;
  p->bufferSize = -1;
  p->maxBlocks = -1;
  p->refCount = 1;
  // There is no second set-up step, which is why smplcFinishInit reports -1.
  p->initialised = 1;
  p->working = p;
  p->simple = true;
  return p;
}

static bool validSimple(wipcBufferPool* p) { return p && p->simple && p->refCount > 0; }

// Descriptor and data share the block's allocation, and the initial reference belongs to that
// embedded descriptor.
wipcBuffer* qmx::ipc::smplcIntAllocD(wipcBufferPool* p, int size) {
  if (size < 0) return nullptr;
  wipcBufferBlock* b = newBlock(p, size);
  if (!b) return nullptr;
  wipcBuffer* d = embeddedDesc(b);
  d->data = b->dataStart;
  d->capacity = size;
  d->block = b;
  b->refCount = 1;
  // A running total that freeing does not lower. Relaxed order is enough because no other data is
  // published through it.
  __atomic_fetch_add(&p->allocated, 1, __ATOMIC_RELAXED);
  return d;
}

wipcBuffer* qmx::ipc::smplcAllocMsg(wipcBufferPool* p, int size) {
  if (!validSimple(p)) return nullptr;
  return smplcIntAllocD(p, size);
}

wipcBuffer* qmx::ipc::smplcIntAllocM(wipcBufferPool* p) {
  wipcBuffer* d = static_cast<wipcBuffer*>(wipc47malloc(size_t(descBytes())));
  if (!d) return nullptr;
  initDesc(d, p, WIPC_BUF_STANDALONE);
  return d;
}

wipcBuffer* qmx::ipc::smplcAllocMaxMsg(wipcBufferPool*) { return nullptr; }

int qmx::ipc::smplcSetUsed(wipcBufferPool* p, wipcBuffer*) { return validSimple(p) ? 1 : 0; }

// Duplicates a single buffer and does not follow next. The block's count changes without a lock or
// atomic step, so callers must serialise duplicating and freeing buffers that share a block.
wipcBuffer* qmx::ipc::smplcDupMsg(wipcBufferPool* p, wipcBuffer* s) {
  if (!validSimple(p) || !s) return nullptr;
  wipcBuffer* d = smplcIntAllocM(p);
  if (!d) return nullptr;
  d->data = s->data;
  d->length = s->length;
  d->capacity = s->capacity;
  d->block = s->block;
  d->protocol = s->protocol;
  if (d->block) d->block->refCount++;
  return d;
}

// Allocates the source's full capacity, so the copy keeps the same spare room, unlike
// dfltcCopyMsg. Only one buffer is copied.
wipcBuffer* qmx::ipc::smplcCopyMsg(wipcBufferPool* p, wipcBuffer* s) {
  if (!validSimple(p) || !s) return nullptr;
  wipcBuffer* d = smplcIntAllocD(p, s->capacity);
  if (!d) return nullptr;
  if (s->length > 0) memcpy(d->data, s->data, size_t(s->length));
  d->length = s->length;
  d->protocol = s->protocol;
  return d;
}

// Frees one buffer, not a chain. If an original has one duplicate, freeing the original lowers the
// count to 1 and leaves the block in place; freeing the duplicate then releases both its
// descriptor and the block.
int qmx::ipc::smplcFreeMsg(wipcBuffer* d) {
  if (!d) return -1;
  wipcBufferBlock* b = d->block;
  // Read up front, because the descriptor may be freed or may lie inside the block that is freed.
  bool standalone = d->flags & WIPC_BUF_STANDALONE;
  if (!d->pool || !b) {
    if (standalone) wipc47free(d);
    return -1;
  }
  if (b->refCount > 0) b->refCount--;
  if (standalone) wipc47free(d);
  if (b->refCount == 0) wipc47free(b);
  return 1;
}

int qmx::ipc::smplcAddRef(wipcBufferPool* p) {
  if (!p) return -1;
  return ++p->refCount;
}

int qmx::ipc::smplcDropRef(wipcBufferPool* p) {
  if (!p) return -1;
  int n = --p->refCount;
  // Only the pool record is freed. smplcFreeMsg tests the pool pointer without reading through it,
  // so outstanding buffers can still be freed afterwards.
  if (n == 0) wipc47free(p);
  return n;
}

int qmx::ipc::smplcFinishInit(wipcBufferPool*, int) { return -1; }
int qmx::ipc::smplcSetMaxBufs(wipcBufferPool*, int) { return 1; }

// Frees the record whatever its refCount, so no other holder may use the pool afterwards.
int qmx::ipc::smplcFreePool(wipcBufferPool* p) {
  if (!p || !p->simple) return -1;
  wipc47free(p);
  return 1;
}

// ---------------------------------------------------------------------------
// Descriptor work-around

namespace {
std::atomic<bool> gDupFd{false};
std::atomic<int> gDupLow{0};
}  // namespace

int wipc47EnableSolarisWorkaround(int low) {
  // The bound is stored before the flag, so a thread that sees the flag set also sees this bound.
  gDupLow = low;
  gDupFd = true;
  return low;
}

void wipc47DisableSolarisWorkaround() { gDupFd = false; }

int wipcIsDuplicatingSolarisFd() { return gDupFd ? 1 : 0; }

// Moves a descriptor below the bound to the lowest free number at or above it. With a bound of
// 256, fd 5 may become 256 and 5 is closed, while 300 is returned unchanged. Callers must go on
// with the returned number.
int wipcDuplicateSolarisFd(int fd) {
  if (!gDupFd) return fd;
  int low = gDupLow;
  if (fd < 0 || fd >= low) return fd;
  int nfd = fcntl(fd, F_DUPFD_CLOEXEC, low);
  // If duplication fails, the original is still open and stays in use.
  if (nfd < 0) return fd;
  close(fd);
  return nfd;
}
