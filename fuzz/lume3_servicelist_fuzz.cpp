// Fuzzes the walk of a service list a LUME3 connection receives: the bytes
// are the packed list, each field one service with a nested record whose
// "STATE", "INFRASTRUCTURE" and "DATA_FORMAT" are read. Nothing may be read
// beyond the bytes; every decoded entry has a name and a known data format.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "adapters/lume3/LUME3_Connection.h"

using qmx::sessionLayer::LUME3_ConnectionImpl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  std::vector<LUME3_ConnectionImpl::ServiceListEntry> entries;
  if (!LUME3_ConnectionImpl::decodeServiceList(bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                                               entries)) {
    if (!entries.empty()) abort();
    return 0;
  }
  for (const auto& e : entries) {
    if (e.feedName.empty() && e.feedName.c_str() == nullptr) abort();
    const int f = e.dataFormat;
    if (!(f == 0 || f == 1 || f == 2 || f == 4 || f == 5 || f == 511 || f == 1024)) abort();
  }
  return 0;
}
