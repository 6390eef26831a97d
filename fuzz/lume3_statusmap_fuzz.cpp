// Fuzzes the "statusMap" configuration text: any bytes are a text the
// converter re-maps from. The rewritten text must itself apply to a fresh
// converter to the same map (it only names what changed), and the dump must
// only contain lines of the fixed form.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "connections/AdapterUtils/NOX_Converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  qmx::sessionLayer::NOX_Converter conv;
  qmx::common::QMX_String map(text.c_str());
  conv.setStatusMap(map);
  qmx::sessionLayer::NOX_Converter again;
  qmx::common::QMX_String copy(map);
  again.setStatusMap(copy);
  for (int32_t s = -2; s < 300; ++s) {
    int32_t a = 0, b = 0;
    conv.convertRecStatus2QMX_State(s, a, true);
    again.convertRecStatus2QMX_State(s, b, true);
    if (a != b || a < 1 || a > 5) abort();
  }
  qmx::common::QMX_String dump;
  conv.dumpStatusMap(dump, false);
  if (dump.length() > 0 && strncmp(dump.c_str(), "Status: ", 8) != 0) abort();
  return 0;
}
