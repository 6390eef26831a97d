/* Atomic counters of the utility library: each call is one locked
 * read-modify-write with full ordering on a signed 32-bit int in memory. */
#ifndef QMX_FOUNDATION_SUPPORT_OS_KVTINTER_H
#define QMX_FOUNDATION_SUPPORT_OS_KVTINTER_H

static inline void kvtInterIncr(int* counter) { __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }
static inline void kvtInterDecr(int* counter) { __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST); }
static inline void kvtInterAdd(int* counter, int value) {
  __atomic_add_fetch(counter, value, __ATOMIC_SEQ_CST);
}
static inline void kvtInterExch(int* counter, int value) {
  __atomic_exchange_n(counter, value, __ATOMIC_SEQ_CST);
}
static inline int kvtInterIncrRet(int* counter) {
  return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}
static inline int kvtInterDecrRet(int* counter) {
  return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}
static inline int kvtInterAddRet(int* counter, int value) {
  return __atomic_add_fetch(counter, value, __ATOMIC_SEQ_CST);
}
static inline int kvtInterExchRetOld(int* counter, int value) {
  return __atomic_exchange_n(counter, value, __ATOMIC_SEQ_CST);
}

#endif
