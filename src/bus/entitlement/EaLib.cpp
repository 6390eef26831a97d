// The agent's library instance: creation from a property list, the process
// instance, the identity of the process user, privilege levels, the
// entitlement configuration and the code-to-text tables.
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "bus/entitlement/Ea.h"
#include "bus/entitlement/EaProps.h"
#include "bus/entitlement/EaQz.h"
#include "busmsg/runtime/NoxPrint.h"

using qmx::nox::NoxOutput;
namespace props = ea_detail;

int _Ea_Entitlements_version = 4;
int _Ea_Entitlements_standalone = 1;
int NOX_station_based_entitlements = 1;
int _Ea_Entitlements_timeout = 5;
int _Ea_Entitlements_cbe_not_found = 1;
int useLume3 = 0;
int use_qz_async = 0;
unsigned char NOX_within_publish_subscribe = 0;
int _Ea_InitState = 0;
int _Ea_DovDown = 0;

namespace {

constexpr uint32_t kLibMagic = 0x1976feab;
constexpr uint32_t kConfigMagic = 275;

_Ea_Lib_struct* gMyLibrary = nullptr;
void (*gCacheChangeCb)(void*) = nullptr;
void* gCacheChangeClosure = nullptr;

// The identity is filled once and read by threads that create instances.
std::mutex gIdentityMutex;
char* gUsername = nullptr;
char* gHostname = nullptr;
char* gStationname = nullptr;
int gUserid = -1;

std::string hostShort(bool* ok) {
  char buf[256] = {};
  *ok = gethostname(buf, sizeof buf - 1) == 0;
  if (!*ok) return std::string();
  char* dot = strchr(buf, '.');
  if (dot) *dot = '\0';
  return buf;
}

void fillUser() {
  if (gUsername) return;
  gUserid = static_cast<int>(geteuid());
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  int rc = getpwuid_r(static_cast<uid_t>(gUserid), &pw, buf, sizeof buf, &found);
  if (rc == ERANGE)
    NoxOutput.Err("getpwuid_r error: The length of the buffer supplied is not large enough.\n");
  gUsername = Ea_StrDup(found && found->pw_name && *found->pw_name ? found->pw_name : "<unknown>");
}

bool libValid(const _Ea_Lib_struct* lib) {
  return lib && lib->self == lib && lib->magic == kLibMagic;
}

void configFree(_Ea_EntlConfig_struct& c) {
  Ea_Release(c.adminList);
  Ea_Release(c.splitBuffer);
  Ea_Release(c.adminText);
  Ea_Release(c.semantics);
  Ea_Release(c.semanticsWork);
  Ea_Release(c.permBuffer);
  memset(&c, 0, sizeof c);
}

int configInit(_Ea_EntlConfig_struct& c) {
  c.recordVersion = 1;
  c.adminCapacity = 128;
  c.semanticsCapacity = 64;
  c.permBufferSize = 16000;
  c.adminList = static_cast<char**>(Ea_Alloc(sizeof(char*) * 17));
  c.splitBuffer = static_cast<char*>(Ea_Alloc(129));
  c.adminText = static_cast<char*>(Ea_Alloc(129));
  c.semantics = static_cast<char*>(Ea_Alloc(64));
  c.semanticsWork = static_cast<char*>(Ea_Alloc(64));
  c.permBuffer = static_cast<unsigned char*>(Ea_Alloc(16000));
  if (!c.adminList || !c.splitBuffer || !c.adminText || !c.semantics || !c.semanticsWork ||
      !c.permBuffer)
    return EA_ERR_NOMEM;
  strcpy(c.semantics, "110");
  c.magic = kConfigMagic;
  return EA_OK;
}

void destroyInstance(_Ea_Lib_struct* lib) {
  if (lib->bus && lib->bus->stopCacheTimer) lib->bus->stopCacheTimer(lib);
  // Every cache but the default one, last first; then the default one.
  for (_Ea_Cache_struct* c = lib->cacheLast; c;) {
    _Ea_Cache_struct* prev = c->prev;
    if (c != lib->defaultCache) Ea_CacheEntitlementsDestroy(&c, 0);
    c = prev;
  }
  if (lib->defaultCache) {
    _Ea_Cache_struct* d = lib->defaultCache;
    Ea_CacheEntitlementsDestroy(&d, 0);
    lib->defaultCache = nullptr;
  }
  if (lib == gMyLibrary || !gMyLibrary) {
    gMyLibrary = nullptr;
    std::lock_guard<std::mutex> lock(gIdentityMutex);
    Ea_Release(gHostname);
    Ea_Release(gUsername);
    Ea_Release(gStationname);
    gHostname = gUsername = gStationname = nullptr;
    _Ea_InitState = 0;
  }
  // Records still held (by group links of records) go one by one.
  while (lib->records && lib->records->count > 0) {
    auto* r = static_cast<_Ea_Record_struct*>(lib->records->items[lib->records->count - 1]);
    r->refs = 1;
    r->next = nullptr;
    _Ea_Record_struct* p = r;
    _Ea_Record_Destroy(&p, 1);
  }
  if (lib->records) {
    Ea_PtrList_Clear(lib->records);
    Ea_Release(lib->records);
  }
  if (lib->bus && lib->bus->shutdown) lib->bus->shutdown(lib);
  if (lib->groups) _Group_Shutdown(&lib->groups, 0);
  configFree(lib->config);
  Ea_Release(lib->groupPrefix);
  memset(lib, 0, sizeof *lib);
  Ea_Release(lib);
}

}  // namespace

void _Ea_CallCacheChange() {
  if (gCacheChangeCb) gCacheChangeCb(gCacheChangeClosure);
}

_Ea_Lib_struct* Ea_MyLibrary() { return gMyLibrary; }

_Ea_Lib_struct* _Ea_MyLibrary() {
  if (!gMyLibrary && !_Ea_DovDown)
    NoxOutput.Err("we actually call Nox_Initialize from _Ea_MyLibrary!\n");
  return gMyLibrary;
}

int _Ea_ResolveLib(_Ea_Lib_struct** lib) {
  if (*lib) return libValid(*lib) ? EA_OK : EA_ERR_BAD_PARAM;
  *lib = _Ea_MyLibrary();
  return libValid(*lib) ? EA_OK : EA_ERR_LIB_CREATE_FAILED;
}

int Ea_LibCreate(_Ea_Lib_struct** out, ...) {
  if (!out || *out) return EA_ERR_BAD_PARAM;
  va_list ap;
  va_start(ap, out);
  props::Props ps;
  int rc = EA_OK;
  // The LUME3 flag takes effect at once, even when the creation fails later.
  for (;;) {
    int code = va_arg(ap, int);
    if (code == 0) break;
    if (code < 0 || code >= 54) {
      rc = EA_ERR_UNKNOWN_PROPERTY;
      break;
    }
    switch (code) {
      case EA_PROPERTY_NON_BLOCKING_FLAG:
      case EA_PROPERTY_PRIVATE_FLAG:
      case EA_PROPERTY_USE_LUME3: {
        int v = va_arg(ap, int);
        if (code == EA_PROPERTY_USE_LUME3) useLume3 = v;
        ps.p[ps.n++] = props::Prop{code, v};
        break;
      }
      case EA_PROPERTY_ASYNC_CALLBACK:
      case EA_PROPERTY_ASYNC_CLOSURE:
      case EA_PROPERTY_USE_QZ:
      case EA_PROPERTY_QZ_SERVICE:
      case EA_PROPERTY_QZ_NETWORK:
      case EA_PROPERTY_QZ_DAEMON:
        ps.p[ps.n++] = props::Prop{code, reinterpret_cast<intptr_t>(va_arg(ap, void*))};
        break;
      default:
        rc = EA_ERR_UNSUPPORTED_PROPERTY;
    }
    if (rc != EA_OK || ps.n >= 60) break;
  }
  va_end(ap);
  if (rc != EA_OK) return rc;

  auto* lib = static_cast<_Ea_Lib_struct*>(Ea_Alloc(sizeof(_Ea_Lib_struct)));
  if (!lib) return EA_ERR_NOMEM;
  lib->self = lib;
  lib->magic = kLibMagic;
  lib->counter = static_cast<int>(reinterpret_cast<uintptr_t>(lib) | 1u);
  lib->isPrivate = static_cast<int>(ps.get(EA_PROPERTY_PRIVATE_FLAG, 0));
  if (geteuid() == 0) lib->level = 1;

  void* qz = reinterpret_cast<void*>(ps.get(EA_PROPERTY_USE_QZ, 0));
  auto svc = reinterpret_cast<const char*>(ps.get(EA_PROPERTY_QZ_SERVICE, 0));
  auto net = reinterpret_cast<const char*>(ps.get(EA_PROPERTY_QZ_NETWORK, 0));
  auto dmn = reinterpret_cast<const char*>(ps.get(EA_PROPERTY_QZ_DAEMON, 0));
  if (qz) {
    lib->qz = qz;
  } else if (svc || net || dmn) {
    rc = _Ea_OpenSession(&lib->qz, svc, net, dmn);
    if (rc != 0) {
      destroyInstance(lib);
      return EA_ERR_NOQZHDL;
    }
    lib->ownsSession = 1;
  } else {
    destroyInstance(lib);
    return EA_ERR_NOQZHDL;
  }
  lib->groupPrefix = Ea_StrDup("@");
  if (!lib->groupPrefix || configInit(lib->config) != EA_OK) {
    destroyInstance(lib);
    return EA_ERR_NOMEM;
  }
  lib->grant = _Ea_Entl_Grant_qz;
  if (lib->isPrivate) {
    // A private instance has no bus link; its groups are local.
    if (Group_Initialize(&lib->groups, GROUP_PROP_PRIVATE, 1, 0) != GROUP_OK) {
      destroyInstance(lib);
      return EA_ERR_NOMEM;
    }
  } else {
    rc = _Ea_LibInit_qz(lib);
    if (rc != EA_OK) {
      destroyInstance(lib);
      return rc;
    }
    if (!gMyLibrary) gMyLibrary = lib;
    char* user = Ea_Username();
    char* station = NOX_station_based_entitlements ? Ea_Stationname() : nullptr;
    if (!user || (NOX_station_based_entitlements && !station)) {
      free(user);
      free(station);
      destroyInstance(lib);
      return EA_ERR_NOMEM;
    }
    rc = station
             ? Ea_CacheEntitlements(lib, &lib->defaultCache, user, EA_PROPERTY_STATION, station, 0)
             : Ea_CacheEntitlements(lib, &lib->defaultCache, user, 0);
    free(user);
    free(station);
    if (rc != EA_OK && rc != 1) {
      destroyInstance(lib);
      return EA_ERR_LIB_CREATE_FAILED;
    }
  }
  lib->callback = reinterpret_cast<Ea_StateCallback>(ps.get(EA_PROPERTY_ASYNC_CALLBACK, 0));
  lib->closure = reinterpret_cast<void*>(ps.get(EA_PROPERTY_ASYNC_CLOSURE, 0));
  *out = lib;
  return EA_OK;
}

int Ea_LibDestroy(_Ea_Lib_struct** inout, ...) {
  gCacheChangeCb = nullptr;
  gCacheChangeClosure = nullptr;
  if (!inout || !libValid(*inout)) return EA_ERR_BAD_PARAM;
  va_list ap;
  va_start(ap, inout);
  props::Props ps;
  int rc = props::read(ap, {}, ps);
  va_end(ap);
  if (rc) return rc;
  destroyInstance(*inout);
  *inout = nullptr;
  return EA_OK;
}

int Ea_Lib_Property_Set(_Ea_Lib_struct* lib, ...) {
  va_list ap;
  va_start(ap, lib);
  props::Props ps;
  int rc = props::read(ap, {EA_PROPERTY_ASYNC_CALLBACK, EA_PROPERTY_ASYNC_CLOSURE}, ps);
  va_end(ap);
  if (rc) return rc;
  if (!libValid(lib)) return EA_ERR_BAD_PARAM;
  for (int i = 0; i < ps.n; ++i) {
    if (ps.p[i].code == EA_PROPERTY_ASYNC_CALLBACK)
      lib->callback = reinterpret_cast<Ea_StateCallback>(ps.p[i].value);
    else
      lib->closure = reinterpret_cast<void*>(ps.p[i].value);
  }
  return EA_OK;
}

int Ea_Lib_Property_Get(_Ea_Lib_struct* lib, ...) {
  va_list ap;
  va_start(ap, lib);
  props::Props ps;
  int rc =
      props::read(ap,
                  {EA_PROPERTY_ASYNC_CALLBACK, EA_PROPERTY_ASYNC_CLOSURE, EA_PROPERTY_GROUP_PREFIX,
                   EA_PROPERTY_ENTL_DOV_DOWN, EA_PROPERTY_ENTL_INITSTATE},
                  ps, true);
  va_end(ap);
  if (rc) return rc;
  for (int i = 0; i < ps.n; ++i) {
    void* v = reinterpret_cast<void*>(ps.p[i].value);
    if (!v) return EA_ERR_BAD_PARAM;
    switch (ps.p[i].code) {
      case EA_PROPERTY_ENTL_INITSTATE:
        *static_cast<int*>(v) = _Ea_InitState;
        break;
      case EA_PROPERTY_ENTL_DOV_DOWN: {
        *static_cast<int*>(v) = 1;
        _Ea_Lib_struct* l = lib;
        if ((rc = _Ea_ResolveLib(&l)) != EA_OK) return rc;
        *static_cast<int*>(v) = _Ea_DovDown || !l->configReceived ? 1 : 0;
        break;
      }
      default: {
        _Ea_Lib_struct* l = lib;
        if ((rc = _Ea_ResolveLib(&l)) != EA_OK) return rc;
        void** slot = static_cast<void**>(v);
        if (*slot) return EA_ERR_BAD_PARAM;
        if (ps.p[i].code == EA_PROPERTY_ASYNC_CALLBACK)
          *slot = reinterpret_cast<void*>(l->callback);
        else if (ps.p[i].code == EA_PROPERTY_ASYNC_CLOSURE)
          *slot = l->closure;
        else if (!(*slot = Ea_StrDup(l->groupPrefix)))
          return EA_ERR_NOMEM;
      }
    }
  }
  return EA_OK;
}

int Ea_CurrentState(_Ea_Cache_struct* cache, int* counter) {
  if (!cache) {
    _Ea_Lib_struct* lib = Ea_MyLibrary();
    cache = lib ? lib->defaultCache : nullptr;
  }
  if (!cache || cache->self != cache || !counter || !cache->lib) return EA_ERR_BAD_PARAM;
  if (cache->lib->counter == *counter) return EA_OK;
  *counter = cache->lib->counter;
  return EA_ERR_STALE;
}

void Ea_SetCacheChangeCb(void (*cb)(void*), void* closure) {
  gCacheChangeCb = cb;
  gCacheChangeClosure = cb ? closure : nullptr;
}

void set_use_qz_async() { use_qz_async = 1; }

// ---- identity ---------------------------------------------------------------------------

char* Ea_Username() {
  std::lock_guard<std::mutex> lock(gIdentityMutex);
  fillUser();
  return gUsername ? strdup(gUsername) : nullptr;
}

void Ea_SetUsername(const char* name) {
  std::lock_guard<std::mutex> lock(gIdentityMutex);
  Ea_Release(gUsername);
  gUsername = name ? Ea_StrDup(name) : nullptr;
}

char* Ea_Hostname() {
  std::lock_guard<std::mutex> lock(gIdentityMutex);
  if (!gHostname) {
    bool ok = false;
    std::string h = hostShort(&ok);
    gHostname = Ea_StrDup(ok ? h.c_str() : "<unknown>");
  }
  return gHostname ? strdup(gHostname) : nullptr;
}

char* Ea_Stationname() {
  std::lock_guard<std::mutex> lock(gIdentityMutex);
  if (!gStationname) {
    bool ok = false;
    std::string h = hostShort(&ok);
    gStationname = Ea_StrDup((h + ":0").c_str());
  }
  return gStationname ? strdup(gStationname) : nullptr;
}

// Replaces the station name (null: computed again on next use); for the
// LUME3 decision, which checks on behalf of another host.
void _Ea_SetStationname(const char* name) {
  std::lock_guard<std::mutex> lock(gIdentityMutex);
  Ea_Release(gStationname);
  gStationname = name ? Ea_StrDup(name) : nullptr;
}

int Ea_Userid() {
  std::lock_guard<std::mutex> lock(gIdentityMutex);
  gUserid = static_cast<int>(geteuid());
  return gUserid;
}

const char** user_names = nullptr;
int nusers = 0;

int is_valid_user_name(const char* name) {
  if (!name) return 0;
  if (user_names && nusers > 0) {
    int lo = 0, hi = nusers - 1;
    while (lo <= hi) {
      int mid = (lo + hi) / 2;
      int c = strcmp(user_names[mid], name);
      if (c == 0) return 1;
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid - 1;
    }
    return 0;
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  int rc = getpwnam_r(name, &pw, buf, sizeof buf, &found);
  if (rc == ERANGE)
    NoxOutput.Err("getpwnam_r error: The length of the buffer supplied is not large enough.\n");
  return found ? 1 : 0;
}

void noxea_to_lower(const char* src, char* dst) {
  while (*src) {
    char c = *src++;
    *dst++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  *dst = '\0';
}

int Ea_MyLevel(_Ea_Lib_struct* lib) { return libValid(lib) ? lib->level : 0; }

int Ea_UserLevel(_Ea_Lib_struct* lib, const char* name) {
  if (!libValid(lib) || !name || !*name) return 0;
  if (strcmp(name, "root") == 0) return 1;
  for (int i = 0; i < lib->config.adminCount && lib->config.adminList; ++i)
    if (lib->config.adminList[i] && strcmp(lib->config.adminList[i], name) == 0) return 2;
  return 0;
}

int Ea_LibraryVersion(int* major, int* minor, int* patch, ...) {
  va_list ap;
  va_start(ap, patch);
  props::Props ps;
  int rc = props::read(ap, {}, ps);
  va_end(ap);
  if (rc) return rc;
  if (major) *major = 0;
  if (minor) *minor = 0;
  if (patch) *patch = 0;
  return EA_OK;
}

int Ea_EntitlementsVersion() { return _Ea_Entitlements_version; }

int Ea_IsStub() { return 0; }

// ---- configuration -------------------------------------------------------------------------

int Ea_GetEntlConfig(_Ea_Lib_struct* lib, ...) {
  int rc = _Ea_ResolveLib(&lib);
  if (rc) return rc;
  va_list ap;
  va_start(ap, lib);
  props::Props ps;
  rc = props::read(ap,
                   {EA_PROPERTY_CONFIG_VERSION, EA_PROPERTY_CONFIG_ADMIN_COUNT,
                    EA_PROPERTY_CONFIG_ADMIN_LIST, EA_PROPERTY_CONFIG_BYPASS_FLAG,
                    EA_PROPERTY_CONFIG_STICKY_CBE_FLAG, EA_PROPERTY_CONFIG_RESTORING_FLAG},
                   ps, true);
  va_end(ap);
  if (rc) return rc;
  const char* sem = lib->config.semantics ? lib->config.semantics : "";
  size_t semLen = strlen(sem);
  for (int i = 0; i < ps.n; ++i) {
    void* v = reinterpret_cast<void*>(ps.p[i].value);
    if (!v) return EA_ERR_BAD_PARAM;
    switch (ps.p[i].code) {
      case EA_PROPERTY_CONFIG_VERSION:
        *static_cast<short*>(v) = lib->config.configVersion;
        break;
      case EA_PROPERTY_CONFIG_ADMIN_COUNT:
        *static_cast<short*>(v) = static_cast<short>(lib->config.adminCount);
        break;
      case EA_PROPERTY_CONFIG_ADMIN_LIST:
        *static_cast<char***>(v) = lib->config.adminList;
        break;
      default: {
        size_t idx = static_cast<size_t>(ps.p[i].code - EA_PROPERTY_CONFIG_BYPASS_FLAG);
        *static_cast<int*>(v) = idx < semLen && sem[idx] == '1' ? 1 : 0;
      }
    }
  }
  return EA_OK;
}

int Ea_SetEntlConfig(_Ea_Lib_struct* lib, ...) {
  int rc = _Ea_ResolveLib(&lib);
  if (rc) return rc;
  if (lib->level == 0) return EA_ERR_PERMISSION_DENIED;
  _Ea_EntlConfig_struct& c = lib->config;
  strncpy(c.semanticsWork, c.semantics, 63);
  c.semanticsWork[63] = '\0';
  while (strlen(c.semanticsWork) < 3) strcat(c.semanticsWork, "0");
  va_list ap;
  va_start(ap, lib);
  props::Props ps;
  rc = props::read(
      ap,
      {EA_PROPERTY_CONFIG_VERSION, EA_PROPERTY_CONFIG_ADMIN_COUNT, EA_PROPERTY_CONFIG_ADMIN_LIST,
       EA_PROPERTY_CONFIG_ADMIN_ADD, EA_PROPERTY_CONFIG_ADMIN_DROP, EA_PROPERTY_CONFIG_BYPASS_FLAG,
       EA_PROPERTY_CONFIG_STICKY_CBE_FLAG, EA_PROPERTY_CONFIG_RESTORING_FLAG},
      ps);
  va_end(ap);
  if (rc) return rc;
  bool changed = false, newList = false, haveCount = false, haveList = false;
  short version = c.configVersion;
  int count = c.adminCount;
  char** list = nullptr;
  const char* add = nullptr;
  const char* drop = nullptr;
  for (int i = 0; i < ps.n; ++i) {
    intptr_t v = ps.p[i].value;
    int code = ps.p[i].code;
    bool admin = code == EA_PROPERTY_CONFIG_ADMIN_COUNT || code == EA_PROPERTY_CONFIG_ADMIN_LIST ||
                 code == EA_PROPERTY_CONFIG_ADMIN_ADD || code == EA_PROPERTY_CONFIG_ADMIN_DROP;
    if (admin && lib->level != 1) return EA_ERR_PERMISSION_DENIED;
    switch (code) {
      case EA_PROPERTY_CONFIG_VERSION:
        if (v < 0 || v > 4) return EA_ERR_BAD_PARAM;
        if (v != c.configVersion) changed = true;
        version = static_cast<short>(v);
        break;
      case EA_PROPERTY_CONFIG_ADMIN_COUNT:
        if (v < 0 || v > 16) return EA_ERR_BAD_PARAM;
        count = static_cast<int>(v);
        haveCount = newList = changed = true;
        break;
      case EA_PROPERTY_CONFIG_ADMIN_LIST: {
        auto** l = reinterpret_cast<char**>(v);
        if (l && l[0]) {
          list = l;
          haveList = true;
        }
        newList = changed = true;
        break;
      }
      case EA_PROPERTY_CONFIG_ADMIN_ADD: {
        auto n = reinterpret_cast<const char*>(v);
        if (add || !n || !*n || Ea_UserLevel(lib, n) == 2) return EA_ERR_BAD_PARAM;
        if (strlen(c.adminText) + strlen(n) + 2 > static_cast<size_t>(c.adminCapacity) ||
            c.adminCount > 15)
          return EA_ERR_NOMEM;
        add = n;
        changed = true;
        break;
      }
      case EA_PROPERTY_CONFIG_ADMIN_DROP: {
        auto n = reinterpret_cast<const char*>(v);
        if (drop || !n || !*n || Ea_UserLevel(lib, n) != 2) return EA_ERR_BAD_PARAM;
        drop = n;
        changed = true;
        break;
      }
      default: {
        if (v != 0 && v != 1) return EA_ERR_BAD_PARAM;
        size_t idx = static_cast<size_t>(code - EA_PROPERTY_CONFIG_BYPASS_FLAG);
        char ch = v ? '1' : '0';
        if (c.semantics[idx] != ch) changed = true;
        c.semanticsWork[idx] = ch;
      }
    }
  }
  if (haveCount != haveList && !(haveCount && count == 0 && !haveList)) return EA_ERR_BAD_PARAM;
  if (!changed) return EA_OK;
  std::string text;
  unsigned short newCount = c.adminCount;
  if (add) {
    text = c.adminCount == 0 ? std::string(add) : std::string(c.adminText) + " " + add;
    newCount = static_cast<unsigned short>(c.adminCount + 1);
  } else if (drop) {
    for (int i = 0; i < c.adminCount; ++i)
      if (strcmp(c.adminList[i], drop) != 0) text += std::string(c.adminList[i]) + " ";
    if (!text.empty()) text.pop_back();
    newCount = static_cast<unsigned short>(c.adminCount - 1);
  } else if (newList) {
    for (int i = 0; i < count; ++i) {
      if (!list || !list[i]) return EA_ERR_BAD_PARAM;
      text += std::string(list[i]) + " ";
    }
    if (!text.empty()) text.pop_back();
    if (text.size() > static_cast<size_t>(c.adminCapacity)) return EA_ERR_NOMEM;
    newCount = static_cast<unsigned short>(count);
  } else {
    text = c.adminText;
  }
  if (!lib->bus || !lib->bus->setConfig) return EA_ERR_NOMEM;
  return lib->bus->setConfig(lib, text.c_str(), newCount, version);
}

// ---- code texts ------------------------------------------------------------------------------

namespace {
template <size_t N>
const char* pick(const char* const (&t)[N], int code) {
  return code >= 0 && static_cast<size_t>(code) < N ? t[code] : "<unknown>";
}
}  // namespace

const char* Ea_Errorcode_String(int code) {
  static const char* const t[] = {
      "No error(EA_OK)",
      "Asynchronous Operation Initiated(EA_ERR_PENDING)",
      "An unknown error occured(EA_ERR_UNKNOWN)",
      "Operation Is Unsupported(EA_ERR_UNSUPPORTED)",
      "Permission Denied(EA_ERR_PERMISSION_DENIED)",
      "Bad Parameter Specified(EA_ERR_BAD_PARAM)",
      "Out of Memory(EA_ERR_NOMEM)",
      "Unknown property(EA_ERR_UNKNOWN_PROPERTY)",
      "Unsupported Property Used(EA_ERR_UNSUPPORTED_PROPERTY)",
      "Busy, Try Again Later(EA_ERR_BUSY_TRY_LATER)",
      "Permission Denied for the Entitlement Operation(EA_ERR_ENTITLE_OP_DENIED)",
      "Could Not Create an Instance of the Entitlement Library(EA_ERR_LIB_CREATE_FAILED)",
      "Service not valid for subject(EA_ERR_SERVICE_SUBJECT_MISMATCH)",
      "Information not found(EA_ERR_NOT_FOUND)",
      "Channel(EA_ERR_CHANINIT_FAILED)",
      "NOX initialization failed(EA_ERR_NOXINIT_FAILED)",
      "CBE initialization failed(EA_ERR_CBEINIT_FAILED)",
      "Entitlement configuration initialization failed(EA_ERR_CONFIGINIT_FAILED)",
      "Termination of traverse operation(EA_ERR_END_TRAVERSE)",
      "Internal error in CBE subsystem(EA_ERR_CBE_INTERNALS)",
      "Cache needs to be refreshed(EA_ERR_STALE)",
      "Need a valid Assemblage Handle(EA_ERR_NOQZHDL)"};
  return pick(t, code);
}

const char* Ea_Property_String(int code) {
  static const char* const t[] = {"EA_PROPERTY_EOA",
                                  "EA_PROPERTY_TIMEOUT",
                                  "EA_PROPERTY_GROUP",
                                  "EA_PROPERTY_PAGE_TYPE",
                                  "EA_PROPERTY_ACTION_NAME",
                                  "EA_PROPERTY_USER_NAME",
                                  "EA_PROPERTY_METHOD_NAME",
                                  "EA_PROPERTY_SERVICE_NAME",
                                  "EA_PROPERTY_SUBJECT_NAME",
                                  "EA_PROPERTY_CBE",
                                  "EA_PROPERTY_MSG_TYPE",
                                  "EA_PROPERTY_MSG_PTR",
                                  "EA_PROPERTY_MSG_FCLASS",
                                  "EA_PROPERTY_CBE_CACHE_CLIENT_PTR",
                                  "EA_PROPERTY_CBE_CACHE_CLIENT_SIZE",
                                  "EA_PROPERTY_CBE_STATE_PTR",
                                  "EA_PROPERTY_CBE_EVAL_FUNC",
                                  "EA_PROPERTY_MY_ENTL_LEVEL",
                                  "EA_PROPERTY_TRACE_LEVEL",
                                  "EA_PROPERTY_NOX_TYPE",
                                  "EA_PROPERTY_BYPASS_FLAG",
                                  "EA_PROPERTY_STICKY_CBE_FLAG",
                                  "EA_PROPERTY_PUBLISHCREATE_CHECK",
                                  "EA_PROPERTY_NON_BLOCKING_FLAG",
                                  "EA_PROPERTY_DECIDING_RECORD",
                                  "EA_PROPERTY_WILDCARD_SUBJECT",
                                  "EA_PROPERTY_CONFIG_VERSION",
                                  "EA_PROPERTY_CONFIG_LEVEL",
                                  "EA_PROPERTY_CONFIG_ADMIN_COUNT",
                                  "EA_PROPERTY_CONFIG_ADMIN_LIST",
                                  "EA_PROPERTY_CONFIG_ADMIN_ADD",
                                  "EA_PROPERTY_CONFIG_ADMIN_DROP",
                                  "EA_PROPERTY_CONFIG_BYPASS_FLAG",
                                  "EA_PROPERTY_CONFIG_STICKY_CBE_FLAG",
                                  "EA_PROPERTY_CONFIG_RESTORING_FLAG",
                                  "EA_PROPERTY_STATION",
                                  "EA_PROPERTY_APPLICATION",
                                  "EA_PROPERTY_PAGE_SUBJECT",
                                  "EA_PROPERTY_ASYNC_CALLBACK",
                                  "EA_PROPERTY_ASYNC_CLOSURE",
                                  "EA_PROPERTY_PRIVATE_FLAG",
                                  "EA_PROPERTY_INTERNAL_FLAG",
                                  "EA_PROPERTY_MNEMONIC",
                                  "EA_PROPERTY_GROUP_PREFIX",
                                  "EA_PROPERTY_IS_EMPTY",
                                  "EA_PROPERTY_DROP_CODE",
                                  "EA_PROPERTY_STATECHANGE_CODE",
                                  "EA_PROPERTY_ENTL_DOV_DOWN",
                                  "EA_PROPERTY_ENTL_INITSTATE",
                                  "EA_PROPERTY_USE_QZ",
                                  "EA_PROPERTY_QZ_SERVICE",
                                  "EA_PROPERTY_QZ_NETWORK",
                                  "EA_PROPERTY_QZ_DAEMON",
                                  "EA_PROPERTY_USE_LUME3",
                                  "_EA_PROPERTY_ZZZ"};
  return pick(t, code);
}

const char* Ea_StateChangeCode_String(int code) {
  static const char* const t[] = {"EA_STATECHANGE_UNKNOWN",
                                  "EA_STATECHANGE_ALREADY_COMPLETE",
                                  "EA_STATECHANGE_NOW_COMPLETE",
                                  "EA_STATECHANGE_RESTORE",
                                  "EA_STATECHANGE_MIGRATE",
                                  "EA_STATECHANGE_DROP",
                                  "EA_STATECHANGE_ADD_ENTITLEMENT",
                                  "EA_STATECHANGE_SET_GROUP",
                                  "EA_STATECHANGE_SET_MNEMONIC",
                                  "EA_STATECHANGE_UPDATE",
                                  "EA_STATECHANGE_INDIRECT",
                                  "EA_STATECHANGE_DESTROY",
                                  "EA_STATECHANGE_DAMAGED",
                                  "EA_STATECHANGE_WAITING_GROUP",
                                  "_EA_STATECHANGE_ZZZ"};
  return pick(t, code);
}

const char* Ea_EvalMsgType_String(int code) {
  static const char* const t[] = {"EA_EVALMSGTYPE_UNKNOWN", "EA_EVALMSGTYPE_ASCII",
                                  "EA_EVALMSGTYPE_NOX_MSG_FORM_DELTAS",
                                  "EA_EVALMSGTYPE_NOX_MSG_FORM", "EA_EVALMSGTYPE_FORM"};
  return pick(t, code);
}

const char* Ea_InitState_String(int code) {
  static const char* const t[] = {
      "EA_INITSTATE_NONE",    "EA_INITSTATE_STATIC",   "EA_INITSTATE_CHANNEL_FAILURE",
      "EA_INITSTATE_CHANNEL", "EA_INITSTATE_NOX",      "EA_INITSTATE_CONFIG",
      "EA_INITSTATE_CBE",     "EA_INITSTATE_COMPLETE", "EA_INITSTATE_FAILURE",
      "_EA_INITSTATE_ZZZ"};
  return pick(t, code);
}

const char* Ea_EntitlePageType_String(int code) {
  return code == 11 ? "ENT2_NUMERIC" : code == 12 ? "ENT2_ALPHANUMERIC" : "<unknown>";
}

const char* Ea_EntitleNodeType_String(int code) {
  switch (code) {
    case 15:
      return "ENTL_FULL_SUBJECT";
    case 16:
      return "ENTL_PAGE_RANGE";
    case 17:
      return "ENTL_NOX_SUBJECT";
    case 19:
      return "ENTL_GROUP";
    case 20:
      return "ENTL_PAGE";
    case 21:
      return "ENTL_PAGE_WILDCARD";
    default:
      return "<unknown>";
  }
}

const char* Ea_DropCode_String(int code) {
  static const char* const t[] = {
      "<unknown>(EA_DROP_UNKNOWN)", "STATUS_TEMP_UNAVAIL(EA_DROP_RESTORE)",
      "STATUS_ENTITLEMENT_MIGRATED(EA_DROP_MIGRATE)", "STATUS_BAD_NAME(EA_DROP_UPDATE)"};
  return pick(t, code);
}

Ea_DropCode Ea_DropCode_FromRecStatus(int status) {
  switch (status) {
    case 7:
      return EA_DROP_RESTORE;
    case 23:
      return EA_DROP_MIGRATE;
    case 1:
      return EA_DROP_UPDATE;
    default:
      return EA_DROP_UNKNOWN;
  }
}
