// The counter later layers keep their counts in.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <type_traits>

#include "foundation/Support/OS/SafeCounter.h"

namespace qmx {
namespace support {
namespace {

TEST(SafeCounterTest, HoldsTheValueItWasMadeWith) {
  const int32_t values[] = {0, 1, -1, INT32_MAX, INT32_MIN};
  for (int32_t v : values) {
    SafeCounter counter(v);
    EXPECT_EQ(v, counter.getValue());
    SafeCounter copy = counter;
    EXPECT_EQ(v, copy.getValue());
  }
  EXPECT_EQ(0, SafeCounter().getValue());
  // One 32-bit signed value, whatever the platform's long is.
  EXPECT_EQ(sizeof(int32_t), sizeof(SafeCounter));
  EXPECT_TRUE((std::is_same<int32_t, decltype(SafeCounter().getValue())>::value));
  EXPECT_FALSE((std::is_convertible<int32_t, SafeCounter>::value));
}

}  // namespace
}  // namespace support
}  // namespace qmx
