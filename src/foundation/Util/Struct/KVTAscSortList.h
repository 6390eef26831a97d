// Doubly linked list kept in ascending order of a key of its elements.
// Elements with equal keys stay in the order in which they were added.
#pragma once

#include "foundation/Util/Struct/KVTDLinkList.h"

// Default order: `*a < *b`.
template <class T>
struct KVTAscSortLess {
  bool operator()(const T* a, const T* b) const { return *a < *b; }
};

template <class T, class Link, class Less = KVTAscSortLess<T>>
class KVTAscSortList : public KVTTypedDList<T, Link> {
  using Base = KVTTypedDList<T, Link>;

 public:
  KVTAscSortList() = default;

  // Walks from the head and inserts before the first element whose key is
  // strictly greater, or at the tail.
  void extend(T* item) {
    for (KVTDLink* l = this->firstLink(); l != nullptr; l = this->nextLink(l)) {
      if (Less()(item, Base::toItem(l))) {
        KVTDList::linkBefore(l, Base::toLink(item));
        return;
      }
    }
    this->appendLink(Base::toLink(item));
  }

  // Walks from the tail and inserts after the first element whose key is not
  // greater, or at the head. Gives the same order as extend(); cheaper when
  // new keys tend to be large.
  void extendFromBehind(T* item) {
    for (KVTDLink* l = this->lastLink(); l != nullptr; l = this->prevLink(l)) {
      if (!Less()(item, Base::toItem(l))) {
        KVTDList::linkAfter(l, Base::toLink(item));
        return;
      }
    }
    this->prependLink(Base::toLink(item));
  }

  // The same order again, walking from both ends at once, a step from each
  // in turn: the cost is the distance to the nearer end. A timer list of
  // tens of thousands of long timers (one per item) takes a short one
  // (near the head) as cheaply as another long one (near the tail).
  void extendFromEitherEnd(T* item) {
    KVTDLink* front = this->firstLink();
    KVTDLink* back = this->lastLink();
    while (front != nullptr) {
      // Before the first element greater than the item ...
      if (Less()(item, Base::toItem(front))) {
        KVTDList::linkBefore(front, Base::toLink(item));
        return;
      }
      // ... which is also just after the last one not greater.
      if (!Less()(item, Base::toItem(back))) {
        KVTDList::linkAfter(back, Base::toLink(item));
        return;
      }
      if (front == back) break;
      front = this->nextLink(front);
      if (front == back) break;
      back = this->prevLink(back);
    }
    // The walks met: every element looked at from the head is not greater
    // and every one from the tail is, so the item goes between them. With
    // one element left unlooked at by one side, look at it once more.
    if (front == nullptr) {
      this->appendLink(Base::toLink(item));
    } else if (Less()(item, Base::toItem(front))) {
      KVTDList::linkBefore(front, Base::toLink(item));
    } else {
      KVTDList::linkAfter(front, Base::toLink(item));
    }
  }

  void removeItem(T* item) { KVTDList::unlink(Base::toLink(item)); }

  // Unlinks and deletes every element.
  void deleteContents() {
    while (T* item = this->first()) {
      removeItem(item);
      delete item;
    }
  }
  // Unlinks every element without destroying it.
  void wipeOut() { KVTDList::removeAll(); }
};
