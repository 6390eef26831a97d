// Cache-line requests for the consumer's read path, which touches per
// message memory that other threads wrote last (pooled events, their copy
// blocks, handles' counts): asked for a message or two ahead, the lines
// arrive while the current message is handled.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx {
namespace sessionLayer {

// Whether the processor takes a line for writing ahead of the write (read
// once, when the library loads).
extern const bool g_lynxPrefetchExclusive;

// Asks for the line at `p` to be read.
inline void prefetchRead(const void* p) { __builtin_prefetch(p, 0, 3); }

// Asks for every line of the `bytes` bytes at `p` to be written: taken
// exclusive where the processor can, so that the writes find no other core
// holding them.
inline void prefetchWriteRange(const void* p, size_t bytes) {
  uintptr_t line = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(63);
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
#if defined(__x86_64__)
  if (g_lynxPrefetchExclusive) {
    for (; line < end; line += 64)
      __asm__ volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char*>(line)));
    return;
  }
#endif
  for (; line < end; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(line), 1, 3);
}

// The line at `p`, for writing.
inline void prefetchWrite(const void* p) { prefetchWriteRange(p, 1); }

}  // namespace sessionLayer
}  // namespace qmx
