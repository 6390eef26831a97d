#include "foundation/Util/Struct/KVTSList.h"

namespace {

int kvt__chainCount(const KVTSLink* l) {
  int n = 0;
  for (; l != nullptr; l = l->next) ++n;
  return n;
}

bool kvt__chainHas(const KVTSLink* l, const KVTSLink* link) {
  for (; l != nullptr; l = l->next) {
    if (l == link) return true;
  }
  return false;
}

// Unlinks `link` from the chain starting at `*first`; returns its predecessor
// (null when it was the first).
KVTSLink* kvt__chainRemove(KVTSLink** first, KVTSLink* link) {
  if (*first == link) {
    *first = link->next;
    return nullptr;
  }
  KVTSLink* pred = *first;
  while (pred != nullptr && pred->next != link) pred = pred->next;
  if (pred != nullptr) pred->next = link->next;
  return pred;
}

}  // namespace

int KVTSList::count() const { return kvt__chainCount(first); }

bool KVTSList::has(const KVTSLink* link) const { return kvt__chainHas(first, link); }

void KVTSList::append(KVTSList* other) {
  if (other->first == nullptr) return;
  if (first == nullptr) {
    first = other->first;
  } else {
    last->next = other->first;
  }
  last = other->last;
  other->first = other->last = nullptr;
}

void KVTSList::prepend(KVTSList* other) {
  other->append(this);
  append(other);
}

void KVTSList::remove(KVTSLink* link) {
  bool wasFirst = first == link;
  KVTSLink* pred = kvt__chainRemove(&first, link);
  if (wasFirst) {
    if (first == nullptr) last = nullptr;
  } else if (last == link) {
    last = pred;
  }
}

void KVTSList::appendLink(KVTSLink* l) {
  l->next = nullptr;
  if (first == nullptr) {
    first = l;
  } else {
    last->next = l;
  }
  last = l;
}

void KVTSList::prependLink(KVTSLink* l) {
  l->next = first;
  first = l;
  if (last == nullptr) last = l;
}

int KVTHSList::count() const { return kvt__chainCount(first); }

bool KVTHSList::has(const KVTSLink* link) const { return kvt__chainHas(first, link); }

void KVTHSList::remove(KVTSLink* link) { kvt__chainRemove(&first, link); }

KVTSLink* KVTHSList::last() const {
  KVTSLink* l = first;
  if (l == nullptr) return nullptr;
  while (l->next != nullptr) l = l->next;
  return l;
}

void KVTHSList::append(KVTHSList* other) {
  if (other->first == nullptr) return;
  KVTSLink* tail = last();
  if (tail == nullptr) {
    first = other->first;
  } else {
    tail->next = other->first;
  }
  other->first = nullptr;
}

void KVTHSList::prepend(KVTHSList* other) {
  other->append(this);
  append(other);
}

void KVTHSList::appendLink(KVTSLink* l) {
  l->next = nullptr;
  KVTSLink* tail = last();
  if (tail == nullptr) {
    first = l;
  } else {
    tail->next = l;
  }
}
