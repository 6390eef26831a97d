// Feeds arbitrary bytes as the flat API's configuration file "nox_api.cf":
// every top-level key is applied (integers, booleans, the MSA block with
// its distribution domains and local stack). The API's settings start
// afresh for every input; the entitlement trace log is not opened.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bus/flat_api/Msa.h"
#include "bus/flat_api/NoxApiInternal.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    const char* dir = getenv("TMPDIR");
    NoxOutput.errFile = fopen("/dev/null", "w");
    NoxOutput.outFile = NoxOutput.errFile;
    return std::string(dir && *dir ? dir : "/tmp") + "/flat_nox_api_cf_fuzz_" +
           std::to_string(getpid()) + ".cf";
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  nox_api_reset_for_tests();
  nox_api_read_config_file(path.c_str());
  nox_api_reset_for_tests();
  msa_reset_for_tests();
  unlink(path.c_str());
  return 0;
}
