// Fuzzes the entitlement daemon's reading of a connection: the bytes a
// client sends are taken apart into WIPC frames and each entitlement frame
// inside is answered, as the server does, with every length checked.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "voskd/VoskdServer.h"

using namespace qmx::voskd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const VoskdConfig config = [] {
    VoskdConfig c;
    c.image = Bytes(70000, 0x5a);  // two fragments
    c.fragments = voskdFragmentsFor(c.image);
    ProfileSpec p;
    p.entries = {{"IDN", {1, 2}}};
    c.users["demo"].profiles = {p};
    c.users["guest"].deny = true;
    return c;
  }();
  Bytes in(data, data + size);
  for (;;) {
    const size_t before = in.size();
    Bytes f;
    int got = voskdTakeFrame(in, &f);
    if (got <= 0) break;
    if (in.size() >= before || f.size() + 10 > before - in.size()) abort();
    std::string line;
    for (const Bytes& out : voskdAnswer(config, f, &line))
      if (out.size() < 12 || out.size() > 65536) abort();
  }
  return 0;
}
