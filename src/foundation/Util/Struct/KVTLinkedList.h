// Non-intrusive list of pointers with a built-in cursor numbered from 1.
// The list allocates one node per insertion and frees it on removal; it owns
// the items only in deleteContents(). Copies share the items. Items are found
// by pointer identity, never by equality.
//
// `position` is 0 before the first node and count + 1 after the last; the
// cursor stands on a node exactly when 1 <= position <= count. Insertions
// leave position and cursor as they were (the cursor stays on its node and
// position is not renumbered). Modifiers and moves return the list for
// chaining. No locking; the owner serialises access.
#pragma once

#include <cstdint>

#include "foundation/Util/Struct/KVTDLinkList.h"

template <class T>
struct KVTGenLink : KVTDLink0 {
  explicit KVTGenLink(T* i) : item(i) {}
  T* item;
};

template <class T>
class KVTLinkedList : protected KVTDLinkList<KVTGenLink<T>, KVTDLink0> {
  using Node = KVTGenLink<T>;
  using Base = KVTDLinkList<Node, KVTDLink0>;

 public:
  KVTLinkedList() = default;
  // Same item pointers in the same order, each appended by finish() then
  // addRight(); the cursor ends on the next-to-last item.
  KVTLinkedList(const KVTLinkedList& other) : Base() {
    for (Node* n = other.Base::first(); n != nullptr; n = other.Base::next(n)) {
      finish();
      addRight(n->item);
    }
  }
  KVTLinkedList& operator=(const KVTLinkedList&) = delete;
  ~KVTLinkedList() { wipeOut(); }

  // Item of the first / last node; null when empty.
  T* first() const { return itemOf(Base::first()); }
  T* last() const { return itemOf(Base::last()); }
  int count() const { return Base::count(); }
  bool empty() const { return Base::count() == 0; }
  int position() const { return position_; }
  bool off() const { return offLeft() || offRight(); }
  bool offLeft() const { return position_ <= 0; }
  bool offRight() const { return position_ > Base::count(); }

  bool has(T* item) const {
    for (Node* n = Base::first(); n != nullptr; n = Base::next(n)) {
      if (n->item == item) return true;
    }
    return false;
  }
  // Item under the cursor; null when the cursor is off the list.
  T* item() const { return itemOf(cursor_); }
  // Item of the i-th node (1-based) without moving the cursor; null outside
  // 1..count.
  T* iTh(int i) const {
    if (i < 1) return nullptr;
    Node* n = Base::first();
    for (int k = 1; n != nullptr && k < i; ++k) n = Base::next(n);
    return itemOf(n);
  }

  KVTLinkedList& start() {
    position_ = 1;
    cursor_ = Base::first();
    return *this;
  }
  KVTLinkedList& finish() {
    position_ = Base::count();
    cursor_ = Base::last();
    return *this;
  }
  // Does nothing when already off to the right.
  KVTLinkedList& forth() {
    if (offRight()) return *this;
    cursor_ = position_ <= 0 ? Base::first() : (cursor_ ? Base::next(cursor_) : nullptr);
    ++position_;
    return *this;
  }
  // From off the right end goes back onto the last node; does nothing when
  // already off to the left.
  KVTLinkedList& back() {
    if (offLeft()) return *this;
    cursor_ = cursor_ != nullptr ? Base::prev(cursor_) : Base::last();
    --position_;
    return *this;
  }
  // Cursor on the i-th node, or off to the right (position count + 1) when i
  // lies outside 1..count.
  KVTLinkedList& goITh(int i) {
    position_ = 1;
    cursor_ = Base::first();
    while (cursor_ != nullptr && position_ != i) {
      cursor_ = Base::next(cursor_);
      ++position_;
    }
    return *this;
  }
  // Cursor on the first node holding exactly `item`, or off to the right.
  KVTLinkedList& search(T* item) {
    position_ = 1;
    cursor_ = Base::first();
    while (cursor_ != nullptr && cursor_->item != item) {
      cursor_ = Base::next(cursor_);
      ++position_;
    }
    return *this;
  }

  KVTLinkedList& addFront(T* item) {
    Base::prependItem(new Node(item));
    return *this;
  }
  KVTLinkedList& extend(T* item) {
    Base::appendItem(new Node(item));
    return *this;
  }
  // Before the cursor node. With the cursor off the list (which callers
  // should avoid) the item goes to the end it is off at.
  KVTLinkedList& addLeft(T* item) {
    if (cursor_ != nullptr) {
      Base::insertItemBefore(cursor_, new Node(item));
    } else if (offRight() && !empty()) {
      extend(item);
    } else {
      addFront(item);
    }
    return *this;
  }
  // After the cursor node; with the cursor off the list, at the end it is
  // off at.
  KVTLinkedList& addRight(T* item) {
    if (cursor_ != nullptr) {
      Base::insertItemAfter(cursor_, new Node(item));
    } else if (offLeft()) {
      addFront(item);
    } else {
      extend(item);
    }
    return *this;
  }
  // Frees the cursor node (not its item); the cursor moves to the following
  // node and position stays, now numbering that item. Nothing when off.
  KVTLinkedList& remove() {
    if (cursor_ == nullptr) return *this;
    Node* gone = cursor_;
    cursor_ = Base::next(gone);
    Base::removeItem(gone);
    delete gone;
    return *this;
  }
  // Frees every node and deletes every non-null item.
  KVTLinkedList& deleteContents() {
    while (Node* n = Base::first()) {
      Base::removeItem(n);
      T* item = n->item;
      delete n;
      delete item;
    }
    return reset();
  }
  // Frees every node; the items are left alone.
  KVTLinkedList& wipeOut() {
    while (Node* n = Base::first()) {
      Base::removeItem(n);
      delete n;
    }
    return reset();
  }

 private:
  static T* itemOf(Node* n) { return n == nullptr ? nullptr : n->item; }
  KVTLinkedList& reset() {
    position_ = 0;
    cursor_ = nullptr;
    return *this;
  }

  int32_t position_ = 0;
  Node* cursor_ = nullptr;
};
