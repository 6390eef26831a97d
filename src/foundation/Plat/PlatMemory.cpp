/*
 * Holds the two process-wide hook variables, which start at malloc and free wrappers and are
 * swapped or restored as a pair.
 */
#include "foundation/Plat/PlatMemory.h"

#include <stdlib.h>

namespace qmx {
namespace support {

platMemoryAllocFn platMemoryAlloc = dfltMemoryAlloc;
platMemoryDeallocFn platMemoryDealloc = dfltMemoryDealloc;

void* dfltMemoryAlloc(int32_t bytes) {
  // Tested before the cast, which would turn -1 into a huge size_t.
  if (bytes < 0) return nullptr;
  return malloc(static_cast<size_t>(bytes));
}

void dfltMemoryDealloc(void* block) { free(block); }

void setPlatMemory(platMemoryAllocFn alloc, platMemoryDeallocFn dealloc) {
  platMemoryAlloc = alloc;
  platMemoryDealloc = dealloc;
}

void clearPlatMemory() {
  platMemoryAlloc = dfltMemoryAlloc;
  platMemoryDealloc = dfltMemoryDealloc;
}

}  // namespace support
}  // namespace qmx
