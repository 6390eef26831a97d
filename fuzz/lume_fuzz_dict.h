// The dictionary the LUME fuzz targets decode with: one field of every bus
// type, a partial field, odd and large sizes.
#pragma once

#include <cstdio>

#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace lume_fuzz {

inline NoxDataDict& dictionary() {
  static NoxDataDict* d = [] {
    static NoxMsg_dict entries[40] = {};
    static const struct {
      const char* name;
      int type, size;
      bool partial;
    } defs[] = {
        {"MSG_TYPE", 1, 4, false},   {"REC_TYPE", 1, 4, false},   {"SEQ_NO", 18, 4, false},
        {"REC_STATUS", 1, 4, false}, {"F_POINTER", 0, 4, false},  {"F_INT", 1, 4, false},
        {"F_STRING", 2, 20, false},  {"F_BOOL", 3, 1, false},     {"F_DATE", 4, 6, false},
        {"F_TIME", 5, 6, false},     {"F_PRICE", 6, 6, false},    {"F_BYTE", 7, 1, false},
        {"F_FLOAT", 8, 4, false},    {"F_SHORT", 9, 2, false},    {"F_DOUBLE", 10, 8, false},
        {"F_OPAQUE", 11, 7, false},  {"F_NULL", 12, 3, false},    {"F_RES", 13, 5, false},
        {"F_DINT", 14, 8, false},    {"F_GROC", 15, 9, false},    {"F_SDATE", 16, 8, false},
        {"F_STIME", 17, 6, false},   {"F_LONG", 18, 4, false},    {"F_USHORT", 19, 2, false},
        {"F_UINT", 20, 4, false},    {"F_ULONG", 21, 4, false},   {"F_PART", 11, 64, true},
        {"F_ODD", 1, 3, false},      {"F_BIGSTR", 2, 300, false}, {"F_TINYSTR", 2, 1, false},
        {"F_BADREAL", 8, 5, false},  {"F_BADGROC", 15, 3, false},
    };
    int fid = 1;
    for (const auto& d : defs) {
      NoxMsg_dict& e = entries[fid++];
      e.name = const_cast<char*>(d.name);
      e.type = static_cast<uint8_t>(d.type);
      e.size = static_cast<uint16_t>(d.size);
      e.flags = NoxMsg_dict::makeFlags(d.partial, 8);
    }
    auto* handle = new NoxDataDict;
    handle->SetDataDictionary(entries, static_cast<uint16_t>(fid - 1));
    // Findings are printed: send them nowhere.
    NoxOutput.outFile = fopen("/dev/null", "w");
    return handle;
  }();
  return *d;
}

}  // namespace lume_fuzz
