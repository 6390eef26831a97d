// Tline price texts: reading them with their price code, and the display
// text written back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "busmsg/tline/TlinePrice.h"

using namespace qmx::nox;

namespace {

double parse(const std::string& text, uint8_t* code) {
  double v = -1;
  nox_tline_parse_price(reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<uint32_t>(text.size()), &v, code);
  return v;
}

std::string format(double value, uint8_t code) {
  unsigned char out[NOX_TLINE_PRICE_TEXT_MAX];
  memset(out, 'Z', sizeof out);
  nox_tline_format_price(value, code, out);
  return reinterpret_cast<char*>(out);
}

TEST(TlinePrice, ParseTextsToValueAndCode) {
  struct Row {
    int line;
    std::string text;
    double value;
    uint8_t code;
  };
  const Row rows[] = {
      {__LINE__, "12.5", 12.5, 17},
      {__LINE__, "3 1/4", 3.25, 2},
      {__LINE__, "-3 1/4", -3.25, 2},  // the sign covers the whole price
      {__LINE__, "1/2", 0.5, 1},
      {__LINE__, "7 255/256", 7 + 255.0 / 256, 8},
      {__LINE__, "1 1/3", 1 + 1.0 / 3, 0},  // not a power-of-two denominator
      {__LINE__, "1 1/512", 1 + 1.0 / 512, 0},
      {__LINE__, "12.123456789", 12.123456789, 25},
      {__LINE__, "12.1234567891", 12.1234567891, 0},  // more than 9 decimals
      {__LINE__, "12.", 12, 0},
      {__LINE__, "-0.125", -0.125, 19},
      {__LINE__, "42", 42, 0},
      {__LINE__, "0", 0, 0},
      {__LINE__, "-0", 0, 0},
      {__LINE__, "", 0, 0},
      {__LINE__, std::string(199, '1'), std::atof(std::string(199, '1').c_str()), 0},
      {__LINE__, std::string(200, '1'), 0, 0},  // too long: 0
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    uint8_t code = 99;
    EXPECT_DOUBLE_EQ(parse(r.text, &code), r.value);
    EXPECT_EQ(code, r.code);
  }
  // The length bounds the text: bytes after it are not read.
  double v;
  uint8_t code;
  nox_tline_parse_price(reinterpret_cast<const unsigned char*>("12.5\x1e"
                                                               "99"),
                        4, &v, &code);
  EXPECT_DOUBLE_EQ(v, 12.5);
  EXPECT_TRUE(std::signbit(parse("-0", &code)));
}

TEST(TlinePrice, FormatValueWithCode) {
  struct Row {
    int line;
    double value;
    uint8_t code;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, 12.5, 17, "12.5"},
      {__LINE__, 3.25, 2, "3 1/4"},
      {__LINE__, 12.375, 3, "12 3/8"},
      {__LINE__, 12.3, 3, "12.30000000"},  // no exact eighth: decimals stay
      {__LINE__, 12.0, 0, "12"},
      {__LINE__, 12.0, 3, "12"},
      {__LINE__, 0.375, 3, "0 3/8"},
      {__LINE__, -12.375, 3, "-12 3/8"},
      {__LINE__, 7 + 255.0 / 256, 8, "7 255/256"},
      {__LINE__, 0.5, 1, "0 1/2"},
      {__LINE__, 2.5, 0, "2.50000000"},
      {__LINE__, 0, 127, "+0.0"},
      {__LINE__, 55.5, 127, "+0.0"},
      {__LINE__, 1.23456789, 25, "1.234567890"},
      {__LINE__, 0.001, 18, "0.00"},
      {__LINE__, -0.004, 18, "-0.00"},
      {__LINE__, 0.05, 17, "0.1"},
      {__LINE__, std::numeric_limits<double>::infinity(), 17, "INF"},
      {__LINE__, -std::numeric_limits<double>::infinity(), 0, "-INF"},
      {__LINE__, std::numeric_limits<double>::quiet_NaN(), 3, "NAN"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(format(r.value, r.code), r.text);
  }
  // The largest double fits the documented size.
  std::string big = format(std::numeric_limits<double>::max(), 25);
  EXPECT_EQ(big.size(), 309u + 1 + 9);
  big = format(-std::numeric_limits<double>::max(), 0);
  EXPECT_LT(big.size(), NOX_TLINE_PRICE_TEXT_MAX);
}

TEST(TlinePrice, FixedPointText) {
  struct Row {
    int line;
    double value;
    int decimals;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, 12.375, 2, "12.38"}, {__LINE__, 0.001, 2, "0.00"},
      {__LINE__, 0.0123, 3, "0.012"}, {__LINE__, 0.3, 0, "0"},
      {__LINE__, 2.5, 0, "2"},       // the platform rounds half to even
      {__LINE__, 12.375, 10, "12"},  // decimals outside 0..9 count as 0
      {__LINE__, 12.375, -1, "12"},   {__LINE__, 123456789.5, 1, "123456789.5"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    char out[NOX_TLINE_PRICE_TEXT_MAX];
    nox_fformat_fcvt(out, r.value, r.decimals);
    EXPECT_STREQ(out, r.text);
    nox_fformat(out, r.value, r.decimals);
    EXPECT_STREQ(out, r.text);
  }
}

TEST(TlinePrice, ParseThenFormatGivesTheTextBack) {
  for (const char* text :
       {"12.5", "3 1/4", "-12 3/8", "0.000000001", "99.99", "1 255/256", "100", "-7"}) {
    SCOPED_TRACE(text);
    uint8_t code;
    double v = parse(text, &code);
    EXPECT_EQ(format(v, code), text);
  }
}

}  // namespace
