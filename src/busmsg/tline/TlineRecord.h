// Bytes and record types of the Tline feed format, shared by the walker and
// the validator.
#pragma once

#include <cstdint>

namespace qmx {
namespace nox {

constexpr unsigned char TLINE_FS = 0x1C;   // record start and end
constexpr unsigned char TLINE_GS = 0x1D;   // ends the header part before the item name
constexpr unsigned char TLINE_RS = 0x1E;   // starts a field
constexpr unsigned char TLINE_US = 0x1F;   // separates a FID from its value, header items
constexpr unsigned char TLINE_ESC = 0x1B;  // ESC "[" starts a control sequence
constexpr unsigned char TLINE_CSI = 0x9B;  // one-byte control sequence introducer

// Header layouts, chosen by the three type characters after the FS.
enum TlineHeaderForm {
  TLINE_FORM_UNKNOWN,
  TLINE_FORM_ITEM,  // 316, x12, x17: [US tag] GS name [US rtl]
  TLINE_FORM_LIST,  // 340, x18: GS ... US list US rtl
  TLINE_FORM_FOUR,  // any other type beginning with 4: US subtype RS list
};

struct TlineType {
  TlineHeaderForm form;
  int16_t kind;  // record kind the walker records
  bool exact;    // 316 or 340 (matched on all three characters)
};

// The type of a record from its type characters t[0..2] (0 where the
// record is shorter).
inline TlineType TlineRecordType(const unsigned char t[3]) {
  if (t[0] == '3' && t[1] == '1' && t[2] == '6') return {TLINE_FORM_ITEM, 1, true};
  if (t[1] == '1' && t[2] == '2') return {TLINE_FORM_ITEM, 3, false};
  if (t[1] == '1' && t[2] == '7') return {TLINE_FORM_ITEM, 2, false};
  if (t[0] == '3' && t[1] == '4' && t[2] == '0') return {TLINE_FORM_LIST, 8, true};
  if (t[1] == '1' && t[2] == '8') return {TLINE_FORM_LIST, 0, false};
  if (t[0] == '4') return {TLINE_FORM_FOUR, 1, false};
  return {TLINE_FORM_UNKNOWN, 1, false};
}

}  // namespace nox
}  // namespace qmx
