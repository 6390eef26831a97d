// Fuzzes every read of a received bus message: the field decoder, finding
// and reading fields by plain and dotted names, both walks and the printer. The input is the
// message itself; its size word is set to the input's length so the buffer is exactly what the
// message claims and the sanitizer sees any read past it.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bus/client/qzprivate.h"

namespace {

unsigned sink;

int walkCb(qz_SessionHandle, const char* name, int type, uint32_t size, const void* data, void*) {
  if (name) sink += static_cast<unsigned>(strlen(name));
  if (data && type != QZMSG_BADDATA)
    for (uint32_t i = 0; i < size && i < 64; i++)
      sink += static_cast<const unsigned char*>(data)[i];
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 1 << 20) return 0;
  std::vector<unsigned char> m(data, data + size);
  qz_set_u32(m.data(), static_cast<uint32_t>(size));
  const unsigned char* end = m.data() + size;
  for (const unsigned char* p = m.data() + 8; p < end;) {
    const void* next;
    uint32_t fieldSize;
    const void* d;
    if (_qzmsg_fieldDecode(p, end, &next, nullptr, nullptr, nullptr, &fieldSize, &d) != 0) break;
    if (static_cast<const unsigned char*>(next) <= p) __builtin_trap();
    p = static_cast<const unsigned char*>(next);
  }
  alignas(8) unsigned char area[16];
  int type;
  uint32_t fs;
  const void* fd;
  for (const char* name :
       {"a", "sub", "data", "mtype", "a.b", "data.error", "data.ipaddr", "x.y.z"}) {
    qzmsg_FindField(m.data(), name, &type, &fs, &fd);
    qzmsg_GetField(area, m.data(), name, &type, &fs, &fd);
    if (_qzmsgl_Get(area, m.data(), name, &type, &fs, &fd) == 0 &&
        !(type == QZMSG_STRING && fs == 0)) {
      char text[64];
      qzmsg_Conv(nullptr, QZMSG_STRING, sizeof text, text, type, fs, fd);
    }
    int32_t v;
    qzmsg_GetConv(nullptr, m.data(), name, QZMSG_INT, 4, &v);
  }
  qzmsg_IterateFields(nullptr, m.data(), nullptr, walkCb, nullptr, nullptr);
  qzmsg_Apply(nullptr, m.data(), nullptr, walkCb, nullptr, nullptr);
  qzmsg_Apply(nullptr, m.data(), "a", walkCb, nullptr, nullptr);
  FILE* devnull = fopen("/dev/null", "w");
  if (devnull) {
    qzmsg_Print(nullptr, m.data(), devnull);
    fclose(devnull);
  }
  return 0;
}
