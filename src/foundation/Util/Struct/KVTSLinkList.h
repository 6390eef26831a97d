// Typed views of the singly linked lists: KVTSLinkList (head, tail and a kept
// count) and KVTLiteSList (head only). T must derive from Link.
// No list owns its elements except through removeAndDestroy and
// removeAllAndDestroy.
#pragma once

#include <cstdint>

#include "foundation/Util/Struct/KVTSList.h"

template <class T, class Link, class Core>
class KVTTypedSList : public Core {
 public:
  static T* toItem(KVTSLink* l) {
    return l == nullptr ? nullptr : static_cast<T*>(static_cast<Link*>(l));
  }
  static Link* toLink(T* item) { return static_cast<Link*>(item); }

  T* first() const { return toItem(Core::first); }
  T* next(const T* item) const { return toItem(static_cast<const Link*>(item)->next); }

  T* find(bool (*match)(void* userData, T* item), void* userData) const {
    for (KVTSLink* l = Core::first; l != nullptr; l = l->next) {
      T* item = toItem(l);
      if (match(userData, item)) return item;
    }
    return nullptr;
  }

 protected:
  KVTTypedSList() = default;
};

template <class T, class Link>
class KVTSLinkList : public KVTTypedSList<T, Link, KVTSList> {
  using Base = KVTTypedSList<T, Link, KVTSList>;

 public:
  KVTSLinkList() = default;

  int count() const { return count_; }

  void appendItem(T* item) {
    this->appendLink(Base::toLink(item));
    ++count_;
  }
  void prependItem(T* item) {
    this->prependLink(Base::toLink(item));
    ++count_;
  }
  // Unlinks `item` (its predecessor is found by walking).
  void removeItem(T* item) {
    KVTSList::remove(Base::toLink(item));
    --count_;
  }
  void removeAll() {
    KVTSList::removeAll();
    count_ = 0;
  }
  void removeAndDestroy(T* item) {
    removeItem(item);
    delete item;
  }
  void removeAllAndDestroy() {
    while (T* item = this->first()) removeAndDestroy(item);
  }
  void append(KVTSLinkList* other) {
    KVTSList::append(other);
    count_ += other->count_;
    other->count_ = 0;
  }
  void prepend(KVTSLinkList* other) {
    KVTSList::prepend(other);
    count_ += other->count_;
    other->count_ = 0;
  }

 private:
  int32_t count_ = 0;
};

template <class T, class Link>
class KVTLiteSList : public KVTTypedSList<T, Link, KVTHSList> {
  using Base = KVTTypedSList<T, Link, KVTHSList>;

 public:
  KVTLiteSList() = default;

  void appendItem(T* item) { this->appendLink(Base::toLink(item)); }
  void prependItem(T* item) { this->prependLink(Base::toLink(item)); }
  void removeItem(T* item) { KVTHSList::remove(Base::toLink(item)); }
  void removeAndDestroy(T* item) {
    removeItem(item);
    delete item;
  }
  void removeAllAndDestroy() {
    while (T* item = this->first()) removeAndDestroy(item);
  }
};
