// Feeds arbitrary bytes to the downloaded-dictionary parsers: the first byte
// picks the parser's switches, the next two the length of the field
// dictionary, the rest is the enumeration dictionary. Whatever they accept
// is loaded by the runtime's dictionary loader (short and extended) and
// looked up entry by entry.
#include <stdint.h>
#include <stdio.h>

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

void exercise(NoxTlineDict& d) {
  qmx::nox::TlineDictImpl* impl = d.Impl();
  if (impl->tlines == nullptr) return;
  for (uint32_t slot = 0; slot <= impl->num_fids; ++slot) {
    const int32_t fid = impl->FidOfSlot(slot);
    qmx::nox::NoxMsg_tline* e = d.Fid2Tline(fid);
    d.Fid2Textra(fid);
    if (e == nullptr) continue;
    for (int32_t v = -1; v < 4; ++v) d.EnumIndex2Value(e, v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  PEXED_DictParser parser;
  parser._downloadFullDataDict = (data[0] & 1) != 0;
  parser._appendixVersion = (data[0] & 2) != 0 ? 11 : 0;
  size_t split = (static_cast<size_t>(data[1]) << 8) | data[2];
  data += 3;
  size -= 3;
  if (split > size) split = size;
  const QMX_String appendix = bytesOf(data, split);
  const QMX_String enums = bytesOf(data + split, size - split);

  NoxMsg msg;
  if (parser.parseAppendixA(&appendix, &msg) != 1) return 0;
  parser.parseEnumFile(&enums, &msg);
  // Wide value ranges cost the loader time, not coverage (the loader has a
  // target of its own): keep the runs quick.
  uint32_t positions = 0;
  msg.Get("NUM_ENUM_VALS", positions);
  if (positions > 4096) return 0;
  NoxTlineDict v1;
  if (v1.UnPackTlineDictionary(&msg) == qmx::nox::NoxMsg_OK) exercise(v1);
  NoxTlineDict v2;
  if (v2.UnPackTlineDictionary2(&msg) == qmx::nox::NoxMsg_OK) exercise(v2);
  return 0;
}
