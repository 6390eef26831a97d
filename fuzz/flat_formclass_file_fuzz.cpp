// Feeds arbitrary bytes as a form class file: every top-level token defines
// a class (fields made on demand, self-references refused); each class that
// was made gets a form that is created, printed and destroyed. The class
// tables start afresh for every input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bus/flat_api/FormsInternal.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    const char* dir = getenv("TMPDIR");
    NoxOutput.errFile = fopen("/dev/null", "w");
    NoxOutput.outFile = NoxOutput.errFile;
    return std::string(dir && *dir ? dir : "/tmp") + "/flat_formclass_fuzz_" +
           std::to_string(getpid()) + ".cf";
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  formclass_package_reset_for_tests();
  formclass_create_classes_from_file(path.c_str());
  for (int id = 7; id < 64; ++id) {
    FORMCLASS fc = formclass_get_handle_by_id(id);
    if (!fc) continue;
    FORM form = form_create(fc);
    if (!form) continue;
    free(form_show(form));
    form_destroy(form);
  }
  formclass_package_reset_for_tests();
  unlink(path.c_str());
  return 0;
}
