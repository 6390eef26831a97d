// Eight bytes at a time: tests on the bytes of one 64-bit word, for scans
// that read a text a word a step (the word's byte order is the caller's).
#pragma once

#include <cstdint>

namespace qmx {
namespace support {

// A word with 1 in the low bit of each byte.
constexpr uint64_t kEachByte = 0x0101010101010101ULL;

// 0x80 in each byte of `word` equal to `c`, 0 in every other byte. Each byte
// is tested on its own (no borrow runs from one byte into the next), so the
// marks are exact.
inline uint64_t bytesEqualTo(uint64_t word, unsigned char c) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t x = word ^ (kEachByte * c);
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The number of bytes of `word` whose low bit is set: one multiply sums them
// into the top byte (a population count without the processor's instruction
// is a library call).
inline unsigned lowBitsSet(uint64_t word) {
  return static_cast<unsigned>(((word & kEachByte) * kEachByte) >> 56);
}

}  // namespace support
}  // namespace qmx
