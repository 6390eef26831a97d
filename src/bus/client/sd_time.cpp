// The bus client's clock: seconds and milliseconds of the monotonic clock,
// read through the process clock so tests can advance it.
#include "bus/client/qzprivate.h"
#include "foundation/Plat/Clock.h"

void _qz_getCurrentTime(qz_Time* now) {
  int64_t ns = qmx::support::monotonicNs();
  now->seconds = static_cast<int32_t>(ns / 1000000000);
  now->milliseconds = static_cast<int32_t>((ns % 1000000000) / 1000000);
}
