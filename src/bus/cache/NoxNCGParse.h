// The Tline text parsers of the Tline-to-VOdad conversion: prices in
// fraction and decimal form with their hints, DD MMM YYYY dates and HH:MM or
// HH:MM:SS times. Each reads at most the given number of characters.
#pragma once

#include <cstdint>

namespace qmx {
namespace nox {

// A Tline price of at most `length` characters: integer part, then either a
// blank and a fraction ("12 3/4": hint 2), a fraction ("3/4" reads as 3
// with hint 2: the digits before the slash are the integer part), or
// decimals ("12.345": hint 16 + decimals, 17 to 25). A text that starts with
// neither digit, sign, blank, point nor slash is read as a C decimal number
// with hint 0. Fraction hints: denominators 2 to 256 give 1 to 8, others 0.
void ParseTlinePrice(const char* text, unsigned char length, double& value, uint8_t& hint);

// A Tline date DD MMM YYYY (at least 11 characters, capital month names)
// into "MM/DD/YY" with a NUL in `out` (9 bytes). 0 converted, 1 not a date.
unsigned long ConvertTlineDate(char* out, const char* text, uint32_t length);

// A Tline time of 5 (HH:MM) or 8 (HH:MM:SS) characters, or blanks with the
// colons. A 5-character time for a field of 7 bytes or more is completed in
// `scratch` (9 bytes) with ":00" (":  " for a blank time) and `text` and
// `length` then name the scratch. 0 accepted, 1 not a time.
unsigned long check_tline_time(uint32_t& length, uint32_t fieldSize, const char*& text,
                               char* scratch);

}  // namespace nox
}  // namespace qmx
