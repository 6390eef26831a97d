// Fuzzes the harness's reader of a counter field in the records q is
// handed: the record is an exactly sized copy, so a read past it shows. The
// first byte chooses the field: a field id of a field list record or a name
// in a self-describing message record.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qhost/QHostFollow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kFields[] = {"SEQ", "32", "1", "BID", "S"};
  const std::string field = kFields[data[0] % 5];
  std::vector<char> record(data + 1, data + size);
  record.shrink_to_fit();
  int64_t value = 0;
  qmx::qhost::recordCounter(record.empty() ? nullptr : record.data(), record.size(), field, &value);
  qmx::qhost::Follower follow;
  follow.start(field, 1 + data[0] / 5 % 3);
  for (int i = 0; i < 3; ++i) follow.record("A", record.data(), record.size());
  return 0;
}
