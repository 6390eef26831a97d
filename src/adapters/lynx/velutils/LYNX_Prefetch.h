// Cache-line requests for the consumer's read path, which touches per
// message memory that other threads wrote last (pooled events, their copy
// blocks, handles' counts): asked for a message or two ahead, the lines
// arrive while the current message is handled.
#pragma once

#include <cstddef>

namespace qmx {
namespace sessionLayer {

// Whether the processor takes a line for writing ahead of the write
// (checked once).
bool lynxPrefetchForWriteSupported();

// Asks for the line at `p` to be read.
inline void prefetchRead(const void* p) { __builtin_prefetch(p, 0, 3); }

// Asks for the line at `p` to be written: taken exclusive where the
// processor can, so that the write itself finds no other core holding it.
inline void prefetchWrite(const void* p) {
#if defined(__x86_64__)
  static const bool exclusive = lynxPrefetchForWriteSupported();
  if (exclusive) {
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
    return;
  }
#endif
  __builtin_prefetch(p, 1, 3);
}

// Every line of the `bytes` bytes at `p`, for writing.
inline void prefetchWriteRange(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < bytes; off += 64) prefetchWrite(c + off);
  if (bytes != 0) prefetchWrite(c + bytes - 1);
}

}  // namespace sessionLayer
}  // namespace qmx
