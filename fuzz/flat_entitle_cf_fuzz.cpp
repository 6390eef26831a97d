// Feeds arbitrary bytes as an entitlement file "Entitle.cf": the lists of a
// user in a group are built (sections, clusters, units, ranges, escapes and
// group references with their resolved copies, cycles included), a few
// subjects, pages and domains are checked against them, the lists are
// printed and the object is freed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bus/flat_api/NoxEntitle.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    const char* dir = getenv("TMPDIR");
    NoxOutput.errFile = fopen("/dev/null", "w");
    NoxOutput.outFile = NoxOutput.errFile;
    return std::string(dir && *dir ? dir : "/tmp") + "/flat_entitle_cf_fuzz_" +
           std::to_string(getpid()) + ".cf";
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  _EntitleObjHandle* obj = nullptr;
  if (entitleObj_HCreateFromFile(&obj, path.c_str(), "bob", "traders") == 0) {
    static const char* const kSubjects[] = {"A-B", "IDX.EQ.XYZ.L", "KMW.PAGE.150", "X.page.ABC",
                                            "FX.SPOT"};
    unsigned char granted = 0;
    for (const char* s : kSubjects)
      for (int type = ENT_READ_SUBJECT; type <= ENT_WRITE_SUBJECT; ++type)
        noxSubj_Entitle(&granted, obj, "NOX", s, type);
    domain_Entitle(&granted, obj, "GROUP_LAN", ENT_READ_DOMAIN);
    page_Entitle(&granted, obj, "ostrand", "ABC", ENT_READ_SUBJECT, 12);
    entitleList_HPrint(obj, "NOX");
    entitleObj_HDestroy(&obj);
  }
  unlink(path.c_str());
  return 0;
}
