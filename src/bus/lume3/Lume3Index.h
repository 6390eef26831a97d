// A flat index of pointers under a 64-bit hash: open addressing with linear
// probing over small slots (a tag byte of the hash and the entry's place in
// an array of the entries with their hashes), and deletion by shifting the
// slots behind back into place (no tombstones). The table's subject index
// and its set of live handles use it: one hash and one probe run per
// look-up or insertion, and no allocation per entry (the slot array grows
// by doubling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
    const uint8_t tag = TagOf(hash);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const uint8_t t = tags_[i];
      if (t == kFree) return nullptr;
      if (t == tag && Matches(i, hash, eq)) return entries_[order_[i]].entry;
    }
  }

  // The slot of the entry `eq` accepts under `hash`, or else of the free
  // slot where Place stores a new one: one probe run for a look-up followed
  // by an insertion. The slot number holds until the index next changes.
  template <typename Eq>
  size_t FindOrSlot(uint64_t hash, Eq eq) {
    if ((count_ + 1) * 2 > size_) Grow();
    const uint8_t tag = TagOf(hash);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const uint8_t t = tags_[i];
      if (t == kFree || (t == tag && Matches(i, hash, eq))) return i;
    }
  }
  // Asks for the cache lines that a look-up or insertion under `hash` reads
  // and writes first, so that they come while the caller does other work.
  void Prefetch(uint64_t hash) const {
    if (size_ == 0) return;
    const size_t i = hash & mask_;
    __builtin_prefetch(tags_ + i, 1, 3);
    __builtin_prefetch(order_ + i, 1, 3);
  }

  // The entry in slot i, or null when it is free.
  T* At(size_t i) const { return tags_[i] == kFree ? nullptr : entries_[order_[i]].entry; }
  // Stores `entry` under `hash` in the free slot i that FindOrSlot gave.
  void Place(size_t i, uint64_t hash, T* entry) {
    entries_[count_] = Entry{hash, entry};
    order_[i] = static_cast<uint32_t>(count_);
    tags_[i] = TagOf(hash);
    ++count_;
  }

  // Stores `entry` under `hash` in place of the entry `eq` accepts, if any;
  // returns the entry it replaced, or null.
  template <typename Eq>
  T* Put(uint64_t hash, T* entry, Eq eq) {
    const size_t i = FindOrSlot(hash, eq);
    if (tags_[i] == kFree) {
      Place(i, hash, entry);
      return nullptr;
    }
    Entry& e = entries_[order_[i]];
    T* old = e.entry;
    e.entry = entry;
    return old;
  }

  // Removes the entry `eq` accepts under `hash`; false when there is none.
  template <typename Eq>
  bool Erase(uint64_t hash, Eq eq) {
    if (count_ == 0) return false;
    const uint8_t tag = TagOf(hash);
    size_t i = hash & mask_;
    for (;; i = (i + 1) & mask_) {
      const uint8_t t = tags_[i];
      if (t == kFree) return false;
      if (t == tag && Matches(i, hash, eq)) break;
    }
    const uint32_t gone = order_[i];
    // Slots after the hole move back into it when their home slot does not
    // lie between the hole and them (cyclically).
    for (size_t j = (i + 1) & mask_; tags_[j] != kFree; j = (j + 1) & mask_) {
      const size_t home = entries_[order_[j]].hash & mask_;
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        tags_[i] = tags_[j];
        order_[i] = order_[j];
        i = j;
      }
    }
    tags_[i] = kFree;
    // The last entry moves into the gap of the entry array; its slot, found
    // under its hash, follows it.
    const uint32_t last = static_cast<uint32_t>(count_ - 1);
    if (gone != last) {
      entries_[gone] = entries_[last];
      size_t j = entries_[gone].hash & mask_;
      while (tags_[j] == kFree || order_[j] != last) j = (j + 1) & mask_;
      order_[j] = gone;
    }
    --count_;
    return true;
  }

  size_t Size() const { return count_; }

  // The entries, in no particular order.
  std::vector<T*> Entries() const {
    std::vector<T*> out;
    out.reserve(count_);
    for (size_t k = 0; k < count_; ++k) out.push_back(entries_[k].entry);
    return out;
  }

  void Clear() {
    Lume3SlotArrays::Give(entries_, size_ * kSlotBytes);
    entries_ = nullptr;
    order_ = nullptr;
    tags_ = nullptr;
    size_ = 0;
    mask_ = 0;
    count_ = 0;
  }

 private:
  // The entries with their hashes lie in the order they came, in an array
  // of their own; the probed slots hold a tag byte and the entry's place in
  // that array. A tag is 0 for a free slot, else the hash's top seven bits
  // with the high bit set. The slots take 5 bytes each and stay in cache
  // where pairs of hash and pointer would not: a new entry's probe mostly
  // ends at a free tag read from cache, and the entry itself is written at
  // the end of its array, next to the one before. An entry is read only
  // where its tag agrees.
  struct Entry {
    uint64_t hash;
    T* entry;
  };
  static constexpr uint8_t kFree = 0;
  // Per slot: half an entry (at most half the slots are used), its place and
  // its tag. The places are 32-bit: more entries than that would not fit in
  // memory anyway.
  static constexpr size_t kSlotBytes = sizeof(Entry) / 2 + sizeof(uint32_t) + 1;
  static uint8_t TagOf(uint64_t hash) { return static_cast<uint8_t>(0x80 | (hash >> 57)); }

  template <typename Eq>
  bool Matches(size_t i, uint64_t hash, Eq& eq) const {
    const Entry& e = entries_[order_[i]];
    return e.hash == hash && eq(e.entry);
  }

  void Grow() {
    Entry* old = entries_;
    const size_t oldSize = size_;
    size_ = oldSize ? oldSize * 2 : 16;
    mask_ = size_ - 1;
    // One block: the entries, the places, the tags. Only the tags need
    // clearing; the entries keep their order.
    entries_ = static_cast<Entry*>(Lume3SlotArrays::Take(size_ * kSlotBytes));
    order_ = reinterpret_cast<uint32_t*>(entries_ + size_ / 2);
    tags_ = reinterpret_cast<uint8_t*>(order_ + size_);
    std::memset(tags_, kFree, size_);
    if (count_) std::memcpy(entries_, old, count_ * sizeof(Entry));
    for (size_t k = 0; k < count_; ++k) {
      size_t i = entries_[k].hash & mask_;
      while (tags_[i] != kFree) i = (i + 1) & mask_;
      tags_[i] = TagOf(entries_[k].hash);
      order_[i] = static_cast<uint32_t>(k);
    }
    Lume3SlotArrays::Give(old, oldSize * kSlotBytes);
  }

  Entry* entries_ = nullptr;  // the block's start
  uint32_t* order_ = nullptr;
  uint8_t* tags_ = nullptr;
  size_t size_ = 0;  // slots
  size_t mask_ = 0;
  size_t count_ = 0;
};

// The hash of a pointer's value for the index. Objects made one after
// another (subscriber nodes cut from one slab) keep their order within 256
// bytes of addresses: the four 64-byte steps of such a block take four
// slots in a row, in one cache line of slots, and the blocks lie at places
// mixed from the higher bits. A run of new handles then writes a quarter of
// a random line of slots each, and a probe meets runs of a few slots only
// (longer blocks would make a block whose home another took walk past it
// slot by slot). The address's low bits go into the top bits, which the
// slots keep as their tag, so the entries of one block differ there and a
// probe along them reads none of them.
inline uint64_t Lume3PointerHash(const void* p) {
  const uint64_t a = reinterpret_cast<uintptr_t>(p);
  uint64_t x = a >> 8;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return ((x << 2) | ((a >> 6) & 3)) ^ (a << 53);
}

}  // namespace nox
}  // namespace qmx
