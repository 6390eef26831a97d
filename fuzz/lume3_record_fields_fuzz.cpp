// Fuzzes the LUME3 item driver's readers of a received record: the new name
// of a rename ("ROW_1") and the permission field's PE numbers. Byte 0 picks
// the permission field's name; the rest is the packed record. Nothing may be
// read beyond the record; the name fits the caller's buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "adapters/lume3/LUME3_MarketDataSubDrvr.h"

using qmx::sessionLayer::LUME3_MarketDataSubDrvr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const fields[] = {"PROD_PERM", "ROW_1", "PERM", ""};
  const char* field = fields[data[0] % 4];
  std::vector<unsigned char> record(data + 1, data + size);
  const unsigned char* bytes = record.empty() ? nullptr : record.data();
  char name[80];
  memset(name, 'x', sizeof name);
  const char* got = LUME3_MarketDataSubDrvr::getRenameItemFromMessage(
      bytes, static_cast<long>(record.size()), name, sizeof name);
  if (got != nullptr && (got != name || strnlen(name, sizeof name) >= sizeof name)) abort();
  qmx::common::QMX_Vector<unsigned long> pes;
  LUME3_MarketDataSubDrvr::readPermissionField(bytes, static_cast<long>(record.size()), field, pes);
  if (pes.size() > record.size() / 4 + 1) abort();
  return 0;
}
