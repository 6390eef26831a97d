// Shared by the page decoder's sources: the per-call decoder state and the
// handlers the dispatch table leads to. Not for callers of the codec.
#pragma once

#include <stdint.h>

#include "busmsg/ansi/AnsiPage.h"

namespace qmx {
namespace nox {

namespace qa_detail {

// Codec settings as one call sees them, checked against the page.
struct Geometry {
  int16_t rows, cols, end_of_row, scroll_bot;
};

// Reads the settings once and checks them against `page` (which may be null).
// Returns false when they are unusable.
bool snapshotGeometry(const page_type* page, Geometry* g);

enum : int16_t {
  kGround = 0,
  kEscape = 1,
  kCsi = 2,
  kDesignateG0 = 3,
  kDesignateG1 = 4,
  kEscOnly = 5,
  kStates = 6,
};

enum : int16_t { kLastOpNone = 0, kLastOpCr = 20, kLastOpLf = 21 };

enum { kMaxParams = 20 };

// Parse state of one qa_decode call.
struct ParseState {
  int32_t remaining;               // input bytes left when the current sequence began
  int16_t count;                   // parameters collected, 0 = none
  int16_t params[kMaxParams + 1];  // numbered 1 to 20
  int16_t state;
  int16_t last_op;
  int16_t wrap_pending;
  int16_t region_recorded;
  uint8_t special;  // private marker '=', '>' or '?', 0 when none
};

// Everything a handler reaches. The decoder keeps these invariants between
// handler calls: 1 <= row <= rows, 1 <= col <= cols,
// 1 <= top <= bottom <= rows, 0 <= last < capacity.
struct Decoder {
  page_type* page;
  qa_update_list* list;
  Geometry g;
  ParseState ps;
  int32_t avail;  // bytes from the current byte to the end of the text
};

// Handler: consumes bytes at `p` and returns how many (1 for all but the
// character printer), 0 to stop decoding, or -1 when the update list is full.
using Handler = int16_t (*)(Decoder* d, const unsigned char* p);

inline qa_cell* cellAt(Decoder* d, int row, int col) {
  return &d->page->cells[(row - 1) * d->g.cols + (col - 1)];
}
inline qa_update* currentEntry(Decoder* d) { return &d->list->entries[d->list->last]; }
inline bool listHasRoom(const Decoder* d, int entries) {
  return d->list->last + entries <= d->list->capacity - 1;
}
// Appends (r, s, e); false when the list is full.
bool append(Decoder* d, int row, int start, int end);
inline bool appendCursor(Decoder* d) { return append(d, d->page->row, d->page->col, d->page->col); }
// params[1] when there are parameters, `dflt` otherwise.
inline int firstParam(const Decoder* d, int dflt) {
  return d->ps.count > 0 ? d->ps.params[1] : dflt;
}
void blankCells(qa_cell* from, int n);

// Scrolls rows `from` to bottom of the region by n rows, up (direction 0) or
// down (1), and records the rows. 1, or -1 when the list cannot take them.
int16_t _ansi_scroll(Decoder* d, int n, int direction, int from);

// Cursor, erase, scroll and format-effector handlers.
int16_t _ansi_cuu(Decoder* d, const unsigned char* p);
int16_t _ansi_cud(Decoder* d, const unsigned char* p);
int16_t _ansi_cuf(Decoder* d, const unsigned char* p);
int16_t _ansi_cub(Decoder* d, const unsigned char* p);
int16_t _ansi_poscur(Decoder* d, const unsigned char* p);
int16_t _ansi_decstbm(Decoder* d, const unsigned char* p);
int16_t _ansi_il(Decoder* d, const unsigned char* p);
int16_t _ansi_dl(Decoder* d, const unsigned char* p);
int16_t _ansi_ich(Decoder* d, const unsigned char* p);
int16_t _ansi_dch(Decoder* d, const unsigned char* p);
int16_t _ansi_el(Decoder* d, const unsigned char* p);
int16_t _ansi_ed(Decoder* d, const unsigned char* p);
int16_t _ansi_su(Decoder* d, const unsigned char* p);
int16_t _ansi_sd(Decoder* d, const unsigned char* p);
int16_t _ansi_cret(Decoder* d, const unsigned char* p);
int16_t _ansi_lf(Decoder* d, const unsigned char* p);
int16_t _ansi_ri(Decoder* d, const unsigned char* p);
int16_t _ansi_nel(Decoder* d, const unsigned char* p);
int16_t _ansi_tab(Decoder* d, const unsigned char* p);

}  // namespace qa_detail

}  // namespace nox
}  // namespace qmx
