// Encoded containers written by hand from the wire layout (big-endian), for
// the value tests and as fuzz seeds: for every container a good value, an
// empty one and one cut short.
#pragma once

#include <string>

#include "common/Event/Buffer.h"

namespace datafix {

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// A buffer that borrows the string's bytes (the string must outlive it).
inline qmx::common::Buffer borrow(const std::string& s) {
  return qmx::common::Buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                             static_cast<int>(s.size()), static_cast<int>(s.size()), false);
}

// Field list: standard data, 1 field (id 22, value 12 34).
inline std::string fieldList1() { return bytes({0x08, 0x00, 0x01, 0x00, 0x16, 0x02, 0x12, 0x34}); }
// Field list: standard data, 2 fields.
inline std::string fieldList2() {
  return bytes({0x08, 0x00, 0x02, 0x00, 0x16, 0x02, 0x12, 0x34, 0x00, 0x19, 0x01, 0x05});
}

// Field list with info (dictionary 3, list number -7) and 2 standard fields.
inline std::string fieldListGood() {
  return bytes({0x09, 0x03, 0x03, 0xFF, 0xF9, 0x00, 0x02, 0x00, 0x16, 0x02, 0x12, 0x34, 0x00, 0x19,
                0x01, 0x05});
}
inline std::string fieldListCut() { return bytes({0x09, 0x03, 0x03}); }
// Set data under set id 3, which no database defines.
inline std::string fieldListNoDefinition() { return bytes({0x06, 0x03, 0x01}); }

// Element list with list number -1 and a standard count of 65535 (the
// entries are not read by a header decode).
inline std::string elementListGood() {
  return bytes({0x09, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x61, 0x01, 0x01, 0x07});
}
inline std::string elementListCut() { return bytes({0x09, 0x02, 0xFF}); }
// Set data without a set id (set id 0), which no database defines.
inline std::string elementListNoDefinition() { return bytes({0x02, 0x01, 0x02}); }

// Filter list: permission flag and count hint 9, field-list entries, count 2.
inline std::string filterListGood() {
  return bytes({0x03, 0x04, 0x09, 0x02, 0x02, 0x01, 0x00, 0x00});
}
inline std::string filterListCut() { return bytes({0x00, 0x04}); }

// Array of two Int32 items of fixed width 4.
inline std::string arrayGood() {
  return bytes({0x01, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02});
}
inline std::string arrayCut() { return bytes({0x01, 0x04}); }

// Map: summary (fieldList1), count hint 5, key field id 22, UInt64 keys,
// field-list entries, one entry (add, key 07, payload fieldList1).
inline std::string mapGood() {
  return bytes({0x1A, 0x04, 0x04, 0x00, 0x16, 0x08, 0x08, 0x00, 0x01, 0x00,
                0x16, 0x02, 0x12, 0x34, 0x05, 0x00, 0x01, 0x02, 0x01, 0x07,
                0x08, 0x08, 0x00, 0x01, 0x00, 0x16, 0x02, 0x12, 0x34});
}
// The same map with key field id 25, a summary of two fields and no entries.
inline std::string mapOther() {
  return bytes({0x1A, 0x04, 0x04, 0x00, 0x19, 0x0C, 0x08, 0x00, 0x02, 0x00, 0x16,
                0x02, 0x12, 0x34, 0x00, 0x19, 0x01, 0x05, 0x05, 0x00, 0x00});
}
inline std::string mapCut() { return bytes({0x1A, 0x04, 0x04, 0x00, 0x16, 0x08, 0x08, 0x00}); }
// Map with one field-list set definition (set id 0: field 22 as UInt64).
inline std::string mapSetDefs() {
  return bytes({0x01, 0x04, 0x04, 0x07, 0x00, 0x01, 0x00, 0x01, 0x00, 0x16, 0x04, 0x00, 0x00});
}
// Map whose set-definition block names set id 16, beyond a local database.
inline std::string mapBadSetDefs() {
  return bytes({0x01, 0x04, 0x04, 0x07, 0x00, 0x01, 0x10, 0x01, 0x00, 0x16, 0x04, 0x00, 0x00});
}
// Map whose set-definition block claims two definitions and holds one.
inline std::string mapCutSetDefs() {
  return bytes({0x01, 0x04, 0x04, 0x07, 0x00, 0x02, 0x00, 0x01, 0x00, 0x16, 0x04, 0x00, 0x00});
}
// Map with set definitions for map entries (a format without definitions).
inline std::string mapSetDefsBadFormat() {
  return bytes({0x01, 0x04, 0x09, 0x02, 0x00, 0x01, 0x00, 0x00});
}

// Series: summary (fieldList1), count hint 3, no rows.
inline std::string seriesGood() {
  return bytes(
      {0x06, 0x04, 0x08, 0x08, 0x00, 0x01, 0x00, 0x16, 0x02, 0x12, 0x34, 0x03, 0x00, 0x00});
}
inline std::string seriesCut() { return bytes({0x06, 0x04, 0x08}); }
// Series with element-list set definitions (set id 1: element "a" Int32).
inline std::string seriesSetDefs() {
  return bytes({0x01, 0x05, 0x07, 0x00, 0x01, 0x01, 0x01, 0x01, 0x61, 0x01, 0x00, 0x00});
}
inline std::string seriesSetDefsBadFormat() {
  return bytes({0x01, 0x09, 0x02, 0x00, 0x01, 0x00, 0x00});
}

// Vector: summary (fieldList1), permission data, pass-through flag, count
// hint 7, count 2 (entries not read by a header decode).
inline std::string vectorGood() {
  return bytes(
      {0x1E, 0x04, 0x08, 0x08, 0x00, 0x01, 0x00, 0x16, 0x02, 0x12, 0x34, 0x07, 0x00, 0x02});
}
inline std::string vectorCut() { return bytes({0x1E, 0x04, 0x08, 0x08}); }
inline std::string vectorSetDefsBadFormat() {
  return bytes({0x01, 0x09, 0x02, 0x00, 0x01, 0x00, 0x00});
}

}  // namespace datafix
