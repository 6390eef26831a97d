// Page encoder, its round trip through the decoder, the escape-sequence
// parser and the escape-text builders.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "ansi_test_page.h"
#include "busmsg/ansi/AnsiPage.h"

using namespace qmx::nox;

namespace qmx {
namespace test {
namespace {

const std::string kPrefix = CSI "?25l" CSI "?7h" CSI "m" ESC "(B" ESC ")B";
const std::string kClose = CSI ">0m";

struct Encoded {
  int result;
  std::string text;
};

// Encodes the page with `entries` as the update list.
Encoded encode(TestPage& t, const std::vector<Entry>& entries, unsigned long maxstrlen = 8192,
               int emitAttr2 = 0) {
  std::vector<qa_update> slots;
  for (const Entry& e : entries) {
    slots.push_back({static_cast<int16_t>(std::get<0>(e)), static_cast<int16_t>(std::get<1>(e)),
                     static_cast<int16_t>(std::get<2>(e))});
  }
  slots.resize(256);
  qa_update_list list{256, static_cast<int16_t>(entries.size() - 1), slots.data()};
  std::vector<char> out(maxstrlen + 1, '\x7f');  // one guard byte
  int length = -99;
  int r = qa_encode(&t.page, out.data(), maxstrlen, &length, emitAttr2, &list);
  EXPECT_EQ(out[maxstrlen], '\x7f') << "wrote past maxstrlen";
  if (r < 0) return {r, std::string()};
  EXPECT_LT(static_cast<unsigned long>(length), maxstrlen);
  EXPECT_EQ(out[length], '\0');
  EXPECT_EQ(strlen(out.data()), static_cast<size_t>(length));
  return {r, std::string(out.data(), static_cast<size_t>(length))};
}

std::vector<Entry> wholePage() {
  std::vector<Entry> v;
  for (int r = 1; r <= qa_page_rows(); ++r) v.emplace_back(r, 1, qa_page_columns() + 1);
  return v;
}

TEST(AnsiEncodeTest, WorkedExampleByteForByte) {
  TestPage t;
  t.put(3, 1, "AB");
  Encoded e = encode(t, {{3, 1, 81}});
  EXPECT_EQ(e.result, 0);
  EXPECT_EQ(e.text, kPrefix +
                        CSI "03;01H" CSI "2K" CSI
                            "03;01H"
                            "\x0f"
                            "AB" +
                        kClose);
  EXPECT_EQ(t.page.resume_entry, -1);
}

TEST(AnsiEncodeTest, BufferBelow74IsRefused) {
  TestPage t;
  t.put(3, 1, "AB");
  qa_update slot = {3, 1, 81};
  qa_update_list list{1, 0, &slot};
  char out[80];
  memset(out, 'x', sizeof out);
  int length = -99;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qa_encode(&t.page, out, 73, &length, 0, &list), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "encode_ansi: maxstrlen 73 not long enough \n");
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(length, -99);
  // 74 is enough for a well-formed, possibly partial, text.
  Encoded e = encode(t, {{3, 1, 81}}, 74);
  EXPECT_GE(e.result, 0);
  EXPECT_EQ(e.text.substr(0, kPrefix.size()), kPrefix);
  EXPECT_EQ(e.text.substr(e.text.size() - kClose.size()), kClose);
}

TEST(AnsiEncodeTest, LongBlankRunsAreDropped) {
  const std::string header = CSI "03;01H" CSI "2K";
  struct Row {
    int line;
    int col;           // where "X" goes (0: row stays blank)
    const char* more;  // text after X
    std::string want;  // between prefix and closing
  };
  const Row kRows[] = {
      {__LINE__, 11, "",
       header +
           CSI "03;01H"
               "\x0f" +
           std::string(10, ' ') + "X"},
      {__LINE__, 12, "",
       CSI "03;12H"
           "\x0f"
           "X"},
      {__LINE__, 0, "", ""},
      {__LINE__, 1, "",
       header + CSI "03;01H"
                    "\x0f"
                    "X"},
      // A short gap stays; a gap of 11 is replaced by a position.
      {__LINE__, 1, "          Y",
       header + CSI "03;01H"
                    "\x0f"
                    "X          Y"},
      {__LINE__, 1, "           Y",
       header + CSI "03;01H"
                    "\x0f"
                    "X" CSI "03;13H"
                    "Y"},
      // Trailing blanks: 11 stay, 12 go.
      {__LINE__, 69, "",
       CSI "03;69H"
           "\x0f"
           "X" +
           std::string(11, ' ')},
      {__LINE__, 68, "",
       CSI "03;68H"
           "\x0f"
           "X"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    if (r.col > 0) t.put(3, r.col, std::string("X") + r.more);
    Encoded e = encode(t, {{3, 1, 81}});
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.text, kPrefix + r.want + kClose);
  }
}

TEST(AnsiEncodeTest, WhatCountsAsBlank) {
  struct Row {
    int line;
    uint8_t attr, colour, set;
    bool blank;
  };
  const Row kRows[] = {
      {__LINE__, 0, 0xFF, 'B', true},     {__LINE__, 0, 0x07, 'B', true},  // background 0
      {__LINE__, 0, 0x0F, '0', true},     {__LINE__, 0, 0x1F, 'B', false},
      {__LINE__, 0x08, 0xFF, 'B', false}, {__LINE__, 0x40, 0xFF, 'B', false},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    for (int c = 1; c <= 80; ++c) {
      t.cell(3, c).attr = r.attr;
      t.cell(3, c).colour = r.colour;
      t.cell(3, c).set = r.set;
    }
    Encoded e = encode(t, {{3, 1, 81}});
    if (r.blank) {
      EXPECT_EQ(e.text, kPrefix + kClose);
    } else {
      EXPECT_NE(e.text.find(std::string(80, ' ')), std::string::npos);
    }
  }
}

TEST(AnsiEncodeTest, LastRowTurnsAutowrapOff) {
  TestPage t;
  t.put(25, 1, "Z");
  t.put(24, 1, "Y");
  Encoded e = encode(t, {{24, 1, 81}, {25, 1, 81}, {25, 5, 6}});
  EXPECT_EQ(e.text, kPrefix +
                        CSI "24;01H" CSI "2K" CSI
                            "24;01H"
                            "\x0f"
                            "Y" CSI "?7l" CSI "25;01H" CSI "2K" CSI
                            "25;01H"
                            "Z" CSI "?7l" CSI
                            "25;05H"
                            " " +
                        kClose);
}

TEST(AnsiEncodeTest, AttributesColoursAndSizes) {
  struct Cell {
    uint8_t attr, colour;
  };
  struct Row {
    int line;
    std::vector<Cell> cells;  // written to row 3 from column 1 as 'a', 'b', ...
    std::string want;         // after the position and SI
  };
  const Row kRows[] = {
      {__LINE__,
       {{0, 0xFF}, {0x13, 0x41}},
       "a" CSI "0;1;5;7;31;44m"
       "b"},
      {__LINE__,
       {{0, 0xF2}, {0, 0xF2}, {0, 0x2F}},
       CSI "0;32m"
           "ab" CSI "0;42m"
           "c"},
      // Colours 8-14 are not colours: left out.
      {__LINE__,
       {{0, 0x9A}},
       CSI "0m"
           "a"},
      {__LINE__,
       {{0x40, 0xFF}, {0, 0xFF}},
       CSI "0m" CSI ">2Z"
           "a" CSI "0m" CSI ">5Z"
           "b"},
      {__LINE__,
       {{0x50, 0xFF}, {0x51, 0xFF}},
       CSI "0;1m" CSI ">2Z"
           "a" CSI "0;1;5m" CSI ">2Z"
           "b" CSI ">5Z"},
      {__LINE__,
       {{0xC0, 0xFF}},
       CSI "0m" CSI ">6Z"
           "a" CSI ">5Z"},
      // Size 5 ends the size; size 7 is in force without a sequence.
      {__LINE__,
       {{0x40, 0xFF}, {0xA0, 0xFF}},
       CSI "0m" CSI ">2Z"
           "a" CSI "0m" CSI ">5Z"
           "b" CSI ">5Z"},
      {__LINE__,
       {{0xE0, 0xFF}},
       CSI "0m"
           "a" CSI ">5Z"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    for (size_t i = 0; i < r.cells.size(); ++i) {
      qa_cell& c = t.cell(3, static_cast<int>(i) + 1);
      c.ch = static_cast<uint8_t>('a' + i);
      c.attr = r.cells[i].attr;
      c.colour = r.cells[i].colour;
    }
    Encoded e = encode(t, {{3, 1, static_cast<int>(r.cells.size()) + 1}});
    EXPECT_EQ(e.text, kPrefix +
                          CSI
                          "03;01H"
                          "\x0f" +
                          r.want + kClose);
  }
}

TEST(AnsiEncodeTest, SecondAttributesOnlyWhenAsked) {
  TestPage t;
  t.put(3, 1, "ab");
  t.cell(3, 2).attr2 = 0x08;
  t.cell(3, 2).colour2 = 0x3F;
  const std::string cells = CSI
      "03;01H"
      "\x0f"
      "a";
  EXPECT_EQ(encode(t, {{3, 1, 3}}, 8192, 0).text, kPrefix + cells + "b" + kClose);
  EXPECT_EQ(encode(t, {{3, 1, 3}}, 8192, 1).text, kPrefix + cells +
                                                      CSI
                                                      ">0;4;43m"
                                                      "b" +
                                                      kClose);

  t.cell(3, 2).attr2 = 0x25;  // no SGR form
  t.cell(3, 2).colour2 = 0xFF;
  testing::internal::CaptureStderr();
  Encoded e = encode(t, {{3, 1, 3}}, 8192, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad attr 0x25 at pos 161\n");
  EXPECT_EQ(e.text, kPrefix + cells +
                        CSI
                        ">0m"
                        "b" +
                        kClose);
}

TEST(AnsiEncodeTest, CharacterSetSwitching) {
  struct Row {
    int line;
    uint8_t g0, g1, set;
    std::string prefix, shift;
  };
  const std::string base = CSI "?25l" CSI "?7h" CSI "m";
  const Row kRows[] = {
      {__LINE__, 'B', '0', '0', base + ESC "(B" ESC ")0", "\x0e"},
      {__LINE__, 'B', 'A', '0', base + ESC "(B" ESC ")A", ESC ")0\x0e"},
      {__LINE__, 0, 0, '0', base, ESC "(0\x0f"},
      {__LINE__, 0, 'A', 'A', base + ESC ")A", "\x0e"},
      {__LINE__, 'B', 'B', 'B', kPrefix, "\x0f"},
      {__LINE__, 'B', 'B', 0x01, kPrefix, "\x0f"},  // not printable: ASCII
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    TestPage t;
    t.page.g0 = r.g0;
    t.page.g1 = r.g1;
    t.put(3, 1, "xy");
    t.cell(3, 1).set = t.cell(3, 2).set = r.set;
    Encoded e = encode(t, {{3, 1, 3}});
    EXPECT_EQ(e.text, r.prefix + CSI "03;01H" + r.shift + "xy" + kClose);
  }
}

TEST(AnsiEncodeTest, DroppedRunForgetsTheDesignationsItMade) {
  // The blanks of set "A" designate it as G1 inside the run; the run is
  // dropped, so the terminal never sees that, and "y" must designate again.
  TestPage t;
  t.put(3, 1, "x");
  t.put(3, 14, "y");
  for (int c = 2; c <= 14; ++c) t.cell(3, c).set = 'A';
  Encoded e = encode(t, {{3, 1, 81}});
  EXPECT_EQ(e.text, kPrefix +
                        CSI "03;01H" CSI "2K" CSI
                            "03;01H"
                            "\x0f"
                            "x" CSI "03;14H" ESC
                            ")A"
                            "\x0e"
                            "y" +
                        kClose);
  TestPage b;
  b.decodeAll(e.text);
  EXPECT_EQ(b.cell(3, 14).set, 'A');
}

TEST(AnsiEncodeTest, UnwrittenCellsAreSkippedWithAPosition) {
  TestPage t;
  t.put(3, 1, "ab");
  t.put(3, 4, "d");
  t.cell(3, 3).ch = 0;
  EXPECT_EQ(encode(t, {{3, 1, 5}}).text, kPrefix +
                                             CSI
                                             "03;01H"
                                             "\x0f"
                                             "ab" CSI
                                             "03;04H"
                                             "d" +
                                             kClose);
  // An entry of unwritten cells writes nothing, header included.
  for (int c = 1; c <= 80; ++c) t.cell(5, c).ch = 0;
  EXPECT_EQ(encode(t, {{5, 1, 81}}).text, kPrefix + kClose);
}

TEST(AnsiEncodeTest, EntriesOutsideThePageAreIgnoredOrCut) {
  TestPage t;
  t.put(3, 78, "xyz");
  Encoded e = encode(t, {{0, 1, 81}, {26, 1, 81}, {-3, 1, 5}, {3, 79, 400}, {3, -20, 2}});
  EXPECT_EQ(e.result, 0);
  EXPECT_EQ(e.text, kPrefix +
                        CSI
                        "03;79H"
                        "\x0f"
                        "yz" CSI
                        "03;01H"
                        " " +
                        kClose);

  // A last index past the capacity, and a resume index past the last entry.
  qa_update slots[2] = {{3, 78, 81}, {3, 1, 2}};
  qa_update_list list{2, 500, slots};
  char out[200];
  int length = 0;
  EXPECT_EQ(qa_encode(&t.page, out, sizeof out, &length, 0, &list), 0);
  t.page.resume_entry = 7;
  EXPECT_EQ(qa_encode(&t.page, out, sizeof out, &length, 0, &list), 0);
  EXPECT_EQ(std::string(out, static_cast<size_t>(length)), kPrefix + kClose);
}

TEST(AnsiEncodeTest, RefusesUnusableArguments) {
  TestPage t;
  qa_update slot = {3, 1, 81};
  qa_update_list list{1, 0, &slot};
  char out[100];
  int length = 0;
  EXPECT_EQ(qa_encode(nullptr, out, sizeof out, &length, 0, &list), -1);
  EXPECT_EQ(qa_encode(&t.page, nullptr, sizeof out, &length, 0, &list), -1);
  EXPECT_EQ(qa_encode(&t.page, out, sizeof out, nullptr, 0, &list), -1);
  EXPECT_EQ(qa_encode(&t.page, out, sizeof out, &length, 0, nullptr), -1);
  AnsiGeometry tall(30, 80);  // the page holds 25 rows
  EXPECT_EQ(qa_encode(&t.page, out, sizeof out, &length, 0, &list), -1);
  EXPECT_EQ(out[0], '\0');
}

// A page with text, attributes, colours, second attributes, character sets
// and sizes, built through the decoder so that its blank cells are blank.
void fillRichPage(TestPage& t) {
  t.decodeAll(CSI "?7h" ESC ")0" CSI
                  "1;1H"
                  "Market page, rich rows" CSI "2;5H" CSI
                  "1;31;44m"
                  "red on blue" CSI
                  "0m"
                  " plain " CSI
                  ">5;42m"
                  "second" CSI ">0m" CSI
                  "4;40H"
                  "\x0e"
                  "lqqk"
                  "\x0f"
                  " sets " CSI
                  ">2Z"
                  "double" CSI
                  ">5Z"
                  " normal" CSI
                  "10;70H"
                  "wraps past the end of the row" CSI "25;1H" CSI "?7l" +
              std::string(80, '=') +
              CSI "24;60H" CSI
                  "7m"
                  "reverse to the end of the row." CSI "0m" CSI "15;1H" +
              std::string(30, '-') + "          gap          " + std::string(20, '+'));
}

TEST(AnsiEncodeTest, DecodingTheEncodedPageReproducesItsCells) {
  TestPage a;
  fillRichPage(a);
  ASSERT_EQ(a.cell(4, 40).set, '0');
  ASSERT_EQ(a.cell(4, 50).attr >> 5, 2);
  ASSERT_EQ(a.cell(11, 1).ch, 't');  // the wrap reached row 11
  Encoded e = encode(a, wholePage(), 8192, 1);
  ASSERT_EQ(e.result, 0);
  TestPage b;
  b.decodeAll(e.text);
  for (int r = 1; r <= 25; ++r) {
    for (int c = 1; c <= 80; ++c) {
      ASSERT_TRUE(sameCell(a.cell(r, c), b.cell(r, c))) << "row " << r << " column " << c;
    }
  }
}

TEST(AnsiEncodeTest, TruncatedTextsResumeAndStillReproduceThePage) {
  TestPage a;
  fillRichPage(a);
  // Every buffer here holds any one row; a buffer too small for a row makes no
  // progress, and callers grow it instead.
  for (unsigned long size : {200ul, 250ul, 320ul}) {
    SCOPED_TRACE(size);
    TestPage b;
    std::vector<Entry> entries = wholePage();
    a.page.resume_entry = -1;
    int calls = 0, result = 1;
    while (result == 1 && calls < 5000) {
      int before = a.page.resume_entry;
      Encoded e = encode(a, entries, size, 1);
      result = e.result;
      ASSERT_GE(result, 0);
      // Every part starts with the prefix (G1 is "0" on this page) and ends closed.
      ASSERT_EQ(e.text.substr(0, 20), CSI "?25l" CSI "?7h" CSI "m" ESC "(B" ESC ")0");
      ASSERT_EQ(e.text.substr(e.text.size() - kClose.size()), kClose);
      if (result == 1) {
        ASSERT_GT(a.page.resume_entry, before);
      }
      b.decodeAll(e.text);
      ++calls;
    }
    ASSERT_EQ(result, 0);
    EXPECT_GT(calls, 1);
    for (int r = 1; r <= 25; ++r) {
      for (int c = 1; c <= 80; ++c) {
        ASSERT_TRUE(sameCell(a.cell(r, c), b.cell(r, c))) << "row " << r << " column " << c;
      }
    }
  }
}

TEST(AnsiEncodeTest, WritersOfPositionsAndText) {
  char buf[16] = {};
  EXPECT_EQ(_ansi_wrpos(buf, 3, 1), 8);
  EXPECT_EQ(std::string(buf, 8), CSI "03;01H");
  EXPECT_EQ(_ansi_wrpos(buf, 80, 25), 8);
  EXPECT_EQ(std::string(buf, 8), CSI "80;25H");
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(_ansi_addstr(buf, "abc"), 3);
  EXPECT_EQ(std::string(buf, 4), "abcx");  // no NUL copied
}

TEST(AnsiEscParseTest, ParsesParametersAndFinal) {
  struct Row {
    int line;
    std::string text;
    bool parsed;
    std::vector<int> params;
    char final;
    size_t consumed;
  };
  std::string many = CSI;
  for (int i = 1; i <= 18; ++i) many += std::to_string(i) + (i < 18 ? ";" : "m");
  const Row kRows[] = {
      {__LINE__, CSI "12;34Hrest", true, {12, 34}, 'H', 8},
      {__LINE__, CSI "m", true, {0}, 'm', 3},
      {__LINE__, CSI "?25l", true, {0}, '?', 3},  // markers are not recognised
      {__LINE__, CSI "-5;+7A", true, {-5, 7}, 'A', 8},
      {__LINE__, CSI ";;H", true, {0, 0, 0}, 'H', 5},
      {__LINE__,
       many,
       true,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       'm',
       many.size()},
      {__LINE__, CSI "99999999999H", true, {INT_MAX}, 'H', 14},
      // Cut off: the final is the NUL, the cursor stops on it.
      {__LINE__, CSI "12", true, {12}, '\0', 4},
      {__LINE__, "Hello", false, {}, 0, 0},
      {__LINE__, ESC, false, {}, 0, 0},
      {__LINE__, ESC "M", false, {}, 0, 0},
      {__LINE__, "", false, {}, 0, 0},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    const char* cursor = r.text.c_str();
    esc_record* rec = esc_parse(&cursor);
    if (!r.parsed) {
      EXPECT_EQ(rec, nullptr);
      EXPECT_EQ(cursor, r.text.c_str());
      continue;
    }
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->count, static_cast<int>(r.params.size()));
    for (size_t i = 0; i < r.params.size(); ++i) EXPECT_EQ(rec->params[i + 1], r.params[i]);
    EXPECT_EQ(rec->final, r.final);
    EXPECT_EQ(static_cast<size_t>(cursor - r.text.c_str()), r.consumed);
  }
  EXPECT_EQ(esc_parse(nullptr), nullptr);
  const char* nothing = nullptr;
  EXPECT_EQ(esc_parse(&nothing), nullptr);
}

TEST(AnsiEscParseTest, BuildersFormatSequences) {
  auto parsed = [](const char* text) {
    const char* cursor = text;
    return *esc_parse(&cursor);
  };
  struct Row {
    int line;
    std::string got, want;
  };
  esc_record zero = parsed(CSI "0m");
  esc_record boldUnder = parsed(CSI "1;4m");
  esc_record up = parsed(CSI "5A");
  esc_record pos = parsed(CSI "12;-3H");
  std::string sixteen = CSI "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16m";
  esc_record full = parsed(sixteen.c_str());
  const Row kRows[] = {
      {__LINE__, ansi_xesc_str(&zero), CSI "0m"},
      {__LINE__, ansi_xesc_str(&boldUnder), CSI "0;1;4m"},
      {__LINE__, ansi_xesc_str(&up), CSI "5A"},
      {__LINE__, ansi_esc_str(&boldUnder), CSI "1;4m"},
      {__LINE__, ansi_esc_str(&pos), CSI "12;-3H"},
      {__LINE__, ansi_esc_str(nullptr), "ansi_esc_str: NULL"},
      {__LINE__, ansi_xesc_str(&full), CSI "0;1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16m"},
      {__LINE__, ansi_mvcur_str(3, 12), CSI "3;12H"},
      {__LINE__, ansi_attrib_str(5), CSI "5m"},
      {__LINE__, ansi_xattrib_str(7), CSI "0;7m"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.got, r.want);
  }
  // A record filled by hand with too large a count prints only what it holds.
  esc_record odd = zero;
  odd.count = 1000;
  EXPECT_EQ(std::string(ansi_esc_str(&odd)).size(), 2u + 16u * 2 - 1 + 1);
}

}  // namespace
}  // namespace test
}  // namespace qmx
