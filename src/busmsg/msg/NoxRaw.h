// Bounded big-endian number readers shared by the walkers of the foreign
// record layouts (bus messages, xrep records).
#pragma once

#include <cstdint>

#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

namespace noxraw {

// Unsigned and signed big-endian numbers of 1, 2, 4 or 8 bytes; false for any
// other size.
bool readBeUnsigned(const unsigned char* p, uint32_t size, uint64_t* out);
bool readBeSigned(const unsigned char* p, uint32_t size, int64_t* out);

inline uint32_t getBe32(const unsigned char* p) { return qmx::support::loadBe32(p); }
inline uint16_t getBe16(const unsigned char* p) { return qmx::support::loadBe16(p); }

}  // namespace noxraw

}  // namespace nox
}  // namespace qmx
