#include "busmsg/containers/NoxHashTable.h"

namespace qmx {
namespace nox {

NoxHashTable::NoxHashTable(int size, HashFunc h, EqualFunc e)
    : NoxHashTable(size, h, e, nullptr, nullptr, nullptr) {}

NoxHashTable::NoxHashTable(int size, HashFunc h, EqualFunc e, PrintFunc p, ItemFunc l, ItemFunc f)
    : hashFunc(h), equalFunc(e), printFunc(p), listFunc(l), freeFunc(f) {
  size_ = size > 0 ? size : 1;
  buckets_ = new Node*[static_cast<size_t>(size_)]();
}

NoxHashTable::~NoxHashTable() {
  for (int i = 0; i < size_; ++i) {
    for (Node* n = buckets_[i]; n;) {
      Node* next = n->next;
      if (freeFunc) freeFunc(n->item);
      delete n;
      n = next;
    }
  }
  delete[] buckets_;
}

int NoxHashTable::bucketOf(const void* key) const {
  int b = hashFunc ? hashFunc(size_, key) : 0;
  return (b < 0 || b >= size_) ? 0 : b;
}

void NoxHashTable::AddItem(void* item, const void* key) {
  int b = bucketOf(key);
  buckets_[b] = new Node{item, buckets_[b]};
}

void* NoxHashTable::RetrieveDelItem(const void* key, bool remove) {
  int b = bucketOf(key);
  for (Node** link = &buckets_[b]; *link; link = &(*link)->next) {
    Node* n = *link;
    if (equalFunc && equalFunc(n->item, key)) {
      void* item = n->item;
      if (remove) {
        *link = n->next;
        delete n;
      }
      return item;
    }
  }
  return nullptr;
}

void NoxHashTable::ListItems() {
  if (!listFunc) return;
  for (int i = 0; i < size_; ++i)
    for (Node* n = buckets_[i]; n; n = n->next) listFunc(n->item);
}

void NoxHashTable::Print(FILE* fp) {
  if (!fp) return;
  fprintf(fp, "**************** Hash Table ************************\n");
  for (int i = 0; i < size_; ++i) {
    int count = 0;
    for (Node* n = buckets_[i]; n; n = n->next) ++count;
    fprintf(fp, "Hash Index (%3d) has %3d entries\n", i, count);
    if (printFunc)
      for (Node* n = buckets_[i]; n; n = n->next) printFunc(i, n->item, fp);
  }
  fprintf(fp, "****************************************************\n");
}

}  // namespace nox
}  // namespace qmx
