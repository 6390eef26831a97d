// Fuzzes the IForm record decoder: walks with and without values, the size
// probe and the listing, under a client dictionary whose FID words are one
// byte (byte 0 of the input even) or two bytes (odd), holding every value
// class.
//
// Input: byte 0 selects the dictionary; the rest is the record.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "busmsg/iform/IFormDecoder.h"
#include "busmsg/iform/IFormDictionary.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace {

// Tables of a client map of `n` compact FIDs cycling through every class;
// every seventh a tick field.
std::vector<uint8_t> mapImage(uint32_t n, uint8_t flag) {
  static const uint16_t kTypes[] = {1, 2, 3, 11, 8, 10, 16, 17, 14, 0, 12, 25, 6};
  static const uint16_t kSizes[] = {4, 20, 1, 5, 4, 8, 2, 2, 8, 0, 0, 3, 300};
  FidMap m;
  m.size = n;
  m.flag = flag;
  m.mpos = 100;
  for (uint32_t i = 0; i < n; ++i) {
    m.types.push_back(kTypes[i % 13]);
    m.sizes.push_back(kSizes[i % 13]);
    m.sfids.push_back(static_cast<uint16_t>(i * 7));
    m.hints.push_back(i % 2 ? 260 : 259);
    m.names.push_back("F" + std::to_string(i));
    if (i % 7 == 1) m.ticks.push_back(static_cast<uint16_t>(i));
  }
  m.tick_count = static_cast<uint32_t>(m.ticks.size());
  m.packFidMap();
  return m.packed_image;
}

struct Dicts {
  Dicts() {
    NoxOutput.outFile = fopen("/dev/null", "w");
    small = mapImage(40, 0);
    large = mapImage(200, 1);
  }
  std::vector<uint8_t> small, large;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Dicts dicts;
  if (size < 1) return 0;
  static int current = -1;
  if (current != data[0] % 2) {
    current = data[0] % 2;
    const std::vector<uint8_t>& map = current ? dicts.large : dicts.small;
    IFormDictionary::destroySingleton();
    FidMap::destroySingleton();
    if (!IFormDictionary::GetClientDictionary(map.data(), static_cast<uint32_t>(map.size())))
      abort();
  }

  std::vector<uint8_t> record(data + 1, data + size);
  const uint8_t* buf = record.empty() ? nullptr : record.data();
  const uint32_t len = static_cast<uint32_t>(record.size());
  IFormDecoder d;
  if (d.IFormUnpack(buf, len) == iform_ok) {
    IFormField f;
    for (bool decode : {true, false}) {
      for (IForm_Err e = d.First(f, decode); e == iform_ok; e = d.Next(f, decode)) {
        if (f.raw && (f.raw < buf || f.raw + f.raw_length > buf + len)) abort();
        if (f.HasBuffer() && f.length > 0) {
          volatile char c = f.value.buf[f.length - 1];
          (void)c;
        }
      }
    }
    uint32_t total = 0;
    if (d.IFormUnpack(buf, len) == iform_ok && d.GetMessageSize(total) == iform_ok && total > len)
      abort();
    if (d.IFormUnpack(buf, len) == iform_ok) d.PrintData();
  }
  uint32_t total = 0;
  GetWireIFormSize(buf, len, total);
  // Single fields anywhere in the record.
  for (uint32_t at = 0; at < len; ++at) {
    IFormField f;
    uint32_t used = 0;
    if (IFormDecoder::DecodeField(buf + at, len - at, f, used, true) == iform_ok && used > len - at)
      abort();
  }
  return 0;
}
