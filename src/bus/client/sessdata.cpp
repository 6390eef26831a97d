// Session data: named pointers kept with a session; ids handed to callers.
#include <stdlib.h>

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
// An id is (generation << 32 | index + 1): never 0, and a slot's generation
// moves on at every release, so an id outlives nothing it named.

uintptr_t _qz_idAlloc(qz_IdTable* t, int kind, void* record) {
  int index;
  if (t->freeHead >= 0 && t->capacity > 0 && t->slots[t->freeHead].kind == 0 &&
      t->freeHead < t->count) {
    index = t->freeHead;
    t->freeHead = static_cast<int>(reinterpret_cast<intptr_t>(t->slots[index].record)) - 1;
  } else {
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
    t->slots[index].generation = 1;
  }
  t->slots[index].record = record;
  t->slots[index].kind = kind;
  return static_cast<uintptr_t>(t->slots[index].generation) << 32 |
         static_cast<uint32_t>(index + 1);
}

void* _qz_idLookup(const qz_IdTable* t, int kind, uintptr_t id) {
  uint32_t index = static_cast<uint32_t>(id) - 1;
  uint32_t generation = static_cast<uint32_t>(id >> 32);
  if (id == 0 || index >= static_cast<uint32_t>(t->count)) return nullptr;
  const qz_IdSlot& s = t->slots[index];
  if (s.kind != kind || s.generation != generation) return nullptr;
  return s.record;
}

void _qz_idFree(qz_IdTable* t, uintptr_t id) {
  uint32_t index = static_cast<uint32_t>(id) - 1;
  if (id == 0 || index >= static_cast<uint32_t>(t->count)) return;
  qz_IdSlot& s = t->slots[index];
  if (s.kind == 0 || s.generation != static_cast<uint32_t>(id >> 32)) return;
  s.kind = 0;
  s.generation++;
  if (s.generation == 0) s.generation = 1;
  s.record = reinterpret_cast<void*>(static_cast<intptr_t>(t->freeHead) + 1);
  t->freeHead = static_cast<int>(index);
}

void _qz_idDestroy(qz_IdTable* t) {
  free(t->slots);
  t->slots = nullptr;
  t->count = t->capacity = 0;
  t->freeHead = -1;
}
