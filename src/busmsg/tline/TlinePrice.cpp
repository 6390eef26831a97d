/*
 * Converts between price text and a double plus a one-byte code that keeps the written form.
 * nox_tline_parse_price() derives the code from the denominator or the number of decimals, and
 * nox_tline_format_price() uses it to choose decimals, a fraction or a whole number. Both work
 * without shared state, and the formatter builds its digits through nox_fformat_fcvt().
 */
#include "busmsg/tline/TlinePrice.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmx {
namespace nox {

namespace {

constexpr uint32_t kMaxPriceText = 200;

}  // namespace

void nox_tline_parse_price(const unsigned char* text, uint32_t length, double* value,
                           uint8_t* code) {
  *value = 0;
  *code = NOX_TLINE_PRICE_PLAIN;
  if (text == nullptr || length == 0 || length >= kMaxPriceText) return;
  // The sign is taken off first and applied to the finished sum. Otherwise "-3 1/4" would be read
  // as -3 + 0.25 = -2.75 and not as -3.25.
  bool negative = text[0] == '-';
  if (negative) {
    ++text;
    --length;
  }
  char buf[kMaxPriceText];
  memcpy(buf, text, length);
  buf[length] = '\0';

  double v;
  char* slash = strchr(buf, '/');
  char* point = strchr(buf, '.');
  if (slash != nullptr) {
    *slash = '\0';
    char* denominator = slash + 1;
    char* space = strchr(buf, ' ');
    double whole = 0;
    const char* numerator = buf;
    if (space != nullptr) {
      *space = '\0';
      whole = atof(buf);
      numerator = space + 1;
    }
    v = atof(numerator) / atof(denominator) + whole;
    int d = atoi(denominator);
    // The code is the exponent of the denominator: 4 is 1 << 2, so "3 1/4" gets code 2. A
    // denominator such as 3 matches nothing and leaves the plain code.
    for (uint8_t c = 1; c <= 8; ++c)
      if (d == (1 << c)) *code = c;
  } else if (point != nullptr) {
    v = atof(buf);
    size_t decimals = strlen(point + 1);
    if (decimals >= 1 && decimals <= 9)
      *code = static_cast<uint8_t>(NOX_TLINE_PRICE_DECIMALS + decimals);
  } else {
    v = atof(buf);
  }
  *value = negative ? -v : v;
}

void nox_fformat_fcvt(char* out, double value, int decimals) {
  if (decimals < 0 || decimals > 9) decimals = 0;
  char digits[NOX_TLINE_PRICE_TEXT_MAX];
  int point = 0;
  int negative = 0;
  if (fcvt_r(value, decimals, &point, &negative, digits, sizeof digits) != 0) {
    strcpy(out, "0");
    return;
  }
  if (!isdigit(static_cast<unsigned char>(digits[0])) && digits[0] != '\0') {
    // Infinity or not-a-number.
    char* o = out;
    for (const char* d = digits; *d; ++d) *o++ = static_cast<char>(toupper(*d));
    *o = '\0';
    return;
  }
  char* o = out;
  if (negative) *o++ = '-';
  size_t n = strlen(digits);
  // fcvt_r() gives bare digits and the place of the point: 12.5 with 2 decimals is "1250" with
  // point 2, so "12.50". For 0.05 with 3 decimals it is "50" with point -1, and the other branch
  // writes "0.050".
  if (point > 0) {
    size_t whole = static_cast<size_t>(point) < n ? static_cast<size_t>(point) : n;
    memcpy(o, digits, whole);
    o += whole;
    if (decimals > 0) {
      *o++ = '.';
      memcpy(o, digits + whole, n - whole);
      o += n - whole;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -point; ++i) *o++ = '0';
    memcpy(o, digits, n);
    o += n;
  }
  *o = '\0';
}

void nox_fformat(char* out, double value, int decimals) { nox_fformat_fcvt(out, value, decimals); }

void nox_tline_format_price(double value, uint8_t code, unsigned char* out) {
  char* text = reinterpret_cast<char*>(out);
  if (code == NOX_TLINE_PRICE_BLANK) {
    strcpy(text, "+0.0");
    return;
  }
  if (code > NOX_TLINE_PRICE_DECIMALS && code <= NOX_TLINE_PRICE_DECIMALS + 9) {
    nox_fformat_fcvt(text, value, code - NOX_TLINE_PRICE_DECIMALS);
    return;
  }
  nox_fformat_fcvt(text, value, 8);
  char* point = strchr(text, '.');
  if (point == nullptr) return;
  long d = atol(point + 1);
  if (d == 0) {
    *point = '\0';
    return;
  }
  if (code >= 1 && code <= 8) {
    // d has 8 digits, so the numerator stays below the denominator (<= 256)
    // and " N/D" fits where ".dddddddd" was.
    int denominator = 1 << code;
    // For 3.25 with code 2, d is 25000000 and times 4 gives 100000000, so the numerator is 1 and
    // the text "3 1/4". A remainder means the fraction would not be exact, and the 8 decimals
    // stay.
    long scaled = d * denominator;
    if (scaled % 100000000L == 0) {
      char frac[24];
      snprintf(frac, sizeof frac, " %d/%d", static_cast<int>(scaled / 100000000L), denominator);
      strcpy(point, frac);
    }
  }
}

}  // namespace nox
}  // namespace qmx
