// The blocks a peer sends inside message data: access conditions,
// criteria items, criteria information and source tables. The first four
// bytes are the count the message announces; the rest is the data.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pex/PexPeerData.h"

namespace {

volatile uint32_t g_sink;

bool touch(void*, const char* name, uint8_t format, uint8_t status) {
  g_sink = g_sink + static_cast<uint32_t>(strlen(name)) + format + status;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 65535) return 0;
  PEXMsg m{};
  m.number_of_items = pex_get32(data);
  // The data in a buffer of its own, so reading past it is caught.
  int len = static_cast<int>(size - 4);
  char* copy = static_cast<char*>(malloc(len > 0 ? len : 1));
  memcpy(copy, data + 4, len);
  m.data = copy;
  m.data_len = m.data_size = len;

  PEX_AC_ENTRY* acs = nullptr;
  uint32_t* values = nullptr;
  int count = 0;
  if (pex_parse_acs(&m, &acs, &values, &count)) {
    for (int i = 0; i < count; ++i) {
      g_sink = g_sink + static_cast<uint32_t>(strlen(acs[i].Service)) + acs[i].Operator;
      for (int k = 0; k < acs[i].ValueCount; ++k) g_sink = g_sink + acs[i].Values[k];
    }
    free(acs);
    free(values);
  }
  const char** items = nullptr;
  char* store = nullptr;
  if (pex_parse_criteria_items(&m, &items, &store, &count)) {
    for (int i = 0; i < count; ++i) g_sink = g_sink + static_cast<uint32_t>(strlen(items[i]));
    free(items);
    free(store);
  }
  PEX_CRITERIA_INFO_BLOCK* blocks = nullptr;
  char* texts = nullptr;
  if (pex_parse_criteria_info(&m, &blocks, &texts, &count) == 0) {
    for (int i = 0; i < count; ++i)
      g_sink = g_sink + blocks[i].Code + static_cast<uint32_t>(blocks[i].Value) +
               (blocks[i].Text != nullptr ? static_cast<uint32_t>(strlen(blocks[i].Text)) : 0);
    free(blocks);
    free(texts);
  }
  pex_walk_source_table(reinterpret_cast<const uint8_t*>(copy), len, touch, nullptr);
  free(copy);
  return 0;
}
