// QMX_Vector<T>: the toolkit's growable array.
//
// Elements are held by value in one array of `capacity` constructed slots;
// elements move only by assignment. Growth: the first push into an empty
// vector makes 5 slots, every later growth doubles (0, 5, 10, 20, ... or
// n, 2n, 4n, ... for a vector constructed with n); callers rely on that.
// Slots from size() to capacity() - 1 hold value-initialised elements or stale
// copies left by removals and clear(): clear() does not release what they hold.
// The vector never shrinks before it is destroyed. No lock: a vector shared
// between threads is guarded by its owner.
//
// T needs default construction and copy assignment; removeValue() and
// getPositionOf() also need operator==.
#pragma once

#include <cstdint>
#include <memory>

namespace qmx {
namespace common {

template <class T>
class QMX_Vector {
 public:
  explicit QMX_Vector(unsigned capacity = 0) : capacity_(capacity) {
    if (capacity_ != 0) items_ = new T[capacity_]();
  }

  // Same capacity and count as other; every slot up to the capacity is copied.
  QMX_Vector(const QMX_Vector& other) : count_(other.count_), capacity_(other.capacity_) {
    if (capacity_ == 0) return;
    std::unique_ptr<T[]> a(new T[capacity_]());
    for (uint32_t i = 0; i < capacity_; ++i) a[i] = other.items_[i];
    items_ = a.release();
  }

  ~QMX_Vector() {
    count_ = 0;
    capacity_ = 0;
    delete[] items_;
    items_ = nullptr;
  }

  unsigned size() const { return count_; }
  unsigned capacity() const { return capacity_; }
  bool empty() const { return count_ == 0; }

  // Appends a copy of value. Correct also when value is an element of this
  // vector: the copy is made before the old array is released.
  void push_back(const T& value) {
    if (count_ < capacity_) {
      items_[count_++] = value;
      return;
    }
    uint32_t grown = capacity_ == 0 ? 5u : capacity_ * 2u;
    std::unique_ptr<T[]> a(new T[grown]());
    for (uint32_t i = 0; i < count_; ++i) a[i] = items_[i];
    a[count_] = value;  // the old array (which may hold value) is still alive
    delete[] items_;
    items_ = a.release();
    capacity_ = grown;
    ++count_;
  }

  // The element in slot index; the index must be below size().
  T& operator[](unsigned index) const { return items_[index]; }

  // Removes the element at position, moving the later ones down; false when
  // position >= size().
  bool removePosition(unsigned position) {
    if (position >= count_) return false;
    for (uint32_t i = position + 1; i < count_; ++i) items_[i - 1] = items_[i];
    --count_;
    return true;
  }

  // Removes the first element equal to value; false when there is none.
  bool removeValue(const T& value) {
    int p = getPositionOf(value);
    if (p < 0) return false;
    return removePosition(static_cast<unsigned>(p));
  }

  // Index of the first element equal to value, -1 when there is none.
  int getPositionOf(const T& value) const {
    for (uint32_t i = 0; i < count_; ++i) {
      if (items_[i] == value) return static_cast<int>(i);
    }
    return -1;
  }

  // Copies other's elements; grows to exactly other's size when the capacity
  // is too small, and never shrinks.
  QMX_Vector& operator=(const QMX_Vector& other) {
    if (this == &other) return *this;
    if (capacity_ < other.count_) {
      std::unique_ptr<T[]> a(new T[other.count_]());
      for (uint32_t i = 0; i < other.count_; ++i) a[i] = other.items_[i];
      delete[] items_;
      items_ = a.release();
      capacity_ = other.count_;
    } else {
      for (uint32_t i = 0; i < other.count_; ++i) items_[i] = other.items_[i];
    }
    count_ = other.count_;
    return *this;
  }

  // Only the count becomes 0; the slots keep what they hold.
  void clear() { count_ = 0; }

 private:
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  T* items_ = nullptr;
};

}  // namespace common
}  // namespace qmx
