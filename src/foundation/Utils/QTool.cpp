/*
 * Splices elements in and out of circular rings in which the head's own link closes both ends, so
 * inserting and unlinking need no branch for an empty queue. The inserts pick two neighbours for
 * linkBetween, single removals go through unlink, and append and prepend rewire a whole chain by
 * its outer links.
 */
#include "foundation/Utils/QTool.h"

#include <stddef.h>

namespace {

inline kvt_qtool_link* linkOf(void* e, int32_t off) {
  return reinterpret_cast<kvt_qtool_link*>(static_cast<char*>(e) + off);
}

// Inverse of linkOf: with off 16, a link at 0x1010 gives the element at 0x1000.
inline void* elementOf(kvt_qtool_link* l, int32_t off) { return reinterpret_cast<char*>(l) - off; }

// prev and next must already be neighbours; in an empty queue both are the head's link, which then
// points at l both ways.
inline void linkBetween(kvt_qtool_link* prev, kvt_qtool_link* next, kvt_qtool_link* l) {
  l->prev = prev;
  l->next = next;
  prev->next = l;
  next->prev = l;
}

inline void unlink(kvt_qtool_link* l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->next = nullptr;
  l->prev = nullptr;
}

}  // namespace

extern "C" {

void kvt_qtool_init(kvt_qtool_head* q, int32_t off) {
  q->link.next = &q->link;
  q->link.prev = &q->link;
  q->offset = off;
}

void kvt_int_qtool_init(kvt_qtool_head* q) {
  q->link.next = &q->link;
  q->link.prev = &q->link;
}

int kvt_int_qtool_count(const kvt_qtool_head* q, int32_t) {
  int n = 0;
  for (const kvt_qtool_link* l = q->link.next; l != &q->link; l = l->next) ++n;
  return n;
}

void kvt_int_qtool_insqh(kvt_qtool_head* q, int32_t off, void* e) {
  linkBetween(&q->link, q->link.next, linkOf(e, off));
}

void kvt_int_qtool_insqt(kvt_qtool_head* q, int32_t off, void* e) {
  linkBetween(q->link.prev, &q->link, linkOf(e, off));
}

void kvt_int_qtool_insqe(kvt_qtool_head*, int32_t off, void* at, void* e) {
  kvt_qtool_link* a = linkOf(at, off);
  linkBetween(a, a->next, linkOf(e, off));
}

void kvt_int_qtool_insqeb(kvt_qtool_head*, int32_t off, void* at, void* e) {
  kvt_qtool_link* a = linkOf(at, off);
  linkBetween(a->prev, a, linkOf(e, off));
}

void kvt_int_qtool_remqe(kvt_qtool_head*, int32_t off, void* e) { unlink(linkOf(e, off)); }

void* kvt_int_qtool_remqh(kvt_qtool_head* q, int32_t off) {
  kvt_qtool_link* l = q->link.next;
  // On an empty queue l would be the head's own link, and nulling it would break the ring.
  unlink(l);
  return elementOf(l, off);
}

void* kvt_int_qtool_remqt(kvt_qtool_head* q, int32_t off) {
  kvt_qtool_link* l = q->link.prev;
  unlink(l);
  return elementOf(l, off);
}

void* kvt_int_qtool_takeqh(kvt_qtool_head* q, int32_t off) {
  if (q->link.next == &q->link) return nullptr;
  return kvt_int_qtool_remqh(q, off);
}

void* kvt_int_qtool_takeqt(kvt_qtool_head* q, int32_t off) {
  if (q->link.prev == &q->link) return nullptr;
  return kvt_int_qtool_remqt(q, off);
}

void kvt_int_qtool_append(kvt_qtool_head* q, kvt_qtool_head* other) {
  kvt_qtool_link* first = other->link.next;
  if (first == &other->link) return;
  kvt_qtool_link* last = other->link.prev;
  kvt_qtool_link* tail = q->link.prev;
  // With A in q and B, C in other, the ring becomes head, A, B, C. If q is empty, tail is q's own
  // link, so this sets q's first element.
  tail->next = first;
  first->prev = tail;
  last->next = &q->link;
  q->link.prev = last;
  kvt_int_qtool_init(other);
}

void kvt_int_qtool_prepend(kvt_qtool_head* q, kvt_qtool_head* other) {
  kvt_qtool_link* first = other->link.next;
  if (first == &other->link) return;
  kvt_qtool_link* last = other->link.prev;
  kvt_qtool_link* head = q->link.next;
  // The old first link had to be saved before this write, which overwrites q's pointer to it.
  q->link.next = first;
  first->prev = &q->link;
  last->next = head;
  head->prev = last;
  kvt_int_qtool_init(other);
}

}  // extern "C"
