// Intrusive hand-over queue in two singly linked lists: any number of
// producer threads put() into the producer list under a lock; one consumer
// thread get()s from the consumer list without one, and when that runs dry
// moves the whole producer list over in one step under the lock. So the
// consumer takes the lock at most once per batch, and nothing allocates: the
// link lives in the element (T derives from Link).
//
// The queue owns neither its elements nor its lock. Destroying it unlinks
// what is left without destroying it.
//
// Waking the consumer is the owner's job: put() returns the producer count
// it left, and the owner writes one pipe byte (or signals its condition
// variable) when that is 1. This pairs with the consumer's swap under the
// same lock, so no wake-up is lost:
//
//   if (queue.put(msg) == 1) pipe.write("0", 1);        // producer
//   ... readable: drain the pipe, then
//   while (Msg* m = queue.get()) handle(m);              // consumer
#pragma once

#include <cstdint>
#include <type_traits>

#include "foundation/Support/OS/ConditionVariable.h"
#include "foundation/Support/OS/Dispatchable.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Util/Struct/KVTSLinkList.h"

namespace qmx {
namespace support {

template <class T, class Lock = NonReentrantMutex, class Link = KVTSLink0>
class DoubleQueue {
 public:
  explicit DoubleQueue(Lock* lock = nullptr, Dispatchable* dispatchable = nullptr)
      : lock_(lock), dispatchable_(dispatchable) {}
  DoubleQueue(const DoubleQueue&) = delete;
  DoubleQueue& operator=(const DoubleQueue&) = delete;

  void setLock(Lock* lock) { lock_ = lock; }
  Lock* getLock() const { return lock_; }
  void setDispatchable(Dispatchable* d) { dispatchable_ = d; }

  // Appends under the lock; returns the producer count it left (1: the list
  // was empty and the consumer may need waking).
  int32_t put(T* element) {
    Guard<Lock> g(*lock_);
    producer_.appendItem(element);
    return producer_.count();
  }

  // Inserts ahead of the elements still in the producer list (not ahead of
  // those the consumer already holds); returns the producer count it left.
  // put() for a caller that already holds the queue's lock (to test or
  // signal something under the same lock as the append).
  int32_t putLocked(T* element) {
    producer_.appendItem(element);
    return producer_.count();
  }

  // Appends every element of `list` (emptied) in one step under the lock,
  // in its order; returns the producer count it left.
  int32_t putAll(KVTSLinkList<T, Link>* list) {
    Guard<Lock> g(*lock_);
    producer_.append(list);
    return producer_.count();
  }

  int32_t put_front(T* element) {
    Guard<Lock> g(*lock_);
    producer_.prependItem(element);
    return producer_.count();
  }
  // put_front() for a caller that already holds the queue's lock.
  int32_t putFrontLocked(T* element) {
    producer_.prependItem(element);
    return producer_.count();
  }

  // Consumer thread only. The next element, or null when both lists are
  // empty.
  T* get() {
    if (T* e = takeFirst()) return e;
    {
      Guard<Lock> g(*lock_);
      consumer_.append(&producer_);
    }
    ++swaps_;
    return takeFirst();
  }

  // Consumer thread only. As get(), but never waits for the lock: when the
  // consumer list is empty and a producer holds the lock, returns null with
  // `*busy` set (nothing taken; call again).
  T* tryGet(bool* busy) {
    *busy = false;
    if (T* e = takeFirst()) return e;
    if (!lock_->tryLock()) {
      *busy = true;
      return nullptr;
    }
    consumer_.append(&producer_);
    lock_->unlock();
    ++swaps_;
    return takeFirst();
  }

  // Consumer thread only, for a ConditionVariable lock. As get(), but when
  // both lists are empty first waits up to `milliseconds` (negative: without
  // limit; 0: no wait) for a producer to signal, unless the dispatchable has
  // been deactivated.
  template <class L = Lock>
  std::enable_if_t<std::is_same<L, ConditionVariable>::value, T*> get(int32_t milliseconds) {
    if (T* e = takeFirst()) return e;
    {
      Guard<Lock> g(*lock_);
      if ((dispatchable_ == nullptr || dispatchable_->isActive()) && producer_.isEmpty() &&
          milliseconds != 0) {
        lock_->wait(0, milliseconds);
        ++waits_;
      }
      consumer_.append(&producer_);
    }
    ++swaps_;
    return takeFirst();
  }

  // Consumer thread only. The element get() would return next without
  // taking the lock, left in place; null when the consumer list is empty.
  T* peek() const { return consumer_.first(); }
  // Consumer thread only, to read further ahead: the element behind
  // `element` on the consumer list (null at its end), left in place.
  T* peekAfter(const T* element) const { return consumer_.next(element); }

  // Producer count: read it under the lock.
  int32_t producerCount() const { return producer_.count(); }
  // Consumer thread only.
  int32_t consumerCount() const { return consumer_.count(); }
  uint32_t getSwaps() const { return swaps_; }
  uint32_t getWaits() const { return waits_; }

 private:
  T* takeFirst() {
    T* e = consumer_.first();
    if (e != nullptr) consumer_.removeItem(e);
    return e;
  }

  // Producer side, touched only under the lock.
  KVTSLinkList<T, Link> producer_;
  Lock* lock_;
  Dispatchable* dispatchable_;
  // Consumer side on a cache line of its own, so producers appending do not
  // invalidate the consumer's list.
  alignas(64) KVTSLinkList<T, Link> consumer_;
  uint32_t swaps_ = 0;
  uint32_t waits_ = 0;
};

}  // namespace support
}  // namespace qmx
