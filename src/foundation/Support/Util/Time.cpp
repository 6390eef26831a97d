/*
 * Splits the process clock's nanoseconds into whole seconds and remaining milliseconds:
 * 12537000000 ns becomes 12 s and 537 ms.
 */
#include "foundation/Support/Util/Time.h"

#include "foundation/Plat/Clock.h"

namespace qmx {
namespace support {

Time& Time::setCurrentTime(int granularity) {
  int64_t ms = realtimeNs() / 1000000;
  seconds = ms / 1000;
  milliseconds = int32_t(ms % 1000);
  if (granularity != 0) milliseconds -= milliseconds % granularity;
  return *this;
}

}  // namespace support
}  // namespace qmx
