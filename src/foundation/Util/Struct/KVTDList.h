// Untyped core of the circular doubly linked list. The list object is itself
// a link and the sentinel of the circle: `next` is the first element, `prev`
// the last, and an empty list points at itself in both.
#pragma once

#include "foundation/Util/Struct/KVTLink.h"

class KVTDList : public KVTDLink {
 public:
  KVTDList() { next = prev = this; }
  ~KVTDList() { removeAll(); }

  KVTDList(const KVTDList&) = delete;
  KVTDList& operator=(const KVTDList&) = delete;

  // Unlinks every element, first to last, nulling their links. Destroys nothing.
  void removeAll();

  // Number of elements, counted by walking.
  int count() const;

  bool isEmpty() const { return next == this; }

  // Moves all of `other`'s elements, in order, behind the last / ahead of the
  // first element of this list; `other` ends empty.
  void append(KVTDList* other);
  void prepend(KVTDList* other);

  // Cuts this list before `at`: `at` and everything after it move, in order,
  // into `other`. `at` must stand on this list and `other` must be empty (its
  // links are overwritten, not merged).
  void split(KVTDLink* at, KVTDList* other);

  // True when `link` stands on this list (walk).
  bool has(const KVTDLink* link) const;

  // First / last link, null when empty (the sentinel is never returned).
  KVTDLink* firstLink() const { return next == this ? nullptr : next; }
  KVTDLink* lastLink() const { return prev == this ? nullptr : prev; }
  // Neighbours of a link on this list, null at the ends.
  KVTDLink* nextLink(const KVTDLink* l) const { return l->next == this ? nullptr : l->next; }
  KVTDLink* prevLink(const KVTDLink* l) const { return l->prev == this ? nullptr : l->prev; }

  void appendLink(KVTDLink* l) { linkBefore(this, l); }
  void prependLink(KVTDLink* l) { linkAfter(this, l); }

  // Links `l` right after / before `pos`, which stands on a list (or is the
  // sentinel).
  static void linkAfter(KVTDLink* pos, KVTDLink* l) {
    l->prev = pos;
    l->next = pos->next;
    pos->next->prev = l;
    pos->next = l;
  }
  static void linkBefore(KVTDLink* pos, KVTDLink* l) { linkAfter(pos->prev, l); }

  // Takes `l` off whatever list it stands on and nulls its links.
  static void unlink(KVTDLink* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
  }
};
