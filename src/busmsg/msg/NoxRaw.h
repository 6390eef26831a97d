// Bounded big-endian number readers shared by the walkers of the foreign
// record layouts (bus messages, xrep records).
#pragma once

#include <cstdint>

namespace qmx {
namespace nox {

namespace noxraw {

// Unsigned and signed big-endian numbers of 1, 2, 4 or 8 bytes; false for any
// other size.
bool readBeUnsigned(const unsigned char* p, uint32_t size, uint64_t* out);
bool readBeSigned(const unsigned char* p, uint32_t size, int64_t* out);

inline uint32_t getBe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
inline uint16_t getBe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace noxraw

}  // namespace nox
}  // namespace qmx
