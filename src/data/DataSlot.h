// DataSlot: storage in which any value class of the data model can live, one
// at a time. It starts holding a NoData; emplace() destroys the value it holds
// (by its real class, through the virtual destructor) and constructs another
// in the same storage, so changing a payload's class allocates nothing.
//
// Every class constructed in a slot is checked at compile time to fit its
// size and alignment (emplace, and the list in DataSlot.cpp). A value class
// that outgrows the slot fails the build: raise kSize.
//
// A slot is never empty: when a constructor throws inside emplace(), the slot
// holds a new NoData(false) before the exception leaves.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "data/Data.h"
#include "data/NoData.h"

namespace qmx {
namespace data {

class DataSlot {
 public:
  // Room for the largest value class (a map with two set-definition
  // databases of about 1.4 KiB each).
  static constexpr std::size_t kSize = 4096;
  static constexpr std::size_t kAlign = alignof(std::max_align_t);

  template <class T>
  static constexpr bool fits() {
    return std::is_base_of<common::Data, T>::value && sizeof(T) <= kSize && alignof(T) <= kAlign;
  }

  explicit DataSlot(bool copyMode) {
    _current = ::new (static_cast<void*>(_storage)) NoData(copyMode);
  }
  ~DataSlot() { _current->~Data(); }
  DataSlot(const DataSlot&) = delete;
  DataSlot& operator=(const DataSlot&) = delete;

  common::Data& get() { return *_current; }
  const common::Data& get() const { return *_current; }

  // The value held, as T; null unless it was constructed as T (or a class
  // derived from it).
  template <class T>
  T* as() {
    return dynamic_cast<T*>(_current);
  }
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(_current);
  }

  // Destroys the value held and constructs a T from `args` in its place.
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    static_assert(fits<T>(), "value class does not fit a DataSlot");
    _current->~Data();
    _current = nullptr;
    try {
      T* made = ::new (static_cast<void*>(_storage)) T(std::forward<Args>(args)...);
      _current = made;
      return *made;
    } catch (...) {
      _current = ::new (static_cast<void*>(_storage)) NoData(false);
      throw;
    }
  }

 private:
  alignas(kAlign) unsigned char _storage[kSize];
  common::Data* _current;
};

}  // namespace data
}  // namespace qmx
