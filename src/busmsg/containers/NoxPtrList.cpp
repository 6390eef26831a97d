#include "busmsg/containers/NoxPtrList.h"

#include <cstring>

namespace qmx {
namespace nox {

NoxPtrList::NoxPtrList() : first(new NoxPtrListBlock) {}

NoxPtrList::~NoxPtrList() { RemoveAll(); }

int NoxPtrList::NumItems() const {
  int n = 0;
  for (NoxPtrListBlock* b = first; b; b = b->next) n += b->count;
  return n;
}

NoxPtrListBlock* NoxPtrList::find(int index, int* pos, NoxPtrListBlock** prev) const {
  if (index < 0) return nullptr;
  NoxPtrListBlock* p = nullptr;
  for (NoxPtrListBlock* b = first; b; p = b, b = b->next) {
    if (index < b->count) {
      *pos = index;
      if (prev) *prev = p;
      return b;
    }
    index -= b->count;
  }
  return nullptr;
}

void* NoxPtrList::GetItem(int index) const {
  int pos;
  NoxPtrListBlock* b = find(index, &pos, nullptr);
  return b ? b->items[pos] : nullptr;
}

void NoxPtrList::AppendItem(void* item) {
  if (!first) first = new NoxPtrListBlock;
  NoxPtrListBlock* last = first;
  while (last->next) last = last->next;
  if (last->count >= NoxPtrListBlock::kItems) {
    last->next = new NoxPtrListBlock;
    last = last->next;
  }
  last->items[last->count++] = item;
}

void NoxPtrList::WrapItems(NoxPtrListBlock* block, int extra) {
  if (!block) return;
  int n = extra + block->count;
  if (n <= NoxPtrListBlock::kItems) return;
  int c = n - NoxPtrListBlock::kItems;
  if (c > block->count) c = block->count;
  NoxPtrListBlock* next = block->next;
  if (next) {
    if (next->count + c > NoxPtrListBlock::kItems) WrapItems(next, c);
    memmove(next->items + c, next->items, sizeof(void*) * static_cast<size_t>(next->count));
  } else {
    next = new NoxPtrListBlock;
    block->next = next;
  }
  memcpy(next->items, block->items + block->count - c, sizeof(void*) * static_cast<size_t>(c));
  next->count += c;
  block->count -= c;
}

void NoxPtrList::InsertItem(int index, void* item) {
  int pos;
  NoxPtrListBlock* b = find(index, &pos, nullptr);
  if (!b) {
    AppendItem(item);
    return;
  }
  if (b->count >= NoxPtrListBlock::kItems) {
    int spill = NoxPtrListBlock::kItems - pos;
    if (spill > 4) spill = 4;
    WrapItems(b, spill);
    if (pos > b->count) {  // the insert position moved to the next block
      pos -= b->count;
      b = b->next;
    }
  }
  memmove(b->items + pos + 1, b->items + pos, sizeof(void*) * static_cast<size_t>(b->count - pos));
  b->items[pos] = item;
  ++b->count;
}

void* NoxPtrList::UpdateItem(int index, void* item) {
  int pos;
  NoxPtrListBlock* b = find(index, &pos, nullptr);
  if (!b) return nullptr;
  b->items[pos] = item;
  return item;
}

void* NoxPtrList::DeleteItem(int index) {
  int pos;
  NoxPtrListBlock* prev = nullptr;
  NoxPtrListBlock* b = find(index, &pos, &prev);
  if (!b) return nullptr;
  void* item = b->items[pos];
  if (b->count > 1) {
    memmove(b->items + pos, b->items + pos + 1,
            sizeof(void*) * static_cast<size_t>(b->count - pos - 1));
    --b->count;
  } else if (prev || b->next) {
    if (prev)
      prev->next = b->next;
    else
      first = b->next;
    delete b;
  } else {
    b->count = 0;  // the only block stays as the empty first block
  }
  return item;
}

void NoxPtrList::RemoveAll() {
  while (first) {
    NoxPtrListBlock* next = first->next;
    delete first;
    first = next;
  }
}

}  // namespace nox
}  // namespace qmx
