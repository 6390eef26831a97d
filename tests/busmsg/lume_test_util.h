// Helpers of the LUME dictionary, record and validation tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "busmsg/lume/NoxDataDict.h"

using namespace qmx::nox;

namespace lume_test {

// One dictionary entry as a dictionary file writes it.
struct FieldDef {
  const char* name;
  int fid;
  int type;
  int size;
  bool partial = false;
};

// Writes each definition as one block. BID with fid 13, type 15 and size 9 becomes CLASS_ID 13,
// DATA_TYPE 15 and DATA_SIZE 9 between braces.
inline std::string dictFileText(const std::vector<FieldDef>& defs) {
  std::string s = "# test dictionary\n";
  for (const FieldDef& d : defs) {
    s += std::string(d.name) + " {\n  CLASS_ID " + std::to_string(d.fid) + ";\n  DATA_TYPE " +
         std::to_string(d.type) + ";\n  DATA_SIZE " + std::to_string(d.size) + ";\n";
    // A complete field gets no IS_PARTIAL line at all, so a reader has to take its absence as
    // false.
    if (d.partial) s += "  IS_PARTIAL T;\n";
    s += "}\n";
  }
  return s;
}

// A dictionary built from definitions in memory (the array is owned by the
// object and adopted by the handle without copying).
class MemDict {
 public:
  MemDict() = default;
  explicit MemDict(const std::vector<FieldDef>& defs) { load(defs); }
  // Members die in reverse order, so entries_ goes before dict. The handle is pointed away from
  // the array while that array still exists.
  ~MemDict() { dict.SetDataDictionary(nullptr, 0); }
  // A copied handle would keep pointing into the other object's arrays.
  MemDict(const MemDict&) = delete;
  MemDict& operator=(const MemDict&) = delete;

  // Replaces the handle's entries (the same dictionary implementation).
  void load(const std::vector<FieldDef>& defs) {
    // The new arrays are built in locals, so the old ones stay alive until the handle has been
    // given the new ones.
    std::vector<NoxMsg_dict> entries;
    std::vector<std::string> names;
    uint16_t highest = 0;
    // The array is indexed by fid, so its size follows the highest fid. Fids have to lie in
    // 0..65535.
    for (const FieldDef& d : defs)
      if (d.fid > highest) highest = static_cast<uint16_t>(d.fid);
    // Unused fids keep a null name. For recordFields() the highest fid is 26, giving 27 slots with
    // 0 and 5 to 9 empty.
    entries.assign(highest + 1u, NoxMsg_dict{nullptr, 0, 0, 0});
    // The entries point into these strings, so names must not reallocate while it is filled.
    names.reserve(defs.size());
    for (const FieldDef& d : defs) {
      names.push_back(d.name);
      // With a duplicate fid the later definition overwrites the earlier one.
      NoxMsg_dict& e = entries[d.fid];
      e.name = const_cast<char*>(names.back().c_str());
      e.size = static_cast<uint16_t>(d.size);
      e.type = static_cast<uint8_t>(d.type);
      // The name length counts the NUL, so BID passes 4.
      e.flags = NoxMsg_dict::makeFlags(d.partial, names.back().size() + 1);
    }
    // The second argument is the highest fid, not the number of entries.
    dict.SetDataDictionary(entries.data(), highest);
    // Swapping vectors leaves the elements where they are, so the pointers just handed out stay
    // valid.
    entries_.swap(entries);
    names_.swap(names);
  }

  NoxDataDict dict;

 private:
  std::vector<NoxMsg_dict> entries_;
  std::vector<std::string> names_;
};

// The dictionary of the record tests.
inline std::vector<FieldDef> recordFields() {
  return {
      {"MSG_TYPE", 1, 1, 4},      {"REC_TYPE", 2, 1, 4},  {"SEQ_NO", 3, 18, 4},
      {"REC_STATUS", 4, 1, 4},    {"VOLUME", 10, 20, 4},  {"CHANGE", 11, 1, 4},
      {"DBLINT", 12, 14, 8},      {"BID", 13, 15, 9},     {"FLT", 14, 8, 4},
      {"DBL", 15, 10, 8},         {"NAME", 16, 2, 300},   {"SHORTNAME", 17, 2, 10},
      {"TRDDATE", 18, 16, 8},     {"TRDTIME", 19, 17, 6}, {"BLOB", 20, 11, 12},
      {"NEWS", 21, 11, 80, true}, {"FLAG", 22, 3, 1},     {"THREE", 23, 11, 3},
      {"SMALL", 24, 9, 2},        {"ODDINT", 25, 1, 3},   {"PRICE", 26, 6, 6},
  };
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// Most significant byte first: 0x1234 appends 12 34. Higher bits of x are dropped.
inline void put16(std::vector<uint8_t>& v, unsigned x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x >> 16);
  put16(v, x & 0xFFFF);
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

}  // namespace lume_test
