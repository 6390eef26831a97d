#include "busmsg/ansi/NoxPageConvert.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "busmsg/ansi/AnsiPage.h"
#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace nox {

namespace {

constexpr char kEsc = 0x1B;

struct Position {
  int row = 0;  // counted from 0; -1 for "none"
  int col = 0;  // counted from 0; -1 for "none"
  bool operator==(const Position& o) const { return row == o.row && col == o.col; }
  bool operator!=(const Position& o) const { return !(*this == o); }
};

enum class Seq { None, Position, Other };

// Reads the escape sequence at *cursor; a complete cursor position (both
// parameters non-zero) is returned through `pos`.
Seq readSequence(const char** cursor, Position* pos) {
  if (**cursor != kEsc) return Seq::None;
  int row = -1, col = -1, attr = -1;
  if (parse_ansi_esc(cursor, &row, &col, &attr) == 0) return Seq::None;
  if (row == -1 || col == -1) return Seq::Other;
  pos->row = row;
  pos->col = col;
  return Seq::Position;
}

bool keepsByte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0x81 && c <= 0x91); }

}  // namespace

int parse_ansi_esc(const char** cursor, int* row, int* col, int* attr) {
  if (row == nullptr || col == nullptr || attr == nullptr) return 0;
  *row = *col = *attr = -1;
  if (cursor == nullptr || *cursor == nullptr) return 0;
  const char* p = *cursor;
  const esc_record* rec = esc_parse(&p);
  if (rec == nullptr) return 0;
  if (rec->final == 'H') {
    *row = rec->params[1] - 1;
    *col = rec->params[2] - 1;
  } else if (rec->final == 'M' || rec->final == 'm') {
    *attr = rec->params[1];
  }
  *cursor = p;
  return 1;
}

NoxMsg_error createPageTable(NoxMsg* /*msg*/, const char* text, char** texts, int16_t* rows,
                             int16_t* cols, int16_t* lens, int* count) {
  if (text == nullptr || texts == nullptr || rows == nullptr || cols == nullptr ||
      lens == nullptr || count == nullptr)
    return NoxMsg_OK;
  if (*count < 0) *count = 0;

  // Scanning starts at the escape sequence that holds (or precedes) the first "H".
  const char* h = std::strchr(text, 'H');
  if (h == nullptr) return NoxMsg_OK;
  const char* p = h;
  while (p >= text && *p != kEsc) --p;
  if (p < text) return NoxMsg_OK;

  Position current;  // the top-left cell
  while (*p != 0) {
    // Leading sequences: positions move the cursor, anything else ends the step.
    for (;;) {
      Position pos;
      const Seq s = readSequence(&p, &pos);
      if (s == Seq::Position) {
        current = pos;
        continue;
      }
      break;
    }

    const Position start = current;
    char run[NOX_PAGE_RUN_MAX + 1];
    int length = 0;
    bool moved = false;
    while (*p != 0 && length < NOX_PAGE_RUN_MAX) {
      Position pos;
      const Seq s = readSequence(&p, &pos);
      if (s == Seq::Position && pos != start) {
        current = pos;
        moved = true;
        break;
      }
      if (s != Seq::None) continue;  // the same position, or another sequence
      const unsigned char c = static_cast<unsigned char>(*p++);
      if (keepsByte(c)) run[length++] = static_cast<char>(c);
    }
    // A full row without a new position leaves the cursor nowhere known.
    if (!moved) current = Position{-1, -1};

    // Rows above the page (negative parameters) are no rows; -1 is "none".
    if (length > 0 && start.row >= -1 && start.row < NOX_PAGE_TABLE_ROWS &&
        *count < NOX_PAGE_TABLE_MAX) {
      char* copy = static_cast<char*>(std::malloc(length + 1));
      if (copy != nullptr) {
        std::memcpy(copy, run, length);
        copy[length] = 0;
        const int i = (*count)++;
        texts[i] = copy;
        rows[i] = static_cast<int16_t>(start.row + 1);
        cols[i] = static_cast<int16_t>(start.col < INT16_MIN   ? INT16_MIN
                                       : start.col > INT16_MAX ? INT16_MAX
                                                               : start.col);
        lens[i] = static_cast<int16_t>(length);
      }
    }
  }
  return NoxMsg_OK;
}

NoxMsg_error NoxMsg::convertANSIToNoxMsg(const char* text) {
  char* texts[NOX_PAGE_TABLE_MAX];
  int16_t rows[NOX_PAGE_TABLE_MAX];
  int16_t cols[NOX_PAGE_TABLE_MAX];
  int16_t lens[NOX_PAGE_TABLE_MAX];
  int count = 0;
  createPageTable(this, text, texts, rows, cols, lens, &count);
  for (int i = 0; i < count; ++i) {
    // Single characters and runs without a row on the page are not words.
    if (lens[i] > 1 && rows[i] >= 1 && rows[i] < NOX_PAGE_TABLE_ROWS) {
      char name[16];
      snprintf(name, sizeof name, "ROW_%d", rows[i]);
      Append(name, static_cast<const char*>(texts[i]));  // a failed append is skipped
    }
    std::free(texts[i]);
  }
  return NoxMsg_OK;
}

}  // namespace nox
}  // namespace qmx
