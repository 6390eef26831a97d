// Association table: string keys to pointers, open addressing with linear
// probing; several entries may share a key. The table copies its keys and
// never touches its values.
#include <stdlib.h>
#include <string.h>

#include "bus/client/qzprivate.h"

namespace {

const int kMinSize = 11;

void* freedMarker(const qz_Assoc* t) { return const_cast<int*>(&t->size); }

// Keys are short tokens: a byte loop beats a call into the C library.
inline bool sameKey(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

bool neverUsed(const qz_Assoc*, const qz_AssocSlot& s) {
  return s.key == nullptr && s.value == nullptr;
}
bool freed(const qz_Assoc* t, const qz_AssocSlot& s) {
  return s.key == nullptr && s.value == freedMarker(t);
}

// The shift-and-xor hash leaves short tokens that differ in their last
// digits close together; a multiplicative mix spreads them over the slots
// so linear probing stays short.
// The remainder is taken by multiplying with the size's stored inverse,
// which gives exactly `mixed % size` for 32-bit values without a division.
int homeSlot(const qz_Assoc* t, uint32_t hash) {
  uint32_t mixed = hash * 0x9E3779B1u;
  mixed ^= mixed >> 15;
  uint64_t fraction = t->sizeInverse * mixed;
  return static_cast<int>(
      (static_cast<unsigned __int128>(fraction) * static_cast<uint32_t>(t->size)) >> 64);
}

uint64_t inverseOf(int size) { return UINT64_MAX / static_cast<uint32_t>(size) + 1; }

inline int nextSlot(const qz_Assoc* t, int i) { return i + 1 == t->size ? 0 : i + 1; }

// First slot without a key from the home slot of `hash` on.
int insertSlot(const qz_Assoc* t, uint32_t hash) {
  int i = homeSlot(t, hash);
  for (int n = 0; n < t->size; n++) {
    if (t->slots[i].key == nullptr) return i;
    i = nextSlot(t, i);
  }
  return -1;
}

// Slot of the first entry with `key` (and `value` when given) in probe order,
// or -1; `firstFree` receives the first keyless slot met on the way (or -1).
int findSlot(const qz_Assoc* t, const char* key, uint32_t hash, const void* value, int* firstFree) {
  int i = homeSlot(t, hash);
  if (firstFree) *firstFree = -1;
  for (int n = 0; n < t->size; n++) {
    const qz_AssocSlot& s = t->slots[i];
    if (s.key == nullptr) {
      if (firstFree && *firstFree < 0) *firstFree = i;
      if (neverUsed(t, s)) return -1;
    } else if (s.hash == hash && sameKey(s.key, key) && (value == nullptr || s.value == value)) {
      return i;
    }
    i = nextSlot(t, i);
  }
  return -1;
}

// Grows to 3 x count slots (at least 11). False when memory runs out.
bool grow(qz_Assoc* t) {
  int size = 3 * t->count;
  if (size < kMinSize) size = kMinSize;
  qz_AssocSlot* slots =
      static_cast<qz_AssocSlot*>(calloc(static_cast<size_t>(size), sizeof *slots));
  if (slots == nullptr) return false;
  qz_AssocSlot* old = t->slots;
  int oldSize = t->size;
  t->slots = slots;
  t->size = size;
  t->sizeInverse = inverseOf(size);
  for (int i = 0; i < oldSize; i++) {
    if (old[i].key == nullptr) continue;
    int j = insertSlot(t, old[i].hash);
    t->slots[j] = old[i];
  }
  free(old);
  return true;
}

const char* store(qz_Assoc* t, int slot, const char* key, void* value) {
  char* copy = strdup(key);
  if (copy == nullptr) return nullptr;
  qz_AssocSlot saved = t->slots[slot];
  t->slots[slot].key = copy;
  t->slots[slot].value = value;
  t->slots[slot].hash = _qz_assocHash(key);
  t->count++;
  if (t->size < 2 * t->count && !grow(t)) {
    t->slots[slot] = saved;
    t->count--;
    free(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace

uint32_t _qz_assocHash(const char* key) {
  uint32_t h = 0;
  unsigned s = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; p++) {
    h ^= static_cast<uint32_t>(*p) << s;
    s = s + 5 > 23 ? s + 5 - 23 : s + 5;
  }
  return h;
}

qz_Assoc* _qz_assocCreate(int size) {
  if (size < kMinSize) size = kMinSize;
  qz_Assoc* t = static_cast<qz_Assoc*>(calloc(1, sizeof *t));
  if (t == nullptr) return nullptr;
  t->slots = static_cast<qz_AssocSlot*>(calloc(static_cast<size_t>(size), sizeof *t->slots));
  if (t->slots == nullptr) {
    free(t);
    return nullptr;
  }
  t->size = size;
  t->sizeInverse = inverseOf(size);
  return t;
}

void _qz_assocDestroy(qz_Assoc* t) {
  if (t == nullptr) return;
  for (int i = 0; i < t->size; i++) free(t->slots[i].key);
  free(t->slots);
  free(t);
}

int _qz_assocNumItems(const qz_Assoc* t) { return t ? t->count : 0; }

const char* _qz_assocInsert(qz_Assoc* t, const char* key, void* value) {
  if (t == nullptr || key == nullptr || value == nullptr) return nullptr;
  int slot = insertSlot(t, _qz_assocHash(key));
  if (slot < 0) return nullptr;
  return store(t, slot, key, value);
}

const char* _qz_assocSet(qz_Assoc* t, const char* key, void* value) {
  if (t == nullptr || key == nullptr || value == nullptr) return nullptr;
  int firstFree;
  int slot = findSlot(t, key, _qz_assocHash(key), nullptr, &firstFree);
  if (slot >= 0) {
    t->slots[slot].value = value;
    return t->slots[slot].key;
  }
  if (firstFree < 0) return nullptr;
  return store(t, firstFree, key, value);
}

void* _qz_assocGet(const qz_Assoc* t, const char* key) {
  if (t == nullptr || key == nullptr || t->count == 0) return nullptr;
  return _qz_assocGetHashed(t, key, _qz_assocHash(key));
}

void* _qz_assocGetHashed(const qz_Assoc* t, const char* key, uint32_t hash) {
  if (t == nullptr || key == nullptr || t->count == 0) return nullptr;
  int slot = findSlot(t, key, hash, nullptr, nullptr);
  return slot >= 0 ? t->slots[slot].value : nullptr;
}

void _qz_assocDelete(qz_Assoc* t, const char* key, void* value) {
  if (t == nullptr || key == nullptr) return;
  int slot = findSlot(t, key, _qz_assocHash(key), value, nullptr);
  if (slot < 0) return;
  free(t->slots[slot].key);
  t->slots[slot].key = nullptr;
  t->slots[slot].value = freedMarker(t);
  t->count--;
  // A freed run that ends at a never-used slot is never used itself.
  if (neverUsed(t, t->slots[nextSlot(t, slot)])) {
    int i = slot;
    for (int n = 0; n < t->size && freed(t, t->slots[i]); n++) {
      t->slots[i].value = nullptr;
      i = (i - 1 + t->size) % t->size;
    }
  }
}

void _qz_assocMatch(const qz_Assoc* t, const char* key, qz_AssocMatchProc cb, void* closure) {
  if (t == nullptr || key == nullptr || cb == nullptr || t->count == 0) return;
  _qz_assocMatchHashed(t, key, _qz_assocHash(key), cb, closure);
}

void _qz_assocMatchHashed(const qz_Assoc* t, const char* key, uint32_t hash, qz_AssocMatchProc cb,
                          void* closure) {
  if (t == nullptr || key == nullptr || cb == nullptr || t->count == 0) return;
  int i = homeSlot(t, hash);
  for (int n = 0; n < t->size; n++) {
    const qz_AssocSlot& s = t->slots[i];
    if (neverUsed(t, s)) return;
    if (s.key != nullptr && s.hash == hash && sameKey(s.key, key)) cb(closure, s.key, s.value);
    i = nextSlot(t, i);
  }
}

void* _qz_assocFindKey(const qz_Assoc* t, const char* key, qz_AssocFindProc cb, void* closure) {
  if (t == nullptr || key == nullptr || cb == nullptr || t->count == 0) return nullptr;
  uint32_t hash = _qz_assocHash(key);
  int i = homeSlot(t, hash);
  for (int n = 0; n < t->size; n++) {
    const qz_AssocSlot& s = t->slots[i];
    if (neverUsed(t, s)) return nullptr;
    if (s.key != nullptr && s.hash == hash && sameKey(s.key, key)) {
      void* r = cb(closure, s.key, s.value);
      if (r != nullptr) return r;
    }
    i = nextSlot(t, i);
  }
  return nullptr;
}

void* _qz_assocFind(const qz_Assoc* t, qz_AssocFindProc cb, void* closure) {
  if (t == nullptr || cb == nullptr || t->count == 0) return nullptr;
  for (int i = 0; i < t->size; i++) {
    if (t->slots[i].key == nullptr) continue;
    void* r = cb(closure, t->slots[i].key, t->slots[i].value);
    if (r != nullptr) return r;
  }
  return nullptr;
}

void _qz_assocApply(const qz_Assoc* t, qz_AssocMatchProc cb, void* closure) {
  if (t == nullptr || cb == nullptr) return;
  // Stops once every entry was seen: a table holds at most half its slots.
  int left = t->count;
  for (int i = 0; i < t->size && left > 0; i++)
    if (t->slots[i].key != nullptr) {
      left--;
      cb(closure, t->slots[i].key, t->slots[i].value);
    }
}

int _qz_assocForAll(const qz_Assoc* t, qz_AssocForAllProc cb, void* closure) {
  if (t == nullptr || cb == nullptr) return 0;
  for (int i = 0; i < t->size; i++) {
    if (t->slots[i].key == nullptr) continue;
    int r = cb(closure, t->slots[i].key, t->slots[i].value);
    if (r != 0) return r;
  }
  return 0;
}
