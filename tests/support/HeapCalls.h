// Counts the calls of the global allocation and deallocation functions made
// by a thread while it counts, so a test can show that a path (q's thread
// dispatching events) allocates and frees nothing once warm. Replaces the
// global operator new and delete: include it in exactly one file of a test
// program. Other threads are never counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qmx {
namespace test {

struct HeapCalls {
  uint64_t allocations = 0;
  uint64_t frees = 0;
};

namespace heapcalls_detail {
inline thread_local bool t_counting = false;
inline thread_local HeapCalls t_calls;

inline void* allocate(std::size_t n) {
  if (t_counting) ++t_calls.allocations;
  return std::malloc(n ? n : 1);
}
inline void release(void* p) {
  if (p != nullptr && t_counting) ++t_calls.frees;
  std::free(p);
}
}  // namespace heapcalls_detail

// Counts the calling thread's calls from construction to the end of its
// scope (or to stop()).
class CountHeapCalls {
 public:
  CountHeapCalls() {
    heapcalls_detail::t_calls = HeapCalls();
    heapcalls_detail::t_counting = true;
  }
  ~CountHeapCalls() { heapcalls_detail::t_counting = false; }
  CountHeapCalls(const CountHeapCalls&) = delete;
  CountHeapCalls& operator=(const CountHeapCalls&) = delete;
  HeapCalls stop() {
    heapcalls_detail::t_counting = false;
    return heapcalls_detail::t_calls;
  }
};

}  // namespace test
}  // namespace qmx

void* operator new(std::size_t n) {
  if (void* p = qmx::test::heapcalls_detail::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = qmx::test::heapcalls_detail::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return qmx::test::heapcalls_detail::allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return qmx::test::heapcalls_detail::allocate(n);
}
void operator delete(void* p) noexcept { qmx::test::heapcalls_detail::release(p); }
void operator delete[](void* p) noexcept { qmx::test::heapcalls_detail::release(p); }
void operator delete(void* p, std::size_t) noexcept { qmx::test::heapcalls_detail::release(p); }
void operator delete[](void* p, std::size_t) noexcept { qmx::test::heapcalls_detail::release(p); }
