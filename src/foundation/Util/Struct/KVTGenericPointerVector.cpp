#include "foundation/Util/Struct/KVTGenericPointerVector.h"

#include <algorithm>

namespace {

void** kvt__newSlots(int n) { return new void*[n > 0 ? n : 0](); }

}  // namespace

KVTGenericPointerVector::KVTGenericPointerVector(const int n)
    : data(kvt__newSlots(n)), size(n > 0 ? n : 0) {}

KVTGenericPointerVector::KVTGenericPointerVector(const KVTGenericPointerVector& other)
    : data(kvt__newSlots(other.size)), size(other.size) {
  std::copy(other.data, other.data + size, data);
}

KVTGenericPointerVector::~KVTGenericPointerVector() { delete[] data; }

KVTGenericPointerVector& KVTGenericPointerVector::operator=(const KVTGenericPointerVector& other) {
  if (this == &other) return *this;
  void** fresh = kvt__newSlots(other.size);
  std::copy(other.data, other.data + other.size, fresh);
  delete[] data;
  data = fresh;
  size = other.size;
  return *this;
}

void KVTGenericPointerVector::Initialize(void* p) { std::fill(data, data + size, p); }

void KVTGenericPointerVector::resize(const int n) {
  if (n <= size) return;
  void** fresh = kvt__newSlots(n);
  std::copy(data, data + size, fresh);
  delete[] data;
  data = fresh;
  size = n;
}

void KVTGenericPointerVector::grow(const int n) {
  if (size >= n) return;
  delete[] data;
  data = kvt__newSlots(n);
  size = n;
}

void KVTGenericPointerVector::copy(const KVTGenericPointerVector& other) {
  if (this == &other) return;
  grow(other.size);
  std::copy(other.data, other.data + other.size, data);
}

int KVTGenericPointerVector::occurrences(void* p) const {
  return static_cast<int>(std::count(data, data + size, p));
}

bool KVTGenericPointerVector::has(void* p) const {
  return std::find(data, data + size, p) != data + size;
}

bool KVTGenericPointerVector::operator==(const KVTGenericPointerVector& other) const {
  return size == other.size && std::equal(data, data + size, other.data);
}
