// Fuzzes decompression with arbitrary bytes (a compressed dictionary as it
// comes from the bus): the size query, then decompression into a destination
// of the announced size (capped) and into a tiny one. Each destination is
// exactly sized so the sanitizer sees any write past it. Then compresses the
// input and checks that it comes back unchanged.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "busbase/NoxFlatApi.h"
#include "busmsg/msg/NoxCompress.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* src = reinterpret_cast<const char*>(data);
  const uint32_t n = static_cast<uint32_t>(size);

  uint32_t announced = 0;
  Nox_UnCompressSize(src, n, &announced);
  for (uint32_t capacity : {announced < (1u << 16) ? announced : (1u << 16), 3u}) {
    std::vector<char> out(capacity ? capacity : 1);
    uint32_t len = capacity;
    const int rc = Nox_UnCompress(out.data(), &len, src, n);
    if (len > capacity) abort();
    if (rc == NOX_OK && capacity == 3 && len > 3) abort();
  }

  std::vector<char> member(size + size / 100 + 64);
  uint32_t memberLen = static_cast<uint32_t>(member.size());
  if (Nox_Compress(member.data(), &memberLen, src, n) != NOX_OK) abort();
  std::vector<char> back(size ? size : 1);
  uint32_t backLen = n;
  if (Nox_UnCompress(back.data(), &backLen, member.data(), memberLen) != NOX_OK) abort();
  if (backLen != n || (n && memcmp(back.data(), data, n) != 0)) abort();
  return 0;
}
