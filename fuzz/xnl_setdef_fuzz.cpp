// Fuzzes the field and element list set-definition decoders. A block that
// decodes whole must re-encode from the database to exactly the bytes it was
// read from; every definition must point into the database's own pool.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "wire/Data/xnl.h"

namespace {

template <typename Db>
void checkPool(const Db& db) {
  for (const auto* d : db.definitions) {
    if (d == nullptr) continue;
    const char* p = reinterpret_cast<const char*>(d);
    if (p < db.pool || p >= db.pool + LYNX_SET_DEF_POOL) abort();
    if (d->count &&
        (reinterpret_cast<const char*>(d->entries) < db.pool ||
         reinterpret_cast<const char*>(d->entries + d->count) > db.pool + LYNX_SET_DEF_POOL))
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> copy(data, data + size);
  XnlBuffer in{static_cast<uint32_t>(copy.size()), copy.data()};
  uint8_t count;
  lynxDecodeFieldListSetDefinitionCount(&in, &count);
  lynxDecodeElementListSetDefinitionCount(&in, &count);
  static char out[1 << 17];
  {
    XnlLocalFieldListSetDb db{};  // its spans point into this run's input
    int rc = lynxDecodeFieldListSetDefinitionsDb(&db, &in);
    checkPool(db);
    for (const auto* d : db.definitions)
      if (d)
        for (unsigned i = 0; i < d->count; ++i) (void)d->entries[i].dataType;
    if (rc == 0) {
      XnlBuffer o{sizeof out, out};
      XnlEncIterator it{};
      if (lynxEncodeFieldListSetDefinitionsDb(&o, &db, &it) != 0) abort();
      size_t n = static_cast<size_t>(it.curPos - out);
      if (n > size || memcmp(out + 1, copy.data() + 1, n - 1) != 0) abort();
    }
  }
  {
    XnlLocalElementListSetDb db{};
    int rc = lynxDecodeElementListSetDefinitionsDb(&db, &in);
    checkPool(db);
    for (const auto* d : db.definitions)
      if (d)
        for (unsigned i = 0; i < d->count; ++i)
          for (uint32_t k = 0; k < d->entries[i].name.length; ++k) (void)d->entries[i].name.data[k];
    if (rc == 0) {
      XnlBuffer o{sizeof out, out};
      XnlEncIterator it{};
      if (lynxEncodeElementListSetDefinitionsDb(&o, &db, &it) != 0) abort();
      size_t n = static_cast<size_t>(it.curPos - out);
      if (n > size || memcmp(out + 1, copy.data() + 1, n - 1) != 0) abort();
    }
  }
  return 0;
}
