// Reference-counting pointer to a ReferenceCounted object.
//
// Copies and releases may happen on any thread; the holder whose release
// brings the count to 0 disposes of the object. Assignment takes the new
// reference before it drops the old one, so `p = p->next` is safe even when
// p holds the last reference to the node that owns `next`.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "foundation/Support/OS/EventQueueInt.h"
#include "foundation/Support/OS/ReferenceCounted.h"

namespace qmx {
namespace support {

namespace smartptr_detail {

// Plain objects: lower the count, dispose at 0.
template <class T, bool = std::is_base_of<EventQueueInt, T>::value>
struct Releaser {
  static void release(T* p) {
    ReferenceCounted* rc = p;
    if (rc->decrementReference() == 0) rc->dispose();
  }
};

// Event queues lower their count themselves (waking waiters at 1).
template <class T>
struct Releaser<T, true> {
  static void release(T* p) { static_cast<EventQueueInt*>(p)->decrementCount(); }
};

}  // namespace smartptr_detail

template <class T>
class SmartPtr {
 public:
  SmartPtr() = default;
  SmartPtr(std::nullptr_t) {}
  SmartPtr(T* p) : p_(p) { acquire(p_); }
  SmartPtr(const SmartPtr& o) : p_(o.p_) { acquire(p_); }
  SmartPtr(SmartPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
  SmartPtr(const SmartPtr<U>& o) : p_(o.get()) {
    acquire(p_);
  }
  ~SmartPtr() { release(); }

  SmartPtr& operator=(const SmartPtr& o) {
    if (this != &o) reset(o.p_);
    return *this;
  }
  SmartPtr& operator=(SmartPtr&& o) noexcept {
    if (this != &o) {
      T* old = p_;
      p_ = o.p_;
      o.p_ = nullptr;
      if (old) smartptr_detail::Releaser<T>::release(old);
    }
    return *this;
  }
  SmartPtr& operator=(T* p) {
    reset(p);
    return *this;
  }

  // Drops the held object (disposing of it if this was the last holder) and
  // becomes empty.
  void release() {
    T* old = p_;
    p_ = nullptr;
    if (old) smartptr_detail::Releaser<T>::release(old);
  }

  // A pointer that takes over a reference the caller owns (one that detach()
  // or StockedPtr::handOut() gave it); the count does not change.
  static SmartPtr adopt(T* p) {
    SmartPtr s;
    s.p_ = p;
    return s;
  }

  // Hands the held reference over to the caller, who now owns it, and
  // becomes empty; the count does not change.
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T* get() const { return p_; }
  bool isNull() const { return p_ == nullptr; }
  explicit operator bool() const { return p_ != nullptr; }

  friend bool operator==(const SmartPtr& a, const SmartPtr& b) { return a.p_ == b.p_; }
  friend bool operator!=(const SmartPtr& a, const SmartPtr& b) { return a.p_ != b.p_; }

 private:
  static void acquire(T* p) {
    if (p) static_cast<ReferenceCounted*>(p)->incrementReference();
  }
  // Takes the new reference first: releasing the old object may destroy the
  // very object that holds `p` (p = p->next).
  void reset(T* p) {
    if (p == p_) return;  // already held: no reference changes hands
    acquire(p);
    T* old = p_;
    p_ = p;
    if (old) smartptr_detail::Releaser<T>::release(old);
  }

  T* p_ = nullptr;
};

}  // namespace support
}  // namespace qmx
