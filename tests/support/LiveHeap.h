// Bytes of the process's heap in use now, for tests that bound what a
// long run keeps: the sanitizer allocator's own count in sanitized builds,
// glibc's otherwise.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QMX_TEST_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QMX_TEST_SANITIZED_HEAP 1
#endif
#ifdef QMX_TEST_SANITIZED_HEAP
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

namespace qmx {
namespace test {

inline size_t liveHeap() {
#ifdef QMX_TEST_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace test
}  // namespace qmx
