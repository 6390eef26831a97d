#include "common/Event/Buffer.h"

#include <string.h>

#include <stdio.h>

#include "common/Exception/InvalidUsageException.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace common {

namespace {

void copyBytes(unsigned char* to, const unsigned char* from, int count) {
  if (count > 0) memmove(to, from, static_cast<size_t>(count));
}

// Sizes and capacities come from the caller: a wrong one is a usage error,
// not a broken invariant.
[[noreturn]] void refuse(const char* what, int size, int capacity) {
  char text[128];
  snprintf(text, sizeof text, "Buffer %s (size %d, capacity %d)", what, size, capacity);
  InvalidUsageException::throwInvalidUsageException(
      Exception::InvalidUsageError, Exception::Error, Exception::IncorrectAPIUsage,
      GeneralExceptionStatus::StateInvalidCall, GeneralExceptionStatus::StatusCodeGeneral,
      QMX_String(text));
}

// Checks a size and capacity pair handed in by the caller.
void checkSizes(int size, int capacity, bool memoryGiven) {
  if (size < 0 || capacity < 0) refuse("size or capacity is negative", size, capacity);
  if (size > capacity) refuse("size exceeds its capacity", size, capacity);
  if (size > 0 && !memoryGiven) refuse("memory is null", size, capacity);
}

}  // namespace

Buffer::Buffer() : _buffer(nullptr), _capacity(0), _size(0), _ownsMemory(1) {}

Buffer::Buffer(int capacityToAllocate)
    : _buffer(nullptr), _capacity(capacityToAllocate), _size(0), _ownsMemory(1) {
  checkSizes(0, capacityToAllocate, true);
  if (capacityToAllocate > 0) {
    _buffer = new unsigned char[capacityToAllocate];
    QMX_VERIFY(_buffer);
  }
}

Buffer::Buffer(const unsigned char* memoryToCopy, int size)
    : _buffer(nullptr), _capacity(size), _size(0), _ownsMemory(1) {
  checkSizes(size, size, memoryToCopy != nullptr);
  _size = static_cast<uint32_t>(size);
  if (size > 0) {
    _buffer = new unsigned char[size];
    QMX_VERIFY(_buffer);
    copyBytes(_buffer, memoryToCopy, size);
  }
}

Buffer::Buffer(const unsigned char* memoryToCopy, int size, int capacityToAllocate)
    : _buffer(nullptr), _capacity(capacityToAllocate), _size(0), _ownsMemory(1) {
  checkSizes(size, capacityToAllocate, memoryToCopy != nullptr);
  _size = static_cast<uint32_t>(size);
  if (capacityToAllocate > 0) {
    _buffer = new unsigned char[capacityToAllocate];
    QMX_VERIFY(_buffer);
    copyBytes(_buffer, memoryToCopy, size);
  }
}

Buffer::Buffer(unsigned char* memory, int size, int capacity, bool ownsMemory)
    : _buffer(memory),
      _capacity(capacity),
      _size(static_cast<uint32_t>(size)),
      _ownsMemory(ownsMemory ? 1 : 0) {
  if (size < 0 || capacity < 0 || size > capacity || (size > 0 && !memory)) {
    // Nothing is adopted: the memory stays the caller's.
    _buffer = nullptr;
    _capacity = 0;
    _size = 0;
    _ownsMemory = 1;
    checkSizes(size, capacity, memory != nullptr);
  }
}

Buffer::Buffer(const Buffer& rcBufferToCopy)
    : _buffer(nullptr), _capacity(rcBufferToCopy._capacity), _size(0), _ownsMemory(1) {
  QMX_VERIFY(rcBufferToCopy._size <= rcBufferToCopy._capacity);
  _size = rcBufferToCopy._size;
  if (_capacity > 0) {
    _buffer = new unsigned char[_capacity];
    QMX_VERIFY(_buffer);
    copyBytes(_buffer, rcBufferToCopy._buffer, static_cast<int>(_size));
  }
}

Buffer::~Buffer() { freeOwned(); }

void Buffer::freeOwned() {
  if (_ownsMemory) delete[] _buffer;
}

void Buffer::setFrom(const unsigned char* bufferToCopy, int size) {
  checkSizes(size, size, bufferToCopy != nullptr);
  if (_buffer) {
    if (_buffer < bufferToCopy) {
      QMX_VERIFY(bufferToCopy >= _buffer + _capacity);
    } else {
      QMX_VERIFY(_buffer >= bufferToCopy + size);
    }
  }
  if (_ownsMemory && size <= _capacity) {
    copyBytes(_buffer, bufferToCopy, size);
    _size = static_cast<uint32_t>(size);
    return;
  }
  // Owning but too small, or borrowing: a new owned block of exactly size
  // bytes (also for 0 when borrowing).
  unsigned char* block = new unsigned char[size];
  QMX_VERIFY(block);
  copyBytes(block, bufferToCopy, size);
  freeOwned();
  _buffer = block;
  _capacity = size;
  _size = static_cast<uint32_t>(size);
  _ownsMemory = 1;
}

void Buffer::setFrom(const unsigned char* bufferToCopy, int size, int capacity) {
  checkSizes(size, size, bufferToCopy != nullptr);
  // Never copy more bytes than the block will hold.
  if (capacity < size) capacity = size;
  if (_ownsMemory && capacity <= _capacity) {
    copyBytes(_buffer, bufferToCopy, size);
    _size = static_cast<uint32_t>(size);
    return;
  }
  unsigned char* block = new unsigned char[capacity];
  QMX_VERIFY(block);
  copyBytes(block, bufferToCopy, size);  // before the old block goes
  freeOwned();
  _buffer = block;
  _capacity = capacity;
  _size = static_cast<uint32_t>(size);
  _ownsMemory = 1;
}

void Buffer::setFrom(unsigned char* memToUseForStorage, int size, int capacity, bool ownsMemory) {
  checkSizes(size, capacity, memToUseForStorage != nullptr);
  if (_ownsMemory && _buffer) {
    if (memToUseForStorage < _buffer) {
      QMX_VERIFY(_buffer >= memToUseForStorage + capacity);
    } else {
      QMX_VERIFY(memToUseForStorage >= _buffer + _capacity);
    }
    delete[] _buffer;
  }
  _buffer = memToUseForStorage;
  _capacity = capacity;
  _size = static_cast<uint32_t>(size);
  _ownsMemory = ownsMemory ? 1 : 0;
}

void Buffer::resize(int newCapacity, bool keepContents) {
  if (newCapacity <= _capacity) return;
  unsigned char* newBuffer = new unsigned char[newCapacity];
  QMX_VERIFY(newBuffer);
  if (_buffer) {
    if (keepContents && _size > 0) copyBytes(newBuffer, _buffer, static_cast<int>(_size));
    freeOwned();
  }
  _buffer = newBuffer;
  _capacity = newCapacity;
  _ownsMemory = 1;
}

void Buffer::set(unsigned char value, int bytesToSet) {
  QMX_VERIFY(_ownsMemory);
  if (bytesToSet > _capacity) refuse("fill length exceeds its capacity", bytesToSet, _capacity);
  if (_capacity == 0) return;
  if (bytesToSet <= 0) bytesToSet = _capacity;
  memset(_buffer, value, static_cast<size_t>(bytesToSet));
}

bool Buffer::isEqual(const unsigned char* memory, int size, int offset) const {
  if (static_cast<uint32_t>(size) > _size) return false;
  if (size == 0) return true;
  return memcmp(_buffer, memory + offset, static_cast<size_t>(size)) == 0;
}

bool Buffer::operator==(const Buffer& other) const {
  if (this == &other) return true;
  if (_size != other._size) return false;
  if (_buffer == other._buffer || _size == 0) return true;
  return memcmp(_buffer, other._buffer, _size) == 0;
}

Buffer& Buffer::operator=(const Buffer& other) {
  if (this == &other || *this == other) return *this;
  setFrom(other._buffer, static_cast<int>(other._size), other._capacity);
  return *this;
}

}  // namespace common
}  // namespace qmx
