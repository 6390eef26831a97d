// Feeds arbitrary bytes to the downloaded enumeration-dictionary parser, on
// top of a fixed field dictionary whose fields (positive and negative FIDs,
// two entries for one slot) the tables can name; what it accepts is loaded
// by the runtime's dictionary loader and every field's texts looked up.
#include <stdint.h>

#include <string>

#include "adapters/pexed/PEXED_DictParser.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/tline/TlineDict.h"

using qmx::common::QMX_String;
using qmx::nox::NoxMsg;
using qmx::nox::NoxTlineDict;
using qmx::sessionLayer::PEXED_DictParser;

namespace {

// All the bytes: set() drops one trailing NUL of the length it is given.
QMX_String bytesOf(const uint8_t* data, size_t size) {
  QMX_String s;
  if (size == 0) return s;
  std::string b(reinterpret_cast<const char*>(data), size);
  b.push_back('\0');
  s.set(b.data(), static_cast<unsigned>(b.size()), true);
  return s;
}

// Version 10: FIDs 1, 4, 15, 4 again and -2, each "ENUMERATED" of length 3.
const uint8_t kFields[] = {10,   0,    5,                //
                           0,    1,    3, 0, 6, 1, 'A',  //
                           0,    4,    3, 0, 6, 1, 'B',  //
                           0,    15,   3, 0, 6, 1, 'C',  //
                           0,    4,    3, 0, 6, 1, 'D',  //
                           0xFF, 0xFE, 3, 0, 6, 1, 'E'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PEXED_DictParser parser;
  NoxMsg msg;
  const QMX_String fields = bytesOf(kFields, sizeof kFields);
  if (parser.parseAppendixA(&fields, &msg) != 1) __builtin_trap();
  const QMX_String enums = bytesOf(data, size);
  if (parser.parseEnumFile(&enums, &msg) != 1) return 0;
  uint32_t positions = 0;
  msg.Get("NUM_ENUM_VALS", positions);
  if (positions > 4096) return 0;  // wide ranges cost the loader time, not coverage
  NoxTlineDict dict;
  if (dict.UnPackTlineDictionary(&msg) != qmx::nox::NoxMsg_OK) return 0;
  for (int32_t fid : {1, 4, 15, -2}) {
    const qmx::nox::NoxMsg_tline* e = dict.Fid2Tline(fid);
    if (e == nullptr) continue;
    for (int32_t v = -1; v < 10; ++v) dict.EnumIndex2Value(e, v);
  }
  return 0;
}
