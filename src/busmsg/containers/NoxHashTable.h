// Chained hash table driven by caller functions. Does not own its items
// (freeFunc, when given, is called for the items left at destruction).
#pragma once

#include <cstdio>

namespace qmx {
namespace nox {

class NoxHashTable {
 public:
  using HashFunc = int (*)(int size, const void* key);
  using EqualFunc = bool (*)(const void* item, const void* key);
  using PrintFunc = void (*)(int bucket, void* item, FILE* fp);
  using ItemFunc = void (*)(void* item);

  NoxHashTable(int size, HashFunc hashFunc, EqualFunc equalFunc);
  NoxHashTable(int size, HashFunc hashFunc, EqualFunc equalFunc, PrintFunc printFunc,
               ItemFunc listFunc, ItemFunc freeFunc);
  ~NoxHashTable();
  NoxHashTable(const NoxHashTable&) = delete;
  NoxHashTable& operator=(const NoxHashTable&) = delete;

  // Puts the item at the front of its key's chain.
  void AddItem(void* item, const void* key);
  // The first item of the key's chain matching the key, or null; with
  // `remove` its node is unlinked (the item itself is not freed).
  void* RetrieveDelItem(const void* key, bool remove);
  // listFunc for every item, bucket by bucket, chains from the front.
  void ListItems();
  void Print(FILE* fp);

  HashFunc hashFunc;
  EqualFunc equalFunc;
  PrintFunc printFunc;
  ItemFunc listFunc;
  ItemFunc freeFunc;

 private:
  struct Node {
    void* item;
    Node* next;
  };
  int bucketOf(const void* key) const;

  Node** buckets_;
  int size_;
};

}  // namespace nox
}  // namespace qmx
