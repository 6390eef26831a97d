// Cache-line fetches ahead of use, for the session thread's read-ahead of
// queued responses. A fetch never faults, whatever the address, and changes
// nothing a program can see: it only starts bringing a line in.
#pragma once

namespace qmx {
namespace sessionLayer {

// Fetches the `lines` cache lines from `p` on, for reading.
template <int lines>
inline void fetchForRead(const void* p) {
  const char* c = static_cast<const char*>(p);
  for (int i = 0; i < lines; ++i) __builtin_prefetch(c + 64 * i, 0, 3);
}

// Fetches the `lines` cache lines from `p` on, to be written: each arrives
// owned, so the write or locked add that follows needs no second trip to
// the cache that wrote it last.
template <int lines>
inline void fetchForWrite(const void* p) {
  const char* c = static_cast<const char*>(p);
  for (int i = 0; i < lines; ++i) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(c[64 * i]));
#else
    __builtin_prefetch(c + 64 * i, 1, 3);
#endif
  }
}

}  // namespace sessionLayer
}  // namespace qmx
