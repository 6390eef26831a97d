// Fuzzes the simulated server's decoder of what sinks of the older
// big-endian form send: a buffer of compact messages walked as the server
// walks it, each decoded with and without an insert in progress, every
// decoded field touched.
//
// Input: byte 0 bit 0 starts with an insert in progress; the rest is the
// transport buffer.
#include <stddef.h>
#include <stdint.h>

#include "pexsim/PexSimBe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool continuation = (data[0] & 1) != 0;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  volatile size_t sink = 0;
  while (n > 0) {
    qmx::pexsim::PexSimBeRequest m;
    int len = qmx::pexsim::pexsimBeDecode(p, n, continuation, &m);
    if (len < 0) break;
    if (len < 5 || static_cast<size_t>(len) > n) __builtin_trap();
    sink = sink + m.code + m.service + m.id + m.type + m.option + m.name.size() + m.data.size();
    for (char c : m.name) sink = sink + static_cast<unsigned char>(c);
    for (char c : m.data) sink = sink + static_cast<unsigned char>(c);
    continuation = m.code == 24 && m.more;
    p += len;
    n -= static_cast<size_t>(len);
  }
  return 0;
}
