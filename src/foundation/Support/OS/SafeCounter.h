// A counter holding one signed value of the design's `long` width, set when
// it is made.
#pragma once

#include <cstdint>

namespace qmx {
namespace support {

class SafeCounter {
 public:
  explicit SafeCounter(int32_t value = 0) : value_(value) {}

  int32_t getValue() const { return value_; }

 private:
  int32_t value_;
};

}  // namespace support
}  // namespace qmx
