// The Tline text parsers of the Tline-to-VOdad conversion: prices with
// fraction and decimal hints, dates and times, from the cases the format
// gives, including the odd ones it keeps ("3/4" reads as 3).
#include "bus/cache/NoxNCGParse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace qmx::nox;

namespace {

TEST(NoxNCGParse, PriceTable) {
  struct Case {
    const char* text;
    double value;
    uint8_t hint;
  } cases[] = {
      {"12 3/4", 12.75, 2},
      {"12.345", 12.345, 19},
      {"3/4", 3, 2},  // integer part, as given
      {"-12 1/2", -12.5, 1},
      {"+7", 7, 0},
      {"1.5", 1.5, 17},
      {"0.123456789", 0.123456789, 25},
      {"1.1234567890", 1.123456789, 0},
      {"5 1/256", 5 + 1 / 256.0, 8},
      {"5 1/3", 5 + 1 / 3.0, 0},
      {"12.", 12, 0},
      {"1e3", 1, 0},    // parsing stops at the exponent
      {"12x5", 12, 0},  // parsing stops at the first stranger
      {"", 0, 0},
  };
  for (const Case& k : cases) {
    double v = -99;
    uint8_t h = 99;
    ParseTlinePrice(k.text, static_cast<unsigned char>(std::strlen(k.text)), v, h);
    EXPECT_DOUBLE_EQ(v, k.value) << k.text;
    EXPECT_EQ(h, k.hint) << k.text;
  }
  // A text that starts with no price character goes to the C conversion.
  double c = 0;
  uint8_t ch = 9;
  ParseTlinePrice("inf", 3, c, ch);
  EXPECT_TRUE(std::isinf(c));
  EXPECT_EQ(ch, 0);
  // The length bounds the read: "12 3/4" cut to 4 characters is 12 3.
  double v = 0;
  uint8_t h = 0;
  ParseTlinePrice("12 3/4", 4, v, h);
  EXPECT_DOUBLE_EQ(v, 15);
  // A run of digits that overflows any integer stays finite.
  std::string many(255, '9');
  ParseTlinePrice(many.c_str(), 255, v, h);
  EXPECT_GT(v, 1e250);
}

TEST(NoxNCGParse, DateTable) {
  struct Case {
    const char* text;
    unsigned long result;
    const char* out;
  } cases[] = {
      {"05 MAR 2004", 0, "03/05/04"}, {"31 DEC 1999", 0, "12/31/99"},
      {"00 JAN 2000", 0, "01/00/00"}, {"05-MAR-2004", 0, "03/05/04"},  // separators are not checked
      {"32 MAR 2004", 1, ""},         {"05 Mar 2004", 1, ""},
      {"40 MAR 2004", 1, ""},         {"05 MAR 04", 1, ""},
      {"05 MAR 20X4", 1, ""},         {"5 MAR 2004 ", 1, ""},
  };
  for (const Case& k : cases) {
    char out[9] = "";
    EXPECT_EQ(ConvertTlineDate(out, k.text, static_cast<uint32_t>(std::strlen(k.text))), k.result)
        << k.text;
    if (k.result == 0) {
      EXPECT_STREQ(out, k.out) << k.text;
    }
  }
}

TEST(NoxNCGParse, TimeTable) {
  struct Case {
    const char* text;
    uint32_t fieldSize;
    unsigned long result;
    const char* after;
  } cases[] = {
      {"10:30", 9, 0, "10:30:00"}, {"10:30", 6, 0, "10:30"},       {"10:30:15", 9, 0, "10:30:15"},
      {"  :  ", 8, 0, "  :  :  "}, {"  :  :  ", 8, 0, "  :  :  "}, {"10:3x", 9, 1, "10:3x"},
      {"10-30", 9, 1, "10-30"},    {"1:30", 9, 1, "1:30"},         {"10:30:1", 9, 1, "10:30:1"},
      {" 0:30", 9, 1, " 0:30"},
  };
  for (const Case& k : cases) {
    const char* text = k.text;
    uint32_t length = static_cast<uint32_t>(std::strlen(text));
    char scratch[9];
    EXPECT_EQ(check_tline_time(length, k.fieldSize, text, scratch), k.result) << k.text;
    EXPECT_EQ(std::string(text, length), k.after) << k.text;
  }
}

}  // namespace
