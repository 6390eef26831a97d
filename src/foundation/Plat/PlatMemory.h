// Replaceable process-wide memory hooks of the plain-function code.
//
// The utility library's plain functions (message buffer pools, KVTSetEnv) and
// the plain-function protocol libraries obtain memory through platMemoryAlloc
// and give it back through platMemoryDealloc. Every block obtained through the
// one is released through the other. The hooks are plain variables read
// without synchronisation: replace them before other threads allocate.
#pragma once

#include <stdint.h>

namespace qmx {
namespace support {

typedef void* (*platMemoryAllocFn)(int32_t bytes);
typedef void (*platMemoryDeallocFn)(void* block);

// The hooks in force. Initially dfltMemoryAlloc and dfltMemoryDealloc.
extern platMemoryAllocFn platMemoryAlloc;
extern platMemoryDeallocFn platMemoryDealloc;

// The C library's allocation; a negative count gives null.
void* dfltMemoryAlloc(int32_t bytes);
// The C library's release; null is ignored.
void dfltMemoryDealloc(void* block);

// Replaces both hooks. Both must be valid functions; blocks already handed out
// are not touched, so they must be releasable by the new release function.
void setPlatMemory(platMemoryAllocFn alloc, platMemoryDeallocFn dealloc);
// Restores dfltMemoryAlloc and dfltMemoryDealloc.
void clearPlatMemory();

}  // namespace support
}  // namespace qmx
