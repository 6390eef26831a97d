// Buffer: a block of bytes with its capacity and the number of bytes in use,
// and whether the buffer owns the block (allocated it as an array and frees
// it) or borrows memory that somebody else keeps alive.
//
// Only the four-argument constructor and setFrom(mem, size, capacity,
// ownsMemory) can make a buffer borrow. Copying a buffer, and the copying
// setFrom() overloads on a borrowing buffer, always give an owning buffer with
// its own block. A buffer never shrinks. Sizes are limited to 2^31 - 1.
//
// The checks below are caller obligations (sizes not negative, a source when
// the size is above 0, no overlap with the buffer's own block, set() only on
// an owned block): a violation is an internal failure that ends the process.
// Code that builds buffers from outside input checks sizes itself first.
#pragma once

#include <cstdint>

namespace qmx {
namespace common {

class Buffer {
 public:
  // Null block, capacity 0, size 0, owning.
  Buffer();
  // An owned block of capacityToAllocate bytes (none for 0), size 0.
  explicit Buffer(int capacityToAllocate);
  // An owned copy of size bytes; capacity = size.
  Buffer(const unsigned char* memoryToCopy, int size);
  // An owned block of capacityToAllocate bytes holding a copy of size bytes.
  Buffer(const unsigned char* memoryToCopy, int size, int capacityToAllocate);
  // Takes the memory as given; with ownsMemory set it is freed with delete[].
  Buffer(unsigned char* memory, int size, int capacity, bool ownsMemory);
  // An owning copy with the source's capacity and bytes.
  Buffer(const Buffer& rcBufferToCopy);
  virtual ~Buffer();

  // Copies size bytes in; the capacity grows to exactly size when too small.
  // The source must lie wholly outside the buffer's block.
  void setFrom(const unsigned char* bufferToCopy, int size);
  // Copies size bytes in; the capacity grows to exactly `capacity` (at least
  // size) when smaller. A source inside the old block is copied before that
  // block is freed.
  void setFrom(const unsigned char* bufferToCopy, int size, int capacity);
  // Takes over other memory without copying (borrows when ownsMemory is
  // false). An owned block is freed first; the new memory must not overlap it.
  void setFrom(unsigned char* memToUseForStorage, int size, int capacity, bool ownsMemory);
  // Grows the block to newCapacity (never shrinks), keeping the bytes in use
  // when keepContents is set. The buffer owns the new block; the size stays.
  void resize(int newCapacity, bool keepContents);
  // Fills bytesToSet bytes (the whole capacity when <= 0) of an owned block.
  void set(unsigned char value, int bytesToSet);

  // True when the first size bytes of the buffer equal size bytes at
  // memory + offset; false when size exceeds the size in use or is negative.
  bool isEqual(const unsigned char* memory, int size, int offset) const;
  // Equal sizes and bytes; capacity and ownership play no part.
  bool operator==(const Buffer& other) const;
  bool operator!=(const Buffer& other) const { return !(*this == other); }
  // Nothing changes when the buffers are already equal; otherwise the target
  // takes its own copy (with the source's capacity when larger).
  Buffer& operator=(const Buffer& other);

  const unsigned char* getData() const { return _buffer; }
  unsigned char* getData() { return _buffer; }
  int getSize() const { return static_cast<int>(_size); }
  int getCapacity() const { return _capacity; }
  bool ownsMemory() const { return _ownsMemory != 0; }

 private:
  void freeOwned();

  unsigned char* _buffer;
  int32_t _capacity;
  uint32_t _size : 31;
  uint32_t _ownsMemory : 1;
};

}  // namespace common
}  // namespace qmx
