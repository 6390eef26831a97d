// Cache-line requests ahead of use, for per-message paths that touch memory
// another thread wrote last (pooled events, their copy blocks, handles'
// counts, queued responses): asked for a message or two ahead, the lines
// arrive while the current message is handled. A request never faults,
// whatever the address, and changes nothing a program can see.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx {
namespace support {

// Whether the processor takes a line owned ahead of a write (PREFETCHW);
// read once, as the library loads.
extern const bool g_prefetchOwned;

// The `i`th line from `p` on. Worked out as a number: a line past an
// object's end (or past a null pointer) is only an address to ask for.
inline const char* lineAt(const void* p, int i) {
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + 64u * unsigned(i));
}

// Asks for the line at `p` to be read.
inline void prefetchRead(const void* p) { __builtin_prefetch(p, 0, 3); }

// Asks for the `lines` lines from `p` on to be read.
template <int lines>
inline void prefetchReadLines(const void* p) {
  for (int i = 0; i < lines; ++i) prefetchRead(lineAt(p, i));
}

// Asks for every line of the `bytes` bytes at `p` to be written: taken owned
// where the processor can, so that the write or locked add that follows
// needs no second trip to the cache that wrote it last.
inline void prefetchWriteRange(const void* p, size_t bytes) {
  uintptr_t line = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(63);
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
#if defined(__x86_64__)
  if (g_prefetchOwned) {
    for (; line < end; line += 64)
      __asm__ volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char*>(line)));
    return;
  }
#endif
  for (; line < end; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(line), 1, 3);
}

// The line at `p`, for writing.
inline void prefetchWrite(const void* p) { prefetchWriteRange(p, 1); }

// The `lines` lines from `p` on, for writing.
template <int lines>
inline void prefetchWriteLines(const void* p) {
  prefetchWriteRange(p, 64u * unsigned(lines) - (reinterpret_cast<uintptr_t>(p) & 63u));
}

}  // namespace support
}  // namespace qmx
