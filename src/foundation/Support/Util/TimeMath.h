// Comparisons and sums of wall-clock Time values (seconds, then milliseconds).
#pragma once

#include <cstdint>

#include "foundation/Support/Util/Time.h"

namespace qmx {
namespace support {

inline bool timeBefore(const Time& a, const Time& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.milliseconds < b.milliseconds);
}

inline bool timeIsZero(const Time& t) { return t.seconds == 0 && t.milliseconds == 0; }

// `t` plus `ms` milliseconds (ms >= 0), with the milliseconds kept in 0..999.
inline Time timePlusMs(const Time& t, int64_t ms) {
  Time r;
  int64_t total = int64_t(t.milliseconds) + ms;
  r.seconds = t.seconds + total / 1000;
  r.milliseconds = int32_t(total % 1000);
  return r;
}

// `t` minus `ms` milliseconds (ms >= 0), normalised the same way.
inline Time timeMinusMs(const Time& t, int64_t ms) {
  int64_t total = t.seconds * 1000 + t.milliseconds - ms;
  Time r;
  r.seconds = total >= 0 ? total / 1000 : -((-total + 999) / 1000);
  r.milliseconds = int32_t(total - r.seconds * 1000);
  return r;
}

}  // namespace support
}  // namespace qmx
