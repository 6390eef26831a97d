#include "pex/cpex/PexReaders.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/Plat/ByteCursor.h"
#include "ipc/wipc.h"
#include "pex/PexChannel.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexTrace.h"

// Internal error indexes of the readers.
enum {
  kErrShort = 84,
  kErrItemName = 93,
  kErrLengthMismatch = 96,
  kErrProtocol = 97,
  kErrSinkType = 98,
  kErrSourceType = 99,
  kErrNoMemoryText = 100,
  kErrNoMemoryLock = 101,
  kErrDataPastEnd = 104,
  kErrChainBroken = 134,
  kErrOtherName = 189,
  kErrPrevName = 190,
  kErrSessionType = 200,
  kErrTags = 202,
  kErrSourceName = 207,
  kErrServiceId = 217,
};

namespace {

// A bounded read position over one message body.
using Cursor = qmx::support::ByteReader;

int fail(int index, int channel, const char* function, const PEXMsg* m) {
  proc_err(index, channel, function, m->service_name,
           m->item_name != nullptr && m->item_name_len > 0 ? m->item_name : nullptr);
  return -1;
}

int no_channel(const char* source, const char* function, int channel) {
  return pex_interr(source, function, __LINE__, -2, channel, "Channel does not exist.\n");
}

// Copies at most `cap` bytes and a terminator (longer values are cut).
void copy_text(char* dst, int cap, const uint8_t* src, int len) {
  if (len > cap) len = cap;
  memcpy(dst, src, len);
  dst[len] = '\0';
}

char* dup_text(const uint8_t* src, int len) {
  char* d = static_cast<char*>(malloc(len + 1));
  if (d != nullptr) {
    memcpy(d, src, len);
    d[len] = '\0';
  }
  return d;
}

// Appends to a growing buffer (text or data); false when memory is short.
bool append(char** buf, int32_t* size, int32_t* len, int32_t* borrowed, const uint8_t* src, int n,
            bool terminate) {
  int have = *len > 0 ? *len : 0;
  int need = have + n;
  if (*size < 1 || (borrowed != nullptr && *borrowed)) {
    if (borrowed == nullptr || !*borrowed) free(*buf);
    if (borrowed != nullptr) *borrowed = 0;
    *buf = static_cast<char*>(malloc(need + 1));
    if (*buf == nullptr) {
      *size = 0;
      *len = -1;
      return false;
    }
    *size = need;
    have = 0;
    need = n;
  } else if (need > *size) {
    char* g = static_cast<char*>(realloc(*buf, need + 1));
    if (g == nullptr) return false;
    *buf = g;
    *size = need;
  }
  if (n > 0) memcpy(*buf + have, src, n);
  *len = need;
  if (terminate) (*buf)[need] = '\0';
  return true;
}

// Resets the record for the first fragment of a new message.
void start_message(PEX_CHANNEL_RECORD* ch, bool clear_header_flags) {
  PEXMsg* m = &ch->parsed_msg;
  m->socket_id = ch->session != nullptr  ? ch->session->socket
                 : ch->server != nullptr ? ch->server->socket
                                         : -1;
  m->item_name_len = m->next_name_len = m->prev_name_len = m->new_name_len = -1;
  m->tag_list_len = -1;
  m->data_len = -1;
  m->text_len = -1;
  if (m->data_borrowed == 1) {
    m->data = nullptr;
    m->data_size = 0;
    m->data_borrowed = 0;
  }
  m->service_name[0] = '\0';
  char* names[] = {m->item_name, m->next_name, m->prev_name, m->new_name, m->tag_list};
  for (char* n : names)
    if (n != nullptr) n[0] = '\0';
  if (m->text_size > 0) {
    m->text_len = 0;
    m->text[0] = '\0';
  }
  if (m->data_size > 0) {
    m->data_len = 0;
    m->data[0] = '\0';
  }
  m->item_id = m->insert_id = m->db_req_id = m->user_req_id = 0;
  m->criteria_id = 0;
  m->criteria_open_option = m->criteria_name_type = 0;
  m->criteria_data_info = m->number_of_items = 0;
  m->names_list_flag = 0;
  m->conf_seq_num = m->last_seq_recv = m->load = 0;
  m->flags = m->status_state = m->status_code = 0;
  m->data_type_format = m->data_type_descriptor = 0;
  m->priority_class = 0;
  m->priority_count = 0;
  m->sequence_number = m->group = m->group2 = 0;
  m->ping_interval = 0;
  m->max_unconfirmed = m->session_key = m->mount_flags = m->open_limit = 0;
  m->user_name[0] = '\0';
  m->hostname[0] = '\0';
  m->dismount_type = 1;
  m->session_quality = 1;
  m->open_req_type = 2;
  if (clear_header_flags) memset(m->header_flags, 0, sizeof m->header_flags);
  ch->fragment_count = 0;
}

// Version handling of the plain reader; false refuses the message.
bool negotiate(PEX_CHANNEL_RECORD* ch, uint8_t pt, uint8_t pv) {
  if (ch->wire_version != 0) {
    if (ch->version_known == 0) {
      ch->negotiated_version = pv;
      ch->prot_type = pt;
      ch->prot_version = pv;
    }
    ch->version_known = 1;
    return true;
  }
  int reference = ch->kind != PEX_KIND_SINK ? pv : (ch->negotiated_version & 0xFF);
  uint8_t nv_low = static_cast<uint8_t>(ch->negotiated_version & 0xFF);
  auto refuse = [&]() {
    ch->prot_type = 0;
    ch->wire_version = 0;
    ch->prot_version = nv_low;
    return false;
  };
  if (reference == PEX_PV_40) {
    if (pt == PEX_PT_SINK) {
      ch->negotiated_version = pv;
      ch->prot_version = pv;
      ch->wire_version = pv;
      ch->prot_type = PEX_PT_SINK;
    } else if (pt == PEX_PT_SESSION) {
      ch->prot_type = PEX_PT_SINK;
      ch->prot_version = nv_low;
      ch->wire_version = nv_low;
    } else {
      return refuse();
    }
  } else if (reference == PEX_PV_40BE) {
    if (pt != PEX_PT_SINK || pv != PEX_PV_40BE) return refuse();
    if (ch->kind == PEX_KIND_SOURCE) {
      ch->negotiated_version = PEX_PV_40;
      ch->prot_version = PEX_PV_40;
      ch->wire_version = PEX_PV_40;
    } else {
      ch->prot_version = PEX_PV_40BE;
      ch->wire_version = PEX_PV_40BE;
    }
    ch->prot_type = PEX_PT_SINK;
  } else {
    ch->prot_type = pt;
    ch->prot_version = pv;
    ch->wire_version = pv;
  }
  ch->version_known = 1;
  return true;
}

int map_plain_code(PEX_CHANNEL_RECORD* ch, uint8_t pt, uint8_t code, int* type) {
  switch (pt) {
    case PEX_PT_SINK:
      if (code > PEX_PT1_MAX_CODE) return kErrSinkType;
      *type = T2_map_snkipc2pex[code];
      if (*type == PEX_MT_SESSION_ACCEPTED) {
        ch->mount_progress |= PEX_PROGRESS_PLAIN_ACK;
        ch->mount_pending = 0;
      }
      return 0;
    case PEX_PT_SOURCE:
      if (code > PEX_PT2_MAX_CODE) return kErrSourceType;
      *type = T2_map_srcipc2pex[code];
      return 0;
    case PEX_PT_MESSAGE:
      if (code > PEX_PT3_MAX_CODE) return kErrSessionType;
      *type = T2_map_msgipc2pex[code];
      return 0;
    case PEX_PT_SESSION:
      if (code > PEX_PT4_MAX_CODE) return kErrSessionType;
      *type = T2_map_pexipc2pex[code];
      return 0;
    default:
      return kErrProtocol;
  }
}

void store_fixed(PEX_CHANNEL_RECORD* ch, uint8_t kind, const uint8_t* v, int* service_id) {
  PEXMsg* m = &ch->parsed_msg;
  switch (kind) {
    case PEX_FIE_STATUS_CODE:
      m->status_code = v[0];
      break;
    case PEX_FIE_ITEM_ID:
      m->item_id = pex_get32(v);
      break;
    case PEX_FIE_INSERT_ID:
      m->insert_id = pex_get32(v);
      break;
    case PEX_FIE_DB_REQ_ID:
      m->db_req_id = pex_get32(v);
      break;
    case PEX_FIE_USER_REQ_ID:
      m->user_req_id = pex_get32(v);
      break;
    case PEX_FIE_OPEN_REQ_TYPE:
      m->open_req_type = v[0];
      break;
    case PEX_FIE_PRIORITY_CLASS:
      m->priority_class = v[1];
      break;
    case PEX_FIE_PRIORITY_COUNT:
      m->priority_count = pex_get16(v + 2);
      break;
    case PEX_FIE_MOUNT_FLAGS: {
      uint32_t f = pex_get16(v);
      if (ch->kind == PEX_KIND_SINK && ch->version_known) {
        if (ch->negotiated_version == PEX_PV_45) {
          if (f & 0x01) f = f - 0x01 + 0x80;
        } else {
          if (f & 0x80) f = (f & ~0x80u) | 0x01;
          f &= ~0x100u;
        }
      }
      m->mount_flags = f;
      break;
    }
    case PEX_FIE_LOAD:
      m->load = pex_get32(v);
      break;
    case PEX_FIE_STATUS_STATE:
      m->status_state = v[0];
      break;
    case PEX_FIE_DATA_TYPE_FORMAT:
      m->data_type_format = pex_get16(v);
      break;
    case PEX_FIE_DATA_TYPE_DESC:
      m->data_type_descriptor = pex_get16(v);
      break;
    case PEX_FIE_SEQUENCE_NUMBER:
      m->sequence_number = pex_get32(v);
      break;
    case PEX_FIE_FLAGS:
      m->flags = v[0];
      break;
    case PEX_FIE_OPEN_LIMIT:
      m->open_limit = pex_get32(v);
      break;
    case PEX_FIE_GROUP:
      m->group = pex_get32(v);
      break;
    case PEX_FIE_PING_INTERVAL:
      m->ping_interval = pex_get16(v);
      break;
    case PEX_FIE_GROUP2:
      m->group2 = pex_get32(v);
      break;
    case PEX_FIE_FILTER_ID:
      m->item_id = pex_get32(v);
      break;
    case PEX_FIE_PROTOCOL: {
      int i = ID_search(pex_get16(v));
      if (i < 0) {
        m->service_name[0] = '\0';
      } else {
        snprintf(m->service_name, sizeof m->service_name, "%.*s", PEX_SERVICE_NAME_MAX,
                 ID2proto[i].name);
      }
      break;
    }
    case PEX_FIE_MES_REQ_ID:
      m->user_req_id = pex_get32(v);
      break;
    case PEX_FIE_NUMBER_OF_ITEMS:
      m->number_of_items = pex_get32(v);
      break;
    case PEX_FIE_CRITERIA_ID:
      m->criteria_id = pex_get32(v);
      break;
    case PEX_FIE_CRITERIA_OPEN_OPTION:
      m->criteria_open_option = v[0];
      break;
    case PEX_FIE_NAMES_LIST_FLAG:
      m->names_list_flag = v[0];
      break;
    case PEX_FIE_SESSION_KEY:
      m->session_key = pex_get32(v);
      break;
    case PEX_FIE_SESSION_QUALITY:
      m->session_quality = v[0];
      break;
    case PEX_FIE_CONF_SEQ_NUM:
      m->conf_seq_num = pex_get32(v);
      break;
    case PEX_FIE_DISMOUNT_TYPE:
      m->dismount_type = v[0];
      break;
    case PEX_FIE_MAX_UNCONFIRMED:
      m->max_unconfirmed = pex_get32(v);
      break;
    case PEX_FIE_LAST_SEQ_RECV:
      m->last_seq_recv = pex_get32(v);
      break;
    case PEX_FIE_CRITERIA_NAME_TYPE:
      m->criteria_name_type = v[0];
      break;
    case PEX_FIE_CRITERIA_DATA_INFO:
      m->criteria_data_info = pex_get32(v);
      break;
    case PEX_FIE_SERVICE_ID:
      *service_id = pex_get16(v);
      break;
    default:
      break;  // kinds without a receiving field
  }
}

// Sets the channel's first host entry from a peer's text.
void set_first_host(PEX_CHANNEL_RECORD* ch, const uint8_t* v, int len) {
  copy_text(ch->hosts[0], PEX_HOST_SIZE - 1, v, len);
  ch->host_count = 1;
  ch->host_index = 1;
}

// One variable element; 0 or an internal error index.
int store_variable(PEX_CHANNEL_RECORD* ch, uint8_t kind, const uint8_t* v, int len) {
  PEXMsg* m = &ch->parsed_msg;
  switch (kind) {
    case PEX_VIE_SOURCE_NAME:
      if (len > PEX_SERVICE_NAME_MAX) return kErrSourceName;
      copy_text(m->service_name, PEX_SERVICE_NAME_MAX, v, len);
      return 0;
    case PEX_VIE_ITEM_NAME:
      if (len > m->item_name_size) return kErrItemName;
      copy_text(m->item_name, m->item_name_size, v, len);
      m->item_name_len = len;
      return 0;
    case PEX_VIE_NEW_NAME:
    case PEX_VIE_NEXT_NAME:
    case PEX_VIE_PREV_NAME: {
      char* buf = kind == PEX_VIE_NEW_NAME    ? m->new_name
                  : kind == PEX_VIE_NEXT_NAME ? m->next_name
                                              : m->prev_name;
      int32_t* size = kind == PEX_VIE_NEW_NAME    ? &m->new_name_size
                      : kind == PEX_VIE_NEXT_NAME ? &m->next_name_size
                                                  : &m->prev_name_size;
      int32_t* l = kind == PEX_VIE_NEW_NAME    ? &m->new_name_len
                   : kind == PEX_VIE_NEXT_NAME ? &m->next_name_len
                                               : &m->prev_name_len;
      if (len > *size) return kErrOtherName;
      copy_text(buf, *size, v, len);
      *l = len;
      return 0;
    }
    case PEX_VIE_TEXT:
      return append(&m->text, &m->text_size, &m->text_len, nullptr, v, len, true)
                 ? 0
                 : kErrNoMemoryText;
    case PEX_VIE_DATA:
      return append(&m->data, &m->data_size, &m->data_len, &m->data_borrowed, v, len, false)
                 ? 0
                 : kErrNoMemoryText;
    case PEX_VIE_ACCESS_LOCK:
      return append(&m->data, &m->data_size, &m->data_len, &m->data_borrowed, v, len, false)
                 ? 0
                 : kErrNoMemoryLock;
    case PEX_VIE_ATTRIBUTES:
      copy_text(m->attributes, sizeof m->attributes - 1, v, len);
      return 0;
    case PEX_VIE_USER_NAME: {
      copy_text(m->user_name, sizeof m->user_name - 1, v, len);
      char* d = dup_text(v, len);
      if (d == nullptr) return kErrNoMemoryText;
      free(ch->user_name);
      ch->user_name = d;
      return 0;
    }
    case PEX_VIE_APP_KEY:
    case PEX_VIE_POSITION: {
      char* d = dup_text(v, len);
      if (d == nullptr) return kErrNoMemoryText;
      char** slot = kind == PEX_VIE_APP_KEY ? &ch->peer_app_key : &ch->peer_position;
      free(*slot);
      *slot = d;
      return 0;
    }
    case PEX_VIE_INSTANCE_ID:
      if (ch->kind == PEX_KIND_SINK || ch->kind == PEX_KIND_SOURCE)
        copy_text(ch->peer_appl_instance_id, sizeof ch->peer_appl_instance_id - 1, v, len);
      if (ch->kind == PEX_KIND_SOURCE && ch->negotiated_version == PEX_PV_40) {
        const uint8_t* dot = nullptr;
        for (int i = len - 1; i >= 0 && dot == nullptr; --i)
          if (v[i] == '.') dot = v + i;
        if (dot != nullptr) set_first_host(ch, v, static_cast<int>(dot - v));
      }
      return 0;
    case PEX_VIE_TAG: {
      int have = m->tag_list_len > 0 ? m->tag_list_len : 0;
      int sep = have > 0 ? 1 : 0;
      if (have + sep + len > m->tag_list_size) return kErrTags;
      if (sep) m->tag_list[have] = ch->delimiter[0];
      memcpy(m->tag_list + have + sep, v, len);
      m->tag_list_len = have + sep + len;
      m->tag_list[m->tag_list_len] = '\0';
      return 0;
    }
    case PEX_VIE_CRITERIA_NAME:
      copy_text(m->criteria_name, sizeof m->criteria_name - 1, v, len);
      return 0;
    case PEX_VIE_APP_NAME:
      if (len > 0) copy_text(ch->peer_appl_name, sizeof ch->peer_appl_name - 1, v, len);
      return 0;
    case PEX_VIE_HOSTNAME:
      copy_text(m->hostname, sizeof m->hostname - 1, v, len);
      if (ch->kind == PEX_KIND_SOURCE && ch->negotiated_version != PEX_PV_40)
        set_first_host(ch, v, len);
      return 0;
    default:
      return 0;  // spg list, distributor name and unknown kinds are skipped
  }
}

// The user key of a mount or reconnect request: user (up to "@"), "+", the
// app key, and "+" with the position after its first "/".
void compose_user_key(PEX_CHANNEL_RECORD* ch) {
  PEXMsg* m = &ch->parsed_msg;
  char user[sizeof m->user_name];
  snprintf(user, sizeof user, "%s", m->user_name);
  char* at = strchr(user, '@');
  if (at != nullptr) *at = '\0';
  const char* key = ch->peer_app_key != nullptr ? ch->peer_app_key : "";
  const char* slash = ch->peer_position != nullptr ? strchr(ch->peer_position, '/') : nullptr;
  // The key is cut to the record's field when it does not fit.
  int n = slash != nullptr
              ? snprintf(m->user_name, sizeof m->user_name, "%s+%s+%s", user, key, slash + 1)
              : snprintf(m->user_name, sizeof m->user_name, "%s+%s", user, key);
  if (n < 0) m->user_name[0] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Plain form

int pex_read_plain(int channel, const uint8_t* msg, int avail, int* more) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/rdparser", "read_parser", channel);
  return pex_read_plain_on(ch, msg, avail, more);
}

int pex_read_plain_on(PEX_CHANNEL_RECORD* ch, const uint8_t* msg, int avail, int* more) {
  static const char kFn[] = "read_parser";
  const int channel = ch->channel;
  PEXMsg* m = &ch->parsed_msg;
  *more = 0;
  pex_trace_message(ch, msg, avail, PEX_FORM_PLAIN, PEX_TRACE_RECEIVED);
  if (ch->new_message) start_message(ch, false);
  if (avail < PEX_PLAIN_HDR) return fail(kErrShort, channel, kFn, m);
  int msg_length = pex_get16(msg);
  if (msg_length > avail || msg_length < PEX_PLAIN_HDR)
    return fail(kErrLengthMismatch, channel, kFn, m);
  int hdr = msg[2], fixlen = msg[3];
  uint8_t pt = msg[5], pv = msg[6], code = msg[7];
  *more = (msg[4] & PEX_PLAIN_FLAG_MORE) ? 1 : 0;
  ch->new_message = !*more;
  if (msg_length < hdr + fixlen || hdr < PEX_PLAIN_HDR) return fail(kErrShort, channel, kFn, m);
  if (!negotiate(ch, pt, pv)) return -1;
  int type = 0;
  int err = map_plain_code(ch, pt, code, &type);
  if (err != 0) return fail(err, channel, kFn, m);
  m->msg_type = static_cast<uint32_t>(type);

  Cursor body(msg + hdr, static_cast<size_t>(msg_length - hdr));
  if (code == PEX_SES_CONFIG_REQ || code == PEX_SES_CONFIG_NAK) {
    if (!body.readBe32(&m->request_id) || !body.readBe16(&m->request_type))
      return fail(kErrShort, channel, kFn, m);
    if (code == PEX_SES_CONFIG_REQ && !body.readBe16(&m->request_option))
      return fail(kErrShort, channel, kFn, m);
    return 0;
  }
  if (code == PEX_SES_CONFIG_ACK) return 0;

  int service_id = -1;
  // Fixed elements: a kind byte and a value of the kind's length; a kind
  // this library does not know ends them.
  Cursor fixed(msg + hdr, static_cast<size_t>(fixlen));
  while (fixed.left() > 0) {
    uint8_t kind = *fixed.here();
    if (kind >= PEX_FIE_KINDS) break;
    fixed.skip(1);
    const uint8_t* v = fixed.bytes(static_cast<size_t>(T2_IPC_FIE_LEN[kind]));
    if (v == nullptr) return fail(kErrShort, channel, kFn, m);
    store_fixed(ch, kind, v, &service_id);
  }
  // Variable elements up to the message's end: kind, 2-byte length, value.
  Cursor vars(msg + hdr + fixlen, static_cast<size_t>(msg_length - hdr - fixlen));
  while (vars.left() > 0) {
    uint8_t kind = 0;
    uint16_t len = 0;
    const uint8_t* v = nullptr;
    if (!vars.read8(&kind) || !vars.readBe16(&len) || (v = vars.bytes(len)) == nullptr)
      return fail(kErrDataPastEnd, channel, kFn, m);
    err = store_variable(ch, kind, v, len);
    if (err != 0) return fail(err, channel, kFn, m);
  }
  if (ch->service_numbering >= 2 && m->service_name[0] != '\0' && service_id >= 0) {
    PEX_SERVICE_RECORD* s = pex_find_service(ch, m->service_name);
    if (s != nullptr) {
      s->service_id = service_id;
      s->msg_format = m->data_type_format;
      s->msg_descriptor = m->data_type_descriptor;
    }
  }
  if (type == PEX_MT_MOUNT_REQ || type == PEX_MT_RECONNECT_REQ) compose_user_key(ch);
  return 0;
}

// ---------------------------------------------------------------------------
// BE form

int pex_read_be(int channel, const uint8_t* msg, int avail, int* more) {
  static const char kFn[] = "read_be_parser";
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/rdbeparser", kFn, channel);
  PEXMsg* m = &ch->parsed_msg;
  *more = 0;
  pex_trace_message(ch, msg, avail, PEX_FORM_BE, PEX_TRACE_RECEIVED);
  if (ch->new_message) start_message(ch, true);
  ch->fragment_count += 1;
  if (avail < 5) return fail(kErrShort, channel, kFn, m);
  int msg_length = pex_get16(msg);
  int hdr = msg[2];
  uint8_t code = msg[3];
  if (msg_length > avail || msg_length < 5) return fail(kErrLengthMismatch, channel, kFn, m);
  if (hdr > msg_length || hdr < 5) return fail(kErrShort, channel, kFn, m);
  int nmap = pex_unpack_bitmap(m->header_flags, msg + 4, hdr - 4);
  for (int i = nmap; i < 4; ++i) m->header_flags[i] = 0;
  uint8_t bits = m->header_flags[0];
  *more = (bits & PEX_BE_MORE) ? 1 : 0;
  ch->new_message = !*more;
  ch->negotiated_version = ch->prot_version;
  bool update = (ch->prot_type == PEX_PT_SINK && code == PEX_SNK_BE_UPDATE) ||
                (ch->prot_type == PEX_PT_SESSION && code == PEX_SES_BE_UPDATE);
  if (!update) {
    int e = kErrProtocol;
    if (ch->prot_type == PEX_PT_SINK && code > PEX_PT1_MAX_CODE) e = kErrSinkType;
    if (ch->prot_type == PEX_PT_SESSION && code > PEX_PT4_MAX_CODE) e = kErrSessionType;
    return fail(e, channel, kFn, m);
  }
  Cursor c(msg + hdr, static_cast<size_t>(msg_length - hdr));
  uint16_t dlen = 0;
  if (ch->fragment_count == 1) {
    uint16_t sid = 0;
    if (!c.readBe16(&sid)) return fail(kErrShort, channel, kFn, m);
    m->service_id = sid;
    PEX_SERVICE_RECORD* s = pex_find_service_by_id(ch, sid);
    if (s == nullptr) return fail(kErrServiceId, channel, kFn, m);
    snprintf(m->service_name, sizeof m->service_name, "%s", s->name);
    m->data_type_format = s->msg_format;
    m->data_type_descriptor = s->msg_descriptor;
    uint8_t nlen = 0;
    if (!c.read8(&nlen) || !c.has(nlen) || nlen > m->item_name_size)
      return fail(kErrItemName, channel, kFn, m);
    copy_text(m->item_name, m->item_name_size, c.here(), nlen);
    m->item_name_len = nlen;
    c.skip(nlen);
    if (!c.readBe16(&dlen) || !c.has(dlen)) return fail(kErrDataPastEnd, channel, kFn, m);
    if (!append(&m->data, &m->data_size, &m->data_len, &m->data_borrowed, c.here(), dlen, false))
      return fail(kErrNoMemoryText, channel, kFn, m);
    c.skip(dlen);
    // Each announced trailer must be there, and nothing may follow the last.
    if ((bits & PEX_BE_ITEM_ID) && !c.readBe32(&m->item_id))
      return fail(kErrNoMemoryLock, channel, kFn, m);
    if ((bits & PEX_BE_SEQ) && !c.readBe32(&m->sequence_number))
      return fail(kErrNoMemoryLock, channel, kFn, m);
    if ((bits & PEX_BE_CONF_SEQ) && !c.readBe32(&m->conf_seq_num))
      return fail(kErrNoMemoryLock, channel, kFn, m);
    if (c.left() != 0) return fail(kErrNoMemoryLock, channel, kFn, m);
  } else {
    if (bits & (PEX_BE_ITEM_ID | PEX_BE_SEQ | PEX_BE_CONF_SEQ))
      return fail(kErrChainBroken, channel, kFn, m);
    if (!c.readBe16(&dlen) || !c.has(dlen)) return fail(kErrDataPastEnd, channel, kFn, m);
    if (!append(&m->data, &m->data_size, &m->data_len, &m->data_borrowed, c.here(), dlen, false))
      return fail(kErrNoMemoryText, channel, kFn, m);
  }
  m->msg_type = PEX_MT_ITEM_UPDATE;
  return 0;
}

// ---------------------------------------------------------------------------
// PT1BE form

namespace {

bool item_name(Cursor* c, PEXMsg* m) {
  uint8_t n = 0;
  if (!c->read8(&n) || !c->has(n) || n > m->item_name_size) return false;
  copy_text(m->item_name, m->item_name_size, c->here(), n);
  m->item_name_len = n;
  c->skip(n);
  return true;
}

// A 1-byte length and a name into one of the other name buffers.
bool other_name(Cursor* c, char* buf, int32_t size, int32_t* len) {
  uint8_t n = 0;
  if (!c->read8(&n) || !c->has(n) || n > size) return false;
  copy_text(buf, size, c->here(), n);
  *len = n;
  c->skip(n);
  return true;
}

bool data_field(Cursor* c, PEXMsg* m) {
  uint16_t n = 0;
  if (!c->readBe16(&n) || !c->has(n)) return false;
  if (!append(&m->data, &m->data_size, &m->data_len, &m->data_borrowed, c->here(), n, true))
    return false;
  c->skip(n);
  return true;
}

bool text_field(Cursor* c, PEXMsg* m) {
  uint16_t n = 0;
  if (!c->readBe16(&n) || !c->has(n)) return false;
  if (!append(&m->text, &m->text_size, &m->text_len, nullptr, c->here(), n, true)) return false;
  c->skip(n);
  return true;
}

// Body of one PT1BE message; 0 or an internal error index (-1: refused
// without an error of its own).
int pt1be_body(PEX_CHANNEL_RECORD* ch, int type, Cursor c) {
  PEXMsg* m = &ch->parsed_msg;
  bool first = ch->fragment_count == 1;
  uint8_t b8 = 0;
  uint16_t b16 = 0;
  uint32_t b32 = 0;
  switch (type) {
    case PEX_MT_ACCESS_LOCK:
      if (first && (!c.readBe16(&m->service_id) || !item_name(&c, m))) return kErrItemName;
      return data_field(&c, m) ? 0 : kErrNoMemoryText;
    case PEX_MT_BROADCAST:
      if (first && (!c.readBe16(&m->service_id) || !c.readBe16(&m->data_type_format) ||
                    !c.readBe16(&m->data_type_descriptor)))
        return kErrShort;
      return data_field(&c, m) ? 0 : kErrNoMemoryText;
    case PEX_MT_CHANGE_GROUP:
      if (!c.readBe16(&m->service_id) || !c.readBe32(&m->group)) return kErrShort;
      return item_name(&c, m) ? 0 : kErrItemName;
    case PEX_MT_GROUP_MERGE:
      return c.readBe16(&m->service_id) && c.readBe32(&m->group) && c.readBe32(&m->group2)
                 ? 0
                 : kErrShort;
    case PEX_MT_GROUP_STATUS:
      if (!c.readBe16(&m->service_id) || !c.read8(&m->status_state) || !c.read8(&m->status_code) ||
          !c.readBe32(&m->group))
        return kErrShort;
      return text_field(&c, m) ? 0 : kErrItemName;
    case PEX_MT_INSERT_ACK:
      if (!c.readBe16(&m->service_id) || !c.readBe32(&m->insert_id)) return kErrShort;
      if (!item_name(&c, m)) return kErrItemName;
      return data_field(&c, m) ? 0 : kErrNoMemoryText;
    case PEX_MT_INSERT_NAK:
      if (!c.readBe16(&m->service_id) || !c.readBe32(&m->insert_id) || !c.read8(&b8) ||
          !c.read8(&m->status_code))
        return kErrShort;
      if (!item_name(&c, m)) return kErrItemName;
      return data_field(&c, m) ? 0 : kErrNoMemoryText;
    case PEX_MT_ITEM_IMAGE:
    case PEX_MT_UNSOLICITED_IMAGE:
      if (first) {
        if (!c.readBe16(&m->service_id) || !c.read8(&m->status_state) ||
            !c.read8(&m->status_code) || !c.readBe32(&m->group) ||
            !c.readBe16(&m->data_type_format) || !c.readBe16(&m->data_type_descriptor))
          return kErrShort;
        if (!item_name(&c, m)) return kErrItemName;
        uint8_t f = m->header_flags[0];
        if ((f & 0x01) && !c.readBe32(&m->item_id)) return kErrShort;
        if ((f & 0x02) && !other_name(&c, m->next_name, m->next_name_size, &m->next_name_len))
          return kErrOtherName;
        if ((f & 0x04) && !other_name(&c, m->prev_name, m->prev_name_size, &m->prev_name_len))
          return kErrPrevName;
        if ((f & 0x08) && !text_field(&c, m)) return kErrNoMemoryText;
      }
      return data_field(&c, m) ? 0 : kErrNoMemoryText;
    case PEX_MT_ITEM_STATUS:
      if (!c.readBe16(&m->service_id) || !c.read8(&m->status_state) || !c.read8(&m->status_code))
        return kErrShort;
      if (!item_name(&c, m)) return kErrItemName;
      if (!text_field(&c, m)) return kErrNoMemoryText;
      if ((m->header_flags[0] & 0x01) && !c.readBe32(&m->item_id)) return kErrShort;
      return 0;
    case PEX_MT_ITEM_UPDATE:
      if (first) {
        if (!c.readBe16(&m->service_id)) return kErrShort;
        PEX_SERVICE_RECORD* s =
            m->service_id == 0xFFFF ? nullptr : pex_find_service_by_id(ch, m->service_id);
        if (s == nullptr) return kErrServiceId;
        snprintf(m->service_name, sizeof m->service_name, "%s", s->name);
        m->data_type_format = s->msg_format;
        m->data_type_descriptor = s->msg_descriptor;
        if (!item_name(&c, m)) return kErrItemName;
      }
      return data_field(&c, m) ? 0 : kErrNoMemoryText;
    case PEX_MT_PRIORITY_REQ:
      if (!c.readBe16(&m->service_id) || !c.readBe16(&b16) || !c.readBe32(&b32)) return kErrShort;
      m->priority_class = static_cast<uint8_t>(b16);
      m->priority_count = static_cast<uint16_t>(b32);
      return item_name(&c, m) ? 0 : kErrItemName;
    case PEX_MT_RENAME:
      if (!c.readBe16(&m->service_id) || !c.readBe32(&m->request_id)) return kErrShort;
      m->item_id = m->request_id;
      if (!item_name(&c, m)) return kErrItemName;
      return other_name(&c, m->new_name, m->new_name_size, &m->new_name_len) ? 0 : kErrItemName;
    case PEX_MT_SRC_TBL:
      if (!c.readBe32(&m->request_id)) return kErrShort;
      ch->mount_progress |= PEX_PROGRESS_PT1BE_ACK;
      return 0;
    case PEX_MT_CLOSE_REQ:
      if (!c.readBe16(&m->service_id)) return kErrShort;
      return item_name(&c, m) ? 0 : kErrItemName;
    case PEX_MT_PING:
    case PEX_MT_PING_ACK:
      return c.readBe16(&m->ping_id) ? 0 : kErrShort;
    case PEX_MT_SESSION_ACCEPTED: {
      if (!c.read8(&b8) || !c.readBe16(&b16) || !c.has(b16)) return kErrShort;
      copy_text(m->hostname, sizeof m->hostname - 1, c.here(), b16);
      ch->mount_progress |= PEX_PROGRESS_PT1BE_ACK;
      ch->mount_pending = 0;
      return 0;
    }
    case PEX_MT_CONFIG_ACK:
      if (first && (!c.readBe32(&m->request_id) || !c.readBe16(&m->request_type))) return kErrShort;
      return data_field(&c, m) ? 0 : kErrNoMemoryText;
    case PEX_MT_CONFIG_NAK:
      return c.readBe32(&m->request_id) && c.readBe16(&m->request_type) ? 0 : kErrShort;
    case PEX_MT_SERVICE_INFO: {
      if (!c.readBe16(&m->service_id) || !c.readBe16(&m->service_info_type) ||
          !c.readBe32(&m->request_id) || !c.read8(&b8))
        return kErrShort;
      if (b8 > PEX_SERVICE_NAME_MAX) return kErrSourceName;
      if (!c.has(b8)) return kErrShort;
      copy_text(m->service_name, PEX_SERVICE_NAME_MAX, c.here(), b8);
      c.skip(b8);
      if (m->service_info_type == 1) {
        if (!c.readBe16(&m->data_type_format)) return kErrShort;
        m->status_state = 1;
      } else if (m->service_info_type == 2) {
        m->status_state = 0;
      } else {
        return -1;
      }
      return 0;
    }
    default:
      return kErrProtocol;
  }
}

}  // namespace

int pex_read_pt1be(int channel, const uint8_t* msg, int avail, int* more) {
  static const char kFn[] = "read_pt1_be_parser";
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/rdpt1beparser", kFn, channel);
  PEXMsg* m = &ch->parsed_msg;
  *more = 0;
  pex_trace_message(ch, msg, avail, PEX_FORM_PT1BE, PEX_TRACE_RECEIVED);
  if (ch->new_message) start_message(ch, true);
  if (ch->session == nullptr)
    return pex_interr("cpex/rdpt1beparser", kFn, __LINE__, -2, channel, "Socket does not exist.\n");
  ch->fragment_count += 1;
  if (avail < PEX_PT1BE_HDR) return fail(kErrShort, channel, kFn, m);
  int msg_length = pex_get16(msg);
  uint8_t hflags = msg[2], code = msg[3];
  int hdr = msg[4];
  if (msg_length > avail || msg_length < PEX_PT1BE_HDR)
    return fail(kErrLengthMismatch, channel, kFn, m);
  if (hdr > msg_length || hdr < PEX_PT1BE_HDR) return fail(kErrShort, channel, kFn, m);
  m->be_flags = hflags;
  *more = (hflags & PEX_PT1BE_MORE) ? 1 : 0;
  ch->new_message = !*more;
  int opt = PEX_PT1BE_HDR;
  if (hflags & PEX_PT1BE_MSG_FLAGS) {
    if (opt + 1 > hdr) return fail(kErrShort, channel, kFn, m);
    m->header_flags[0] = msg[opt++];
  }
  ch->route_list[0] = '\0';
  if (hflags & PEX_PT1BE_ROUTE) {
    if (opt + 1 > hdr || opt + 1 + msg[opt] > hdr) return fail(kErrShort, channel, kFn, m);
    copy_text(ch->route_list, sizeof ch->route_list - 1, msg + opt + 1, msg[opt]);
  }
  ch->negotiated_version = ch->prot_version;
  if (ch->prot_type != PEX_PT_SINK) return fail(kErrProtocol, channel, kFn, m);
  if (code > PEX_PT1BE_MAX_CODE) return fail(kErrSinkType, channel, kFn, m);
  int type = T2_map_snkipc2pexi[code];
  m->msg_type = static_cast<uint32_t>(type);
  int err = pt1be_body(ch, type, Cursor(msg + hdr, static_cast<size_t>(msg_length - hdr)));
  if (err == -1) return -1;
  if (err != 0) return fail(err, channel, kFn, m);
  return 0;
}

// ---------------------------------------------------------------------------

int read_parser(int channel, wipcBuffer* buffer, int* more) {
  if (buffer == nullptr) return -1;
  return pex_read_plain(channel, buffer->data, buffer->length, more);
}

int read_be_parser(int channel, wipcBuffer* buffer, int* more) {
  if (buffer == nullptr) return -1;
  return pex_read_be(channel, buffer->data, buffer->length, more);
}

int read_pt1_be_parser(int channel, wipcBuffer* buffer, int* more, int offset) {
  if (buffer == nullptr || offset < 0 || offset > buffer->length) return -1;
  return pex_read_pt1be(channel, buffer->data + offset, buffer->length - offset, more);
}

int pex_received_form(int channel, const uint8_t* msg, int avail) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return PEX_FORM_PLAIN;
  if (ch->negotiated_version == PEX_PV_40BE && ch->wire_version == PEX_PV_40BE)
    return PEX_FORM_PT1BE;
  if (ch->service_numbering == 1 || ch->wire_version == 0) return PEX_FORM_PLAIN;
  if (avail >= 5 && ((msg[4] & PEX_BITMAP_EXT) || msg[2] < PEX_PLAIN_HDR)) return PEX_FORM_BE;
  return PEX_FORM_PLAIN;
}
