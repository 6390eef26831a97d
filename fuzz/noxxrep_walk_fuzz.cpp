// Fuzzes the xrep record walker with arbitrary bytes: byte 0 picks the record
// version (1 or 2), the rest is walked field by field with the raw reader
// (every accepted field's name and value bytes touched, string lists read
// out), then received behind an xrep header by a NoxMsg and walked with the
// field cursor, so the sanitizer sees any read past the record.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "busmsg/xrep/NoxXRepWalk.h"
#include "foundation/Plat/ByteOrder.h"
#include "noxwalk_fuzz_util.h"

using namespace qmx::nox;

namespace {

unsigned rawSink;

void touch(const char* text, uint32_t length, void*) {
  for (uint32_t i = 0; i <= length; ++i) rawSink += static_cast<unsigned char>(text[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int version = (data[0] & 1) ? 1 : 2;
  std::vector<unsigned char> buf(data + 1, data + size);
  const unsigned char* pos = buf.data();
  const unsigned char* end = pos + buf.size();
  noxraw::XRepField f;
  while (pos < end && noxraw::readXRepField(pos, end, version, &f)) {
    if (f.next <= pos || f.next > end) abort();
    for (uint32_t i = 0; i < f.nameLength; ++i) rawSink += f.name[i];
    for (uint32_t i = 0; i < f.valueRoom; ++i) rawSink += f.value[i];
    if (f.type == noxraw::XREP_STRING)
      rawSink += static_cast<unsigned>(strlen(reinterpret_cast<const char*>(f.value)));
    if (f.type == noxraw::XREP_STRING_LIST &&
        !noxraw::forEachXRepString(f.value, f.valueRoom, touch, nullptr))
      abort();  // accepted fields hold their whole list
    pos = f.next;
  }
  // The same fields as a received record.
  std::vector<uint8_t> rec(24 + buf.size(), 0);
  const uint32_t total = static_cast<uint32_t>(rec.size());
  rec[2] = 0x30;
  rec[3] = 0x39;
  rec[7] = version == 1 ? 1 : 0;
  qmx::support::storeBe32(&rec[12], total);
  if (!buf.empty()) memcpy(rec.data() + 24, buf.data(), buf.size());
  noxwalk_fuzz::unpackAndWalk(rec.data(), rec.size(), NOXMSG_TYPE_RECOGNISE);

  // The name hashes over the input as a name.
  std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
  rawSink += noxraw::xrepNameHashV3(name.c_str()) + noxraw::xrepNameHashV4(name.c_str());
  return 0;
}
