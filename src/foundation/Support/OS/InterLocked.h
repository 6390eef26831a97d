// Atomic counters shared between threads. A counter is a signed 32-bit value
// in plain memory; every change goes through these functions (one locked
// read-modify-write with full ordering), which return the new value.
#pragma once

#include <cstdint>

namespace qmx {
namespace support {

inline int32_t InterLockedIncrement(int32_t* counter) {
  return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

inline int32_t InterLockedDecrement(int32_t* counter) {
  return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

// Adds `n` (negative to lower it) in one step.
inline int32_t InterLockedAdd(int32_t* counter, int32_t n) {
  return __atomic_add_fetch(counter, n, __ATOMIC_SEQ_CST);
}

// Raises a counter that is above 0 and returns true; leaves a counter at 0 or
// below as it is and returns false.
inline bool InterLockedIncrementIfPositive(int32_t* counter) {
  int32_t seen = __atomic_load_n(counter, __ATOMIC_SEQ_CST);
  while (seen > 0) {
    if (__atomic_compare_exchange_n(counter, &seen, seen + 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return true;
  }
  return false;
}

// Atomic read of a counter maintained by the functions above.
inline int32_t InterLockedRead(const int32_t* counter) {
  return __atomic_load_n(counter, __ATOMIC_SEQ_CST);
}

}  // namespace support
}  // namespace qmx
