// Partial updates of page-oriented market data.
//
// A field value of a text page may carry escape sequences instead of a whole
// row: each partial update is CSI (ESC '['), a decimal offset and the final
// byte HPA ('`') or PUT ('x'), followed by the text to place at that offset.
// Inside the text, CSI <count> 'b' (RREP) repeats the byte before it,
// CSI <count> 'v' repeats the byte after it and CSI <count> 'w' repeats the
// two bytes after it. NUL, 0x1C and 0x1E end a text, and so does the CSI that
// starts the next partial update.
//
// The input is feed data: offsets and positions are handed out as signed
// 16-bit values, and anything that does not fit them (an offset or a position
// above 32767) or an expansion beyond kMaxExpandedText is refused with an
// error instead of being cut.
#pragma once

namespace qmx {
namespace common {

class PartialUpdateParser {
 public:
  // Largest expanded text a repeat sequence may grow an update to.
  static constexpr unsigned kMaxExpandedText = 32767;
  // Bytes errorText must hold.
  static constexpr unsigned kErrorTextSize = 52;

  // True when, from `start`, the text holds a CSI and some later byte before
  // `length` is HPA's or PUT's final byte. Only the first CSI is looked for.
  static bool puparserHasPartialUpdate(const unsigned start, const char* text, unsigned length);

  // Extracts the partial update whose CSI stands at `start`.
  //  - `*output` must be a new[] array of at least (bytes after the first
  //    sequence + 1) bytes; it may be replaced by a larger new[] array. The
  //    caller delete[]s whatever `*output` holds afterwards, also on error.
  //  - `errorText` (kErrorTextSize bytes, may be null) receives the message
  //    of an error.
  // Returns -1 on error (with *offset 0), 0 when no further partial update
  // follows, else the position of the next update's CSI. On success *output
  // holds the expanded, terminated text and *offset the update's offset.
  static short puparserGetPartialUpdate(const unsigned start, const char* text, unsigned length,
                                        short* offset, char** output, char* errorText);

  // True when the byte at `position` is ESC and the next one '['. The second
  // byte is read only when the first is ESC.
  static bool puparserIsCSI(const char* position);
};

}  // namespace common
}  // namespace qmx
