// Fuzzes the headline permission parser with records as they come from the
// feed: byte 0 picks the room for PEs (0 to 255); the rest is the record,
// handed over with its length (no terminating NUL), so the sanitizer sees
// any read past the record or write past the room. A parse that succeeds
// must return sorted PEs within the room.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "connections/AdapterUtils/HeadlinePermParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int room = data[0];
  std::vector<unsigned char> record(data + 1, data + size);
  std::vector<unsigned long> pes(static_cast<size_t>(room));
  int count = -1;
  qmx::common::QMX_String error;
  qmx::sessionLayer::headlinePermParser parser;
  bool ok = parser.extractNewsFids(record.data(), pes.data(), &count, error, room,
                                   static_cast<long>(record.size()));
  if (ok) {
    if (count < 0 || count > room) abort();
    for (int i = 1; i < count; ++i) {
      if (static_cast<int32_t>(pes[i - 1]) > static_cast<int32_t>(pes[i])) abort();
    }
  } else if (count != 0 || error.length() == 0) {
    abort();
  }
  return 0;
}
