// Fuzzes the light reader of received native packets (IntNoxField): every
// field, hint and simple unsigned scalar is read from an exactly sized copy
// of the bytes, and each value read is touched, so any read past the packet
// shows. The first byte chooses the reader.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "busmsg/msg/NoxMsg.h"

using namespace qmx::nox;

static unsigned touch(const char* p, uint32_t n) {
  unsigned sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += static_cast<uint8_t>(p[i]);
  return sum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<char> buf(data + 1, data + size);
  buf.shrink_to_fit();
  IntNoxMsg in;
  in.data = in.pos = buf.empty() ? nullptr : buf.data();
  in.end = in.pos ? in.pos + buf.size() : nullptr;
  in.length = static_cast<uint32_t>(buf.size());
  volatile unsigned sink = 0;
  IntNoxField f;
  for (int steps = 0; steps < 100000; ++steps) {
    const char* before = in.pos;
    if (mode & 1) {
      if (!f.getNextSimpleUScalar(in)) break;
      sink += touch(f.value, f.size);
      if (f.name) sink += touch(f.name, f.name_length);
      in.pos += f.size;
    } else {
      if (!f.getNextField(in)) break;
      sink += touch(f.value, f.size);
      if (f.name) sink += touch(f.name, f.name_length);
      if ((f.flags & NOXMSG_FLAG_HINT) && f.getHint(in) && f.value) sink += touch(f.value, f.size);
    }
    if (in.pos <= before) abort();  // every successful read moves forward
    if (in.pos > in.end) abort();
  }
  (void)sink;
  return 0;
}
