// Session data: named pointers kept with a session; ids handed to callers.
#include <stdlib.h>

#include <atomic>

#include "bus/client/qzsession.h"

int qz_SetSessionData(qz_SessionHandle s, const char* name, void* value) {
  if (name == nullptr) return QZ_BAD_ARGUMENT;
  if (s == nullptr) return QZ_BAD_SESSION;
  if (value == nullptr) {
    if (s->data != nullptr) _qz_assocDelete(s->data, name, nullptr);
    return 0;
  }
  if (s->data == nullptr && (s->data = _qz_assocCreate(0)) == nullptr) return QZ_NO_MEMORY;
  return _qz_assocSet(s->data, name, value) ? 0 : QZ_BAD_ARGUMENT;
}

int qz_GetSessionData(qz_SessionHandle s, const char* name, void** value) {
  if (value == nullptr || name == nullptr) return QZ_BAD_ARGUMENT;
  if (s == nullptr) return QZ_BAD_SESSION;
  *value = s->data ? _qz_assocGet(s->data, name) : nullptr;
  return 0;
}

// ---- ids ----------------------------------------------------------------------------------
// An id is (serial << 24 | index + 1). The serial comes from one counter of
// the whole process at every allocation, so no two ids handed out are equal
// (for 2^40 allocations): an id refused as stale in its own session is
// refused in every other one too, and an id of one session never names a
// record of another that happens to sit at the same index.

namespace {

const int kIndexBits = 24;
const uintptr_t kIndexMask = (static_cast<uintptr_t>(1) << kIndexBits) - 1;
const uint64_t kSerialMask = (static_cast<uint64_t>(1) << (64 - kIndexBits)) - 1;

std::atomic<uint64_t> nextSerial{1};

uint64_t newSerial() {
  for (;;) {
    uint64_t serial = nextSerial.fetch_add(1, std::memory_order_relaxed) & kSerialMask;
    if (serial != 0) return serial;
  }
}

uint32_t indexOf(uintptr_t id) { return static_cast<uint32_t>(id & kIndexMask) - 1; }
uint64_t serialOf(uintptr_t id) { return static_cast<uint64_t>(id) >> kIndexBits; }

}  // namespace

uintptr_t _qz_idAlloc(qz_IdTable* t, int kind, void* record) {
  int index;
  if (t->freeHead >= 0 && t->capacity > 0 && t->slots[t->freeHead].kind == 0 &&
      t->freeHead < t->count) {
    index = t->freeHead;
    t->freeHead = static_cast<int>(reinterpret_cast<intptr_t>(t->slots[index].record)) - 1;
  } else {
    if (static_cast<uintptr_t>(t->count) + 1 > kIndexMask) return 0;  // no index left
    if (t->count == t->capacity) {
      int cap = t->capacity ? t->capacity * 2 : 16;
      qz_IdSlot* grown =
          static_cast<qz_IdSlot*>(realloc(t->slots, static_cast<size_t>(cap) * sizeof(qz_IdSlot)));
      if (grown == nullptr) return 0;
      t->slots = grown;
      t->capacity = cap;
    }
    if (t->count == 0) t->freeHead = -1;
    index = t->count++;
  }
  t->slots[index].serial = newSerial();
  t->slots[index].record = record;
  t->slots[index].kind = kind;
  return static_cast<uintptr_t>(t->slots[index].serial << kIndexBits) |
         static_cast<uintptr_t>(index + 1);
}

namespace {

qz_IdSlot* liveSlot(const qz_IdTable* t, uintptr_t id) {
  if (id == 0 || (id & kIndexMask) == 0) return nullptr;
  uint32_t index = indexOf(id);
  if (index >= static_cast<uint32_t>(t->count)) return nullptr;
  qz_IdSlot* s = &t->slots[index];
  if (s->kind == 0 || s->serial != serialOf(id)) return nullptr;
  return s;
}

}  // namespace

void* _qz_idLookup(const qz_IdTable* t, int kind, uintptr_t id) {
  const qz_IdSlot* s = liveSlot(t, id);
  return s != nullptr && s->kind == kind ? s->record : nullptr;
}

void _qz_idSetRecord(qz_IdTable* t, uintptr_t id, void* record) {
  qz_IdSlot* s = liveSlot(t, id);
  if (s != nullptr) s->record = record;
}

void _qz_idFree(qz_IdTable* t, uintptr_t id) {
  qz_IdSlot* s = liveSlot(t, id);
  if (s == nullptr) return;
  s->kind = 0;
  s->serial = 0;
  s->record = reinterpret_cast<void*>(static_cast<intptr_t>(t->freeHead) + 1);
  t->freeHead = static_cast<int>(indexOf(id));
}

void _qz_idDestroy(qz_IdTable* t) {
  free(t->slots);
  t->slots = nullptr;
  t->count = t->capacity = 0;
  t->freeHead = -1;
}
