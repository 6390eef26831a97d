#include "pex/cpex/PexSend.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/Plat/KvtTime.h"
#include "ipc/wipc.h"
#include "pex/PexChannel.h"
#include "pex/PexConfig.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexOut.h"
#include "pex/cpex/PexTrace.h"
#include "pex/cpex/PexWriters.h"

enum { kChainThreshold = 2900, kMaxAttributes = 255, kMaxTags = 2900, kMaxStatusText = 80 };

namespace {

struct MutexHold {
  MutexHold() { pthread_mutex_lock(&CpexMutex); }
  ~MutexHold() { pthread_mutex_unlock(&CpexMutex); }
};

int no_channel(const char* source, const char* function, int channel) {
  return pex_interr(source, function, __LINE__, -2, channel, "Channel does not exist.\n");
}

int64_t now_seconds() { return kvt_gettime_milli() / 1000; }

bool session_shut(const PEX_CHANNEL_RECORD* ch) {
  return ch->session != nullptr && ch->session->state == WIPC_HANDLE_CLOSED;
}

// A plain or PT1BE request being written into one buffer.
using Req = PexOut;

int fail(int index, int channel, const char* message, const char* service, const char* item) {
  proc_err(index, channel, message, service, item);
  return -1;
}

// Versions of a channel's requests.
enum Form { kV4, kV5, kPt1 };
Form form_of(const PEX_CHANNEL_RECORD* ch) {
  if (ch->negotiated_version == PEX_PV_40BE) return ch->kind == PEX_KIND_SINK ? kPt1 : kV4;
  return ch->negotiated_version > PEX_PV_40 ? kV5 : kV4;
}

int header_pt(Form f) { return f == kV5 ? PEX_PT_SESSION : PEX_PT_SINK; }
int header_pv(Form f) { return f == kV5 ? PEX_PV_45 : PEX_PV_40; }

uint32_t next_conf(uint32_t* conf, int retransmit) {
  if (!retransmit) *conf += 1;
  return *conf;
}

// The service number of a version-6 sink's service (names compared on at
// most 24 characters), or -1.
int service_number(PEX_CHANNEL_RECORD* ch, const char* service) {
  char name[PEX_SERVICE_NAME_MAX + 1];
  snprintf(name, sizeof name, "%.*s", PEX_SERVICE_NAME_MAX, service != nullptr ? service : "");
  PEX_SERVICE_RECORD* s = pex_find_service(ch, name);
  return s != nullptr && s->service_id >= 0 ? s->service_id : -1;
}

bool decimal_in(const char* s, int n, int lo, int hi) {
  if (n < 1 || n > 6) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  return v >= lo && v <= hi;
}

// Checks the components after a leading "." as decimals within 1..32.
bool attribute_components(const char* s, int n) {
  int start = 0;
  while (start < n) {
    int end = start;
    while (end < n && s[end] != '.') ++end;
    if (!decimal_in(s + start, end - start, 1, 32)) return false;
    start = end + 1;
    if (end == n - 1) return false;  // a trailing "." leaves an empty component
  }
  return true;
}

void errlog_step(uint32_t flags, const char* text) {
  if (flags & 0x1000) Cwrite_errlog(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scanners

const char* get_token(const char* text, const char** rest, char separator, int* length) {
  *length = 0;
  if (rest != nullptr) *rest = nullptr;
  if (text == nullptr) return nullptr;
  while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '\0') return nullptr;
  const char* sep = strchr(text, separator);
  int n = sep != nullptr ? static_cast<int>(sep - text) : static_cast<int>(strlen(text));
  if (rest != nullptr) *rest = sep != nullptr ? sep + 1 : nullptr;
  while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  *length = n;
  return text;
}

int scan_appl_key(const char* text, int length, int* error) {
  if (text == nullptr || length < 1 || text[0] == '.') {
    *error = 143;
    return -1;
  }
  int end = 0;
  while (end < length && text[end] != '.') ++end;
  if (!decimal_in(text, end, 1, 512)) {
    *error = 144;
    return -1;
  }
  if (end < length && !attribute_components(text + end + 1, length - end - 1)) {
    *error = end + 1 == length ? 144 : 145;
    return -1;
  }
  return 0;
}

int scan_attr(const char* text, int length, int* error) {
  if (text == nullptr || length == 0) return 0;
  if (text[0] != '.') {
    *error = 146;
    return -1;
  }
  if (!attribute_components(text + 1, length - 1)) {
    *error = 145;
    return -1;
  }
  return 0;
}

int get_position(char* out, int size) {
  snprintf(out, size, "net");
  return 3;
}

int get_name(char* out, int size) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return -1;
  char user[10];
  snprintf(user, sizeof user, "%s", pw.pw_name);
  user[strcspn(user, " \t\r\n")] = '\0';
  char host[256];
  if (pex_local_host_name(host, sizeof host) != 0) host[0] = '\0';
  host[strcspn(host, " \t\r\n")] = '\0';
  int n = snprintf(out, size, "%s@%s", user, host);
  return n < size ? n : size - 1;
}

int get_ipaddr(char* out, int size, const char* position, int socket, int* error) {
  if (position != nullptr && position[0] != '\0') {
    snprintf(out, size, "%s", position);
    return static_cast<int>(strlen(out));
  }
  char host[256];
  if (pex_local_host_name(host, sizeof host) != 0) {
    *error = 43;
    return -1;
  }
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  char dotted[INET_ADDRSTRLEN];
  if (getsockname(socket, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0 ||
      sa.sin_family != AF_INET ||
      inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted) == nullptr) {
    *error = 81;
    return -1;
  }
  snprintf(out, size, "%s", dotted);
  return static_cast<int>(strlen(out));
}

int parse_user_name(const char* text, char* user_out, char* key_out, char* position_out,
                    const char* host, int socket, int* error) {
  const char* rest = nullptr;
  int n = 0;
  const char* t = get_token(text, &rest, '+', &n);
  if (t == nullptr || n == 0) {
    char name[300];
    if (get_name(name, sizeof name) < 0) {
      *error = 110;
      return -1;
    }
    snprintf(user_out, 256, "%.255s", name);
  } else {
    if (n >= 256) {
      *error = 111;
      return -1;
    }
    snprintf(user_out, 256, "%.*s", n, t);
  }
  const char* rest2 = nullptr;
  t = get_token(rest, &rest2, '+', &n);
  if (t == nullptr || n == 0) {
    t = "256";
    n = 3;
  } else if (n >= 256) {
    *error = 112;
    return -1;
  }
  if (scan_appl_key(t, n, error) != 0) return -1;
  snprintf(key_out, 256, "%.*s", n, t);
  const char* rest3 = nullptr;
  t = get_token(rest2, &rest3, '+', &n);
  char position[256];
  if (t != nullptr && n >= 240) {
    *error = 114;
    return -1;
  }
  if (t == nullptr || n == 0)
    get_position(position, sizeof position);
  else
    snprintf(position, sizeof position, "%.*s", n, t);
  char addr[256];
  int alen = get_ipaddr(addr, sizeof addr, host, socket, error);
  if (alen < 0) return -1;
  if (alen + static_cast<int>(strlen(position)) + 1 > 255) {
    *error = 113;
    return -1;
  }
  // Both parts fit: their lengths were checked against 255 above.
  if (snprintf(position_out, 256, "%s/%s", addr, position) < 0) position_out[0] = '\0';
  return 0;
}

const char* tagtok(const char* text, const char* separator, int* length) {
  static const char* saved = nullptr;
  *length = 0;
  if (text != nullptr) saved = text;
  if (saved == nullptr || separator == nullptr || separator[0] == '\0') return nullptr;
  size_t sl = strlen(separator);
  while (strncmp(saved, separator, sl) == 0) saved += sl;
  if (*saved == '\0') {
    saved = nullptr;
    return nullptr;
  }
  const char* start = saved;
  const char* p = start;
  for (;;) {
    const char* hit = strstr(p, separator);
    if (hit == nullptr) {
      *length = static_cast<int>(strlen(start));
      saved = start + *length;
      return start;
    }
    if (hit > start && hit[-1] == '\\') {
      p = hit + sl;
      continue;
    }
    *length = static_cast<int>(hit - start);
    saved = hit + sl;
    return start;
  }
}

// ---------------------------------------------------------------------------
// Send functions

namespace {

int send_one(int channel, wipcBuffer* buffer, wipcError* err, int form, bool internal) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) {
    if (buffer != nullptr) wipc47ReleaseDataBuffer(nullptr, buffer, err);
    return no_channel("cpex/send_msg", internal ? "send_int_msg" : "send_msg", channel);
  }
  pex_trace_message(ch, buffer->data, buffer->length, form, PEX_TRACE_SENT);
  if (wipc47WrtSess(ch->session, buffer, err) < 0) {
    if (ch->session != nullptr && ch->session->state != WIPC_HANDLE_CLOSED)
      process_ipc_error(channel, 3, err);
    return -1;
  }
  if (!internal && ch->buffered_io) return 0;
  if (wipc47FlushSess(ch->session, err) < 0) return -1;
  if (ch->high_water_mark != 0 || ch->low_water_mark != 0)
    pex_CheckBufferWaterLevel(&ch, wipc47TotalUsedOutputBuffers(ch->session, err));
  return 0;
}

int send_chain(int channel, wipcBuffer* head, wipcError* err, bool internal) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr)
    return no_channel("cpex/send_msg", internal ? "send_int_chain_msg" : "send_chain_msg", channel);
  if (wipc47WrtSess(ch->session, head, err) < 0) {
    if (ch->session != nullptr && ch->session->state != WIPC_HANDLE_CLOSED)
      process_ipc_error(channel, 3, err);
    return -1;
  }
  if (!internal && ch->buffered_io) return 0;
  if (wipc47FlushSess(ch->session, err) < 0) {
    if (!internal) process_ipc_error(channel, 3, err);
    return -1;
  }
  if (ch->high_water_mark != 0 || ch->low_water_mark != 0)
    pex_CheckBufferWaterLevel(&ch, wipc47TotalUsedOutputBuffers(ch->session, err));
  return 0;
}

bool internal_type(int type) {
  return type == PEX_MT_MSG_CLOSE_ACK || type == PEX_MT_MSG_CLOSE_NAK || type == PEX_MT_MSG_SEND ||
         type == PEX_MT_PING || type == PEX_MT_PING_ACK || type == PEX_MT_SET_MAX_UNCONFIRMED;
}

int trace_form(const PEX_CHANNEL_RECORD* ch, int type) {
  if (ch->wire_version == PEX_PV_40BE) return PEX_FORM_PT1BE;
  if (type == PEX_MT_ITEM_UPDATE && ch->service_numbering >= 2) return PEX_FORM_BE;
  return PEX_FORM_PLAIN;
}

// Copies a built message into a transport buffer of exactly its length and
// sends it; 0, -1 (send failed) or -3 (no buffer).
int send_copy(PEX_CHANNEL_RECORD* ch, const uint8_t* bytes, int length, int type, wipcError* err) {
  wipcBuffer* b = wipc47DataBuffer(ch->session, length, err);
  if (b == nullptr) return -3;
  memcpy(b->data, bytes, length);
  b->length = length;
  int form = trace_form(ch, type);
  return internal_type(type) ? send_int_msg(ch->channel, b, err, form)
                             : send_msg(ch->channel, b, err, form);
}

}  // namespace

int send_msg(int channel, wipcBuffer* buffer, wipcError* err, int form) {
  return send_one(channel, buffer, err, form, false);
}
int send_int_msg(int channel, wipcBuffer* buffer, wipcError* err, int form) {
  return send_one(channel, buffer, err, form, true);
}
int send_chain_msg(int channel, wipcBuffer* head, wipcError* err) {
  return send_chain(channel, head, err, false);
}
int send_int_chain_msg(int channel, wipcBuffer* head, wipcError* err) {
  return send_chain(channel, head, err, true);
}

int send_it(int event_type, PEX_CHANNEL_RECORD** ref, PEXMsg* msg, int retransmit) {
  PEX_CHANNEL_RECORD* ch = *ref;
  int channel = ch->channel;
  uint32_t local = ch->sent_seq;
  int type = static_cast<int>(msg->msg_type);
  wipcError err;
  Cwipc_error_init(&err);
  wipcBuffer staging{};
  staging.data = ch->msg_build;
  staging.capacity = ch->msg_build_capacity;
  int rc = 0;
  bool no_buffer = false, chain_failed = false;
  if (pex_type_carries_data(type)) {
    if (msg->data_len < kChainThreshold) {
      rc = Cpex_chain_write(ch, msg, nullptr, &staging, retransmit, &local);
      if (rc == 0 && staging.length > 0) {
        rc = send_copy(ch, staging.data, staging.length, type, &err);
        no_buffer = rc == -3;
      } else if (rc < 0) {
        chain_failed = true;
      }
    } else {
      wipcBuffer* chain = wipc47DataBuffer(ch->session, msg->data_len + ch->buffer_size, &err);
      if (chain == nullptr) {
        rc = -1;
        no_buffer = true;
      } else {
        rc = Cpex_chain_write(ch, msg, chain, chain, retransmit, &local);
        if (rc < 0) chain_failed = true;
      }
    }
  } else if ((type >= PEX_MT_CRITERIA_ACK && type <= PEX_MT_CRITERIA_NAK) ||
             type == PEX_MT_SRC_IMAGE_REQ_THROTTLE) {
    // Sessions of these versions have no such message: refuse instead of
    // dropping it and reporting success.
    if (ch->negotiated_version == PEX_PV_40 || ch->negotiated_version == PEX_PV_40BE)
      return pex_interr("pex/edapi", "send_it", __LINE__, -2, channel,
                        "Event %d is not available on a session of version %d.\n", event_type,
                        ch->negotiated_version);
    rc = Cpex_write(channel, &staging, msg, retransmit, &local);
    if (rc == 0 && staging.length > 0) {
      rc = send_copy(ch, staging.data, staging.length, type, &err);
      no_buffer = rc == -3;
    }
  } else {
    staging.length = 0;
    rc = ch->negotiated_version == PEX_PV_40BE
             ? Cpex_pt1be_write(channel, &staging, msg)
             : Cpex_write(channel, &staging, msg, retransmit, &local);
    if (rc == 0 && staging.length > 0) {
      rc = send_copy(ch, staging.data, staging.length, type, &err);
      no_buffer = rc == -3;
    }
  }
  if (rc == 0) {
    ch->sent_seq = local;
    ch->last_send_time = now_seconds();
    return 0;
  }
  if (session_shut(ch)) {
    if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
    pex_chan_down(ref, 0);
    return pex_interr("pex/edapi", "send_it", __LINE__, -4, channel,
                      "Event Posting failed for Event %d.\n", event_type);
  }
  if (no_buffer)
    return pex_interr("pex/edapi", "send_it", __LINE__, -3, channel,
                      "Failed Getting Buffer for Channel %d when posting Event of Type %d.\n",
                      channel, event_type);
  if (chain_failed && pex_type_carries_data(type))
    return pex_interr("pex/edapi", "send_it", __LINE__, -2, channel,
                      "Failed to Post Event of Type %d\n", event_type);
  return pex_interr("pex/edapi", "send_it", __LINE__, -3, channel,
                    "Event Posting failed for Event %d.\n", event_type);
}

int send_it_with_buffer(int type, PEX_CHANNEL_RECORD** ref, wipcBuffer* buffer, uint32_t conf_seq,
                        int in_dispatch) {
  PEX_CHANNEL_RECORD* ch = *ref;
  wipcError err;
  Cwipc_error_init(&err);
  int form = trace_form(ch, type);
  int r = internal_type(type) ? send_int_msg(ch->channel, buffer, &err, form)
                              : send_msg(ch->channel, buffer, &err, form);
  if (r == 0) {
    ch->last_send_time = now_seconds();
    ch->sent_seq = conf_seq;
    return 0;
  }
  if (session_shut(ch)) {
    if (ch->disconnect_reason == 0) ch->disconnect_reason = 2;
    pex_chan_down(ref, in_dispatch);
  }
  return -4;
}

// ---------------------------------------------------------------------------
// Socket IPC set-up

wipcSession* Cwipc_Client_Bind(const char* hosts, const char* service, const char* url,
                               int in_buffers, int out_buffers, wipcBufferPool* pool,
                               int compression, int tunnel_flags) {
  wipcCBindOpts opts;
  initWipc47CbindOpts(&opts);
  opts.hostName = hosts;
  opts.serviceName = service;
  opts.httpPath = url;
  opts.numInputBufs = in_buffers;
  opts.numGuarOutputBufs = out_buffers;
  opts.numOutputBufs = out_buffers;
  opts.sharedPool = pool;
  opts.flags &= ~WIPC_CBIND_BLOCKING;
  if (tunnel_flags & 0x2) opts.flags |= WIPC_CBIND_HTTP_TUNNEL;
  if (compression & 0x1) opts.flags |= WIPC_CBIND_COMPRESSION;
  wipcError err;
  Cwipc_error_init(&err);
  wipcSession* s = wipc47CBind(&opts, &err);
  if (s == nullptr) process_ipc_error(-1, 0, &err);
  return s;
}

int Cwipc_Init_BufferPool(int count, wipcBufferPool** pool) {
  *pool = count > 0 ? wipc47CreatePool(count) : nullptr;
  return 0;
}

int Cwipc_Free_BufferPool(wipcBufferPool*) { return 0; }

// ---------------------------------------------------------------------------
// Request builders

int Csnk_mount(int channel, wipcBuffer* buffer, const PexMountArgs* a) {
  static const char kMsg[] = "PEX_MT_MOUNT_REQ";
  MutexHold hold;
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  errlog_step(a->flags, "***pexSnkMount:Connection established\n");
  errlog_step(a->flags, "***pexSnkMount:Get host name\n");
  char host[256];
  if (pex_local_host_name(host, sizeof host) != 0) return fail(43, -1, kMsg, nullptr, nullptr);
  errlog_step(a->flags, "***pexSnkMount:Get host name SUCCEEDED\n");
  errlog_step(a->flags, "***pexSnkMount:Parse user name\n");
  char user[256], key[256], position[256];
  int error = 0;
  int socket = ch != nullptr && ch->session != nullptr ? ch->session->socket : -1;
  if (parse_user_name(a->user, user, key, position, a->position, socket, &error) != 0)
    return fail(error, -1, kMsg, nullptr, nullptr);
  errlog_step(a->flags, "***pexSnkMount:Parse user name SUCCEEDED\n");
  errlog_step(a->flags, "***pexSnkMount:Create mount request message\n");
  bool five = a->mount_version == PEX_MOUNT_V45;
  Req r{buffer->data, buffer->capacity};
  if (five)
    r.plain(PEX_PT_SESSION, PEX_PV_45, a->reconnect ? PEX_SES_RECONNECT_REQ : PEX_SES_MOUNT_REQ,
            true);
  else
    r.plain(PEX_PT_SINK, a->mount_version == PEX_MOUNT_V40 ? PEX_PV_40 : PEX_PV_40BE,
            PEX_SNK_MOUNT_REQ, true);
  r.fix2(PEX_FIE_REQ_NUM_ITEMS, 0xFFFF);
  r.fix2(PEX_FIE_MOUNT_FLAGS, a->flags & 0xFFFF);
  r.fix1(PEX_FIE_MUX_TAG, 0);
  if (a->flags & 0x04) r.fix2(PEX_FIE_PING_INTERVAL, static_cast<uint32_t>(a->ping_interval));
  if (five) {
    r.fix1(PEX_FIE_SESSION_QUALITY, (a->flags & 0x20) ? a->session_quality : 1);
    r.fix4(PEX_FIE_SESSION_KEY, a->session_key);
    r.fix4(PEX_FIE_MAX_UNCONFIRMED, a->max_unconfirmed);
    if (a->reconnect == 1) r.fix4(PEX_FIE_LAST_SEQ_RECV, a->last_seq_recv);
  }
  r.end_fixed();
  r.var_text(PEX_VIE_USER_NAME, user);
  r.var_text(PEX_VIE_APP_KEY, key);
  r.var_text(PEX_VIE_POSITION, position);
  bool given_instance = (a->flags & 0x08) && a->instance_id != nullptr;
  if (five) {
    if (given_instance) r.var_text(PEX_VIE_INSTANCE_ID, a->instance_id);
    if ((a->flags & 0x800) && a->app_name != nullptr) r.var_text(PEX_VIE_APP_NAME, a->app_name);
    r.var_text(PEX_VIE_HOSTNAME, host);
  } else {
    char instance[600];
    if (given_instance)
      snprintf(instance, sizeof instance, "%s.%s", host, a->instance_id);
    else
      snprintf(instance, sizeof instance, "%s.%d", host, T2_pex_appl.instance_number);
    r.var_text(PEX_VIE_INSTANCE_ID, instance);
  }
  if (r.finish(buffer) != 0) return fail(13, channel, kMsg, nullptr, nullptr);
  errlog_step(a->flags, "***pexSnkMount:Create mount request message SUCCEEDED\n");
  errlog_step(a->flags, "***pexSnkMount:Send mount request\n");
  return 0;
}

int Csnk_open(int channel, wipcBuffer* buffer, const char* service, const char* item,
              int retransmit, uint32_t* conf_seq, int flags, const PexOpenArgs* a) {
  static const char kMsg[] = "PEX_MT_REQ_IMAGE";
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/snk_open", "Csnk_open", channel);
  MutexHold hold;
  Form f = form_of(ch);
  size_t sl = service != nullptr ? strlen(service) : 0;
  size_t il = item != nullptr ? strlen(item) : 0;
  if (sl < 1 || sl > PEX_SERVICE_NAME_MAX) return fail(46, channel, kMsg, service, item);
  if (il < 1) return fail(47, channel, kMsg, service, item);
  if (il > PEX_NAME_CAPACITY) return fail(47, channel, kMsg, service, item);
  if (f == kV5 && flags > 63) return fail(42, channel, kMsg, service, item);
  int req_type = (flags & PEX_OPEN_REQ_TYPE) ? a->request_type : 2;
  if (req_type != 0 && req_type != 2 && req_type != 3)
    return fail(117, channel, kMsg, service, item);
  const char* attrs = (flags & PEX_OPEN_ATTRIBUTES) ? a->attributes : nullptr;
  int alen = attrs != nullptr ? static_cast<int>(strlen(attrs)) : 0;
  if (alen > kMaxAttributes) return fail(118, channel, kMsg, service, item);
  int error = 0;
  if (scan_attr(attrs, alen, &error) != 0) return fail(error, channel, kMsg, service, item);
  if ((flags & PEX_OPEN_PRIORITY_COUNT) && a->priority_count == 0)
    return fail(120, channel, kMsg, service, item);
  uint32_t item_id = (flags & PEX_OPEN_ITEM_ID) ? a->item_id : 0;
  int pclass = (flags & PEX_OPEN_PRIORITY_CLASS) ? a->priority_class : 0;
  int pcount = (flags & PEX_OPEN_PRIORITY_COUNT) ? a->priority_count : 0;
  Req r{buffer->data, buffer->capacity};
  if (f == kPt1) {
    int sid = service_number(ch, service);
    if (sid < 0) return fail(207, channel, kMsg, service, item);
    r.pt1be(PEX_PT1BE_OPEN_REQ, PEX_PT1BE_MSG_FLAGS, 6);
    r.u8(0);
    r.u16(static_cast<uint32_t>(sid));
    r.u32(item_id);
    r.u8(req_type);
    r.short_name(item);
    uint8_t mflags = 0;
    if (flags & PEX_OPEN_PRIORITY_CLASS) {
      r.u16(static_cast<uint32_t>(pclass));
      mflags |= 0x01;
    }
    if (flags & PEX_OPEN_PRIORITY_COUNT) {
      r.u32(static_cast<uint32_t>(pcount));
      mflags |= 0x02;
    }
    if (r.ok()) r.set(5, mflags);
    if (r.finish(buffer) != 0) return fail(13, channel, kMsg, service, item);
    return 0;
  }
  uint32_t local = *conf_seq;
  r.plain(header_pt(f), header_pv(f), f == kV5 ? PEX_SES_IMAGE_REQ : PEX_SNK_OPEN_REQ, true);
  if (f == kV5) {
    r.fix1(PEX_FIE_OPEN_REQ_TYPE, req_type);
    r.fix4(PEX_FIE_ITEM_ID, item_id);
    r.fix2(PEX_FIE_PRIORITY_CLASS, static_cast<uint32_t>(pclass));
    r.fix4(PEX_FIE_PRIORITY_COUNT, static_cast<uint32_t>(pcount) & 0xFFFF);
    r.fix4(PEX_FIE_CONF_SEQ_NUM, next_conf(&local, retransmit));
  } else {
    if (req_type != 2) r.fix1(PEX_FIE_OPEN_REQ_TYPE, req_type);
    if (item_id != 0) r.fix4(PEX_FIE_ITEM_ID, item_id);
    if (flags & PEX_OPEN_PRIORITY_CLASS)
      r.fix2(PEX_FIE_PRIORITY_CLASS, static_cast<uint32_t>(pclass));
    if (flags & PEX_OPEN_PRIORITY_COUNT)
      r.fix4(PEX_FIE_PRIORITY_COUNT, static_cast<uint32_t>(pcount) & 0xFFFF);
  }
  r.end_fixed();
  r.var_text(PEX_VIE_SOURCE_NAME, service);
  r.var_text(PEX_VIE_ITEM_NAME, item);
  if (attrs != nullptr) r.var(PEX_VIE_ATTRIBUTES, attrs, alen);
  if (r.finish(buffer) != 0) return fail(13, channel, kMsg, service, item);
  *conf_seq = local;
  return 0;
}

int Csnk_close(int channel, wipcBuffer* buffer, const char* service, const char* item,
               int retransmit, uint32_t* conf_seq) {
  static const char kMsg[] = "PEX_MT_CLOSE_REQ";
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/snkclose", "Csnk_close", channel);
  MutexHold hold;
  Form f = form_of(ch);
  size_t sl = service != nullptr ? strlen(service) : 0;
  size_t il = item != nullptr ? strlen(item) : 0;
  if (sl > PEX_SERVICE_NAME_MAX) return fail(207, channel, kMsg, service, item);
  if (il > 0 && sl == 0) return fail(121, channel, kMsg, service, item);
  if (il > PEX_NAME_CAPACITY) return fail(47, channel, kMsg, service, item);
  Req r{buffer->data, buffer->capacity};
  if (f == kPt1) {
    int sid = service_number(ch, service);
    if (sid < 0) return fail(207, channel, kMsg, service, item);
    r.pt1be(PEX_PT1BE_CLOSE_REQ, 0, PEX_PT1BE_HDR);
    r.u16(static_cast<uint32_t>(sid));
    r.short_name(item);
    return r.finish(buffer) == 0 ? 0 : fail(13, channel, kMsg, service, item);
  }
  uint32_t local = *conf_seq;
  r.plain(header_pt(f), header_pv(f), f == kV5 ? PEX_SES_CLOSE_REQ : PEX_SNK_CLOSE_REQ, true);
  if (f == kV5) r.fix4(PEX_FIE_CONF_SEQ_NUM, next_conf(&local, retransmit));
  r.end_fixed();
  if (sl > 0) r.var_text(PEX_VIE_SOURCE_NAME, service);
  if (il > 0) r.var_text(PEX_VIE_ITEM_NAME, item);
  if (r.finish(buffer) != 0) return fail(13, channel, kMsg, service, item);
  *conf_seq = local;
  return 0;
}

int Csnk_priority(int channel, wipcBuffer* buffer, const char* service, const char* item, int count,
                  int retransmit, uint32_t* conf_seq, int flags, int priority_class) {
  static const char kMsg[] = "PEX_MT_PRIORITY_REQ";
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/snk_prio", "Csnk_priority", channel);
  MutexHold hold;
  Form f = form_of(ch);
  size_t sl = service != nullptr ? strlen(service) : 0;
  size_t il = item != nullptr ? strlen(item) : 0;
  if (sl < 1 || sl > PEX_SERVICE_NAME_MAX) return fail(46, channel, kMsg, service, item);
  if (il < 1 || il > PEX_NAME_CAPACITY) return fail(47, channel, kMsg, service, item);
  if (count == 0) return fail(120, channel, kMsg, service, item);
  if ((flags & ~0x08) != 0) return fail(42, channel, kMsg, service, item);
  Req r{buffer->data, buffer->capacity};
  if (f == kPt1) {
    int sid = service_number(ch, service);
    if (sid < 0) return fail(207, channel, kMsg, service, item);
    r.pt1be(PEX_PT1BE_PRIORITY_REQ, 0, PEX_PT1BE_HDR);
    r.u16(static_cast<uint32_t>(sid));
    r.u16(static_cast<uint32_t>(priority_class));
    r.u32(static_cast<uint32_t>(count));
    r.short_name(item);
    return r.finish(buffer) == 0 ? 0 : fail(13, channel, kMsg, service, item);
  }
  uint32_t local = *conf_seq;
  r.plain(header_pt(f), header_pv(f), f == kV5 ? PEX_SES_PRIORITY_REQ : PEX_SNK_PRIORITY_REQ, true);
  r.fix4(PEX_FIE_PRIORITY_COUNT, static_cast<uint32_t>(count) & 0xFFFF);
  if (flags & 0x08) r.fix2(PEX_FIE_PRIORITY_CLASS, static_cast<uint32_t>(priority_class));
  if (f == kV5) r.fix4(PEX_FIE_CONF_SEQ_NUM, next_conf(&local, retransmit));
  r.end_fixed();
  r.var_text(PEX_VIE_SOURCE_NAME, service);
  r.var_text(PEX_VIE_ITEM_NAME, item);
  if (r.finish(buffer) != 0) return fail(13, channel, kMsg, service, item);
  *conf_seq = local;
  return 0;
}

int Csnk_ping(int channel, wipcBuffer* buffer, uint16_t ping_id) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/snk_ping", "Csnk_ping", channel);
  MutexHold hold;
  Form f = form_of(ch);
  Req r{buffer->data, buffer->capacity};
  if (f == kPt1) {
    r.pt1be(PEX_PT1BE_PING_RESP, 0, PEX_PT1BE_HDR);
    r.u32(ping_id);
  } else {
    r.plain(header_pt(f), header_pv(f), f == kV5 ? PEX_SES_PING_ACK : PEX_SNK_PING, true);
    r.end_fixed();
  }
  return r.finish(buffer) == 0 ? 0 : fail(13, channel, "PEX_MT_PING_ACK", nullptr, nullptr);
}

int Csnk_source_table(int channel, wipcBuffer* buffer) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/snk_tbl", "Csnk_source_table", channel);
  MutexHold hold;
  Req r{buffer->data, buffer->capacity};
  if (form_of(ch) == kPt1) {
    r.pt1be(PEX_PT1BE_SRC_TABLE_REQ, 0, PEX_PT1BE_HDR);
    r.u32(0);
    ch->src_table_requested = 1;
  } else {
    r.plain(PEX_PT_SINK, PEX_PV_40, PEX_SNK_SRC_TBL_REQ, true);
    r.end_fixed();
  }
  return r.finish(buffer) == 0 ? 0 : fail(13, channel, "PEX_MT_SRC_TBL_REQ", nullptr, nullptr);
}

int Csrc_load(int channel, wipcBuffer* buffer, uint32_t load, const char* service, int retransmit,
              uint32_t* conf_seq, const void* data, int data_len) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/src_load", "Csrc_load", channel);
  MutexHold hold;
  uint32_t local = *conf_seq;
  Req r{buffer->data, buffer->capacity};
  r.plain(PEX_PT_SESSION, PEX_PV_45, 27, false);
  r.fix4(PEX_FIE_LOAD, load);
  r.fix4(PEX_FIE_CONF_SEQ_NUM, next_conf(&local, retransmit));
  r.end_fixed();
  if (data_len != 0) r.var(PEX_VIE_DATA, data, data_len);
  r.var_text(PEX_VIE_SOURCE_NAME, service);
  if (r.finish(buffer) != 0) return fail(13, channel, "PEX_MT_LOAD_REQ", service, nullptr);
  *conf_seq = local;
  return 0;
}

int Csrc_ping(int channel, wipcBuffer* buffer) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/src_ping", "Csrc_ping", channel);
  MutexHold hold;
  Form f = form_of(ch);
  Req r{buffer->data, buffer->capacity};
  r.plain(header_pt(f), header_pv(f), f == kV5 ? PEX_SES_PING : PEX_SNK_PING_REQ, false);
  r.end_fixed();
  return r.finish(buffer) == 0 ? 0 : fail(13, channel, "PEX_MT_PING", nullptr, nullptr);
}

int Csrc_rename(int channel, wipcBuffer* buffer, const char* service, uint32_t item_id,
                const char* old_name, const char* new_name, int retransmit, uint32_t* conf_seq,
                int flags) {
  static const char kMsg[] = "PEX_MT_RENAME";
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/src_rename", "Csrc_rename", channel);
  MutexHold hold;
  Form f = form_of(ch);
  size_t ol = old_name != nullptr ? strlen(old_name) : 0;
  size_t nl = new_name != nullptr ? strlen(new_name) : 0;
  size_t sl = service != nullptr ? strlen(service) : 0;
  if (sl < 1 || sl > PEX_SERVICE_NAME_MAX) return fail(46, channel, kMsg, service, old_name);
  if (ol < 1 || ol > PEX_NAME_CAPACITY) return fail(47, channel, kMsg, service, old_name);
  if (nl < 1 || nl > PEX_NAME_CAPACITY) return fail(88, channel, kMsg, service, old_name);
  uint32_t local = *conf_seq;
  Req r{buffer->data, buffer->capacity};
  r.plain(header_pt(f), header_pv(f), f == kV5 ? 2 : 6, false);
  if (item_id != 0) r.fix4(PEX_FIE_ITEM_ID, item_id);
  if (f == kV5) {
    if (flags & 0x01) r.fix1(PEX_FIE_FLAGS, flags & 0xFF);
    r.fix4(PEX_FIE_CONF_SEQ_NUM, next_conf(&local, retransmit));
  }
  r.end_fixed();
  r.var_text(PEX_VIE_SOURCE_NAME, service);
  r.var_text(PEX_VIE_ITEM_NAME, old_name);
  r.var_text(PEX_VIE_NEW_NAME, new_name);
  if (r.finish(buffer) != 0) return fail(13, channel, kMsg, service, old_name);
  *conf_seq = local;
  return 0;
}

int Csrc_access_lock(int channel, wipcBuffer* buffer, const char* service, const char* item,
                     uint32_t item_id, const void* lock, int lock_len) {
  static const char kMsg[] = "PEX_MT_ACCESS_LOCK";
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/src_lock", "Csrc_access_lock", channel);
  MutexHold hold;
  Form f = form_of(ch);
  if (lock_len < 1) return fail(139, channel, kMsg, service, item);
  Req r{buffer->data, buffer->capacity};
  r.plain(header_pt(f), header_pv(f), f == kV5 ? 49 : 12, false);
  r.fix4(PEX_FIE_ITEM_ID, item_id);
  r.end_fixed();
  r.var_text(PEX_VIE_SOURCE_NAME, service);
  r.var_text(PEX_VIE_ITEM_NAME, item);
  r.var(PEX_VIE_ACCESS_LOCK, lock, lock_len);
  return r.finish(buffer) == 0 ? 0 : fail(13, channel, kMsg, service, item);
}

int Csrc_close(int channel, wipcBuffer* buffer, const char* item, const char* service, int state,
               int code, int retransmit, uint32_t* conf_seq, int flags, const char* text,
               uint32_t item_id) {
  static const char kMsg[] = "PEX_MT_ITEM_STATUS";
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/src_close", "Csrc_close", channel);
  MutexHold hold;
  Form f = form_of(ch);
  if ((flags & ~0x05) != 0) return fail(42, channel, kMsg, service, item);
  int tl = (flags & 0x01) && text != nullptr ? static_cast<int>(strlen(text)) : 0;
  if (tl > kMaxStatusText) return fail(70, channel, kMsg, service, item);
  bool user = code > 18;
  if (state == 2) {
    if (!(user || code == 0 || code == 1 || code == 2 || code == 7 || code == 8))
      return fail(174, channel, kMsg, service, item);
  } else if (state == 3) {
    if (!(user || code == 0 || code == 2 || code == 3 || code == 4 || code == 7 || code == 8))
      return fail(175, channel, kMsg, service, item);
  } else {
    return fail(173, channel, kMsg, service, item);
  }
  uint32_t local = *conf_seq;
  Req r{buffer->data, buffer->capacity};
  r.plain(header_pt(f), header_pv(f), f == kV5 ? 17 : 37, false);
  r.fix1(PEX_FIE_STATUS_CODE, code);
  if ((flags & 0x04) && item_id != 0) r.fix4(PEX_FIE_ITEM_ID, item_id);
  r.fix1(PEX_FIE_STATUS_STATE, state);
  if (f == kV5) r.fix4(PEX_FIE_CONF_SEQ_NUM, next_conf(&local, retransmit));
  r.end_fixed();
  r.var_text(PEX_VIE_SOURCE_NAME, service);
  r.var_text(PEX_VIE_ITEM_NAME, item);
  if (flags & 0x01) r.var(PEX_VIE_TEXT, text, tl);
  if (r.finish(buffer) != 0) return fail(13, channel, kMsg, service, item);
  *conf_seq = local;
  return 0;
}

int Csrc_group_close(int channel, wipcBuffer* buffer, const char* service, uint32_t group,
                     int state, int code, int retransmit, uint32_t* conf_seq, int flags,
                     const char* text) {
  static const char kMsg[] = "PEX_MT_GROUP_STATUS";
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/src_grp", "Csrc_group_close", channel);
  Form f = form_of(ch);
  if (flags > 1 || flags < 0) return fail(42, channel, kMsg, service, nullptr);
  int tl = (flags & 0x01) && text != nullptr ? static_cast<int>(strlen(text)) : 0;
  if (tl > kMaxStatusText) return fail(70, channel, kMsg, service, nullptr);
  if (state != 2 && state != 3) return fail(171, channel, kMsg, service, nullptr);
  if (code != 0 && code <= 18) return fail(172, channel, kMsg, service, nullptr);
  uint32_t local = *conf_seq;
  Req r{buffer->data, buffer->capacity};
  r.plain(header_pt(f), header_pv(f), f == kV5 ? 22 : 33, false);
  r.fix1(PEX_FIE_STATUS_CODE, code);
  r.fix1(PEX_FIE_STATUS_STATE, state);
  r.fix4(PEX_FIE_GROUP, group);
  if (f == kV5) r.fix4(PEX_FIE_CONF_SEQ_NUM, next_conf(&local, retransmit));
  r.end_fixed();
  r.var_text(PEX_VIE_SOURCE_NAME, service);
  if (flags & 0x01) r.var(PEX_VIE_TEXT, text, tl);
  if (r.finish(buffer) != 0) return fail(13, channel, kMsg, service, nullptr);
  *conf_seq = local;
  return 0;
}

int Csrc_group_merge(int channel, wipcBuffer* buffer, const char* service, uint32_t group,
                     uint32_t target, int retransmit, uint32_t* conf_seq) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/src_grp", "Csrc_group_merge", channel);
  Form f = form_of(ch);
  uint32_t local = *conf_seq;
  Req r{buffer->data, buffer->capacity};
  r.plain(header_pt(f), header_pv(f), f == kV5 ? 23 : 39, false);
  r.fix4(PEX_FIE_GROUP, group);
  r.fix4(PEX_FIE_GROUP2, target);
  if (f == kV5) r.fix4(PEX_FIE_CONF_SEQ_NUM, next_conf(&local, retransmit));
  r.end_fixed();
  r.var_text(PEX_VIE_SOURCE_NAME, service);
  if (r.finish(buffer) != 0) return fail(13, channel, "PEX_MT_GROUP_MERGE", service, nullptr);
  *conf_seq = local;
  return 0;
}

namespace {

void tag_elements(Req* r, const char* tags, const char* delimiter) {
  int n = 0;
  for (const char* t = tagtok(tags, delimiter, &n); t != nullptr;
       t = tagtok(nullptr, delimiter, &n))
    r->var(PEX_VIE_TAG, t, n);
}

}  // namespace

int Cmsg_open(int channel, wipcBuffer* buffer, const char* protocol, const char* tags,
              uint32_t user_req_id, int flags) {
  static const char kMsg[] = "PEX_MT_MSG_OPEN";
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/msg_open", "Cmsg_open", channel);
  size_t pl = protocol != nullptr ? strlen(protocol) : 0;
  size_t tl = tags != nullptr ? strlen(tags) : 0;
  if (pl < 1 || pl > PEX_SERVICE_NAME_MAX) return fail(205, channel, kMsg, protocol, nullptr);
  if (tl < 1 || tl > kMaxTags) return fail(203, channel, kMsg, protocol, nullptr);
  if (flags != 0) return fail(42, channel, kMsg, protocol, nullptr);
  int i = proto_search(protocol);
  if (i < 0) return fail(201, channel, kMsg, protocol, nullptr);
  Req r{buffer->data, buffer->capacity};
  r.plain(PEX_PT_MESSAGE, PEX_PV_40, PEX_MSG_OPEN_REQ, true);
  r.fix4(PEX_FIE_FILTER_ID, user_req_id);
  r.fix2(PEX_FIE_PROTOCOL, proto2ID[i].id);
  r.end_fixed();
  tag_elements(&r, tags, ch->delimiter);
  return r.finish(buffer) == 0 ? 0 : fail(13, channel, kMsg, protocol, nullptr);
}

int Cmsg_close(int channel, wipcBuffer* buffer, const char* protocol, const char* tags) {
  static const char kMsg[] = "PEX_MT_MSG_CLOSE";
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/msgclose", "Cmsg_close", channel);
  size_t pl = protocol != nullptr ? strlen(protocol) : 0;
  size_t tl = tags != nullptr ? strlen(tags) : 0;
  if (tl > kMaxTags) return fail(203, channel, kMsg, protocol, nullptr);
  if (tl > 0 && pl == 0) return fail(204, channel, kMsg, protocol, nullptr);
  if (pl > PEX_SERVICE_NAME_MAX) return fail(46, channel, kMsg, protocol, nullptr);
  int i = -1;
  if (pl > 0) {
    i = proto_search(protocol);
    if (i < 0) return fail(201, channel, kMsg, protocol, nullptr);
  }
  Req r{buffer->data, buffer->capacity};
  r.plain(PEX_PT_MESSAGE, PEX_PV_40, PEX_MSG_CLOSE_REQ, true);
  if (i >= 0) r.fix2(PEX_FIE_PROTOCOL, proto2ID[i].id);
  r.end_fixed();
  if (tl > 0) tag_elements(&r, tags, ch->delimiter);
  return r.finish(buffer) == 0 ? 0 : fail(13, channel, kMsg, protocol, nullptr);
}
