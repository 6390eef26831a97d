// VariableBufferPool<T, SizeOf>: objects that carry a buffer (encoded message
// wrappers), recycled by buffer size. The pool keeps sorted size classes, one
// message pool engine each (DynamicMessagePool, CountedMaximum rule without a
// maximum), whose factory builds T(classSize).
//
//   getMessage(size): an object of the smallest class whose size is at least
//     `size`; when no class is that large, a new T(size) of no class.
//   returnMessage(object): back to the smallest class that the object's
//     buffer (SizeOf()(object), which may have grown in use) fits; when none
//     is large enough, the object is destroyed. Objects are not reset.
//
// init() runs once; later calls change nothing. The pool lock serialises
// init, getMessage and returnMessage (order: pool lock, then the engine's
// locks). Destroying the pool destroys the free objects of every class.
#pragma once

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "foundation/Support/OS/DynamicMessagePool.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/Mutex.h"

namespace qmx {
namespace support {

// Builds the objects of one size class.
template <class T>
struct VariableBufferFactory {
  int size = 0;
  T* create() const { return new (std::nothrow) T(size); }
};

template <class T, class SizeOf>
class VariableBufferPool {
 public:
  using Engine = DynamicMessagePool<T, VariableBufferFactory<T>>;

  VariableBufferPool() = default;
  virtual ~VariableBufferPool() = default;
  VariableBufferPool(const VariableBufferPool&) = delete;
  VariableBufferPool& operator=(const VariableBufferPool&) = delete;

  // Sorts the `count` sizes ascending (equal sizes keep their order) and
  // builds one engine per class with `initialSize` objects, growing by
  // `increment`. Only the first call counts. Null sizes count as none.
  void init(const int* sizes, unsigned count, unsigned long initialSize, unsigned long increment) {
    Guard<NonReentrantMutex> g(lock_);
    if (initialized_) return;
    initialized_ = true;
    if (sizes == nullptr) count = 0;
    sizes_.assign(sizes, sizes + count);
    std::stable_sort(sizes_.begin(), sizes_.end());
    initialSize_ = initialSize;
    increment_ = increment;
    for (int size : sizes_) {
      engines_.emplace_back(
          new Engine(PoolReturnRule::CountedMaximum, VariableBufferFactory<T>{size}));
      DynamicMessagePoolConfig c;
      c.initialSize = static_cast<long>(initialSize);
      c.increment = static_cast<long>(increment);
      c.maxAvailable = 0;
      engines_.back()->init(c);
    }
  }

  // Null only when memory runs out.
  T* getMessage(int size) {
    Guard<NonReentrantMutex> g(lock_);
    int i = classFor(size);
    if (i < 0) return new (std::nothrow) T(size);
    return engines_[static_cast<size_t>(i)]->getMessage();
  }

  void returnMessage(T* object) {
    if (object == nullptr) return;
    Guard<NonReentrantMutex> g(lock_);
    int i = classFor(SizeOf()(*object));
    if (i < 0) {
      delete object;
      return;
    }
    engines_[static_cast<size_t>(i)]->returnMessage(object);
  }

  // The size classes, ascending, and the objects each engine counts.
  std::vector<int> sizeClasses() const {
    Guard<NonReentrantMutex> g(lock_);
    return sizes_;
  }
  int32_t createdCount(size_t sizeClass) const {
    Guard<NonReentrantMutex> g(lock_);
    return sizeClass < engines_.size() ? engines_[sizeClass]->totalCount() : 0;
  }
  unsigned long initialSize() const { return initialSize_; }
  unsigned long increment() const { return increment_; }

 private:
  // Index of the first class of at least `size` bytes, or -1.
  int classFor(int size) const {
    for (size_t i = 0; i < sizes_.size(); ++i)
      if (sizes_[i] >= size) return static_cast<int>(i);
    return -1;
  }

  mutable NonReentrantMutex lock_;
  std::vector<int> sizes_;
  std::vector<std::unique_ptr<Engine>> engines_;
  unsigned long initialSize_ = 0;
  unsigned long increment_ = 0;
  bool initialized_ = false;
};

}  // namespace support
}  // namespace qmx
