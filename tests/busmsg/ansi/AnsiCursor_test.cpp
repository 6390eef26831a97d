// Cursor motion, scroll region, line and character editing, erasing,
// scrolling and the format effectors of the page decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ansi_test_page.h"
#include "busmsg/ansi/AnsiPage.h"

using namespace qmx::nox;

namespace qmx {
namespace test {
namespace {

const std::string kBlankRow(80, ' ');

// Relative moves are limited, whereas a position outside the page is refused whole. The region's
// edge stops a move that starts inside it or heads into it: from row 10 in region 5..20, up 9 ends
// at 5. A cursor already beyond an edge goes on to the page's edge, so from row 22 down 30 ends at
// 25. A count of 0 is taken literally by A, B and C, but D moves one column.
TEST(AnsiCursorTest, MotionStopsAtRegionAndPage) {
  struct Row {
    int line;
    int top, bottom, row, col;  // before
    const char* text;
    int wantRow, wantCol;
    // An accepted motion is recorded even when the cursor stays put, as for a backspace in column
    // 1; a refused or ignored one leaves just entry 0.
    bool recorded;  // a cursor entry was appended
  };
  const Row kRows[] = {
      {__LINE__, 1, 24, 5, 5, CSI "0A", 5, 5, true},
      {__LINE__, 1, 24, 5, 5, CSI "0B", 5, 5, true},
      {__LINE__, 1, 24, 5, 5, CSI "0D", 5, 4, true},
      {__LINE__, 1, 24, 5, 5, CSI "D", 5, 4, true},
      {__LINE__, 1, 24, 5, 5, CSI "9D", 5, 1, true},
      {__LINE__, 1, 24, 5, 5, "\b", 5, 4, true},
      {__LINE__, 1, 24, 5, 1, "\b", 5, 1, true},
      {__LINE__, 1, 24, 5, 5, CSI "3C", 5, 8, true},
      {__LINE__, 1, 24, 5, 5, CSI "0C", 5, 5, true},
      {__LINE__, 1, 24, 5, 5, CSI "99C", 5, 80, true},
      {__LINE__, 1, 24, 5, 5, CSI "?3C", 5, 5, false},  // a marker: no move, no entry
      {__LINE__, 1, 24, 5, 5, CSI "A", 4, 5, true},
      {__LINE__, 1, 24, 5, 5, CSI "B", 6, 5, true},
      // Region 5..20.
      {__LINE__, 5, 20, 3, 1, CSI "5A", 1, 1, true},
      {__LINE__, 5, 20, 3, 1, CSI "1A", 2, 1, true},
      {__LINE__, 5, 20, 10, 1, CSI "9A", 5, 1, true},
      {__LINE__, 5, 20, 10, 1, CSI "30B", 20, 1, true},
      {__LINE__, 5, 20, 22, 1, CSI "30B", 25, 1, true},
      {__LINE__, 5, 20, 3, 1, CSI "30B", 20, 1, true},
      // Positions.
      {__LINE__, 1, 24, 5, 5, CSI "30;5H", 5, 5, false},
      {__LINE__, 1, 24, 5, 5, CSI "5;81H", 5, 5, false},
      {__LINE__, 1, 24, 5, 5, CSI "1;2;3H", 5, 5, false},
      {__LINE__, 1, 24, 5, 5, CSI "0;0H", 1, 1, true},
      {__LINE__, 1, 24, 5, 5, CSI "H", 1, 1, true},
      {__LINE__, 1, 24, 5, 5, CSI "7H", 7, 1, true},
      {__LINE__, 1, 24, 5, 5, CSI "25;80H", 25, 80, true},
      {__LINE__, 1, 24, 5, 5, CSI "12;34f", 12, 34, true},
      {__LINE__, 5, 20, 10, 10, CSI "2;3H", 2, 3, true},  // the region does not limit it
      // Tabs: stops every eight columns, then the last column.
      {__LINE__, 1, 24, 5, 1, "\t", 5, 9, true},
      {__LINE__, 1, 24, 5, 8, "\t", 5, 9, true},
      {__LINE__, 1, 24, 5, 9, "\t", 5, 17, true},
      {__LINE__, 1, 24, 5, 75, "\t", 5, 80, true},
      {__LINE__, 1, 24, 5, 80, "\t", 5, 80, true},
      // Carriage return.
      {__LINE__, 1, 24, 5, 40, "\r", 5, 1, true},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    t.region(r.top, r.bottom);
    t.moveTo(r.row, r.col);
    // Refused sequences are still consumed in full, so the returned byte count can't tell whether
    // the move was made.
    ASSERT_EQ(t.decode(r.text), static_cast<int>(std::string(r.text).size()));
    EXPECT_EQ(t.page.row, r.wantRow);
    EXPECT_EQ(t.page.col, r.wantCol);
    if (r.recorded) {
      // An entry holds a row, its first column and the column after its last, so equal columns
      // mark a bare cursor position. Entry 0 is where the cursor stood when the call began.
      EXPECT_EQ(t.recorded(),
                (std::vector<Entry>{{r.row, r.col, r.col}, {r.wantRow, r.wantCol, r.wantCol}}));
    } else {
      EXPECT_EQ(t.list.last, 0);
    }
  }
}

// A missing or zero top means 1, and a missing bottom means 24, although 25 may be given
// explicitly. The order is checked after these defaults: "30r" becomes 30..24 and is refused. An
// accepted region sends the cursor to row 1 of the page, even when the region starts lower, as
// with "3r".
TEST(AnsiCursorTest, ScrollRegion) {
  struct Row {
    int line;
    const char* text;
    int top, bottom;  // after
    bool homed;
  };
  const Row kRows[] = {
      {__LINE__, CSI "5;5r", 1, 24, false},  // top not above bottom
      {__LINE__, CSI "10;5r", 1, 24, false},
      {__LINE__, CSI "1;2;3r", 1, 24, false},  // too many parameters
      {__LINE__, CSI "3r", 3, 24, true},
      {__LINE__, CSI "r", 1, 24, true},
      {__LINE__, CSI "0;10r", 1, 10, true},
      {__LINE__, CSI "2;30r", 2, 24, true},  // bottom past the page: the default
      {__LINE__, CSI "24;25r", 24, 25, true},
      {__LINE__, CSI "30r", 1, 24, false},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    t.moveTo(7, 7);
    t.decode(r.text);
    EXPECT_EQ(t.page.top, r.top);
    EXPECT_EQ(t.page.bottom, r.bottom);
    if (r.homed) {
      EXPECT_EQ(t.page.row, 1);
      EXPECT_EQ(t.page.col, 1);
      // Homing is recorded like any other move, while a refused region adds no entry and leaves
      // the cursor at 7,7.
      EXPECT_EQ(t.recorded(), (std::vector<Entry>{{7, 7, 7}, {1, 1, 1}}));
    } else {
      EXPECT_EQ(t.page.row, 7);
      EXPECT_EQ(t.list.last, 0);
    }
  }
}

// Rows hold the letters A (row 1) to Y (row 25); the expected string gives the
// first character of every row afterwards, ' ' for a blanked row.
TEST(AnsiCursorTest, LineOperationsMoveRowsWithinTheRegion) {
  struct Row {
    int line;
    int top, bottom, row;
    const char* text;
    const char* rows;
  };
  // M, L, S and T shift the rows from the cursor row to the region's bottom, while line feed and
  // the ESC forms shift the whole region. For "3M" at row 10, rows J, K and L go, M to T move up
  // to rows 10 to 17, and 18 to 20 are blanked. Larger counts are cut to the rows available, a
  // count of 0 acts as 1, and a cursor outside the region makes the operation do nothing.
  const Row kRows[] = {
      // Delete lines.
      {__LINE__, 5, 20, 10, CSI "3M", "ABCDEFGHIMNOPQRST   UVWXY"},
      {__LINE__, 5, 20, 20, CSI "99M", "ABCDEFGHIJKLMNOPQRS UVWXY"},
      {__LINE__, 5, 20, 10, CSI "11M", "ABCDEFGHI           UVWXY"},
      {__LINE__, 5, 20, 10, CSI "0M", "ABCDEFGHIKLMNOPQRST UVWXY"},
      {__LINE__, 5, 20, 3, CSI "M", "ABCDEFGHIJKLMNOPQRSTUVWXY"},  // outside: ignored
      // Insert lines.
      {__LINE__, 5, 20, 10, CSI "2L", "ABCDEFGHI  JKLMNOPQRUVWXY"},
      {__LINE__, 5, 20, 5, CSI "L", "ABCD EFGHIJKLMNOPQRSUVWXY"},
      {__LINE__, 5, 20, 22, CSI "L", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
      // Scroll up / down from the cursor row.
      {__LINE__, 5, 20, 10, CSI "2S", "ABCDEFGHILMNOPQRST  UVWXY"},
      {__LINE__, 5, 20, 5, CSI "T", "ABCD EFGHIJKLMNOPQRSUVWXY"},
      {__LINE__, 5, 20, 3, CSI "S", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
      {__LINE__, 5, 20, 10, CSI "40T", "ABCDEFGHI           UVWXY"},
      // Line feed, index, next line at the region's bottom; reverse index at its top.
      {__LINE__, 5, 20, 20, "\n", "ABCDFGHIJKLMNOPQRST UVWXY"},
      {__LINE__, 5, 20, 20, ESC "D", "ABCDFGHIJKLMNOPQRST UVWXY"},
      {__LINE__, 5, 20, 20, ESC "E", "ABCDFGHIJKLMNOPQRST UVWXY"},
      {__LINE__, 5, 20, 5, ESC "M", "ABCD EFGHIJKLMNOPQRSUVWXY"},
      // Away from the region's edges nothing scrolls.
      {__LINE__, 5, 20, 25, "\n", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
      {__LINE__, 5, 20, 1, ESC "M", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
      {__LINE__, 5, 20, 12, "\n" ESC "M", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    t.letterRows();
    t.region(r.top, r.bottom);
    t.moveTo(r.row, 7);
    t.decode(r.text);
    EXPECT_EQ(t.firstColumn(), r.rows);
  }
}

TEST(AnsiCursorTest, LineOperationsRecordRowsAndCursor) {
  TestPage t;
  t.region(5, 20);
  t.moveTo(10, 7);
  t.decode(CSI "3M");
  std::vector<Entry> want = {{10, 7, 7}};
  // Every row from the cursor to the region's bottom is recorded at full width, 81 being one past
  // the last column. The closing cursor entry has column 1 because deleting lines also returns the
  // cursor to the left edge.
  for (int r = 10; r <= 20; ++r) want.emplace_back(r, 1, 81);
  want.emplace_back(10, 1, 1);
  EXPECT_EQ(t.recorded(), want);
  EXPECT_EQ(t.page.col, 1);

  TestPage s;
  s.region(5, 20);
  s.moveTo(10, 7);
  s.decode(CSI "S");
  EXPECT_EQ(s.recorded().back(), Entry(10, 7, 7));  // su keeps the cursor
  EXPECT_EQ(s.page.col, 7);
}

TEST(AnsiCursorTest, CharacterInsertAndDelete) {
  // All 80 characters differ, so a shift by even one column shows in the comparison.
  const std::string row =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()-=+[]{}<";
  ASSERT_EQ(row.size(), 80u);
  struct Row {
    int line;
    int col;
    const char* text;
    std::string want;
  };
  // Inserting pushes the row's tail off the right edge, and deleting pulls it left and fills the
  // end with blanks. With "2@" at column 3, 2 kept letters, 2 blanks and 76 shifted characters
  // make 80. A count of 0 acts as 1, and counts are cut to the columns from the cursor to the
  // edge.
  const Row kRows[] = {
      {__LINE__, 3, CSI "2@", "AB  " + row.substr(2, 76)},
      {__LINE__, 3, CSI "0@", "AB " + row.substr(2, 77)},
      {__LINE__, 79, CSI "3@", row.substr(0, 78) + "  "},  // count limited to 2
      {__LINE__, 1, CSI "99@", std::string(80, ' ')},
      {__LINE__, 3, CSI "2P", "AB" + row.substr(4) + "  "},
      {__LINE__, 3, CSI "P", "AB" + row.substr(3) + " "},
      {__LINE__, 80, CSI "5P", row.substr(0, 79) + " "},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    t.put(4, 1, row);
    t.moveTo(4, r.col);
    t.decode(r.text);
    EXPECT_EQ(t.rowText(4), r.want);
    EXPECT_EQ(t.page.col, r.col);  // the cursor stays
    // The changed span runs from the cursor to the edge, since everything to its right moves, and
    // the cursor's own position is then recorded again.
    EXPECT_EQ(t.recorded(),
              (std::vector<Entry>{{4, r.col, r.col}, {4, r.col, 81}, {4, r.col, r.col}}));
  }
}

TEST(AnsiCursorTest, EraseInLine) {
  struct Row {
    int line;
    const char* text;
    int blankFrom, blankTo;  // 0 0: nothing erased
    // The erased span is written into entry 0 instead of being appended, because that entry is
    // still a bare cursor position on the same row. Mode 1 includes the cursor's column, so
    // columns 1 to 10 give an end of 11.
    Entry current;           // entry 0 afterwards
    bool cursorEntry;
  };
  const Row kRows[] = {
      {__LINE__, CSI "K", 10, 80, {6, 10, 81}, true},
      {__LINE__, CSI "0K", 10, 80, {6, 10, 81}, true},
      {__LINE__, CSI "1K", 1, 10, {6, 1, 11}, true},
      {__LINE__, CSI "2K", 1, 80, {6, 1, 81}, true},
      {__LINE__, CSI "3K", 0, 0, {6, 10, 10}, false},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    t.letterRows();
    t.moveTo(6, 10);
    t.decode(r.text);
    for (int c = 1; c <= 80; ++c) {
      bool blank = c >= r.blankFrom && c <= r.blankTo;
      ASSERT_EQ(t.cell(6, c).ch, blank ? ' ' : 'F') << "column " << c;
    }
    // The neighbouring rows must keep their letters, which shows that the erase doesn't run over a
    // row's ends.
    EXPECT_EQ(t.rowText(5), std::string(80, 'E'));
    EXPECT_EQ(t.rowText(7), std::string(80, 'G'));
    std::vector<Entry> want = {r.current};
    if (r.cursorEntry) want.emplace_back(6, 10, 10);
    EXPECT_EQ(t.recorded(), want);
  }
}

TEST(AnsiCursorTest, EraseInDisplay) {
  {
    TestPage t;  // mode 0 from row 24, column 5
    t.letterRows();
    t.moveTo(24, 5);
    t.decode(CSI "0J");
    EXPECT_EQ(t.rowText(24), std::string(4, 'X') + std::string(76, ' '));
    EXPECT_EQ(t.rowText(25), kBlankRow);
    EXPECT_EQ(t.rowText(23), std::string(80, 'W'));
    // The cursor row is erased from column 5 and takes over entry 0, the row below follows at full
    // width, and the cursor entry comes last.
    EXPECT_EQ(t.recorded(), (std::vector<Entry>{{24, 5, 81}, {25, 1, 81}, {24, 5, 5}}));
  }
  {
    TestPage t;  // mode 1 at row 3, column 10
    t.letterRows();
    t.moveTo(3, 10);
    t.decode(CSI "1J");
    EXPECT_EQ(t.rowText(1), kBlankRow);
    EXPECT_EQ(t.rowText(2), kBlankRow);
    EXPECT_EQ(t.rowText(3), std::string(10, ' ') + std::string(70, 'C'));
    EXPECT_EQ(t.rowText(4), std::string(80, 'D'));
    // Here entry 0 is taken over by row 1, and the list ends with the partly erased cursor row;
    // unlike modes 0 and 2, no cursor entry follows.
    EXPECT_EQ(t.recorded(), (std::vector<Entry>{{1, 1, 81}, {2, 1, 81}, {3, 1, 11}}));
  }
  {
    TestPage t;  // mode 2
    t.letterRows();
    t.moveTo(3, 10);
    t.decode(CSI "2J");
    for (int r = 1; r <= 25; ++r) ASSERT_EQ(t.rowText(r), kBlankRow);
    // Entry 0 stays as it was, so 25 rows and one cursor entry bring the last index to 26. Erasing
    // everything does not home the cursor.
    ASSERT_EQ(t.list.last, 26);
    EXPECT_EQ(t.recorded()[1], Entry(1, 1, 81));
    EXPECT_EQ(t.recorded()[26], Entry(3, 10, 10));
    EXPECT_EQ(t.page.row, 3);
  }
  {
    TestPage t;  // other modes: ignored
    t.letterRows();
    t.moveTo(3, 10);
    t.decode(CSI "5J");
    EXPECT_EQ(t.rowText(1), std::string(80, 'A'));
    EXPECT_EQ(t.list.last, 0);
  }
}

TEST(AnsiCursorTest, EraseNeedsRoomForAllItsEntries) {
  TestPage t(26);  // mode 2 needs 25 rows and the cursor entry after entry 0
  t.letterRows();
  testing::internal::CaptureStderr();
  // Space is checked before anything is erased. Only the 'x' counts as consumed, so a caller can
  // resume at the escape sequence with a fresh list; with capacity 27 the same five bytes go
  // through.
  EXPECT_EQ(t.decode("x" CSI "2J"), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(t.rowText(2), std::string(80, 'B'));  // nothing erased
  TestPage u(27);
  EXPECT_EQ(u.decode("x" CSI "2J"), 5);
}

TEST(AnsiCursorTest, RegionRowsRecordedOncePerCallAndRegion) {
  TestPage t;
  t.moveTo(24, 1);  // the default region's bottom
  // Both line feeds scroll the region, but its rows are already listed at full width, so the
  // second adds just a cursor entry.
  t.decode("\n\n");
  // Entry 0, the 24 region rows once, a cursor entry per line feed.
  ASSERT_EQ(t.list.last, 26);
  EXPECT_EQ(t.recorded()[1], Entry(1, 1, 81));
  EXPECT_EQ(t.recorded()[24], Entry(24, 1, 81));
  EXPECT_EQ(t.recorded()[25], Entry(24, 1, 1));
  EXPECT_EQ(t.recorded()[26], Entry(24, 1, 1));

  // A new region records its rows again.
  TestPage u;
  u.moveTo(24, 1);
  u.decode("\n" CSI "2;20r" CSI
           "20H"
           "\n");
  std::vector<Entry> got = u.recorded();
  // In order: entry 0, 24 rows and a cursor entry for the first scroll, the homing, the move to
  // row 20, then 19 rows and a cursor entry for the second scroll. The new rows therefore occupy
  // indexes 28 to 46.
  ASSERT_EQ(got.size(), 1u + 24 + 1 + 1 + 1 + 19 + 1);
  EXPECT_EQ(got[28], Entry(2, 1, 81));
  EXPECT_EQ(got[46], Entry(20, 1, 81));

  // Scrolls below the region's top record their rows every time.
  TestPage v;
  v.moveTo(10, 1);
  v.decode(CSI "S" CSI "S");
  // Each scroll covers rows 10 to 24, which is 15 entries, plus one for the cursor.
  EXPECT_EQ(v.list.last, 2 * (15 + 1));
}

// The second control of a pair leaves no entry of its own: the list holds the start and the final
// position, not the step between. Row 5 is used so that no scrolling adds row entries.
TEST(AnsiCursorTest, CarriageReturnAndLineFeedShareOneEntry) {
  for (const char* text : {"\r\n", "\n\r", "\r" ESC "E"}) {
    // Printing the text in escaped form keeps the control bytes readable in a failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    TestPage t;
    t.moveTo(5, 10);
    t.decode(text);
    EXPECT_EQ(t.page.row, 6);
    EXPECT_EQ(t.page.col, 1);
    EXPECT_EQ(t.recorded(), (std::vector<Entry>{{5, 10, 10}, {6, 1, 1}}));
  }
  TestPage t;  // NEL alone
  t.moveTo(5, 10);
  t.decode(ESC "E");
  EXPECT_EQ(t.recorded(), (std::vector<Entry>{{5, 10, 10}, {6, 1, 1}}));
}

TEST(AnsiCursorTest, LineFeedOnLastRowBelowRegionChangesNothing) {
  TestPage t;
  t.letterRows();
  // Row 25 lies below the default region 1..24 and is also the page's last row, so there is
  // nothing to scroll and nowhere to go. In that case not even a cursor entry is added.
  t.moveTo(25, 9);
  t.decode("\n" ESC "D");
  EXPECT_EQ(t.page.row, 25);
  EXPECT_EQ(t.page.col, 9);
  EXPECT_EQ(t.list.last, 0);
  EXPECT_EQ(t.firstColumn(), "ABCDEFGHIJKLMNOPQRSTUVWXY");
}

TEST(AnsiCursorTest, ScrollFailsBeforeAnyRowMovesWhenListTooSmall) {
  // Region 1..24, capacity 30, last at 5: 24 rows + 1 more do not fit.
  TestPage t(30);
  t.letterRows();
  // The position and four single steps bring the last index to 5 with the cursor on the region's
  // bottom row. The line feed would need 25 more entries, ending at index 30, while the highest
  // index is 29.
  const std::string text = CSI "24H" CSI "C" CSI "C" CSI "C" CSI
                               "C"
                               "\n";
  // The line feed is the one byte left unconsumed, so the caller knows where to resume.
  EXPECT_EQ(t.decode(text), static_cast<int>(text.size()) - 1);
  EXPECT_EQ(t.list.last, 5);
  EXPECT_EQ(t.firstColumn(), "ABCDEFGHIJKLMNOPQRSTUVWXY");
  // With the list fresh the line feed goes through.
  EXPECT_EQ(t.decode("\n"), 1);
  EXPECT_EQ(t.firstColumn(), "BCDEFGHIJKLMNOPQRSTUVWX Y");
}

}  // namespace
}  // namespace test
}  // namespace qmx
