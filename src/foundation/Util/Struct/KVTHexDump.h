// Renders bytes as a text block, 16 bytes a line:
//
//   0001 0203 0405 0607 0809 0a0b 0c0d 0e0f    ................\n
//   |<------ 40 columns: 8 groups "xxxx " ----->|3 sp|<-- 16 -->|
//
// Each group is two bytes in lowercase hex with leading zeros. The character
// column shows 0x20..0x7E as themselves and every other byte as ".". A short
// last line has its hex part padded with spaces to 40 columns and shows only
// the bytes present. No offset column, header or trailer.
//
// Each dump keeps its own pairing state, so dumps through different objects
// may run on different threads at once; one object serves one dump at a time.
#pragma once

#include <cstdint>

class KVTHexDump {
 public:
  // Length of one complete line, newline included.
  static constexpr int char_per_line = 60;

  // Buffer size that always holds the dump of n bytes:
  // (n / 16 + 1) * 60 + 10. A negative n counts as 0; the result is held at
  // INT32_MAX for counts whose dump could not be addressed with 32 bits.
  static int32_t buffer_size_needed(int32_t n);

  // Writes the terminated dump of `count` bytes into `out` of `length` bytes.
  // Nothing is ever written past out[length - 1]. When the next line would
  // not fit, or after a complete line when a further complete line would not
  // fit, the text ends with "INC" (when 4 bytes are left; otherwise it is
  // simply cut there). A length below 60 gives just "INC". A count of 0 or
  // less gives the empty text.
  void hex_dump(const void* source, int32_t count, char* out, int32_t length);

  // Writes one byte's hex digits at `pos` (a space follows the second byte of
  // a pair), records its character; returns the position after the digits.
  // The caller guarantees room for 3 bytes.
  char* addline(char* pos, unsigned char byte);
  // Closes the current line at `pos`: pads the hex part when `written` (the
  // bytes dumped so far) is not a multiple of 16, then writes three spaces,
  // the characters and a newline. Returns the position after the newline.
  // The caller guarantees room for the line.
  char* startline(char* pos, int32_t written);
  // 1 when a complete line still fits after `pos`; otherwise writes "INC"
  // there when 4 bytes are left (else terminates the text when 1 is) and
  // gives 0.
  int16_t check_size(char* start, char* pos, int32_t length);

 private:
  char column_[17] = {0};
  int columnLen_ = 0;
  int eobyte_ = 0;  // bit 0: the first byte of a pair has been written
};
