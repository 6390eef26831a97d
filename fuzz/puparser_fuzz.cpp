// Walks every partial update of a fuzzed page record, as a reader of page
// data does: presence test, then one extraction per update.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/Nuvis/PartialUpdateParser.h"

using qmx::common::PartialUpdateParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  unsigned length = static_cast<unsigned>(size);
  if (!PartialUpdateParser::puparserHasPartialUpdate(0, text, length)) return 0;

  unsigned start = 0;
  while (start + 1 < length && !PartialUpdateParser::puparserIsCSI(text + start)) ++start;
  if (start + 1 >= length) return 0;

  for (int updates = 0; updates < 1000; ++updates) {
    char* out = new char[length - start + 1];
    char error[PartialUpdateParser::kErrorTextSize];
    short offset = 0;
    short next =
        PartialUpdateParser::puparserGetPartialUpdate(start, text, length, &offset, &out, error);
    if (next >= 0) {
      // Touch the whole expanded text.
      volatile size_t n = strlen(out);
      (void)n;
      if (offset < 0) __builtin_trap();
    } else if (offset != 0 || strnlen(error, sizeof error) == sizeof error) {
      __builtin_trap();
    }
    delete[] out;
    if (next <= 0) break;
    if (static_cast<unsigned>(next) <= start) __builtin_trap();  // must move forward
    start = static_cast<unsigned>(next);
  }
  return 0;
}
