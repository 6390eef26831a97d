// Mounts: sink channels that connect to a distribution server, server
// channels that listen for sinks, the source channel a server channel makes
// for each sink it accepts, and message channels.
#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ipc/wipc.h"
#include "pex/PexConfig.h"
#include "pex/PexEntries.h"
#include "pex/PexInternal.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexSend.h"

namespace {

struct Locked {
  Locked() { pex_lock(); }
  ~Locked() { pex_unlock(); }
};

enum { kMaxWords = 60, kTextMax = 512 };

// One option pair read from an argument list.
struct Opt {
  int code;
  void* value;
};

// Reads the option pairs after the fixed arguments: false when 60 words
// pass without the ending zero. A code the mount does not know takes no
// value word, so the word after it is read as the next code; a zero value
// word ends the list too. Codes are read as ints and values as pointers,
// the types the callers pass.
bool read_options(va_list ap, bool (*takes_value)(int), Opt* out, int* n) {
  *n = 0;
  int words = 0;
  for (;;) {
    int code = va_arg(ap, int);
    if (++words > kMaxWords) return false;
    if (code == 0) return true;
    if (!takes_value(code)) continue;
    void* v = va_arg(ap, void*);
    if (++words > kMaxWords) return false;
    out[*n].code = code;
    out[*n].value = v;
    ++*n;
    if (v == nullptr) return true;
  }
}

bool sink_code(int code) { return code >= 1 && code <= 28; }
bool source_code(int code) { return (code >= 1 && code <= 9) || code == 11 || code == 12; }
bool message_code(int code) { return code >= 1 && code <= 4; }

int report(const char* fn, int line, int code, int channel, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
int report(const char* fn, int line, int code, int channel, const char* fmt, ...) {
  char b[PEX_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  return pex_interr(PEX_SRC_EDAPI, fn, line, code, channel, "%s", b);
}

// Looks a key up; the value (malloc'd) or null when neither configured nor
// defaulted.
char* cfg_value(PEX_CONFIG_FILE* cfg, const char* instance, const char* app, const char* key,
                const char* def, bool* configured = nullptr) {
  char* v = nullptr;
  int r = pexGetConfigFileEntry(cfg, nullptr, instance[0] ? instance : nullptr,
                                app[0] ? app : nullptr, 1, nullptr, nullptr, key, def, &v);
  if (configured != nullptr) *configured = r > PEX_CFG_DEFAULT;
  if (r < 1) {
    free(v);
    return nullptr;
  }
  return v;
}

int cfg_int(PEX_CONFIG_FILE* cfg, const char* instance, const char* app, const char* key,
            int def) {
  char d[32];
  snprintf(d, sizeof d, "%d", def);
  char* v = cfg_value(cfg, instance, app, key, d);
  int r = v != nullptr ? atoi(v) : def;
  free(v);
  return r;
}

// Settings of a sink mount gathered before the channel exists.
struct SinkMount {
  char route_name[kTextMax + 1] = "";
  bool route_given = false;
  uint32_t options = 0x24;
  uint16_t given = 0;
  int quality = PEX_SQ_NORMAL;
  int32_t session_key = 0;
  char appl_name[kTextMax + 1] = "";
  char appl_instance_id[kTextMax + 1] = "";
  int permission_data = 0;
  int single_open = 1;
  int mount_version = 0;
  int port = 0;
  char host_list[kTextMax + 1] = "";
  bool host_list_given = false;
  int connect_timeout = 10, max_remount = 30, min_remount = 1, in_buffers = 2, out_buffers = 2;
  int ping_interval = 20, max_unconfirmed = 10, throttle = 30, bandwidth = 1;
  char* url = nullptr;
  int compression = 0, tunnel = 0;
  char host_name[256] = "";
  bool host_name_given = false;
  int debug_flags = 0;
};

enum GivenBits {
  kGivenTimeout = 0x1,
  kGivenMaxRemount = 0x2,
  kGivenMinRemount = 0x4,
  kGivenInBuf = 0x8,
  kGivenOutBuf = 0x10,
  kGivenPing = 0x20,
  kGivenUnconfirmed = 0x40,
  kGivenThrottle = 0x80,
  kGivenBandwidth = 0x100,
  kGivenCompression = 0x200,
  kGivenTunnel = 0x400,
};

// Copies a text option; 0 or -2 after reporting.
int text_opt(const char* fn, const void* v, char* dst, size_t cap, const char* name,
             const char* too_long) {
  if (v == nullptr)
    return report(fn, __LINE__, -2, -1, "NULL or missing OptionValue for %s.\n", name);
  const char* s = static_cast<const char*>(v);
  size_t n = strnlen(s, cap);
  if (n >= cap) return report(fn, __LINE__, -2, -1, "%s", too_long);
  memcpy(dst, s, n + 1);
  return 0;
}

int apply_sink_option(SinkMount& m, const Opt& o) {
  static const char kFn[] = "pexSnkMount";
  const int* iv = static_cast<const int*>(o.value);
  auto bad = [&](const char* name) {
    return report(kFn, __LINE__, -2, -1, "Bad OptionValue for %s.\n", name);
  };
  auto boolean = [&](const char* name, int* out) {
    if (iv == nullptr || (*iv != PEX_ON && *iv != PEX_OFF)) return bad(name);
    *out = *iv;
    return 0;
  };
  int b = 0;
  switch (o.code) {
    case PEX_SNK_MO_IPC_ROUTE_NAME:
      if (text_opt(kFn, o.value, m.route_name, sizeof m.route_name, "PEX_SNK_MO_IPC_ROUTE_NAME",
                   "IPC Route name too long for PEX_SNK_MO_IPC_ROUTE_NAME.\n") != 0)
        return -2;
      m.route_given = true;
      m.options |= 0x2;
      return 0;
    case PEX_SNK_MO_WATCHLIST:
      if (boolean("PEX_SNK_MO_WATCHLIST", &b) != 0) return -2;
      if (b == PEX_OFF)
        m.options |= PEX_OB_WATCHLIST_OFF;
      else
        m.options &= ~PEX_OB_WATCHLIST_OFF;
      return 0;
    case PEX_SNK_MO_SESSION_QUALITY:
      if (iv == nullptr || *iv < 1 || *iv > 3) return bad("PEX_SNK_MO_SESSION_QUALITY");
      m.quality = *iv;
      return 0;
    case PEX_SNK_MO_SESSION_RESUME:
      if (iv == nullptr || *iv <= 0)
        return report(kFn, __LINE__, -2, -1,
                      "Bad OptionValue for PEX_SNK_MO_SESSION_RESUME. The OptionValue must be a "
                      "pointer to an integer that is greater than 0\n");
      m.session_key = *iv;
      return 0;
    case PEX_SNK_MO_APPLICATION_NAME:
      if (text_opt(kFn, o.value, m.appl_name, sizeof m.appl_name, "PEX_SNK_MO_APPLICATION_NAME",
                   "Application name too long for PEX_SNK_MO_APPLICATION_NAME.\n") != 0)
        return -2;
      m.options |= 0x800;
      return 0;
    case PEX_SNK_MO_APPLICATION_INSTANCE_ID:
      if (text_opt(kFn, o.value, m.appl_instance_id, sizeof m.appl_instance_id,
                   "PEX_SNK_MO_APPLICATION_INSTANCE_ID",
                   "Application Instance Id too long for PEX_SNK_MO_APPLICATION_INSTANCE_ID.\n") !=
          0)
        return -2;
      m.options |= 0x8;
      return 0;
    case PEX_SNK_MO_PERMISSION_DATA:
      if (boolean("PEX_SNK_MO_PERMISSION_DATA", &b) != 0) return -2;
      if (b == PEX_ON) {
        m.options |= 0x2000 | 0x80 | 0x1;
        m.permission_data = 1;
      } else {
        m.options &= ~0x2000u;
        m.permission_data = 0;
      }
      return 0;
    case PEX_SNK_MO_SINGLE_OPEN:
      if (boolean("PEX_SNK_MO_SINGLE_OPEN", &b) != 0) return -2;
      m.single_open = b;
      if (b == PEX_ON) m.options |= PEX_OB_SINGLE_OPEN;
      return 0;
    case PEX_SNK_MO_SRC_LOAD:
      if (boolean("PEX_SNK_MO_SRC_LOAD", &b) != 0) return -2;
      if (b == PEX_ON)
        m.options |= PEX_OB_SRC_LOAD;
      else
        m.options &= ~PEX_OB_SRC_LOAD;
      return 0;
    case PEX_SNK_MO_RENAME_RECALL:
      if (boolean("PEX_SNK_MO_RENAME_RECALL", &b) != 0) return -2;
      if (b == PEX_OFF)
        m.options |= PEX_OB_RENAME_RECALL_OFF;
      else
        m.options &= ~PEX_OB_RENAME_RECALL_OFF;
      return 0;
    case PEX_SNK_MO_MOUNT_VERSION:
      if (iv == nullptr || *iv < 1 || *iv > 4) return bad("PEX_SNK_MO_MOUNT_VERSION");
      m.mount_version = *iv;
      return 0;
    case PEX_SNK_MO_PORT_NUMBER:
      if (iv == nullptr || *iv == 0) return bad("PEX_SNK_MO_PORT_NUMBER");
      m.port = *iv;
      return 0;
    case PEX_SNK_MO_HOST_LIST:
      if (text_opt(kFn, o.value, m.host_list, sizeof m.host_list, "PEX_SNK_MO_HOST_LIST",
                   "Host List too long for PEX_SNK_MO_HOST_LIST.\n") != 0)
        return -2;
      m.host_list_given = true;
      return 0;
    case PEX_SNK_MO_TRACE:
      if (boolean("PEX_SNK_MO_TRACE", &b) != 0) return -2;
      if (b == PEX_ON) {
        m.options |= PEX_OB_TRACE;
        Cwrite_errlog("***pexSnkMount:pexSnkMount Tracing ON\n");
      } else {
        m.options &= ~PEX_OB_TRACE;
      }
      return 0;
    case PEX_SNK_MO_CONNECTION_TIMEOUT:
      if (iv == nullptr || *iv < 3) return bad("PEX_SNK_MO_CONNECTION_TIMEOUT");
      m.connect_timeout = *iv;
      m.given |= kGivenTimeout;
      return 0;
    case PEX_SNK_MO_MAX_REMOUNT_DELAY:
      if (iv == nullptr || *iv < 0) return bad("PEX_SNK_MO_MAX_REMOUNT_DELAY");
      m.max_remount = *iv;
      m.given |= kGivenMaxRemount;
      return 0;
    case PEX_SNK_MO_MIN_REMOUNT_DELAY:
      if (iv == nullptr || *iv < 0) return bad("PEX_SNK_MO_MIN_REMOUNT_DELAY");
      m.min_remount = *iv;
      m.given |= kGivenMinRemount;
      return 0;
    case PEX_SNK_MO_NUM_IPC_IN_BUF:
      if (iv == nullptr || *iv < 2) return bad("PEX_SNK_MO_NUM_IPC_IN_BUF");
      m.in_buffers = *iv;
      m.given |= kGivenInBuf;
      return 0;
    case PEX_SNK_MO_NUM_IPC_OUT_BUF:
      if (iv == nullptr || *iv < 2 || *iv > 3000) return bad("PEX_SNK_MO_NUM_IPC_OUT_BUF");
      m.out_buffers = *iv;
      m.given |= kGivenOutBuf;
      return 0;
    case PEX_SNK_MO_PING_INTERVAL:
      if (iv == nullptr || *iv == 0) return bad("PEX_SNK_MO_PING_INTERVAL");
      m.ping_interval = *iv;
      m.given |= kGivenPing;
      return 0;
    case PEX_SNK_MO_UNCONFIRMED_MSG:
      if (iv == nullptr || *iv < 0) return bad("PEX_SNK_MO_UNCONFIRMED_MSG");
      m.max_unconfirmed = *iv;
      m.given |= kGivenUnconfirmed;
      return 0;
    case PEX_SNK_MO_SNK_RESPONSE_THROTTLE:
      if (iv == nullptr || *iv < 0) return bad("PEX_SNK_MO_SNK_RESPONSE_THROTTLE");
      m.throttle = *iv;
      m.given |= kGivenThrottle;
      return 0;
    case PEX_SNK_MO_BANDWIDTH_ENHANCEMENT:
      if (iv == nullptr || (*iv != 0 && *iv != 1)) return bad("PEX_SNK_MO_BANDWIDTH_ENHANCEMENT");
      m.bandwidth = *iv;
      m.given |= kGivenBandwidth;
      return 0;
    case PEX_SNK_MO_URL: {
      if (o.value == nullptr)
        return report(kFn, __LINE__, -2, -1, "NULL or missing OptionValue for PEX_SNK_MO_URL.\n");
      free(m.url);
      m.url = strdup(static_cast<const char*>(o.value));
      if (m.url == nullptr) Cwrite_errlog("***Could not malloc memory for url\n");
      return 0;
    }
    case PEX_SNK_MO_COMPRESSION_TYPE:
      if (iv == nullptr || (*iv != 0 && *iv != 1)) return bad("PEX_SNK_MO_COMPRESSION_TYPE");
      m.compression = *iv;
      m.given |= kGivenCompression;
      return 0;
    case PEX_SNK_MO_TUNNEL_CONTROL:
      if (iv == nullptr || (*iv != 0 && *iv != 1)) return bad("PEX_SNK_MO_TUNNEL_CONTROL");
      m.tunnel = *iv ? 0x2 : 0;
      m.given |= kGivenTunnel;
      return 0;
    case PEX_SNK_MO_HOST_NAME: {
      if (o.value == nullptr)
        return report(kFn, __LINE__, -2, -1,
                      "NULL or missing OptionValue for PEX_SNK_MO_HOST_NAME.\n");
      const char* s = static_cast<const char*>(o.value);
      if (strlen(s) > 255)
        return report(kFn, __LINE__, -2, -1, "Hostname too long for PEX_SNK_MO_HOST_NAME.\n");
      snprintf(m.host_name, sizeof m.host_name, "%s", s);
      m.host_name_given = true;
      return 0;
    }
    case PEX_SNK_MO_DEBUG_FLAGS:
      if (iv != nullptr) m.debug_flags = *iv;
      return 0;
    default:
      return 0;  // codes the mount does not know are skipped
  }
}

void errlog_step(uint32_t options, const char* text) {
  if (options & PEX_OB_TRACE) Cwrite_errlog(text);
}

// Fills the record of a new channel with what every kind starts with.
void fill_common(PEX_CHANNEL_RECORD* ch) {
  ch->active = 1;
  ch->last_recv_time = ch->last_send_time = ch->last_ping_time = pex_now();
  ch->water_flags = 1;
  ch->error_text[0] = '\0';
  ch->msg_build_length = 0;
  ++pex_upchans;
}

}  // namespace

// A numeric setting from the configuration with the mount's corrections.
static void sink__config(PEX_CONFIG_FILE* cfg, SinkMount& m) {
  const char* inst = m.appl_instance_id;
  const char* app = m.appl_name;
  if (!(m.given & kGivenTimeout)) {
    m.connect_timeout = cfg_int(cfg, inst, app, "ipcConnectionTimeout", 10);
    if (m.connect_timeout < 3) m.connect_timeout = 3;
  }
  if (!(m.given & kGivenMaxRemount)) {
    m.max_remount = cfg_int(cfg, inst, app, "maxRemountDelay", 30);
    if (m.max_remount < 0) m.max_remount = 30;
  }
  if (!(m.given & kGivenMinRemount)) {
    m.min_remount = cfg_int(cfg, inst, app, "minRemountDelay", 1);
    if (m.min_remount < 0) m.min_remount = 1;
  }
  if (!(m.given & kGivenInBuf)) {
    m.in_buffers = cfg_int(cfg, inst, app, "numInputBuffers", 2);
    if (m.in_buffers < 2) m.in_buffers = 2;
  }
  if (!(m.given & kGivenOutBuf)) m.out_buffers = cfg_int(cfg, inst, app, "numOutputBuffers", 2);
  if (!(m.given & kGivenPing)) {
    m.ping_interval = cfg_int(cfg, inst, app, "pingInterval", 20);
    if (m.ping_interval == 0) m.ping_interval = 1;
  }
  if (!(m.given & kGivenUnconfirmed))
    m.max_unconfirmed = cfg_int(cfg, inst, app, "maxUnconfirmedMsgs", 10);
  if (!(m.given & kGivenThrottle)) m.throttle = cfg_int(cfg, inst, app, "snkResponseThrottle", 30);
  if (!(m.given & kGivenBandwidth)) {
    bool configured = false;
    char* v = cfg_value(cfg, inst, app, "bandwidthEnhancement", "", &configured);
    m.bandwidth = 1;
    if (configured && v != nullptr) {
      if (strstr(v, "PEX_ON") != nullptr)
        m.bandwidth = 1;
      else if (strstr(v, "PEX_OFF") != nullptr)
        m.bandwidth = 0;
    }
    free(v);
  }
  if (!(m.given & kGivenCompression)) {
    bool configured = false;
    char* v = cfg_value(cfg, inst, app, "ipcMessageCompression", "", &configured);
    m.compression = 0;
    if (configured && v != nullptr) {
      if (strstr(v, "PEX_IPC_COMP_NONE") != nullptr)
        m.compression = 0;
      else if (strstr(v, "PEX_IPC_COMP_ZLIB") != nullptr)
        m.compression = 1;
    }
    free(v);
  }
  if (!(m.given & kGivenTunnel)) {
    bool configured = false;
    char* v = cfg_value(cfg, inst, app, "ipcTunneling", "", &configured);
    m.tunnel = configured && v != nullptr && strstr(v, "PEX_ON") != nullptr ? 0x2 : 0;
    free(v);
  }
}

int pexSnkMount(const char* user, ...) {
  static const char kFn[] = "pexSnkMount";
  Opt opts[kMaxWords];
  int n = 0;
  va_list ap;
  va_start(ap, user);
  bool fits = read_options(ap, sink_code, opts, &n);
  va_end(ap);
  Locked hold;
  if (pex_not_init)
    return report(kFn, __LINE__, -4, -1, "PEX 4.5 has not been initialized.\n");
  if (!fits) return report(kFn, __LINE__, -2, -1, "Too Many Arguments.\n");
  SinkMount m;
  struct UrlFree {
    SinkMount& m;
    ~UrlFree() { free(m.url); }
  } url_free{m};
  for (int i = 0; i < n; ++i)
    if (apply_sink_option(m, opts[i]) != 0) return -2;
  errlog_step(m.options, "***pexSnkMount:Verify mount flags are legal\n");
  bool watchlist = (m.options & PEX_OB_WATCHLIST_OFF) == 0;
  if (watchlist && m.single_open == PEX_OFF)
    return report(kFn, __LINE__, -2, -1,
                  "Unable to turn off PEX_SNK_MO_SINGLE_OPEN when watchlist is enabled.\n");
  if (m.single_open == PEX_ON) m.options |= PEX_OB_SINGLE_OPEN;
  if (m.host_list_given && m.port == 0) m.port = 8101;
  if (m.quality != PEX_SQ_NORMAL && watchlist)
    return report(kFn, __LINE__, -2, -1,
                  "The PEX_SNK_MO_WATCHLIST must be PEX_OFF to set the "
                  "PEX_SNK_MO_SESSION_QUALITY.\n");
  if (m.session_key > 0 && m.quality != PEX_SQ_PERSISTENT)
    return report(kFn, __LINE__, -2, -1,
                  "The PEX_SNK_MO_SESSION_QUALITY must be PEX_SQ_PERSISTENT for the "
                  "PEX_SNK_MO_SESSION_RESUME to be set.\n");
  if (m.session_key > 0) {
    // The key names a session of one of this process's sinks (a server
    // channel's sessions in the same process have keys of their own).
    PEX_CHANNEL_RECORD* old = nullptr;
    for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr && old == nullptr; c = c->next)
      if (c->kind == PEX_KIND_SINK && c->session_key == m.session_key) old = c;
    if (old != nullptr && old->resume_pending == 1)
      return report(kFn, __LINE__, -2, -1,
                    "A reconnection attempt is already in progress for the SessionKey provided "
                    "by PEX_SNK_MO_SESSION_RESUME.\n");
    if (old != nullptr && old->active && old->dismounting) {
      int saved = pex_indispatch;
      pex_chan_down(&old, pex_indispatch);
      pex_indispatch = saved;
    }
  }
  errlog_step(m.options, "***pexSnkMount:Verify mount flags are legal SUCCEEDED\n");
  errlog_step(m.options, "***pexSnkMount:Read config file\n");
  PEX_CONFIG_FILE* cfg = nullptr;
  pexOpenConfigFile(&cfg);
  struct CfgClose {
    PEX_CONFIG_FILE** c;
    ~CfgClose() { pexCloseConfigFile(c); }
  } cfg_close{&cfg};
  char local_host[256];
  if (pex_local_host_name(local_host, sizeof local_host) != 0) local_host[0] = '\0';
  if (!m.host_name_given) {
    bool configured = false;
    char* v = cfg_value(cfg, m.appl_instance_id, m.appl_name, "snkHostName", "", &configured);
    if (configured && v != nullptr) {
      errlog_step(m.options, "***pexSnkMount:SnkHostName read from config file\n");
      if (strlen(v) > 255) {
        free(v);
        return report(kFn, __LINE__, -2, -1, "Hostname too long in config file.\n");
      }
      snprintf(m.host_name, sizeof m.host_name, "%s", v);
    }
    free(v);
  }
  // An announced name of "0.0.0.0" means no name of its own.
  if (strcmp(m.host_name, "0.0.0.0") == 0) m.host_name[0] = '\0';
  if (m.mount_version == 0) {
    bool configured = false;
    char* v = cfg_value(cfg, m.appl_instance_id, m.appl_name, "snkMountVersion", "", &configured);
    if (!configured || v == nullptr) {
      errlog_step(m.options, "***pexSnkMount:SnkMountVersion defaulted to PEX_MV_45\n");
      m.mount_version = PEX_MV_45;
    } else {
      errlog_step(m.options, "***pexSnkMount:SnkMountVersion read from config file\n");
      m.mount_version = pex_get_snk_mount_value(v);
      if (m.mount_version < 0) {
        free(v);
        return report(kFn, __LINE__, -2, -1, "Bad Value for *snkMountVersion in config file.\n");
      }
    }
    free(v);
  }
  uint16_t negotiated = 5;
  uint8_t wire = 5;
  int quality = m.quality;
  if (m.mount_version == PEX_MV_40 || m.mount_version == PEX_MV_40BE) {
    negotiated = m.mount_version == PEX_MV_40 ? 4 : 6;
    wire = 0;
    quality = PEX_SQ_NORMAL;
    if (m.single_open == PEX_OFF)
      return report(kFn, __LINE__, -2, -1,
                    m.mount_version == PEX_MV_40
                        ? "Unable to turn off PEX_SNK_MO_SINGLE_OPEN with PEX_MV_40 mount.\n"
                        : "Unable to turn off PEX_SNK_MO_SINGLE_OPEN with PEX_MV_40BE mount.\n");
    m.options &= ~PEX_OB_SRC_LOAD;
    if (m.options & 0x80) {
      m.options &= ~0x80u;
      m.options |= 0x1;
    }
    if (!watchlist && !(m.options & PEX_OB_RENAME_RECALL_OFF))
      m.options |= PEX_OB_RENAME_RECALL_OFF;
  } else if (m.mount_version == PEX_MV_AUTO) {
    negotiated = 0;
    wire = 0;
    if (m.options & 0x80) m.options |= 0x1;
  }
  char server_name[PEX_HOST_SIZE] = "";
  char hosts[PEX_HOST_SLOTS][PEX_HOST_SIZE] = {};
  int host_count = 0;
  if (!m.host_list_given) {
    if (!m.route_given) {
      char* v = cfg_value(cfg, m.appl_instance_id, m.appl_name, "ipcRouteName", "velmora_sink");
      snprintf(m.route_name, sizeof m.route_name, "%s", v != nullptr ? v : "velmora_sink");
      free(v);
    }
    m.options |= 0x2;
    char def[600];
    snprintf(def, sizeof def, "velmora_sink %s", local_host);
    char* v = nullptr;
    int r = pexGetConfigFileEntry(cfg, nullptr, m.appl_instance_id[0] ? m.appl_instance_id : nullptr,
                                  m.appl_name[0] ? m.appl_name : nullptr, 1, m.route_name, "sinklib",
                                  "ipcRoute", def, &v);
    int pr = r >= 1 ? pex_parse_ipcRoute_string(v, server_name, hosts, &host_count) : -1;
    free(v);
    if (pr != 0)
      return report(kFn, __LINE__, -4, -1,
                    "Sink Mount Failed, Unable to Parse the IpcRoute Entry in the Config File.\n");
  } else {
    snprintf(m.route_name, sizeof m.route_name, "ZeroAdmin");
    snprintf(server_name, sizeof server_name, "ZeroAdmin");
    if (pex_parse_zAdmin_hostList(m.host_list, hosts, &host_count) != 0)
      return report(kFn, __LINE__, -4, -1,
                    "Sink Mount Failed, Unable to Parse the Host List from MO_HOST_LIST.\n");
  }
  if (m.url == nullptr) {
    char* v = cfg_value(cfg, m.appl_instance_id, m.appl_name, "idistURL", "");
    if (v != nullptr && v[0] != '\0') m.url = strdup(v);
    free(v);
  }
  sink__config(cfg, m);
  errlog_step(m.options, "***pexSnkMount:Read config file SUCCEEDED\n");
  errlog_step(m.options, "***pexSnkMount:Attempt to bind socket to host(s)\n");
  wipcSession* session = nullptr;
  int host_index = 1;
  int64_t bind_time = pex_now();
  std::string service = m.port != 0 ? std::to_string(m.port) : std::string(server_name);
  int bind_errno = 0;
  for (; host_index <= host_count; ++host_index) {
    bind_time = pex_now();
    errno = 0;
    session = Cwipc_Client_Bind(hosts[host_index - 1], service.c_str(), m.url, m.in_buffers,
                                m.out_buffers, T2_pex_appl.buffer_pool, m.compression, m.tunnel);
    if (session != nullptr) break;
    bind_errno = errno;
  }
  if (session == nullptr) {
    // The caller learns the last host's system error from errno (a process
    // out of descriptors reaches no host at all).
    int rc = report(kFn, __LINE__, -1, -1, "Sink Mount Failed, All host are unavailable.\n");
    errno = bind_errno;
    return rc;
  }
  errlog_step(m.options, "***pexSnkMount:Attempt to bind socket to host(s) SUCCEEDED\n");
  int number = pex_next_channel_number();
  wipcError err;
  Cwipc_error_init(&err);
  PEX_CHANNEL_RECORD* ch = number < PEX_MAX_CHANNELS ? pex_channel_create(number, PEX_KIND_SINK)
                                                     : nullptr;
  char* user_copy = strdup(user != nullptr ? user : "");
  if (ch == nullptr || user_copy == nullptr) {
    free(user_copy);
    if (ch != nullptr) pex_channel_destroy(ch);
    wipc47ShutdownSession(session, &err);
    wipc47SessDropRef(session);
    if (number >= PEX_MAX_CHANNELS)
      return report(kFn, __LINE__, -3, -1, "Sink Mount Failed, All %d channel slots exhausted.\n",
                    PEX_MAX_CHANNELS);
    return report(kFn, __LINE__, -3, -1,
                  "Unable to malloc an internal data structure of size %d bytes.\n",
                  static_cast<int>(sizeof(PEX_CHANNEL_RECORD)));
  }
  ch->user_name = user_copy;
  if (m.host_name[0] != '\0') ch->host_name = strdup(m.host_name);
  ch->url = m.url;
  m.url = nullptr;
  ch->session = session;
  ch->bind_time = bind_time;
  ch->debug_flags = m.debug_flags;
  ch->session_key = m.session_key;
  ch->port = m.port;
  ch->host_list_given = m.host_list_given;
  ch->permission_data = m.permission_data;
  ch->options_given = m.given;
  ch->route_given = m.route_given ? 1 : 0;
  snprintf(ch->route_name, sizeof ch->route_name, "%s", m.route_name);
  snprintf(ch->server_name, sizeof ch->server_name, "%s", server_name);
  memcpy(ch->hosts, hosts, sizeof hosts);
  ch->host_count = host_count;
  ch->host_index = host_index;
  ch->negotiated_version = negotiated;
  ch->wire_version = wire;
  ch->session_quality = quality;
  ch->options = m.options;
  ch->peer_options = 0;
  ch->mount_pending = -1;
  ch->connect_timeout = m.connect_timeout;
  ch->max_remount_delay = m.max_remount;
  ch->min_remount_delay = m.min_remount;
  ch->in_buffers = m.in_buffers;
  ch->out_buffers = m.out_buffers;
  ch->ping_interval = m.ping_interval;
  ch->ping_timeout = 3 * m.ping_interval;
  ch->max_unconfirmed = 10;
  ch->max_unconfirmed_cfg = m.max_unconfirmed;
  ch->response_throttle = ch->response_throttle_cfg = m.throttle;
  ch->bandwidth_enhancement = m.bandwidth;
  ch->compression = m.compression;
  ch->tunnel_flags = m.tunnel;
  ch->priority_class = 1;
  ch->priority_count = 1;
  ch->service_info = 1;
  snprintf(ch->appl_name, sizeof ch->appl_name, "%s", m.appl_name);
  snprintf(ch->appl_instance_id, sizeof ch->appl_instance_id, "%s", m.appl_instance_id);
  fill_common(ch);
  ++snk_upchans;
  if (pex_MessageTracingFlags) Cpex_trace(ch->channel, pex_MessageTracingFilesize, pex_MessageTracingFlags);
  errlog_step(m.options, "***pexSnkMount:Fill in channel data SUCCEEDED\n");
  pex_SetWipcDebugFlags(ch);
  return ch->channel;
}

// ---------------------------------------------------------------------------
// Server channels

int pexSrcMount(const char* user, const char* server, ...) {
  static const char kFn[] = "pexSrcMount";
  Opt opts[kMaxWords];
  int n = 0;
  va_list ap;
  va_start(ap, server);
  bool fits = read_options(ap, source_code, opts, &n);
  va_end(ap);
  Locked hold;
  if (pex_not_init) return report(kFn, __LINE__, -4, -1, "PEX 4.5 has not been initialized.\n");
  if (!fits) return report(kFn, __LINE__, -2, -1, "Too Many Arguments.\n");
  char inst[kTextMax + 1] = "", app[kTextMax + 1] = "", bind_address[kTextMax + 1] = "";
  uint32_t options = 0x0a;
  int max_sessions = 0, timeout = 0, in_b = 0, out_b = 0, ping = 0, unconfirmed = -1, bw = -1,
      nodelay = 0;
  bool g_max = false, g_to = false, g_in = false, g_out = false, g_ping = false;
  for (int i = 0; i < n; ++i) {
    const int* iv = static_cast<const int*>(opts[i].value);
    auto bad = [&](const char* text) { return report(kFn, __LINE__, -2, -1, "%s", text); };
    switch (opts[i].code) {
      case PEX_SRC_MO_APPLICATION_INSTANCE_ID:
        if (text_opt(kFn, opts[i].value, inst, sizeof inst, "PEX_SRC_MO_APPLICATION_INSTANCE_ID",
                     "Application Instance Id too long for PEX_SRC_MO_APPLICATION_INSTANCE_ID.\n"))
          return -2;
        options |= 0x80;
        break;
      case PEX_SRC_MO_APPLICATION_NAME:
        if (text_opt(kFn, opts[i].value, app, sizeof app, "PEX_SRC_MO_APPLICATION_NAME",
                     "Application Name too long for PEX_SRC_MO_APPLICATION_NAME.\n"))
          return -2;
        options |= 0x40;
        break;
      case PEX_SRC_MO_MAX_MOUNTS:
        if (iv == nullptr || *iv < 1)
          return bad("Bad or missing OptionValue for PEX_SRC_MO_MAX_MOUNTS.\n");
        max_sessions = *iv;
        g_max = true;
        break;
      case PEX_SRC_MO_CONNECTION_TIMEOUT:
        if (iv == nullptr || *iv < 3)
          return bad("Bad OptionValue for PEX_SRC_MO_CONNECTION_TIMEOUT.\n");
        timeout = *iv;
        g_to = true;
        break;
      case PEX_SRC_MO_NUM_IPC_IN_BUF:
        if (iv == nullptr || *iv < 2) return bad("Bad OptionValue for PEX_SRC_MO_NUM_IPC_IN_BUF.\n");
        in_b = *iv;
        g_in = true;
        break;
      case PEX_SRC_MO_NUM_IPC_OUT_BUF:
        if (iv == nullptr || *iv < 2)
          return bad("Bad OptionValue for PEX_SRC_MO_NUM_IPC_OUT_BUF.\n");
        out_b = *iv;
        g_out = true;
        break;
      case PEX_SRC_MO_PING_INTERVAL:
        if (iv == nullptr || *iv < 1) return bad("Bad OptionValue for PEX_SRC_MO_PING_INTERVAL.\n");
        ping = *iv;
        g_ping = true;
        break;
      case PEX_SRC_MO_UNCONFIRMED_MSG:
        if (iv == nullptr || *iv < 0)
          return bad("Bad OptionValue for PEX_SRC_MO_UNCONFIRMED_MSG.\n");
        unconfirmed = *iv;
        break;
      case PEX_SRC_MO_BANDWIDTH_ENHANCEMENT:
        if (iv == nullptr || (*iv != 0 && *iv != 1))
          return bad("Bad OptionValue for PEX_SRC_MO_BANDWIDTH_ENHANCEMENT.\n");
        bw = *iv;
        break;
      case PEX_SRC_MO_TCP_NODELAY:
        if (iv == nullptr || *iv < 0) return bad("Bad OptionValue for PEX_SRC_MO_TCP_NODELAY.\n");
        nodelay = *iv;
        break;
      case PEX_SRC_MO_BIND_ADDRESS: {
        // A dotted IPv4 address only: the socket layer widens a name that
        // resolves to loopback to every interface, which is not what a
        // caller asking for one address means.
        in_addr parsed;
        if (text_opt(kFn, opts[i].value, bind_address, sizeof bind_address,
                     "PEX_SRC_MO_BIND_ADDRESS", "Bad OptionValue for PEX_SRC_MO_BIND_ADDRESS.\n"))
          return -2;
        if (inet_pton(AF_INET, bind_address, &parsed) != 1 ||
            ((ntohl(parsed.s_addr) >> 24) == 127 && strcmp(bind_address, "127.0.0.1") != 0))
          return bad("Bad OptionValue for PEX_SRC_MO_BIND_ADDRESS.\n");
        break;
      }
      default:
        break;
    }
  }
  char server_name[kTextMax + 1] = "";
  if (server != nullptr && server[0] != '\0') {
    if (strlen(server) > kTextMax) return report(kFn, __LINE__, -2, -1, "Server name too long\n");
    snprintf(server_name, sizeof server_name, "%s", server);
    options |= 0x100;
  }
  {
    PEX_CONFIG_FILE* cfg = nullptr;
    pexOpenConfigFile(&cfg);
    if (server_name[0] == '\0') {
      bool configured = false;
      char* v = cfg_value(cfg, inst, app, "ipcServer", "", &configured);
      if (configured && v != nullptr && v[0] != '\0' && strlen(v) <= kTextMax) {
        snprintf(server_name, sizeof server_name, "%s", v);
        options |= 0x100;
      }
      free(v);
    }
    if (server_name[0] == '\0') {
      pexCloseConfigFile(&cfg);
      return report(kFn, __LINE__, -1, -1,
                    "IpcServerName not specified on the pexSrcMount() call or (ipcServer) not "
                    "specified in the PEX API config file.\n");
    }
    if (!g_max) max_sessions = cfg_int(cfg, inst, app, "maxMounts", 999999);
    if (!g_to) {
      timeout = cfg_int(cfg, inst, app, "ipcConnectionTimeout", 10);
      if (timeout < 3) timeout = 3;
    }
    if (!g_in) {
      in_b = cfg_int(cfg, inst, app, "numInputBuffers", 2);
      if (in_b < 2) in_b = 2;
    }
    if (!g_out) out_b = cfg_int(cfg, inst, app, "numOutputBuffers", 3000);
    if (!g_ping) {
      ping = cfg_int(cfg, inst, app, "pingInterval", 20);
      if (ping < 1) ping = 1;
    }
    if (unconfirmed < 0) {
      unconfirmed = cfg_int(cfg, inst, app, "maxUnconfirmedMsgs", 10);
      if (unconfirmed <= 0) unconfirmed = 10;
    }
    if (bw < 0) {
      bw = cfg_int(cfg, inst, app, "bandwidthEnhancement", 1);
      if (bw > 1) bw = 1;
    }
    pexCloseConfigFile(&cfg);
  }
  if (max_sessions < 1 || max_sessions > 999999)
    return report(kFn, __LINE__, -2, -1,
                  "Number of sessions specified in the configuration file is invalid. Max "
                  "sessions: %d.\n",
                  999999);
  wipcSBindOpts o;
  initWipc47SbindOpts(&o);
  o.serviceName = server_name;
  if (bind_address[0] != '\0') o.hostName = bind_address;
  o.maxMsgSize = 3300;
  o.numGuarOutputBufs = 2;
  o.numOutputBufs = out_b;
  o.numInputBufs = in_b;
  o.sharedPool = T2_pex_appl.buffer_pool;
  if (nodelay > 0) o.flags |= WIPC_SBIND_TCP_NODELAY;
  wipcError err;
  Cwipc_error_init(&err);
  int64_t bind_time = pex_now();
  wipcServer* srv = wipc47SBind(&o, &err);
  if (srv == nullptr && o.sharedPool != nullptr && err.code == WIPC_ERR_RESOURCE) {
    // The process's shared pool took the smaller buffer size of the sinks
    // mounted before this server; the server's sessions then use buffers of
    // their own.
    Cwipc_error_init(&err);
    o.sharedPool = nullptr;
    srv = wipc47SBind(&o, &err);
  }
  if (srv == nullptr) {
    process_ipc_error(-1, 0, &err);
    return report(kFn, __LINE__, -4, -1, "Source Mount Failed, Code: %d.\n", pex_errno);
  }
  int number = pex_next_channel_number();
  PEX_CHANNEL_RECORD* ch =
      number < PEX_MAX_CHANNELS ? pex_channel_create(number, PEX_KIND_SERVER) : nullptr;
  char* user_copy = strdup(user != nullptr ? user : "");
  if (ch == nullptr || user_copy == nullptr) {
    // Nothing of the failed mount stays in the table.
    free(user_copy);
    if (ch != nullptr) pex_channel_destroy(ch);
    wipc47ShutdownServer(srv, &err);
    wipc47SrvrDropRef(srv, &err);
    if (number >= PEX_MAX_CHANNELS)
      return report(kFn, __LINE__, -3, -1, "Source Mount Failed, All %d channel slots exhausted.\n",
                    PEX_MAX_CHANNELS);
    return report(kFn, __LINE__, -3, -1,
                  "Unable to malloc an internal data structure of size %d bytes.\n",
                  static_cast<int>(sizeof(PEX_CHANNEL_RECORD)));
  }
  ch->user_name = user_copy;
  ch->server = srv;
  ch->bind_time = bind_time;
  ch->max_sessions = max_sessions;
  ch->options = options;
  ch->ping_interval = ping;
  ch->ping_timeout = 3 * ping;
  ch->connect_timeout = timeout;
  ch->in_buffers = in_b;
  ch->out_buffers = out_b;
  ch->bandwidth_enhancement = bw;
  ch->response_throttle = ch->response_throttle_cfg = 30;
  ch->max_unconfirmed = unconfirmed;
  ch->source_channel = -1;
  ch->session_count = 0;
  snprintf(ch->server_name, sizeof ch->server_name, "%s", server_name);
  snprintf(ch->appl_name, sizeof ch->appl_name, "%s", app);
  snprintf(ch->appl_instance_id, sizeof ch->appl_instance_id, "%s", inst);
  fill_common(ch);
  if (pex_MessageTracingFlags)
    Cpex_trace(ch->channel, pex_MessageTracingFilesize, pex_MessageTracingFlags);
  return ch->channel;
}

int pex_SessionMount(wipcServer* server, wipcSession* session) {
  static const char kFn[] = "pex_SessioncMount";
  Locked hold;
  if (pex_not_init) return report(kFn, __LINE__, -4, -1, "PEX 4.5 has not been initialized.\n");
  PEX_CHANNEL_RECORD* srv = nullptr;
  for (PEX_CHANNEL_RECORD* c = pex_channel_first; c != nullptr; c = c->next)
    if (c->kind == PEX_KIND_SERVER && c->server == server) {
      srv = c;
      break;
    }
  wipcError err;
  Cwipc_error_init(&err);
  auto refuse = [&](int code, const char* text) {
    wipc47ShutdownSession(session, &err);
    wipc47SessDropRef(session);
    return report(kFn, __LINE__, code, -1, "%s", text);
  };
  // A session no server channel owns is closed.
  if (srv == nullptr) return refuse(-2, "Service Channel does not exist.\n");
  int number = pex_next_channel_number();
  if (number >= PEX_MAX_CHANNELS) {
    char t[128];
    snprintf(t, sizeof t, "Source Mount Failed, All %d channel slots exhausted.\n",
             PEX_MAX_CHANNELS);
    return refuse(-3, t);
  }
  PEX_CHANNEL_RECORD* ch = pex_channel_create(number, PEX_KIND_SOURCE);
  char* user_copy = strdup(srv->user_name != nullptr ? srv->user_name : "");
  if (ch == nullptr || user_copy == nullptr) {
    free(user_copy);
    if (ch != nullptr) pex_channel_destroy(ch);
    char t[128];
    snprintf(t, sizeof t, "Unable to malloc an internal data structure of size %d bytes.\n",
             static_cast<int>(sizeof(PEX_CHANNEL_RECORD)));
    return refuse(-3, t);
  }
  if (!pex_AssocChanAdd(srv, number)) {
    free(user_copy);
    pex_channel_destroy(ch);
    return refuse(-4, "Unable to add to Associated Channel Hash Table.\n");
  }
  ch->user_name = user_copy;
  snprintf(ch->server_name, sizeof ch->server_name, "%s", srv->server_name);
  ch->options = srv->options;
  ch->peer_options = srv->peer_options;
  ch->in_buffers = srv->in_buffers;
  ch->out_buffers = srv->out_buffers;
  ch->connect_timeout = srv->connect_timeout;
  ch->bandwidth_enhancement = srv->bandwidth_enhancement;
  ch->ping_interval = srv->ping_interval;
  ch->ping_timeout = srv->ping_timeout;
  ch->max_unconfirmed = ch->max_unconfirmed_cfg = srv->max_unconfirmed;
  if (srv->options & 0x40) snprintf(ch->appl_name, sizeof ch->appl_name, "%s", srv->appl_name);
  if (srv->options & 0x80)
    snprintf(ch->appl_instance_id, sizeof ch->appl_instance_id, "%s", srv->appl_instance_id);
  ch->session = session;
  ch->source_channel = srv->channel;
  ch->session_quality = PEX_SQ_NORMAL;
  ch->session_key = 0;
  ch->response_throttle = ch->response_throttle_cfg = 30;
  ch->bind_time = pex_now();
  fill_common(ch);
  if (pex_MessageTracingFlags)
    Cpex_trace(ch->channel, pex_MessageTracingFilesize, pex_MessageTracingFlags);
  ++srv->session_count;
  return ch->channel;
}

// ---------------------------------------------------------------------------
// Message channels

int pexMsgMount(const char* name, ...) {
  static const char kFn[] = "pexMsgMount";
  Opt opts[kMaxWords];
  int n = 0;
  va_list ap;
  va_start(ap, name);
  bool fits = read_options(ap, message_code, opts, &n);
  va_end(ap);
  Locked hold;
  if (pex_not_init) return report(kFn, __LINE__, -4, -1, "PEX 4.5 has not been initialized.\n");
  if (!fits) return report(kFn, __LINE__, -2, -1, "Too Many Arguments.\n");
  char route[kTextMax + 1] = "", app[kTextMax + 1] = "", inst[kTextMax + 1] = "";
  char delimiter = 0;
  for (int i = 0; i < n; ++i) {
    switch (opts[i].code) {
      case PEX_MSG_MO_IPC_ROUTE_NAME:
        if (text_opt(kFn, opts[i].value, route, sizeof route, "PEX_MSG_MO_IPC_ROUTE_NAME",
                     "IPC Route name too long for PEX_MSG_MO_IPC_ROUTE_NAME.\n"))
          return -2;
        break;
      case PEX_MSG_MO_DELIMITER:
        if (opts[i].value == nullptr)
          return report(kFn, __LINE__, -2, -1,
                        "NULL or missing OptionValue for PEX_MSG_MO_DELIMITER.\n");
        delimiter = static_cast<const char*>(opts[i].value)[0];
        break;
      case PEX_MSG_MO_APPLICATION_NAME:
        if (text_opt(kFn, opts[i].value, app, sizeof app, "PEX_MSG_MO_APPLICATION_NAME",
                     "Application name too long for PEX_MSG_MO_APPLICATION_NAME.\n"))
          return -2;
        break;
      case PEX_MSG_MO_APPLICATION_INSTANCE_ID:
        if (text_opt(kFn, opts[i].value, inst, sizeof inst, "PEX_MSG_MO_APPLICATION_INSTANCE_ID",
                     "Application Instance Id too long for PEX_MSG_MO_APPLICATION_INSTANCE_ID.\n"))
          return -2;
        break;
      default:
        break;
    }
  }
  PEX_CONFIG_FILE* cfg = nullptr;
  pexOpenConfigFile(&cfg);
  if (route[0] == '\0') {
    char* v = cfg_value(cfg, inst, app, "ipcRouteName", "velmora_wztq");
    snprintf(route, sizeof route, "%s", v != nullptr ? v : "velmora_wztq");
    free(v);
  }
  if (delimiter == 0) {
    char* v = cfg_value(cfg, inst, app, "msgMountDelimiter", "-");
    delimiter = v != nullptr && v[0] != '\0' ? v[0] : '-';
    free(v);
  }
  pexCloseConfigFile(&cfg);
  int number = pex_next_channel_number();
  PEX_CHANNEL_RECORD* ch =
      number < PEX_MAX_CHANNELS ? pex_channel_create(number, PEX_KIND_MESSAGE) : nullptr;
  char* copy = strdup(name != nullptr ? name : "");
  if (ch == nullptr || copy == nullptr) {
    free(copy);
    if (ch != nullptr) pex_channel_destroy(ch);
    return report(kFn, __LINE__, -3, -1,
                  "Unable to malloc an internal data structure of size %d bytes.\n",
                  static_cast<int>(sizeof(PEX_CHANNEL_RECORD)));
  }
  ch->user_name = copy;
  snprintf(ch->route_name, sizeof ch->route_name, "%s", route);
  ch->delimiter[0] = delimiter;
  ch->delimiter[1] = '\0';
  snprintf(ch->appl_name, sizeof ch->appl_name, "%s", app);
  snprintf(ch->appl_instance_id, sizeof ch->appl_instance_id, "%s", inst);
  fill_common(ch);
  return ch->channel;
}

static int msg__open_close(bool open, int channel, const char* protocol, const char* tags,
                           uint32_t request_id) {
  const char* fn = open ? "pexMsgOpen" : "pexMsgClose";
  Locked hold;
  if (pex_not_init) return report(fn, __LINE__, -4, channel, "PEX 4.5 has not been initialized.\n");
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return report(fn, __LINE__, -2, channel, "Channel does not exist.\n");
  if (ch->kind != PEX_KIND_MESSAGE)
    return report(fn, __LINE__, -2, channel, "Channel %d is not a Message Channel.\n", channel);
  wipcBuffer staging{};
  staging.data = ch->msg_build;
  staging.capacity = ch->msg_build_capacity;
  int r = open ? Cmsg_open(channel, &staging, protocol, tags, request_id, 0)
               : Cmsg_close(channel, &staging, protocol, tags);
  if (r != 0) {
    if (open)
      return report(fn, __LINE__, -3, channel,
                    "Unable to populate message buffer for pexMsgOpen().\n");
    return -3;
  }
  ch->msg_build_length = staging.length;
  // A message channel needs a session from elsewhere; without one there is
  // nothing to send on.
  wipcBuffer* b = ch->session != nullptr ? pex_GetMsgBuffer(&ch, staging.length) : nullptr;
  if (b == nullptr) {
    report(fn, __LINE__, pex_errno == 3 || (ch != nullptr && pex_session_shut(ch)) ? -4 : -3,
           channel,
           open ? "Unable to get a message buffer for pexMsgOpen().\n"
                : "Unable to get a message buffer for pexMsgClose().\n");
    return -3;
  }
  memcpy(b->data, staging.data, staging.length);
  b->length = staging.length;
  wipcError err;
  Cwipc_error_init(&err);
  if (send_msg(channel, b, &err, ch->wire_version == 6 ? 2 : 0) == 0) {
    ch->last_send_time = pex_now();
    ch->sent_seq = 0;
    return 0;
  }
  if (ch->session != nullptr && pex_session_shut(ch)) {
    if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
    pex_chan_down(&ch, 0);
  }
  // A send that failed is reported as such, never as success.
  if (open) return report(fn, __LINE__, -4, -1, "Message Open Failed, Code: %d.\n", pex_errno);
  return report(fn, __LINE__, -4, -1, "Message Close Failed\n");
}

int pexMsgOpen(int channel, const char* protocol, const char* tags, uint32_t request_id) {
  return msg__open_close(true, channel, protocol, tags, request_id);
}
int pexMsgClose(int channel, const char* protocol, const char* tags) {
  return msg__open_close(false, channel, protocol, tags, 0);
}
