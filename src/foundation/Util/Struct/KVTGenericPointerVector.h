// Fixed-size array of untyped pointers that grows only on request. Every slot
// is part of the vector; owners mark free slots with null and read and write
// slots directly through `data` (no index is checked).
#pragma once

#include <cstdint>

class KVTGenericPointerVector {
 public:
  // n slots; their contents are unspecified until Initialize() (they start
  // null here). A negative n gives an empty vector.
  explicit KVTGenericPointerVector(const int n);
  KVTGenericPointerVector(const KVTGenericPointerVector& other);
  ~KVTGenericPointerVector();

  KVTGenericPointerVector& operator=(const KVTGenericPointerVector& other);

  // Every slot = p.
  void Initialize(void* p);
  // Grows to n slots keeping the old ones and nulling the new ones; never shrinks.
  void resize(const int n);
  // When smaller than n, replaces the array by one of n slots; the old
  // contents are discarded.
  void grow(const int n);
  // Copies all of `other`'s slots into the first slots of this vector, first
  // growing (contents discarded) when this one is smaller; later slots keep
  // their values.
  void copy(const KVTGenericPointerVector& other);

  int occurrences(void* p) const;
  bool has(void* p) const;
  // Equal sizes and equal slots pair by pair.
  bool operator==(const KVTGenericPointerVector& other) const;

  void** data;
  int32_t size;
};
