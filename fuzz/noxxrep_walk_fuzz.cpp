// Fuzzes the xrep record field reader with arbitrary bytes: byte 0 picks the
// record version (1 or 2), the rest is walked field by field; every accepted
// field's name and value bytes are touched and string lists are read out, so
// the sanitizer sees any read past the record.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "busmsg/msg/NoxDecode.h"

namespace {

unsigned sink;

void touch(const char* text, uint32_t length, void*) {
  for (uint32_t i = 0; i <= length; ++i) sink += static_cast<unsigned char>(text[i]);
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
    for (uint32_t i = 0; i < f.nameLength; ++i) sink += f.name[i];
    for (uint32_t i = 0; i < f.valueRoom; ++i) sink += f.value[i];
    if (f.type == noxraw::XREP_STRING)
      sink += static_cast<unsigned>(strlen(reinterpret_cast<const char*>(f.value)));
    if (f.type == noxraw::XREP_STRING_LIST &&
        !noxraw::forEachXRepString(f.value, f.valueRoom, touch, nullptr))
      abort();  // accepted fields hold their whole list
    pos = f.next;
  }
  // The name hashes over the input as a name.
  std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
  sink += noxraw::xrepNameHashV3(name.c_str()) + noxraw::xrepNameHashV4(name.c_str());
  return 0;
}
