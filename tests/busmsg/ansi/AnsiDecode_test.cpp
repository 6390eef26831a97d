// Page decoder: printing, attributes, character sets, modes, save/restore,
// reset, parameter parsing, the full-list rule and malformed input.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ansi_test_page.h"
#include "busmsg/ansi/AnsiPage.h"

using namespace qmx::nox;

namespace qmx {
namespace test {
namespace {

TEST(AnsiDecodeTest, SgrSetsAttributesAndColours) {
  struct Row {
    int line;
    const char* text;
    uint8_t attr0, colour0;  // page state before
    uint8_t attr, colour, attr2, colour2;
  };
  const Row kRows[] = {
      {__LINE__, CSI "1;31m", 0, 0xFF, 0x10, 0xF1, 0, 0xFF},
      // No parameters: low five bits cleared, the size code (0x40) stays.
      {__LINE__, CSI "m", 0x5F, 0x12, 0x40, 0xFF, 0, 0xFF},
      {__LINE__, CSI "0m", 0x5F, 0x12, 0x40, 0xFF, 0, 0xFF},
      // ">" marker: second attributes only.
      {__LINE__, CSI ">7m", 0x01, 0x12, 0x01, 0x12, 0x02, 0xFF},
      {__LINE__, CSI ">0;44m", 0, 0xFF, 0, 0xFF, 0, 0x4F},
      // "?" marker: nothing.
      {__LINE__, CSI "?7m", 0, 0xFF, 0, 0xFF, 0, 0xFF},
      {__LINE__, CSI "2;4;5;7m", 0, 0xFF, 0x0F, 0xFF, 0, 0xFF},
      {__LINE__, CSI "22m", 0x1F, 0xFF, 0x0B, 0xFF, 0, 0xFF},
      {__LINE__, CSI "24;25;27m", 0x1F, 0xFF, 0x14, 0xFF, 0, 0xFF},
      // Foreground and background each keep the other half.
      {__LINE__, CSI "44m", 0, 0x12, 0, 0x42, 0, 0xFF},
      {__LINE__, CSI "37m", 0, 0x12, 0, 0x17, 0, 0xFF},
      {__LINE__, CSI "38;48;99;3m", 0, 0x12, 0, 0x12, 0, 0xFF},
      // Parameters apply in order: the 0 clears the bold set before it.
      {__LINE__, CSI "1;0;4m", 0, 0xFF, 0x08, 0xFF, 0, 0xFF},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    t.page.attr = r.attr0;
    t.page.colour = r.colour0;
    ASSERT_EQ(t.decode(r.text), static_cast<int>(std::string(r.text).size()));
    EXPECT_EQ(t.page.attr, r.attr);
    EXPECT_EQ(t.page.colour, r.colour);
    EXPECT_EQ(t.page.attr2, r.attr2);
    EXPECT_EQ(t.page.colour2, r.colour2);
    EXPECT_EQ(t.list.last, 0);  // attributes record nothing
  }
}

TEST(AnsiDecodeTest, CharacterSizeNeedsTheMarker) {
  struct Row {
    int line;
    const char* text;
    uint8_t want;
  };
  const Row kRows[] = {
      {__LINE__, CSI ">2Z", 0x43}, {__LINE__, CSI "2Z", 0x63},  {__LINE__, CSI ">6Z", 0xC3},
      {__LINE__, CSI ">5Z", 0x03}, {__LINE__, CSI ">7Z", 0x03}, {__LINE__, CSI ">1;4Z", 0x83},
      {__LINE__, CSI ">Z", 0x63},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    t.page.attr = 0x63;  // size 3, blink, reverse
    t.decode(r.text);
    EXPECT_EQ(t.page.attr, r.want);
  }
}

TEST(AnsiDecodeTest, ModesSetAndReset) {
  struct Row {
    int line;
    const char* text;
    int mode7, mode16, autowrap;
  };
  const Row kRows[] = {
      {__LINE__, CSI "7h", 1, 0, 0},          {__LINE__, CSI "16h", 0, 1, 0},
      {__LINE__, CSI "?7h", 0, 0, 1},         {__LINE__, CSI "?7h" CSI "?7l", 0, 0, 0},
      {__LINE__, CSI "7h" CSI "7l", 0, 0, 0}, {__LINE__, CSI "=7h", 0, 0, 0},
      {__LINE__, CSI "h", 0, 0, 0},           {__LINE__, CSI "16;7h", 0, 1, 0},
      {__LINE__, CSI "?25l", 0, 0, 0},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    t.decode(r.text);
    EXPECT_EQ(t.page.mode7, r.mode7);
    EXPECT_EQ(t.page.mode16, r.mode16);
    EXPECT_EQ(t.page.autowrap, r.autowrap);
  }
}

TEST(AnsiDecodeTest, CharacterSetsFollowDesignationAndShift) {
  TestPage t;
  t.moveTo(2, 1);
  t.decode(ESC "(0" ESC
               ")A"
               "a\x0e"
               "b\x0f"
               "c" ESC
               "(\x01"
               "d");
  EXPECT_EQ(t.page.g0, '0');
  EXPECT_EQ(t.page.g1, 'A');
  EXPECT_EQ(t.cell(2, 1).set, '0');
  EXPECT_EQ(t.cell(2, 2).set, 'A');  // after SO: G1
  EXPECT_EQ(t.cell(2, 3).set, '0');  // after SI: G0
  // ESC ( followed by a control byte designates nothing; the byte is used up.
  EXPECT_EQ(t.cell(2, 4).ch, 'd');
  EXPECT_EQ(t.cell(2, 4).set, '0');
  EXPECT_EQ(t.page.shift, 0);
}

TEST(AnsiDecodeTest, PrintedCellsCarryTheCurrentAttributes) {
  TestPage t;
  t.moveTo(3, 5);
  ASSERT_EQ(t.decode(CSI "1;32m" CSI ">4;45m"
                         "AB"),
            17);
  const qa_cell want = {'A', 'B', 0x10, 0x08, 0xF2, 0x5F};
  EXPECT_TRUE(sameCell(t.cell(3, 5), want));
  EXPECT_EQ(t.cell(3, 6).ch, 'B');
  EXPECT_EQ(t.page.col, 7);
  // The run extends the cursor entry.
  EXPECT_EQ(t.recorded(), (std::vector<Entry>{{3, 5, 7}}));
}

TEST(AnsiDecodeTest, HighBytesPrintAsTheyAreZeroBytesAreSkipped) {
  TestPage t;
  t.moveTo(1, 1);
  const std::string text(
      "a\xc1\0b\x80"
      "c\xff"
      "d",
      8);
  ASSERT_EQ(t.decode(text), 8);
  // 0x80 (low bits NUL) ends the run and is consumed; 0xFF (low bits DEL) too.
  EXPECT_EQ(t.rowText(1).substr(0, 6),
            "a\xc1"
            "bcd ");
  EXPECT_EQ(t.page.col, 6);
}

TEST(AnsiDecodeTest, AutowrapMovesThe81stCharacterToTheNextRow) {
  const std::string line(81, 'x');
  {
    TestPage t;
    t.page.autowrap = 1;
    t.moveTo(3, 1);
    t.decode(line.substr(0, 80) + "y");
    EXPECT_EQ(t.cell(3, 80).ch, 'x');
    EXPECT_EQ(t.cell(4, 1).ch, 'y');
    EXPECT_EQ(t.page.row, 4);
    EXPECT_EQ(t.page.col, 2);
    EXPECT_EQ(t.recorded(), (std::vector<Entry>{{3, 1, 81}, {4, 1, 2}}));
  }
  {
    TestPage t;  // autowrap off: the last column is overwritten
    t.moveTo(3, 1);
    t.decode(line.substr(0, 80) + "y");
    EXPECT_EQ(t.cell(3, 80).ch, 'y');
    EXPECT_EQ(t.cell(4, 1).ch, ' ');
    EXPECT_EQ(t.page.row, 3);
    EXPECT_EQ(t.recorded(), (std::vector<Entry>{{3, 1, 81}}));
  }
}

TEST(AnsiDecodeTest, WrapAtRegionBottomScrollsTheRegion) {
  TestPage t;
  t.letterRows();
  t.page.autowrap = 1;
  t.moveTo(24, 80);  // default region 1..24
  t.decode("xy");
  EXPECT_EQ(t.cell(23, 80).ch, 'x');  // row 24 moved up
  EXPECT_EQ(t.cell(24, 1).ch, 'y');
  EXPECT_EQ(t.cell(24, 2).ch, ' ');
  EXPECT_EQ(t.cell(1, 1).ch, 'B');
  EXPECT_EQ(t.cell(25, 1).ch, 'Y');  // below the region: untouched
  EXPECT_EQ(t.page.row, 24);
  EXPECT_EQ(t.page.col, 2);
  // Entry 0, the region's 24 rows, the cursor entry the 'y' extended.
  ASSERT_EQ(t.list.last, 25);
  EXPECT_EQ(t.recorded()[25], Entry(24, 1, 2));
}

TEST(AnsiDecodeTest, WrapOnLastRowBelowRegionOverwritesLastColumn) {
  TestPage t;
  t.page.autowrap = 1;
  t.moveTo(25, 80);
  t.decode("xy");
  EXPECT_EQ(t.cell(25, 80).ch, 'y');
  EXPECT_EQ(t.page.row, 25);
  EXPECT_EQ(t.list.last, 0);
}

TEST(AnsiDecodeTest, SaveAndRestoreCursorState) {
  TestPage t;
  t.moveTo(4, 7);
  t.decode(CSI "1;33m" ESC "7" CSI "0m" CSI "10;10H" ESC
               ")0"
               "\x0e" ESC "8");
  EXPECT_EQ(t.page.row, 4);
  EXPECT_EQ(t.page.col, 7);
  EXPECT_EQ(t.page.attr, 0x10);
  EXPECT_EQ(t.page.colour, 0xF3);
  EXPECT_EQ(t.page.shift, 0);
  EXPECT_EQ(t.page.g1, 'B');
  EXPECT_EQ(t.recorded().back(), Entry(4, 7, 7));
}

TEST(AnsiDecodeTest, RestoreKeepsAForeignSavedCursorOnThePage) {
  TestPage t;
  t.page.saved.row = 900;
  t.page.saved.col = -4;
  t.decode(ESC
           "8"
           "Z");
  EXPECT_EQ(t.page.row, 25);
  EXPECT_EQ(t.cell(25, 1).ch, 'Z');
}

TEST(AnsiDecodeTest, ResetBlanksThePageAndRecordsEveryRow) {
  for (const char* text : {ESC "c", CSI "p"}) {
    SCOPED_TRACE(text + 1);
    TestPage t(27);
    t.letterRows();
    t.page.attr = 0x13;
    t.page.colour = 0x21;
    t.page.autowrap = 1;
    t.page.g0 = '0';
    t.page.mode16 = 1;
    t.page.saved.row = 9;
    t.region(5, 10);
    t.moveTo(7, 7);
    ASSERT_EQ(t.decode(text), static_cast<int>(std::string(text).size()));
    EXPECT_EQ(t.rowText(1), std::string(80, ' '));
    EXPECT_TRUE(sameCell(t.cell(25, 80), null_char));
    EXPECT_EQ(t.page.row, 1);
    EXPECT_EQ(t.page.col, 1);
    EXPECT_EQ(t.page.saved.row, 1);
    EXPECT_EQ(t.page.attr, 0);
    EXPECT_EQ(t.page.colour, 0xFF);
    EXPECT_EQ(t.page.autowrap, 0);
    EXPECT_EQ(t.page.top, 1);
    EXPECT_EQ(t.page.bottom, 24);
    EXPECT_EQ(t.page.g0, '0');  // character sets and public modes stay
    EXPECT_EQ(t.page.mode16, 1);
    ASSERT_EQ(t.list.last, 26);
    EXPECT_EQ(t.recorded()[1], Entry(1, 1, 81));
    EXPECT_EQ(t.recorded()[25], Entry(25, 1, 81));
    EXPECT_EQ(t.recorded()[26], Entry(1, 1, 1));
  }
}

TEST(AnsiDecodeTest, ResetNeedsRoomForEveryRow) {
  TestPage t(26);
  t.letterRows();
  qa_update_list& l = t.list;
  l.last = 3;
  EXPECT_EQ(qa_reset(&t.page, nullptr, &l), -1);
  EXPECT_EQ(l.last, 3);             // the list is left as it was
  EXPECT_EQ(t.cell(5, 5).ch, ' ');  // the page is reset all the same
  TestPage big(27);
  EXPECT_EQ(qa_reset(&big.page, nullptr, &big.list), 1);
  EXPECT_EQ(big.list.last, 26);
}

TEST(AnsiDecodeTest, ParametersAndSequenceBoundaries) {
  struct Row {
    int line;
    const char* text;
    int row, col;
  };
  const Row kRows[] = {
      // A ';' before any digit only opens parameter 1.
      {__LINE__, CSI ";5H", 5, 1},
      {__LINE__, CSI "5;7H", 5, 7},
      // ESC inside a sequence starts a new one with the parameters so far.
      {__LINE__, CSI "12" CSI "H", 12, 1},
      // An unknown byte ends the sequence; the final after it prints.
      {__LINE__, CSI "5X;7H", 1, 4},
      // Twenty-one parameters: more than two, the move is refused.
      {__LINE__, CSI "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21H", 1, 1},
      // 65536 wraps to 0, which counts as 1.
      {__LINE__, CSI "65536;65537H", 1, 1},
      // 40000 wraps negative: outside the page, refused.
      {__LINE__, CSI "40000;3H", 1, 1},
      // Counts at the 16-bit limit stop at the region and the page.
      {__LINE__, CSI "32767B" CSI "32767C", 24, 80},
      // Counts that wrapped negative keep the cursor on the page.
      {__LINE__, CSI "99999999B" CSI "99999999C", 1, 1},
      {__LINE__, CSI "40000A", 25, 1},
      {__LINE__, CSI "1;5H" CSI "40000D", 1, 4},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    t.moveTo(1, 1);
    t.decode(r.text);
    EXPECT_EQ(t.page.row, r.row);
    EXPECT_EQ(t.page.col, r.col);
  }
}

TEST(AnsiDecodeTest, SequenceCutOffByTheEndIsDropped) {
  TestPage t;
  t.moveTo(1, 1);
  EXPECT_EQ(t.decode(CSI "12"), 4);
  EXPECT_EQ(t.decode("H"), 1);  // a fresh call starts in the ground state
  EXPECT_EQ(t.page.row, 1);
  EXPECT_EQ(t.cell(1, 1).ch, 'H');
}

TEST(AnsiDecodeTest, FullListReportsOnlyCompletedSequences) {
  const std::string moves = CSI "2;2H" CSI "3;3H" CSI "4;4H";  // 6 bytes each
  TestPage t(2);
  EXPECT_EQ(t.decode(moves), 6);
  EXPECT_EQ(t.page.row, 2);
  // The caller resumes with the rest.
  EXPECT_EQ(t.decode(moves.substr(6)), 6);
  EXPECT_EQ(t.page.row, 3);
  EXPECT_EQ(t.recorded(), (std::vector<Entry>{{2, 2, 2}, {3, 3, 3}}));
}

TEST(AnsiDecodeTest, FirstSequenceThatDoesNotFitIsSkippedNotTheRest) {
  // A list of one entry cannot record any move: the first move is skipped with
  // a message, and the caller goes on with the rest instead of losing it.
  // (A move is made only when it can be recorded, so a caller that resumes at
  // a sequence never applies a relative move twice.)
  TestPage t(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(t.decode(CSI "2;2H"
                         "ab"),
            6);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("qa_decode: Update list too small!\n"), std::string::npos);
  EXPECT_NE(err.find("Please recompile with a larger size list\n"), std::string::npos);
  EXPECT_EQ(t.page.row, 1);
  EXPECT_EQ(t.decode("ab"), 2);
  EXPECT_EQ(t.rowText(1).substr(0, 3), "ab ");
  EXPECT_EQ(t.recorded(), (std::vector<Entry>{{1, 1, 3}}));
}

TEST(AnsiDecodeTest, RefusesUnusableArgumentsAndGeometry) {
  TestPage t;
  std::string text = "abc";
  t.moveTo(4, 9);
  t.list.last = 17;
  EXPECT_EQ(qa_decode(&t.page, text.data(), 0, &t.list), 0);
  EXPECT_EQ(t.recorded(), (std::vector<Entry>{{4, 9, 9}}));  // rebuilt all the same
  EXPECT_EQ(qa_decode(&t.page, text.data(), -5, &t.list), 0);
  EXPECT_EQ(qa_decode(nullptr, text.data(), 3, &t.list), 0);
  EXPECT_EQ(qa_decode(&t.page, nullptr, 3, &t.list), 0);
  EXPECT_EQ(qa_decode(&t.page, text.data(), 3, nullptr), 0);
  qa_update_list empty{0, 0, t.entries.data()};
  EXPECT_EQ(qa_decode(&t.page, text.data(), 3, &empty), 0);
  {
    AnsiGeometry wide(25, 81);  // beyond the tables
    EXPECT_EQ(qa_decode(&t.page, text.data(), 3, &t.list), 0);
  }
  {
    AnsiGeometry tall(26, 80);  // more cells than the page holds
    EXPECT_EQ(qa_decode(&t.page, text.data(), 3, &t.list), 0);
  }
  EXPECT_EQ(t.rowText(1), std::string(80, ' '));

  // A page is only set up over an array that holds the whole geometry.
  std::vector<qa_cell> small(25 * 80 - 1);
  page_type p{};
  p.row = 77;
  EXPECT_EQ(qa_page_init(&p, small.data(), static_cast<int32_t>(small.size())), -1);
  EXPECT_EQ(qa_page_init(&p, nullptr, 2000), -1);
  EXPECT_EQ(p.row, 77);
}

TEST(AnsiDecodeTest, ForeignPageStateIsBroughtInsideThePage) {
  TestPage t;
  t.page.row = 400;
  t.page.col = -7;
  t.region(30, 2);
  t.decode("Q" ESC "D" ESC "D");
  EXPECT_EQ(t.cell(25, 1).ch, 'Q');
  EXPECT_EQ(t.page.top, 1);
  EXPECT_EQ(t.page.bottom, 24);
  EXPECT_EQ(t.page.row, 25);
}

TEST(AnsiDecodeTest, SmallerGeometryWorksWithinItsCells) {
  AnsiGeometry g(4, 10);
  TestPage t;
  ASSERT_EQ(t.cells.size(), 40u);
  t.page.autowrap = 1;
  t.decodeAll(CSI "2J" CSI
                  "H"
                  "0123456789abcdefghij"
                  "klmnopqrstuvwxyz" CSI "99;99H" CSI "4;1H" CSI
                  "4L"
                  "\t\t\t");
  EXPECT_EQ(t.page.row, 4);
  EXPECT_EQ(t.page.col, 10);
  EXPECT_EQ(t.rowText(1), "abcdefghij");  // the region (1..3) scrolled once
  EXPECT_EQ(t.rowText(3), "uvwxyz    ");
}

// Bit flips of a valid page text: whatever they turn into, the decoder stays
// inside the page and the list, and the cursor stays on the page.
TEST(AnsiDecodeTest, FlippedBitsStayInsideThePage) {
  const std::string base =
      ESC "c" CSI "?7h" CSI "3;20r" CSI
          "5;70H"
          "Hello, page" CSI
          "1;31m"
          "\r\n" ESC "M" CSI "3@" CSI "2P" CSI "1K" CSI "2S" CSI "T" CSI "0J" CSI "1J" ESC "E" CSI
          ">2Z" CSI ">5;41m" ESC "7" CSI "L" CSI "M" ESC
          "8"
          "\t\b" ESC
          "(0"
          "\x0e"
          "xyz";
  for (size_t i = 0; i < base.size() * 8; ++i) {
    std::string text = base;
    text[i / 8] = static_cast<char>(text[i / 8] ^ (1 << (i % 8)));
    TestPage t;
    t.page.autowrap = 1;
    t.decodeAll(text);
    ASSERT_GE(t.page.row, 1);
    ASSERT_LE(t.page.row, 25);
    ASSERT_GE(t.page.col, 1);
    ASSERT_LE(t.page.col, 80);
    ASSERT_LE(t.page.top, t.page.bottom);
    ASSERT_LT(t.list.last, t.list.capacity);
    for (const Entry& e : t.recorded()) {
      ASSERT_GE(std::get<0>(e), 1);
      ASSERT_LE(std::get<0>(e), 25);
      ASSERT_LE(std::get<2>(e), 81);
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace qmx
