// The hex dump text: golden lines, the short last line, and the limits of the
// output buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Util/Struct/KVTHexDump.h"

namespace {

// Dumps into a buffer with a guard zone behind `length` and checks that
// nothing was written there.
std::string dump(const std::vector<unsigned char>& in, int32_t length) {
  std::vector<char> buf(static_cast<size_t>(length) + 64, '#');
  KVTHexDump d;
  d.hex_dump(in.data(), static_cast<int32_t>(in.size()), buf.data(), length);
  for (size_t i = static_cast<size_t>(length); i < buf.size(); ++i) {
    EXPECT_EQ('#', buf[i]) << "written past the buffer at " << i;
  }
  EXPECT_NE(nullptr, std::memchr(buf.data(), '\0', static_cast<size_t>(length)));
  return std::string(buf.data());
}

std::vector<unsigned char> range(int from, int n) {
  std::vector<unsigned char> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<unsigned char>(from + i));
  return v;
}

const std::string kLine0to15 = "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f    ................\n";

TEST(KvtHexDumpTest, LineLengthBindsToReferences) {
  const int& lineLength = KVTHexDump::char_per_line;
  EXPECT_EQ(60, lineLength);
  EXPECT_EQ(KVTHexDump::char_per_line, std::max(KVTHexDump::char_per_line, 1));
  EXPECT_EQ(static_cast<int>(kLine0to15.size()), KVTHexDump::char_per_line);
}

TEST(KvtHexDumpTest, BufferSizeNeeded) {
  struct Row {
    int line;
    int32_t n, want;
  };
  const Row rows[] = {
      {__LINE__, 0, 70},
      {__LINE__, 15, 70},
      {__LINE__, 16, 130},
      {__LINE__, 17, 130},
      {__LINE__, 32, 190},
      {__LINE__, -5, 70},
      {__LINE__, INT32_MAX, INT32_MAX},  // held at the top
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(row.want, KVTHexDump::buffer_size_needed(row.n));
  }
}

TEST(KvtHexDumpTest, GoldenLines) {
  EXPECT_EQ(60u, kLine0to15.size());
  struct Row {
    int line;
    std::vector<unsigned char> in;
    std::string want;
  };
  const Row rows[] = {
      {__LINE__, range(0, 16), kLine0to15},
      {__LINE__, {0x41, 0x42, 0x43}, "4142 43" + std::string(33, ' ') + "   ABC\n"},
      {__LINE__, {0x41, 0x42}, "4142 " + std::string(35, ' ') + "   AB\n"},
      {__LINE__, {0x0a}, "0a" + std::string(38, ' ') + "   .\n"},
      // Printable limits: 0x20 and 0x7E stand for themselves, 0x7F and 0x80 do not.
      {__LINE__,
       {0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff},
       "1f20 7e7f 80ff " + std::string(25, ' ') + "   . ~...\n"},
      {__LINE__, range(0x30, 17),
       "3031 3233 3435 3637 3839 3a3b 3c3d 3e3f    0123456789:;<=>?\n"
       "40" +
           std::string(38, ' ') + "   @\n"},
      {__LINE__, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    int32_t n = static_cast<int32_t>(row.in.size());
    std::string got = dump(row.in, KVTHexDump::buffer_size_needed(n));
    EXPECT_EQ(row.want, got);
    // Every line's character column starts in column 44.
    for (size_t at = 0; at < got.size(); at = got.find('\n', at) + 1) {
      EXPECT_EQ("   ", got.substr(at + 40, 3));
    }
  }
}

TEST(KvtHexDumpTest, ShortBuffersEndWithInc) {
  struct Row {
    int line;
    int bytes;
    int32_t length;
    std::string want;
  };
  const Row rows[] = {
      {__LINE__, 5, 59, "INC"},  // below one line
      {__LINE__, 0, 59, "INC"},
      {__LINE__, 3, 60, "4142 43" + std::string(33, ' ') + "   ABC\n"},  // 60 starts the dump
      {__LINE__, 32, 100, kLine0to15 + "INC"},  // a second line would end at 120
      {__LINE__, 16, 70, kLine0to15 + "INC"},   // no byte missing, still INC
      {__LINE__, 16, 130, kLine0to15},
      {__LINE__, 16, 120, kLine0to15},  // a further line would just fit
      // A complete line with no room left for its terminator is not written.
      {__LINE__, 16, 60, "INC"},
      {__LINE__, 32, 120, kLine0to15 + "INC"},
      {__LINE__, 5, 3, ""},  // no room for INC: cut
      {__LINE__, 5, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::vector<unsigned char> in =
        row.bytes == 3 ? std::vector<unsigned char>{0x41, 0x42, 0x43} : range(0, row.bytes);
    EXPECT_EQ(row.want, dump(in, row.length));
  }
}

TEST(KvtHexDumpTest, PiecesAndRepeatedUse) {
  KVTHexDump d;
  char buf[200];
  char* pos = d.addline(buf, 0xAB);
  EXPECT_EQ(buf + 2, pos);
  pos = d.addline(pos, 'z');
  EXPECT_EQ(buf + 5, pos);  // the second of a pair carries the separator
  pos = d.startline(pos, 2);
  *pos = '\0';
  EXPECT_EQ("ab7a " + std::string(35, ' ') + "   .z\n", std::string(buf));

  EXPECT_EQ(1, d.check_size(buf, buf + 40, 100));
  EXPECT_EQ(0, d.check_size(buf, buf + 41, 100));
  EXPECT_STREQ("INC", buf + 41);

  // An odd dump leaves no pairing state behind for the next one.
  std::vector<unsigned char> one = {0x01};
  std::vector<char> out(KVTHexDump::buffer_size_needed(16));
  d.hex_dump(one.data(), 1, out.data(), static_cast<int32_t>(out.size()));
  std::vector<unsigned char> sixteen = range(0, 16);
  d.hex_dump(sixteen.data(), 16, out.data(), static_cast<int32_t>(out.size()));
  EXPECT_EQ(kLine0to15, std::string(out.data()));
}

}  // namespace
