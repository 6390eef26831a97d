// The pools of the two high-rate VEL event messages (item events and
// solicited item events), one owned by each wire adapter. Both wrap the
// toolkit's one message pool engine under its CountedMaximum rule:
//
//   - initMsgPool clamps the sizes: initial size and increment 100 to 20000,
//     else 10000; maximum 0 (none) when not above 0, else at least the
//     initial size. The engine then fills the pool.
//   - getMessage() takes an idle message (growing the pool by the increment
//     when none is idle), binds it on its first hand-out to this pool and to
//     the adapter's decoded-message pools, and stamps its creation time when
//     the pool was configured to. getMessages() takes and binds several under
//     one hold of the engine's lock and leaves the stamp to the taker.
//   - A message whose last reference goes empties itself and comes back under
//     the maximum rule: while more messages exist than the maximum and others
//     already wait, it is deleted instead; the maximum never limits growth.
//
// Lifetime: the pool's core (the engine and its lists) is shared between the
// pool and every message out, each holding one count on it, so a message
// released after the pool was destroyed still returns into live lists; the
// core, with every message in it, goes with the last of them. Messages made
// by create() or cloneEventMsg() belong to no pool and are deleted.
//
// Threads: one taker (the adapter's thread) at a time; messages come back
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "data/message/GenericMsgInt.h"
#include "foundation/Support/OS/DynamicMessagePool.h"

namespace qmx {
namespace sessionLayer {

template <class T>
class VELEventMsgPoolCore {
 public:
  VELEventMsgPoolCore() : engine(support::PoolReturnRule::CountedMaximum) {}
  VELEventMsgPoolCore(const VELEventMsgPoolCore&) = delete;
  VELEventMsgPoolCore& operator=(const VELEventMsgPoolCore&) = delete;

  void acquire(long n = 1) { refs_.fetch_add(n, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // The counts held: the pool's own (while it exists) and one per message out.
  long references() const { return refs_.load(std::memory_order_relaxed); }

  // A message that was out comes back under the maximum rule and gives back
  // its count (which may delete the core, with the message if it stayed).
  void giveBack(T* message) {
    engine.returnMessage(message);
    release();
  }
  // As giveBack() for each of `n` messages in this order, under one hold of
  // the engine's lock and with one change of the count.
  void giveBackRun(T* const* messages, int32_t n) {
    if (n <= 0) return;
    engine.returnMessages(messages, n);
    if (refs_.fetch_sub(n, std::memory_order_acq_rel) == n) delete this;
  }

  support::DynamicMessagePool<T> engine;

 private:
  ~VELEventMsgPoolCore() = default;

  std::atomic<long> refs_{1};
};

// T has bindToPool(core, decoded pool, generic pool), which binds it on its
// first hand-out and marks it out, and markReturned(), which marks it back.
template <class T, class DecodedPool>
class VELEventMsgPool {
 public:
  using Core = VELEventMsgPoolCore<T>;

  VELEventMsgPool() : _pCore(new Core) {}
  // Deletes the idle messages; messages still out keep the core alive.
  ~VELEventMsgPool() {
    _pCore->engine.clearAll();
    _pCore->release();
  }
  VELEventMsgPool(const VELEventMsgPool&) = delete;
  VELEventMsgPool& operator=(const VELEventMsgPool&) = delete;

  // Clamps the sizes (see above), stores the creation-time flag and fills the
  // pool; true.
  bool initMsgPool(long initialSize, long increment, long maximumSize,
                   bool resetEventCreationTime) {
    support::DynamicMessagePoolConfig c;
    c.initialSize = initialSize >= 100 && initialSize <= 20000 ? initialSize : 10000;
    c.increment = increment >= 100 && increment <= 20000 ? increment : 10000;
    c.maxAvailable =
        maximumSize <= 0 ? 0 : (maximumSize > c.initialSize ? maximumSize : c.initialSize);
    _resetEventCreationTime.store(resetEventCreationTime, std::memory_order_relaxed);
    return _pCore->engine.init(c);
  }

  // A message for the adapter to fill, bound to this pool and to the given
  // decoded-message pools on its first hand-out (they must outlive every
  // message of this pool). Null before initMsgPool or when memory runs out.
  T* getMessage(DecodedPool* decodedPool, message::GenericMsgIntPool* genericPool) {
    T* m = _pCore->engine.getMessage();
    if (m == nullptr) return nullptr;
    _pCore->acquire();
    m->bindToPool(_pCore, decodedPool, genericPool);
    if (_resetEventCreationTime.load(std::memory_order_relaxed)) m->setCreationTime();
    return m;
  }

  // Up to `n` messages as that many getMessage() calls give them, taken
  // under one hold of the engine's lock and counted on the core in one step,
  // for the taker to hand out one by one. None is stamped: the taker stamps
  // each as it hands it out when getResetEventCreationTime() says so, and
  // gives back with returnMessage() those it never hands out. The count
  // given.
  int32_t getMessages(T** out, int32_t n, DecodedPool* decodedPool,
                      message::GenericMsgIntPool* genericPool) {
    const int32_t got = _pCore->engine.getMessages(out, n);
    if (got <= 0) return 0;
    _pCore->acquire(got);
    for (int32_t i = 0; i < got; ++i) out[i]->bindToPool(_pCore, decodedPool, genericPool);
    return got;
  }

  // The pool half of dispose() for an emptied message of this pool that is
  // out; null is ignored.
  void returnMessage(T* message) {
    if (message == nullptr) return;
    message->markReturned();
    _pCore->giveBack(message);
  }

  // Deletes every idle message and counts none as made; messages out at that
  // moment are kept when they come back.
  void clearAll() { _pCore->engine.clearAll(); }

  bool getResetEventCreationTime() const {
    return _resetEventCreationTime.load(std::memory_order_relaxed);
  }
  long initialSize() const { return _pCore->engine.config().initialSize; }
  long increment() const { return _pCore->engine.config().increment; }
  long maximumSize() const { return _pCore->engine.maxAvailable(); }
  // Messages made and not deleted (idle or out), since the last clearAll.
  int32_t createdCount() const { return _pCore->engine.totalCount(); }
  int32_t idleCount() const { return _pCore->engine.idleCount(); }
  // Messages handed out and not yet back.
  long outCount() const { return _pCore->references() - 1; }

 private:
  Core* _pCore;
  std::atomic<bool> _resetEventCreationTime{false};
};

}  // namespace sessionLayer
}  // namespace qmx
