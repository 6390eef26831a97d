#include "foundation/Plat/PlatEnv.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Plat/PlatMemory.h"
#include "foundation/Plat/RegularFile.h"

using qmx::support::platMemoryAlloc;
using qmx::support::openRegularFile;
using qmx::support::platMemoryDealloc;

namespace {

struct WellKnownFile {
  const char* envName;
  const char* fileName;
  const char* defaultDir;
};

const WellKnownFile kWellKnown[] = {
    {"PEXAPI_CONFIG", "pexapi.cnf", "."},      {"IPCROUTE", "ipcroute", "/var/velmora"},
    {"MASTER_FID_FILE", "appendix_a", "."},    {"ENUM_FILE", "enumtype.def", "."},
    {"WZTQ_PROTOCOLS", "WZTQ_PROTOCOLS", "."},
};

// Largest size a signed 16-bit result can report.
constexpr size_t kMaxReportable = 32767;

const WellKnownFile* findRow(const char* name) {
  for (const WellKnownFile& row : kWellKnown) {
    if (strcmp(row.envName, name) == 0) return &row;
  }
  return nullptr;
}

// Common entry checks. Returns false (and sets *result) when the call ends here.
bool enter(const char* name, char* buffer, int size, uint16_t* size16, int* result) {
  *size16 = static_cast<uint16_t>(size);
  if (buffer != nullptr) buffer[0] = '\0';
  if (buffer == nullptr && *size16 != 0) {
    *result = -1;
    return false;
  }
  if (name == nullptr) {
    *result = -1;
    return false;
  }
  return true;
}

// Copies `len` bytes of `a` and `b` (the result's text) when `needed` fits,
// else reports the size needed. `needed` counts the terminator.
int deliver(const char* a, size_t aLen, const char* sep, const char* b, size_t needed, char* buffer,
            uint16_t size16) {
  if (buffer != nullptr && needed <= size16) {
    char* p = buffer;
    memcpy(p, a, aLen);
    p += aLen;
    size_t sepLen = strlen(sep);
    memcpy(p, sep, sepLen);
    p += sepLen;
    size_t bLen = strlen(b);
    memcpy(p, b, bLen);
    p[bLen] = '\0';
    return 0;
  }
  // A size that a signed 16-bit result cannot carry is refused rather than
  // handed out wrapped.
  if (needed > kMaxReportable) return -1;
  return static_cast<int>(needed);
}

// Step 1: the row's file in the current directory. 1 = not applicable.
int inCurrentDir(const char* name, char* buffer, uint16_t size16, bool* found) {
  *found = false;
  const WellKnownFile* row = findRow(name);
  if (row == nullptr) return -1;
  // Opened without blocking and kept only when it is a regular file: a FIFO
  // of that name would otherwise hang the lookup.
  int fd = openRegularFile(row->fileName);
  if (fd < 0) return -1;
  close(fd);
  *found = true;
  return deliver(row->fileName, strlen(row->fileName), "", "", strlen(row->fileName) + 1, buffer,
                 size16);
}

int envVar(const char* name, char* buffer, uint16_t size16, bool* found) {
  *found = false;
  const char* value = getenv(name);
  if (value == nullptr) return -1;
  *found = true;
  size_t len = strlen(value);
  return deliver(value, len, "", "", len + 1, buffer, size16);
}

int envDefault(const char* name, char* buffer, uint16_t size16, bool* found) {
  *found = false;
  const WellKnownFile* row = findRow(name);
  if (row == nullptr) return -1;
  *found = true;
  size_t dirLen = strlen(row->defaultDir);
  bool hasSlash = dirLen > 0 && row->defaultDir[dirLen - 1] == '/';
  // The separator is counted even when the directory already ends with one.
  size_t needed = dirLen + strlen(row->fileName) + 2;
  return deliver(row->defaultDir, dirLen, hasSlash ? "" : "/", row->fileName, needed, buffer,
                 size16);
}

int resolve(const char* name, char* buffer, uint16_t size16) {
  bool found = false;
  int r = inCurrentDir(name, buffer, size16, &found);
  if (found) return r;
  r = envVar(name, buffer, size16, &found);
  if (found) return r;
  r = envDefault(name, buffer, size16, &found);
  if (found) return r;
  return -1;
}

}  // namespace

extern "C" {

int KVTGetEnv(const char* name, char* buffer, int size) {
  uint16_t size16;
  int result;
  if (!enter(name, buffer, size, &size16, &result)) return result;
  return resolve(name, buffer, size16);
}

int KVTGetEnvVal(const void* context, const char* name, char* buffer, int size) {
  if (context == nullptr || name == nullptr) {
    if (buffer != nullptr) buffer[0] = '\0';
    return -1;
  }
  return KVTGetEnv(name, buffer, size);
}

int KVTGetInCurrentDir(const char* name, char* buffer, int size) {
  uint16_t size16;
  int result;
  if (!enter(name, buffer, size, &size16, &result)) return result;
  bool found;
  return inCurrentDir(name, buffer, size16, &found);
}

int KVTGetEnvVar(const char* name, char* buffer, int size) {
  uint16_t size16;
  int result;
  if (!enter(name, buffer, size, &size16, &result)) return result;
  bool found;
  return envVar(name, buffer, size16, &found);
}

int KVTGetEnvDefault(const char* name, char* buffer, int size) {
  uint16_t size16;
  int result;
  if (!enter(name, buffer, size, &size16, &result)) return result;
  bool found;
  return envDefault(name, buffer, size16, &found);
}

int KVTSetEnv(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return -1;
  // putenv would read "a=b" as the variable "a": such names are refused.
  if (name[0] == '\0' || strchr(name, '=') != nullptr) return -1;
  size_t nameLen = strlen(name);
  size_t valueLen = strlen(value);
  size_t total = nameLen + valueLen + 2;
  if (total > INT32_MAX) return -1;
  char* entry = static_cast<char*>(platMemoryAlloc(static_cast<int32_t>(total)));
  if (entry == nullptr) return -1;
  memcpy(entry, name, nameLen);
  entry[nameLen] = '=';
  memcpy(entry + nameLen + 1, value, valueLen + 1);
  // The environment keeps `entry` itself, so it stays allocated.
  if (putenv(entry) != 0) {
    platMemoryDealloc(entry);
    return -1;
  }
  return 0;
}

int KVTSetEnvVar(const char* name, const char* value) { return KVTSetEnv(name, value); }

int KVTSetEnvVal(const void* context1, const void* context2, const char* name, const char* value) {
  if (context1 == nullptr || context2 == nullptr || name == nullptr || value == nullptr) {
    return -1;
  }
  return KVTSetEnvVar(name, value);
}

}  // extern "C"
