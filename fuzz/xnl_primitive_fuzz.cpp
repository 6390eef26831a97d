// Fuzzes the primitive decoders: the first byte is a type number, the rest
// one encoded value. The value decoder, the text formatter (with a roomy, an
// exact and a tiny text buffer) and the type's entry decoder all run over an
// exact copy. A value that decodes re-encodes through its entry encoder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "wire/Data/xnl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t type = data[0];
  std::vector<char> copy(data + 1, data + size);
  XnlBuffer in{static_cast<uint32_t>(copy.size()), copy.data()};
  union {
    int64_t i;
    double d;
    XnlReal r;
    XnlDateTime dt;
    XnlQos q;
    XnlState s;
    XnlBuffer b;
    char pad[64];
  } value;
  memset(&value, 0, sizeof value);
  int rc = lynxDecodeData(&in, type, &value);
  if (rc >= 0 && type < LYNX_DT_INT32_1 && type != LYNX_DT_ARRAY) {
    char out[1 << 17];
    XnlEncIterator it{};
    XnlBuffer o{sizeof out, out};
    it.buffer = &o;
    it.curPos = out;
    it.endPos = out + sizeof out;
    lynxSetEncodeItem(&it, type, &value);
  }
  for (uint32_t room : {0u, 3u, 12u, 64u, 70000u}) {
    std::vector<char> text(room ? room : 1);
    XnlBuffer t{room, text.data()};
    int r = lynxDataToString(&t, type, &in);
    if (r >= 0 && t.length > room) abort();
  }
  if (type <= LYNX_DT_MAX_DEFINED && _lynxDataTypeInfo[type].entryDecoder) {
    XnlDecIterator d{};
    d.curPos = copy.data();
    d.endPos = copy.data() + copy.size();
    XnlBuffer span;
    while (d.curPos < d.endPos && _lynxDataTypeInfo[type].entryDecoder(&d, &span) == 0)
      for (uint32_t k = 0; k < span.length; ++k) (void)span.data[k];
  }
  return 0;
}
