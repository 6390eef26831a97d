// Two threads decode and encode different pages at once, and parse escape
// sequences at once: each must get exactly what it gets alone. Run under
// ThreadSanitizer too, which reports any state the calls share unguarded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ansi_test_page.h"
#include "busmsg/ansi/AnsiPage.h"
#include "support/Watchdog.h"

using namespace qmx::nox;

namespace qmx {
namespace test {
namespace {

struct Outcome {
  std::vector<qa_cell> cells;
  std::vector<Entry> entries;
  std::string encoded;
  std::string parsed;
};

// Decodes `text` into a fresh page (the list is small, so calls stop and
// resume part-way), encodes the whole page and parses the encoded text's
// sequences back into text.
Outcome run(const std::string& text) {
  TestPage t(40);
  t.decodeAll(text);
  Outcome o;
  o.cells = t.cells;
  o.entries = t.recorded();
  std::vector<qa_update> slots;
  for (int r = 1; r <= 25; ++r) slots.push_back({static_cast<int16_t>(r), 1, 81});
  qa_update_list list{25, 24, slots.data()};
  std::vector<char> out(4096);
  int length = 0;
  t.page.resume_entry = -1;
  EXPECT_EQ(qa_encode(&t.page, out.data(), out.size(), &length, 1, &list), 0);
  o.encoded.assign(out.data(), static_cast<size_t>(length));
  const char* cursor = o.encoded.c_str();
  while (*cursor != '\0') {
    if (esc_record* rec = esc_parse(&cursor)) {
      o.parsed += ansi_xesc_str(rec);
    } else {
      ++cursor;
    }
  }
  return o;
}

std::string pageText(char fill, int variant) {
  std::string s = ESC "c" CSI "?7h";
  for (int r = 0; r < 30; ++r) {
    s += CSI + std::to_string(1 + (r * 7 + variant) % 25) + ";" + std::to_string(1 + r * 3) + "H";
    s += CSI + std::to_string(30 + (r + variant) % 8) + "m";
    s += std::string(static_cast<size_t>(5 + r % 40), static_cast<char>(fill + r % 5));
    if (r % 6 == variant)
      s += CSI
          "2L"
          "\n\n" ESC "M" CSI "3P" CSI "K";
  }
  return s;
}

TEST(AnsiConcurrencyTest, TwoThreadsDecodeDifferentPagesAtOnce) {
  const std::string texts[2] = {pageText('a', 1), pageText('K', 4)};
  const Outcome alone[2] = {run(texts[0]), run(texts[1])};
  ASSERT_NE(alone[0].encoded, alone[1].encoded);

  Watchdog dog(std::chrono::seconds(60), "concurrent page decoding");
  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  auto worker = [&](int i) {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    for (int round = 0; round < 30; ++round) {
      Outcome o = run(texts[i]);
      bool same = o.entries == alone[i].entries && o.encoded == alone[i].encoded &&
                  o.parsed == alone[i].parsed && o.cells.size() == alone[i].cells.size();
      for (size_t c = 0; same && c < o.cells.size(); ++c) {
        same = sameCell(o.cells[c], alone[i].cells[c]);
      }
      if (!same) mismatches.fetch_add(1);
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace test
}  // namespace qmx
