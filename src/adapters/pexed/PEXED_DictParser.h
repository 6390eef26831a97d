// The compact binary dictionaries a source/sink server sends in answer to a
// configuration request, parsed into the dictionary message that the bus
// runtime loads as its Tline dictionary (NoxMsg::UnPackTlineDictionary[2]).
// All numbers are big-endian.
//
// Field dictionary (configuration type 1):
//
//   +-----+-------+------------------------------+
//   | ver | N (2) | N records, back to back      |   ver 10, 11 or 12; N signed
//   +-----+-------+------------------------------+
//   record:
//   +-------+--------------------+--------+--------+------+---+---------+[---+--------------+]
//   |FID (2)| R (1) | ripple (R) | len    | enumlen| type | A | acronym || D | display name |
//   +-------+--------------------+--------+--------+------+---+---------+[---+--------------+]
//            ripple parts: ver 11, 12    len, enumlen: 2 bytes in ver 12, else 1
//                                        display parts: extended form only
//
// The extended form (display names) is in use when full dictionaries are
// asked for and the byte after the first record's acronym is not 0.
//
// Enumeration dictionary (configuration type 2):
//
//   +-----+--------------------+------------------------------------------+
//   | 10  | F (2): FID refs    | tables until F FID references were read  |
//   +-----+--------------------+------------------------------------------+
//   table: K (2), K FIDs (2 each), V (2), W (2, at most 1000),
//          V values of a u16 and exactly W bytes of display text
//   A text "#hh..hh#" (W >= 3, W even) is hexadecimal: W-2 digits, (W-2)/2 bytes.
//
// The message the two parsers build (parseAppendixA first, then
// parseEnumFile appending to it):
//   FNAME_BYTES u32, NUM_FIDS u16, POS_FIDS u16,
//   FIDS   { <acronym>: u16[7] slot, ripple FID, enum table, length stored,
//            format code, value type, acronym length + 1 }
//   (extended) LONG_BYTES u32, EFIDS { <display name>: u16[3] slot, length,
//            enumeration length }
//   NUM_ENUMS u16, NUM_ENUM_VALS u32, NUM_ENUM_TEXT u32, ENUMS_TEXT opaque,
//   ENUMS  { u32[3] first value position, smallest value, value count },
//   ENUMS_VALS i32[]: text offset per value position, -1 for none
//
// A negative FID f lives in slot max - f, after the positive ones.
//
// The bytes come from a server: every count and length is checked against
// the bytes that remain, and sizes the bytes would multiply (the FID range,
// the enumeration value ranges) are bounded. No threads: one parser belongs
// to the adapter thread.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"

namespace qmx {
namespace nox {
class NoxMsg;
}
namespace logger {
class ComponentLogger;
}

namespace sessionLayer {

class PEXED_DictParser {
 public:
  // Largest number of enumeration value positions over all tables (each
  // costs four bytes, and a table of two values may span 65536 of them).
  static constexpr uint32_t kMaxEnumValues = 1u << 20;

  // Log lines go to `logger` when there is one.
  explicit PEXED_DictParser(logger::ComponentLogger* logger = nullptr) : logger_(logger) {}

  // Parses a field dictionary into `msg`, which is emptied first. 1 on
  // success, -1 on failure (also when a version-11 dictionary came while a
  // full one was wanted: _reRequestDictionary is then set). On failure the
  // message is left at its top level, its contents undefined.
  int parseAppendixA(const common::QMX_String* dictionary, nox::NoxMsg* msg);

  // Parses an enumeration dictionary and appends it to the message that
  // parseAppendixA built, giving the fields their table numbers. 1 on
  // success, -1 on failure; a failure found in the bytes leaves `msg` as
  // it was.
  int parseEnumFile(const common::QMX_String* dictionary, nox::NoxMsg* msg);

  // Turns the hexadecimal digits of text[0..length) into bytes written over
  // the start of the text, first digit high; a non-digit counts as 0, an odd
  // last digit is dropped, and a NUL follows the last byte (text must have
  // room for at least one byte).
  static void ConvertEnumHex(char* text, unsigned long length);

  // Dictionary state the subscription driver shares with the parser.
  bool _downloadFullDataDict = false;     // full dictionaries (display names) wanted
  uint16_t _appendixVersion = 0;          // version the channel's last parse saw
  uint16_t _receivedAppendixVersion = 0;  // version of the last field dictionary
  bool _reRequestDictionary = false;      // ask again (version 11 while full wanted)
  bool _extendedDataDict = false;         // an extended dictionary was parsed

 private:
  void log(uint32_t id, int severity, const char* format, int a, int b = 0) const;

  logger::ComponentLogger* logger_;
};

}  // namespace sessionLayer
}  // namespace qmx
