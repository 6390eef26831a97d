#include "foundation/Plat/PlatMemory.h"

#include <stdlib.h>

extern "C" {

platMemoryAllocFn platMemoryAlloc = dfltMemoryAlloc;
platMemoryDeallocFn platMemoryDealloc = dfltMemoryDealloc;

void* dfltMemoryAlloc(int32_t bytes) {
  if (bytes < 0) return nullptr;
  return malloc(static_cast<size_t>(bytes));
}

void dfltMemoryDealloc(void* block) { free(block); }

void setPlatMemory(platMemoryAllocFn alloc, platMemoryDeallocFn dealloc) {
  platMemoryAlloc = alloc;
  platMemoryDealloc = dealloc;
}

void clearPlatMemory(void) {
  platMemoryAlloc = dfltMemoryAlloc;
  platMemoryDealloc = dfltMemoryDealloc;
}

}  // extern "C"
