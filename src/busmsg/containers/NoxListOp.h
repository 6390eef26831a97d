// Plain-function lists of the bus runtime: an intrusive doubly linked list
// with a two-pointer head, a fixed-size record allocator on it, a circular
// list of data pointers with a sentinel node, and zero-run packing. Nothing
// here locks; the error words are per thread.
#pragma once

namespace qmx {
namespace nox {

// --- intrusive list ---------------------------------------------------------

// Every element begins with this link.
struct NOX_listLink {
  NOX_listLink* next;
  NOX_listLink* prev;
};

struct NOX_listHead {
  NOX_listLink* first;
  NOX_listLink* last;
};

// 0 after a successful operation, 2 after a refused one.
extern thread_local int NOX_listOp_err;

void NOX_listOp_Init(NOX_listHead* head);
// Links `element` before `before` (null only while the list is empty).
void NOX_listOp_Insert(NOX_listHead* head, void* before, void* element);
// Links `element` after `after` (null only while the list is empty).
void NOX_listOp_Append(NOX_listHead* head, void* after, void* element);
// Unlinks `element` and clears its link; refused when it is not linked
// where its prev says.
void NOX_listOp_Remove(NOX_listHead* head, void* element);
// -1 when inconsistent, else the number of next links from first to last.
int NOX_listOp_Check(NOX_listHead* head);

// --- free list --------------------------------------------------------------

struct freeListHead {
  NOX_listHead chunks;
  NOX_listHead freeItems;
  int itemsPerChunk;
  int freeCount;
  int itemSize;  // bytes; at least the size of a link
};

// 0 after success, 1 when memory ran out.
extern thread_local int freeList_err;

int freeList_Create(freeListHead* rec, int itemsPerChunk, int itemSize);
void* freeList_Alloc(freeListHead* rec);
void freeList_Return(freeListHead* rec, void* item);
int freeList_Destroy(freeListHead* rec);

// --- circular list with a sentinel ------------------------------------------

struct _List {
  _List* next;
  _List* prev;
  void* data;
};

using list_FreeFunc = void (*)(void* data);
using list_MatchFunc = int (*)(void* data, void* key);
using list_Func = void (*)(void* data);
using list_ArgFunc = void (*)(void* data, void* arg);

_List* list_Init();
void list_Terminate(_List* list);
// Null when no node can be allocated.
_List* list_Append(_List* list, void* data);
_List* list_InsertFirst(_List* list, void* data);
void* list_First(_List* list);
void list_Delete(_List* node, list_FreeFunc freeFunc);
void list_DeleteFirst(_List* list, list_FreeFunc freeFunc);
int list_Empty(_List* list);
int EqPtrs(void* a, void* b);
_List* list_Find(_List* list, void* key, list_MatchFunc match);
void* list_ReturnData(_List* list, void* key, list_MatchFunc match);
_List* list_InsertUnique(_List* list, void* data);
void list_DeleteTarget(_List* list, void* data, list_FreeFunc freeFunc);
void list_MakeEmpty(_List* list, list_FreeFunc freeFunc);
int list_Iterate(_List* list, list_Func func);
int list_IterateArg(_List* list, list_ArgFunc func, void* arg);
_List* list_Merge(_List* from, _List* to);
_List* list_Next(_List* node, int n);
_List* list_Prev(_List* node, int n);
_List* list_Adjacent(_List* node, int n);

// --- zero-run packing -------------------------------------------------------

// Packs n bytes; `out` must hold 2n bytes. Returns the packed length.
int crunch(unsigned char* out, const unsigned char* in, int n);
// Unpacks n packed bytes; `out` must hold 12n bytes. Returns the length.
int uncrunch(unsigned char* out, const unsigned char* in, int n);

}  // namespace nox
}  // namespace qmx
