// A flat index of pointers under a 64-bit hash: open addressing with linear
// probing, the hash kept beside each entry, and deletion by shifting the
// entries behind back into place (no tombstones). The table's subject index
// and its set of live handles use it: one hash and one probe run per
// look-up or insertion, and no allocation per entry (the slot array grows
// by doubling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qmx {
namespace nox {

template <typename T>
class Lume3Index {
 public:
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
    if ((count_ + 1) * 2 > slots_.size()) Grow();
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
    if ((count_ + 1) * 2 > slots_.size()) Grow();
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
    for (const Slot& s : slots_)
      if (s.entry) out.push_back(s.entry);
    return out;
  }

  void Clear() {
    slots_.clear();
    mask_ = 0;
    count_ = 0;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    T* entry = nullptr;  // null: the slot is free
  };

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(old.empty() ? 16 : old.size() * 2);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.entry) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].entry) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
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
