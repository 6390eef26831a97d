// The partial-update parser: the documented examples, the error table, the
// refusals that keep feed data inside 16-bit offsets and positions, and bit
// flips of a valid record.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/Nuvis/PartialUpdateParser.h"

namespace {

using qmx::common::PartialUpdateParser;

const std::string kCsi = "\x1b[";

struct Result {
  short rc;
  short offset;
  std::string text;  // only meaningful on success
  std::string error;
};

Result parse(const std::string& in, unsigned start = 0) {
  char* out = new char[in.size() + 1];
  char err[PartialUpdateParser::kErrorTextSize];
  err[0] = '\0';
  Result r;
  r.offset = 1234;
  r.rc = PartialUpdateParser::puparserGetPartialUpdate(
      start, in.data(), static_cast<unsigned>(in.size()), &r.offset, &out, err);
  if (r.rc >= 0) r.text = out;
  r.error = err;
  delete[] out;
  return r;
}

TEST(PartialUpdateParser, DecodesUpdatesAndRepeats) {
  struct Row {
    int line;
    std::string in;
    unsigned start;
    short rc;
    short offset;
    const char* text;
  };
  const Row rows[] = {
      // Two updates: HPA at 5 with an RREP, then PUT at 9.
      {__LINE__, kCsi + "5`ab" + kCsi + "3bcd" + kCsi + "9xq", 0, 12, 5, "abbbbcd"},
      {__LINE__, kCsi + "5`ab" + kCsi + "3bcd" + kCsi + "9xq", 12, 0, 9, "q"},
      // In put state RREP repeats the byte after it.
      {__LINE__, kCsi + "5x" + kCsi + "3bcd", 0, 0, 5, "cccd"},
      // Repeat-pair.
      {__LINE__, kCsi + "0`" + kCsi + "2wcdef", 0, 0, 0, "cdcdef"},
      {__LINE__, kCsi + "12xhello", 0, 0, 12, "hello"},
      {__LINE__, kCsi + "`ab", 0, 0, 0, "ab"},  // no digits: offset 0
      // An empty update hands over to the next one.
      {__LINE__, kCsi + "5`" + kCsi + "7`def", 0, 0, 7, "def"},
      {__LINE__, kCsi + "5`" + kCsi + "7`def" + kCsi + "1`z", 0, 11, 7, "def"},
      // RREP with count 0 or without digits appends nothing.
      {__LINE__, kCsi + "1`a" + kCsi + "0bz", 0, 0, 1, "az"},
      {__LINE__, kCsi + "1`a" + kCsi + "bz", 0, 0, 1, "az"},
      // Repeat-next with count 0 swallows its byte.
      {__LINE__, kCsi + "1`a" + kCsi + "0vXz", 0, 0, 1, "az"},
      // Separators and an incomplete sequence end the text.
      {__LINE__,
       kCsi + "5`ab\x1c"
              "cd",
       0, 0, 5, "ab"},
      {__LINE__,
       kCsi + "5`ab\x1e"
              "cd",
       0, 0, 5, "ab"},
      {__LINE__, kCsi + "5`ab" + kCsi, 0, 0, 5, "ab"},
      {__LINE__, kCsi + "5`ab" + kCsi + "3", 0, 0, 5, "ab"},
      {__LINE__,
       kCsi + "5`ab" + kCsi +
           "3\x1c"
           "b",
       0, 0, 5, "ab"},
      // An ESC not followed by '[' is text.
      {__LINE__, kCsi + "2`a\x1bZb", 0, 0, 2, "a\x1bZb"},
      // Repeat-next followed by a separator appends nothing and goes on after it.
      {__LINE__,
       kCsi + "2`a" + kCsi +
           "3v\x1c"
           "bc",
       0, 0, 2, "abc"},
      {__LINE__,
       kCsi + "2`a" + kCsi +
           "3wx\x1e"
           "bc",
       0, 0, 2, "abc"},
      // The input ends before the repeated bytes: nothing appended.
      {__LINE__, kCsi + "2`a" + kCsi + "3v", 0, 0, 2, "a"},
      {__LINE__, kCsi + "2`a" + kCsi + "3wx", 0, 0, 2, "a"},
      // A NUL where the repeated byte should be ends the text.
      {__LINE__, kCsi + "2`a" + kCsi + "3v" + std::string(1, '\0') + "bc", 0, 0, 2, "a"},
      // Put state ends after the first repeat: the next RREP repeats backwards.
      {__LINE__, kCsi + "0x" + kCsi + "2bqz" + kCsi + "2b", 0, 0, 0, "qqzzz"},
      // The largest offset that fits.
      {__LINE__, kCsi + "32767`a", 0, 0, 32767, "a"},
      // Bytes at `length` and beyond never count: the parse sees only what is given.
      {__LINE__, kCsi + "3`ab" + std::string(1, '\0') + kCsi + "4`c", 0, 0, 3, "ab"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Result got = parse(r.in, r.start);
    EXPECT_EQ(r.rc, got.rc) << got.error;
    EXPECT_EQ(r.offset, got.offset);
    EXPECT_EQ(r.text, got.text);
  }
}

TEST(PartialUpdateParser, ErrorsLeaveOffsetZero) {
  struct Row {
    int line;
    std::string in;
    const char* error;
  };
  const Row rows[] = {
      {__LINE__, kCsi + "1a`x", "partial offset is not digit"},
      {__LINE__, kCsi + "12", "partial offset is not delimited with <HPA> or <PUT>"},
      {__LINE__, kCsi + "1\x1c`", "partial offset is not delimited with <HPA> or <PUT>"},
      {__LINE__, kCsi + "1bxx", "partial offset is not delimited with <HPA> or <PUT>"},
      {__LINE__, kCsi + "1`a" + kCsi + "2Kb", "partial offset or repeat length is not digit"},
      // RREP with nothing before it: at the text's start or right after a repeat.
      {__LINE__, kCsi + "1`" + kCsi + "2b", "no character for repetition <RREP>"},
      {__LINE__, kCsi + "1`a" + kCsi + "2vq" + kCsi + "2b", "no character for repetition <RREP>"},
      {__LINE__, kCsi + "1`a" + kCsi + "0b" + kCsi + "1b", "no character for repetition <RREP>"},
      // Not a CSI where the update should start.
      {__LINE__, "ab", "Invalid input argument"},
      {__LINE__, "\x1b", "Invalid input argument"},
      // Values that do not fit 16 bits are refused, not wrapped (40000 would
      // be handed out as -25536).
      {__LINE__, kCsi + "40000`a", "partial offset is out of range"},
      {__LINE__, kCsi + "99999999999999999999`a", "partial offset is out of range"},
      // Repeat counts are bounded.
      {__LINE__, kCsi + "1`a" + kCsi + "4294967297b", "partial update text is too long"},
      {__LINE__, kCsi + "1`a" + kCsi + "32767b", "partial update text is too long"},
      {__LINE__, kCsi + "1`" + kCsi + "20000wab", "partial update text is too long"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Result got = parse(r.in);
    EXPECT_EQ(-1, got.rc);
    EXPECT_EQ(0, got.offset);
    EXPECT_EQ(r.error, got.error);
    EXPECT_LT(got.error.size(), PartialUpdateParser::kErrorTextSize);
  }
}

TEST(PartialUpdateParser, NullArgumentsAreRefused) {
  char err[PartialUpdateParser::kErrorTextSize];
  short off = 7;
  char* out = nullptr;
  std::string in = kCsi + "1`a";
  EXPECT_EQ(-1, PartialUpdateParser::puparserGetPartialUpdate(0, in.data(), 4, &off, &out, err));
  EXPECT_STREQ("Invalid input argument", err);
  EXPECT_EQ(0, off);
  out = new char[8];
  EXPECT_EQ(-1, PartialUpdateParser::puparserGetPartialUpdate(0, nullptr, 4, &off, &out, err));
  // A null error text is tolerated.
  EXPECT_EQ(-1,
            PartialUpdateParser::puparserGetPartialUpdate(0, in.data(), 3, &off, &out, nullptr));
  delete[] out;
}

TEST(PartialUpdateParser, LargeRepeatWithinTheBoundGrowsTheBuffer) {
  std::string in = kCsi + "3`a" + kCsi + "32766bz";
  Result got = parse(in);
  ASSERT_EQ(0, got.rc) << got.error;
  EXPECT_EQ(32767u + 1, got.text.size());
  EXPECT_EQ(std::string(32767, 'a') + "z", got.text);
}

TEST(PartialUpdateParser, NextPositionBeyond16BitsIsRefused) {
  // A first update whose text runs past position 32767 before the next CSI:
  // the next position cannot be handed out as a short.
  std::string in = kCsi + "1`" + std::string(40000, 'p') + kCsi + "2`q";
  Result got = parse(in);
  EXPECT_EQ(-1, got.rc);
  EXPECT_EQ("partial update position is out of range", got.error);
  // A long text with no further update is fine.
  std::string alone = kCsi + "1`" + std::string(40000, 'p');
  got = parse(alone);
  EXPECT_EQ(0, got.rc);
  EXPECT_EQ(40000u, got.text.size());
}

TEST(PartialUpdateParser, PresenceAndCsiTests) {
  struct Row {
    int line;
    std::string in;
    unsigned start;
    bool want;
  };
  const Row rows[] = {
      {__LINE__, kCsi + "5`ab", 0, true},
      {__LINE__, kCsi + "Kabcx", 0, true},       // any later 'x' counts
      {__LINE__, "a" + kCsi + "3bc", 0, false},  // only an RREP
      {__LINE__, "x" + kCsi + "3b", 0, false},   // the 'x' stands before the CSI
      {__LINE__, "\x1b", 0, false},              // ESC as the last byte
      {__LINE__, "\x1bq\x1b[1`", 0, true},       // the search goes on after ESC q
      {__LINE__, kCsi + "5`ab", 1, false},       // the CSI lies before start
      {__LINE__, kCsi + "5`ab", 6, false},       // start past the end
      {__LINE__, "", 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.want, PartialUpdateParser::puparserHasPartialUpdate(
                          r.start, r.in.data(), static_cast<unsigned>(r.in.size())));
  }
  EXPECT_FALSE(PartialUpdateParser::puparserHasPartialUpdate(0, nullptr, 4));
  EXPECT_TRUE(PartialUpdateParser::puparserIsCSI("\x1b["));
  EXPECT_FALSE(PartialUpdateParser::puparserIsCSI("\x1b]"));
  char lone[1] = {'a'};  // the second byte is not read when the first is not ESC
  EXPECT_FALSE(PartialUpdateParser::puparserIsCSI(lone));
}

TEST(PartialUpdateParser, BitFlipsOfAValidRecordNeverMisbehave) {
  // Every single-bit change of a record with all sequence kinds must either
  // parse or fail with an error; the walk over the updates must end.
  const std::string base = kCsi + "5`ab" + kCsi + "3bcd" + kCsi + "12x" + kCsi + "2vq" + kCsi +
                           "2wrs\x1c" + kCsi + "0`" + kCsi + "7`t";
  for (size_t byte = 0; byte < base.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string in = base;
      in[byte] = static_cast<char>(in[byte] ^ (1 << bit));
      unsigned start = 0;
      for (int steps = 0; steps < 20; ++steps) {
        if (!PartialUpdateParser::puparserIsCSI(in.data() + start)) break;
        Result got = parse(in, start);
        if (got.rc <= 0) {
          if (got.rc < 0) {
            EXPECT_FALSE(got.error.empty());
          }
          break;
        }
        ASSERT_GT(static_cast<unsigned>(got.rc), start);
        start = static_cast<unsigned>(got.rc);
      }
    }
  }
}

}  // namespace
