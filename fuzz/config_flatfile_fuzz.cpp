// Loads fuzzed bytes as a flat configuration file and merges the result into
// a database, as the host front does with its configuration file. Inputs that
// name hard links are skipped: a hard link opens any path on the machine by
// name, which is not what this target explores.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"

using namespace qmx::config;

namespace {
const char* scratchPath() {
  static char path[] = "/tmp/qmx_cfg_fuzz_XXXXXX";
  static bool made = false;
  if (!made) {
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    made = true;
  }
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  if (memmem(data, size, "hardlink", 8) != nullptr) return 0;
  const char* path = scratchPath();
  FILE* f = fopen(path, "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  StagingConfigDatabase* staging = StagingConfigDatabase::create();
  try {
    staging->load(flatFile, path);
  } catch (const qmx::common::InvalidUsageException&) {
  }
  ConfigDatabase* db = ConfigDatabase::acquire("Fuzz");
  try {
    db->merge(*staging, "");
    db->merge(*staging, "Other");
  } catch (const qmx::common::InvalidUsageException&) {
  }
  if (const ConfigTree* root = db->getConfigTree()) {
    volatile int32_t v = root->getChildAsLong("Default\\a\\b", 0);
    (void)v;
  }
  db->release();
  staging->destroy();
  return 0;
}
