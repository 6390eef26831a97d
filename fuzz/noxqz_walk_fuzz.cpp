// Fuzzes the bus (Qz) message field reader with arbitrary bytes as they come
// off the bus: walks every field of the buffer, descends into nested messages,
// and touches every byte each accepted field claims, so the sanitizer sees any
// read past the buffer. The buffer is an exact copy, so nothing past it is
// addressable.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bus/NoxBusFormat.h"
#include "busmsg/msg/NoxDecode.h"

namespace {

unsigned sink;

void walk(const unsigned char* pos, const unsigned char* end, int depth) {
  noxraw::QzField f;
  int fields = 0;
  while (pos < end && noxraw::readQzField(pos, end, &f)) {
    if (f.next <= pos || f.next > end) abort();
    if (f.name != nullptr)
      sink += static_cast<unsigned>(strlen(reinterpret_cast<const char*>(f.name)));
    for (uint32_t i = 0; i < f.size; ++i) sink += f.data[i];
    uint64_t u;
    int64_t s;
    noxraw::readBeUnsigned(f.data, f.size, &u);
    noxraw::readBeSigned(f.data, f.size, &s);
    // A nested message: its own header, then fields.
    if (f.busType == NOX_BUS_MESSAGE && depth < 8 && f.size >= NOX_BUS_HEADER_SIZE)
      walk(f.data + NOX_BUS_HEADER_SIZE, f.data + f.size, depth + 1);
    pos = f.next;
    if (++fields > 1 << 20) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> buf(data, data + size);
  walk(buf.data(), buf.data() + buf.size(), 0);
  return 0;
}
