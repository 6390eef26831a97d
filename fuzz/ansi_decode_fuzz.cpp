// Fuzzes the page decoder with page text as it comes from the feed, on pages
// of every supported size, with a foreign page state and update lists of any
// capacity; then encodes the page and parses the encoded text.
//
// Input: byte 0 rows - 1 (mod 80), byte 1 columns - 1 (mod 80), byte 2 list
// capacity, byte 3 starting row, byte 4 starting column, byte 5 region top,
// byte 6 region bottom, byte 7 flags; the rest is the page text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "busmsg/ansi/AnsiPage.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const int rows = 1 + data[0] % QA_MAX_PAGE_ROWS;
  const int cols = 1 + data[1] % QA_MAX_PAGE_COLS;
  const int capacity = 1 + data[2];
  qa_set_rows(static_cast<int16_t>(rows));
  qa_set_columns(static_cast<int16_t>(cols));
  qa_set_end_of_row(static_cast<int16_t>(cols + 1));
  qa_set_scroll_bot(static_cast<int16_t>(rows - 1));

  // Exactly sized, so the sanitizer sees any access past the page or list.
  std::vector<qa_cell> cells(static_cast<size_t>(rows * cols));
  std::vector<qa_update> entries(static_cast<size_t>(capacity));
  page_type page;
  if (qa_page_init(&page, cells.data(), static_cast<int32_t>(cells.size())) != 1) abort();
  qa_update_list list;
  qa_list_init(&list, entries.data(), static_cast<int16_t>(capacity));
  // A page state the decoder did not make.
  page.row = static_cast<int8_t>(data[3]);
  page.col = static_cast<int8_t>(data[4]);
  page.top = static_cast<int8_t>(data[5]);
  page.bottom = static_cast<int8_t>(data[6]);
  page.saved.row = static_cast<int8_t>(data[4]);
  page.saved.col = static_cast<int8_t>(data[3]);
  page.autowrap = data[7] & 1;

  const char* text = reinterpret_cast<const char*>(data + 8);
  const int length = static_cast<int>(size - 8);
  int at = 0;
  while (at < length) {
    int n = qa_decode(&page, text + at, length - at, &list);
    if (n < 0 || n > length - at) abort();
    if (n == 0) break;
    at += n;
    if (page.row < 1 || page.row > rows || page.col < 1 || page.col > cols) abort();
    if (page.top < 1 || page.top > page.bottom || page.bottom > rows) abort();
    if (list.last < 0 || list.last >= list.capacity) abort();
  }

  // Encode what the last call recorded, into a buffer sized by the input.
  const unsigned long maxstrlen = 74 + (data[7] >> 1) * 16;
  std::vector<char> out(maxstrlen);
  int written = 0;
  page.resume_entry = -1;
  int r = qa_encode(&page, out.data(), maxstrlen, &written, data[7] & 2, &list);
  if (r < 0 || written < 0 || static_cast<unsigned long>(written) >= maxstrlen) abort();
  if (out[static_cast<size_t>(written)] != '\0') abort();

  // Parse the page text's sequences (NUL-terminated copy) and rebuild them.
  std::vector<char> copy(data + 8, data + size);
  copy.push_back('\0');
  const char* cursor = copy.data();
  const char* end = copy.data() + copy.size() - 1;
  while (cursor < end) {
    const char* before = cursor;
    esc_record* rec = esc_parse(&cursor);
    if (rec != nullptr) {
      if (cursor <= before || cursor > end) abort();
      ansi_esc_str(rec);
      ansi_xesc_str(rec);
    } else {
      ++cursor;
    }
  }
  return 0;
}
