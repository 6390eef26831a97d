// Walks arbitrary bytes as a VOdad and as a KForm record against a
// dictionary of every bus type, decoding values, and runs the control-field
// removal over a copy.
#include <cstdint>
#include <cstring>
#include <vector>

#include "busmsg/lume/LumeRecord.h"
#include "lume_fuzz_dict.h"

using namespace qmx::nox;

namespace {

// Decodes entries from `pos` until the end or a refusal; every step must
// move forward and stay within the record.
void walk(const DataDictImpl& dict, const uint8_t* pos, const uint8_t* end, bool kform) {
  while (pos && pos < end) {
    lume::Entry e;
    const uint8_t* next = nullptr;
    int r = kform ? lume::decodeKFormEntry(dict, pos, end, true, e, next)
                  : lume::decodeVodadEntry(dict, pos, end, true, e, next);
    if (r != 0) {
      if (next) __builtin_trap();
      return;
    }
    if (!next || next <= pos || next > end) __builtin_trap();
    // A KForm text's data are its characters, after the length byte.
    uint32_t valueBytes = e.kind == lume::kValueText ? e.textLength : e.wireLength;
    if (e.data && e.data + valueBytes > end) __builtin_trap();
    pos = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NoxDataDict& d = lume_fuzz::dictionary();
  // Exact-size copies, so any read past the record is caught.
  std::vector<uint8_t> buf(data, data + size);
  const uint8_t* end = buf.data() + size;
  if (size >= 2) walk(*d.impl, buf.data() + 2, end, true);
  if (size >= 8) walk(*d.impl, buf.data() + 8, end, false);

  std::vector<char> copy(data, data + size);
  uint32_t n = d.RemoveLumeControls(copy.data(), static_cast<uint32_t>(size));
  if (n > size) __builtin_trap();
  if (size >= 2) {
    copy.assign(data, data + size);
    copy[0] = copy[1] = 0x7E;
    n = d.RemoveLumeKFormControls(copy.data(), static_cast<uint32_t>(size));
    if (n > size) __builtin_trap();
  }
  return 0;
}
