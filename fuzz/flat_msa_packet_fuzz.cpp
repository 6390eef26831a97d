// Feeds received bytes as msa packets to the packet sink, both to a given
// channel and on a subject node with a wildcard subscription; a delivered
// message's data must lie within the packet.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bus/flat_api/Msa.h"

using namespace qmx::nox;

namespace {

const unsigned char* lo = nullptr;
const unsigned char* hi = nullptr;

void onMessage(const unsigned char*, void*, msa_message* m) {
  auto* d = static_cast<const unsigned char*>(m->data);
  if (d < lo || d + m->dataLength > hi) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void* node = msa_setup_for_fuzzing(onMessage, "A.*.C");
  std::vector<unsigned char> p(data, data + size);
  p.shrink_to_fit();
  lo = p.data();
  hi = p.data() + p.size();
  msa_packet_sink(p.data(), static_cast<unsigned>(p.size()), nullptr);
  msa_packet_sink(p.data(), static_cast<unsigned>(p.size()), node);
  return 0;
}
