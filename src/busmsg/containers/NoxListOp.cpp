#include "busmsg/containers/NoxListOp.h"

#include <cstdlib>
#include <cstring>

namespace qmx {
namespace nox {

thread_local int NOX_listOp_err = 0;
thread_local int freeList_err = 0;

static NOX_listLink* L(void* p) { return static_cast<NOX_listLink*>(p); }

void NOX_listOp_Init(NOX_listHead* head) {
  if (head) head->first = head->last = nullptr;
}

static void linkAlone(NOX_listHead* head, NOX_listLink* e) {
  e->next = e->prev = nullptr;
  head->first = head->last = e;
}

void NOX_listOp_Insert(NOX_listHead* head, void* before, void* element) {
  NOX_listLink* e = L(element);
  if (!head || !e || (!before && head->first)) {
    NOX_listOp_err = 2;
    return;
  }
  NOX_listOp_err = 0;
  if (!before) {
    linkAlone(head, e);
    return;
  }
  NOX_listLink* b = L(before);
  e->next = b;
  e->prev = b->prev;
  if (b->prev)
    b->prev->next = e;
  else
    head->first = e;
  b->prev = e;
}

void NOX_listOp_Append(NOX_listHead* head, void* after, void* element) {
  NOX_listLink* e = L(element);
  if (!head || !e || (!after && head->first)) {
    NOX_listOp_err = 2;
    return;
  }
  NOX_listOp_err = 0;
  if (!after) {
    linkAlone(head, e);
    return;
  }
  NOX_listLink* a = L(after);
  e->prev = a;
  e->next = a->next;
  if (a->next)
    a->next->prev = e;
  else
    head->last = e;
  a->next = e;
}

void NOX_listOp_Remove(NOX_listHead* head, void* element) {
  NOX_listLink* e = L(element);
  if (!head || !e || (e->prev ? e->prev->next != e : head->first != e)) {
    NOX_listOp_err = 2;
    return;
  }
  NOX_listOp_err = 0;
  if (e->prev)
    e->prev->next = e->next;
  else
    head->first = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    head->last = e->prev;
  e->next = e->prev = nullptr;
}

int NOX_listOp_Check(NOX_listHead* head) {
  if (!head) return -1;
  if (!head->first) return head->last ? -1 : 0;
  if (head->first->prev) return -1;
  int links = 0;
  NOX_listLink* e = head->first;
  while (e->next) {
    if (e->next->prev != e) return -1;
    e = e->next;
    ++links;
  }
  return e == head->last ? links : -1;
}

// --- free list --------------------------------------------------------------

namespace {
struct Chunk {
  NOX_listLink link;
  unsigned char* data;
};
}  // namespace

int freeList_Create(freeListHead* rec, int itemsPerChunk, int itemSize) {
  NOX_listOp_Init(&rec->chunks);
  NOX_listOp_Init(&rec->freeItems);
  rec->itemsPerChunk = itemsPerChunk > 0 ? itemsPerChunk : 1;
  rec->freeCount = 0;
  rec->itemSize = itemSize < static_cast<int>(sizeof(NOX_listLink))
                      ? static_cast<int>(sizeof(NOX_listLink))
                      : itemSize;
  return 0;
}

void* freeList_Alloc(freeListHead* rec) {
  if (rec->freeCount == 0) {
    Chunk* c = static_cast<Chunk*>(calloc(1, sizeof(Chunk)));
    unsigned char* data =
        c ? static_cast<unsigned char*>(
                calloc(static_cast<size_t>(rec->itemsPerChunk), static_cast<size_t>(rec->itemSize)))
          : nullptr;
    if (!c || !data) {
      free(c);
      free(data);
      freeList_err = 1;
      return nullptr;
    }
    c->data = data;
    NOX_listOp_Append(&rec->chunks, rec->chunks.last, c);
    rec->freeCount += rec->itemsPerChunk;
    for (int i = 0; i < rec->itemsPerChunk; ++i)
      NOX_listOp_Append(&rec->freeItems, rec->freeItems.last,
                        data + static_cast<size_t>(i) * static_cast<size_t>(rec->itemSize));
  }
  NOX_listLink* item = rec->freeItems.first;
  NOX_listOp_Remove(&rec->freeItems, item);
  --rec->freeCount;
  freeList_err = 0;
  return item;
}

void freeList_Return(freeListHead* rec, void* item) {
  if (!rec || !item) return;
  L(item)->next = L(item)->prev = nullptr;
  NOX_listOp_Insert(&rec->freeItems, rec->freeItems.first, item);
  ++rec->freeCount;
}

int freeList_Destroy(freeListHead* rec) {
  for (NOX_listLink* l = rec->chunks.first; l;) {
    NOX_listLink* next = l->next;
    Chunk* c = reinterpret_cast<Chunk*>(l);
    free(c->data);
    free(c);
    l = next;
  }
  NOX_listOp_Init(&rec->chunks);
  NOX_listOp_Init(&rec->freeItems);
  rec->itemsPerChunk = 0;
  rec->freeCount = 0;
  return 0;
}

// --- circular list ----------------------------------------------------------

_List* list_Init() {
  _List* s = static_cast<_List*>(calloc(1, sizeof(_List)));
  if (s) s->next = s->prev = s;
  return s;
}

void list_Terminate(_List* list) { free(list); }

static _List* linkAfter(_List* pos, void* data) {
  _List* n = static_cast<_List*>(calloc(1, sizeof(_List)));
  if (!n) return nullptr;
  n->data = data;
  n->prev = pos;
  n->next = pos->next;
  pos->next->prev = n;
  pos->next = n;
  return n;
}

_List* list_Append(_List* list, void* data) { return list ? linkAfter(list->prev, data) : nullptr; }

_List* list_InsertFirst(_List* list, void* data) { return list ? linkAfter(list, data) : nullptr; }

void* list_First(_List* list) { return (list && list->next != list) ? list->next->data : nullptr; }

void list_Delete(_List* node, list_FreeFunc freeFunc) {
  if (!node) return;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  if (freeFunc) freeFunc(node->data);
  free(node);
}

void list_DeleteFirst(_List* list, list_FreeFunc freeFunc) {
  if (list && list->next != list) list_Delete(list->next, freeFunc);
}

int list_Empty(_List* list) { return (list && list->next == list) ? 1 : 0; }

int EqPtrs(void* a, void* b) { return a == b ? 1 : 0; }

_List* list_Find(_List* list, void* key, list_MatchFunc match) {
  if (!list || !match) return nullptr;
  for (_List* n = list->next; n != list; n = n->next)
    if (match(n->data, key)) return n;
  return nullptr;
}

void* list_ReturnData(_List* list, void* key, list_MatchFunc match) {
  _List* n = list_Find(list, key, match);
  return n ? n->data : nullptr;
}

_List* list_InsertUnique(_List* list, void* data) {
  _List* n = list_Find(list, data, EqPtrs);
  return n ? n : list_Append(list, data);
}

void list_DeleteTarget(_List* list, void* data, list_FreeFunc freeFunc) {
  _List* n = list_Find(list, data, EqPtrs);
  if (n) list_Delete(n, freeFunc);
}

void list_MakeEmpty(_List* list, list_FreeFunc freeFunc) {
  while (list && list->next != list) list_Delete(list->next, freeFunc);
}

int list_Iterate(_List* list, list_Func func) {
  if (!list) return 0;
  int count = 0;
  for (_List* n = list->next; n != list;) {
    _List* next = n->next;
    if (func) func(n->data);
    ++count;
    n = next;
  }
  return count;
}

int list_IterateArg(_List* list, list_ArgFunc func, void* arg) {
  if (!list) return 0;
  int count = 0;
  for (_List* n = list->next; n != list;) {
    _List* next = n->next;
    if (func) func(n->data, arg);
    ++count;
    n = next;
  }
  return count;
}

_List* list_Merge(_List* from, _List* to) {
  if (!from || !to) return to ? to->prev : nullptr;
  if (from->next != from) {
    _List* f = from->next;
    _List* l = from->prev;
    f->prev = to->prev;
    to->prev->next = f;
    l->next = to;
    to->prev = l;
    from->next = from->prev = from;
  }
  return to->prev;
}

_List* list_Next(_List* node, int n) {
  for (int i = 0; i < n && node; ++i) node = node->next;
  return node;
}

_List* list_Prev(_List* node, int n) {
  for (int i = 0; i < n && node; ++i) node = node->prev;
  return node;
}

_List* list_Adjacent(_List* node, int n) {
  return n >= 0 ? list_Next(node, n) : list_Prev(node, -n);
}

// --- zero-run packing -------------------------------------------------------

int crunch(unsigned char* out, const unsigned char* in, int n) {
  int o = 0;
  for (int i = 0; i < n; ++i) {
    unsigned char b = in[i];
    if (b >= 240 && b <= 253) {
      out[o++] = 241;
      out[o++] = b;
    } else if (b != 0) {
      out[o++] = b;
    } else {
      int run = 0;
      while (run < 11 && i + 1 + run < n && in[i + 1 + run] == 0) ++run;
      if (run == 0) {
        out[o++] = 0;
      } else {
        out[o++] = static_cast<unsigned char>(240 + run + 1);
        i += run;
      }
    }
  }
  return o;
}

int uncrunch(unsigned char* out, const unsigned char* in, int n) {
  int o = 0;
  for (int i = 0; i < n; ++i) {
    unsigned char b = in[i];
    if (b == 241) {
      if (i + 1 < n) out[o++] = in[++i];
    } else if (b >= 242 && b <= 253) {
      memset(out + o, 0, static_cast<size_t>(b - 240));
      o += b - 240;
    } else {
      out[o++] = b;
    }
  }
  return o;
}

}  // namespace nox
}  // namespace qmx
