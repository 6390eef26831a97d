// Intrusive chained hash table over doubly linked buckets. Elements of type T
// carry a link of type Link and their own key of type K; an element in hand is
// removed in constant time. Hash and key comparison come from the owner. The
// table never grows on its own: owners call resize() at their own threshold.
//
// Each element stands in bucket (hash of its key) mod size, both taken as
// unsigned 32-bit numbers. Iteration order: buckets in ascending index, each
// from the front (the most recently added element first).
//
// The table owns its bucket array, never its elements (except through
// removeAllAndDestroy). No locking; the owner serialises access.
#pragma once

#include <cstdint>
#include <new>

#include "foundation/Util/Struct/KVTDLinkList.h"
#include "foundation/Util/Struct/KVTPrime.h"

template <class K, class T, class Link>
class KVTDLinkHashTableIterator;

template <class K, class T, class Link>
class KVTDLinkHashTable {
 public:
  using Bucket = KVTLiteDLinkList<T, Link>;
  using HashKeyFn = uint32_t (*)(const K*);
  using CompareFn = bool (*)(const K*, const T*);
  using HashObjectFn = uint32_t (*)(const T*);
  using MutHashKeyFn = uint32_t (*)(K*);
  using MutCompareFn = bool (*)(K*, T*);
  using MutHashObjectFn = uint32_t (*)(T*);

  // `hashObject` (the hash of an element's key) may be null; such a table
  // cannot be resized.
  KVTDLinkHashTable(int size, HashKeyFn hashKey, CompareFn compareKeyToObject,
                    HashObjectFn hashObject)
      : hashKey_(hashKey), compare_(compareKeyToObject), hashObject_(hashObject) {
    init(size);
  }
  // The same with functions that take non-const pointers.
  KVTDLinkHashTable(int size, MutHashKeyFn hashKey, MutCompareFn compareKeyToObject,
                    MutHashObjectFn hashObject)
      : mutHashKey_(hashKey), mutCompare_(compareKeyToObject), mutHashObject_(hashObject) {
    init(size);
  }
  // Frees the bucket array; the elements are unlinked, never destroyed.
  virtual ~KVTDLinkHashTable() { delete[] buckets_; }

  KVTDLinkHashTable(const KVTDLinkHashTable&) = delete;
  KVTDLinkHashTable& operator=(const KVTDLinkHashTable&) = delete;

  static int getPrimeNumber(int n) { return kvtGetPrimeNumber(n); }

  int size() const { return size_; }
  int count() const { return count_; }

  uint32_t hashOf(const K* key) const {
    return hashKey_ != nullptr ? hashKey_(key) : mutHashKey_(const_cast<K*>(key));
  }
  bool matches(const K* key, const T* element) const {
    return compare_ != nullptr ? compare_(key, element)
                               : mutCompare_(const_cast<K*>(key), const_cast<T*>(element));
  }
  bool canHashObjects() const { return hashObject_ != nullptr || mutHashObject_ != nullptr; }

  // Links `element` at the front of its key's bucket. Equal keys are not
  // checked: the newer element shadows the older one for get().
  void add(const K* key, T* element) {
    bucketFor(hashOf(key)).prependItem(element);
    ++count_;
  }

  // First element of bucket hash mod size whose key matches; null when none.
  // Callers pass hash = the hash of `key`.
  T* get(const K* key, uint32_t hash) const {
    const Bucket& b = bucketFor(hash);
    for (T* e = b.first(); e != nullptr; e = b.next(e)) {
      if (matches(key, e)) return e;
    }
    return nullptr;
  }

  // `element` must be in the table; it is unlinked, not destroyed.
  void remove(T* element) {
    KVTDList::unlink(Bucket::toLink(element));
    --count_;
  }

  void removeAll() {
    for (int i = 0; i < size_; ++i) buckets_[i].removeAll();
    count_ = 0;
  }

  void removeAllAndDestroy() {
    for (int i = 0; i < size_; ++i) buckets_[i].removeAllAndDestroy();
    count_ = 0;
  }

  // Rehashes into getPrimeNumber(size) buckets. Does nothing without a
  // hashObject function, or when the new bucket array cannot be obtained.
  // Elements sharing a new bucket may end in a different relative order, so
  // after a resize a key added twice may find the older element first.
  void resize(int size) {
    if (!canHashObjects()) return;
    int newSize = getPrimeNumber(size);
    Bucket* fresh = new (std::nothrow) Bucket[newSize];
    if (fresh == nullptr) return;
    Bucket* old = buckets_;
    int oldSize = size_;
    buckets_ = fresh;
    size_ = newSize;
    count_ = 0;
    for (int i = 0; i < oldSize; ++i) {
      while (T* e = old[i].first()) {
        old[i].removeItem(e);
        bucketFor(hashOfObject(e)).prependItem(e);
        ++count_;
      }
    }
    delete[] old;
  }

  // Identity test over every bucket (not key equality).
  bool expensiveHas(const T* element) const {
    if (size_ <= 0) return false;
    for (int i = 0; i < size_; ++i) {
      if (buckets_[i].hasItem(element)) return true;
    }
    return false;
  }

  int maxSearchLength() const {
    int longest = 0;
    for (int i = 0; i < size_; ++i) {
      int n = buckets_[i].KVTDList::count();
      if (n > longest) longest = n;
    }
    return longest;
  }

  // Mean 1-based place of the elements in their buckets; 0 when empty.
  float averageSearchLength() const {
    if (count_ <= 0) return 0.0f;
    int64_t sum = 0;
    for (int i = 0; i < size_; ++i) {
      int64_t n = buckets_[i].KVTDList::count();
      sum += n * (n + 1) / 2;
    }
    return static_cast<float>(sum) / static_cast<float>(count_);
  }

 private:
  friend class KVTDLinkHashTableIterator<K, T, Link>;

  void init(int size) {
    size_ = getPrimeNumber(size);
    buckets_ = new Bucket[size_];
  }
  uint32_t hashOfObject(const T* e) const {
    return hashObject_ != nullptr ? hashObject_(e) : mutHashObject_(const_cast<T*>(e));
  }
  Bucket& bucketFor(uint32_t hash) const { return buckets_[hash % static_cast<uint32_t>(size_)]; }

  int32_t size_ = 0;
  int32_t count_ = 0;
  Bucket* buckets_ = nullptr;
  HashKeyFn hashKey_ = nullptr;
  CompareFn compare_ = nullptr;
  HashObjectFn hashObject_ = nullptr;
  MutHashKeyFn mutHashKey_ = nullptr;
  MutCompareFn mutCompare_ = nullptr;
  MutHashObjectFn mutHashObject_ = nullptr;
};

// Walks a KVTDLinkHashTable and may remove elements as it goes:
//   for (it.start(); !it.off(); it.positionToNextObject()) if (drop) it.remove();
// or, to remove by key and stand at once on the following element,
//   it.remove(key) in place of positionToNextObject().
template <class K, class T, class Link>
class KVTDLinkHashTableIterator {
  using Table = KVTDLinkHashTable<K, T, Link>;
  using Bucket = typename Table::Bucket;

 public:
  KVTDLinkHashTableIterator() = default;
  explicit KVTDLinkHashTableIterator(Table& table) : table_(&table) {}

  void start() {
    bucket_ = table_->buckets_;
    lastBucket_ = table_->buckets_ + table_->size_ - 1;
    removed_ = 0;
    current_ = nullptr;
    nextInBucket_ = nullptr;
    for (; bucket_ <= lastBucket_; ++bucket_) {
      if (T* e = bucket_->first()) {
        enter(e);
        return;
      }
    }
  }

  void positionToNextObject() {
    removed_ = 0;
    if (nextInBucket_ != nullptr) {
      enter(nextInBucket_);
      return;
    }
    current_ = nullptr;
    while (bucket_ < lastBucket_) {
      ++bucket_;
      if (T* e = bucket_->first()) {
        enter(e);
        return;
      }
    }
  }
  void forth() { positionToNextObject(); }

  bool off() const { return current_ == nullptr; }
  T* item() const { return current_; }

  // Unlinks the current element (not destroyed); the next
  // positionToNextObject() continues with the element that followed it.
  void remove() {
    table_->remove(current_);
    removed_ = 1;
  }

  // Removes the element with `key`, which must be in the table, while the
  // walk goes on. When it is the current element the iterator first moves on
  // and then stands on the following element.
  void remove(const K* key) { removeElement(table_->get(key, table_->hashOf(key))); }

  // As remove(key) for an element found beforehand.
  void removeElement(T* element) {
    if (element == current_) {
      positionToNextObject();
    } else if (element == nextInBucket_) {
      nextInBucket_ = bucket_->next(nextInBucket_);
    }
    table_->remove(element);
  }

 private:
  void enter(T* e) {
    current_ = e;
    nextInBucket_ = bucket_->next(e);
  }

  Table* table_ = nullptr;
  Bucket* bucket_ = nullptr;
  Bucket* lastBucket_ = nullptr;
  T* current_ = nullptr;
  T* nextInBucket_ = nullptr;
  int16_t removed_ = 0;
};
