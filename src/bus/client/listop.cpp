// Intrusive doubly linked list: every element starts with a qz_ListOpLink.
#include "bus/client/qzprivate.h"

namespace {
thread_local int listOpError = 0;
qz_ListOpLink* link(void* p) { return static_cast<qz_ListOpLink*>(p); }
}  // namespace

int _qz_listOp_lastError(void) { return listOpError; }

void _qz_listOp_Init(qz_ListOpHead* head) {
  head->first = head->last = nullptr;
  listOpError = 0;
}

void _qz_listOp_Insert(qz_ListOpHead* head, void* reference, void* element) {
  qz_ListOpLink* e = link(element);
  if (reference == nullptr) {
    if (head->first != nullptr) {
      listOpError = -2;
      return;
    }
    e->next = e->prev = nullptr;
    head->first = head->last = e;
    listOpError = 0;
    return;
  }
  qz_ListOpLink* r = link(reference);
  e->next = r;
  e->prev = r->prev;
  if (r->prev)
    r->prev->next = e;
  else
    head->first = e;
  r->prev = e;
  listOpError = 0;
}

void _qz_listOp_Append(qz_ListOpHead* head, void* reference, void* element) {
  qz_ListOpLink* e = link(element);
  if (reference == nullptr) {
    _qz_listOp_Insert(head, nullptr, element);
    return;
  }
  qz_ListOpLink* r = link(reference);
  e->prev = r;
  e->next = r->next;
  if (r->next)
    r->next->prev = e;
  else
    head->last = e;
  r->next = e;
  listOpError = 0;
}

int _qz_listOp_Remove(qz_ListOpHead* head, void* element) {
  qz_ListOpLink* e = link(element);
  if (e->prev)
    e->prev->next = e->next;
  else if (head->first == e)
    head->first = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else if (head->last == e)
    head->last = e->prev;
  e->next = e->prev = nullptr;
  listOpError = 0;
  return 0;
}
