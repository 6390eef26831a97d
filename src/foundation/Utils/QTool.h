// Circular doubly linked queues with the links embedded in their elements.
//
// A queue is a head record whose link is the sentinel: an empty queue's next
// and prev point at the head itself. Elements carry a kvt_qtool_link at a
// fixed byte offset; the element's address is the link's address minus the
// offset. Links point at links, never at element starts. A link removed by
// these functions holds null in both pointers. Nothing is allocated and
// nothing is locked: callers that share a queue serialise access themselves.
//
// The kvt_int_qtool_* functions take the link offset explicitly (callers pass
// the head's own offset). Every operation but count is constant-time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvt_qtool_link {
  struct kvt_qtool_link* next;
  struct kvt_qtool_link* prev;
} kvt_qtool_link;

typedef struct kvt_qtool_head {
  kvt_qtool_link link;
  int32_t offset;  // byte offset of the link inside this queue's elements
} kvt_qtool_head;

// Empties q and stores the link offset.
void kvt_qtool_init(kvt_qtool_head* q, int32_t off);
// Empties q; the offset is not touched.
void kvt_int_qtool_init(kvt_qtool_head* q);
// Number of elements (walks the queue).
int kvt_int_qtool_count(const kvt_qtool_head* q, int32_t off);

// Link e at the head / at the tail. e must not be on a queue through this link.
void kvt_int_qtool_insqh(kvt_qtool_head* q, int32_t off, void* e);
void kvt_int_qtool_insqt(kvt_qtool_head* q, int32_t off, void* e);
// Link e right after / right before `at`, which is on a queue (q is unused).
void kvt_int_qtool_insqe(kvt_qtool_head* q, int32_t off, void* at, void* e);
void kvt_int_qtool_insqeb(kvt_qtool_head* q, int32_t off, void* at, void* e);
// Unlink e wherever it stands and null its link (q is unused).
void kvt_int_qtool_remqe(kvt_qtool_head* q, int32_t off, void* e);
// Unlink and return the first / last element. The queue must not be empty.
void* kvt_int_qtool_remqh(kvt_qtool_head* q, int32_t off);
void* kvt_int_qtool_remqt(kvt_qtool_head* q, int32_t off);
// As remqh / remqt, but null (and nothing changed) on an empty queue.
void* kvt_int_qtool_takeqh(kvt_qtool_head* q, int32_t off);
void* kvt_int_qtool_takeqt(kvt_qtool_head* q, int32_t off);
// Move every element of `other`, in order, behind q's last / ahead of q's
// first; `other` ends empty.
void kvt_int_qtool_append(kvt_qtool_head* q, kvt_qtool_head* other);
void kvt_int_qtool_prepend(kvt_qtool_head* q, kvt_qtool_head* other);

#ifdef __cplusplus
}
#endif
