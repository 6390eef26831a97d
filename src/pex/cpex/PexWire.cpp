#include "pex/cpex/PexWire.h"

#include <stdlib.h>

// clang-format off
const uint8_t T2_IPC_FIE_LEN[PEX_FIE_KINDS] = {
    0, 1, 1, 1, 4, 4, 4, 4, 2, 2,  // 0..9
    1, 2, 4, 1, 2, 2, 4, 1, 1, 2,  // 10..19
    1, 2, 2, 4, 4, 1, 4, 2, 4, 2,  // 20..29
    1, 4, 4, 2, 2, 4, 4, 4, 4, 2,  // 30..39
    1, 4, 1, 4, 1, 4, 4, 2, 4, 2,  // 40..49
    1, 2, 4, 1, 1, 2, 4, 1, 4, 4,  // 50..59
    1, 2, 2, 2, 2, 2, 2,           // 60..66
};

const uint8_t T2_map_snkipc2pex[45] = {
    0, 0, 0, 0, 0, 0, 24, 0, 0, 0,  // 0..
    12, 13, 1, 59, 58, 57, 40, 6, 26, 21,  // 10..
    0, 0, 54, 55, 68, 31, 22, 23, 14, 0,  // 20..
    0, 29, 28, 10, 5, 15, 19, 17, 4, 9,  // 30..
    0, 19, 72, 73, 74,  // 40..
};
const uint8_t T2_map_srcipc2pex[55] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 12,  // 0..
    0, 0, 2, 0, 0, 0, 0, 0, 0, 0,  // 10..
    21, 0, 16, 20, 18, 0, 26, 0, 7, 0,  // 20..
    25, 0, 0, 0, 0, 27, 0, 0, 0, 0,  // 30..
    22, 0, 0, 0, 0, 0, 0, 0, 11, 32,  // 40..
    3, 0, 0, 0, 0,  // 50..
};
const uint8_t T2_map_msgipc2pex[14] = {
    0, 36, 0, 0, 38, 0, 0, 0, 0, 33,  // 0..
    0, 34, 35, 0,  // 10..
};
const uint8_t T2_map_pexipc2pex[50] = {
    0, 4, 24, 12, 14, 13, 59, 58, 57, 40,  // 0..
    26, 54, 55, 56, 22, 15, 19, 17, 50, 52,  // 10..
    53, 51, 10, 9, 5, 39, 11, 49, 41, 42,  // 20..
    44, 46, 47, 43, 45, 60, 61, 62, 63, 64,  // 30..
    67, 69, 65, 70, 71, 19, 72, 73, 74, 1,  // 40..
};
const uint8_t T2_map_snkipc2pexi[26] = {
    0, 19, 15, 67, 17, 54, 1, 24, 10, 9,  // 0..
    5, 75, 4, 57, 31, 68, 72, 73, 55, 26,  // 10..
    40, 22, 13, 14, 12, 74,  // 20..
};
static const char* const kTypeNames[PEX_MT_COUNT] = {
    "",
    "PEX_MT_ACCESS_LOCK",
    "PEX_MT_ACCESS_LOCK_NAK",
    "PEX_MT_ACTIVE",
    "PEX_MT_BROADCAST",
    "PEX_MT_CHANGE_GROUP",
    "PEX_MT_CLOSE_NAK",
    "PEX_MT_DB_CLOSE",
    "",
    "PEX_MT_GROUP_MERGE",
    "PEX_MT_GROUP_STATUS",
    "PEX_MT_HALT_UPDATES",
    "PEX_MT_INSERT",
    "PEX_MT_INSERT_ACK",
    "PEX_MT_INSERT_NAK",
    "PEX_MT_ITEM_IMAGE",
    "PEX_MT_IMAGE_NAK",
    "PEX_MT_ITEM_STATUS",
    "PEX_MT_STATUS_NAK",
    "PEX_MT_ITEM_UPDATE",
    "PEX_MT_UPDATE_NAK",
    "PEX_MT_OPEN_NAK",
    "PEX_MT_PRIORITY_REQ",
    "PEX_MT_PRIORITY_NAK",
    "PEX_MT_RENAME",
    "PEX_MT_RENAME_NAK",
    "PEX_MT_REQ_IMAGE",
    "PEX_MT_PING_REQ",
    "PEX_MT_SERVICE_DOWN",
    "PEX_MT_SERVICE_UP",
    "",
    "PEX_MT_SRC_TBL",
    "PEX_MT_STANDBY",
    "PEX_MT_MSG_OPEN_NAK",
    "PEX_MT_MSG_CLOSE_ACK",
    "PEX_MT_MSG_CLOSE_NAK",
    "PEX_MT_MSG_RECV",
    "PEX_MT_MSG_SEND",
    "PEX_MT_MSG_SEND_NAK",
    "PEX_MT_CHANNEL_STATUS",
    "PEX_MT_CLOSE_REQ",
    "PEX_MT_CONFIRM_DELIVERY",
    "PEX_MT_CRITERIA_ACK",
    "PEX_MT_CRITERIA_ADD_ITEMS",
    "PEX_MT_CRITERIA_CLOSE",
    "PEX_MT_CRITERIA_DELETE_ITEMS",
    "PEX_MT_CRITERIA_NAK",
    "PEX_MT_CRITERIA_OPEN",
    "",
    "PEX_MT_LOAD_REQ",
    "PEX_MT_MUX_CLI_DISMOUNT",
    "PEX_MT_MUX_CLI_EXIT",
    "PEX_MT_MUX_CLI_FORCE_CLOSE",
    "PEX_MT_MUX_CLI_START",
    "PEX_MT_PING",
    "PEX_MT_PING_ACK",
    "PEX_MT_SERVICE_STATUS",
    "PEX_MT_SESSION_ACCEPTED",
    "PEX_MT_SESSION_REJECTED",
    "PEX_MT_MOUNT_REQ",
    "PEX_MT_SET_MAX_UNCONFIRMED",
    "PEX_MT_DISMOUNT",
    "PEX_MT_RECONNECT_ACK",
    "PEX_MT_RECONNECT_NAK",
    "PEX_MT_RECONNECT_REQ",
    "PEX_MT_SRC_IMAGE_REQ_THROTTLE",
    "",
    "PEX_MT_UNSOLICITED_IMAGE",
    "PEX_MT_SRC_TBL_REQ",
    "PEX_MT_PERMISSION_DATA",
    "PEX_MT_SRC_SERVER_MODE",
    "PEX_MT_CRITERIA_INFO",
    "PEX_MT_CONFIG_REQ",
    "PEX_MT_CONFIG_ACK",
    "PEX_MT_CONFIG_NAK",
    "PEX_MT_SERVICE_INFO",
};
// clang-format on

const char* pex_mt_name(int type) {
  if (type <= 0 || type >= PEX_MT_COUNT || kTypeNames[type][0] == '\0') return "PEX_MT_UNKNOWN";
  return kTypeNames[type];
}

int pex_msg_alloc(PEXMsg* m, int data_capacity, int text_capacity, int tag_capacity) {
  memset(m, 0, sizeof *m);
  struct Buf {
    char** p;
    int32_t* size;
    int32_t* len;
    int cap;
  } bufs[] = {
      {&m->item_name, &m->item_name_size, &m->item_name_len, PEX_NAME_CAPACITY},
      {&m->next_name, &m->next_name_size, &m->next_name_len, PEX_NAME_CAPACITY},
      {&m->prev_name, &m->prev_name_size, &m->prev_name_len, PEX_NAME_CAPACITY},
      {&m->new_name, &m->new_name_size, &m->new_name_len, PEX_NAME_CAPACITY},
      {&m->tag_list, &m->tag_list_size, &m->tag_list_len, tag_capacity},
      {&m->data, &m->data_size, &m->data_len, data_capacity},
      {&m->text, &m->text_size, &m->text_len, text_capacity},
  };
  for (Buf& b : bufs) {
    *b.len = -1;
    if (b.cap <= 0) continue;
    *b.p = static_cast<char*>(calloc(1, b.cap + 1));
    if (*b.p == nullptr) {
      pex_msg_free(m);
      return -1;
    }
    *b.size = b.cap;
  }
  return 0;
}

void pex_msg_free(PEXMsg* m) {
  free(m->item_name);
  free(m->next_name);
  free(m->prev_name);
  free(m->new_name);
  free(m->tag_list);
  if (!m->data_borrowed) free(m->data);
  free(m->text);
  memset(m, 0, sizeof *m);
}

int pex_pack_bitmap(uint8_t* dst, const uint8_t* src) {
  if (src[0] == 0) return 0;
  int n = 0;
  do {
    dst[n] = src[n];
    ++n;
  } while (n < 4 && (src[n - 1] & PEX_BITMAP_EXT));
  return n;
}

int pex_unpack_bitmap(uint8_t* dst, const uint8_t* src, int avail) {
  if (avail <= 0) return 0;
  int n = 0;
  do {
    dst[n] = src[n];
    ++n;
  } while (n < 4 && n < avail && (src[n - 1] & PEX_BITMAP_EXT));
  return n;
}
