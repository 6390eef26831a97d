// Writes a loaded Tline dictionary in the compact binary forms a
// source/sink server sends in answer to configuration requests (layouts in
// PEXED_DictParser.h): the field dictionary in version 10, 11 or 12, short or
// with display names, and the enumeration dictionary. What the simulated
// server answers with; PEXED_DictParser reads it back.
//
// Fields are written in slot order (positive FIDs, then negative ones).
// Every enumeration table that fields use is written with a display width
// one more than its longest text, texts padded with NUL bytes, so no text is
// taken for a hexadecimal one when read back.
#pragma once

#include <cstdint>
#include <vector>

namespace qmx {
namespace nox {
class NoxTlineDict;
}

namespace sessionLayer {

class PEXED_DictWriter {
 public:
  // The field dictionary; empty when the dictionary holds no fields, the
  // version is not 10 to 12, or a name or length does not fit its form (a
  // name of 255 bytes or more, a length above 255 outside version 12).
  static std::vector<uint8_t> appendixA(const nox::NoxTlineDict& dict, int version, bool extended);
  // The enumeration dictionary (version 10); the form without tables when
  // the dictionary has none; empty when it does not fit (more than 32767
  // field references, a text of 1000 bytes or more).
  static std::vector<uint8_t> enumFile(const nox::NoxTlineDict& dict);
};

}  // namespace sessionLayer
}  // namespace qmx
