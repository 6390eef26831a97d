#include "foundation/Util/Struct/KVTDList.h"

void KVTDList::removeAll() {
  KVTDLink* l = next;
  while (l != this) {
    KVTDLink* following = l->next;
    l->next = l->prev = nullptr;
    l = following;
  }
  next = prev = this;
}

int KVTDList::count() const {
  int n = 0;
  for (const KVTDLink* l = next; l != this; l = l->next) ++n;
  return n;
}

void KVTDList::append(KVTDList* other) {
  if (other->isEmpty()) return;
  KVTDLink* first = other->next;
  KVTDLink* last = other->prev;
  first->prev = prev;
  prev->next = first;
  last->next = this;
  prev = last;
  other->next = other->prev = other;
}

void KVTDList::prepend(KVTDList* other) {
  if (other->isEmpty()) return;
  KVTDLink* first = other->next;
  KVTDLink* last = other->prev;
  last->next = next;
  next->prev = last;
  first->prev = this;
  next = first;
  other->next = other->prev = other;
}

void KVTDList::split(KVTDLink* at, KVTDList* other) {
  KVTDLink* before = at->prev;
  KVTDLink* last = prev;
  // The tail from `at` becomes `other`'s whole circle.
  other->next = at;
  other->prev = last;
  at->prev = other;
  last->next = other;
  // This list now ends with the element that stood before `at`.
  before->next = this;
  prev = before;
}

bool KVTDList::has(const KVTDLink* link) const {
  for (const KVTDLink* l = next; l != this; l = l->next) {
    if (l == link) return true;
  }
  return false;
}
