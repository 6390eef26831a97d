// Growable set of small positive numbers stored as a bit array. Bit k (k >= 1)
// lives in byte (k - 1) / 8 at weight 2^((k - 1) mod 8).
//
// Bits of the last byte above the size (the spare bits) are part of the
// storage: single-bit operations never touch them, the whole-set operations
// work on whole bytes and include them. Set algebra is in place.
#pragma once

#include <cstdint>

class KVTBitmap {
 public:
  explicit KVTBitmap(uint32_t size);
  KVTBitmap(const KVTBitmap& other);
  ~KVTBitmap();

  KVTBitmap& operator=(const KVTBitmap& other);

  uint32_t size() const { return numBits_; }
  uint32_t storageBytes() const { return numBytes_; }

  // 1 when 1 <= n <= size and bit n is set.
  unsigned bit(uint32_t n) const;
  // Sets bit n; beyond the size first grows the size to n rounded up to a
  // multiple of 8. n = 0 does nothing.
  void set(uint32_t n);
  // Clears bit n when 1 <= n <= size; never grows.
  void clear(uint32_t n);
  void clearAll();
  void setAll();
  // Set bits in all storage bytes, spare bits included.
  unsigned count() const;
  unsigned isEmpty() const;
  // Size becomes exactly n. When the byte length stays, the storage (spare
  // bits included) is untouched.
  void resize(uint32_t n);
  // Growth step of |= and ^=: grows to other's size only when other has a set
  // bit beyond this storage.
  void needToGrow(const KVTBitmap& other);

  KVTBitmap& operator&=(const KVTBitmap& other);
  KVTBitmap& operator|=(const KVTBitmap& other);
  KVTBitmap& operator^=(const KVTBitmap& other);
  // Bits of this that are not in other; the size never changes.
  KVTBitmap& operator-=(const KVTBitmap& other);
  // Flips every storage bit, spare bits included.
  KVTBitmap& invert();
  unsigned isSubsetOf(const KVTBitmap& other) const;
  // Equality of the stored bits whatever the two sizes.
  unsigned operator==(const KVTBitmap& other) const;
  unsigned operator!=(const KVTBitmap& other) const { return !(*this == other); }

 private:
  void resizeStorage(uint32_t bytes);

  uint32_t numBits_;
  uint32_t numBytes_;
  uint8_t* storage_;
};
