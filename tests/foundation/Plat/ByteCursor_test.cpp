// Bounded byte reader and writer: reads and writes at the edge of the span,
// sticky failure, no byte outside the span touched, and patches of bytes
// already written.
#include "foundation/Plat/ByteCursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using qmx::support::ByteReader;
using qmx::support::ByteWriter;

TEST(ByteReader, ReadsBigEndianFieldsInOrder) {
  const uint8_t b[] = {0x7F, 0x01, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8, 'x', 'y'};
  ByteReader r(b, sizeof b);
  EXPECT_EQ(r.u8(), 0x7Fu);
  EXPECT_EQ(r.be16(), 0x0102u);
  EXPECT_EQ(r.be32(), 0xA1B2C3D4u);
  EXPECT_EQ(r.be64(), 0x0102030405060708ull);
  const uint8_t* s = r.bytes(2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(memcmp(s, "xy", 2), 0);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.left(), 0u);
  EXPECT_EQ(r.pos(), sizeof b);
}

// Each read of width w over a span one byte too short: it fails, moves
// nothing and yields zero; a span of exactly w bytes succeeds. The bytes sit
// at the end of a larger buffer with a guard byte after them that must
// never be read as part of the value.
TEST(ByteReader, EveryReadStopsAtTheEndOfTheSpan) {
  struct Case {
    const char* name;
    size_t width;
    std::function<uint64_t(ByteReader&)> read;
  };
  const Case cases[] = {
      {"u8", 1, [](ByteReader& r) { return r.u8(); }},
      {"be16", 2, [](ByteReader& r) { return r.be16(); }},
      {"be32", 4, [](ByteReader& r) { return r.be32(); }},
      {"be64", 8, [](ByteReader& r) { return r.be64(); }},
      {"bytes", 3,
       [](ByteReader& r) {
         const uint8_t* b = r.bytes(3);
         return b == nullptr ? 0 : uint64_t{b[0]} << 16 | uint64_t{b[1]} << 8 | b[2];
       }},
      {"copy", 5,
       [](ByteReader& r) {
         uint8_t out[5] = {};
         return r.copy(out, 5) ? uint64_t{out[4]} : 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(c.width + 1, 0x11);
    buf.back() = 0xEE;  // guard after the span
    ByteReader shortSpan(buf.data(), c.width - 1);
    EXPECT_EQ(c.read(shortSpan), 0u);
    EXPECT_FALSE(shortSpan.ok());
    EXPECT_EQ(shortSpan.pos(), 0u);
    EXPECT_EQ(shortSpan.left(), 0u);

    ByteReader exact(buf.data(), c.width);
    EXPECT_NE(c.read(exact), 0u);
    EXPECT_TRUE(exact.ok());
    EXPECT_EQ(exact.pos(), c.width);
  }
}

TEST(ByteReader, FailureIsStickyAndHasChecksWithoutFailing) {
  const uint8_t b[] = {1, 2, 3};
  ByteReader r(b, sizeof b);
  EXPECT_TRUE(r.has(3));
  EXPECT_FALSE(r.has(4));
  EXPECT_TRUE(r.ok());  // has() only asks
  EXPECT_FALSE(r.need(4));
  EXPECT_FALSE(r.ok());
  // Bytes remain, but a failed reader reads nothing more.
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_FALSE(r.skip(0));
  EXPECT_FALSE(r.seek(0));
  EXPECT_EQ(r.pos(), 0u);
}

TEST(ByteReader, LengthsFromTheBytesCannotLeadPastTheEnd) {
  // A length field claiming more than what follows, and one so large that
  // adding it to the position would wrap.
  const uint8_t claimsMore[] = {0x00, 0x05, 'a', 'b'};
  ByteReader r(claimsMore, sizeof claimsMore);
  EXPECT_EQ(r.bytes(r.be16()), nullptr);
  EXPECT_FALSE(r.ok());

  ByteReader huge(claimsMore, sizeof claimsMore);
  huge.skip(1);
  EXPECT_FALSE(huge.skip(SIZE_MAX));
  EXPECT_EQ(huge.pos(), 1u);
}

TEST(ByteReader, SeekAndEmptySpans) {
  const uint8_t b[] = {9, 8, 7};
  ByteReader r(b, sizeof b);
  EXPECT_TRUE(r.seek(2));
  EXPECT_EQ(r.u8(), 7u);
  EXPECT_TRUE(r.seek(3));  // the end itself is a position
  EXPECT_EQ(r.left(), 0u);
  EXPECT_FALSE(r.seek(4));
  EXPECT_FALSE(r.ok());

  // A null span is empty whatever size it is given.
  ByteReader none(nullptr, 100);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_NE(none.bytes(0), nullptr);  // an empty read succeeds
  EXPECT_TRUE(none.skip(0));
  EXPECT_EQ(none.u8(), 0u);
  EXPECT_FALSE(none.ok());
}

TEST(ByteWriter, WritesBigEndianFieldsAndStopsAtTheCapacity) {
  uint8_t buf[20];
  memset(buf, 0xEE, sizeof buf);
  ByteWriter w(buf, 16);
  EXPECT_TRUE(w.put8(0x7F));
  EXPECT_TRUE(w.putBe16(0x0102));
  EXPECT_TRUE(w.putBe32(0xA1B2C3D4));
  EXPECT_TRUE(w.putBe64(0x0102030405060708ull));
  EXPECT_EQ(w.pos(), 15u);
  // Two bytes do not fit in the one left: nothing is written, and nothing
  // more is written after the failure either.
  EXPECT_FALSE(w.putBe16(0xFFFF));
  EXPECT_FALSE(w.put8(0x55));
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.pos(), 15u);
  const uint8_t want[] = {0x7F, 0x01, 0x02, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(buf, want, sizeof want), 0);
  for (size_t i = 15; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xEE) << "byte " << i;
}

TEST(ByteWriter, BytesTakeAndPatches) {
  uint8_t buf[8] = {};
  ByteWriter w(buf, sizeof buf);
  w.putBe16(0);  // length, filled in at the end
  w.putBytes("abc", 3);
  uint8_t* t = w.take(2);
  ASSERT_NE(t, nullptr);
  t[0] = 'd';
  t[1] = 'e';
  EXPECT_TRUE(w.patchBe16(0, static_cast<uint16_t>(w.pos())));
  EXPECT_TRUE(w.ok());
  const uint8_t want[] = {0, 7, 'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(memcmp(buf, want, sizeof want), 0);

  // A patch reaches only bytes already written.
  ByteWriter p(buf, sizeof buf);
  p.put8(1);
  EXPECT_FALSE(p.patchBe16(0, 0xFFFF));
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(buf[1], 7);

  ByteWriter q(buf, sizeof buf);
  EXPECT_FALSE(q.patch8(0, 1));  // nothing written yet
  q.reset();
  EXPECT_TRUE(q.ok());
  EXPECT_EQ(q.take(9), nullptr);
  EXPECT_FALSE(q.ok());
}

}  // namespace
