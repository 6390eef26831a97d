#include "busmsg/msg/NoxRaw.h"

namespace qmx {
namespace nox {

namespace noxraw {

bool readBeUnsigned(const unsigned char* p, uint32_t size, uint64_t* out) {
  if (size != 1 && size != 2 && size != 4 && size != 8) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < size; ++i) v = v << 8 | p[i];
  *out = v;
  return true;
}

bool readBeSigned(const unsigned char* p, uint32_t size, int64_t* out) {
  uint64_t u = 0;
  if (!readBeUnsigned(p, size, &u)) return false;
  if (size < 8 && (u >> (size * 8 - 1)) != 0) u |= ~uint64_t{0} << (size * 8);
  *out = static_cast<int64_t>(u);
  return true;
}

}  // namespace noxraw

}  // namespace nox
}  // namespace qmx
