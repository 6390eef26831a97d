// Page decoder handlers that move the cursor, set the scroll region, insert,
// delete, erase and scroll, and the format effectors (BS, HT, CR, LF, IND,
// RI, NEL). Every handler ends its sequence, also when it ignores it.
#include <string.h>

#include "busmsg/ansi/AnsiDecodeInternal.h"

namespace qmx {
namespace nox {

namespace qa_detail {
namespace {

// Column a horizontal tab moves to, for columns 1 to 80 (index 0 unused).
constexpr uint8_t TAB_TABLE[QA_MAX_PAGE_COLS + 1] = {
    0,  9,  9,  9,  9,  9,  9,  9,  9,  17, 17, 17, 17, 17, 17, 17, 17, 25, 25, 25, 25,
    25, 25, 25, 25, 33, 33, 33, 33, 33, 33, 33, 33, 41, 41, 41, 41, 41, 41, 41, 41, 49,
    49, 49, 49, 49, 49, 49, 49, 57, 57, 57, 57, 57, 57, 57, 57, 65, 65, 65, 65, 65, 65,
    65, 65, 73, 73, 73, 73, 73, 73, 73, 73, 80, 80, 80, 80, 80, 80, 80, 80};

int clampRow(const Decoder* d, int row) {
  return row < 1 ? 1 : (row > d->g.rows ? d->g.rows : row);
}

int clampCol(const Decoder* d, int col) {
  return col < 1 ? 1 : (col > d->g.cols ? d->g.cols : col);
}

// Count of a handler: params[1] when given, 1 otherwise.
int countParam(const Decoder* d) { return firstParam(d, 1); }

// The result is what qa_decode expects from a handler: 1 for the one byte consumed, or -1 when the
// update list cannot take the change. Returning to kGround makes qa_decode count the sequence as
// complete and clear its parameters.
int16_t finish(Decoder* d, bool ok) {
  d->ps.state = kGround;
  return ok ? 1 : -1;
}

int16_t ignore(Decoder* d) { return finish(d, true); }

bool cursorInRegion(const Decoder* d) {
  return d->page->top <= d->page->row && d->page->row <= d->page->bottom;
}

// Both columns are inclusive, hence the + 1.
void blankRow(Decoder* d, int row, int fromCol, int toCol) {
  blankCells(cellAt(d, row, fromCol), toCol - fromCol + 1);
}

}  // namespace

// Scrolls the rows from `from` to the bottom margin by n: up when direction is 0, down otherwise.
// Rows pushed past either end are lost and the freed rows are blanked. Returns 1, also when there
// is nothing to do, or -1 with the page untouched when the list lacks room.
int16_t _ansi_scroll(Decoder* d, int n, int direction, int from) {
  page_type* pg = d->page;
  const int top = pg->top, bottom = pg->bottom, cols = d->g.cols;
  if (n <= 0) return 1;
  // Asks for one entry per region row plus one for the caller's cursor entry, before a cell moves.
  // Region 1 to 24 with last at 0 needs 25 more entries, so a capacity of 26 passes and 25 fails.
  if (bottom - top + d->list->last + 2 >= d->list->capacity) return -1;
  if (from < top || from > bottom) return 1;
  // From row 5 with bottom 24, a count of 30 becomes 20; then no row is left to move and all 20
  // are blanked.
  if (n > bottom - from + 1) n = bottom - from + 1;
  const size_t rowBytes = static_cast<size_t>(cols) * sizeof(qa_cell);
  const int moved = bottom - from + 1 - n;
  if (direction == 0) {
    // Source and destination overlap when fewer rows go than stay, which is why this is memmove.
    // Rows must lie next to each other in the cell array for one call to move them all.
    if (moved > 0) memmove(cellAt(d, from, 1), cellAt(d, from + n, 1), moved * rowBytes);
    blankCells(cellAt(d, bottom - n + 1, 1), n * cols);
  } else {
    if (moved > 0) memmove(cellAt(d, from + n, 1), cellAt(d, from, 1), moved * rowBytes);
    blankCells(cellAt(d, from, 1), n * cols);
  }
  int firstRecorded = from;
  if (from == top) {
    // Entries hold row and column ranges, not text, so one set of full-row entries also covers
    // later scrolls of the same region. This keeps a long run of line feeds from filling the list.
    if (d->ps.region_recorded) return 1;
    d->ps.region_recorded = 1;
    firstRecorded = top;
  }
  for (int r = firstRecorded; r <= bottom; ++r) {
    if (!append(d, r, 1, d->g.end_of_row)) return -1;
  }
  return 1;
}

// --- cursor motion -----------------------------------------------------------

int16_t _ansi_cuu(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  if (!listHasRoom(d, 1)) return finish(d, false);
  int n = countParam(d);
  int row = pg->row;
  // A cursor that starts above the region may go up to row 1; otherwise the top margin stops it.
  // From row 10 with top 5, a count of 8 ends on row 5.
  if (row < pg->top) {
    row = n >= row ? 1 : row - n;
  } else {
    row = row - n > pg->top ? row - n : pg->top;
  }
  pg->row = static_cast<int16_t>(clampRow(d, row));
  // A pending wrap belongs to the last column of the old position. Left set, it would push the
  // next printed character onto another row.
  d->ps.wrap_pending = 0;
  return finish(d, appendCursor(d));
}

int16_t _ansi_cud(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  if (!listHasRoom(d, 1)) return finish(d, false);
  int n = countParam(d);
  // The bottom margin stops a cursor inside or above the region; one already below it may go on to
  // the last row of the page.
  int limit = pg->row <= pg->bottom ? pg->bottom : d->g.rows;
  int row = pg->row + n < limit ? pg->row + n : limit;
  pg->row = static_cast<int16_t>(clampRow(d, row));
  d->ps.wrap_pending = 0;
  return finish(d, appendCursor(d));
}

int16_t _ansi_cuf(Decoder* d, const unsigned char*) {
  if (d->ps.special != 0) return ignore(d);
  if (!listHasRoom(d, 1)) return finish(d, false);
  page_type* pg = d->page;
  int col = pg->col + countParam(d);
  pg->col = static_cast<int16_t>(clampCol(d, col));
  return finish(d, appendCursor(d));
}

// Serves backspace as well as ESC [ n D. In the ground state qa_decode has cleared the parameters,
// so backspace takes the default count and moves one column.
int16_t _ansi_cub(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  if (!listHasRoom(d, 1)) return finish(d, false);
  int n = countParam(d);
  if (n <= 0) n = 1;
  pg->col = static_cast<int16_t>(n >= pg->col ? 1 : pg->col - n);
  d->ps.wrap_pending = 0;
  return finish(d, appendCursor(d));
}

int16_t _ansi_poscur(Decoder* d, const unsigned char*) {
  const ParseState& ps = d->ps;
  int row = 1, col = 1;
  if (ps.count > 2) return ignore(d);
  if (ps.count >= 1) row = ps.params[1];
  if (ps.count == 2) col = ps.params[2];
  if (row == 0) row = 1;
  if (col == 0) col = 1;
  // Negative values come only from overflowed parameters: outside the page.
  if (row < 1 || row > d->g.rows || col < 1 || col > d->g.cols) return ignore(d);
  if (!listHasRoom(d, 1)) return finish(d, false);
  d->page->row = static_cast<int16_t>(row);
  d->page->col = static_cast<int16_t>(col);
  d->ps.wrap_pending = 0;
  return finish(d, appendCursor(d));
}

int16_t _ansi_decstbm(Decoder* d, const unsigned char*) {
  ParseState& ps = d->ps;
  page_type* pg = d->page;
  // The full-row entries recorded so far describe the old region, so the next scroll from the top
  // margin must record its rows again.
  ps.region_recorded = 0;
  if (ps.count > 2) return ignore(d);
  int top = ps.count >= 1 ? ps.params[1] : 1;
  int bottom = ps.count == 2 ? ps.params[2] : d->g.scroll_bot;
  if (top <= 0) top = 1;
  if (bottom > d->g.rows) bottom = d->g.scroll_bot;
  // A region needs at least two rows. This also drops a bottom that is zero or negative, since top
  // is at least 1 by now.
  if (top >= bottom) return ignore(d);
  if (!listHasRoom(d, 1)) return finish(d, false);
  pg->top = static_cast<int16_t>(top);
  pg->bottom = static_cast<int16_t>(bottom);
  // The cursor goes to the page's first cell, even when the new region starts further down.
  pg->row = pg->col = 1;
  ps.wrap_pending = 0;
  return finish(d, append(d, 1, 1, 1));
}

// --- line and character editing ---------------------------------------------

int16_t _ansi_il(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  if (!cursorInRegion(d)) return ignore(d);
  int n = countParam(d);
  if (n <= 0) n = 1;
  if (n > pg->bottom - pg->row + 1) n = pg->bottom - pg->row + 1;
  // Direction 1 opens blank rows at the cursor. With region 1 to 24, two lines inserted at row 5
  // move rows 5-22 to 7-24 and blank rows 5 and 6. The scroll has already checked room for the
  // entry appended below.
  if (_ansi_scroll(d, n, 1, pg->row) != 1) return finish(d, false);
  pg->col = 1;
  d->ps.wrap_pending = 0;
  return finish(d, append(d, pg->row, 1, 1));
}

int16_t _ansi_dl(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  if (!cursorInRegion(d)) return ignore(d);
  int n = countParam(d);
  if (n <= 0) n = 1;
  if (n > pg->bottom - pg->row + 1) n = pg->bottom - pg->row + 1;
  // The reverse of inserting: with region 1 to 24, deleting two lines at row 5 moves rows 7-24 to
  // 5-22 and blanks rows 23 and 24.
  if (_ansi_scroll(d, n, 0, pg->row) != 1) return finish(d, false);
  pg->col = 1;
  d->ps.wrap_pending = 0;
  return finish(d, append(d, pg->row, 1, 1));
}

int16_t _ansi_ich(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  const int cols = d->g.cols, col = pg->col;
  int n = countParam(d);
  if (n <= 0) n = 1;
  if (n > cols - col + 1) n = cols - col + 1;
  if (!listHasRoom(d, 2)) return finish(d, false);
  // The end column is exclusive, so cols + 1 marks everything from the cursor to the row's last
  // cell as changed.
  append(d, pg->row, col, cols + 1);
  // At column 78 of 80 with a count of 2, one cell moves from 78 to 80, and 78 and 79 become
  // blank. The cursor stays.
  const int moved = cols - col + 1 - n;
  if (moved > 0)
    memmove(cellAt(d, pg->row, col + n), cellAt(d, pg->row, col), moved * sizeof(qa_cell));
  blankRow(d, pg->row, col, col + n - 1);
  return finish(d, appendCursor(d));
}

int16_t _ansi_dch(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  const int cols = d->g.cols, col = pg->col;
  int n = countParam(d);
  if (n <= 0) n = 1;
  if (n > cols - col + 1) n = cols - col + 1;
  if (!listHasRoom(d, 2)) return finish(d, false);
  append(d, pg->row, col, cols + 1);
  const int moved = cols - col + 1 - n;
  if (moved > 0)
    memmove(cellAt(d, pg->row, col), cellAt(d, pg->row, col + n), moved * sizeof(qa_cell));
  // The gap opens at the right edge: deleting 2 at column 78 of 80 moves cell 80 to 78 and blanks
  // 79 and 80.
  blankRow(d, pg->row, cols - n + 1, cols);
  return finish(d, appendCursor(d));
}

// --- erasing -----------------------------------------------------------------

int16_t _ansi_el(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  const int mode = firstParam(d, 0);
  if (mode < 0 || mode > 2) return ignore(d);
  if (!listHasRoom(d, 1)) return finish(d, false);
  // The erased range is folded into the current entry, which already stands for the cursor's row.
  // After "AB" at column 1 that entry runs from 1 to 3, and mode 0 stretches its end to the end of
  // the row. The new cursor entry then keeps later text apart.
  qa_update* cur = currentEntry(d);
  switch (mode) {
    case 0:
      blankRow(d, pg->row, pg->col, d->g.cols);
      cur->end = d->g.end_of_row;
      break;
    case 1:
      blankRow(d, pg->row, 1, pg->col);
      cur->start = 1;
      cur->end = static_cast<int16_t>(pg->col + 1);
      break;
    default:
      blankRow(d, pg->row, 1, d->g.cols);
      cur->start = 1;
      cur->end = d->g.end_of_row;
      break;
  }
  return finish(d, appendCursor(d));
}

int16_t _ansi_ed(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  const Geometry& g = d->g;
  const int mode = firstParam(d, 0);
  const int row = pg->row, col = pg->col;
  switch (mode) {
    case 0: {
      // One entry for each row below the cursor and one for the cursor: on row 23 of 25 that is 3.
      if (!listHasRoom(d, g.rows - row + 1)) return finish(d, false);
      currentEntry(d)->end = g.end_of_row;
      // Blanks one unbroken run of cells. At row 24, column 11 of a 25 by 80 page it is 80 + 70 =
      // 150 cells.
      blankCells(cellAt(d, row, col), (g.rows - row) * g.cols + (g.cols - col + 1));
      for (int r = row + 1; r <= g.rows; ++r) append(d, r, 1, g.end_of_row);
      return finish(d, appendCursor(d));
    }
    case 1: {
      // The current entry is rewritten for row 1, so only rows 2 to the cursor's row need new
      // ones.
      if (!listHasRoom(d, row - 1)) return finish(d, false);
      blankCells(cellAt(d, 1, 1), (row - 1) * g.cols + col);
      int16_t lastEnd = static_cast<int16_t>(col + 1);
      *currentEntry(d) = {1, 1, row == 1 ? lastEnd : g.end_of_row};
      for (int r = 2; r <= row; ++r) append(d, r, 1, r == row ? lastEnd : g.end_of_row);
      return finish(d, true);
    }
    case 2: {
      if (!listHasRoom(d, g.rows + 1)) return finish(d, false);
      blankCells(cellAt(d, 1, 1), g.rows * g.cols);
      for (int r = 1; r <= g.rows; ++r) append(d, r, 1, g.end_of_row);
      return finish(d, appendCursor(d));
    }
    default:
      return ignore(d);
  }
}

// --- scrolling ---------------------------------------------------------------

int16_t _ansi_su(Decoder* d, const unsigned char*) {
  if (!cursorInRegion(d)) return ignore(d);
  int n = countParam(d);
  if (n <= 0) n = 1;
  // Scrolling starts at the cursor's row, not at the top margin, so rows above the cursor stay.
  // Unlike _ansi_dl, the cursor keeps its column.
  if (_ansi_scroll(d, n, 0, d->page->row) != 1) return finish(d, false);
  return finish(d, appendCursor(d));
}

int16_t _ansi_sd(Decoder* d, const unsigned char*) {
  if (!cursorInRegion(d)) return ignore(d);
  int n = countParam(d);
  if (n <= 0) n = 1;
  if (_ansi_scroll(d, n, 1, d->page->row) != 1) return finish(d, false);
  return finish(d, appendCursor(d));
}

// --- format effectors --------------------------------------------------------

int16_t _ansi_cret(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  ParseState& ps = d->ps;
  // After a line feed the current entry is the cursor entry it made for the new row, so moving
  // that to column 1 saves an entry.
  if (ps.last_op != kLastOpLf) {
    if (!append(d, pg->row, 1, 1)) return finish(d, false);
  } else {
    qa_update* cur = currentEntry(d);
    cur->start = cur->end = 1;
  }
  pg->col = 1;
  ps.last_op = kLastOpCr;
  ps.wrap_pending = 0;
  return finish(d, true);
}

int16_t _ansi_lf(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  ParseState& ps = d->ps;
  // At the bottom margin the text moves instead of the cursor, which keeps its row and column.
  if (pg->row == pg->bottom) {
    // The scroll checks for room for the region's rows and one entry more.
    if (_ansi_scroll(d, 1, 0, pg->top) != 1) return finish(d, false);
    appendCursor(d);
  } else if (pg->row == d->g.rows) {
    return ignore(d);
  } else if (ps.last_op == kLastOpCr) {
    // Carriage return left an empty entry at column 1, so line feed only changes its row: from row
    // 3, CR LF yields the single entry {4, 1, 1}.
    ++pg->row;
    currentEntry(d)->row = pg->row;
  } else {
    if (!listHasRoom(d, 1)) return finish(d, false);
    ++pg->row;
    appendCursor(d);
  }
  ps.last_op = kLastOpLf;
  ps.wrap_pending = 0;
  return finish(d, true);
}

int16_t _ansi_ri(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  if (pg->row == pg->top) {
    if (_ansi_scroll(d, 1, 1, pg->top) != 1) return finish(d, false);
    appendCursor(d);
  } else if (pg->row > 1) {
    if (!listHasRoom(d, 1)) return finish(d, false);
    --pg->row;
    appendCursor(d);
  }
  d->ps.wrap_pending = 0;
  return finish(d, true);
}

int16_t _ansi_nel(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  ParseState& ps = d->ps;
  if (pg->row == pg->bottom) {
    if (_ansi_scroll(d, 1, 0, pg->top) != 1) return finish(d, false);
    pg->col = 1;
    appendCursor(d);
    // Marked as a line feed so that a carriage return right after it reuses this entry.
    ps.last_op = kLastOpLf;
  } else if (pg->row == d->g.rows) {
    pg->col = 1;
  } else if (ps.last_op == kLastOpCr) {
    pg->col = 1;
    ++pg->row;
    currentEntry(d)->row = pg->row;
    ps.last_op = kLastOpLf;
  } else {
    if (!listHasRoom(d, 1)) return finish(d, false);
    pg->col = 1;
    ++pg->row;
    append(d, pg->row, 1, 1);
    ps.last_op = kLastOpLf;
  }
  ps.wrap_pending = 0;
  return finish(d, true);
}

int16_t _ansi_tab(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  if (pg->col > QA_MAX_PAGE_COLS) return ignore(d);
  if (!listHasRoom(d, 1)) return finish(d, false);
  // From column 5 the tab goes to 9. On a 40-column page column 34 gives 41, which the next line
  // limits to 40.
  int col = TAB_TABLE[pg->col];
  if (col > d->g.cols) col = d->g.cols;
  pg->col = static_cast<int16_t>(col);
  return finish(d, appendCursor(d));
}

}  // namespace qa_detail

}  // namespace nox
}  // namespace qmx
