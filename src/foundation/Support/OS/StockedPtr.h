// A counted pointer that hands out references without touching the count
// each time.
//
// A holder that gives every message it makes a counted reference of its own
// (an adapter's entry handing each event a reference to its client's
// handle) would change the count once per message, while the messages'
// consumer lowers it again on another processor: the count's cache line then
// moves between the two processors twice per message. A StockedPtr holds one
// reference of its own plus a stock of references already added to the count
// and not yet handed out. handOut() gives one of the stock away; only when
// the stock is empty does it add a whole batch in one step. Every handed-out
// reference is a real one: its owner releases it as any other (SmartPtr, or
// the object's own release), and the object lives until the last of them.
//
// Letting go of the object (release, reassignment, destruction) gives back
// its own reference and the unused stock in one step; if that brings the
// count to 0 the object is disposed, exactly as by a last release. So the
// count is never below the references truly held, and it reaches 0 only
// when none is: a take that is refused at 0 (incrementReferenceIfHeld)
// keeps its meaning.
//
// A copy is a new holder with a reference of its own and no stock; a move
// carries the stock over. Like SmartPtr, one StockedPtr object is used by
// one thread at a time; what it hands out may go to any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "foundation/Support/OS/EventQueueInt.h"
#include "foundation/Support/OS/ReferenceCounted.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace support {

template <class T>
class StockedPtr {
  // Event queues lower their count through their own call (waking waiters);
  // they are never held in stock.
  static_assert(!std::is_base_of<EventQueueInt, T>::value, "event queues are not stocked");

 public:
  // References added to the count at once when the stock runs out.
  static constexpr int32_t kBatch = 64;

  StockedPtr() = default;
  StockedPtr(std::nullptr_t) {}
  explicit StockedPtr(T* p) : p_(p) {
    if (p_) counted(p_)->incrementReference();
  }
  StockedPtr(const StockedPtr& o) : StockedPtr(o.p_) {}
  StockedPtr(StockedPtr&& o) noexcept : p_(o.p_), stock_(o.stock_) {
    o.p_ = nullptr;
    o.stock_ = 0;
  }
  ~StockedPtr() { release(); }

  StockedPtr& operator=(const StockedPtr& o) {
    if (o.p_ != p_) {
      // The new reference first: letting go of the old object may end the
      // one that holds `o`.
      StockedPtr taken(o.p_);
      swap(taken);
    }
    return *this;
  }
  StockedPtr& operator=(StockedPtr&& o) noexcept {
    if (this != &o) {
      StockedPtr taken(static_cast<StockedPtr&&>(o));
      swap(taken);
    }
    return *this;
  }

  // Gives back the own reference and the stock in one step (disposing of
  // the object if they were the last) and becomes empty.
  void release() {
    T* old = p_;
    const int32_t n = 1 + stock_;
    p_ = nullptr;
    stock_ = 0;
    if (old && counted(old)->releaseReferences(n) == 0) counted(old)->dispose();
  }

  // One counted reference for the caller, who now owns it (SmartPtr::adopt,
  // or a release of its own). Takes a batch from the count when the stock
  // is empty. Requires an object.
  T* handOut() {
    if (stock_ == 0) {
      counted(p_)->addReferences(kBatch);
      stock_ = kBatch;
    }
    --stock_;
    return p_;
  }
  // The same, as a pointer that owns it.
  SmartPtr<T> share() { return SmartPtr<T>::adopt(handOut()); }

  // References added to the count and not handed out yet.
  int32_t stock() const { return stock_; }

  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T* get() const { return p_; }
  bool isNull() const { return p_ == nullptr; }
  explicit operator bool() const { return p_ != nullptr; }

  friend bool operator==(const StockedPtr& a, const StockedPtr& b) { return a.p_ == b.p_; }
  friend bool operator!=(const StockedPtr& a, const StockedPtr& b) { return a.p_ != b.p_; }

 private:
  static ReferenceCounted* counted(T* p) { return p; }
  void swap(StockedPtr& o) noexcept {
    T* p = p_;
    p_ = o.p_;
    o.p_ = p;
    const int32_t s = stock_;
    stock_ = o.stock_;
    o.stock_ = s;
  }

  T* p_ = nullptr;
  int32_t stock_ = 0;
};

}  // namespace support
}  // namespace qmx
