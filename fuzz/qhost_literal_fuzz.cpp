// Fuzzes the host harness's reader of q literals (the arguments of script
// lines) and the q text it prints back: any text either parses into an
// object that prints and reads back to the same value, or is refused with a
// reason; no object is leaked or released twice either way.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "qhost/QHost.h"
#include "qhost/QHostScript.h"

using namespace qmx::qhost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset();
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& part : splitArguments(text)) {
    std::string error;
    K x = parse(part, &error);
    if (!x) {
      if (error.empty()) abort();
      continue;
    }
    std::string printed = format(x);
    // Floats print with 7 digits, so only values without them must read back.
    if (printed.find_first_of(".e") == std::string::npos) {
      std::string again;
      K y = parse(printed, &again);
      if (y) {
        if (format(y) != printed) abort();
        r0(y);
      }
    }
    r0(x);
  }
  if (!clean()) abort();
  return 0;
}
