// The two maps of login records: the entitlement library's user handle to
// the record (CVoskHandleMap), and the client's login handle to the record
// (CQmxHandleMap). Fixed chained hash tables of 4201 buckets; the key is not
// stored but read from the record. A key inserted twice is held twice; find
// and remove take the entry inserted last. No lock: the callers hold the
// entitlement layer's global lock.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace common {
class Handle;
}  // namespace common

namespace vosk {

class CVoskHandleInfo;

enum { kVoskHandleMapBuckets = 4201 };

// The bucket of a hash value: its magnitude as a signed 32-bit value, taken
// as unsigned, modulo the bucket count (so -2147483648 gives 3865).
inline int voskBucketOfHash(uint32_t h) {
  uint32_t magnitude = int32_t(h) < 0 ? uint32_t(0) - h : h;
  return int(magnitude % kVoskHandleMapBuckets);
}

// One-at-a-time hash of `n` bytes into a bucket. The state is a signed
// 32-bit value, so its right shifts propagate the sign; the bucket is the
// magnitude (as an unsigned 32-bit value) modulo the bucket count.
inline int voskHandleBucket(const uint8_t* bytes, size_t n) {
  uint32_t h = 0;
  auto sar = [](uint32_t v, int s) { return uint32_t(int32_t(v) >> s); };
  for (size_t i = 0; i < n; ++i) {
    h += bytes[i];
    h += h << 10;
    h ^= sar(h, 6);
  }
  h += h << 3;
  h ^= sar(h, 11);
  h += h << 15;
  return voskBucketOfHash(h);
}

template <class Key, Key (*KeyOf)(const CVoskHandleInfo&), int (*Hash)(Key)>
class CVoskHandleMapT {
 public:
  CVoskHandleMapT() = default;
  CVoskHandleMapT(const CVoskHandleMapT&) = delete;
  CVoskHandleMapT& operator=(const CVoskHandleMapT&) = delete;
  ~CVoskHandleMapT() {
    for (Node*& head : buckets_) {
      while (head) {
        Node* n = head;
        head = n->next;
        delete n;
      }
    }
  }

  static int makeKey(Key key) { return Hash(key); }
  int count() const { return count_; }

  void insert(Key key, const support::SmartPtr<CVoskHandleInfo>& info) {
    Node* n = new Node;
    n->info = info;
    Node*& head = buckets_[makeKey(key)];
    n->next = head;
    if (head) head->prev = n;
    head = n;
    ++count_;
  }
  // Removes the first matching entry from the head of its bucket.
  void remove(Key key) {
    Node*& head = buckets_[makeKey(key)];
    for (Node* n = head; n; n = n->next) {
      if (KeyOf(*n->info) != key) continue;
      if (n->prev) n->prev->next = n->next;
      else head = n->next;
      if (n->next) n->next->prev = n->prev;
      delete n;
      --count_;
      return;
    }
  }
  support::SmartPtr<CVoskHandleInfo> find(Key key) const {
    for (Node* n = buckets_[makeKey(key)]; n; n = n->next)
      if (KeyOf(*n->info) == key) return n->info;
    return support::SmartPtr<CVoskHandleInfo>();
  }

 private:
  struct Node {
    support::SmartPtr<CVoskHandleInfo> info;
    Node* prev = nullptr;
    Node* next = nullptr;
  };
  int count_ = 0;
  Node* buckets_[kVoskHandleMapBuckets] = {};
};

// The 4 bytes of the user handle, least significant first.
inline int voskUserHandleBucket(unsigned long key) {
  uint8_t b[4];
  uint32_t k = uint32_t(key);
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(k >> (8 * i));
  return voskHandleBucket(b, 4);
}
// The pointer widened to 64 bits, its 8 bytes least significant first.
inline int voskLoginHandleBucket(const common::Handle* key) {
  uint8_t b[8];
  uint64_t k = uint64_t(reinterpret_cast<uintptr_t>(key));
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(k >> (8 * i));
  return voskHandleBucket(b, 8);
}

}  // namespace vosk
}  // namespace qmx
