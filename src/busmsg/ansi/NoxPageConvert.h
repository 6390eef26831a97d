// Conversion of ANSI page escape text into an ordinary message with one text
// field per screen row ("ROW_<n>"), the table of printable runs it is built
// from, and a reader of one escape sequence.
#pragma once

#include <cstdint>

#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

class NoxMsg;

// Most runs a page table holds; the caller's arrays have room for this many.
constexpr int NOX_PAGE_TABLE_MAX = 150;
// Longest run: one screen row.
constexpr int NOX_PAGE_RUN_MAX = 80;
// Runs on rows below this (counted from 0) enter the table.
constexpr int NOX_PAGE_TABLE_ROWS = 32;

// Cuts NUL-terminated escape text into runs of printable characters at the
// cursor positions the text sets, appending one entry per run at index
// *count (the caller sets it to 0) up to NOX_PAGE_TABLE_MAX entries:
// texts[i] a NUL-terminated copy of the run (malloc'd; the caller frees it),
// rows[i] the run's row counted from 1 (0 for a run without a position),
// cols[i] its first column counted from 0 (-1 without a position), lens[i]
// its length 1 to 80. Text before the escape sequence that precedes the first
// "H" is ignored. `msg` is not read. Returns NoxMsg_OK.
NoxMsg_error createPageTable(NoxMsg* msg, const char* text, char** texts, int16_t* rows,
                             int16_t* cols, int16_t* lens, int* count);

// Reads one escape sequence at *cursor. Row, column and attribute become -1;
// a cursor position (final "H") sets row and column counted from 0 (a missing
// parameter gives -1), a final "m" or "M" sets the attribute from the first
// parameter. Returns 1 with the cursor behind the sequence, or 0 with the
// cursor unchanged when no sequence starts there.
int parse_ansi_esc(const char** cursor, int* row, int* col, int* attr);

}  // namespace nox
}  // namespace qmx
