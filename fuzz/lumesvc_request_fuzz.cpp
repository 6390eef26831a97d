// Feeds received bytes to lumesvc's reader of request packets (subscription
// and refresh requests): every item it accepts lies within the packet.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lumesvc/LumeSvc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> p(data, data + size);
  p.shrink_to_fit();
  lumesvc::Request r;
  if (lumesvc::ParseRequest(p.data(), p.size(), &r)) {
    for (const auto& i : r.items)
      if (i.subject.size() > 64) abort();
  }
  return 0;
}
