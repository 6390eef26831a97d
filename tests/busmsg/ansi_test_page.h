// Test fixture for the ANSI page codec: a page with a cell array of exactly
// the geometry's size (so AddressSanitizer sees any write past it), an update
// list, and a guard that restores the codec settings.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "busmsg/ansi/AnsiPage.h"

using namespace qmx::nox;

#define ESC "\x1b"
#define CSI "\x1b["

namespace qmx {
namespace test {

// Sets the codec geometry for the life of the object, then restores it.
class AnsiGeometry {
 public:
  AnsiGeometry(int rows = 25, int cols = 80)
      : rows_(qa_page_rows()),
        cols_(qa_page_columns()),
        eor_(qa_end_of_row()),
        bot_(qa_scroll_bot()) {
    qa_set_rows(static_cast<int16_t>(rows));
    qa_set_columns(static_cast<int16_t>(cols));
    qa_set_end_of_row(static_cast<int16_t>(cols + 1));
    qa_set_scroll_bot(static_cast<int16_t>(rows - 1));
  }
  ~AnsiGeometry() {
    qa_set_rows(rows_);
    qa_set_columns(cols_);
    qa_set_end_of_row(eor_);
    qa_set_scroll_bot(bot_);
  }

 private:
  int16_t rows_, cols_, eor_, bot_;
};

using Entry = std::tuple<int, int, int>;

struct TestPage {
  explicit TestPage(int capacity = 256)
      : cells(static_cast<size_t>(qa_page_rows()) * qa_page_columns()), entries(capacity) {
    qa_page_init(&page, cells.data(), static_cast<int32_t>(cells.size()));
    qa_list_init(&list, entries.data(), static_cast<int16_t>(capacity));
  }

  int decode(const std::string& text) {
    return qa_decode(&page, text.data(), static_cast<int>(text.size()), &list);
  }

  // Decodes all of `text` the way a caller does: call again with the rest
  // while progress is made.
  void decodeAll(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      int n = qa_decode(&page, text.data() + at, static_cast<int>(text.size() - at), &list);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }

  void moveTo(int row, int col) {
    page.row = static_cast<int16_t>(row);
    page.col = static_cast<int16_t>(col);
  }
  void region(int top, int bottom) {
    page.top = static_cast<int16_t>(top);
    page.bottom = static_cast<int16_t>(bottom);
  }

  qa_cell& cell(int row, int col) { return cells[(row - 1) * qa_page_columns() + (col - 1)]; }

  // The characters of a row, cells never written shown as '.'.
  std::string rowText(int row) {
    std::string s;
    for (int c = 1; c <= qa_page_columns(); ++c) {
      s += cell(row, c).ch == 0 ? '.' : static_cast<char>(cell(row, c).ch);
    }
    return s;
  }

  // The first character of every row, one per row.
  std::string firstColumn() {
    std::string s;
    for (int r = 1; r <= qa_page_rows(); ++r) s += static_cast<char>(cell(r, 1).ch);
    return s;
  }

  // Writes `text` into row `row` from column `col` without going through the
  // decoder.
  void put(int row, int col, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      qa_cell& c = cell(row, col + static_cast<int>(i));
      c = null_char;
      c.ch = static_cast<uint8_t>(text[i]);
    }
  }

  // Row r's cells all hold the letter 'A' + r - 1 (rows 1 to 25 -> A to Y).
  void letterRows() {
    for (int r = 1; r <= qa_page_rows(); ++r) {
      put(r, 1,
          std::string(static_cast<size_t>(qa_page_columns()), static_cast<char>('A' + r - 1)));
    }
  }

  std::vector<Entry> recorded() const {
    std::vector<Entry> v;
    for (int i = 0; i <= list.last; ++i) {
      v.emplace_back(entries[i].row, entries[i].start, entries[i].end);
    }
    return v;
  }

  std::vector<qa_cell> cells;
  std::vector<qa_update> entries;
  page_type page{};
  qa_update_list list{};
};

inline bool sameCell(const qa_cell& a, const qa_cell& b) {
  return a.ch == b.ch && a.set == b.set && a.attr == b.attr && a.attr2 == b.attr2 &&
         a.colour == b.colour && a.colour2 == b.colour2;
}

}  // namespace test
}  // namespace qmx
