#include "front/ErrorText.h"

#include <gtest/gtest.h>

#include <string>

namespace qmx {
namespace front {
namespace {

TEST(ErrorText, KeepsAtMost499Characters) {
  struct Row {
    int line;
    std::string in;
    std::string want;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "",                   ""},
      {__LINE__, "type",               "type"},
      {__LINE__, std::string(499, 'a'), std::string(499, 'a')},  // exactly the room
      {__LINE__, std::string(500, 'b'), std::string(499, 'b')},  // one over
      {__LINE__, std::string(600, 'c'), std::string(499, 'c')},  // far over
  };
  // clang-format on
  ErrorText t;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    t.set(r.in.c_str());
    EXPECT_EQ(std::string(t.c_str()), r.want);
  }
}

// A q error is one line: line breaks, tabs and other control characters
// become one blank between words, none at either end.
TEST(ErrorText, IsOneLine) {
  struct Row {
    int line;
    std::string in;
    std::string want;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "QMX EXCEPTION:\nException Type: X\n", "QMX EXCEPTION: Exception Type: X"},
      {__LINE__, "deprecated.\n\tPlease use",         "deprecated. Please use"},  // a run: one blank
      {__LINE__, "valid - \nThere",                    "valid - There"},           // a blank beside it
      {__LINE__, "a\r\n b",                            "a b"},
      {__LINE__, "\n\tlead and trail\n",               "lead and trail"},
      {__LINE__, "bell\x07" "and\x7f" "del",           "bell and del"},
      {__LINE__, "\n\n",                               ""},
      {__LINE__, "  blanks stay  ",                    "  blanks stay  "},         // only control characters go
  };
  // clang-format on
  ErrorText t;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    t.set(r.in.c_str());
    EXPECT_EQ(std::string(t.c_str()), r.want);
  }
}

// Cut at 499 bytes, a UTF-8 character the cut would split is left out whole.
TEST(ErrorText, CutKeepsUtf8CharactersWhole) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Row {
    int line;
    size_t prefix;  // ASCII bytes before the euro signs
    size_t want;    // bytes kept
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, 496, 499},  // the sign ends at byte 499: kept
      {__LINE__, 497, 497},  // two of its bytes would fit: left out
      {__LINE__, 498, 498},  // one would fit: left out
  };
  // clang-format on
  ErrorText t;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    std::string in = std::string(r.prefix, 'a') + euro + euro;
    t.set(in.c_str());
    EXPECT_EQ(std::string(t.c_str()), in.substr(0, r.want));
  }
  // The newline that becomes a blank counts where it stands.
  t.set((std::string(497, 'b') + "\nxyz").c_str());
  EXPECT_EQ(std::string(t.c_str()), std::string(497, 'b') + " x");
}

TEST(ErrorText, ShorterTextReplacesLongerOneWholeAndNullEmpties) {
  ErrorText t;
  t.set(std::string(600, 'x').c_str());
  t.set("ab");
  EXPECT_STREQ(t.c_str(), "ab");
  t.set(nullptr);
  EXPECT_STREQ(t.c_str(), "");
}

}  // namespace
}  // namespace front
}  // namespace qmx
