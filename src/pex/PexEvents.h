// The event model of the source/sink library: event types and classes, the
// event info record handed to handlers, the handler results, per-channel
// handler registration and the delivery of one event.
//
// An event info record and everything it points to belong to the library
// and are valid only during the handler call; a handler copies what it
// keeps. Handlers run on the thread that called the library, under its
// process lock; they may call any entry except pexDispatchEvent.
#pragma once

#include <stdint.h>

#include "pex/PexApi.h"

struct PEX_CHANNEL_RECORD;

enum pex_Event_Type {
  PEX_ET_ITEM_IMAGE = 0,
  PEX_ET_ITEM_UPDATE = 1,
  PEX_ET_UNSOLICITED_IMAGE = 2,
  PEX_ET_GROUP_STATUS_CLOSED = 3,
  PEX_ET_GROUP_STATUS_CLOSED_RECOVER = 4,
  PEX_ET_GROUP_STATUS_INFO = 5,
  PEX_ET_GROUP_STATUS_OK = 6,
  PEX_ET_GROUP_STATUS_STALE = 7,
  PEX_ET_ITEM_STATUS_CLOSED = 8,
  PEX_ET_ITEM_STATUS_CLOSED_RECOVER = 9,
  PEX_ET_ITEM_STATUS_INFO = 10,
  PEX_ET_ITEM_STATUS_OK = 11,
  PEX_ET_ITEM_STATUS_STALE = 12,
  PEX_ET_INSERT_ACK = 13,
  PEX_ET_INSERT_NAK = 14,
  PEX_ET_MESSAGE_STATUS_CLOSED = 15,
  PEX_ET_MESSAGE_STATUS_INFO = 16,
  PEX_ET_SESSION_ACCEPTED = 17,
  PEX_ET_SESSION_DISCONNECTED = 18,
  PEX_ET_SESSION_DISMOUNT = 19,
  PEX_ET_SESSION_RECONNECTED = 20,
  PEX_ET_SESSION_REJECTED = 21,
  PEX_ET_SESSION_REQ = 22,
  PEX_ET_SESSION_RESUME_REQ = 23,
  PEX_ET_ACCESS_LOCK = 24,
  PEX_ET_BROADCAST = 25,
  PEX_ET_CLOSE_REQ = 26,
  PEX_ET_CRITERIA_ACK = 27,
  PEX_ET_CRITERIA_ADD_ITEMS = 28,
  PEX_ET_CRITERIA_CLOSE = 29,
  PEX_ET_CRITERIA_DELETE_ITEMS = 30,
  PEX_ET_CRITERIA_OPEN = 31,
  PEX_ET_CRITERIA_NAK = 32,
  PEX_ET_GROUP_ID = 33,
  PEX_ET_GROUP_MERGE = 34,
  PEX_ET_IMAGE_REQ = 35,
  PEX_ET_INSERT = 36,
  PEX_ET_MESSAGE = 37,
  PEX_ET_PARTIAL_IMAGE_REQ = 38,
  PEX_ET_PERMISSION_DATA = 39,
  PEX_ET_PRIORITY = 40,
  PEX_ET_PROPERTY_CHANGE = 41,
  PEX_ET_RENAME = 42,
  PEX_ET_SRC_IMAGE_REQ_THROTTLE = 43,
  PEX_ET_SRC_LOAD = 44,
  PEX_ET_SERVICE_INFO = 45,
  PEX_ET_SRC_SERVER_MODE = 46,
  PEX_ET_UNCONFIRMED_MSG_COUNT = 47,
  PEX_ET_CLOSE_REQ_BY_TAG = 48,
  PEX_ET_CRITERIA_INFO = 49,
  PEX_ET_CONFIG_REQ = 50,
  PEX_ET_CONFIG_DATA = 51,
  PEX_ET_CONFIG_NAK = 52,
  PEX_ET_COUNT = 53,
};

enum pex_Event_Class {
  PEX_EC_DEFAULT = 0,
  PEX_EC_ITEM_DATA = 1,
  PEX_EC_INSERT_RESPONSE = 2,
  PEX_EC_ITEM_STATUS = 3,
  PEX_EC_MESSAGE_STATUS = 4,
  PEX_EC_SESSION = 5,
  PEX_EC_GROUP_STATUS = 6,
  PEX_EC_COUNT = 7,
};

enum pex_Event_Retcode {
  PEX_EVENT_FAIL = 0,
  PEX_EVENT_LOG = 1,
  PEX_EVENT_HANDLED = 2,
  PEX_EVENT_PUNT = 3,
};

enum { PEX_OFF = 0, PEX_ON = 1 };
enum { PEX_SQ_NORMAL = 1, PEX_SQ_RECOVERABLE = 2, PEX_SQ_PERSISTENT = 3 };
enum { PEX_MV_40 = 1, PEX_MV_45 = 2, PEX_MV_40BE = 3, PEX_MV_AUTO = 4 };
enum { PEX_IPC_COMP_NONE = 0, PEX_IPC_COMP_ZLIB = 1 };
enum { PEX_SS_DELETED = 1, PEX_SS_SUSPENDED = 2 };
enum { PEX_SS_SERVER_DOWN = 0, PEX_SS_SERVER_UP = 1 };
enum { PEX_OM_STANDBY = 1, PEX_OM_ACTIVE = 2, PEX_OM_ACTIVE_NO_STANDBY = 3 };
enum {
  PEX_INS_ACCESS_DENIED = 1,
  PEX_INS_DENIED_BY_SRC = 2,
  PEX_INS_SRC_DOWN = 3,
  PEX_INS_SRC_UNKNOWN = 4,
  PEX_INS_NO_RESOURCES = 5,
  PEX_INS_NO_RESP = 6,
  PEX_INS_GATEWAY_DOWN = 7,
};
// Criteria name types: a preset name (the one kind publishers serve).
enum { PEX_CNT_PRESET = 0 };

// Item states of an image record.
enum {
  PEX_IS_OK = 0,
  PEX_IS_STALE = 1,
  PEX_IS_CLOSED = 2,
  PEX_IS_CLOSED_RECOVER = 3,
  PEX_IS_INFO = 4,
};

// Sink mount options.
enum {
  PEX_SNK_MO_IPC_ROUTE_NAME = 1,
  PEX_SNK_MO_WATCHLIST = 2,
  PEX_SNK_MO_SESSION_QUALITY = 3,
  PEX_SNK_MO_SESSION_RESUME = 4,
  PEX_SNK_MO_APPLICATION_NAME = 5,
  PEX_SNK_MO_APPLICATION_INSTANCE_ID = 6,
  PEX_SNK_MO_PERMISSION_DATA = 7,
  PEX_SNK_MO_SINGLE_OPEN = 8,
  PEX_SNK_MO_SRC_LOAD = 9,
  PEX_SNK_MO_RENAME_RECALL = 10,
  PEX_SNK_MO_MOUNT_VERSION = 11,
  PEX_SNK_MO_PORT_NUMBER = 12,
  PEX_SNK_MO_HOST_LIST = 13,
  PEX_SNK_MO_TRACE = 14,
  PEX_SNK_MO_CONNECTION_TIMEOUT = 15,
  PEX_SNK_MO_MAX_REMOUNT_DELAY = 16,
  PEX_SNK_MO_MIN_REMOUNT_DELAY = 17,
  PEX_SNK_MO_NUM_IPC_IN_BUF = 18,
  PEX_SNK_MO_NUM_IPC_OUT_BUF = 19,
  PEX_SNK_MO_PING_INTERVAL = 20,
  PEX_SNK_MO_UNCONFIRMED_MSG = 21,
  PEX_SNK_MO_SNK_RESPONSE_THROTTLE = 22,
  PEX_SNK_MO_BANDWIDTH_ENHANCEMENT = 23,
  PEX_SNK_MO_URL = 24,
  PEX_SNK_MO_COMPRESSION_TYPE = 25,
  PEX_SNK_MO_TUNNEL_CONTROL = 26,
  PEX_SNK_MO_HOST_NAME = 27,
  PEX_SNK_MO_DEBUG_FLAGS = 28,
};

// Server (source) mount options.
enum {
  PEX_SRC_MO_APPLICATION_INSTANCE_ID = 1,
  PEX_SRC_MO_APPLICATION_NAME = 2,
  PEX_SRC_MO_MAX_MOUNTS = 3,
  PEX_SRC_MO_CONNECTION_TIMEOUT = 4,
  PEX_SRC_MO_NUM_IPC_IN_BUF = 5,
  PEX_SRC_MO_NUM_IPC_OUT_BUF = 6,
  PEX_SRC_MO_PING_INTERVAL = 7,
  PEX_SRC_MO_UNCONFIRMED_MSG = 8,
  PEX_SRC_MO_BANDWIDTH_ENHANCEMENT = 9,
  PEX_SRC_MO_TCP_NODELAY = 11,
  // Text: the local address the server listens on. "127.0.0.1" listens on
  // the loopback interface only, any other dotted address on that
  // interface, "0.0.0.0" on every one. Without it the server listens on
  // every interface.
  PEX_SRC_MO_BIND_ADDRESS = 12,
};

// Message mount options.
enum {
  PEX_MSG_MO_IPC_ROUTE_NAME = 1,
  PEX_MSG_MO_DELIMITER = 2,
  PEX_MSG_MO_APPLICATION_NAME = 3,
  PEX_MSG_MO_APPLICATION_INSTANCE_ID = 4,
};

// Sink open options (item stream requests).
enum {
  PEX_SOO_ATTRIBUTES = 1,
  PEX_SOO_PRIORITY_CLASS = 2,
  PEX_SOO_PRIORITY_COUNT = 3,
  PEX_SOO_REQUEST_TYPE = 4,
};

// Property codes.
enum {
  PEX_OPT_APPLICATION_INSTANCE_ID = 0,
  PEX_OPT_APPLICATION_NAME = 1,
  PEX_OPT_BUFFERED_IO = 2,
  PEX_OPT_CHANNEL_FD = 3,
  PEX_OPT_FLUSH = 4,
  PEX_OPT_IPC_HOST_NAME = 5,
  PEX_OPT_IPC_SERVER_NAME = 6,
  PEX_OPT_LOG_EVENT_FAIL = 7,
  PEX_OPT_LOG_FUNCTION_ERROR = 8,
  PEX_OPT_MAX_UNCONFIRMED_COUNT = 9,
  PEX_OPT_SESSION_ACCEPT_TEXT = 10,
  PEX_OPT_SESSION_KEY = 11,
  PEX_OPT_SESSION_OPTIONS = 12,
  PEX_OPT_SESSION_TIMEOUT = 13,
  PEX_OPT_UNCONFIRMED_COUNT = 14,
  PEX_OPT_IMAGE_ONLY = 15,
  PEX_SNK_MAX_RETRY_DELAY = 16,
  PEX_SNK_MIN_RETRY_DELAY = 17,
  PEX_OPT_PRIORITY_CLASS = 18,
  PEX_OPT_PRIORITY_COUNT = 19,
  PEX_SNK_RESPONSE_THROTTLE = 20,
  PEX_OPT_MAX_SESSIONS = 21,
  PEX_SESSION_SNK_VERSION = 23,
  PEX_OPT_MSG_DELIMITER = 24,
  PEX_MSG_BUFFER_PERCENTAGE = 25,
  PEX_MSG_BUFFER_HIGH_WATER = 26,
  PEX_MSG_BUFFER_LOW_WATER = 27,
  PEX_OPT_MOUNT_VERSION = 28,
  PEX_OPT_SERVICE_INFO = 29,
  PEX_OPT_DEBUG_FLAGS = 30,
  PEX_OPT_ENTITLEMENTS = 31,
  PEX_OPT_PERMISSION_DATA = 32,
};

// ---------------------------------------------------------------------------
// Event info record. "long" tags of the design are 32-bit here.

struct PEX_ITEM_IMAGE_INFO {
  const char* ServiceName;
  const char* ItemName;
  uint16_t Format;
  uint16_t Descriptor;
  int32_t DataLength;
  const void* Data;
  uint16_t SequenceNumber;
  int32_t ClientItemTag;
  const char* PrevName;
  const char* NextName;
  uint32_t GroupId;
  int32_t ItemState;
  int32_t StateInfoCode;
  const char* Text;
};
struct PEX_ITEM_UPDATE_INFO {
  const char* ServiceName;
  const char* ItemName;
  uint16_t Format;
  uint16_t Descriptor;
  int32_t DataLength;
  const void* Data;
  uint16_t SequenceNumber;
  int32_t ClientItemTag;
};
struct PEX_GROUP_STATUS_INFO {
  const char* ServiceName;
  uint32_t GroupId;
  int32_t StateInfoCode;
  const char* Text;
};
struct PEX_ITEM_STATUS_INFO {
  const char* ServiceName;
  const char* ItemName;
  int32_t StateInfoCode;
  const char* Text;
  int32_t ClientItemTag;
};
struct PEX_INSERT_RESPONSE_INFO {
  const char* ServiceName;
  const char* InsertName;
  int32_t InsertTag;
  int32_t DataLength;
  const void* Data;
  int32_t NakCode;
};
struct PEX_MESSAGE_STATUS_INFO {
  const char* ProtocolName;
  const char* FilterString;
  int32_t StateInfoCode;
  int32_t DataLength;
  const void* Data;
  const char* Text;
  int32_t ClientItemTag;
};
struct PEX_SESSION_ACCEPTED_INFO {
  uint32_t OpenLimit;
  int32_t SessionQuality;
  int32_t SessionOptions;
};
struct PEX_SESSION_DISCONNECTED_INFO {
  const char* Text;
};
struct PEX_SESSION_DISMOUNT_INFO {
  int32_t SessionStatus;
  const char* Text;
};
struct PEX_SESSION_RECONNECTED_INFO {
  const char* IpcHostName;
  int32_t LostMessages;
};
struct PEX_SESSION_REJECTED_INFO {
  int32_t InfoCode;
  const char* Text;
};
struct PEX_SESSION_REQ_INFO {
  const char* UserName;
  int32_t SessionChannel;
  int32_t SessionQuality;
  uint32_t SessionKey;
  int32_t SessionOptions;
};
struct PEX_ACCESS_LOCK_INFO {
  const char* ServiceName;
  const char* ItemName;
  int32_t LockLength;
  const void* Lock;
  int32_t ClientItemTag;
};
struct PEX_BROADCAST_INFO {
  const char* ServiceName;
  uint16_t Format;
  uint16_t Descriptor;
  int32_t DataLength;
  const void* Data;
};
struct PEX_CLOSE_REQ_INFO {
  const char* ServiceName;
  const char* ItemName;
  int32_t ClientItemTag;
};
struct PEX_CRITERIA_ACK_INFO {
  const char* ServiceName;
  const char* CriteriaName;
  int32_t CriteriaId;
  int32_t RequestTag;
};
struct PEX_CRITERIA_ADD_ITEMS_INFO {
  const char* ServiceName;
  int32_t CriteriaId;
  int16_t DataInfo;
  int32_t ItemCount;
  const char** Items;
};
struct PEX_CRITERIA_DELETE_ITEMS_INFO {
  const char* ServiceName;
  int32_t CriteriaId;
  int32_t ItemCount;
  const char** Items;
};
struct PEX_CRITERIA_CLOSE_INFO {
  const char* ServiceName;
  int32_t CriteriaId;
};
struct PEX_CRITERIA_OPEN_INFO {
  const char* ServiceName;
  const char* CriteriaName;
  int32_t RequestTag;
  uint16_t NameType;
  int16_t OpenOption;
};
struct PEX_CRITERIA_NAK_INFO {
  const char* ServiceName;
  const char* CriteriaName;
  int32_t RequestTag;
  int32_t StateInfoCode;
  const char* Text;
};
struct PEX_GROUP_ID_INFO {
  const char* ServiceName;
  const char* ItemName;
  uint32_t GroupId;
  int32_t ClientItemTag;
};
struct PEX_GROUP_MERGE_INFO {
  const char* ServiceName;
  uint32_t GroupId;
  uint32_t IntoGroup;
};
struct PEX_IMAGE_REQ_INFO {
  const char* ServiceName;
  const char* ItemName;
  int32_t OpenRequestType;
  uint16_t PriorityClass;
  uint16_t PriorityCount;
  int32_t ClientItemTag;
  const char* Attributes;
};
struct PEX_INSERT_INFO {
  const char* ServiceName;
  const char* InsertName;
  int32_t InsertTag;
  int32_t DataLength;
  const void* Data;
};
struct PEX_MESSAGE_INFO {
  const char* ProtocolName;
  const char* FilterString;
  int32_t DataLength;
  const void* Data;
  int32_t ClientItemTag;
};
struct PEX_AC_ENTRY {
  const char* Service;
  char Operator;
  uint16_t ValueCount;
  uint32_t* Values;
};
struct PEX_PERMISSION_DATA_INFO {
  const char* ServiceName;
  const char* ItemName;
  int32_t ClientItemTag;
  int32_t AcCount;
  PEX_AC_ENTRY* Acs;
};
struct PEX_PRIORITY_INFO {
  const char* ServiceName;
  const char* ItemName;
  uint16_t PriorityClass;
  uint16_t PriorityCount;
};
struct PEX_PROPERTY_CHANGE_INFO {
  int32_t OptionCode;
};
struct PEX_RENAME_INFO {
  const char* ServiceName;
  const char* ItemName;
  const char* NewName;
  int32_t ClientItemTag;
  int32_t RenameFlag;
};
struct PEX_SRC_IMAGE_REQ_THROTTLE_INFO {
  const char* ServiceName;
  int32_t ThrottleLimit;
};
struct PEX_SRC_LOAD_INFO {
  const char* ServiceName;
  int32_t LoadFactor;
};
struct PEX_SERVICE_INFO_INFO {
  const char* ServiceName;
  int32_t SourceStatus;
  uint16_t Format;
  uint32_t OpenLimit;
};
struct PEX_SRC_SERVER_MODE_INFO {
  const char* ServiceName;
  uint32_t OperatingMode;
};
struct PEX_UNCONFIRMED_MSG_COUNT_INFO {
  uint32_t UnconfirmedCount;
};
struct PEX_CRITERIA_INFO_BLOCK {
  int16_t Code;
  int32_t Value;
  const char* Text;
};
struct PEX_CRITERIA_INFO_INFO {
  const char* ServiceName;
  int32_t CriteriaId;
  int16_t InfoBlockCount;
  PEX_CRITERIA_INFO_BLOCK* InfoBlocks;
};
struct PEX_CONFIG_REQ_INFO {
  int32_t ConfigType;
  int32_t ConfigOption;
  int32_t DataLength;
  const void* Data;
};

struct PEX_EVENT_INFO {
  union {
    PEX_ITEM_IMAGE_INFO ItemImage;
    PEX_ITEM_UPDATE_INFO ItemUpdate;
    PEX_ITEM_IMAGE_INFO UnsolicitedImage;
    PEX_GROUP_STATUS_INFO GroupStatus;
    PEX_ITEM_STATUS_INFO ItemStatus;
    PEX_INSERT_RESPONSE_INFO InsertResponse;
    PEX_MESSAGE_STATUS_INFO MessageStatus;
    PEX_SESSION_ACCEPTED_INFO SessionAccepted;
    PEX_SESSION_DISCONNECTED_INFO SessionDisconnected;
    PEX_SESSION_DISMOUNT_INFO SessionDismount;
    PEX_SESSION_RECONNECTED_INFO SessionReconnected;
    PEX_SESSION_REJECTED_INFO SessionRejected;
    PEX_SESSION_REQ_INFO SessionReq;
    PEX_ACCESS_LOCK_INFO AccessLock;
    PEX_BROADCAST_INFO Broadcast;
    PEX_CLOSE_REQ_INFO CloseReq;
    PEX_CRITERIA_ACK_INFO CriteriaAck;
    PEX_CRITERIA_ADD_ITEMS_INFO CriteriaAddItems;
    PEX_CRITERIA_DELETE_ITEMS_INFO CriteriaDeleteItems;
    PEX_CRITERIA_CLOSE_INFO CriteriaClose;
    PEX_CRITERIA_OPEN_INFO CriteriaOpen;
    PEX_CRITERIA_NAK_INFO CriteriaNak;
    PEX_GROUP_ID_INFO GroupId;
    PEX_GROUP_MERGE_INFO GroupMerge;
    PEX_IMAGE_REQ_INFO ImageReq;
    PEX_INSERT_INFO Insert;
    PEX_MESSAGE_INFO Message;
    PEX_PERMISSION_DATA_INFO PermissionData;
    PEX_PRIORITY_INFO Priority;
    PEX_PROPERTY_CHANGE_INFO PropertyChange;
    PEX_RENAME_INFO Rename;
    PEX_SRC_IMAGE_REQ_THROTTLE_INFO SrcImageReqThrottle;
    PEX_SRC_LOAD_INFO SrcLoad;
    PEX_SERVICE_INFO_INFO ServiceInfo;
    PEX_SRC_SERVER_MODE_INFO SrcServerMode;
    PEX_UNCONFIRMED_MSG_COUNT_INFO UnconfirmedMsgCount;
    PEX_CRITERIA_INFO_INFO CriteriaInfo;
    PEX_CONFIG_REQ_INFO ConfigReq;
  };
};

// ---------------------------------------------------------------------------
// Internal delivery

// The placeholder a deregistration stores; answers PEX_EVENT_HANDLED.
int pex_Deregister(int channel, int event_type, PEX_EVENT_INFO* info, void* closure);

// Delivers one event on *ch to its handlers (type, class, default; a source
// channel falls back to its server channel's slots). *ch is re-read after
// every handler call and comes back null when the channel went away.
void pex_SendEvent(int event_type, PEX_EVENT_INFO* info, PEX_CHANNEL_RECORD** ch);
// Writes the readable dump of an event to the error log.
void LogEvent(int event_type, const PEX_EVENT_INFO* info, const PEX_CHANNEL_RECORD* ch);
const char* pex_GetDisconnectText(const PEX_CHANNEL_RECORD* ch);
// Delivers PEX_ET_PROPERTY_CHANGE with `option` when the channel exists.
void pex_disp_property_change(int channel, int option);
// The class of an event type, or -1 for types without a class.
int pex_event_class(int event_type);
