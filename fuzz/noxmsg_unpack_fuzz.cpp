// Fuzzes the native message decoder with received bytes: the buffer is
// unpacked with its length known, every field is walked (nested messages
// too, to a bounded depth), and every value is touched; the first byte
// chooses whether names only are decoded and whether the standalone field
// decoder sees the bytes instead.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "busmsg/msg/NoxMsg.h"

using namespace qmx::nox;

static unsigned touch(const NoxMsg_oneval& v) {
  unsigned sum = 0;
  switch (v.type) {
    case NOXMSG_STRING:
    case NOXMSG_OPAQUE:
    case NOXMSG_PARTIAL:
    case NOXMSG_ARRAY:
      if (v.val.ptr)
        for (uint32_t i = 0; i < v.size; ++i) sum += static_cast<uint8_t>(v.val.ptr[i]);
      break;
    default:
      for (uint8_t b : v.val.bytes) sum += b;
      break;
  }
  return sum;
}

static unsigned walk(NoxMsg* msg, int depth, bool namesOnly) {
  unsigned sum = 0;
  NoxField f;
  f.names_only = namesOnly;
  int steps = 0;
  for (NoxErr e = f.First(msg); e.ok(); e = f.Next()) {
    if (++steps > 100000) abort();  // the walk must always move forward
    if (f.name) sum += static_cast<unsigned>(strlen(f.name));
    sum += touch(f.value) + f.NumEntries() + f.Offset();
    if (f.hint.type != NOXMSG_TYPE_RECOGNISE) sum += touch(f.hint);
    if (f.value.type == NOXMSG_MESSAGE && f.value.val.msg && depth < 8)
      sum += walk(f.value.val.msg, depth + 1, namesOnly);
  }
  return sum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  // Exactly sized, so the sanitizer sees any read past the received bytes.
  std::vector<char> buf(data + 1, data + size);
  buf.shrink_to_fit();
  char* bytes = buf.empty() ? nullptr : buf.data();
  volatile unsigned sink = 0;
  if (mode & 2) {
    NoxField f;
    f.names_only = mode & 1;
    if (f.UnPack(bytes, static_cast<uint32_t>(buf.size())).ok()) sink += touch(f.value);
    return 0;
  }
  if (buf.size() < NOXMSG_HEADER_SIZE) return 0;
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(buf.size());
  if (msg.UnPack(nullptr, nullptr, bytes).ok()) sink += walk(&msg, 0, mode & 1);
  (void)sink;
  return 0;
}
