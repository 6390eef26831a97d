// Fuzzes qzmsg_Conv of string sources into every destination type, with the
// text given both sized (an exact copy, no terminator) and NUL-terminated.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bus/client/qzprivate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> sized(data, data + size);
  std::string terminated(reinterpret_cast<const char*>(data), size);
  alignas(8) unsigned char out[64];
  for (int type : {3, 8, 9, 10, 11, 12, 13}) {
    for (uint32_t dsize : {1u, 2u, 3u, 4u, 8u, 16u, 64u}) {
      qzmsg_Conv(nullptr, type, dsize, out, QZMSG_STRING, static_cast<uint32_t>(sized.size()),
                 sized.data());
      qzmsg_Conv(nullptr, type, dsize, out, QZMSG_STRING, 0, terminated.c_str());
    }
  }
  // Other sources from the same bytes when their sizes allow.
  for (int type : {3, 9, 10, 11, 12, 13}) {
    qzmsg_Conv(nullptr, QZMSG_STRING, sizeof out, out, type,
               static_cast<uint32_t>(size > 16 ? 16 : size), sized.data());
  }
  return 0;
}
