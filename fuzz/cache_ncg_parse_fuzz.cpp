// Feeds arbitrary text to the Tline parsers of the Tline-to-VOdad
// conversion: the price parser over every length up to 255, the date
// converter and the time check for short and long fields.
#include <stdint.h>

#include <string>

#include "bus/cache/NoxNCGParse.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the given length shows.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const unsigned char length = static_cast<unsigned char>(size > 255 ? 255 : size);
  double value = 0;
  uint8_t hint = 0;
  ParseTlinePrice(text.data(), length, value, hint);
  char out[9];
  ConvertTlineDate(out, text.data(), static_cast<uint32_t>(size));
  for (uint32_t fieldSize : {6u, 9u}) {
    const char* t = text.data();
    uint32_t n = static_cast<uint32_t>(size);
    char scratch[9];
    check_tline_time(n, fieldSize, t, scratch);
  }
  return 0;
}
