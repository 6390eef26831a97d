// Fuzzes the record messages the agent receives from the bus (packed
// self-describing messages): the bytes are applied as the configuration
// record, as a permission record of a private instance (its permission list
// read entry by entry) and as a group record, and read by the typed field
// readers.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "bus/entitlement/Ea.h"
#include "bus/entitlement/EaQz.h"

namespace {
int gSession;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> buf(data, data + size);
  buf.shrink_to_fit();
  uint32_t n = static_cast<uint32_t>(buf.size());
  const void* bytes = buf.empty() ? nullptr : buf.data();
  _Ea_Lib_struct* lib = nullptr;
  if (Ea_LibCreate(&lib, EA_PROPERTY_PRIVATE_FLAG, 1, EA_PROPERTY_USE_QZ, &gSession, 0) != EA_OK)
    return 0;
  _Ea_Config_Incoming(lib, bytes, n);
  _Ea_Cache_struct* cache = nullptr;
  if (Ea_CacheEntitlements(lib, &cache, "fuzz", 0) == EA_OK) {
    _Ea_Record_struct* r = _Ea_Record_Find(lib, "fuzz");
    if (r) _Ea_Record_Incoming(r, bytes, n);
    (void)Ea_IsEntitled(cache, "subscribe", "NOX", "A.B.C", 0);
    (void)Ea_IsEntitled(cache, "subscribe", "NOX", "KMW.PAGE.150", 0);
    (void)Ea_IsEntitled(cache, "subscribe", "P", "150", 0);
    Ea_CacheEntitlementsDestroy(&cache, 0);
  }
  _Group_MonitorHandle_struct* m = nullptr;
  if (Group_Monitor(lib->groups, &m, nullptr, nullptr, "GROUP.F.U.Z", 0) == GROUP_OK) {
    _Group_Record_Incoming(_Group_FindEntry(lib->groups, "GROUP.F.U.Z"), bytes, n, false);
    Group_Cancel(&m, 0);
  }
  int type = 0;
  unsigned fsize = 0;
  const void* fdata = nullptr;
  for (const char* name : {"MSG_TYPE", "USER_PERM_LIST", "ENTL_SEMANTICS", "GROUP_DATA"}) {
    if (Ea_NoxMsgGet(bytes, n, name, &type, &fsize, &fdata) == 0 && fdata && fsize > 0) {
      volatile unsigned char sink =
          static_cast<const unsigned char*>(fdata)[type == 8 || type == 7 ? fsize - 1 : 0];
      (void)sink;
    }
    int32_t i32 = 0;
    double d = 0;
    Ea_NoxMsgGetConv(bytes, n, name, 11, 4, &i32);
    Ea_NoxMsgGetConv(bytes, n, name, 13, 8, &d);
  }
  Ea_LibDestroy(&lib, 0);
  return 0;
}
