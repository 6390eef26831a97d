// Fuzzes the bus (Qz) message walker with arbitrary bytes as they come off
// the bus. The raw field reader walks the bytes, descending into nested
// messages and touching every byte each accepted field claims; then the same
// bytes, behind a bus message header, are received by a NoxMsg and walked
// with the field cursor. Buffers are exact copies, so the sanitizer sees any
// read past them.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "busbase/NoxBusFormat.h"
#include "busmsg/qz/NoxQzWalk.h"
#include "foundation/Plat/ByteOrder.h"
#include "noxwalk_fuzz_util.h"

using namespace qmx::nox;

namespace {

unsigned rawSink;

void walk(const unsigned char* pos, const unsigned char* end, int depth) {
  noxraw::QzField f;
  int fields = 0;
  while (pos < end && noxraw::readQzField(pos, end, &f)) {
    if (f.next <= pos || f.next > end) abort();
    if (f.name != nullptr)
      rawSink += static_cast<unsigned>(strlen(reinterpret_cast<const char*>(f.name)));
    for (uint32_t i = 0; i < f.size; ++i) rawSink += f.data[i];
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

  // The same fields as a received bus message (plain, or carrying a form
  // when the first field is named so).
  std::vector<uint8_t> msg(8 + size);
  const uint32_t total = static_cast<uint32_t>(msg.size());
  qmx::support::storeBe32(msg.data(), total);
  const uint8_t mark[4] = {0x99, 0x55, 0xEE, 0xAA};
  memcpy(msg.data() + 4, mark, 4);
  if (size) memcpy(msg.data() + 8, data, size);
  noxwalk_fuzz::unpackAndWalk(msg.data(), msg.size(), NOXMSG_TYPE_RECOGNISE);
  return 0;
}
