// Seconds and milliseconds of the wall clock, read through the process clock
// (foundation/Plat/Clock.h) so tests can set it.
#pragma once

#include <cstdint>

namespace qmx {
namespace support {

class Time {
 public:
  // Reads the wall clock. A non-zero `granularity` lowers the milliseconds to
  // a multiple of it (100 turns 537 ms into 500). Returns this object.
  Time& setCurrentTime(int granularity);

  int64_t seconds = 0;       // since the epoch (64-bit: no 2038 wrap)
  int32_t milliseconds = 0;  // 0 to 999
};

}  // namespace support
}  // namespace qmx
