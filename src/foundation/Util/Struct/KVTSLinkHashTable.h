// Intrusive chained hash table over singly linked buckets: one pointer per
// element and one per bucket. The three operations are class parameters,
// default-constructed and called as function objects:
//   HashKey:    uint32_t operator()(const K*) const
//   CompareKey: bool operator()(const K*, const T*) const  (the element's key equals)
//   HashObject: uint32_t operator()(const T*) const         (hash of the element's key)
// Link is KVTSLink or KVTSLink0, and T derives from it. Elements are removed
// by key or by walking; the table never owns them except in
// removeAllAndDestroy. Iteration order as for KVTDLinkHashTable.
#pragma once

#include <cstdint>
#include <new>

#include "foundation/Util/Struct/KVTPrime.h"
#include "foundation/Util/Struct/KVTSList.h"

template <class K, class T, class Link, class HashKey, class CompareKey, class HashObject>
class KVTSLinkHashTableIterator;

template <class K, class T, class Link, class HashKey, class CompareKey, class HashObject>
class KVTSLinkHashTable {
 public:
  // With `usePrime` false the size is taken as given; it must then be >= 1
  // (a smaller one is raised to 1).
  KVTSLinkHashTable(int size, bool usePrime) {
    size_ = chooseSize(size, usePrime);
    buckets_ = new KVTHSList[size_];
  }
  // Empties every bucket without touching the elements' links.
  virtual ~KVTSLinkHashTable() { delete[] buckets_; }

  KVTSLinkHashTable(const KVTSLinkHashTable&) = delete;
  KVTSLinkHashTable& operator=(const KVTSLinkHashTable&) = delete;

  static int getPrimeNumber(int n) { return kvtGetPrimeNumber(n); }
  static T* toItem(KVTSLink* l) {
    return l == nullptr ? nullptr : static_cast<T*>(static_cast<Link*>(l));
  }
  static Link* toLink(T* e) { return static_cast<Link*>(e); }

  int size() const { return size_; }
  int count() const { return count_; }

  void add(const K* key, T* element) {
    bucketFor(HashKey()(key)).prependLink(toLink(element));
    ++count_;
  }

  T* get(const K* key, uint32_t hash) const {
    for (KVTSLink* l = bucketFor(hash).first; l != nullptr; l = l->next) {
      if (CompareKey()(key, toItem(l))) return toItem(l);
    }
    return nullptr;
  }

  // Unlinks and returns the first element of bucket hash mod size whose key
  // matches (its own `next` keeps its old value); null, changing nothing,
  // when there is none.
  T* removeByKey(const K* key, uint32_t hash) {
    T* e = get(key, hash);
    if (e == nullptr) return nullptr;
    bucketFor(hash).remove(toLink(e));
    --count_;
    return e;
  }

  // `element` must be in the table; its bucket is found by HashObject.
  void remove(T* element) {
    bucketFor(HashObject()(element)).remove(toLink(element));
    --count_;
  }

  void removeAll() {
    for (int i = 0; i < size_; ++i) buckets_[i].removeAll();
    count_ = 0;
  }

  void removeAllAndDestroy() {
    for (int i = 0; i < size_; ++i) {
      while (KVTSLink* l = buckets_[i].first) {
        buckets_[i].first = l->next;
        delete toItem(l);
      }
    }
    count_ = 0;
  }

  // Rehashes with HashObject; nothing changes when no new bucket array can be
  // obtained.
  void resize(int size, bool usePrime) {
    int newSize = chooseSize(size, usePrime);
    KVTHSList* fresh = new (std::nothrow) KVTHSList[newSize];
    if (fresh == nullptr) return;
    KVTHSList* old = buckets_;
    int oldSize = size_;
    buckets_ = fresh;
    size_ = newSize;
    count_ = 0;
    for (int i = 0; i < oldSize; ++i) {
      while (KVTSLink* l = old[i].first) {
        old[i].first = l->next;
        bucketFor(HashObject()(toItem(l))).prependLink(l);
        ++count_;
      }
    }
    delete[] old;
  }

  bool expensiveHas(const T* element) const {
    if (size_ <= 0) return false;
    const KVTSLink* link = static_cast<const Link*>(element);
    for (int i = 0; i < size_; ++i) {
      if (buckets_[i].has(link)) return true;
    }
    return false;
  }

  int maxSearchLength() const {
    int longest = 0;
    for (int i = 0; i < size_; ++i) {
      int n = buckets_[i].count();
      if (n > longest) longest = n;
    }
    return longest;
  }

  float averageSearchLength() const {
    if (count_ <= 0) return 0.0f;
    int64_t sum = 0;
    for (int i = 0; i < size_; ++i) {
      int64_t n = buckets_[i].count();
      sum += n * (n + 1) / 2;
    }
    return static_cast<float>(sum) / static_cast<float>(count_);
  }

 private:
  friend class KVTSLinkHashTableIterator<K, T, Link, HashKey, CompareKey, HashObject>;

  static int chooseSize(int size, bool usePrime) {
    if (usePrime) return getPrimeNumber(size);
    return size < 1 ? 1 : size;
  }
  KVTHSList& bucketFor(uint32_t hash) const {
    return buckets_[hash % static_cast<uint32_t>(size_)];
  }

  int32_t size_ = 0;
  int32_t count_ = 0;
  KVTHSList* buckets_ = nullptr;
};

template <class K, class T, class Link, class HashKey, class CompareKey, class HashObject>
class KVTSLinkHashTableIterator {
  using Table = KVTSLinkHashTable<K, T, Link, HashKey, CompareKey, HashObject>;

 public:
  KVTSLinkHashTableIterator() = default;
  explicit KVTSLinkHashTableIterator(Table& table) : table_(&table) {}

  void start() {
    bucket_ = table_->buckets_;
    lastBucket_ = table_->buckets_ + table_->size_ - 1;
    removed_ = 0;
    current_ = nullptr;
    nextInBucket_ = nullptr;
    for (; bucket_ <= lastBucket_; ++bucket_) {
      if (bucket_->first != nullptr) {
        enter(bucket_->first);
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
      if (bucket_->first != nullptr) {
        enter(bucket_->first);
        return;
      }
    }
  }
  void forth() { positionToNextObject(); }

  bool off() const { return current_ == nullptr; }
  T* item() const { return current_; }

  // Unlinks the current element (found by walking its bucket).
  void remove() {
    bucket_->remove(Table::toLink(current_));
    --table_->count_;
    removed_ = 1;
  }

  // Removes the element with `key` (which must be present) while the walk
  // goes on; see KVTDLinkHashTableIterator::remove(key).
  void remove(const K* key) {
    uint32_t hash = HashKey()(key);
    T* element = table_->get(key, hash);
    if (element == current_) {
      positionToNextObject();
    } else if (element == nextInBucket_) {
      nextInBucket_ = Table::toItem(Table::toLink(nextInBucket_)->next);
    }
    table_->bucketFor(hash).remove(Table::toLink(element));
    --table_->count_;
  }

 private:
  void enter(KVTSLink* l) {
    current_ = Table::toItem(l);
    nextInBucket_ = Table::toItem(l->next);
  }
  void enter(T* e) { enter(static_cast<KVTSLink*>(Table::toLink(e))); }

  Table* table_ = nullptr;
  KVTHSList* bucket_ = nullptr;
  KVTHSList* lastBucket_ = nullptr;
  T* current_ = nullptr;
  T* nextInBucket_ = nullptr;
  int16_t removed_ = 0;
};
