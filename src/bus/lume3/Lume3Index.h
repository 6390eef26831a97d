// A flat index of pointers under a 64-bit hash: open addressing with linear
// probing, the hash kept beside each entry, and deletion by shifting the
// entries behind back into place (no tombstones). The table's subject index
// and its set of live handles use it: one hash and one probe run per
// look-up or insertion, and no allocation per entry (the slot array grows
// by doubling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace qmx {
namespace nox {

// Slot arrays of indexes that grew or went, kept for the next index that
// needs one of the same size. A table made again (after a reconnection, or
// one after another in a process) then reuses memory the process has
// touched already instead of taking fresh pages at every doubling, which is
// most of the cost of tens of thousands of subscribes. At most two arrays of
// each size and kKeptBytes in all are kept.
class Lume3SlotArrays {
 public:
  static constexpr size_t kKeptBytes = size_t{32} << 20;

  // Memory for an array of `bytes`.
  static void* Take(size_t bytes) {
    void* p = nullptr;
    {
      Kept& k = Get();
      std::lock_guard<std::mutex> lock(k.mutex);
      for (size_t i = 0; i < k.arrays.size(); ++i)
        if (k.arrays[i].bytes == bytes) {
          p = k.arrays[i].p;
          k.arrays[i] = k.arrays.back();
          k.arrays.pop_back();
          k.total -= bytes;
          break;
        }
    }
    return p ? p : ::operator new(bytes);
  }

  static void Give(void* p, size_t bytes) {
    if (!p) return;
    {
      Kept& k = Get();
      std::lock_guard<std::mutex> lock(k.mutex);
      int same = 0;
      for (const Array& a : k.arrays) same += a.bytes == bytes;
      if (same < 2 && k.total + bytes <= kKeptBytes) {
        k.arrays.push_back(Array{p, bytes});
        k.total += bytes;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  struct Array {
    void* p;
    size_t bytes;
  };
  struct Kept {
    std::mutex mutex;
    std::vector<Array> arrays;
    size_t total = 0;
  };
  static Kept& Get() {
    // Never destroyed: indexes may go in other static destructors.
    static Kept* kept = new Kept;
    return *kept;
  }
};

template <typename T>
class Lume3Index {
 public:
  Lume3Index() = default;
  ~Lume3Index() { Clear(); }
  Lume3Index(const Lume3Index&) = delete;
  Lume3Index& operator=(const Lume3Index&) = delete;

  // The entry `eq` accepts among those stored under `hash`, or null.
  template <typename Eq>
  T* Find(uint64_t hash, Eq eq) const {
    if (count_ == 0) return nullptr;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.entry) return nullptr;
      if (s.hash == hash && eq(s.entry)) return s.entry;
    }
  }

  // The slot of the entry `eq` accepts under `hash`, or else of the free
  // slot where Place stores a new one: one probe run for a look-up followed
  // by an insertion. The slot number holds until the index next changes.
  template <typename Eq>
  size_t FindOrSlot(uint64_t hash, Eq eq) {
    if ((count_ + 1) * 2 > size_) Grow();
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.entry || (s.hash == hash && eq(s.entry))) return i;
    }
  }
  // The entry in slot i, or null when it is free.
  T* At(size_t i) const { return slots_[i].entry; }
  // Stores `entry` under `hash` in the free slot i that FindOrSlot gave.
  void Place(size_t i, uint64_t hash, T* entry) {
    slots_[i].hash = hash;
    slots_[i].entry = entry;
    ++count_;
  }

  // Stores `entry` under `hash` in place of the entry `eq` accepts, if any;
  // returns the entry it replaced, or null.
  template <typename Eq>
  T* Put(uint64_t hash, T* entry, Eq eq) {
    if ((count_ + 1) * 2 > size_) Grow();
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.entry) {
        s.hash = hash;
        s.entry = entry;
        ++count_;
        return nullptr;
      }
      if (s.hash == hash && eq(s.entry)) {
        T* old = s.entry;
        s.entry = entry;
        return old;
      }
    }
  }

  // Removes the entry `eq` accepts under `hash`; false when there is none.
  template <typename Eq>
  bool Erase(uint64_t hash, Eq eq) {
    if (count_ == 0) return false;
    size_t i = hash & mask_;
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].entry) return false;
      if (slots_[i].hash == hash && eq(slots_[i].entry)) break;
    }
    // Entries after the hole move back into it when their home slot does
    // not lie between the hole and them (cyclically).
    for (size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (!s.entry) break;
      const size_t home = s.hash & mask_;
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = s;
        i = j;
      }
    }
    slots_[i] = Slot{};
    --count_;
    return true;
  }

  size_t Size() const { return count_; }

  // The entries, in no particular order.
  std::vector<T*> Entries() const {
    std::vector<T*> out;
    out.reserve(count_);
    for (size_t i = 0; i < size_; ++i)
      if (slots_[i].entry) out.push_back(slots_[i].entry);
    return out;
  }

  void Clear() {
    Lume3SlotArrays::Give(slots_, size_ * sizeof(Slot));
    slots_ = nullptr;
    size_ = 0;
    mask_ = 0;
    count_ = 0;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    T* entry = nullptr;  // null: the slot is free
  };

  void Grow() {
    Slot* old = slots_;
    const size_t oldSize = size_;
    size_ = oldSize ? oldSize * 2 : 16;
    slots_ = static_cast<Slot*>(Lume3SlotArrays::Take(size_ * sizeof(Slot)));
    std::uninitialized_value_construct_n(slots_, size_);  // all free
    mask_ = size_ - 1;
    for (size_t k = 0; k < oldSize; ++k) {
      const Slot& s = old[k];
      if (!s.entry) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].entry) i = (i + 1) & mask_;
      slots_[i] = s;
    }
    Lume3SlotArrays::Give(old, oldSize * sizeof(Slot));
  }

  Slot* slots_ = nullptr;
  size_t size_ = 0;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// The hash of a pointer's value for the index. Objects made one after
// another (subscriber nodes cut from one slab) keep their order: within each
// 64 KB of addresses the hash is the address in 16-byte steps from a base
// mixed from the higher bits, so a run of new handles fills neighbouring
// slots instead of one random cache line each, and the regions still spread
// over the whole table.
inline uint64_t Lume3PointerHash(const void* p) {
  const uint64_t a = reinterpret_cast<uintptr_t>(p);
  uint64_t x = a >> 16;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x + (a >> 4);
}

}  // namespace nox
}  // namespace qmx
