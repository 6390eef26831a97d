// Untyped cores of the singly linked lists: `KVTSList` keeps head and tail,
// `KVTHSList` a head only (one pointer, as hash buckets want) and finds its
// end by walking.
#pragma once

#include "foundation/Util/Struct/KVTLink.h"

class KVTSList {
 public:
  KVTSList() = default;
  ~KVTSList() { removeAll(); }

  KVTSList(const KVTSList&) = delete;
  KVTSList& operator=(const KVTSList&) = delete;

  // Empties the list; the former elements keep whatever `next` they had.
  void removeAll() {
    while (first != nullptr) first = first->next;
    last = nullptr;
  }
  int count() const;
  bool isEmpty() const { return first == nullptr; }

  // Hangs `other`'s chain behind this list; `other` ends empty.
  void append(KVTSList* other);
  // Result: `other`'s elements, then this list's; `other` ends empty.
  void prepend(KVTSList* other);
  bool has(const KVTSLink* link) const;
  // Unlinks `link`, which must be on the list; its own `next` is left as it was.
  void remove(KVTSLink* link);

  void appendLink(KVTSLink* l);
  void prependLink(KVTSLink* l);

  KVTSLink* first = nullptr;
  KVTSLink* last = nullptr;
};

class KVTHSList {
 public:
  KVTHSList() = default;
  ~KVTHSList() { removeAll(); }

  KVTHSList(const KVTHSList&) = delete;
  KVTHSList& operator=(const KVTHSList&) = delete;

  void removeAll() {
    while (first != nullptr) first = first->next;
  }
  int count() const;
  bool isEmpty() const { return first == nullptr; }
  void append(KVTHSList* other);
  void prepend(KVTHSList* other);
  bool has(const KVTSLink* link) const;
  void remove(KVTSLink* link);
  // Walks to the last link; null when empty.
  KVTSLink* last() const;

  void prependLink(KVTSLink* l) {
    l->next = first;
    first = l;
  }
  void appendLink(KVTSLink* l);

  KVTSLink* first = nullptr;
};
