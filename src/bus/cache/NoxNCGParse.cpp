/*
 * Turns the text of Tline fields into a number with its hint, a reordered date or a completed
 * time. The three parsers are independent and keep no state between calls. The price parser
 * returns no status and yields 0 for null text, while the other two return 0 or 1 and check the
 * whole text before they write, so a refused text leaves the outputs as they were.
 */
#include "bus/cache/NoxNCGParse.h"

#include <cstdlib>
#include <cstring>

namespace qmx {
namespace nox {

void ParseTlinePrice(const char* text, unsigned char length, double& value, uint8_t& hint) {
  enum State { Start, Integer, Decimal, Space, Fraction };
  // Doubles keep long digit runs from overflowing; the parts stay exact
  // integers up to 2^53.
  double whole = 0, num = 0, den = 0;
  // Digits go through `target`, so a blank, point or slash just redirects it: "12 3/4" gives whole
  // 12, num 3, den 4 and so 12.75.
  double* target = &whole;
  State state = Start;
  bool negative = false;
  uint32_t decimals = 0;
  value = 0;
  hint = 0;
  if (text == nullptr) return;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == ' ') {
      if (state == Start || state == Integer) {
        target = &num;
        state = Space;
      }
    } else if (c == '+') {
    } else if (c == '-') {
      negative = true;
    } else if (c == '.') {
      den = 1;
      target = &num;
      state = Decimal;
    } else if (c == '/') {
      target = &den;
      state = Fraction;
    } else if (c >= '0' && c <= '9') {
      if (state == Start) state = Integer;
      *target = *target * 10 + (c - '0');
      if (state == Decimal) {
        den *= 10;
        ++decimals;
      }
    } else if (state == Start) {
      // `length` is at most 255, so the copy and its NUL fit.
      char copy[256];
      std::memcpy(copy, text, length);
      copy[length] = 0;
      value = std::strtod(copy, nullptr);
      hint = 0;
      return;
    } else {
      break;
    }
  }
  // No denominator was read, or it was zero; 1 keeps the division defined.
  if (den == 0) den = 1;
  value = whole + num / den;
  if (negative) value = -value;
  if (state == Decimal) {
    if (decimals >= 1 && decimals <= 9) hint = static_cast<uint8_t>(16 + decimals);
    return;
  }
  static const double fractions[] = {2, 4, 8, 16, 32, 64, 128, 256};
  for (uint8_t k = 0; k < 8; ++k)
    if (den == fractions[k]) hint = static_cast<uint8_t>(k + 1);
}

unsigned long ConvertTlineDate(char* out, const char* text, uint32_t length) {
  static const char months[] = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (out == nullptr || text == nullptr || length < 11) return 1;
  if (text[0] < '0' || text[0] > '3' || !digit(text[1])) return 1;
  if (text[0] == '3' && text[1] != '0' && text[1] != '1') return 1;
  int month = 0;
  for (int m = 0; m < 12; ++m)
    if (std::memcmp(text + 3, months + 3 * m, 3) == 0) month = m + 1;
  if (month == 0) return 1;
  for (int i = 7; i <= 10; ++i)
    if (!digit(text[i])) return 1;
  // "05 MAR 2024" becomes "03/05/24".
  out[0] = static_cast<char>('0' + month / 10);
  out[1] = static_cast<char>('0' + month % 10);
  out[2] = '/';
  out[3] = text[0];
  out[4] = text[1];
  out[5] = '/';
  out[6] = text[9];
  out[7] = text[10];
  out[8] = 0;
  return 0;
}

unsigned long check_tline_time(uint32_t& length, uint32_t fieldSize, const char*& text,
                               char* scratch) {
  if (text == nullptr || (length != 5 && length != 8)) return 1;
  // The first character decides: then every position except the colons must be blank, or every one
  // a digit.
  const bool blank = text[0] == ' ';
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (i == 2 || i == 5) {
      if (c != ':') return 1;
    } else if (blank ? c != ' ' : (c < '0' || c > '9')) {
      return 1;
    }
  }
  if (length == 8 || fieldSize <= 6) return 0;
  if (scratch == nullptr) return 1;
  std::memcpy(scratch, text, 5);
  std::memcpy(scratch + 5, blank ? ":  " : ":00", 3);
  scratch[8] = 0;
  // `text` now points into `scratch`, which must outlive its use.
  text = scratch;
  length = 8;
  return 0;
}

}  // namespace nox
}  // namespace qmx
