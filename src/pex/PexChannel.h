// Channel and service records of the source/sink library, the channel table
// and the internal error report.
//
// A channel is named by its number (0..32759). Every record is linked into
// the ordered channel list and the channel table; both, and everything in a
// record, are touched only under the library's process lock.
#pragma once

#include <stdint.h>

#include "pex/PexHashTable.h"
#include "pex/cpex/PexWire.h"

struct wipcSession;
struct wipcServer;
struct wipcBuffer;
struct PEX_ITEM_RECORD;
struct PEX_PENDING_EVENT;
struct PEX_ASSOC_RECORD;
struct PEX_EVENT_INFO;

// One handler slot: the handler and the closure given at registration.
struct PEX_HANDLER_SLOT {
  int (*handler)(int channel, int event_type, PEX_EVENT_INFO* info, void* closure);
  void* closure;
};
enum { PEX_TYPE_SLOTS = 53, PEX_CLASS_SLOTS = 7 };

enum {
  PEX_SUCCESS = 0,
  PEX_FAILURE = -1,
  PEX_BAD_ARGUMENT = -2,
  PEX_NO_RESOURCES = -3,
  PEX_SYSTEM_ERROR = -4,
};

enum {
  PEX_KIND_SINK = 0,
  PEX_KIND_SOURCE = 1,
  PEX_KIND_MESSAGE = 2,
  PEX_KIND_SERVER = 3,
};

enum {
  PEX_MAX_CHANNELS = 32760,
  PEX_TEXT_SIZE = 3072,
  PEX_HOST_SLOTS = 10,
  PEX_HOST_SIZE = 513,
  PEX_STAGING_CAPACITY = 3300,
  PEX_DEFAULT_BUFFER_SIZE = 3300,
};

// Mount progress bits.
enum { PEX_PROGRESS_PT1BE_ACK = 0x04, PEX_PROGRESS_PLAIN_ACK = 0x08 };

struct PEX_ITEM_LIST {
  PEX_ITEM_RECORD* first;
  PEX_ITEM_RECORD* last;
};

struct PEX_GROUP_RECORD {
  PEX_GROUP_RECORD* next;
  PEX_GROUP_RECORD* prev;
  PEX_ITEM_LIST items;
  uint32_t group_id;
  void* hash_link;
};

struct PEX_SERVICE_RECORD {
  PEX_SERVICE_RECORD* next;
  PEX_SERVICE_RECORD* prev;
  PEX_ITEM_LIST open_items;
  PEX_ITEM_LIST requested_items;
  PEX_ITEM_LIST waiting_items;
  int32_t up;
  int32_t item_count;
  int32_t item_table_size;
  PEX_GROUP_RECORD* group_first;
  PEX_GROUP_RECORD* group_last;
  HASH_TABLE groups;
  HASH_TABLE items;
  uint16_t format;
  uint16_t descriptor;
  int32_t announced_limit;
  char name[28];
  int32_t open_limit;
  int32_t open_window;
  int32_t service_id;
  uint16_t msg_format;
  uint16_t msg_descriptor;
  void* hash_link;
};

struct PEX_CHANNEL_RECORD {
  PEX_CHANNEL_RECORD* next;
  PEX_CHANNEL_RECORD* prev;
  int32_t channel;
  int32_t source_channel;
  int32_t session_count;
  void* assoc_first;
  void* assoc_last;
  HASH_TABLE assoc_table;
  int32_t max_sessions;
  char* user_name;
  char* host_name;
  int32_t kind;
  int32_t response_throttle, response_throttle_cfg;
  uint8_t priority_class;
  uint16_t priority_count;
  int32_t ping_interval;
  int32_t ping_timeout;
  int32_t connect_timeout;
  uint8_t wire_version;
  int32_t bandwidth_enhancement;
  int32_t mount_pending;
  uint8_t mount_progress;
  int64_t bind_time;
  wipcServer* server;
  wipcSession* session;
  int32_t debug_flags;
  uint32_t options;
  uint32_t peer_options;
  int64_t last_recv_time, last_send_time, last_ping_time;
  int32_t min_remount_delay, max_remount_delay;
  void* hash_link;
  HASH_TABLE services;
  PEX_SERVICE_RECORD* service_first;
  PEX_SERVICE_RECORD* service_last;
  // The service pex_get_or_create_service() found last (a stream names
  // the same service message after message); null once the services go.
  PEX_SERVICE_RECORD* last_service;
  int32_t port;
  char* url;
  char route_name[513];
  char server_name[513];
  char delimiter[2];
  int32_t in_buffers, out_buffers;
  int32_t active;
  int32_t image_only;
  int32_t service_info;
  int32_t event_logging, function_logging;
  char error_text[PEX_TEXT_SIZE];
  char entitlements[257];
  // Sequence block: sent_seq and confirmed_seq make the unconfirmed count.
  uint32_t sent_seq;
  uint32_t confirmed_seq;
  uint32_t last_conf_seq_recv;
  uint32_t last_conf_seq_acked;
  int32_t max_unconfirmed;
  int32_t max_unconfirmed_cfg;
  int32_t session_quality;
  int32_t session_key;
  int32_t dismounting;
  int32_t resume_pending;
  int32_t host_count, host_index;
  char hosts[PEX_HOST_SLOTS][PEX_HOST_SIZE];
  char* accept_text;
  int32_t buffered_io;
  char appl_name[513];
  char appl_instance_id[513];
  char peer_appl_name[513];
  char peer_appl_instance_id[513];
  char* peer_app_key;
  char* peer_position;
  uint32_t route_given;
  PEXMsg parsed_msg;
  uint16_t negotiated_version;
  int32_t permission_data;
  int32_t disconnect_reason;
  int32_t water_level, high_water_mark, low_water_mark;
  uint32_t water_flags;
  int32_t msg_build_capacity;
  int32_t msg_build_length;
  uint8_t msg_build[PEX_STAGING_CAPACITY + 1];
  int32_t host_list_given;
  uint16_t options_given;
  int32_t compression;
  int32_t tunnel_flags;
  char* errlog_path;
  int32_t errlog_size;
  // Working fields of the readers.
  int32_t new_message;
  uint8_t prot_type;
  uint8_t prot_version;
  int32_t version_known;
  int32_t service_numbering;
  char route_list[256];
  int32_t fragment_count;         // fragments of the current BE or PT1BE message
  int32_t trace_sent_continuing;  // the last traced sent PT1BE INSERT announced more
  // Working fields of the send path and the writers.
  int32_t buffer_size;          // room in one transport buffer
  int32_t src_table_requested;  // a version-6 source table request went out
  int32_t user_id;              // written into 12-byte headers; always 0
  // Working fields of bookkeeping, dispatch and recovery.
  PEX_PENDING_EVENT* pending_first;
  PEX_PENDING_EVENT* pending_last;
  int64_t remount_time;
  int32_t remount_delay;
  int32_t down_pending;
  int32_t session_announced;
  PEX_ITEM_RECORD* walk_item;
  PEX_ITEM_RECORD* walk_next;
  int32_t walk_phase;
  // Channel layer.
  PEX_HANDLER_SLOT type_slots[PEX_TYPE_SLOTS];
  PEX_HANDLER_SLOT class_slots[PEX_CLASS_SLOTS];
  uint32_t session_open_limit;
  int32_t pt1be_offset;         // next unread PT1BE message in pt1be_buffer
  wipcBuffer* pt1be_buffer;     // the input buffer being read, or null
  int64_t mount_time;
  int32_t session_info_valid;
  int32_t max_msg_size;         // of the session, from its information
  uint32_t peer_addr;           // source channels: the sink's address (network order)
};

// ---------------------------------------------------------------------------
// Process state of the channel table

extern HASH_TABLE pex_channel_hash;
extern PEX_CHANNEL_RECORD* pex_channel_first;
extern PEX_CHANNEL_RECORD* pex_channel_last;
extern int32_t pex_chan_no_rsrvd[3];
extern char pex_Error_Text[PEX_TEXT_SIZE];
extern int pex_LogFunctionError;
extern int pex_LogEventFail;
extern int pex_upchans;
extern int snk_upchans;
extern int pex_indispatch;
extern int pex_MessageTracingFlags;  // 1 in, 2 out, 4 data, 8 hex dump
extern int pex_MessageTracingFilesize;

// Creates the (empty) channel table; 0 or -1.
int pex_channel_table_init();
// The record of a channel number, or null (numbers outside 0..32760 give
// null without a lookup).
PEX_CHANNEL_RECORD* pex_GetChannelPtr(int channel);
// The next free channel number by the allocation rules, or 32760 and above
// when none is free.
int pex_next_channel_number();
// Allocates a zero-filled record with its parsed-message buffers and
// service table for `channel`, links it in number order and into the table.
// Null when memory is short.
PEX_CHANNEL_RECORD* pex_channel_create(int channel, int kind);
// Unlinks and frees a record (services with it); its number goes to the
// reserved list.
void pex_channel_destroy(PEX_CHANNEL_RECORD* ch);
// Counts channel records released and renumbered: a pointer taken before a
// call stays valid when the count did not move, without a new lookup.
extern uint64_t pex_channel_generation;
// The next record of a walk in number order: the first one numbered above
// `channel`, the number of the record `ch` handled in the step that began
// when the generation was `generation`. While no record was released or
// renumbered, `ch` is still linked and its successor is that record; after,
// the list is searched from its head.
PEX_CHANNEL_RECORD* pex_channel_after(PEX_CHANNEL_RECORD* ch, int channel, uint64_t generation);

// Service of a sink or source channel by name, or null.
PEX_SERVICE_RECORD* pex_find_service(PEX_CHANNEL_RECORD* ch, const char* name);
// Service by its number, or null.
PEX_SERVICE_RECORD* pex_find_service_by_id(PEX_CHANNEL_RECORD* ch, int service_id);
// Finds or creates the service of that name (1..24 characters); null when
// memory is short or the name does not fit.
PEX_SERVICE_RECORD* pex_get_or_create_service(PEX_CHANNEL_RECORD* ch, const char* name);

// Builds the internal error text (time, the core's current error text, the
// place, the code's word, the message), files it with the channel (or the
// process) and the error log, and returns `code`.
int pex_interr(const char* source, const char* function, int line, int code, int channel,
               const char* format, ...) __attribute__((format(printf, 6, 7)));

// Takes a channel down: closes its transport, marks it inactive and notes
// whether the down event is still owed. *ch is re-read by the caller.
int pex_chan_down(PEX_CHANNEL_RECORD** ch, int deliver);

// Updates the channel's output water level from the buffers in use and
// reports a crossing of the high or low mark once through
// `pex_water_mark_event` (when set) with property 26 or 27.
void pex_CheckBufferWaterLevel(PEX_CHANNEL_RECORD** ch, int buffers_in_use);
extern void (*pex_water_mark_event)(PEX_CHANNEL_RECORD** ch, int property);

// The word of a return code ("Success", "Failure", ...).
const char* pex_code_word(int code);
