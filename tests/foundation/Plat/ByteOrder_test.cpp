// Big-endian loads and stores: known byte images, round trips at every
// alignment, and stores that touch only their own bytes.
#include "foundation/Plat/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using qmx::support::loadBe16;
using qmx::support::loadBe32;
using qmx::support::loadBe64;
using qmx::support::storeBe16;
using qmx::support::storeBe32;
using qmx::support::storeBe64;

// The two arrays do different jobs: the first has eight distinct bytes, so a swapped or skipped
// byte changes the result, and the second puts the top bit in every byte.
TEST(ByteOrder, LoadsReadTheMostSignificantByteFirst) {
  const uint8_t b[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(loadBe16(b), 0x0123u);
  EXPECT_EQ(loadBe32(b), 0x01234567u);
  EXPECT_EQ(loadBe64(b), 0x0123456789ABCDEFull);
  // High bits set in every byte: no sign extension through int promotion.
  const uint8_t ff[8] = {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8};
  EXPECT_EQ(loadBe16(ff), 0xFFFEu);
  EXPECT_EQ(loadBe32(ff), 0xFFFEFDFCu);
  EXPECT_EQ(loadBe64(ff), 0xFFFEFDFCFBFAF9F8ull);
}

TEST(ByteOrder, StoresWriteTheImageLoadsRead) {
  uint8_t b[8];
  storeBe16(b, 0xA1B2);
  // Comparing raw memory, not a loaded value, matters here: a store and a load sharing the same
  // wrong byte order would still agree with each other.
  EXPECT_EQ(0, memcmp(b, "\xA1\xB2", 2));
  storeBe32(b, 0xA1B2C3D4u);
  EXPECT_EQ(0, memcmp(b, "\xA1\xB2\xC3\xD4", 4));
  storeBe64(b, 0x0102030405060708ull);
  EXPECT_EQ(0, memcmp(b, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

TEST(ByteOrder, RoundTripsAtEveryAlignmentAndTouchesOnlyItsBytes) {
  const uint64_t values[] = {
      0, 1, 0x80, 0xFF00, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000001ull};
  for (uint64_t v : values) {
    // Eight consecutive offsets cover every address modulo 8, wherever the compiler places buf.
    for (size_t at = 0; at < 8; ++at) {
      SCOPED_TRACE(at);
      uint8_t buf[24];
      memset(buf, 0x5A, sizeof buf);
      storeBe64(buf + at, v);
      EXPECT_EQ(loadBe64(buf + at), v);
      // The three stores lie end to end and fill 14 bytes from at. With at = 7 they cover bytes 7
      // to 20, which leaves 21 to 23 as guards. The cast keeps the low half, so 0x8000000000000001
      // is stored here as 1.
      storeBe32(buf + at + 8, static_cast<uint32_t>(v));
      EXPECT_EQ(loadBe32(buf + at + 8), static_cast<uint32_t>(v));
      storeBe16(buf + at + 12, static_cast<uint16_t>(v));
      EXPECT_EQ(loadBe16(buf + at + 12), static_cast<uint16_t>(v));
      for (size_t i = 0; i < at; ++i) EXPECT_EQ(buf[i], 0x5A) << i;
      for (size_t i = at + 14; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0x5A) << i;
    }
  }
}

}  // namespace
