// ANSI page codec: a terminal page image in memory, the decoder that applies
// escape text to it and records the changed cells in an update list, the
// encoder that turns the cells an update list names back into escape text,
// and small escape-text tools.
//
// Plain functions over plain structures; nothing here allocates or throws.
//
// Rows and columns count from 1. The cell of (row r, column c) is number
// (r - 1) * qa_page_columns() + c - 1 of the page's cell array.
//
// Threads: every decode and encode call keeps its working state on its own
// stack, so different pages may be decoded and encoded on different threads at
// once. The four codec settings are process-wide (atomic); each call reads them
// once on entry, so a call always works with one consistent geometry. The
// record of esc_parse() and the texts of the ansi_*_str builders are kept per
// thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qmx {
namespace nox {

// Largest page the codec supports: the position digits and the tab table cover
// 80 rows and 80 columns.
enum { QA_MAX_PAGE_ROWS = 80, QA_MAX_PAGE_COLS = 80 };

// Attribute bits of a cell (and of page_type::attr / attr2). Bits 5-7 carry a
// character-size code 0-7 (0 and 5 mean normal size).
enum {
  QA_ATTR_BLINK = 0x01,
  QA_ATTR_REVERSE = 0x02,
  QA_ATTR_DIM = 0x04,
  QA_ATTR_UNDERLINE = 0x08,
  QA_ATTR_BOLD = 0x10,
  QA_ATTR_LOW_MASK = 0x1F,
  QA_ATTR_SIZE_SHIFT = 5,
};

// Colour byte: background in the high four bits, foreground in the low four,
// each 0-7; 15 stands for the default, so 0xFF is "both default".
enum { QA_COLOUR_DEFAULT = 0xFF };

// One character cell, 6 bytes.
struct qa_cell {
  uint8_t ch;       // character; 0 = never written, not to be sent
  uint8_t set;      // designation character of its character set ('B' = ASCII)
  uint8_t attr;     // attributes
  uint8_t attr2;    // second attributes (set through the ">" private SGR)
  uint8_t colour;   // colours
  uint8_t colour2;  // second colours
};
static_assert(sizeof(qa_cell) == 6, "a page cell is 6 bytes");

// The blank cell.
inline constexpr qa_cell null_char = {' ', 'B', 0, 0, QA_COLOUR_DEFAULT, QA_COLOUR_DEFAULT};

// Copy of the cursor and mode members made by ESC 7.
struct qa_saved_state {
  int16_t row, col;
  uint8_t attr, colour, colour2, attr2;
  uint8_t shift;
  uint8_t g0, g1;
  int16_t autowrap, mode7, mode16;
};

// The page image. The cell array belongs to the caller and holds
// qa_page_rows() x qa_page_columns() cells.
struct page_type {
  qa_cell* cells;
  int16_t row, col;  // cursor
  uint8_t attr;      // attributes for newly printed characters
  uint8_t colour;    // colours for newly printed characters
  uint8_t colour2;   // second colours
  uint8_t attr2;     // second attributes
  uint8_t shift;     // 1 while shifted out: characters take the G1 set
  uint8_t g0, g1;    // designation characters of the G0 and G1 sets
  int16_t autowrap;  // 1: printing at the last column wraps (private mode 7)
  int16_t mode7;     // public mode 7 as last set or reset
  int16_t mode16;    // public mode 16 as last set or reset
  qa_saved_state saved;
  int16_t top, bottom;   // scroll region, inclusive rows
  int16_t resume_entry;  // encoder's starting entry; -1 means the first
  // Number of cells in `cells`, or 0 when the caller does not say. When it is
  // set, decode and encode refuse a geometry larger than the array.
  int32_t cell_count;
};

// One changed range: cells `start` up to but not including `end` of row `row`.
// `end` == qa_end_of_row() reaches to the end of the row.
struct qa_update {
  int16_t row, start, end;
};

// Update list: `capacity` entries in the caller's `entries` array, `last` the
// index of the last entry in use.
struct qa_update_list {
  int16_t capacity;
  int16_t last;
  qa_update* entries;
};

// Codec settings, process-wide. Defaults 25 rows, 80 columns, end of row 81,
// scroll bottom 24. Rows and columns outside 1..80 make every decode and
// encode call refuse; a scroll bottom outside 1..rows is taken as the nearest
// of the two.
int16_t qa_page_rows(void);
int16_t qa_page_columns(void);
int16_t qa_end_of_row(void);
int16_t qa_scroll_bot(void);
void qa_set_rows(int16_t rows);
void qa_set_columns(int16_t cols);
void qa_set_end_of_row(int16_t end_of_row);
void qa_set_scroll_bot(int16_t bottom);

// Makes `list` an empty list over `entries` (capacity entries).
void qa_list_init(qa_update_list* list, qa_update* entries, int16_t capacity);

// Points `page` at `cells` (cell_count of them) and puts page and cells in the
// reset state: every cell blank, cursor at (1, 1), default attributes and
// colours, both character sets 'B', scroll region 1 to qa_scroll_bot(),
// resume_entry -1. Returns 1, or -1 when the arguments or the geometry do not
// fit (nothing is changed then).
int qa_page_init(page_type* page, qa_cell* cells, int32_t cell_count);

// Applies `length` bytes of escape text to the page and rebuilds the update
// list from entry 0. Returns the number of bytes consumed: `length` when all
// were applied; fewer when the update list filled up, in which case the caller
// calls again with the rest (a sequence cut off by the end of the text is
// dropped; the next call starts in the ground state). When the very first
// sequence of a call cannot be recorded in the list, a message goes to the
// bus runtime's error output (NoxOutput)
// and that sequence is skipped: the count covers it and the caller goes on
// with the rest. Returns 0 for a length of 0 or below or a null text (the list
// then holds only the cursor entry), and for a null page or list, an update
// list without room for one entry, or an unusable geometry.
int qa_decode(page_type* page, const char* text, int length, qa_update_list* list);

// Resets the page as ESC c does: cells blank, cursor home, attributes, colours,
// shift and autowrap cleared (also in the saved copy), scroll region 1 to
// qa_scroll_bot(); the character sets and public modes keep their values. The
// list then holds one entry per row and the cursor entry after entry 0.
// `text` is not read. Returns 1, or -1 when the list cannot take every row and
// the cursor entry (the page is reset even then, the list is left as it was)
// or the arguments do not fit.
int qa_reset(page_type* page, const char* text, qa_update_list* list);

// Writes the cells named by the list's entries from page->resume_entry (-1:
// the first) to list->last as escape text into `out`, at most `maxstrlen`
// bytes including a closing NUL. `*length` receives the text's length without
// the NUL. Returns 0 when every entry was written; 1 when the buffer filled
// up: the text is still complete and well formed, and page->resume_entry
// names the entry to start again from with a fresh buffer; -1 when
// `maxstrlen` is below 74 (a message goes to stderr, out[0] becomes NUL and
// `*length` is not written) or the arguments or the geometry do not fit.
// `emit_attr2` nonzero also encodes the second attributes and colours.
int qa_encode(page_type* page, char* out, unsigned long maxstrlen, int* length, int emit_attr2,
              qa_update_list* list);

// Copies the NUL-terminated `text` without its NUL to `dest`, which must have
// room for it; returns its length.
int _ansi_addstr(char* dest, const char* text);

// Writes the 8 bytes ESC [ RR ; CC H (two decimal digits each, from the low
// bytes of row and column) to `dest`; returns 8.
int _ansi_wrpos(char* dest, int row, int col);

// A parsed control sequence.
enum { ESC_RECORD_MAX_PARAMS = 16 };
struct esc_record {
  int count;                              // parameters stored, 1..16 after a parse
  int params[ESC_RECORD_MAX_PARAMS + 1];  // numbered 1 to 16; [0] unused
  char final;                             // the byte that ended the sequence
};

// Parses the control sequence at *cursor (ESC [, then signed decimal
// parameters separated by ';', then a final byte) and moves *cursor past it.
// Returns this thread's record, overwritten by the thread's next call, or null
// (cursor unchanged) when the text does not start with ESC [. Parameters past
// the 16th are parsed and dropped. When the text ends before a final byte the
// final is NUL and the cursor stops at the text's NUL.
esc_record* esc_parse(const char** cursor);

// Builders of escape text. Each returns a text of this thread that the next
// call of the same builder overwrites (ansi_esc_str and ansi_xesc_str share
// one).
const char* ansi_esc_str(const esc_record* rec);   // ESC [ p1;...;pn final
const char* ansi_xesc_str(const esc_record* rec);  // same, SGR with a leading 0
const char* ansi_mvcur_str(int row, int col);      // ESC [ row ; col H
const char* ansi_attrib_str(int attr);             // ESC [ attr m
const char* ansi_xattrib_str(int attr);            // ESC [ 0 ; attr m

}  // namespace nox
}  // namespace qmx
