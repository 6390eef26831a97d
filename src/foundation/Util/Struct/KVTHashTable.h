// Map from K* to V* for objects that carry no link. Each entry is a
// KVTGenHash record kept in an inner KVTDLinkHashTable. The map owns its entry
// records; keys and items stay the caller's except in deleteContents and
// deleteContentsAndKeys.
//
// Keys compare with the equality operator of K; for K = const char (each key a
// zero-terminated string) the whole strings are compared.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/Util/Struct/KVTDLinkHashTable.h"

template <class K, class V>
struct KVTGenHash : KVTDLink0 {
  KVTGenHash(K* k, V* v) : key(k), item(v) {}
  K* key;
  V* item;
};

template <class K>
struct KVTHashKeyEqual {
  static bool equal(const K* a, const K* b) { return *a == *b; }
};
template <>
struct KVTHashKeyEqual<const char> {
  static bool equal(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
};
template <>
struct KVTHashKeyEqual<char> {
  static bool equal(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
};

template <class K, class V>
class KVTHashTableIterator;

template <class K, class V>
class KVTHashTable {
 public:
  using Entry = KVTGenHash<K, V>;
  using Inner = KVTDLinkHashTable<K, Entry, KVTDLink0>;
  using HashFn = uint32_t (*)(const K*);

  KVTHashTable(HashFn hashFunction, int size)
      : table_(new Inner(size, hashFunction, &KVTHashTable::compareKeyToObject, nullptr)),
        hashFunction_(hashFunction) {}

  // Sized by the source's entry count (not its bucket count); every source
  // entry is put again in the source's iteration order. Keys and items are
  // shared with the source, not copied.
  KVTHashTable(const KVTHashTable& other)
      : table_(new Inner(other.count(), other.hashFunction_, &KVTHashTable::compareKeyToObject,
                         nullptr)),
        hashFunction_(other.hashFunction_) {
    KVTDLinkHashTableIterator<K, Entry, KVTDLink0> it(*other.table_);
    for (it.start(); !it.off(); it.forth()) put(it.item()->item, it.item()->key);
  }
  KVTHashTable& operator=(const KVTHashTable&) = delete;

  // Frees the entry records still in the table (never keys or items), then
  // the inner table.
  ~KVTHashTable() {
    table_->removeAllAndDestroy();
    delete table_;
  }

  // Item first, key second. An equal key already present is not replaced: the
  // newer entry shadows it until it is removed itself.
  void put(V* item, K* key) { table_->add(key, new Entry(key, item)); }

  V* item(K* key) const {
    Entry* e = find(key);
    return e == nullptr ? nullptr : e->item;
  }
  bool hasKey(K* key) const { return find(key) != nullptr; }
  // Pointer identity: an equal but distinct object is not found.
  bool hasItem(V* item) const {
    KVTDLinkHashTableIterator<K, Entry, KVTDLink0> it(*table_);
    for (it.start(); !it.off(); it.forth()) {
      if (it.item()->item == item) return true;
    }
    return false;
  }

  // Unlinks and frees the first entry whose key equals; nothing when none.
  void remove(K* key) {
    Entry* e = find(key);
    if (e == nullptr) return;
    table_->remove(e);
    delete e;
  }

  int count() const { return table_->count(); }
  int size() const { return table_->size(); }

  // Moves every entry, in iteration order, to the front of its bucket in a new
  // inner table of getPrimeNumber(size) buckets. Shrinking is allowed.
  void resize(int size) {
    Inner* fresh = new Inner(size, hashFunction_, &KVTHashTable::compareKeyToObject, nullptr);
    KVTDLinkHashTableIterator<K, Entry, KVTDLink0> it(*table_);
    for (it.start(); !it.off(); it.forth()) {
      Entry* e = it.item();
      it.remove();
      fresh->add(e->key, e);
    }
    delete table_;
    table_ = fresh;
  }

  // Deletes every item (keys stay the caller's); the table ends empty.
  void deleteContents() { deleteAll(false); }
  // Deletes every item and then its key.
  void deleteContentsAndKeys() { deleteAll(true); }

  int maxSearchLength() const { return table_->maxSearchLength(); }
  float averageSearchLength() const { return table_->averageSearchLength(); }

  static bool compareKeyToObject(const K* key, const Entry* entry) {
    return KVTHashKeyEqual<K>::equal(key, entry->key);
  }

  // A new, unstarted iterator over the inner table; the caller deletes it.
  KVTDLinkHashTableIterator<K, Entry, KVTDLink0>* newIterator() const {
    return new KVTDLinkHashTableIterator<K, Entry, KVTDLink0>(*table_);
  }

 private:
  friend class KVTHashTableIterator<K, V>;

  Entry* find(const K* key) const { return table_->get(key, hashFunction_(key)); }

  void deleteAll(bool keysToo) {
    KVTDLinkHashTableIterator<K, Entry, KVTDLink0> it(*table_);
    it.start();
    while (!it.off()) {
      Entry* e = it.item();
      it.forth();
      K* key = e->key;
      V* item = e->item;
      // Removal by key takes the first matching entry; with shadowed keys that
      // is the newer one, and the walk still reaches every entry.
      remove(key);
      delete item;
      if (keysToo) delete key;
    }
  }

  Inner* table_;
  HashFn hashFunction_;
};

template <class K, class V>
class KVTHashTableIterator {
  using Table = KVTHashTable<K, V>;
  using Inner = KVTDLinkHashTableIterator<K, typename Table::Entry, KVTDLink0>;

 public:
  explicit KVTHashTableIterator(const Table& table)
      : container_(&table), iterator_(new Inner(*table.table_)) {}
  ~KVTHashTableIterator() { delete iterator_; }

  KVTHashTableIterator(const KVTHashTableIterator&) = delete;
  KVTHashTableIterator& operator=(const KVTHashTableIterator&) = delete;

  const Table& container() const { return *container_; }

  void start() { iterator_->start(); }
  void forth() { iterator_->positionToNextObject(); }
  bool off() const { return iterator_->off(); }
  K* currentKey() const { return iterator_->item()->key; }
  V* currentItem() const { return iterator_->item()->item; }

  // Removes the entry with `key` (which must be present) and frees its
  // record; after remove(currentKey()) the iterator already stands on the
  // entry that followed.
  void remove(K* key) {
    typename Table::Entry* e = container_->find(key);
    iterator_->removeElement(e);
    delete e;
  }

  void reset(const Table& table) {
    container_ = &table;
    delete iterator_;
    iterator_ = new Inner(*table.table_);
  }

 private:
  const Table* container_;
  Inner* iterator_;
};
