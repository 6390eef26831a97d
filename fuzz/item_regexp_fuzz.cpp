// Fuzzes the item pattern compiler and matcher: the input up to its first
// NUL is the pattern (as a configuration file gives it), the rest an item
// name to match.
#include <stdint.h>
#include <string.h>

#include <string>

#include "connections/AdapterUtils/ItemRegexp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;  // item patterns are short; keeps backtracking bounded
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string pattern = all.substr(0, nul);
  std::string item = nul == std::string::npos ? std::string() : all.substr(nul + 1);
  std::string why;
  auto re = qmx::sessionLayer::ItemRegexp::compile(pattern.c_str(), &why);
  if (re) re->match(item.c_str());
  return 0;
}
