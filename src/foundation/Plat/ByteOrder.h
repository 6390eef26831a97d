// Big-endian loads and stores at any alignment.
//
// Every wire format and packed record of the system is big-endian. These are
// the one place where its byte order is written out; the codecs' own named
// accessors forward here. The compiler turns each into one load or store and
// a byte swap.
#pragma once

#include <cstdint>

namespace qmx {
namespace support {

// A 32-bit value with its bytes in the other order, for telling a record
// written on a host of the other byte order by its magic number.
inline uint32_t byteSwap32(uint32_t v) { return __builtin_bswap32(v); }

inline uint16_t loadBe16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(uint32_t{b[0]} << 8 | b[1]);
}

inline uint32_t loadBe32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

inline uint64_t loadBe64(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint64_t{loadBe32(b)} << 32 | loadBe32(b + 4);
}

inline void storeBe16(void* p, uint16_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}

inline void storeBe32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

inline void storeBe64(void* p, uint64_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  storeBe32(b, static_cast<uint32_t>(v >> 32));
  storeBe32(b + 4, static_cast<uint32_t>(v));
}

}  // namespace support
}  // namespace qmx
