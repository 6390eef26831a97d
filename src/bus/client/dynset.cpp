// Dynamic set: a growable array of pointers kept unordered or ordered.
#include <stdlib.h>
#include <string.h>

#include "bus/client/qzprivate.h"

namespace {

bool growIfFull(qz_DS* s) {
  if (s->array == nullptr) return false;
  if (s->count < s->capacity) return true;
  int cap = s->capacity + s->capacity / 4;
  if (s->capacity < 4 || cap <= s->capacity) cap = s->capacity * 2;
  void** a = static_cast<void**>(realloc(s->array, static_cast<size_t>(cap) * sizeof(void*)));
  if (a == nullptr) return false;
  s->array = a;
  s->capacity = cap;
  return true;
}

int compare(qz_DSCompare cmp, const void* key, const void* entry) {
  if (cmp) return cmp(key, entry);
  uintptr_t a = reinterpret_cast<uintptr_t>(key), b = reinterpret_cast<uintptr_t>(entry);
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

int _qz_DSInit(qz_DS* s, int capacity) {
  if (s == nullptr) return 0;
  s->count = 0;
  s->capacity = 0;
  s->array = nullptr;
  if (capacity > 0) {
    s->array = static_cast<void**>(calloc(static_cast<size_t>(capacity), sizeof(void*)));
    if (s->array != nullptr) s->capacity = capacity;
  }
  return s->array != nullptr;
}

void _qz_DSDestroy(qz_DS* s) {
  if (s == nullptr) return;
  free(s->array);
  s->array = nullptr;
  s->count = 0;
  s->capacity = 0;
}

int _qz_DSAdd(qz_DS* s, void* p) {
  if (s == nullptr || !growIfFull(s)) return 0;
  s->array[s->count++] = p;
  return 1;
}

int _qz_DSFindByContent(const qz_DS* s, const void* p) {
  if (s == nullptr) return ~0;
  for (int i = 0; i < s->count; i++)
    if (s->array[i] == p) return i;
  return ~s->count;
}

int _qz_DSZeroByContent(qz_DS* s, const void* p) {
  int i = _qz_DSFindByContent(s, p);
  if (i >= 0) s->array[i] = nullptr;
  return i;
}

int _qz_DSRemoveByContent(qz_DS* s, const void* p) {
  int i = _qz_DSFindByContent(s, p);
  if (i >= 0) s->array[i] = s->array[--s->count];
  return i;
}

int _qz_DSFindByContentOrdered(const qz_DS* s, const void* key, qz_DSCompare cmp) {
  if (s == nullptr) return ~0;
  int low = 0, high = s->count - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    int c = compare(cmp, key, s->array[mid]);
    if (c == 0) return mid;
    if (c < 0)
      high = mid - 1;
    else
      low = mid + 1;
  }
  return ~low;
}

int _qz_DSAddOrdered(qz_DS* s, void* element, qz_DSCompare cmp) {
  if (s == nullptr) return 0;
  int pos = _qz_DSFindByContentOrdered(s, element, cmp);
  if (pos < 0) {
    pos = ~pos;
  } else {
    // Equal keys: the new element goes just before the first greater entry.
    int k = pos + 1;
    while (k < s->count && compare(cmp, element, s->array[k]) >= 0) k++;
    if (k < s->count) pos = k - 1;
  }
  if (!growIfFull(s)) return 0;
  memmove(&s->array[pos + 1], &s->array[pos], static_cast<size_t>(s->count - pos) * sizeof(void*));
  s->array[pos] = element;
  s->count++;
  return 1;
}

void _qz_DSRemoveOrdered(qz_DS* s, int index) {
  if (s == nullptr || index < 0 || index >= s->count) return;
  memmove(&s->array[index], &s->array[index + 1],
          static_cast<size_t>(s->count - index - 1) * sizeof(void*));
  s->count--;
}

int _qz_DSRemoveByContentOrdered(qz_DS* s, const void* key, qz_DSCompare cmp) {
  int i = _qz_DSFindByContentOrdered(s, key, cmp);
  if (i >= 0) _qz_DSRemoveOrdered(s, i);
  return i;
}
