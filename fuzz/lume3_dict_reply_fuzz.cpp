// Fuzzes the dictionary reply a LUME3 connection installs: the bytes are the
// reply; they are unpacked within their length and, when they unpack,
// installed as the process dictionary.
#include <stdint.h>

#include "adapters/lume3/LUME3_Connection.h"
#include "common/Event/Buffer.h"

using qmx::sessionLayer::LUME3_ConnectionImpl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  qmx::common::Buffer bytes(data, static_cast<int>(size));
  LUME3_ConnectionImpl::unpackDictionary(bytes, true);
  return 0;
}
