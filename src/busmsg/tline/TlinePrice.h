// Tline prices: the text forms a feed sends ("12.5", "3 1/4", "-0.125") and
// the display text the runtime writes back, with a one-byte price code that
// remembers how the price was written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx {
namespace nox {

// Price codes.
constexpr uint8_t NOX_TLINE_PRICE_PLAIN = 0;      // no decimals written, or more than 9
constexpr uint8_t NOX_TLINE_PRICE_FRACTION = 1;   // 1..8: fraction over 2^code
constexpr uint8_t NOX_TLINE_PRICE_DECIMALS = 16;  // 17..25: code - 16 decimals
constexpr uint8_t NOX_TLINE_PRICE_BLANK = 127;    // blank value

// Bytes that always hold a formatted price: 309 integer digits of the
// largest double, a sign, a point, 9 decimals and the NUL, with room to spare.
constexpr size_t NOX_TLINE_PRICE_TEXT_MAX = 330;

// Reads a price text of `length` bytes. A length of 0 or of 200 or more
// gives 0 with code 0.
void nox_tline_parse_price(const unsigned char* text, uint32_t length, double* value,
                           uint8_t* code);

// Writes the display text of a price into `out`, which holds at least
// NOX_TLINE_PRICE_TEXT_MAX bytes.
void nox_tline_format_price(double value, uint8_t code, unsigned char* out);

// Fixed-point text of `value` with 0 to 9 decimals (other counts mean 0);
// infinity and not-a-number in upper case. `out` holds at least
// NOX_TLINE_PRICE_TEXT_MAX bytes.
void nox_fformat_fcvt(char* out, double value, int decimals);
void nox_fformat(char* out, double value, int decimals);

}  // namespace nox
}  // namespace qmx
