#include "busmsg/containers/NoxMemList.h"

#include <cstddef>

namespace qmx {
namespace nox {

NoxMemList::NoxMemList() : blocks_(newBlock()) {}

NoxMemList::~NoxMemList() { RemoveAll(); }

NoxMemList::Block* NoxMemList::newBlock() {
  Block* b = new Block;
  b->count = 0;
  b->next = nullptr;
  b->freeHead = 0;
  b->freeTail = kSlots - 1;
  b->usedHead = -1;
  for (int i = 0; i < kSlots; ++i) {
    b->slots[i].item = nullptr;
    b->slots[i].link = kFree | (kNone << 15) | kNone;
    setNext(b->slots[i], i + 1 < kSlots ? i + 1 : static_cast<int>(kNone));
  }
  return b;
}

void* NoxMemList::InsertItem(void* item) {
  if (!blocks_) blocks_ = newBlock();
  Block* b = blocks_;
  while (b && b->count >= kSlots) b = b->next;
  if (!b) {
    b = newBlock();
    b->next = blocks_;
    blocks_ = b;
  }
  int i = b->freeHead;
  Slot& s = b->slots[i];
  int next = nextOf(s);
  b->freeHead = next == static_cast<int>(kNone) ? -1 : next;
  if (b->freeHead < 0) b->freeTail = -1;

  s.link = 0;  // in use
  if (b->usedHead < 0) {
    setPrev(s, i);
    setNext(s, i);
    b->usedHead = i;
  } else {
    Slot& head = b->slots[b->usedHead];
    int last = prevOf(head);
    setPrev(s, last);
    setNext(s, b->usedHead);
    setNext(b->slots[last], i);
    setPrev(head, i);
  }
  s.item = item;
  ++b->count;
  return &s.item;
}

bool NoxMemList::locate(const void* handle, Block** block, int* index) const {
  const char* h = static_cast<const char*>(handle);
  for (Block* b = blocks_; b; b = b->next) {
    const char* base = reinterpret_cast<const char*>(b->slots);
    const char* end = base + sizeof b->slots;
    if (h < base || h >= end) continue;
    ptrdiff_t off = h - base;
    if (off % static_cast<ptrdiff_t>(sizeof(Slot)) != 0) continue;
    int i = static_cast<int>(off / static_cast<ptrdiff_t>(sizeof(Slot)));
    if (b->slots[i].link & kFree) continue;
    *block = b;
    *index = i;
    return true;
  }
  return false;
}

void* NoxMemList::GetItem(const void* handle) const {
  Block* b;
  int i;
  return locate(handle, &b, &i) ? b->slots[i].item : nullptr;
}

void* NoxMemList::RemoveItem(const void* handle) {
  Block* b;
  int i;
  if (!locate(handle, &b, &i)) return nullptr;
  Slot& s = b->slots[i];
  if (b->count == 1) {
    b->usedHead = -1;
  } else {
    int p = prevOf(s), n = nextOf(s);
    setNext(b->slots[p], n);
    setPrev(b->slots[n], p);
    if (b->usedHead == i) b->usedHead = n;
  }
  void* item = s.item;
  s.item = nullptr;
  s.link = kFree | (kNone << 15) | kNone;
  if (b->freeTail < 0) {
    b->freeHead = b->freeTail = i;
  } else {
    setNext(b->slots[b->freeTail], i);
    b->freeTail = i;
  }
  --b->count;
  return item;
}

int NoxMemList::NumItems() const {
  int n = 0;
  for (Block* b = blocks_; b; b = b->next) n += b->count;
  return n;
}

void NoxMemList::RemoveAll() {
  while (blocks_) {
    Block* next = blocks_->next;
    delete blocks_;
    blocks_ = next;
  }
}

void NoxMemList::Print(FILE* fp) const {
  if (!fp) return;
  fprintf(fp, "Total items: %d\n", NumItems());
  int bn = 0;
  for (Block* b = blocks_; b; b = b->next) {
    fprintf(fp, "Block %d:\n", ++bn);
    fprintf(fp, "  items: %d\n", b->count);
    int i = b->usedHead;
    for (int k = 1; k <= b->count && i >= 0 && i < kSlots; ++k) {
      const Slot& s = b->slots[i];
      if (s.link & kFree) {
        fprintf(fp, "  %d: Invalid block %d\n", k, i);
        break;
      }
      fprintf(fp, "  %d: %d closure=%p\n", k, i, s.item);
      i = nextOf(s);
    }
  }
}

}  // namespace nox
}  // namespace qmx
