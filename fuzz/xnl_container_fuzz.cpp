// Fuzzes the container decoders of the wire codec with arbitrary bytes. The
// first byte picks the container (field list, element list, filter list,
// vector, map, series or array); with its top bit set, the next byte gives the
// length of a set-definition block that is decoded first and handed to the
// field or element list decoder. The walker descends into nested payloads and
// decodes and formats every primitive. Inputs are exact copies, so the
// sanitizer sees any read past them.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "xnl_fuzz_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kFormats[] = {4, 5, 7, 8, 9, 10, LYNX_DT_ARRAY};
  if (size < 1) return 0;
  uint8_t pick = data[0];
  uint8_t format = kFormats[(pick & 0x7F) % sizeof kFormats];
  ++data;
  --size;
  if ((pick & 0x80) && (format == 4 || format == 5)) {
    if (size < 1) return 0;
    size_t blockLen = data[0] < size - 1 ? data[0] : size - 1;
    std::vector<char> block(data + 1, data + 1 + blockLen);
    std::vector<char> list(data + 1 + blockLen, data + size);
    XnlBuffer b{static_cast<uint32_t>(block.size()), block.data()};
    XnlBuffer l{static_cast<uint32_t>(list.size()), list.data()};
    xnlwalk::Result r;
    if (format == 4) {
      XnlLocalFieldListSetDb db{};  // its spans point into this run's block
      lynxDecodeFieldListSetDefinitionsDb(&db, &b);
      xnlwalk::walkFieldList(&l, &db, 0, &r);
    } else {
      XnlLocalElementListSetDb db{};
      lynxDecodeElementListSetDefinitionsDb(&db, &b);
      xnlwalk::walkElementList(&l, &db, 0, &r);
    }
    return 0;
  }
  std::vector<char> copy(data, data + size);
  XnlBuffer in{static_cast<uint32_t>(copy.size()), copy.data()};
  xnlwalk::Result r;
  xnlwalk::walkContainer(format, &in, 0, &r);
  return 0;
}
