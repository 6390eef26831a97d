// Collects the permission entities (PEs) of a news headline record in the
// feed's record format: field 1 holds one PE in decimal; field 456 the
// offset of a bit field (low 6 bits of its first three characters, lowest
// first); field 457 the bit field, where bit k of character j names the PE
// (offset - 1) * 256 + 6 * j + k. The PEs come back sorted.
//
//   FS ... RS <field number> US <value> RS <field number> US <value> ... FS
//   FS 0x1C ends the record, RS 0x1E starts a field, US 0x1F separates.
//
// No state: one parser may serve several threads.
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace sessionLayer {

class headlinePermParser {
 public:
  virtual ~headlinePermParser() = default;

  // Fills peList (room for `capacity` entries) and *peCount. False, with a
  // text in errorText and *peCount 0, for a field number over 5 digits, a
  // value of field 1, 456 or 457 over 43 characters, field 457 before any
  // 456, a record with more PEs than the room given, and a record that ends
  // (NUL or `length` bytes) before its closing FS. With `truncated` given, a
  // record with more PEs than the room is no failure: the first `capacity`
  // found are kept (then sorted) and *truncated is set (else cleared).
  bool extractNewsFids(const unsigned char* record, unsigned long* peList, int* peCount,
                       common::QMX_String& errorText, int capacity = 1000, long length = -1,
                       bool* truncated = nullptr) const;
  // The offset of a field-456 value (its first three characters masked in
  // place to their low 6 bits; missing characters count as 0).
  unsigned long computeOffset(char* text) const;
  // Appends the PEs of a field-457 value at `offset` from index *peCount
  // on, within `capacity`; false when they do not fit.
  bool computePEValues(const char* bits, unsigned long offset, unsigned long* peList, int* peCount,
                       int capacity = 1000) const;
  // Orders two PEs as signed 32-bit numbers.
  static int compareIt(const void* a, const void* b);
};

}  // namespace sessionLayer
}  // namespace qmx
