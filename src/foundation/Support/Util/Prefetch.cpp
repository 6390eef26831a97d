#include "foundation/Support/Util/Prefetch.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qmx {
namespace support {
namespace {

bool ownedPrefetchSupported() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Extended leaf 0x80000001, ECX bit 8: PREFETCHW.
  return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
#else
  return false;
#endif
}

}  // namespace

extern const bool g_prefetchOwned = ownedPrefetchSupported();

}  // namespace support
}  // namespace qmx
