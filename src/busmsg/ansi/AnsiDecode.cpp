// Page decoder: settings, the state machine with its dispatch table, parameter
// parsing, printing, modes, attributes, character sets, cursor save/restore
// and reset. The cursor, erase and scroll handlers are in AnsiCursor.cpp.
#include <stdio.h>

#include <array>
#include <atomic>

#include "busmsg/ansi/AnsiDecodeInternal.h"
#include "busmsg/ansi/AnsiPage.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace qa_detail {
namespace {

// Process-wide settings shared by all pages. Each call copies them once through snapshotGeometry,
// so a decode under way keeps its geometry when a setter runs. Columns count from 1 and end_of_row
// is exclusive, hence 81 for 80 columns; the default region bottom of 24 leaves row 25 outside
// scrolling.
std::atomic<int16_t> g_rows{25};
std::atomic<int16_t> g_cols{80};
std::atomic<int16_t> g_end_of_row{81};
std::atomic<int16_t> g_scroll_bot{24};

constexpr uint8_t kEsc = 0x1B;

// Bit 7 is ignored: 0xC1 counts as 0x41 and is printable, while 0xFF counts as 0x7F and is not.
bool printable7(uint8_t b) {
  uint8_t low = b & 0x7F;
  return low >= 0x20 && low < 0x7F;
}

int clampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Brings the page's own cursor and region (kept between calls and owned by the
// caller) inside the geometry, so every handler can rely on them.
void sanitizePage(page_type* page, const Geometry& g) {
  page->row = static_cast<int16_t>(clampInt(page->row, 1, g.rows));
  page->col = static_cast<int16_t>(clampInt(page->col, 1, g.cols));
  // A bad region is replaced as a whole, since clamping each margin alone could still leave top
  // below bottom.
  if (page->top < 1 || page->bottom > g.rows || page->top > page->bottom) {
    page->top = 1;
    page->bottom = g.scroll_bot;
  }
}

// Blanks the cells, resets cursor, attributes and region. Shared by ESC c,
// ESC [ p, qa_reset and qa_page_init.
void resetPage(page_type* page, const Geometry& g) {
  // The character sets g0 and g1 and the modes 7 and 16 are not touched here, so they survive a
  // reset; qa_page_init has to set the character sets itself.
  blankCells(page->cells, g.rows * g.cols);
  page->row = page->col = 1;
  page->saved.row = page->saved.col = 1;
  page->attr = page->attr2 = page->shift = 0;
  page->saved.attr = page->saved.attr2 = page->saved.shift = 0;
  page->autowrap = page->saved.autowrap = 0;
  page->colour = page->colour2 = QA_COLOUR_DEFAULT;
  page->saved.colour = page->saved.colour2 = QA_COLOUR_DEFAULT;
  page->top = 1;
  page->bottom = g.scroll_bot;
}

// Records every row and the cursor entry after entry 0. The room is checked
// first so that a list too small keeps the entries of earlier sequences.
int16_t recordReset(qa_update_list* list, const Geometry& g) {
  // Needs entry 0, one entry per row and the cursor entry: 27 in all for 25 rows.
  if (list->capacity - 1 < g.rows + 1) return -1;
  // Earlier entries can go because every row is recorded again at full width.
  list->last = 0;
  for (int r = 1; r <= g.rows; ++r) {
    list->entries[++list->last] = {static_cast<int16_t>(r), 1, static_cast<int16_t>(g.cols + 1)};
  }
  list->entries[++list->last] = {1, 1, 1};
  return 1;
}

// --- handlers ---------------------------------------------------------------

int16_t _ansi_nop(Decoder* d, const unsigned char*) {
  // Ends whatever sequence was open, so an unknown final byte is consumed and has no other effect.
  d->ps.state = kGround;
  return 1;
}

int16_t _ansi_esc(Decoder* d, const unsigned char*) {
  d->ps.state = kEscape;
  d->ps.special = 0;
  return 1;
}

int16_t _ansi_csi(Decoder* d, const unsigned char*) {
  d->ps.state = kCsi;
  return 1;
}

int16_t _ansi_stG0(Decoder* d, const unsigned char*) {
  d->ps.state = kDesignateG0;
  return 1;
}

int16_t _ansi_stG1(Decoder* d, const unsigned char*) {
  d->ps.state = kDesignateG1;
  return 1;
}

int16_t _ansi_dG0(Decoder* d, const unsigned char* p) {
  if (printable7(*p)) d->page->g0 = *p & 0x7F;
  d->ps.state = kGround;
  return 1;
}

int16_t _ansi_dG1(Decoder* d, const unsigned char* p) {
  if (printable7(*p)) d->page->g1 = *p & 0x7F;
  d->ps.state = kGround;
  return 1;
}

int16_t _ansi_so(Decoder* d, const unsigned char*) {
  d->page->shift = 1;
  d->ps.state = kGround;
  return 1;
}

int16_t _ansi_si(Decoder* d, const unsigned char*) {
  d->page->shift = 0;
  d->ps.state = kGround;
  return 1;
}

// Digits accumulate with 16-bit wrap-around; handlers bound what they read.
int16_t _ansi_param(Decoder* d, const unsigned char* p) {
  ParseState& ps = d->ps;
  if (ps.count == 0) ps.count = 1;
  if (ps.count <= kMaxParams) {
    uint16_t v = static_cast<uint16_t>(ps.params[ps.count]);
    // Digits "12" give 1, then 12. The value 40000 is stored as -25536 and 70000 as 4464, which is
    // why handlers must expect negative counts and positions.
    v = static_cast<uint16_t>(v * 10u + static_cast<unsigned>((*p & 0x7F) - '0'));
    ps.params[ps.count] = static_cast<int16_t>(v);
  }
  return 1;
}

int16_t _ansi_chparm(Decoder* d, const unsigned char*) {
  ParseState& ps = d->ps;
  // The limit keeps count a valid index into params.
  if (ps.count < kMaxParams) {
    ++ps.count;
    // qa_decode clears only params[1] between sequences, so a later slot may still hold an old
    // value.
    ps.params[ps.count] = 0;
  }
  return 1;
}

int16_t _ansi_spesc(Decoder* d, const unsigned char* p) {
  d->ps.special = *p & 0x7F;
  return 1;
}

// Stores a run of printable bytes and returns how many bytes it consumed. Stopping early is
// normal: qa_decode calls again for the rest, and a result of 0 makes it stop.
int16_t _ansi_pch(Decoder* d, const unsigned char* p) {
  page_type* page = d->page;
  ParseState& ps = d->ps;
  const Geometry& g = d->g;
  // Ends a CR or LF pairing. Otherwise, after CR and "abc", a line feed would move the entry that
  // holds "abc" to the next row.
  ps.last_op = kLastOpNone;
  int32_t n = 0;
  while (n < d->avail) {
    uint8_t b = p[n];
    // A NUL inside a run takes no cell but counts as consumed.
    if (b == 0) {
      ++n;
      continue;
    }
    if (!printable7(b)) break;
    // Wrapping is put off until another character arrives: on 80 columns the 80th character leaves
    // the cursor in column 80, and the 81st goes to column 1 of the next row. A row that is
    // exactly full thus causes no early scroll.
    if (ps.wrap_pending) {
      if (page->row == page->bottom) {
        // With a full list, the characters already stored are reported first. The next call meets
        // the same character with the wrap still pending and returns 0, so qa_decode returns a
        // count that ends just before it.
        if (_ansi_scroll(d, 1, 0, page->top) != 1) return static_cast<int16_t>(n);
        page->col = 1;
        // The scroll left room for this entry; a failure is still reported.
        if (!appendCursor(d)) return n > 0 ? static_cast<int16_t>(n) : -1;
      } else if (page->row == g.rows) {
        // Last row below the region: the character overwrites the last column.
      } else {
        if (!listHasRoom(d, 1)) return static_cast<int16_t>(n);
        ++page->row;
        page->col = 1;
        appendCursor(d);
      }
      ps.wrap_pending = 0;
    }
    qa_cell* c = cellAt(d, page->row, page->col);
    // The byte is stored with bit 7 intact, though only its low seven bits were tested.
    c->ch = b;
    c->set = page->shift == 1 ? page->g1 : page->g0;
    c->attr = page->attr;
    c->attr2 = page->attr2;
    c->colour = page->colour;
    c->colour2 = page->colour2;
    qa_update* e = currentEntry(d);
    if (page->col < g.cols) {
      // Cursor and entry advance together: "ab" typed at column 5 turns entry {3, 5, 5} into {3,
      // 5, 7}.
      ++page->col;
      // An entry already reaching the end of the row stays there.
      if (e->end < g.end_of_row) ++e->end;
    } else {
      e->end = g.end_of_row;
      // Without autowrap the cursor stays in the last column and each further character overwrites
      // that cell.
      if (page->autowrap) ps.wrap_pending = 1;
    }
    ++n;
    // A run never exceeds the 16-bit result; the rest is a new run.
    if (n == 0x7FFF) break;
  }
  return static_cast<int16_t>(n);
}

int16_t _ansi_sgr(Decoder* d, const unsigned char*) {
  ParseState& ps = d->ps;
  page_type* page = d->page;
  ps.state = kGround;
  if (ps.special == '?') return 1;
  bool second = ps.special == '>';
  // References let the same code serve both attribute sets; '>' selects the second.
  uint8_t& attr = second ? page->attr2 : page->attr;
  uint8_t& colour = second ? page->colour2 : page->colour;
  if (ps.count == 0) {
    // Only the low attribute bits are cleared, because the bits above them hold the character size
    // set by _ansi_db_p.
    attr &= static_cast<uint8_t>(~QA_ATTR_LOW_MASK);
    colour = QA_COLOUR_DEFAULT;
    return 1;
  }
  for (int i = 1; i <= ps.count; ++i) {
    int v = ps.params[i];
    switch (v) {
      case 0:
        colour = QA_COLOUR_DEFAULT;
        attr &= static_cast<uint8_t>(~QA_ATTR_LOW_MASK);
        break;
      case 1:
        attr |= QA_ATTR_BOLD;
        break;
      case 2:
        attr |= QA_ATTR_DIM;
        break;
      case 4:
        attr |= QA_ATTR_UNDERLINE;
        break;
      case 5:
        attr |= QA_ATTR_BLINK;
        break;
      case 7:
        attr |= QA_ATTR_REVERSE;
        break;
      case 22:
        attr &= static_cast<uint8_t>(~(QA_ATTR_BOLD | QA_ATTR_DIM));
        break;
      case 24:
        attr &= static_cast<uint8_t>(~QA_ATTR_UNDERLINE);
        break;
      case 25:
        attr &= static_cast<uint8_t>(~QA_ATTR_BLINK);
        break;
      case 27:
        attr &= static_cast<uint8_t>(~QA_ATTR_REVERSE);
        break;
      default:
        if (v >= 30 && v <= 37) {
          // The low four bits take 30-37 and the high four take 40-47, each leaving the other half
          // alone. From 0x07, parameter 31 gives 0x01 and then 44 gives 0x41.
          colour = static_cast<uint8_t>((colour & 0xF0) | (v - 30));
        } else if (v >= 40 && v <= 47) {
          colour = static_cast<uint8_t>((colour & 0x0F) | ((v - 40) << 4));
        }
        break;
    }
  }
  return 1;
}

// ESC [ > n Z: character size.
int16_t _ansi_db_p(Decoder* d, const unsigned char*) {
  ParseState& ps = d->ps;
  ps.state = kGround;
  if (ps.special != '>') return 1;
  for (int i = 1; i <= ps.count; ++i) {
    int v = ps.params[i];
    // Sizes 1 to 4 and 6 are kept, and other values become 0. Each parameter replaces the size
    // field, so the last one decides.
    int code = (v >= 1 && v <= 4) || v == 6 ? v : 0;
    d->page->attr =
        static_cast<uint8_t>((d->page->attr & QA_ATTR_LOW_MASK) | (code << QA_ATTR_SIZE_SHIFT));
  }
  return 1;
}

void setMode(Decoder* d, int16_t value) {
  ParseState& ps = d->ps;
  ps.state = kGround;
  if (ps.count == 0) return;
  // Only the first parameter counts. Mode 7 means mode7 without a marker and autowrap after '?';
  // the other markers change nothing.
  int first = ps.params[1];
  if (ps.special == 0) {
    if (first == 7) d->page->mode7 = value;
    if (first == 16) d->page->mode16 = value;
  } else if (ps.special == '?') {
    if (first == 7) d->page->autowrap = value;
  }
}

int16_t _ansi_sm(Decoder* d, const unsigned char*) {
  setMode(d, 1);
  return 1;
}

int16_t _ansi_rm(Decoder* d, const unsigned char*) {
  setMode(d, 0);
  return 1;
}

int16_t _ansi_decsc(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  // The values are matched by position, so their order must follow the fields of qa_saved_state.
  pg->saved = {pg->row,   pg->col, pg->attr, pg->colour,   pg->colour2, pg->attr2,
               pg->shift, pg->g0,  pg->g1,   pg->autowrap, pg->mode7,   pg->mode16};
  d->ps.state = kGround;
  return 1;
}

int16_t _ansi_decrc(Decoder* d, const unsigned char*) {
  page_type* pg = d->page;
  const qa_saved_state& s = pg->saved;
  d->ps.state = kGround;
  // Checked before the page changes, so a full list leaves cursor and attributes as they were.
  if (!listHasRoom(d, 1)) return -1;
  // The saved copy belongs to the caller's page: keep the cursor on the page.
  pg->row = static_cast<int16_t>(clampInt(s.row, 1, d->g.rows));
  pg->col = static_cast<int16_t>(clampInt(s.col, 1, d->g.cols));
  pg->attr = s.attr;
  pg->colour = s.colour;
  pg->colour2 = s.colour2;
  pg->attr2 = s.attr2;
  pg->shift = s.shift;
  pg->g0 = s.g0;
  pg->g1 = s.g1;
  pg->autowrap = s.autowrap;
  pg->mode7 = s.mode7;
  pg->mode16 = s.mode16;
  return appendCursor(d) ? 1 : -1;
}

int16_t _ansi_reset(Decoder* d, const unsigned char*) {
  d->ps.state = kGround;
  resetPage(d->page, d->g);
  return recordReset(d->list, d->g);
}

using Table = std::array<Handler, kStates * 128>;

constexpr Table buildTable() {
  Table t{};
  // Start with _ansi_nop everywhere: no slot is null, so qa_decode can call the result without a
  // test.
  for (auto& h : t) h = _ansi_nop;
  auto at = [&t](int state, int byte) -> Handler& { return t[state * 128 + byte]; };
  at(kGround, 0x08) = _ansi_cub;
  at(kGround, 0x09) = _ansi_tab;
  at(kGround, 0x0A) = _ansi_lf;
  at(kGround, 0x0D) = _ansi_cret;
  at(kGround, 0x0E) = _ansi_so;
  at(kGround, 0x0F) = _ansi_si;
  for (int b = ' '; b <= '~'; ++b) at(kGround, b) = _ansi_pch;
  // ESC is entered for all states, so it abandons an unfinished sequence and begins a new one.
  for (int s = 0; s < kStates; ++s) at(s, kEsc) = _ansi_esc;
  at(kEscape, '(') = _ansi_stG0;
  at(kEscape, ')') = _ansi_stG1;
  at(kEscape, '7') = _ansi_decsc;
  at(kEscape, '8') = _ansi_decrc;
  // ESC D shares the line feed handler, so it also takes part in the CR and LF pairing.
  at(kEscape, 'D') = _ansi_lf;
  at(kEscape, 'E') = _ansi_nel;
  at(kEscape, 'M') = _ansi_ri;
  at(kEscape, '[') = _ansi_csi;
  at(kEscape, 'c') = _ansi_reset;
  for (int b = '0'; b <= '9'; ++b) at(kCsi, b) = _ansi_param;
  at(kCsi, ';') = _ansi_chparm;
  at(kCsi, '=') = _ansi_spesc;
  at(kCsi, '>') = _ansi_spesc;
  at(kCsi, '?') = _ansi_spesc;
  at(kCsi, '@') = _ansi_ich;
  at(kCsi, 'A') = _ansi_cuu;
  at(kCsi, 'B') = _ansi_cud;
  at(kCsi, 'C') = _ansi_cuf;
  at(kCsi, 'D') = _ansi_cub;
  at(kCsi, 'H') = _ansi_poscur;
  at(kCsi, 'f') = _ansi_poscur;
  at(kCsi, 'J') = _ansi_ed;
  at(kCsi, 'K') = _ansi_el;
  at(kCsi, 'L') = _ansi_il;
  at(kCsi, 'M') = _ansi_dl;
  at(kCsi, 'P') = _ansi_dch;
  at(kCsi, 'S') = _ansi_su;
  at(kCsi, 'T') = _ansi_sd;
  at(kCsi, 'Z') = _ansi_db_p;
  at(kCsi, 'h') = _ansi_sm;
  at(kCsi, 'l') = _ansi_rm;
  at(kCsi, 'm') = _ansi_sgr;
  at(kCsi, 'p') = _ansi_reset;
  at(kCsi, 'r') = _ansi_decstbm;
  for (int b = '0'; b <= '~'; ++b) {
    at(kDesignateG0, b) = _ansi_dG0;
    at(kDesignateG1, b) = _ansi_dG1;
  }
  return t;
}

constexpr Table _ansi_do_decode = buildTable();

}  // namespace

// Copies the settings and reports whether they can be used with this page. The setters check
// nothing, so bad values are caught here at the next call.
bool snapshotGeometry(const page_type* page, Geometry* g) {
  g->rows = g_rows.load(std::memory_order_relaxed);
  g->cols = g_cols.load(std::memory_order_relaxed);
  g->end_of_row = g_end_of_row.load(std::memory_order_relaxed);
  g->scroll_bot = g_scroll_bot.load(std::memory_order_relaxed);
  if (g->rows < 1 || g->rows > QA_MAX_PAGE_ROWS || g->cols < 1 || g->cols > QA_MAX_PAGE_COLS) {
    return false;
  }
  g->scroll_bot = static_cast<int16_t>(clampInt(g->scroll_bot, 1, g->rows));
  // A cell_count of zero or less skips the size check. The default geometry needs 25 * 80 = 2000
  // cells.
  if (page != nullptr && page->cell_count > 0 && page->cell_count < g->rows * g->cols) {
    return false;
  }
  return true;
}

bool append(Decoder* d, int row, int start, int end) {
  qa_update_list* l = d->list;
  // `last` is the index of the newest entry, not a count: capacity 26 allows indexes 0 to 25. A
  // full list is left unchanged.
  if (l->last >= l->capacity - 1) return false;
  ++l->last;
  l->entries[l->last] = {static_cast<int16_t>(row), static_cast<int16_t>(start),
                         static_cast<int16_t>(end)};
  return true;
}

void blankCells(qa_cell* from, int n) {
  for (int i = 0; i < n; ++i) from[i] = null_char;
}

}  // namespace qa_detail

using namespace qa_detail;

int16_t qa_page_rows(void) { return g_rows.load(std::memory_order_relaxed); }
int16_t qa_page_columns(void) { return g_cols.load(std::memory_order_relaxed); }
int16_t qa_end_of_row(void) { return g_end_of_row.load(std::memory_order_relaxed); }
int16_t qa_scroll_bot(void) { return g_scroll_bot.load(std::memory_order_relaxed); }
void qa_set_rows(int16_t rows) { g_rows.store(rows, std::memory_order_relaxed); }
// Leaves g_end_of_row alone: after a change to 40 columns it stays 81 until qa_set_end_of_row is
// called.
void qa_set_columns(int16_t cols) { g_cols.store(cols, std::memory_order_relaxed); }
void qa_set_end_of_row(int16_t end_of_row) {
  g_end_of_row.store(end_of_row, std::memory_order_relaxed);
}
void qa_set_scroll_bot(int16_t bottom) { g_scroll_bot.store(bottom, std::memory_order_relaxed); }

// The list keeps the caller's pointer, so the array must outlive it. Capacity includes entry 0.
void qa_list_init(qa_update_list* list, qa_update* entries, int16_t capacity) {
  list->capacity = capacity;
  list->last = 0;
  list->entries = entries;
}

int qa_page_init(page_type* page, qa_cell* cells, int32_t cell_count) {
  Geometry g;
  if (page == nullptr || cells == nullptr || cell_count <= 0) return -1;
  // The probe lets the size check run before anything is written, so on -1 the caller's page is
  // unchanged.
  page_type probe{};
  probe.cell_count = cell_count;
  if (!snapshotGeometry(&probe, &g)) return -1;
  *page = page_type{};
  page->cells = cells;
  page->cell_count = cell_count;
  page->g0 = page->g1 = 'B';
  page->saved.g0 = page->saved.g1 = 'B';
  page->resume_entry = -1;
  resetPage(page, g);
  return 1;
}

int qa_reset(page_type* page, const char* /*text*/, qa_update_list* list) {
  Geometry g;
  if (page == nullptr || page->cells == nullptr || list == nullptr || list->entries == nullptr ||
      !snapshotGeometry(page, &g)) {
    return -1;
  }
  resetPage(page, g);
  return recordReset(list, g);
}

// Returns how many bytes of the text were dealt with. When the list fills up, the caller can use
// the recorded entries and call again from that offset; page state carries over, while the entries
// start afresh.
int qa_decode(page_type* page, const char* text, int length, qa_update_list* list) {
  if (page == nullptr || page->cells == nullptr || list == nullptr || list->entries == nullptr ||
      list->capacity < 1) {
    return 0;
  }
  Decoder d{};
  if (!snapshotGeometry(page, &d.g)) return 0;
  d.page = page;
  d.list = list;
  sanitizePage(page, d.g);
  list->last = 0;
  // Entry 0 is empty at the cursor's starting place, so printing can extend it at once without
  // appending.
  list->entries[0] = {page->row, page->col, page->col};
  if (length <= 0 || text == nullptr) return 0;
  // `remaining` is what was left after the last completed sequence, while `left` counts single
  // bytes. Their difference lets a failure fall back to the start of its sequence.
  d.ps.remaining = length;

  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  int32_t left = length;
  for (;;) {
    d.avail = left;
    // Bit 7 is dropped for the lookup, so 0x9B acts as ESC.
    Handler h = _ansi_do_decode[d.ps.state * 128 + (*p & 0x7F)];
    int16_t n = h(&d, p);
    if (n < 0) {
      // Nothing was completed, so the same text would fail again in the same way. For ESC [ 2 J
      // the failure comes at the fourth byte with left at 1, and 4 - 1 + 1 = 4 skips the sequence.
      if (d.ps.remaining == length) {
        nox::NoxOutput.Err(
            "qa_decode: Update list too small!\n"
            "           Please recompile with a larger size list\n");
        // Skip the sequence that cannot be recorded, not the rest of the text.
        return length - left + 1;
      }
      return length - d.ps.remaining;
    }
    // Only _ansi_pch returns 0, when a wrap finds no room before its first character.
    if (n == 0) return length - d.ps.remaining;
    p += n;
    left -= n;
    // Back in the ground state the sequence is complete, so its bytes are committed and its
    // parameters cleared. last_op, wrap_pending and region_recorded are kept, as they link one
    // sequence to the next.
    if (d.ps.state == kGround) {
      d.ps.remaining = left;
      d.ps.count = 0;
      d.ps.params[1] = 0;
      d.ps.special = 0;
    }
    // Tested before the next lookup, which reads *p and so needs at least one byte.
    if (left == 0) return length;
  }
}

}  // namespace nox
}  // namespace qmx
