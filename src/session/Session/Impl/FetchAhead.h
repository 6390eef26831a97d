// Cache-line fetches ahead of use, for the session thread's read-ahead of
// queued responses. A fetch never faults, whatever the address, and changes
// nothing a program can see: it only starts bringing a line in.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qmx {
namespace sessionLayer {

// The `i`th line from `p` on. Worked out as a number: a line past an
// object's end (or past a null pointer) is only an address to fetch.
inline const char* lineAt(const void* p, int i) {
  return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + 64u * unsigned(i));
}

// Fetches the `lines` cache lines from `p` on, for reading.
template <int lines>
inline void fetchForRead(const void* p) {
  for (int i = 0; i < lines; ++i) __builtin_prefetch(lineAt(p, i), 0, 3);
}

#if defined(__x86_64__)
// Whether the processor fetches a line owned (PREFETCHW, extended leaf
// 0x80000001, ECX bit 8).
inline bool ownedFetchSupported() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
}
// Asked once, as the program starts (a fetch made before that is a plain
// one), so that a fetch tests a flag and takes no guard.
inline const bool kOwnedFetch = ownedFetchSupported();
#endif

// Fetches the `lines` cache lines from `p` on, to be written: each arrives
// owned where the processor can, so the write or locked add that follows
// needs no second trip to the cache that wrote it last.
template <int lines>
inline void fetchForWrite(const void* p) {
#if defined(__x86_64__)
  if (kOwnedFetch) {
    for (int i = 0; i < lines; ++i) asm volatile("prefetchw (%0)" : : "r"(lineAt(p, i)));
    return;
  }
#endif
  for (int i = 0; i < lines; ++i) __builtin_prefetch(lineAt(p, i), 1, 3);
}

}  // namespace sessionLayer
}  // namespace qmx
