// Typed views of the circular doubly linked list, their iterators, and the
// sorted list. A list of T threaded through link type Link requires T to
// derive from Link; it converts T* to Link* and back by the base-class
// conversion, a null pointer staying null.
//
// No list owns its elements: only removeAndDestroy, removeAllAndDestroy (and
// KVTAscSortList::deleteContents) delete them. No list locks; the owner
// serialises access.
#pragma once

#include <cstdint>

#include "foundation/Util/Struct/KVTDList.h"

// Element-typed accessors shared by the doubly linked typed lists.
template <class T, class Link>
class KVTTypedDList : public KVTDList {
 public:
  static T* toItem(KVTDLink* l) {
    return l == nullptr ? nullptr : static_cast<T*>(static_cast<Link*>(l));
  }
  static Link* toLink(T* item) { return static_cast<Link*>(item); }
  static const Link* toLink(const T* item) { return static_cast<const Link*>(item); }

  // Elements, null at the ends.
  T* first() const { return toItem(firstLink()); }
  T* last() const { return toItem(lastLink()); }
  T* next(const T* item) const { return toItem(nextLink(toLink(item))); }
  T* prev(const T* item) const { return toItem(prevLink(toLink(item))); }

  bool hasItem(const T* item) const { return has(toLink(item)); }

  // First element for which `match` returns true; null when none.
  T* find(bool (*match)(void* userData, T* item), void* userData) const {
    for (KVTDLink* l = firstLink(); l != nullptr; l = nextLink(l)) {
      T* item = toItem(l);
      if (match(userData, item)) return item;
    }
    return nullptr;
  }

 protected:
  KVTTypedDList() = default;
};

// Doubly linked typed list without a kept count.
template <class T, class Link>
class KVTLiteDLinkList : public KVTTypedDList<T, Link> {
  using Base = KVTTypedDList<T, Link>;

 public:
  KVTLiteDLinkList() = default;

  void appendItem(T* item) { this->appendLink(Base::toLink(item)); }
  void prependItem(T* item) { this->prependLink(Base::toLink(item)); }
  void removeItem(T* item) { KVTDList::unlink(Base::toLink(item)); }

  void removeAndDestroy(T* item) {
    removeItem(item);
    delete item;
  }
  void removeAllAndDestroy() {
    while (T* item = this->first()) removeAndDestroy(item);
  }
};

// Doubly linked typed list that keeps its element count: every insertion
// through this class adds one, every removal subtracts one.
template <class T, class Link>
class KVTDLinkList : public KVTTypedDList<T, Link> {
  using Base = KVTTypedDList<T, Link>;

 public:
  KVTDLinkList() = default;

  int count() const { return count_; }
  bool empty() const { return count_ == 0; }

  void appendItem(T* item) {
    this->appendLink(Base::toLink(item));
    ++count_;
  }
  void prependItem(T* item) {
    this->prependLink(Base::toLink(item));
    ++count_;
  }
  // Links `item` right after / before `pos`, which stands on this list.
  void insertItemAfter(T* pos, T* item) {
    KVTDList::linkAfter(Base::toLink(pos), Base::toLink(item));
    ++count_;
  }
  void insertItemBefore(T* pos, T* item) {
    KVTDList::linkBefore(Base::toLink(pos), Base::toLink(item));
    ++count_;
  }
  // Unlinks `item` (links nulled); destroys nothing.
  void removeItem(T* item) {
    KVTDList::unlink(Base::toLink(item));
    --count_;
  }

  void removeAll() {
    KVTDList::removeAll();
    count_ = 0;
  }
  void removeAndDestroy(T* item) {
    removeItem(item);
    delete item;
  }
  void removeAllAndDestroy() {
    while (T* item = this->first()) removeAndDestroy(item);
  }

  void append(KVTDLinkList* other) {
    KVTDList::append(other);
    count_ += other->count_;
    other->count_ = 0;
  }
  void prepend(KVTDLinkList* other) {
    KVTDList::prepend(other);
    count_ += other->count_;
    other->count_ = 0;
  }
  // Moves `at` and every element after it into `other`, which must be empty.
  void split(T* at, KVTDLinkList* other) {
    int moved = 0;
    for (KVTDLink* l = Base::toLink(at); l != this; l = l->next) ++moved;
    KVTDList::split(Base::toLink(at), other);
    count_ -= moved;
    other->count_ = moved;
  }

 private:
  int32_t count_ = 0;
};

// A class holding its own state ahead of a KVTDLinkList member; the
// destructor only destroys (unlinks) that member list.
template <class T, class Link>
class KVTDLinkedList {
 public:
  KVTDLinkList<T, Link>& list() { return list_; }
  const KVTDLinkList<T, Link>& list() const { return list_; }

 private:
  KVTDLinkList<T, Link> list_;
};

// Walks a KVTDLinkList and may remove the element it stands on:
//   for (it.start(); !it.off(); it.forth()) if (drop(it.item())) it.remove();
template <class T, class Link>
class KVTDLinkListIterator {
 public:
  KVTDLinkListIterator() = default;
  explicit KVTDLinkListIterator(KVTDLinkList<T, Link>& list) : list_(&list) {}

  void start() {
    current_ = list_->first();
    removed_ = 0;
  }
  void finish() {
    current_ = list_->last();
    removed_ = 0;
  }
  // After a remove() goes to the removed element's old successor.
  void forth() {
    current_ = removed_ ? nextAfterRemove_ : list_->next(current_);
    removed_ = 0;
  }
  void back() {
    current_ = removed_ ? prevAfterRemove_ : list_->prev(current_);
    removed_ = 0;
  }
  // Unlinks the current element (not destroyed); `item()` still returns it
  // until the next move.
  void remove() {
    nextAfterRemove_ = list_->next(current_);
    prevAfterRemove_ = list_->prev(current_);
    list_->removeItem(current_);
    removed_ = 1;
  }

  bool off() const { return current_ == nullptr; }
  T* item() const { return current_; }
  bool justRemoved() const { return removed_ != 0; }

 private:
  KVTDLinkList<T, Link>* list_ = nullptr;
  T* current_ = nullptr;
  T* nextAfterRemove_ = nullptr;
  T* prevAfterRemove_ = nullptr;
  int16_t removed_ = 0;
};

// Plain walk of a KVTLiteDLinkList from the first element along `next`.
// The current element must stay on the list until forth().
template <class T, class Link>
class KVTLiteDLinkListIterator {
 public:
  explicit KVTLiteDLinkListIterator(const KVTLiteDLinkList<T, Link>& list) : list_(&list) {}

  void start() { current_ = list_->firstLink(); }
  void forth() { current_ = list_->nextLink(current_); }
  bool off() const { return current_ == nullptr; }
  T* item() const { return KVTLiteDLinkList<T, Link>::toItem(current_); }

 private:
  const KVTLiteDLinkList<T, Link>* list_;
  KVTDLink* current_ = nullptr;
};

// Walk that reads the successor before handing out an element, so the current
// element may be unlinked (or destroyed) before forth().
template <class T, class Link>
class KVTLiteDLinkListFastIterator {
 public:
  explicit KVTLiteDLinkListFastIterator(const KVTLiteDLinkList<T, Link>& list) : list_(&list) {}

  void start() { moveTo(list_->firstLink()); }
  void forth() { moveTo(following_); }
  bool off() const { return current_ == nullptr; }
  T* item() const { return KVTLiteDLinkList<T, Link>::toItem(current_); }

 private:
  void moveTo(KVTDLink* l) {
    current_ = l;
    following_ = l == nullptr ? nullptr : list_->nextLink(l);
  }

  const KVTLiteDLinkList<T, Link>* list_;
  KVTDLink* current_ = nullptr;
  KVTDLink* following_ = nullptr;
};
