#include "pex/cpex/PexWriters.h"

#include <pthread.h>
#include <string.h>

#include "ipc/wipc.h"
#include "pex/PexChannel.h"
#include "pex/PexConfig.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexOut.h"
#include "pex/cpex/PexSend.h"
#include "pex/cpex/PexTrace.h"

enum {
  kMaxStatusText = 80,
  kMaxInsertAckText = 2900,
  kMaxBroadcastData = 2900,
  kMaxNakText = 250,
  kMaxCriteriaName = 1000,
};

namespace {

struct MutexHold {
  MutexHold() { pthread_mutex_lock(&CpexMutex); }
  ~MutexHold() { pthread_mutex_unlock(&CpexMutex); }
};

// A plain message being written into one buffer.
using Out = PexOut;

int no_channel(const char* source, const char* function, int channel) {
  return pex_interr(source, function, __LINE__, -2, channel, "Channel does not exist.\n");
}

int reject(int index, int channel, const PEXMsg* m) {
  proc_err(index, channel, pex_mt_name(static_cast<int>(m->msg_type)), m->service_name,
           m->item_name != nullptr && m->item_name_len > 0 ? m->item_name : nullptr);
  return -1;
}

// A refusal of the chain writer before it formats anything.
int refuse(int index, int channel, const PEXMsg* m) {
  reject(index, channel, m);
  return -2;
}

bool v5(const PEX_CHANNEL_RECORD* ch) { return ch->negotiated_version > PEX_PV_40; }

uint32_t next_conf(uint32_t* conf_seq, int retransmit) {
  if (!retransmit) *conf_seq = Cpex_get_new_conf_seq_number(*conf_seq);
  return *conf_seq;
}

int name_len(const char* s, int len) {
  if (s == nullptr) return 0;
  return len >= 0 ? len : static_cast<int>(strlen(s));
}

// Checks every length and status rule of a message before it is written;
// 0 or an internal error index.
int validate(const PEX_CHANNEL_RECORD* ch, const PEXMsg* m) {
  int type = static_cast<int>(m->msg_type);
  bool has_service = type != PEX_MT_SRC_TBL && type != PEX_MT_SESSION_ACCEPTED &&
                     type != PEX_MT_RECONNECT_ACK && type != PEX_MT_SESSION_REJECTED &&
                     type != PEX_MT_RECONNECT_NAK && type != PEX_MT_CONFIG_REQ &&
                     type != PEX_MT_CONFIG_NAK && type != PEX_MT_MSG_SEND;
  if (has_service) {
    size_t n = strnlen(m->service_name, sizeof m->service_name);
    if (n < 1 || n > PEX_SERVICE_NAME_MAX) return 46;
  }
  bool has_item =
      type == PEX_MT_CHANGE_GROUP || type == PEX_MT_INSERT_ACK || type == PEX_MT_INSERT_NAK ||
      type == PEX_MT_ITEM_STATUS || type == PEX_MT_ITEM_IMAGE || type == PEX_MT_UNSOLICITED_IMAGE ||
      type == PEX_MT_ITEM_UPDATE || type == PEX_MT_PERMISSION_DATA || type == PEX_MT_INSERT;
  if (has_item) {
    int n = name_len(m->item_name, m->item_name_len);
    if (n < 1) return 47;
    if (n > m->item_name_size) return 73;
  }
  if (type == PEX_MT_ITEM_IMAGE || type == PEX_MT_UNSOLICITED_IMAGE) {
    if (m->next_name_len > m->next_name_size)
      return m->next_name_len > PEX_NAME_CAPACITY ? 48 : 192;
    if (m->prev_name_len > m->prev_name_size)
      return m->prev_name_len > PEX_NAME_CAPACITY ? 49 : 193;
    if (m->status_state > 1) return 187;
    if (m->status_code != 0 && m->status_code <= 18) return 188;
  }
  if (m->data_len > 0 && m->data_borrowed == 0 && m->data_len > m->data_size) return 75;
  if (m->text_len > 0 && m->text_len > m->text_size) return 74;
  int text = m->text_len > 0 ? m->text_len : 0;
  if (type == PEX_MT_ITEM_STATUS || type == PEX_MT_GROUP_STATUS) {
    bool item = type == PEX_MT_ITEM_STATUS;
    if (text > kMaxStatusText) return 70;
    int st = m->status_state, sc = m->status_code;
    if (st != 0 && st != 1 && st != 4) return item ? 176 : 180;
    bool user_code = sc == 0 || sc > 18;
    if (st == 0 && !user_code) return item ? 177 : 181;
    if (st == 1 && !user_code) return item ? 178 : 182;
    if (st == 4 && !user_code && sc != 5 && sc != 6) return item ? 179 : 183;
  }
  if (type == PEX_MT_INSERT_ACK && text > kMaxInsertAckText) return 76;
  if (type == PEX_MT_BROADCAST && m->data_len > kMaxBroadcastData) return 186;
  if ((type == PEX_MT_INSERT_NAK || type == PEX_MT_CRITERIA_NAK ||
       type == PEX_MT_SESSION_REJECTED || type == PEX_MT_RECONNECT_NAK) &&
      text > kMaxNakText)
    return 214;
  if (type == PEX_MT_CRITERIA_ACK || type == PEX_MT_CRITERIA_NAK || type == PEX_MT_CRITERIA_OPEN) {
    size_t n = strnlen(m->criteria_name, sizeof m->criteria_name);
    if (n < 1 || n > kMaxCriteriaName) return 213;
  }
  if (type == PEX_MT_MSG_SEND && (m->tag_list_len < 1 || m->tag_list_len > m->tag_list_size))
    return 203;
  (void)ch;
  return 0;
}

bool source_writes(int type) {
  switch (type) {
    case PEX_MT_BROADCAST:
    case PEX_MT_CHANGE_GROUP:
    case PEX_MT_GROUP_STATUS:
    case PEX_MT_INSERT_ACK:
    case PEX_MT_INSERT_NAK:
    case PEX_MT_ITEM_STATUS:
    case PEX_MT_ITEM_IMAGE:
    case PEX_MT_UNSOLICITED_IMAGE:
    case PEX_MT_ITEM_UPDATE:
    case PEX_MT_SRC_TBL:
    case PEX_MT_PERMISSION_DATA:
    case PEX_MT_CRITERIA_INFO:
    case PEX_MT_CRITERIA_ACK:
    case PEX_MT_CRITERIA_NAK:
    case PEX_MT_CRITERIA_ADD_ITEMS:
    case PEX_MT_CRITERIA_DELETE_ITEMS:
    case PEX_MT_CRITERIA_CLOSE:
    case PEX_MT_SERVICE_STATUS:
    case PEX_MT_SESSION_ACCEPTED:
    case PEX_MT_RECONNECT_ACK:
    case PEX_MT_SESSION_REJECTED:
    case PEX_MT_RECONNECT_NAK:
    case PEX_MT_SRC_IMAGE_REQ_THROTTLE:
    case PEX_MT_CONFIG_NAK:
      return true;
    default:
      return false;
  }
}

bool sink_writes(int type) {
  return type == PEX_MT_INSERT || type == PEX_MT_CRITERIA_OPEN || type == PEX_MT_CRITERIA_CLOSE ||
         type == PEX_MT_SRC_SERVER_MODE || type == PEX_MT_CONFIG_REQ;
}

void text_var(Out* o, const PEXMsg* m) {
  if (m->text_len >= 1) o->var(PEX_VIE_TEXT, m->text, m->text_len);
}

void item_var(Out* o, const PEXMsg* m) {
  o->var(PEX_VIE_ITEM_NAME, m->item_name, name_len(m->item_name, m->item_name_len));
}

// Writes a message up to (not including) its data. Returns 0, 1 when the
// message is not written in this version (the caller returns 0), or an
// internal error index. *data_follows says whether chained data comes next.
int build_plain(PEX_CHANNEL_RECORD* ch, Out* o, const PEXMsg* m, int retransmit, uint32_t* conf,
                bool* data_follows) {
  int type = static_cast<int>(m->msg_type);
  bool five = v5(ch);
  bool source = ch->kind == PEX_KIND_SOURCE;
  *data_follows = false;
  if (ch->kind == PEX_KIND_MESSAGE) {
    if (type != PEX_MT_MSG_SEND) return 197;
  } else if (source) {
    if (!source_writes(type)) return 83;
  } else if (ch->kind == PEX_KIND_SINK) {
    if (!sink_writes(type)) return 82;
  } else {
    return 197;
  }
  int err = validate(ch, m);
  if (err != 0) return err;
  int pt = five ? PEX_PT_SESSION : PEX_PT_SINK;
  int pv = five ? PEX_PV_45 : PEX_PV_40;
  bool uid = !source;
  auto conf_elem = [&]() {
    if (five) o->fix4(PEX_FIE_CONF_SEQ_NUM, next_conf(conf, retransmit));
  };
  auto numbered = [&]() { return ch->service_numbering >= 2; };
  auto only45 = [&](int code) {
    if (!five) return false;
    o->plain(PEX_PT_SESSION, PEX_PV_45, code, uid, ch->user_id);
    return true;
  };
  switch (type) {
    case PEX_MT_BROADCAST:
      o->plain(pt, pv, five ? 1 : 38, uid, ch->user_id);
      o->fix2(PEX_FIE_DATA_TYPE_FORMAT, m->data_type_format);
      o->fix2(PEX_FIE_DATA_TYPE_DESC, m->data_type_descriptor);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      if (m->data_len >= 1) o->var(PEX_VIE_DATA, m->data, m->data_len);
      break;
    case PEX_MT_CHANGE_GROUP:
      o->plain(pt, pv, five ? 24 : 34, uid, ch->user_id);
      o->fix4(PEX_FIE_ITEM_ID, m->item_id);
      o->fix4(PEX_FIE_GROUP, m->group);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      item_var(o, m);
      break;
    case PEX_MT_GROUP_STATUS:
      o->plain(pt, pv, five ? 22 : 33, uid, ch->user_id);
      o->fix1(PEX_FIE_STATUS_CODE, m->status_code);
      o->fix1(PEX_FIE_STATUS_STATE, m->status_state);
      o->fix4(PEX_FIE_GROUP, m->group);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      text_var(o, m);
      break;
    case PEX_MT_INSERT_ACK:
    case PEX_MT_INSERT_NAK:
      o->plain(pt, pv, type == PEX_MT_INSERT_ACK ? (five ? 5 : 11) : (five ? 4 : 28), uid,
               ch->user_id);
      if (type == PEX_MT_INSERT_NAK) o->fix1(PEX_FIE_STATUS_CODE, m->status_code);
      o->fix4(PEX_FIE_INSERT_ID, m->insert_id);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      item_var(o, m);
      text_var(o, m);
      break;
    case PEX_MT_ITEM_STATUS:
      o->plain(pt, pv, five ? 17 : 37, uid, ch->user_id);
      o->fix1(PEX_FIE_STATUS_CODE, m->status_code);
      if (five || m->db_req_id != 0) o->fix4(PEX_FIE_ITEM_ID, m->db_req_id);
      o->fix1(PEX_FIE_STATUS_STATE, m->status_state);
      if (!five) o->fix4(PEX_FIE_SEQUENCE_NUMBER, m->sequence_number);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      item_var(o, m);
      text_var(o, m);
      break;
    case PEX_MT_ITEM_IMAGE:
    case PEX_MT_UNSOLICITED_IMAGE:
      o->plain(pt, pv, !five ? 35 : type == PEX_MT_ITEM_IMAGE ? 15 : 40, uid, ch->user_id);
      o->fix4(PEX_FIE_ITEM_ID, m->item_id);
      if (numbered()) o->fix2(PEX_FIE_SERVICE_ID, m->service_id);
      if (five) o->fix4(PEX_FIE_SEQUENCE_NUMBER, m->sequence_number);
      o->fix1(PEX_FIE_STATUS_STATE, m->status_state);
      o->fix1(PEX_FIE_STATUS_CODE, m->status_code);
      o->fix2(PEX_FIE_DATA_TYPE_FORMAT, m->data_type_format);
      o->fix2(PEX_FIE_DATA_TYPE_DESC, m->data_type_descriptor);
      o->fix4(PEX_FIE_GROUP, m->group);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      item_var(o, m);
      if (m->next_name_len >= 1) o->var(PEX_VIE_NEXT_NAME, m->next_name, m->next_name_len);
      if (m->prev_name_len >= 1) o->var(PEX_VIE_PREV_NAME, m->prev_name, m->prev_name_len);
      text_var(o, m);
      *data_follows = true;
      ch->prot_type = static_cast<uint8_t>(pt);
      ch->prot_version = static_cast<uint8_t>(pv);
      break;
    case PEX_MT_ITEM_UPDATE:
      o->plain(pt, pv, five ? 16 : 36, uid, ch->user_id);
      o->fix4(PEX_FIE_ITEM_ID, m->item_id);
      o->fix2(PEX_FIE_DATA_TYPE_FORMAT, m->data_type_format);
      o->fix2(PEX_FIE_DATA_TYPE_DESC, m->data_type_descriptor);
      if (five) o->fix4(PEX_FIE_SEQUENCE_NUMBER, m->sequence_number);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      item_var(o, m);
      *data_follows = true;
      ch->prot_type = static_cast<uint8_t>(pt);
      ch->prot_version = static_cast<uint8_t>(pv);
      break;
    case PEX_MT_SRC_TBL:
      o->plain(PEX_PT_SINK, PEX_PV_40, 25, uid, ch->user_id);
      o->end_fixed();
      *data_follows = true;
      break;
    case PEX_MT_PERMISSION_DATA:
      if (!five) return 1;
      o->plain(pt, pv, 41, uid, ch->user_id);
      conf_elem();
      o->fix4(PEX_FIE_NUMBER_OF_ITEMS, m->number_of_items);
      o->fix4(PEX_FIE_ITEM_ID, m->item_id);
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      item_var(o, m);
      *data_follows = true;
      break;
    case PEX_MT_CRITERIA_INFO:
      if (!only45(44)) return 1;
      o->fix4(PEX_FIE_CRITERIA_ID, m->criteria_id);
      o->fix4(PEX_FIE_NUMBER_OF_ITEMS, m->number_of_items);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      *data_follows = true;
      break;
    case PEX_MT_CRITERIA_ACK:
      if (!only45(29)) return 1;
      o->fix4(PEX_FIE_CRITERIA_ID, m->criteria_id);
      conf_elem();
      o->fix4(PEX_FIE_DB_REQ_ID, m->db_req_id);
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      o->var_text(PEX_VIE_CRITERIA_NAME, m->criteria_name);
      break;
    case PEX_MT_CRITERIA_NAK:
      if (!only45(31)) return 1;
      o->fix1(PEX_FIE_STATUS_CODE, m->status_code);
      conf_elem();
      o->fix4(PEX_FIE_DB_REQ_ID, m->db_req_id);
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      o->var_text(PEX_VIE_CRITERIA_NAME, m->criteria_name);
      text_var(o, m);
      break;
    case PEX_MT_CRITERIA_ADD_ITEMS:
    case PEX_MT_CRITERIA_DELETE_ITEMS:
      if (!only45(type == PEX_MT_CRITERIA_ADD_ITEMS ? 33 : 34)) return 1;
      o->fix4(PEX_FIE_CRITERIA_ID, m->criteria_id);
      o->fix4(PEX_FIE_NUMBER_OF_ITEMS, m->number_of_items);
      o->fix1(PEX_FIE_NAMES_LIST_FLAG, m->names_list_flag);
      o->fix4(PEX_FIE_CONF_SEQ_NUM, next_conf(conf, retransmit || m->names_list_flag != 1));
      if (type == PEX_MT_CRITERIA_ADD_ITEMS)
        o->fix4(PEX_FIE_CRITERIA_DATA_INFO, m->criteria_data_info);
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      if (m->data_len >= 1) o->var(PEX_VIE_DATA, m->data, m->data_len);
      break;
    case PEX_MT_CRITERIA_CLOSE:
      if (!only45(30)) return 1;
      o->fix4(PEX_FIE_CRITERIA_ID, m->criteria_id);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      break;
    case PEX_MT_SERVICE_STATUS:
      o->plain(pt, pv, five ? 13 : (m->status_state == 1 ? 31 : 32), uid, ch->user_id);
      if (five) {
        o->fix1(PEX_FIE_STATUS_STATE, m->status_state);
        conf_elem();
        o->fix4(PEX_FIE_OPEN_LIMIT, m->open_limit);
        o->fix2(PEX_FIE_DATA_TYPE_FORMAT, m->data_type_format);
        o->fix2(PEX_FIE_DATA_TYPE_DESC, m->data_type_descriptor);
      }
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      break;
    case PEX_MT_SESSION_ACCEPTED:
    case PEX_MT_RECONNECT_ACK: {
      o->plain(pt, pv, !five ? 15 : type == PEX_MT_SESSION_ACCEPTED ? 8 : 37, uid, ch->user_id);
      o->fix4(PEX_FIE_OPEN_LIMIT, m->open_limit);
      if (five) {
        o->fix2(PEX_FIE_PING_INTERVAL, m->ping_interval);
        o->fix4(PEX_FIE_SESSION_KEY, m->session_key);
        o->fix1(PEX_FIE_SESSION_QUALITY, m->session_quality);
        conf_elem();
        o->fix4(PEX_FIE_MAX_UNCONFIRMED, m->max_unconfirmed);
        o->fix2(PEX_FIE_MOUNT_FLAGS, m->mount_flags);
        if (type == PEX_MT_RECONNECT_ACK) o->fix4(PEX_FIE_LAST_SEQ_RECV, m->last_seq_recv);
      }
      o->fix1(PEX_FIE_MAX_ITEM_NAME, 25);
      o->end_fixed();
      if (five) {
        if (ch->host_index >= 1 && ch->host_index <= PEX_HOST_SLOTS &&
            ch->hosts[ch->host_index - 1][0] != '\0')
          o->var_text(PEX_VIE_HOSTNAME, ch->hosts[ch->host_index - 1]);
        if (ch->appl_instance_id[0] != '\0') o->var_text(PEX_VIE_INSTANCE_ID, ch->appl_instance_id);
        if (ch->appl_name[0] != '\0') o->var_text(PEX_VIE_APP_NAME, ch->appl_name);
      } else {
        char local[256];
        if (pex_local_host_name(local, sizeof local) != 0) local[0] = '\0';
        char dist[sizeof m->hostname + sizeof local + 2];
        snprintf(dist, sizeof dist, "%s@%s", m->hostname, local);
        o->var_text(PEX_VIE_DIST_NAME, dist);
      }
      break;
    }
    case PEX_MT_SESSION_REJECTED:
    case PEX_MT_RECONNECT_NAK:
      o->plain(pt, pv, !five ? 14 : type == PEX_MT_SESSION_REJECTED ? 7 : 38, uid, ch->user_id);
      o->fix1(PEX_FIE_STATUS_CODE, five ? m->status_code : 255);
      conf_elem();
      o->end_fixed();
      text_var(o, m);
      break;
    case PEX_MT_SRC_IMAGE_REQ_THROTTLE:
      if (!only45(42)) return 1;
      o->fix4(PEX_FIE_OPEN_LIMIT, m->open_limit);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      break;
    case PEX_MT_CONFIG_NAK:
      if (ch->negotiated_version != PEX_PV_45PLUS) return 1;
      o->plain(PEX_PT_SESSION, PEX_PV_45, 48, uid, ch->user_id);
      o->u32(m->request_id);
      o->u16(m->request_type);
      break;
    case PEX_MT_INSERT:
      o->plain(pt, pv, five ? 3 : 10, uid, ch->user_id);
      o->fix4(PEX_FIE_INSERT_ID, m->insert_id);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      item_var(o, m);
      *data_follows = true;
      break;
    case PEX_MT_CRITERIA_OPEN:
      if (!only45(32)) return 1;
      o->u8(PEX_FIE_CRITERIA_OPEN_OPTION);
      o->u8(m->criteria_open_option);
      o->u8(0);
      conf_elem();
      o->fix4(PEX_FIE_DB_REQ_ID, m->db_req_id);
      o->u8(PEX_FIE_CRITERIA_NAME_TYPE);
      o->u8(m->criteria_name_type);
      o->u8(0);
      o->end_fixed();
      o->var_text(PEX_VIE_CRITERIA_NAME, m->criteria_name);
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      break;
    case PEX_MT_SRC_SERVER_MODE:
      o->plain(PEX_PT_SESSION, five ? PEX_PV_45 : PEX_PV_40, 43, uid, ch->user_id);
      o->fix4(PEX_FIE_ITEM_ID, m->item_id);
      conf_elem();
      o->end_fixed();
      o->var_text(PEX_VIE_SOURCE_NAME, m->service_name);
      break;
    case PEX_MT_CONFIG_REQ:
      if (ch->negotiated_version != PEX_PV_45PLUS) return 1;
      o->plain(PEX_PT_SESSION, PEX_PV_45, 46, true, ch->user_id);
      o->u32(m->user_req_id);
      o->u16(m->request_type);
      o->u16(m->request_option);
      break;
    case PEX_MT_MSG_SEND: {
      int i = proto_search(m->service_name);
      if (i < 0) return 201;
      o->plain(PEX_PT_MESSAGE, PEX_PV_40, 2, true, ch->user_id);
      if (m->user_req_id != 0) o->fix4(PEX_FIE_MES_REQ_ID, m->user_req_id);
      o->fix2(PEX_FIE_PROTOCOL, proto2ID[i].id);
      o->end_fixed();
      ch->prot_type = PEX_PT_MESSAGE;
      ch->prot_version = PEX_PV_40;
      char tags[PEX_TAG_LIST_CAPACITY + 1];
      snprintf(tags, sizeof tags, "%.*s", m->tag_list_len, m->tag_list);
      int n = 0;
      for (const char* t = tagtok(tags, ch->delimiter, &n); t != nullptr;
           t = tagtok(nullptr, ch->delimiter, &n))
        o->var(PEX_VIE_TAG, t, n);
      *data_follows = true;
      break;
    }
    default:
      return ch->kind == PEX_KIND_SINK ? 82 : 83;
  }
  return o->ok() ? 0 : 13;
}

// Room check shared by the formatters: the bytes of the data that fit
// behind `pos` once `reserve` bytes are kept free.
int room_for(const wipcBuffer* b, int pos, int reserve) { return b->capacity - pos - reserve; }

// A chain that ran out of buffers: error 3, the chain released and the
// session shut down (the BE and PT1BE forms also drop it).
int chain_out_of_buffers(PEX_CHANNEL_RECORD* ch, wipcBuffer* head, bool drop_session) {
  wipcError err;
  Cwipc_error_init(&err);
  process_ipc_error(ch->channel, 3, &err);
  if (head != nullptr) wipc47ReleaseDataBuffer(ch->session, head, &err);
  if (ch->session != nullptr) {
    wipc47ShutdownSession(ch->session, &err);
    if (drop_session) {
      wipc47SessDropRef(ch->session);
      ch->session = nullptr;
    }
  }
  return -1;
}

// Sends a built chain, first handing back the buffers after the last one
// used so no empty message goes out.
int send_built_chain(PEX_CHANNEL_RECORD* ch, wipcBuffer* head, wipcBuffer* last, int send_mode) {
  if (head == nullptr) return 0;
  wipcError err;
  Cwipc_error_init(&err);
  if (last != nullptr && last->next != nullptr) {
    wipcBuffer* rest = last->next;
    last->next = nullptr;
    wipc47ReleaseDataBuffer(ch->session, rest, &err);
  }
  int r = send_mode == 1 ? send_chain_msg(ch->channel, head, &err)
                         : send_int_chain_msg(ch->channel, head, &err);
  return r == 0 ? 0 : -1;
}

}  // namespace

bool pex_type_carries_data(int type) {
  return type == PEX_MT_INSERT || type == PEX_MT_ITEM_IMAGE || type == PEX_MT_ITEM_UPDATE ||
         type == PEX_MT_SRC_TBL || type == PEX_MT_MSG_SEND || type == PEX_MT_UNSOLICITED_IMAGE ||
         type == PEX_MT_PERMISSION_DATA || type == PEX_MT_CRITERIA_INFO;
}

int format_chain(PEX_CHANNEL_RECORD* ch, wipcBuffer* head, wipcBuffer* cur, int pos,
                 const PEXMsg* msg, int send_mode) {
  int hdr = cur->data[2];
  int left = msg->data_len > 0 ? msg->data_len : 0;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(msg->data);
  if (left == 0) {
    pex_put16(cur->data, static_cast<uint32_t>(pos));
    cur->length = pos;
    return 0;
  }
  for (;;) {
    int room = room_for(cur, pos, 3);
    if (room < 1) return chain_out_of_buffers(ch, head, false);
    int n = left < room ? left : room;
    if (n < left) cur->data[4] |= PEX_PLAIN_FLAG_MORE;
    cur->data[pos] = PEX_VIE_DATA;
    pex_put16(cur->data + pos + 1, static_cast<uint32_t>(n));
    memcpy(cur->data + pos + 3, src, n);
    pos += 3 + n;
    pex_put16(cur->data, static_cast<uint32_t>(pos));
    cur->length = pos;
    pex_trace_message(ch, cur->data, cur->length, PEX_FORM_PLAIN, PEX_TRACE_SENT);
    src += n;
    left -= n;
    if (left == 0) break;
    wipcBuffer* next = cur->next;
    if (head == nullptr)
      return reject(75, ch->channel, msg);  // one buffer only: the data does not fit
    if (next == nullptr || next->capacity < hdr) return chain_out_of_buffers(ch, head, false);
    memcpy(next->data, cur->data, hdr);
    next->data[3] = 0;
    next->data[4] = 0;
    cur = next;
    pos = hdr;
  }
  return send_built_chain(ch, head, cur, send_mode);
}

int format_be_update_chain(PEX_CHANNEL_RECORD* ch, wipcBuffer* head, wipcBuffer* cur, int pos,
                           const PEXMsg* msg, int send_mode, int retransmit, uint32_t* conf_seq) {
  bool four = ch->negotiated_version == PEX_PV_40;
  int code = cur->data[3];
  int left = msg->data_len > 0 ? msg->data_len : 0;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(msg->data);
  int room = room_for(cur, pos, four ? 6 : 14);
  if (room < 0) return chain_out_of_buffers(ch, head, true);
  int n = left < room ? left : room;
  pex_put16(cur->data + pos, static_cast<uint32_t>(n));
  if (n > 0) memcpy(cur->data + pos + 2, src, n);
  pos += 2 + n;
  src += n;
  left -= n;
  uint8_t bits = PEX_BE_ITEM_ID;
  pex_put32(cur->data + pos, msg->item_id);
  pos += 4;
  if (!four) {
    bits |= PEX_BE_SEQ | PEX_BE_CONF_SEQ;
    pex_put32(cur->data + pos, msg->sequence_number);
    pex_put32(cur->data + pos + 4, next_conf(conf_seq, retransmit));
    pos += 8;
  }
  if (left > 0) bits |= PEX_BE_MORE;
  cur->data[4] = bits;
  pex_put16(cur->data, static_cast<uint32_t>(pos));
  cur->length = pos;
  pex_trace_message(ch, cur->data, cur->length, PEX_FORM_BE, PEX_TRACE_SENT);
  while (left > 0) {
    wipcBuffer* next = cur->next;
    if (head == nullptr) return reject(75, ch->channel, msg);
    if (next == nullptr) return chain_out_of_buffers(ch, head, true);
    cur = next;
    room = room_for(cur, 5, 2);
    if (room < 1) return chain_out_of_buffers(ch, head, true);
    n = left < room ? left : room;
    left -= n;
    cur->data[2] = 5;
    cur->data[3] = static_cast<uint8_t>(code);
    cur->data[4] = left > 0 ? PEX_BE_MORE : 0;
    pex_put16(cur->data + 5, static_cast<uint32_t>(n));
    memcpy(cur->data + 7, src, n);
    src += n;
    cur->length = 7 + n;
    pex_put16(cur->data, static_cast<uint32_t>(cur->length));
    pex_trace_message(ch, cur->data, cur->length, PEX_FORM_BE, PEX_TRACE_SENT);
  }
  return send_built_chain(ch, head, cur, send_mode);
}

int format_be_chain(PEX_CHANNEL_RECORD* ch, wipcBuffer* head, wipcBuffer* cur, int pos,
                    const PEXMsg* msg, int send_mode, int retransmit, uint32_t* conf_seq) {
  if (msg->msg_type != PEX_MT_ITEM_UPDATE) return reject(83, ch->channel, msg);
  return format_be_update_chain(ch, head, cur, pos, msg, send_mode, retransmit, conf_seq);
}

int format_pt1be_chain(PEX_CHANNEL_RECORD* ch, wipcBuffer* head, wipcBuffer* cur, int pos,
                       const PEXMsg* msg, int send_mode) {
  int code = cur->data[3];
  int left = msg->data_len > 0 ? msg->data_len : 0;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(msg->data);
  if (left == 0) {
    pex_put16(cur->data, static_cast<uint32_t>(pos));
    cur->length = pos;
    return 0;
  }
  for (;;) {
    int room = room_for(cur, pos, 2);
    if (room < 1) return chain_out_of_buffers(ch, head, true);
    int n = left < room ? left : room;
    left -= n;
    if (left > 0) cur->data[2] |= PEX_PT1BE_MORE;
    pex_put16(cur->data + pos, static_cast<uint32_t>(n));
    memcpy(cur->data + pos + 2, src, n);
    src += n;
    pos += 2 + n;
    pex_put16(cur->data, static_cast<uint32_t>(pos));
    cur->length = pos;
    pex_trace_message(ch, cur->data, cur->length, PEX_FORM_PT1BE, PEX_TRACE_SENT);
    if (left == 0) break;
    wipcBuffer* next = cur->next;
    if (head == nullptr) return reject(75, ch->channel, msg);
    if (next == nullptr || next->capacity < PEX_PT1BE_HDR)
      return chain_out_of_buffers(ch, head, true);
    cur = next;
    cur->data[2] = 0;
    cur->data[3] = static_cast<uint8_t>(code);
    cur->data[4] = PEX_PT1BE_HDR;
    pos = PEX_PT1BE_HDR;
  }
  return send_built_chain(ch, head, cur, send_mode);
}

int Cpex_write(int channel, wipcBuffer* buffer, PEXMsg* msg, int retransmit, uint32_t* conf_seq) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/pexwrite", "Cpex_write", channel);
  MutexHold hold;
  Out o{buffer->data, buffer->capacity};
  bool data_follows = false;
  int r = build_plain(ch, &o, msg, retransmit, conf_seq, &data_follows);
  if (r == 1) return 0;
  if (r != 0) return reject(r, channel, msg);
  if (data_follows) {
    if (msg->data_len >= 1) o.var(PEX_VIE_DATA, msg->data, msg->data_len);
    if (!o.ok()) return reject(75, channel, msg);
  }
  o.finish();
  buffer->length = o.pos();
  return 0;
}

static int chain_write(PEX_CHANNEL_RECORD* ch, PEXMsg* msg, wipcBuffer* head, wipcBuffer* buffer,
                       int retransmit, uint32_t* conf_seq);

int Cpex_chain_write(PEX_CHANNEL_RECORD* ch, PEXMsg* msg, wipcBuffer* head, wipcBuffer* buffer,
                     int retransmit, uint32_t* conf_seq) {
  if (ch == nullptr) return no_channel("cpex/pexwrite", "Cpex_chain_write", -1);
  MutexHold hold;
  if (buffer == nullptr && head == nullptr) return -1;
  int r = chain_write(ch, msg, head, buffer != nullptr ? buffer : head, retransmit, conf_seq);
  // A refusal before formatting leaves the chain with us: hand it back.
  if (r == -2 && head != nullptr) {
    wipcError err;
    Cwipc_error_init(&err);
    wipc47ReleaseDataBuffer(ch->session, head, &err);
    r = -1;
  }
  return r;
}

// -2: refused before the chain was formatted (the chain is still ours).
static int chain_write(PEX_CHANNEL_RECORD* ch, PEXMsg* msg, wipcBuffer* head, wipcBuffer* buffer,
                       int retransmit, uint32_t* conf_seq) {
  int type = static_cast<int>(msg->msg_type);
  int send_mode = type == PEX_MT_SRC_TBL ? 0 : 1;
  if (ch->negotiated_version == PEX_PV_40BE && ch->kind == PEX_KIND_SINK && type == PEX_MT_INSERT) {
    int err = validate(ch, msg);
    if (err != 0) return refuse(err, ch->channel, msg);
    PEX_SERVICE_RECORD* s = pex_find_service(ch, msg->service_name);
    if (s == nullptr || s->service_id < 0) return refuse(207, ch->channel, msg);
    Out o{buffer->data, buffer->capacity};
    o.u16(0);
    o.u8(0);
    o.u8(PEX_PT1BE_INSERT);
    o.u8(PEX_PT1BE_HDR);
    o.u16(static_cast<uint32_t>(s->service_id));
    o.u32(msg->insert_id);
    int n = name_len(msg->item_name, msg->item_name_len);
    o.u8(n);
    o.bytes(msg->item_name, n);
    if (!o.ok()) return refuse(13, ch->channel, msg);
    return format_pt1be_chain(ch, head, buffer, o.pos(), msg, send_mode);
  }
  if (type == PEX_MT_ITEM_UPDATE && ch->service_numbering >= 2) {
    int err = validate(ch, msg);
    if (err != 0) return refuse(err, ch->channel, msg);
    Out o{buffer->data, buffer->capacity};
    o.u16(0);
    o.u8(5);
    o.u8(ch->negotiated_version == PEX_PV_40 ? PEX_SNK_BE_UPDATE : PEX_SES_BE_UPDATE);
    o.u8(0);
    o.u16(msg->service_id);
    int n = name_len(msg->item_name, msg->item_name_len);
    o.u8(n);
    o.bytes(msg->item_name, n);
    if (!o.ok()) return refuse(13, ch->channel, msg);
    return format_be_chain(ch, head, buffer, o.pos(), msg, send_mode, retransmit, conf_seq);
  }
  Out o{buffer->data, buffer->capacity};
  bool data_follows = false;
  int r = build_plain(ch, &o, msg, retransmit, conf_seq, &data_follows);
  if (r == 1) return 0;
  if (r != 0) return refuse(r, ch->channel, msg);
  if (!data_follows) {
    o.finish();
    buffer->length = o.pos();
    return send_built_chain(ch, head, buffer, send_mode);
  }
  return format_chain(ch, head, buffer, o.pos(), msg, send_mode);
}

int Cpex_pt1be_write(int channel, wipcBuffer* buffer, PEXMsg* msg) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/pexpt1bewrite", "Cpex_pt1be_write", channel);
  MutexHold hold;
  if (ch->kind != PEX_KIND_SINK) return reject(197, channel, msg);
  if (msg->msg_type != PEX_MT_CONFIG_REQ) return reject(82, channel, msg);
  if (ch->negotiated_version != PEX_PV_40BE) return 0;
  if (buffer->capacity < 13) return reject(13, channel, msg);
  uint8_t* p = buffer->data;
  pex_put16(p, 13);
  p[2] = 0;
  p[3] = PEX_PT1BE_CONFIG_REQ;
  p[4] = PEX_PT1BE_HDR;
  pex_put32(p + 5, msg->user_req_id);
  pex_put16(p + 9, msg->request_type);
  pex_put16(p + 11, msg->request_option);
  buffer->length = 13;
  return 0;
}

int Cpex_dismount_message(int channel, wipcBuffer* buffer, int dismount_type, const char* text) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/pexdismt", "Cpex_dismount_message", channel);
  MutexHold hold;
  if (ch->negotiated_version == PEX_PV_40 || ch->negotiated_version == PEX_PV_40BE) return -1;
  Out o{buffer->data, buffer->capacity};
  o.plain(PEX_PT_SESSION, PEX_PV_45, PEX_SES_DISMOUNT, true, ch->user_id);
  o.fix1(PEX_FIE_DISMOUNT_TYPE, dismount_type);
  o.end_fixed();
  o.var_text(PEX_VIE_TEXT, text != nullptr ? text : "");
  if (!o.ok()) return -1;
  o.finish();
  buffer->length = o.pos();
  return 0;
}

static int cpex_control(int channel, wipcBuffer* buffer, int code, int kind, uint32_t value,
                        const char* fn) {
  PEX_CHANNEL_RECORD* ch = pex_GetChannelPtr(channel);
  if (ch == nullptr) return no_channel("cpex/conf_message", fn, channel);
  MutexHold hold;
  if (ch->negotiated_version <= PEX_PV_40) return 0;
  Out o{buffer->data, buffer->capacity};
  o.plain(PEX_PT_SESSION, PEX_PV_45, code, true, ch->user_id);
  o.fix4(kind, value);
  o.end_fixed();
  if (!o.ok()) return -1;
  o.finish();
  buffer->length = o.pos();
  return 0;
}

int Cpex_set_max_unconfirmed(int channel, wipcBuffer* buffer, uint32_t count) {
  return cpex_control(channel, buffer, PEX_SES_SET_MAX_UNCONFIRMED, PEX_FIE_MAX_UNCONFIRMED, count,
                      "Cpex_set_max_unconfirmed");
}

int Cpex_confirm_message(int channel, wipcBuffer* buffer, uint32_t sequence_number) {
  return cpex_control(channel, buffer, PEX_SES_CONFIRM_DELIVERY, PEX_FIE_CONF_SEQ_NUM,
                      sequence_number, "Cpex_confirm_message");
}
