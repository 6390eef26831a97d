#include "pex/PexConfig.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Plat/PlatEnv.h"
#include "foundation/Plat/RegularFile.h"

static const char* const T2_map_IdToVersion[2] = {"", "PEXAPI_V45"};
static const char kDefaultComponent[] = "_DEFAULT_";
static const char* const kLibraries[3] = {"sinklib", "srclib", "msglib"};
enum { kPathBuffer = 1000, kValueBuffer = 1000, kHostMax = 512 };

static int16_t cfg__clamp(int r);
static char* cfg__dup(const char* s);
static bool cfg__read_line(FILE* f, char** line, size_t* cap, bool* too_long);
static void cfg__trim(char* s);

// ---------------------------------------------------------------------------
// Location family: the foundation's lookups under this library's names.

static int16_t cfg__clamp(int r) { return r > 32767 ? -1 : static_cast<int16_t>(r); }

int16_t KVTPxapiGetEnv(const char* name, char* buffer, uint16_t length) {
  return cfg__clamp(KVTGetEnv(name, buffer, length));
}
int16_t KVTPxapiGetEnvVal(int valid, const char* name, char* buffer, uint16_t length) {
  if (valid == 0 || name == nullptr) return -1;
  return KVTPxapiGetEnv(name, buffer, length);
}
int16_t KVTPxapiGetInCurrentDir(const char* name, char* buffer, uint16_t length) {
  return cfg__clamp(KVTGetInCurrentDir(name, buffer, length));
}
int16_t KVTPxapiGetEnvVar(const char* name, char* buffer, uint16_t length) {
  return cfg__clamp(KVTGetEnvVar(name, buffer, length));
}
int16_t KVTPxapiGetEnvDefault(const char* name, char* buffer, uint16_t length) {
  return cfg__clamp(KVTGetEnvDefault(name, buffer, length));
}
int16_t KVTPxapiSetEnvVar(const char* name, const char* value) {
  if (value == nullptr) return -1;
  return KVTSetEnvVar(name, value) == 0 ? 0 : -1;
}
int16_t KVTPxapiSetEnv(const char* name, const char*, const char* value) {
  return KVTPxapiSetEnvVar(name, value);
}
int16_t KVTPxapiSetEnvVal(int flag1, int flag2, const char* name, const char* value) {
  if (flag1 == 0 || flag2 == 0 || name == nullptr || value == nullptr) return -1;
  return KVTPxapiSetEnvVar(name, value);
}

// ---------------------------------------------------------------------------
// Files

void* PLAT_x_init_file_db(const char* path) {
  FILE* probe = qmx::support::fopenRegularFile(path);
  if (probe == nullptr) return nullptr;
  fclose(probe);
  XrmInitialize();
  return XrmGetFileDatabase(path);
}

void PLAT_x_free_file_db(void* db) {
  if (db != nullptr) XrmDestroyDatabase(static_cast<XrmDatabase>(db));
}

int PLAT_x_db_value(void* db, const char* class_name, const char* name, char* buffer, int size) {
  if (db == nullptr) return -1;
  char* type = nullptr;
  XrmValue v{0, nullptr};
  if (!XrmGetResource(static_cast<XrmDatabase>(db), name, class_name, &type, &v) ||
      v.addr == nullptr)
    return -1;
  int n = static_cast<int>(v.size);
  if (n <= size) memcpy(buffer, v.addr, n);
  if (n > 0 && v.addr[n - 1] == '\0') return n - 1;
  return n;
}

int pex_local_host_name(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return -1;
  if (gethostname(buffer, size) != 0) {
    buffer[0] = '\0';
    return -1;
  }
  buffer[size - 1] = '\0';
  return 0;
}

static char* cfg__dup(const char* s) {
  size_t n = strlen(s);
  char* d = static_cast<char*>(malloc(n + 1));
  if (d != nullptr) memcpy(d, s, n + 1);
  return d;
}

PEX_CONFIG_FILE* pex_defaults_init_file() {
  PEX_CONFIG_FILE* h = static_cast<PEX_CONFIG_FILE*>(calloc(1, sizeof(PEX_CONFIG_FILE)));
  if (h == nullptr) return nullptr;
  char route_path[kPathBuffer];
  char db_path[kPathBuffer];
  if (KVTPxapiGetEnv("IPCROUTE", route_path, sizeof route_path) != 0) route_path[0] = '\0';
  if (KVTPxapiGetEnv("PEXAPI_CONFIG", db_path, sizeof db_path) != 0) db_path[0] = '\0';
  h->resource_db = PLAT_x_init_file_db(db_path);
  h->route_file = qmx::support::fopenRegularFile(route_path);
  return h;
}

int pex_defaults_free_file(PEX_CONFIG_FILE** handle) {
  if (handle == nullptr || *handle == nullptr) return -1;
  PLAT_x_free_file_db((*handle)->resource_db);
  if ((*handle)->route_file != nullptr) fclose((*handle)->route_file);
  free(*handle);
  *handle = nullptr;
  return 0;
}

int pexOpenConfigFile(PEX_CONFIG_FILE** handle) {
  if (handle == nullptr) return -1;
  *handle = pex_defaults_init_file();
  if (*handle == nullptr) return -1;
  return ((*handle)->resource_db != nullptr || (*handle)->route_file != nullptr) ? 0 : -1;
}

int pexCloseConfigFile(PEX_CONFIG_FILE** handle) {
  int r = pex_defaults_free_file(handle);
  if (handle != nullptr) *handle = nullptr;
  return r;
}

// ---------------------------------------------------------------------------
// Route file

// Reads one physical line whole (however long) without its line end.
static bool cfg__read_line(FILE* f, char** line, size_t* cap, bool* too_long) {
  ssize_t n = getline(line, cap, f);
  if (n < 0) return false;
  *too_long = n > PEX_ROUTE_LINE_MAX + 1;
  return true;
}

// Removes trailing blanks, tabs, line ends and carriage returns and skips
// leading ones, in place.
static void cfg__trim(char* s) {
  size_t n = strlen(s);
  while (n > 0 && strchr(" \t\r\n", s[n - 1]) != nullptr) s[--n] = '\0';
  size_t lead = strspn(s, " \t\r\n");
  if (lead > 0) memmove(s, s + lead, n - lead + 1);
}

namespace {

struct RouteLine {
  bool keyword = false;
  char key[64] = {};
  bool has_value = false;
  long value = 0;
  char route[PEX_ROUTE_FIELD_SIZE] = {};
  char library[PEX_ROUTE_FIELD_SIZE] = {};
  char host[PEX_ROUTE_FIELD_SIZE] = {};
  int server_count = 0;
  char servers[PEX_ROUTE_MAX_SERVERS][PEX_ROUTE_FIELD_SIZE] = {};
};

void copy_field(char* dst, const char* src, size_t n) {
  if (n > PEX_ROUTE_FIELD_SIZE - 1) n = PEX_ROUTE_FIELD_SIZE - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void split_line(const char* s, RouteLine* out) {
  size_t first = strcspn(s, " \t\r=.:");
  if (s[first] == ' ' || s[first] == '\t' || s[first] == '\r' || s[first] == '=') {
    out->keyword = true;
    size_t kn = first < sizeof out->key - 1 ? first : sizeof out->key - 1;
    for (size_t i = 0; i < kn; ++i)
      out->key[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
    const char* v = s + first;
    while (*v != '\0' && !isdigit(static_cast<unsigned char>(*v)) && *v != '-') ++v;
    if (*v != '\0') {
      char* end = nullptr;
      errno = 0;
      long val = strtol(v, &end, 10);
      if (end != v && errno == 0) {
        out->has_value = true;
        out->value = val;
      }
    }
    return;
  }
  // Route line: first field "route.library", then host, then servers.
  const char* colon1 = strchr(s, ':');
  size_t f1 = colon1 != nullptr ? static_cast<size_t>(colon1 - s) : strlen(s);
  const char* dot = static_cast<const char*>(memchr(s, '.', f1));
  if (dot != nullptr) {
    copy_field(out->route, s, dot - s);
    copy_field(out->library, dot + 1, f1 - (dot - s) - 1);
  } else {
    copy_field(out->route, s, f1);
  }
  if (colon1 == nullptr) return;
  const char* h = colon1 + 1;
  const char* colon2 = strchr(h, ':');
  size_t hn = colon2 != nullptr ? static_cast<size_t>(colon2 - h) : strlen(h);
  copy_field(out->host, h, hn);
  if (colon2 == nullptr) return;
  const char* p = colon2 + 1;
  int count = 0;
  while (count < PEX_ROUTE_MAX_SERVERS) {
    p += strspn(p, " \t\r");
    if (*p == '\0') break;
    size_t wn = strcspn(p, " \t\r");
    copy_field(out->servers[count++], p, wn);
    p += wn;
  }
  // A third field without words counts as one empty server.
  out->server_count = count == 0 ? 1 : count;
}

}  // namespace

int parse_ipcroute_file(FILE* file, const char* route, const char* library, const char* host,
                        int mode, int* server_count,
                        char servers[PEX_ROUTE_MAX_SERVERS][PEX_ROUTE_FIELD_SIZE],
                        long* mount_wait_time, long* renegotiate, long* bandwidth) {
  if (server_count != nullptr) *server_count = 0;
  if (mount_wait_time != nullptr) *mount_wait_time = -1;
  if (renegotiate != nullptr) *renegotiate = -1;
  if (file == nullptr || fseek(file, 0, SEEK_SET) != 0) return -1;
  clearerr(file);

  char* raw = nullptr;
  size_t raw_cap = 0;
  char* pending = nullptr;  // a line read ahead that did not fit a join
  char joined[PEX_ROUTE_LINE_MAX + 2];
  int result = 1;
  for (;;) {
    bool too_long = false;
    if (pending != nullptr) {
      free(raw);
      raw = pending;
      raw_cap = strlen(pending) + 1;
      pending = nullptr;
    } else if (!cfg__read_line(file, &raw, &raw_cap, &too_long)) {
      break;
    }
    // A line longer than the format allows is refused whole rather than
    // read as two lines.
    if (too_long) continue;
    cfg__trim(raw);
    if (raw[0] == '\0' || raw[0] == '#') continue;
    snprintf(joined, sizeof joined, "%s", raw);
    char* slash;
    while ((slash = strchr(joined, '/')) != nullptr) {
      *slash = '\0';
      bool next_long = false;
      if (!cfg__read_line(file, &raw, &raw_cap, &next_long)) break;
      cfg__trim(raw);
      if (next_long || raw[0] == '\0' || raw[0] == '#') break;
      if (strlen(joined) + strlen(raw) > PEX_ROUTE_LINE_MAX + 1) {
        pending = cfg__dup(raw);
        break;
      }
      strcat(joined, raw);
    }
    cfg__trim(joined);
    if (joined[0] == '\0') continue;

    RouteLine rl;
    split_line(joined, &rl);
    if (rl.keyword) {
      if (!rl.has_value) continue;
      if (mode == PEX_ROUTE_FIND_MOUNT_WAIT_TIME && strcmp(rl.key, "MOUNT_WAIT_TIME") == 0 &&
          rl.value > 0) {
        if (mount_wait_time != nullptr) *mount_wait_time = rl.value;
        result = 0;
        break;
      }
      if (mode == PEX_ROUTE_FIND_RENEGOTIATE_PORT && strcmp(rl.key, "RENEGOTIATE_PORT") == 0 &&
          (rl.value == 0 || rl.value == 1)) {
        if (renegotiate != nullptr) *renegotiate = rl.value;
        result = 0;
        break;
      }
      if (mode == PEX_ROUTE_FIND_BANDWIDTH && strcmp(rl.key, "BANDWIDTH_ENHANCEMENT") == 0 &&
          (rl.value == 0 || rl.value == 1)) {
        if (bandwidth != nullptr) *bandwidth = rl.value;
        result = 0;
        break;
      }
      continue;
    }
    if (mode != PEX_ROUTE_FIND_ROUTE || route == nullptr || library == nullptr || host == nullptr ||
        route[0] == '\0' || library[0] == '\0' || host[0] == '\0')
      continue;
    if (strcmp(rl.route, route) != 0 || strcmp(rl.library, library) != 0 ||
        strcmp(rl.host, host) != 0)
      continue;
    if (server_count != nullptr) *server_count = rl.server_count;
    if (servers != nullptr) {
      for (int i = 0; i < rl.server_count; ++i)
        memcpy(servers[i], rl.servers[i], PEX_ROUTE_FIELD_SIZE);
    }
    result = 0;
    break;
  }
  free(raw);
  free(pending);
  return result;
}

// ---------------------------------------------------------------------------
// Lookups

int pex_defaults_get_value(PEX_CONFIG_FILE* handle, const char* class_prefix,
                           const char* instance_key, const char* key, char** out,
                           const char* default_text) {
  if (out != nullptr) *out = nullptr;
  if (handle == nullptr || out == nullptr || key == nullptr || instance_key == nullptr) return -1;
  if (class_prefix == nullptr) class_prefix = "";
  bool is_route = strcmp(key, "ipcRoute") == 0;

  char* name = nullptr;
  char* cls = nullptr;
  char* full = nullptr;
  if (asprintf(&cls, "%s.%s", class_prefix, key) < 0) cls = nullptr;
  if (asprintf(&full, "%s.%s", instance_key, key) < 0) full = nullptr;
  if (is_route) {
    const char* last = strrchr(instance_key, '.');
    int keep = last != nullptr ? static_cast<int>(last - instance_key)
                               : static_cast<int>(strlen(instance_key));
    if (asprintf(&name, "%.*s.%s", keep, instance_key, key) < 0) name = nullptr;
  } else if (asprintf(&name, "%s.%s", instance_key, key) < 0) {
    name = nullptr;
  }
  int result = PEX_CFG_NO_MEMORY;
  if (name == nullptr || cls == nullptr || full == nullptr) goto done;

  if (handle->resource_db != nullptr) {
    char value[kValueBuffer + 1];
    int n = PLAT_x_db_value(handle->resource_db, cls, name, value, kValueBuffer);
    // A value longer than the buffer counts as absent.
    if (n > 0 && n <= kValueBuffer) {
      value[n] = '\0';
      *out = cfg__dup(value);
      result = *out != nullptr ? PEX_CFG_FROM_RESOURCES : PEX_CFG_NO_MEMORY;
      goto done;
    }
  }

  if (handle->route_file != nullptr) {
    long wait = -1, reneg = -1, band = -1;
    char text[32];
    bool found = false;
    if (strcmp(key, "ipcConnectionTimeout") == 0) {
      found = parse_ipcroute_file(handle->route_file, nullptr, nullptr, nullptr,
                                  PEX_ROUTE_FIND_MOUNT_WAIT_TIME, nullptr, nullptr, &wait, &reneg,
                                  &band) == 0 &&
              wait > 0;
      snprintf(text, sizeof text, "%ld", wait);
    } else if (strcmp(key, "ipcRenegotiatePort") == 0) {
      found = parse_ipcroute_file(handle->route_file, nullptr, nullptr, nullptr,
                                  PEX_ROUTE_FIND_RENEGOTIATE_PORT, nullptr, nullptr, &wait, &reneg,
                                  &band) == 0 &&
              (reneg == 0 || reneg == 1);
      snprintf(text, sizeof text, "%ld", reneg);
    } else if (strcmp(key, "bandwidthEnhancement") == 0) {
      found = parse_ipcroute_file(handle->route_file, nullptr, nullptr, nullptr,
                                  PEX_ROUTE_FIND_BANDWIDTH, nullptr, nullptr, &wait, &reneg,
                                  &band) == 0 &&
              (band == 0 || band == 1);
      snprintf(text, sizeof text, "%ld", band);
    }
    if (found) {
      *out = cfg__dup(text);
      result = *out != nullptr ? PEX_CFG_FROM_ROUTE_FILE : PEX_CFG_NO_MEMORY;
      goto done;
    }
    if (is_route) {
      char host[kHostMax + 1];
      if (pex_local_host_name(host, sizeof host) != 0) host[0] = '\0';
      char route[PEX_ROUTE_FIELD_SIZE] = {};
      const char* lib = nullptr;
      const char* at = nullptr;
      for (const char* l : kLibraries) {
        at = strstr(full, l);
        if (at != nullptr) {
          lib = l;
          break;
        }
      }
      if (lib != nullptr && at > full && at[-1] == '.') {
        const char* end = at - 1;
        const char* start = end;
        while (start > full && start[-1] != '.') --start;
        size_t n = end - start;
        if (n > 0 && !(n == 1 && *start == '*')) copy_field(route, start, n);
      }
      int count = 0;
      char servers[PEX_ROUTE_MAX_SERVERS][PEX_ROUTE_FIELD_SIZE];
      if (lib != nullptr &&
          parse_ipcroute_file(handle->route_file, route, lib, host, PEX_ROUTE_FIND_ROUTE, &count,
                              servers, &wait, &reneg, &band) == 0 &&
          count >= 1) {
        size_t total = strlen(route) + 1;
        for (int i = 0; i < count; ++i) total += 1 + strlen(servers[i]);
        char* v = static_cast<char*>(malloc(total));
        if (v == nullptr) goto done;
        strcpy(v, route);
        for (int i = 0; i < count; ++i) {
          strcat(v, " ");
          strcat(v, servers[i]);
        }
        *out = v;
        result = PEX_CFG_FROM_ROUTE_FILE;
        goto done;
      }
    }
  }

  *out = cfg__dup(default_text != nullptr ? default_text : "");
  result = *out != nullptr ? PEX_CFG_DEFAULT : PEX_CFG_NO_MEMORY;
done:
  free(name);
  free(cls);
  free(full);
  return result;
}

int pexGetConfigFileEntry(PEX_CONFIG_FILE* handle, const char* host, const char* instance,
                          const char* application, int protocol_index, const char* route,
                          const char* library, const char* key, const char* default_text,
                          char** out) {
  if (out != nullptr) *out = nullptr;
  if (key == nullptr || key[0] == '\0' || out == nullptr) return PEX_CFG_REFUSED;
  if (protocol_index < 0 || protocol_index > 1) return PEX_CFG_REFUSED;
  bool is_route = strcmp(key, "ipcRoute") == 0;
  if (is_route) {
    if (route == nullptr || route[0] == '\0' || library == nullptr) return PEX_CFG_REFUSED;
    bool known = false;
    for (const char* l : kLibraries) known = known || strcmp(library, l) == 0;
    if (!known) return PEX_CFG_REFUSED;
  }
  char local[kHostMax + 1];
  if (host == nullptr || host[0] == '\0') {
    if (pex_local_host_name(local, sizeof local) != 0) local[0] = '\0';
    host = local;
  }
  const char* proto = T2_map_IdToVersion[protocol_index];
  if (proto[0] == '\0') proto = kDefaultComponent;
  if (instance == nullptr || instance[0] == '\0') instance = kDefaultComponent;
  if (application == nullptr || application[0] == '\0') application = kDefaultComponent;
  char* ikey = nullptr;
  int n = is_route ? asprintf(&ikey, "%s.%s.%s.%s.%s.%s", host, instance, application, proto, route,
                              library)
                   : asprintf(&ikey, "%s.%s.%s.%s", host, instance, application, proto);
  if (n < 0) return PEX_CFG_NO_MEMORY;
  char* value = nullptr;
  int r = pex_defaults_get_value(handle, "", ikey, key, &value, default_text);
  free(ikey);
  if (r < 0) {
    free(value);
    *out = nullptr;
  } else {
    *out = value;
  }
  return r;
}

int pex_get_snk_mount_value(char* text) {
  if (text == nullptr) return -1;
  for (char* p = text; *p != '\0'; ++p)
    *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  if (strcmp(text, "PEX_MV_40BE") == 0) return 3;
  if (strcmp(text, "PEX_MV_AUTO") == 0) return 4;
  if (strcmp(text, "PEX_MV_40") == 0) return 1;
  if (strcmp(text, "PEX_MV_45") == 0) return 2;
  return -1;
}
