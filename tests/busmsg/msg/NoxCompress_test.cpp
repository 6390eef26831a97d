#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "busbase/NoxFlatApi.h"
#include "busmsg/msg/NoxCompress.h"

using namespace qmx::nox;

namespace {

using Bytes = std::vector<unsigned char>;

const char* cs(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }
char* cs(Bytes& b) { return reinterpret_cast<char*>(b.data()); }

// A block with some repetition and some noise, so deflate has work of both kinds.
Bytes sampleBlock(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = (i % 3 == 0) ? static_cast<unsigned char>(rng()) : 'a' + i % 5;
  return b;
}

Bytes compress(const Bytes& in) {
  Bytes out(in.size() + 64);
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(Nox_Compress(cs(out), &len, cs(in), static_cast<uint32_t>(in.size())), NOX_OK);
  out.resize(len);
  return out;
}

TEST(NoxCompress, EmptyBlockGivesTheMinimalMember) {
  Bytes out(20, 0xEE);
  uint32_t len = 20;
  char src = 0;
  ASSERT_EQ(Nox_Compress(cs(out), &len, &src, 0), NOX_OK);
  // Header, the two-byte empty final block, zero CRC and zero length.
  const Bytes want = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(out, want);
}

TEST(NoxCompress, DestinationTooSmallLeavesSizeAlone) {
  const Bytes in = sampleBlock(1000);
  struct Row {
    int line;
    uint32_t capacity;
  };
  const Row rows[] = {
      {__LINE__, 0},    // nothing at all
      {__LINE__, 18},   // header and trailer only
      {__LINE__, 100},  // room for some deflate data, not all
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Bytes out(r.capacity + 1);
    uint32_t len = r.capacity;
    EXPECT_EQ(Nox_Compress(cs(out), &len, cs(in), 1000), NOX_ERR_DEST_TOO_SMALL);
    EXPECT_EQ(len, r.capacity);
  }
}

TEST(NoxCompress, NullArgumentsAreRefused) {
  char buf[64];
  uint32_t len = sizeof buf;
  EXPECT_EQ(Nox_Compress(nullptr, &len, "x", 1), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_Compress(buf, nullptr, "x", 1), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_Compress(buf, &len, nullptr, 1), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_UnCompress(nullptr, &len, buf, 20), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_UnCompress(buf, nullptr, buf, 20), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_UnCompress(buf, &len, nullptr, 20), NOX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(Nox_UnCompressSize(buf, 20, nullptr), NOX_ERR_BAD_ARGUMENT);
}

TEST(NoxCompress, RoundTripIntoExactAndShortDestinations) {
  const Bytes in = sampleBlock(300);
  const Bytes member = compress(in);
  ASSERT_GT(member.size(), NOX_COMPRESS_OVERHEAD);

  uint32_t announced = 1;
  ASSERT_EQ(Nox_UnCompressSize(cs(member), static_cast<uint32_t>(member.size()), &announced),
            NOX_OK);
  EXPECT_EQ(announced, 300u);

  Bytes out(300);
  uint32_t len = 300;
  ASSERT_EQ(Nox_UnCompress(cs(out), &len, cs(member), static_cast<uint32_t>(member.size())),
            NOX_OK);
  EXPECT_EQ(len, 300u);
  EXPECT_EQ(out, in);

  // One byte short: the output does not fit, and nothing past 299 is written.
  Bytes shortOut(300, 0xEE);
  len = 299;
  EXPECT_EQ(Nox_UnCompress(cs(shortOut), &len, cs(member), static_cast<uint32_t>(member.size())),
            NOX_ERR_DEST_TOO_SMALL);
  EXPECT_EQ(len, 299u);
  EXPECT_EQ(shortOut[299], 0xEE);
}

TEST(NoxCompress, MemberIsValidGzipForZlib) {
  // zlib's own gzip reader checks the header, CRC and length of our member.
  const Bytes in = sampleBlock(5000, 3);
  Bytes member = compress(in);
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  Bytes out(in.size() + 10);
  zs.next_in = member.data();
  zs.avail_in = static_cast<uInt>(member.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.total_out, in.size());
  EXPECT_EQ(zs.avail_in, 0u);
  inflateEnd(&zs);
  out.resize(in.size());
  EXPECT_EQ(out, in);
}

TEST(NoxCompress, SizeFieldIsReadUnsignedLeastSignificantFirst) {
  Bytes member = compress(sampleBlock(10));
  member.resize(member.size() - 4);
  for (unsigned char b : {0xFF, 0x00, 0x00, 0x00}) member.push_back(b);
  uint32_t size = 0;
  ASSERT_EQ(Nox_UnCompressSize(cs(member), static_cast<uint32_t>(member.size()), &size), NOX_OK);
  EXPECT_EQ(size, 255u);
}

TEST(NoxCompress, OnlyTheExactHeaderIsAccepted) {
  const Bytes good = compress(sampleBlock(50));
  struct Row {
    int line;
    size_t offset;  // byte changed, or SIZE_MAX to cut the source instead
    unsigned char value;
    size_t cutTo;
  };
  const Row rows[] = {
      {__LINE__, 0, 0x1E, 0},       // wrong first magic byte
      {__LINE__, 2, 0x07, 0},       // compression method other than deflate
      {__LINE__, 3, 0x08, 0},       // flags: a file name present
      {__LINE__, 5, 0x01, 0},       // a modification time
      {__LINE__, 8, 0x02, 0},       // extra flags
      {__LINE__, 9, 0x03, 0},       // operating system other than 0
      {__LINE__, SIZE_MAX, 0, 10},  // header only
      {__LINE__, SIZE_MAX, 0, 4},   // shorter than a header
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Bytes m = good;
    if (r.offset == SIZE_MAX)
      m.resize(r.cutTo);
    else
      m[r.offset] = r.value;
    uint32_t size = 77;
    EXPECT_EQ(Nox_UnCompressSize(cs(m), static_cast<uint32_t>(m.size()), &size),
              NOX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(size, 0u);
    Bytes out(100);
    uint32_t len = 100;
    // Refused with a failure code, and claiming no data.
    EXPECT_EQ(Nox_UnCompress(cs(out), &len, cs(m), static_cast<uint32_t>(m.size())),
              NOX_ERR_ILLEGAL_DATA_FORMAT);
    EXPECT_EQ(len, 0u);
  }
}

TEST(NoxCompress, DamagedMembersAreRefused) {
  const Bytes in = sampleBlock(400);
  const Bytes good = compress(in);
  const size_t deflateEnd = good.size() - 8;

  Bytes badCrc = good;
  badCrc[deflateEnd + 1] ^= 0x40;
  Bytes twoMembers = good;
  twoMembers.insert(twoMembers.end(), good.begin(), good.end());
  Bytes cutTrailer(good.begin(), good.begin() + deflateEnd + 2);  // half a CRC
  Bytes noLength(good.begin(), good.begin() + deflateEnd + 4);    // CRC, no length: fine
  Bytes cutDeflate(good.begin(), good.begin() + 40);
  Bytes badBlockType = good;
  badBlockType[10] = 0x07;  // final block of the reserved type 3
  Bytes trailingJunk = good;
  trailingJunk.push_back(0x1F);  // one byte of what might be a member: ignored
  trailingJunk.push_back(0x00);

  struct Row {
    int line;
    const Bytes* member;
    int want;
  };
  const Row rows[] = {
      {__LINE__, &badCrc, NOX_ERR_ILLEGAL_DATA_FORMAT},
      {__LINE__, &twoMembers, NOX_ERR_ILLEGAL_DATA_FORMAT},
      {__LINE__, &cutTrailer, NOX_ERR_ILLEGAL_DATA_FORMAT},
      {__LINE__, &badBlockType, NOX_ERR_ILLEGAL_DATA_FORMAT},
      {__LINE__, &cutDeflate, NOX_ERR_DEST_TOO_SMALL},
      {__LINE__, &noLength, NOX_OK},
      {__LINE__, &trailingJunk, NOX_OK},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Bytes out(in.size());
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(Nox_UnCompress(cs(out), &len, cs(*r.member), static_cast<uint32_t>(r.member->size())),
              r.want);
    EXPECT_LE(len, in.size());
    if (r.want == NOX_OK || r.member == &badCrc || r.member == &twoMembers) {
      // The bytes produced are there and counted even when the check fails.
      EXPECT_EQ(len, in.size());
      EXPECT_EQ(out, in);
    }
  }
}

}  // namespace
