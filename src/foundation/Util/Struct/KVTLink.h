// Links of the utility library's intrusive lists. An element carries the link
// and a list only strings elements together, so linking never allocates and an
// element can stand on several lists at once by deriving from several links.
//
// Link destructors do nothing: an element must be unlinked before it is
// destroyed.
#pragma once

// Doubly linked link. Both pointers are null whenever the link stands on no
// list; every operation that takes a link off a list nulls them again.
struct KVTDLink {
  KVTDLink* next = nullptr;  // toward the tail
  KVTDLink* prev = nullptr;  // toward the head

  bool isLinked() const { return next != nullptr || prev != nullptr; }
};

// Distinct bases so that one class can stand on up to six doubly linked lists
// at the same time; each typed list names the link it threads through.
struct KVTDLink0 : KVTDLink {};
struct KVTDLink1 : KVTDLink {};
struct KVTDLink2 : KVTDLink {};
struct KVTDLink3 : KVTDLink {};
struct KVTDLink4 : KVTDLink {};
struct KVTDLinkTC : KVTDLink {};  // the link of timer commands

// Singly linked link; `next` is null on the last element.
struct KVTSLink {
  KVTSLink* next = nullptr;
};

struct KVTSLink0 : KVTSLink {};
