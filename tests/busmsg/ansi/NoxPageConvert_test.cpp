// The run table behind the page-to-message conversion, and the one-sequence
// reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/ansi/NoxPageConvert.h"

using namespace qmx::nox;

namespace {

struct PageRun {
  std::string text;
  int row, col, len;
  bool operator==(const PageRun& o) const {
    return text == o.text && row == o.row && col == o.col && len == o.len;
  }
};

std::ostream& operator<<(std::ostream& os, const PageRun& r) {
  return os << "{\"" << r.text << "\", row " << r.row << ", col " << r.col << ", len " << r.len
            << "}";
}

std::vector<PageRun> table(const std::string& text) {
  char* texts[NOX_PAGE_TABLE_MAX];
  int16_t rows[NOX_PAGE_TABLE_MAX], cols[NOX_PAGE_TABLE_MAX], lens[NOX_PAGE_TABLE_MAX];
  int count = 0;
  EXPECT_EQ(createPageTable(nullptr, text.c_str(), texts, rows, cols, lens, &count), NoxMsg_OK);
  std::vector<PageRun> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({texts[i], rows[i], cols[i], lens[i]});
    std::free(texts[i]);
  }
  return out;
}

const std::string E = "\x1b";

TEST(NoxPageTable, RunsAtTheirPositions) {
  struct Row {
    int line;
    std::string text;
    std::vector<PageRun> want;
  };
  const Row rows[] = {
      {__LINE__, E + "[3;5HHello", {{"Hello", 3, 4, 5}}},
      // a leading title without an H is skipped
      {__LINE__, "Title" + E + "[2;1Hword", {{"word", 2, 0, 4}}},
      // the first H comes before any escape: nothing
      {__LINE__, "Hello" + E + "[2;1Hword", {}},
      {__LINE__, "no letter aitch", {}},
      // other sequences inside a run are dropped, the run goes on
      {__LINE__, E + "[1;1HAB" + E + "[1mCD", {{"ABCD", 1, 0, 4}}},
      // a second position on the same row starts a second run
      {__LINE__, E + "[2;1Hab" + E + "[2;40Hcd", {{"ab", 2, 0, 2}, {"cd", 2, 39, 2}}},
      // the run's own position again is ignored
      {__LINE__, E + "[4;1Hab" + E + "[4;1Hcd", {{"abcd", 4, 0, 4}}},
      // incomplete positions move nothing: the text stays at the current position
      {__LINE__, E + "[H" + "ab" + E + "[0;5Hcd", {{"abcd", 1, 0, 4}}},
      // several leading positions: the last one counts
      {__LINE__, E + "[7;1H" + E + "[8;2Hxy", {{"xy", 8, 1, 2}}},
      // control characters, DEL, 0x80 and 0x92-0xFF are dropped; 0x81-0x91 stay
      {__LINE__, E + "[1;1Ha\x01\x7f\x80\x81\x91\x92\xffz", {{"a\x81\x91z", 1, 0, 4}}},
      // row 32 is still a table entry (counted from 1), row 33 is not
      {__LINE__, E + "[32;1Hab" + E + "[33;1Hcd", {{"ab", 32, 0, 2}}},
      // positions with negative parameters are no rows
      {__LINE__, E + "[-65535;1Hab", {}},
      // a lone escape that starts no sequence is dropped like any control byte
      {__LINE__, E + "[1;1Ha" + E + "xb", {{"axb", 1, 0, 3}}},
      // a sequence cut off by the end of the text
      {__LINE__, E + "[1;1Hab" + E + "[12", {{"ab", 1, 0, 2}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(table(r.text), r.want);
  }
}

TEST(NoxPageTable, LongRowIsCutAtEightyAndTheRestHasNoPosition) {
  std::string row(100, 'x');
  for (int i = 0; i < 100; ++i) row[i] = static_cast<char>('a' + i % 26);
  const std::vector<PageRun> got = table(E + "[5;1H" + row);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (PageRun{row.substr(0, 80), 5, 0, 80}));
  EXPECT_EQ(got[1], (PageRun{row.substr(80), 0, -1, 20}));
}

TEST(NoxPageTable, HoldsAtMostOneHundredFiftyRuns) {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += E + "[" + std::to_string(1 + i % 30) + ";" + std::to_string(1 + i % 70) + "Hab";
  const std::vector<PageRun> got = table(text);
  ASSERT_EQ(got.size(), 150u);
  EXPECT_EQ(got[149], (PageRun{"ab", 1 + 149 % 30, 149 % 70, 2}));
}

TEST(NoxPageTable, ParseOneSequence) {
  struct Row {
    int line;
    std::string text;
    int result, row, col, attr;
    size_t consumed;
  };
  const Row rows[] = {
      {__LINE__, E + "[5;10Hx", 1, 4, 9, -1, 7},
      {__LINE__, E + "[5Hx", 1, 4, -1, -1, 4},  // missing column
      {__LINE__, E + "[7m", 1, -1, -1, 7, 4},
      {__LINE__, E + "[3M", 1, -1, -1, 3, 4},
      {__LINE__, E + "[2J", 1, -1, -1, -1, 4},  // another final: nothing set
      {__LINE__, "A", 0, -1, -1, -1, 0},
      {__LINE__, E + "A", 0, -1, -1, -1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const char* cursor = r.text.c_str();
    int row = 5, col = 5, attr = 5;
    EXPECT_EQ(parse_ansi_esc(&cursor, &row, &col, &attr), r.result);
    EXPECT_EQ(row, r.row);
    EXPECT_EQ(col, r.col);
    EXPECT_EQ(attr, r.attr);
    EXPECT_EQ(static_cast<size_t>(cursor - r.text.c_str()), r.consumed);
  }
}

// ---- conversion into a message --------------------------------------------------

std::vector<std::pair<std::string, std::string>> converted(const std::string& text) {
  NoxMsg m;
  EXPECT_EQ(m.convertANSIToNoxMsg(text.c_str()), NoxMsg_OK);
  std::vector<std::pair<std::string, std::string>> out;
  NoxField f;
  for (NoxErr e = f.First(&m); e.ok(); e = f.Next()) {
    EXPECT_EQ(f.value.type, NOXMSG_STRING);
    out.emplace_back(f.name, f.value.val.ptr);
  }
  return out;
}

TEST(NoxPageConvert, OneTextFieldPerRunNamedByItsRow) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  std::string longRow(100, 'r');
  struct Row {
    int line;
    std::string text;
    Fields want;
  };
  const Row rows[] = {
      {__LINE__, E + "[3;5HHello", {{"ROW_3", "Hello"}}},
      {__LINE__, "Title" + E + "[2;1Hword", {{"ROW_2", "word"}}},
      {__LINE__, "Hello" + E + "[2;1Hword", {}},
      {__LINE__, E + "[2;1Hab" + E + "[2;40Hcd", {{"ROW_2", "ab"}, {"ROW_2", "cd"}}},
      // a single character, and a run on row 32, are no fields
      {__LINE__, E + "[4;1Hx" + E + "[32;1Hlong" + E + "[31;1Hyz", {{"ROW_31", "yz"}}},
      // the 20 characters past the row's 80 have no position
      {__LINE__, E + "[5;1H" + longRow, {{"ROW_5", longRow.substr(0, 80)}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(converted(r.text), r.want);
  }
}

TEST(NoxPageConvert, AppendsToWhatTheMessageHolds) {
  NoxMsg m;
  ASSERT_TRUE(m.Append("FIRST", "kept").ok());
  ASSERT_EQ(m.convertANSIToNoxMsg((E + "[1;1Hrow one").c_str()), NoxMsg_OK);
  NoxField f;
  ASSERT_TRUE(f.First(&m).ok());
  EXPECT_STREQ(f.name, "FIRST");
  ASSERT_TRUE(f.Next().ok());
  EXPECT_STREQ(f.name, "ROW_1");
  EXPECT_STREQ(f.value.val.ptr, "row one");
  // A read-only message takes no fields, and the conversion still reports success.
  std::vector<char> buf = {'\xCE', '\x13', '\xAA', '\x1F', 1, 0, 0, 0, 0};
  NoxMsg fixed(buf.data(), 0, NOXMSG_STATIC);
  EXPECT_EQ(fixed.convertANSIToNoxMsg((E + "[1;1Hrow").c_str()), NoxMsg_OK);
}

}  // namespace
