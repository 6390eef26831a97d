// The source/sink protocol on the wire and in memory.
//
// Three forms travel inside the socket IPC layer's buffers; every multi-byte
// integer is big-endian.
//
// Plain form (one message per transport buffer, chained by fragments):
//
//    0       2       3       4       5       6       7       8          12
//   +-------+-------+-------+-------+-------+-------+-------+----------+
//   |msg_len|hdr_len|fix_len| flags |prot_ty|prot_vr|msgtype| user id  |
//   +-------+-------+-------+-------+-------+-------+-------+----------+
//   flags 0x02: more fragments follow. hdr_len 8, or 12 with the user id.
//   Then fix_len bytes of fixed elements (kind byte + value of the length
//   pexFixedElementLength gives) and, up to msg_len, variable elements
//   (kind byte, 2-byte length, value).
//
// BE form (item updates on channels with numbered services):
//
//    0       2       3       4
//   +-------+-------+-------+---------------+
//   |msg_len|hdr_len|msgtype| bitmap (1..4) |
//   +-------+-------+-------+---------------+
//   bitmap byte 0: 0x02 more fragments, 0x04 item id trailer, 0x08 sequence
//   number trailer, 0x10 confirmation number trailer; 0x80 in any byte: a
//   further bitmap byte follows.
//
// PT1BE form (sinks of version "4.0BE"; several messages per buffer):
//
//    0       2       3       4       5          5/6
//   +-------+-------+-------+-------+----------+-------------+
//   |msg_len| flags |msgtype|hdr_len|msg flags | route list  |
//   +-------+-------+-------+-------+----------+-------------+
//   flags 0x01 more fragments, 0x02 a message-flags byte follows, 0x04 a
//   route list (length byte + text) follows.
#pragma once

#include <stdint.h>
#include <string.h>

#include "foundation/Plat/ByteOrder.h"

// ---------------------------------------------------------------------------
// Protocol types and versions

enum {
  PEX_PT_SINK = 1,
  PEX_PT_SOURCE = 2,
  PEX_PT_MESSAGE = 3,
  PEX_PT_SESSION = 4,
  PEX_PT_PEER = 5,
};

enum {
  PEX_PV_40 = 4,
  PEX_PV_45 = 5,
  PEX_PV_40BE = 6,
  PEX_PV_45PLUS = 7,
};

enum { PEX_FORM_PLAIN = 0, PEX_FORM_BE = 1, PEX_FORM_PT1BE = 2 };

enum {
  PEX_PLAIN_HDR = 8,
  PEX_PLAIN_HDR_USER = 12,
  PEX_PLAIN_FLAG_MORE = 0x02,
  PEX_BE_MORE = 0x02,
  PEX_BE_ITEM_ID = 0x04,
  PEX_BE_SEQ = 0x08,
  PEX_BE_CONF_SEQ = 0x10,
  PEX_BITMAP_EXT = 0x80,
  PEX_PT1BE_HDR = 5,
  PEX_PT1BE_MORE = 0x01,
  PEX_PT1BE_MSG_FLAGS = 0x02,
  PEX_PT1BE_ROUTE = 0x04,
};

// Highest codes of each protocol type and of the PT1BE form.
enum {
  PEX_PT1_MAX_CODE = 44,
  PEX_PT2_MAX_CODE = 54,
  PEX_PT3_MAX_CODE = 13,
  PEX_PT4_MAX_CODE = 49,
  PEX_PT1BE_MAX_CODE = 25,
};

// Wire codes the library writes or tests by number.
enum {
  PEX_SNK_INSERT_REQ = 10,
  PEX_SNK_MOUNT_REQ = 13,
  PEX_SNK_MOUNT_NAK = 14,
  PEX_SNK_MOUNT_ACK = 15,
  PEX_SNK_CLOSE_REQ = 16,
  PEX_SNK_OPEN_REQ = 18,
  PEX_SNK_PING_REQ = 22,
  PEX_SNK_PING = 23,
  PEX_SNK_SRC_TBL_REQ = 24,
  PEX_SNK_SRC_TBL = 25,
  PEX_SNK_PRIORITY_REQ = 26,
  PEX_SNK_BE_UPDATE = 41,
  PEX_SES_MOUNT_REQ = 6,
  PEX_SES_CLOSE_REQ = 9,
  PEX_SES_IMAGE_REQ = 10,
  PEX_SES_PING = 11,
  PEX_SES_PING_ACK = 12,
  PEX_SES_PRIORITY_REQ = 14,
  PEX_SES_CONFIRM_DELIVERY = 28,
  PEX_SES_SET_MAX_UNCONFIRMED = 35,
  PEX_SES_DISMOUNT = 36,
  PEX_SES_RECONNECT_REQ = 39,
  PEX_SES_BE_UPDATE = 45,
  PEX_SES_CONFIG_REQ = 46,
  PEX_SES_CONFIG_ACK = 47,
  PEX_SES_CONFIG_NAK = 48,
  PEX_MSG_OPEN_REQ = 8,
  PEX_MSG_CLOSE_REQ = 10,
  PEX_MSG_SEND = 2,
  PEX_PT1BE_UPDATE = 1,
  PEX_PT1BE_IMAGE = 2,
  PEX_PT1BE_STATUS = 4,
  PEX_PT1BE_PING = 5,
  PEX_PT1BE_MOUNT_ACK = 13,
  PEX_PT1BE_SRC_TABLE = 14,
  PEX_PT1BE_SRC_TABLE_REQ = 15,
  PEX_PT1BE_CONFIG_REQ = 16,
  PEX_PT1BE_PING_RESP = 18,
  PEX_PT1BE_OPEN_REQ = 19,
  PEX_PT1BE_CLOSE_REQ = 20,
  PEX_PT1BE_PRIORITY_REQ = 21,
  PEX_PT1BE_INSERT = 24,
};

// ---------------------------------------------------------------------------
// Elements

enum {
  PEX_FIE_STATUS_CODE = 2,
  PEX_FIE_ITEM_ID = 4,
  PEX_FIE_INSERT_ID = 5,
  PEX_FIE_DB_REQ_ID = 6,
  PEX_FIE_USER_REQ_ID = 7,
  PEX_FIE_REQ_NUM_ITEMS = 8,
  PEX_FIE_OPEN_REQ_TYPE = 10,
  PEX_FIE_PRIORITY_CLASS = 11,
  PEX_FIE_PRIORITY_COUNT = 12,
  PEX_FIE_MUX_TAG = 13,
  PEX_FIE_CACHE_SIZE = 14,
  PEX_FIE_MOUNT_FLAGS = 15,
  PEX_FIE_LOAD = 16,
  PEX_FIE_MAP = 17,
  PEX_FIE_SPG_OPERATOR = 18,
  PEX_FIE_USER_ID = 19,
  PEX_FIE_STATUS_STATE = 20,
  PEX_FIE_DATA_TYPE_FORMAT = 21,
  PEX_FIE_DATA_TYPE_DESC = 22,
  PEX_FIE_SEQUENCE_NUMBER = 23,
  PEX_FIE_CACHE_SIZE_V4 = 24,
  PEX_FIE_FLAGS = 25,
  PEX_FIE_OPEN_LIMIT = 26,
  PEX_FIE_CONFIG_FLAGS = 27,
  PEX_FIE_GROUP = 28,
  PEX_FIE_PING_INTERVAL = 29,
  PEX_FIE_MAX_ITEM_NAME = 30,
  PEX_FIE_GROUP2 = 31,
  PEX_FIE_FILTER_ID = 32,
  PEX_FIE_PROTOCOL = 33,
  PEX_FIE_OPEN_REQ_FLAGS = 34,
  PEX_FIE_MES_REQ_ID = 35,
  PEX_FIE_TABLE_SIZE = 36,
  PEX_FIE_NUMBER_OF_ITEMS = 37,
  PEX_FIE_CRITERIA_ID = 38,
  PEX_FIE_CRITERIA_OPEN_OPTION = 39,
  PEX_FIE_NAMES_LIST_FLAG = 40,
  PEX_FIE_SESSION_KEY = 41,
  PEX_FIE_SESSION_QUALITY = 42,
  PEX_FIE_CONF_SEQ_NUM = 43,
  PEX_FIE_DISMOUNT_TYPE = 44,
  PEX_FIE_MAX_UNCONFIRMED = 45,
  PEX_FIE_LAST_SEQ_RECV = 46,
  PEX_FIE_CRITERIA_NAME_TYPE = 47,
  PEX_FIE_CRITERIA_DATA_INFO = 48,
  PEX_FIE_SERVICE_ID = 49,
  PEX_FIE_KINDS = 67,
};

enum {
  PEX_VIE_SOURCE_NAME = 1,
  PEX_VIE_ITEM_NAME = 2,
  PEX_VIE_NEW_NAME = 3,
  PEX_VIE_NEXT_NAME = 4,
  PEX_VIE_PREV_NAME = 5,
  PEX_VIE_TEXT = 6,
  PEX_VIE_DATA = 7,
  PEX_VIE_ATTRIBUTES = 8,
  PEX_VIE_USER_NAME = 9,
  PEX_VIE_ACCESS_LOCK = 10,
  PEX_VIE_SPG_LIST = 11,
  PEX_VIE_APP_KEY = 12,
  PEX_VIE_POSITION = 13,
  PEX_VIE_INSTANCE_ID = 14,
  PEX_VIE_TAG = 15,
  PEX_VIE_DIST_NAME = 16,
  PEX_VIE_CRITERIA_NAME = 17,
  PEX_VIE_APP_NAME = 18,
  PEX_VIE_HOSTNAME = 19,
};

// Value bytes after the kind byte of a fixed element, by kind (0..66).
extern const uint8_t T2_IPC_FIE_LEN[PEX_FIE_KINDS];

// ---------------------------------------------------------------------------
// Library message types

enum {
  PEX_MT_ACCESS_LOCK = 1,
  PEX_MT_ACCESS_LOCK_NAK = 2,
  PEX_MT_ACTIVE = 3,
  PEX_MT_BROADCAST = 4,
  PEX_MT_CHANGE_GROUP = 5,
  PEX_MT_CLOSE_NAK = 6,
  PEX_MT_DB_CLOSE = 7,
  PEX_MT_GROUP_MERGE = 9,
  PEX_MT_GROUP_STATUS = 10,
  PEX_MT_HALT_UPDATES = 11,
  PEX_MT_INSERT = 12,
  PEX_MT_INSERT_ACK = 13,
  PEX_MT_INSERT_NAK = 14,
  PEX_MT_ITEM_IMAGE = 15,
  PEX_MT_IMAGE_NAK = 16,
  PEX_MT_ITEM_STATUS = 17,
  PEX_MT_STATUS_NAK = 18,
  PEX_MT_ITEM_UPDATE = 19,
  PEX_MT_UPDATE_NAK = 20,
  PEX_MT_OPEN_NAK = 21,
  PEX_MT_PRIORITY_REQ = 22,
  PEX_MT_PRIORITY_NAK = 23,
  PEX_MT_RENAME = 24,
  PEX_MT_RENAME_NAK = 25,
  PEX_MT_REQ_IMAGE = 26,
  PEX_MT_PING_REQ = 27,
  PEX_MT_SERVICE_DOWN = 28,
  PEX_MT_SERVICE_UP = 29,
  PEX_MT_SRC_TBL = 31,
  PEX_MT_STANDBY = 32,
  PEX_MT_MSG_OPEN_NAK = 33,
  PEX_MT_MSG_CLOSE_ACK = 34,
  PEX_MT_MSG_CLOSE_NAK = 35,
  PEX_MT_MSG_RECV = 36,
  PEX_MT_MSG_SEND = 37,
  PEX_MT_MSG_SEND_NAK = 38,
  PEX_MT_CHANNEL_STATUS = 39,
  PEX_MT_CLOSE_REQ = 40,
  PEX_MT_CONFIRM_DELIVERY = 41,
  PEX_MT_CRITERIA_ACK = 42,
  PEX_MT_CRITERIA_ADD_ITEMS = 43,
  PEX_MT_CRITERIA_CLOSE = 44,
  PEX_MT_CRITERIA_DELETE_ITEMS = 45,
  PEX_MT_CRITERIA_NAK = 46,
  PEX_MT_CRITERIA_OPEN = 47,
  PEX_MT_LOAD_REQ = 49,
  PEX_MT_MUX_CLI_DISMOUNT = 50,
  PEX_MT_MUX_CLI_EXIT = 51,
  PEX_MT_MUX_CLI_FORCE_CLOSE = 52,
  PEX_MT_MUX_CLI_START = 53,
  PEX_MT_PING = 54,
  PEX_MT_PING_ACK = 55,
  PEX_MT_SERVICE_STATUS = 56,
  PEX_MT_SESSION_ACCEPTED = 57,
  PEX_MT_SESSION_REJECTED = 58,
  PEX_MT_MOUNT_REQ = 59,
  PEX_MT_SET_MAX_UNCONFIRMED = 60,
  PEX_MT_DISMOUNT = 61,
  PEX_MT_RECONNECT_ACK = 62,
  PEX_MT_RECONNECT_NAK = 63,
  PEX_MT_RECONNECT_REQ = 64,
  PEX_MT_SRC_IMAGE_REQ_THROTTLE = 65,
  PEX_MT_UNSOLICITED_IMAGE = 67,
  PEX_MT_SRC_TBL_REQ = 68,
  PEX_MT_PERMISSION_DATA = 69,
  PEX_MT_SRC_SERVER_MODE = 70,
  PEX_MT_CRITERIA_INFO = 71,
  PEX_MT_CONFIG_REQ = 72,
  PEX_MT_CONFIG_ACK = 73,
  PEX_MT_CONFIG_NAK = 74,
  PEX_MT_SERVICE_INFO = 75,
  PEX_MT_COUNT = 76,
};

// Wire code -> library type, by protocol type; 0: no library type.
extern const uint8_t T2_map_snkipc2pex[PEX_PT1_MAX_CODE + 1];
extern const uint8_t T2_map_srcipc2pex[PEX_PT2_MAX_CODE + 1];
extern const uint8_t T2_map_msgipc2pex[PEX_PT3_MAX_CODE + 1];
extern const uint8_t T2_map_pexipc2pex[PEX_PT4_MAX_CODE + 1];
extern const uint8_t T2_map_snkipc2pexi[PEX_PT1BE_MAX_CODE + 1];

// "PEX_MT_..." name of a library type ("PEX_MT_UNKNOWN" outside the table).
const char* pex_mt_name(int type);

// ---------------------------------------------------------------------------
// The message record

enum {
  PEX_NAME_CAPACITY = 255,
  PEX_TAG_LIST_CAPACITY = 2900,
  PEX_SERVICE_NAME_MAX = 24,
  PEX_PRIMARY_DATA_CAPACITY = 1024,
  PEX_PRIMARY_TEXT_CAPACITY = 64,
};

struct PEXMsg {
  uint32_t msg_type;
  int32_t socket_id;
  char service_name[28];
  int32_t item_name_size, item_name_len;
  char* item_name;
  int32_t next_name_size, next_name_len;
  char* next_name;
  int32_t prev_name_size, prev_name_len;
  char* prev_name;
  int32_t new_name_size, new_name_len;
  char* new_name;
  int32_t data_size, data_len;
  int32_t data_borrowed;
  char* data;
  int32_t text_size, text_len;
  char* text;
  uint8_t status_state;
  uint8_t status_code;
  uint32_t item_id;
  uint32_t insert_id;
  uint32_t db_req_id;
  uint16_t ping_id;
  uint32_t request_id;
  uint32_t user_req_id;
  uint16_t open_req_type;
  uint16_t data_type_format;
  uint16_t data_type_descriptor;
  uint8_t priority_class;
  uint16_t priority_count;
  uint32_t sequence_number;
  uint32_t group;
  uint32_t group2;
  int32_t tag_list_size, tag_list_len;
  char* tag_list;
  uint16_t ping_interval;
  uint32_t open_limit;
  char user_name[26];
  char hostname[518];
  uint32_t session_key;
  uint16_t session_quality;
  char criteria_name[1002];
  uint16_t criteria_open_option;
  uint16_t criteria_name_type;
  uint32_t criteria_id;
  uint32_t criteria_data_info;
  uint32_t number_of_items;
  uint16_t names_list_flag;
  uint32_t conf_seq_num;
  uint32_t max_unconfirmed;
  uint32_t last_seq_recv;
  uint32_t mount_flags;
  uint16_t dismount_type;
  char attributes[34];
  uint32_t load;
  uint8_t flags;
  uint8_t header_flags[4];
  uint16_t service_id;
  uint16_t service_info_type;
  uint16_t request_type;
  uint16_t request_option;
  uint8_t be_flags;
};

// Allocates the name buffers (capacity 255 each) and a tag list of the given
// capacity; data and text of the given capacities (0: none until first use).
// 0, or -1 with everything freed.
int pex_msg_alloc(PEXMsg* m, int data_capacity, int text_capacity, int tag_capacity);
void pex_msg_free(PEXMsg* m);

// ---------------------------------------------------------------------------
// Bitmap codec and big-endian access

int pex_pack_bitmap(uint8_t* dst, const uint8_t* src);
// Reads at most `avail` bytes (never more than 4); returns the count.
int pex_unpack_bitmap(uint8_t* dst, const uint8_t* src, int avail);

// The protocol's names for the big-endian loads and stores of ByteOrder.h;
// the 32-bit value of pex_put16 is cut to its low 16 bits.
static inline uint16_t pex_get16(const uint8_t* p) { return qmx::support::loadBe16(p); }
static inline uint32_t pex_get32(const uint8_t* p) { return qmx::support::loadBe32(p); }
static inline void pex_put16(uint8_t* p, uint32_t v) {
  qmx::support::storeBe16(p, static_cast<uint16_t>(v));
}
static inline void pex_put32(uint8_t* p, uint32_t v) { qmx::support::storeBe32(p, v); }
