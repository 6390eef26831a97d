// Fuzzes received group images: the bytes are applied as a first image and
// then as an update to a group of a private database, and the group is then
// enumerated and written as text.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "bus/entitlement/Group.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> buf(data, data + size);
  buf.shrink_to_fit();
  _Group_Instance_struct* g = nullptr;
  if (Group_Initialize(&g, GROUP_PROP_PRIVATE, 1, 0) != GROUP_OK) return 0;
  _Group_MonitorHandle_struct* m = nullptr;
  if (Group_Monitor(g, &m, nullptr, nullptr, "GROUP.F.U.Z", 0) == GROUP_OK) {
    _Group_Entry_struct* e = _Group_FindEntry(g, "GROUP.F.U.Z");
    _Group_Incoming(e, buf.data(), static_cast<uint32_t>(buf.size()), 0);
    _Group_Incoming(e, buf.data(), static_cast<uint32_t>(buf.size()), 0);
    const char** names = nullptr;
    int count = 0;
    if (Group_Enumerate(m, &names, nullptr, nullptr, &count, GROUP_PROP_RESOLUTION, 2, 0) ==
        GROUP_OK)
      Group_Free(&names, __FILE__, __LINE__, 0);
    char* text = nullptr;
    int n = 0;
    if (Group_String(m, &text, &n, GROUP_PROP_RESOLUTION, 2, 0) == GROUP_OK)
      Group_Free(&text, __FILE__, __LINE__, 0);
    Group_Cancel(&m, 0);
  }
  _Group_Shutdown(&g, 0);
  return 0;
}
