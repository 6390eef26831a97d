#include <ctype.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Plat/RegularFile.h"
#include "pex/PexConfig.h"
#include "pex/cpex/Cpex.h"

CpexProtoEntry ID2proto[CPEX_PROTO_ENTRIES];
CpexProtoEntry proto2ID[CPEX_PROTO_ENTRIES];
int Pconfig_tabsz = 0;

enum { kLineMax = 79 };

static int proto__cmp_id(const void* a, const void* b);
static int proto__cmp_name(const void* a, const void* b);

// By id as an unsigned 16-bit difference.
static int proto__cmp_id(const void* a, const void* b) {
  return static_cast<int>(static_cast<const CpexProtoEntry*>(a)->id) -
         static_cast<int>(static_cast<const CpexProtoEntry*>(b)->id);
}

static int proto__cmp_name(const void* a, const void* b) {
  return strcmp(static_cast<const CpexProtoEntry*>(a)->name,
                static_cast<const CpexProtoEntry*>(b)->name);
}

int ParseZUNFLine(char* name_out, const char* line) {
  if (name_out != nullptr) name_out[0] = '\0';
  if (line == nullptr || line[0] == '#') return 0;
  const char* p = line;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p != '0') return 0;
  char* end = nullptr;
  long id = strtol(p, &end, 16);
  if (end == p || id <= 0 || id > 0xFFFF) return 0;
  p = end;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p != '"') return 0;
  ++p;
  char name[CPEX_PROTO_NAME_MAX + 1];
  int n = 0;
  for (;;) {
    if (*p == '\0' || *p == '\n') return 0;  // the name is not closed
    if (*p == '"') break;
    if (*p == '\\') {
      ++p;
      if (*p == '\0' || *p == '\n') return 0;
    }
    if (n < CPEX_PROTO_NAME_MAX) name[n++] = *p;
    ++p;
  }
  name[n] = '\0';
  if (name_out != nullptr) memcpy(name_out, name, n + 1);
  return static_cast<int>(id);
}

int ReadZUNF(const char* path) {
  char env_path[257];
  if (path == nullptr || path[0] == '\0') {
    if (KVTPxapiGetEnvVar("WZTQ_PROTOCOLS", env_path, sizeof env_path) != 0) return 0;
    path = env_path;
  }
  // Only a regular file: a FIFO or device under the name cannot block or
  // feed the loader forever.
  FILE* f = qmx::support::fopenRegularFile(path);
  if (f == nullptr) return 0;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  int count = 0;
  // The tables hold 256 entries; loading stops there.
  while (count < CPEX_PROTO_ENTRIES && (len = getline(&line, &cap, f)) >= 0) {
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    // A line longer than the format allows is refused whole.
    if (len > kLineMax) continue;
    char name[CPEX_PROTO_NAME_MAX + 1];
    int id = ParseZUNFLine(name, line);
    if (id == 0) continue;
    ID2proto[count].id = static_cast<uint16_t>(id);
    snprintf(ID2proto[count].name, sizeof ID2proto[count].name, "%s", name);
    proto2ID[count] = ID2proto[count];
    ++count;
  }
  free(line);
  fclose(f);
  qsort(ID2proto, count, sizeof(CpexProtoEntry), proto__cmp_id);
  qsort(proto2ID, count, sizeof(CpexProtoEntry), proto__cmp_name);
  return count;
}

int ID_search(uint16_t id) {
  int lo = 0, hi = Pconfig_tabsz - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (ID2proto[mid].id == id) return mid;
    if (ID2proto[mid].id < id)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

int proto_search(const char* name) {
  if (name == nullptr) return -1;
  int lo = 0, hi = Pconfig_tabsz - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = strcmp(proto2ID[mid].name, name);
    if (c == 0) return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}
