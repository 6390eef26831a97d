// Message buffer pools of the plain-function transports.
//
// Two pool families hand out message buffers (kvt_cbuffer headers over data
// bytes). Both begin their pool object with the same table of ten
// operations, so a caller can use either through the table:
//
//  - the default pool (kvt_dfltc*) carves messages out of large data blocks
//    that it keeps and reuses, up to `maxBufs` own blocks grown `growBy` at a
//    time, and beyond that borrows whole blocks from a shared pool, up to
//    `maxSharedBufs`. In the steady state it allocates nothing per message.
//  - the simple pool (kvt_smplc*) makes one allocation per message and one
//    per duplicate header, with no limits.
//
// All memory comes from platMemoryAlloc / platMemoryDealloc. The field orders
// below are read and adjusted directly by the transports.
//
// Locking: a default pool with a mutex holds it for the whole of each
// operation (kvt_dfltcFreeMsg: the mutex of the message's pool). A pool that
// borrows calls its shared pool's slots under its own mutex: borrower first,
// lender second. The mutex belongs to the caller. The simple family never
// locks.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "foundation/Utils/QTool.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kvt_cbufferPool;
struct kvt_cbufferBlock;

// One piece of a message.
typedef struct kvt_cbuffer {
  kvt_qtool_link link;           // on the pool's free header list
  struct kvt_cbufferPool* pool;  // pool the header belongs to
  void* object;                  // result of kvt_cbufferCppInit, or null
  struct kvt_cbuffer* next;      // next piece of the same message
  char* data;                    // first byte of the piece
  int32_t used;                  // bytes the caller has filled
  int32_t capacity;              // bytes reserved for the piece
  struct kvt_cbufferBlock* block;
  uint16_t flags;       // KVT_CBUFFER_FREESTANDING, or the embedded header of a block
  int16_t userFlags;    // caller fields: zero when handed out, never
  uint16_t userOffset;  // interpreted by the pools
  int32_t userValue;
} kvt_cbuffer;

#define KVT_CBUFFER_FREESTANDING 0x1

// One data allocation: these fields, the embedded header with its extra area,
// then the data bytes.
typedef struct kvt_cbufferBlock {
  kvt_qtool_link link;  // on a free or used block list
  struct kvt_cbufferPool* pool;
  char* dataStart;
  uint32_t dataSize;
  uint16_t refCount;    // headers referring to the block (a lender's included)
  kvt_cbuffer* lender;  // lending pool's header when borrowed, else null
  kvt_cbuffer header;   // serves the first piece carved while refCount is 0
} kvt_cbufferBlock;

typedef struct kvt_cbufferPool kvt_cbufferPool;

struct kvt_cbufferPool {
  // Operation table.
  kvt_cbuffer* (*allocMsg)(kvt_cbufferPool* pool, int32_t length);
  kvt_cbuffer* (*allocMaxMsg)(kvt_cbufferPool* pool);
  int32_t (*setUsed)(kvt_cbufferPool* pool, kvt_cbuffer* msg);
  kvt_cbuffer* (*dupMsg)(kvt_cbufferPool* pool, kvt_cbuffer* msg);
  kvt_cbuffer* (*copyMsg)(kvt_cbufferPool* pool, kvt_cbuffer* msg);
  int32_t (*freeMsg)(kvt_cbuffer* msg);
  uint16_t (*addRef)(kvt_cbufferPool* pool);
  uint16_t (*dropRef)(kvt_cbufferPool* pool);
  int32_t (*setMaxBufs)(kvt_cbufferPool* pool, int32_t limit);
  int32_t (*finishInit)(kvt_cbufferPool* pool, uint32_t bufSize);

  pthread_mutex_t* mutex;  // the caller's, or null for no locking
  uint32_t bufSize;        // data bytes per block; KVT_CBUFFER_UNSET when not set
  int32_t maxBufs;         // limit on own blocks
  int32_t numBufs;         // own blocks made (before init: blocks to make then)
  uint16_t refCount;
  uint16_t initialised;
  kvt_cbufferPool* owner;  // the pool itself

  // Default pool only; the simple pool's object ends at `owner`.
  kvt_qtool_head freeBlocks;    // own blocks with no piece in use
  kvt_qtool_head freeHeaders;   // free-standing headers not in use
  kvt_qtool_head usedBlocks;    // retired own blocks, own blocks handed out whole
  kvt_qtool_head headerChunks;  // released only with the pool
  kvt_cbufferBlock* currentBlock;
  char* fillPos;
  int32_t growBy;
  kvt_cbufferPool* sharedPool;
  int32_t maxSharedBufs;
  int32_t numSharedBufs;
  int32_t numUsedBufs;
  kvt_qtool_head sharedBufs;  // lender headers of borrowed blocks

  uint32_t headerStride;  // private: header plus extra area, aligned
};

#define KVT_CBUFFER_UNSET 0xFFFFFFFFu

// Extra area behind every header and its initialiser. Only when both are set
// is the initialiser called for each new header, its result stored in the
// header's object field. Set them before any pool exists.
extern uint32_t kvt_cbufferCppOverhead;
extern void* (*kvt_cbufferCppInit)(kvt_cbuffer* header, void* extraArea);

// Default family.
kvt_cbufferPool* kvt_dfltcAllocPool(int32_t initialBufs, int32_t maxBufs, int32_t growBy,
                                    kvt_cbufferPool* sharedPool, int32_t maxSharedBufs,
                                    pthread_mutex_t* mutex);
kvt_cbufferPool* kvt_dfltcAllocatePool(int32_t initialBufs, int32_t maxBufs, int32_t growBy,
                                       uint32_t bufSize, kvt_cbufferPool* sharedPool,
                                       int32_t maxSharedBufs, pthread_mutex_t* mutex);
int32_t kvt_dfltcFinishInit(kvt_cbufferPool* pool, uint32_t bufSize);
int32_t kvt_dfltcSetBufSize(kvt_cbufferPool* pool, uint32_t bufSize);
kvt_cbuffer* kvt_dfltcAllocMsg(kvt_cbufferPool* pool, int32_t length);
kvt_cbuffer* kvt_dfltcAllocMaxMsg(kvt_cbufferPool* pool);
int32_t kvt_dfltcSetUsed(kvt_cbufferPool* pool, kvt_cbuffer* msg);
// Duplicates a message of this pool (its headers' pool); null for a message of
// another pool.
kvt_cbuffer* kvt_dfltcDupMsg(kvt_cbufferPool* pool, kvt_cbuffer* msg);
kvt_cbuffer* kvt_dfltcCopyMsg(kvt_cbufferPool* pool, kvt_cbuffer* msg);
int32_t kvt_dfltcFreeMsg(kvt_cbuffer* msg);
uint16_t kvt_dfltcAddRef(kvt_cbufferPool* pool);
uint16_t kvt_dfltcDropRef(kvt_cbufferPool* pool);
int32_t kvt_dfltcSetMaxBufs(kvt_cbufferPool* pool, int32_t limit);
int32_t kvt_dfltcSetMaxSharedBufs(kvt_cbufferPool* pool, int32_t limit);
int32_t kvt_countFreeList(kvt_cbufferPool* pool);
// The carving step, without locking; null for a length outside 0..bufSize.
kvt_cbuffer* kvt_dfltcIntAllocMsg(kvt_cbufferPool* pool, int32_t length);
// `count` rounded up to a multiple of `alignment` (0 leaves it unchanged).
int32_t kvt_dfltcAlignBytes(int32_t count, uint32_t alignment);

// Simple family.
kvt_cbufferPool* kvt_smplcAllocatePool(pthread_mutex_t* mutex);
kvt_cbuffer* kvt_smplcAllocMsg(kvt_cbufferPool* pool, int32_t length);
kvt_cbuffer* kvt_smplcAllocMaxMsg(kvt_cbufferPool* pool);
int32_t kvt_smplcSetUsed(kvt_cbufferPool* pool, kvt_cbuffer* msg);
kvt_cbuffer* kvt_smplcDupMsg(kvt_cbufferPool* pool, kvt_cbuffer* msg);
kvt_cbuffer* kvt_smplcCopyMsg(kvt_cbufferPool* pool, kvt_cbuffer* msg);
int32_t kvt_smplcFreeMsg(kvt_cbuffer* msg);
uint16_t kvt_smplcAddRef(kvt_cbufferPool* pool);
uint16_t kvt_smplcDropRef(kvt_cbufferPool* pool);
int32_t kvt_smplcSetMaxBufs(kvt_cbufferPool* pool, int32_t limit);
int32_t kvt_smplcFinishInit(kvt_cbufferPool* pool, uint32_t bufSize);
int32_t kvt_smplcFreePool(kvt_cbufferPool* pool);
kvt_cbuffer* kvt_smplcIntAllocD(kvt_cbufferPool* pool, int32_t length);
kvt_cbuffer* kvt_smplcIntAllocM(kvt_cbufferPool* pool);

// Socket start-up counter: start-ups minus shut-downs.
extern int kvt_SocketInits;
// Counts one start-up and returns 1; errorText is left untouched.
int kvt_socket_startup(char* errorText);
int kvt_socket_shutdown(void);

#ifdef __cplusplus
}
#endif
