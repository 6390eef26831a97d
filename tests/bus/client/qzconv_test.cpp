// Conversion of field values between types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bus/client/qzprivate.h"

namespace {

// Keeps the argument order of the converter, destination before source, and passes no session. In
// these tests 0 means converted and 3 means refused.
int conv(int dt, uint32_t ds, void* d, int st, uint32_t ss, const void* s) {
  return qzmsg_Conv(nullptr, dt, ds, d, st, ss, s);
}

TEST(QzConv, StringSources) {
  int32_t i = -1;
  EXPECT_EQ(conv(QZMSG_BOOLEAN, 4, &i, QZMSG_STRING, 0, "t"), 0);
  EXPECT_EQ(i, 1);
  // Text that does not read as true is no error: the call succeeds and stores 0, so a caller
  // cannot tell "no" from an unknown word.
  for (const char* no : {"1", "yes"}) {
    EXPECT_EQ(conv(QZMSG_BOOLEAN, 4, &i, QZMSG_STRING, 0, no), 0);
    EXPECT_EQ(i, 0) << no;
  }
  i = 99;
  // The whole text has to be a number. The leading 12 is not kept, and the preset 99 shows that
  // the destination was left alone.
  EXPECT_EQ(conv(QZMSG_INT, 4, &i, QZMSG_STRING, 0, "12abc"), 3);
  EXPECT_EQ(i, 99);  // nothing written on failure
  EXPECT_EQ(conv(QZMSG_INT, 4, &i, QZMSG_STRING, 0, ""), 0);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(conv(QZMSG_INT, 4, &i, QZMSG_STRING, 0, " -42"), 0);
  EXPECT_EQ(i, -42);
  unsigned char ip[4] = {};
  // Address data is written in text as hex digits, two per byte, so "1f90" fills exactly two
  // bytes. A destination of three bytes does not match and is refused.
  EXPECT_EQ(conv(QZMSG_IPDATA, 2, ip, QZMSG_STRING, 0, "1f90"), 0);
  EXPECT_EQ(ip[0], 0x1F);
  EXPECT_EQ(ip[1], 0x90);
  EXPECT_EQ(conv(QZMSG_IPDATA, 3, ip, QZMSG_STRING, 0, "1f90"), 3);
  double d = 0;
  EXPECT_EQ(conv(QZMSG_REAL, 8, &d, QZMSG_STRING, 0, "2.5"), 0);
  EXPECT_EQ(d, 2.5);
  // A sized text without its NUL: short ones are terminated, longer refused.
  EXPECT_EQ(conv(QZMSG_INT, 4, &i, QZMSG_STRING, 2, "17xyz"), 0);
  EXPECT_EQ(i, 17);
  EXPECT_EQ(conv(QZMSG_INT, 4, &i, QZMSG_STRING, 5, "17345"), 3);
  char s[4];
  EXPECT_EQ(conv(QZMSG_STRING, 4, s, QZMSG_STRING, 0, "abc"), 0);
  EXPECT_STREQ(s, "abc");
  // "abc" needs four bytes with its NUL; the text is refused rather than cut.
  EXPECT_EQ(conv(QZMSG_STRING, 3, s, QZMSG_STRING, 0, "abc"), 3);
}

TEST(QzConv, IntegerSources) {
  // The same four bytes serve as unsigned and signed source, so the results differ only through
  // the type code: 4294967295 against -1.
  uint32_t all = 0xFFFFFFFFu;
  double d;
  char text[32];
  EXPECT_EQ(conv(QZMSG_REAL, 8, &d, QZMSG_UINT, 4, &all), 0);
  EXPECT_EQ(d, 4294967295.0);
  EXPECT_EQ(conv(QZMSG_STRING, sizeof text, text, QZMSG_UINT, 4, &all), 0);
  EXPECT_STREQ(text, "4294967295");
  EXPECT_EQ(conv(QZMSG_REAL, 8, &d, QZMSG_INT, 4, &all), 0);
  EXPECT_EQ(d, -1.0);
  EXPECT_EQ(conv(QZMSG_STRING, sizeof text, text, QZMSG_INT, 4, &all), 0);
  EXPECT_STREQ(text, "-1");
  int16_t two = -300;
  // "-300" with its NUL would fit in 5 bytes, yet 6 are refused. The room asked for matches the
  // longest 2-byte value, "-32768" plus NUL, which is 7, so it does not depend on the value at
  // hand.
  EXPECT_EQ(conv(QZMSG_STRING, 6, text, QZMSG_INT, 2, &two), 3);
  EXPECT_EQ(conv(QZMSG_STRING, 7, text, QZMSG_INT, 2, &two), 0);
  EXPECT_STREQ(text, "-300");
  unsigned char be[4];
  int32_t v = 0x1F90;
  // The number comes out in network order, high byte first, whatever the byte order of the host.
  EXPECT_EQ(conv(QZMSG_IPDATA, 2, be, QZMSG_INT, 4, &v), 0);
  EXPECT_EQ(be[0], 0x1F);
  int8_t small;
  // Narrowing keeps the low byte without an error: -300 is 0xFED4, and 0xD4 as a signed byte is
  // -44.
  EXPECT_EQ(conv(QZMSG_INT, 1, &small, QZMSG_INT, 2, &two), 0);
  EXPECT_EQ(small, static_cast<int8_t>(-300));
  // Three bytes is no integer size, neither for the destination here nor for the source in the
  // next line.
  EXPECT_EQ(conv(QZMSG_INT, 3, &small, QZMSG_INT, 2, &two), 3);
  EXPECT_EQ(conv(QZMSG_INT, 4, &v, QZMSG_INT, 3, &two), 3);
}

TEST(QzConv, EightByteIntegers) {
  int64_t one = 1;
  // Eight-byte integers turn into 16 hex digits, not decimal like the shorter ones, so the text
  // needs 17 bytes with its NUL.
  char text[17];
  ASSERT_EQ(conv(QZMSG_STRING, sizeof text, text, QZMSG_INT, 8, &one), 0);
  EXPECT_STREQ(text, "0000000000000001");  // most significant digits first
  int64_t big = 0x0123456789ABCDEFLL;
  ASSERT_EQ(conv(QZMSG_STRING, sizeof text, text, QZMSG_UINT, 8, &big), 0);
  EXPECT_STREQ(text, "0123456789abcdef");
  EXPECT_EQ(conv(QZMSG_STRING, 16, text, QZMSG_UINT, 8, &big), 3);
  // A destination of more than 8 bytes gets the 8 bytes and zeros.
  unsigned char wide[16];
  // The fill pattern makes sure that the zeros checked below were written by the conversion and
  // were not there before.
  std::memset(wide, 0xEE, sizeof wide);
  ASSERT_EQ(conv(QZMSG_UINT, 16, wide, QZMSG_UINT, 8, &big), 0);
  EXPECT_EQ(std::memcmp(wide, &big, 8), 0);
  for (int i = 8; i < 16; i++) EXPECT_EQ(wide[i], 0) << i;
  int32_t low;
  // The low four bytes survive, 0x89ABCDEF, which is negative as a signed 32-bit value.
  ASSERT_EQ(conv(QZMSG_INT, 4, &low, QZMSG_INT, 8, &big), 0);
  EXPECT_EQ(low, static_cast<int32_t>(0x89ABCDEF));
}

TEST(QzConv, RealAndBooleanSources) {
  // Reals are cut toward zero, so -3.9 gives -3 and not -4.
  double m39 = -3.9;
  int32_t i;
  EXPECT_EQ(conv(QZMSG_INT, 4, &i, QZMSG_REAL, 8, &m39), 0);
  EXPECT_EQ(i, -3);
  // A value beyond the integer range is clamped to the largest one. A plain C++ cast would be
  // undefined behaviour here.
  double huge = 1e300;
  EXPECT_EQ(conv(QZMSG_INT, 4, &i, QZMSG_REAL, 8, &huge), 0);
  EXPECT_EQ(i, 2147483647);
  char text[32];
  float f = 1.5f;
  // Text from a real asks for 16 bytes even though "1.5" needs only 4 with its NUL.
  EXPECT_EQ(conv(QZMSG_STRING, 15, text, QZMSG_REAL, 4, &f), 3);
  EXPECT_EQ(conv(QZMSG_STRING, 16, text, QZMSG_REAL, 4, &f), 0);
  EXPECT_STREQ(text, "1.5");
  uint8_t t = 1;
  // "True" would fit in 5 bytes, but 6 are required, the size of "False" with its NUL, so the
  // answer does not hang on the value.
  EXPECT_EQ(conv(QZMSG_STRING, 5, text, QZMSG_BOOLEAN, 1, &t), 3);
  EXPECT_EQ(conv(QZMSG_STRING, 6, text, QZMSG_BOOLEAN, 1, &t), 0);
  EXPECT_STREQ(text, "True");
  EXPECT_EQ(conv(QZMSG_REAL, 8, &m39, QZMSG_BOOLEAN, 1, &t), 0);
  EXPECT_EQ(m39, 1.0);
  unsigned char ip[2] = {0x1F, 0x90};
  EXPECT_EQ(conv(QZMSG_STRING, 5, text, QZMSG_IPDATA, 2, ip), 0);
  EXPECT_STREQ(text, "1f90");
  EXPECT_EQ(conv(QZMSG_STRING, 4, text, QZMSG_IPDATA, 2, ip), 3);
  // Opaque data has no conversion from an integer, even when both sizes are 4.
  EXPECT_EQ(conv(QZMSG_OPAQUE, 4, text, QZMSG_INT, 4, &i), 3);
  EXPECT_EQ(conv(QZMSG_INT, 4, nullptr, QZMSG_INT, 4, &i), 3);
}

TEST(QzConv, DateTimes) {
  // A time before 1970 is used because its sign must survive the split into words: the first word
  // then holds 0xFF.
  time_t t = -5;
  uint32_t dt[3];
  ASSERT_EQ(qzmsg_DatetimeFromTime_t(nullptr, QZMSG_DATETIME, 12, dt, &t), 0);
  EXPECT_EQ(dt[0], 0xFFu);
  time_t back = 0;
  ASSERT_EQ(qzmsg_DatetimeToTime_t(nullptr, QZMSG_DATETIME, 12, dt, &back), 0);
  EXPECT_EQ(back, -5);
  // A first word of 0xFF next to a small second word is refused, so not every bit pattern counts
  // as a time.
  uint32_t wrong[3] = {0xFF, 5, 0};
  EXPECT_EQ(qzmsg_DatetimeToTime_t(nullptr, QZMSG_DATETIME, 12, wrong, &back), 3);
  EXPECT_EQ(qzmsg_DatetimeToTime_t(nullptr, QZMSG_DATETIME, 11, dt, &back), 3);
  t = 86400;
  qzmsg_DatetimeFromTime_t(nullptr, QZMSG_DATETIME, 12, dt, &t);
  char text[32];
  // The text is 25 characters long, so 26 bytes with the NUL is the least that works.
  EXPECT_EQ(conv(QZMSG_STRING, 25, text, QZMSG_DATETIME, 12, dt), 3);
  ASSERT_EQ(conv(QZMSG_STRING, 26, text, QZMSG_DATETIME, 12, dt), 0);
  EXPECT_EQ(std::strlen(text), 25u);  // 24 characters and the newline
}

}  // namespace
