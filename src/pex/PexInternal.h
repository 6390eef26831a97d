// Internal records and operations of the source/sink library's channel
// layer: item and client records of a sink's watchlist, pending events,
// groups, associations, the bookkeeping, dispatch, recovery and item-stream
// operations. Everything here runs under the process lock.
#pragma once

#include <stdint.h>

#include "pex/PexChannel.h"
#include "pex/PexEvents.h"

struct wipcBuffer;

struct PEX_CLIENT_RECORD {
  PEX_CLIENT_RECORD* next;
  PEX_CLIENT_RECORD* prev;
  int32_t client_item_tag;
  int32_t request_type;
  int32_t state;
  int32_t imaged;
  void* hash_link;
};

struct PEX_CLIENT_LIST {
  PEX_CLIENT_RECORD* first;
  PEX_CLIENT_RECORD* last;
};

struct PEX_ITEM_RECORD {
  PEX_ITEM_RECORD* next;
  PEX_ITEM_RECORD* prev;
  PEX_ITEM_RECORD* group_next;
  PEX_ITEM_RECORD* group_prev;
  uint32_t group_id;
  uint8_t priority_class;
  uint16_t priority_count;
  char* attributes;
  uint16_t format;
  uint16_t descriptor;
  char* name;  // stored right behind the record, in its allocation (pex_new_item)
  int32_t tag_table_size;
  HASH_TABLE tags;
  // What the look-up by name and the dispatch of an update read come last,
  // beside the name: under a stream over many items the record is rarely
  // in the cache, and the line the name comparison loads then holds them.
  uint32_t request_number;
  int32_t in_group;
  int32_t client_count;
  PEX_CLIENT_LIST clients;
  void* hash_link;
};

// Client states.
enum {
  PEX_CS_WAITING = 1,
  PEX_CS_REQUESTED = 2,
  PEX_CS_OPEN = 3,
  PEX_CS_REQUESTED_AFTER_STATUS = 4,
};

struct PEX_PENDING_EVENT {
  PEX_PENDING_EVENT* next;
  PEX_PENDING_EVENT* prev;
  int32_t event_type;
  char service_name[25];
  char item_name[259];
  int32_t client_item_tag;
  int32_t state_info_code;
  int32_t option_code;
};

struct PEX_ASSOC_RECORD {
  PEX_ASSOC_RECORD* next;
  PEX_ASSOC_RECORD* prev;
  int32_t channel;
  void* hash_link;
};

// Channel option bits.
enum {
  PEX_OB_WATCHLIST_OFF = 0x10,
  PEX_OB_SINGLE_OPEN = 0x100,
  PEX_OB_SRC_LOAD = 0x200,
  PEX_OB_RENAME_RECALL_OFF = 0x400,
  PEX_OB_TRACE = 0x1000,
  PEX_OB_PERMISSION = 0x2000,
};

static inline bool pex_watchlist_on(const PEX_CHANNEL_RECORD* ch) {
  return (ch->options & PEX_OB_WATCHLIST_OFF) == 0;
}

// Whole seconds of the monotonic clock.
int64_t pex_now();
// A channel's transport is connected (server listening, session active).
bool pex_chan_up(const PEX_CHANNEL_RECORD* ch);
bool pex_session_shut(const PEX_CHANNEL_RECORD* ch);

// Lists and groups.
void pex_item_list_append(PEX_ITEM_LIST* list, PEX_ITEM_RECORD* item);
void pex_item_list_unlink(PEX_ITEM_LIST* list, PEX_ITEM_RECORD* item);
void pex_client_append(PEX_CLIENT_LIST* list, PEX_CLIENT_RECORD* c);
void pex_client_unlink(PEX_CLIENT_LIST* list, PEX_CLIENT_RECORD* c);
PEX_CLIENT_RECORD* pex_GetClientItemTag(PEX_ITEM_RECORD* item, int32_t tag);
// Puts an item into group `group` (created when missing); 0 or -3.
int pex_add_to_group(PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item, uint32_t group);
// Takes an item out of its group; an emptied group is freed.
void pex_del_from_group(PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item);
PEX_GROUP_RECORD* pex_find_group(PEX_SERVICE_RECORD* svc, uint32_t group);
// Creates a service's item and group tables when missing; 0 or -3.
int pex_service_tables(PEX_SERVICE_RECORD* svc);
PEX_ITEM_RECORD* pex_find_item(PEX_SERVICE_RECORD* svc, const char* name);
// A zeroed item record with its name; one allocation, so a lookup by name
// reads the name next to the chain link instead of in a block of its own.
// Freed with free(item) alone. Null when out of memory.
PEX_ITEM_RECORD* pex_new_item(const char* name);
// The name of an item made by pex_new_item, without loading `name`.
inline const char* pex_item_name(const PEX_ITEM_RECORD* item) {
  return reinterpret_cast<const char*>(item + 1);
}
// Frees an item with its clients (no message to the server).
void pex_free_item(PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item);
// Takes an item out of its service list by the state of its last client.
void pex_leave_list(PEX_CHANNEL_RECORD* ch, PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item);
uint32_t pex_next_request_number(uint32_t n);

// Associations of a server channel.
int pex_AssocChanAdd(PEX_CHANNEL_RECORD* server, int channel);
int pex_AssocChanRemove(PEX_CHANNEL_RECORD* server, int channel);
PEX_ASSOC_RECORD* pex_GetAssocChanStruct(PEX_CHANNEL_RECORD* server, int channel);

// Channel walks.
PEX_CHANNEL_RECORD* get_next_chan(int limit, int channel);
PEX_CHANNEL_RECORD* get_chan_by_key(uint32_t key);
int pex_ResetLastReadChan(PEX_CHANNEL_RECORD* ch);
int pex_LinkMoveInSeqChan(PEX_CHANNEL_RECORD* ch, int new_number);

// Pending events.
int pex_queue_stale_event(PEX_CHANNEL_RECORD* ch, const char* service, const char* item,
                          int32_t tag);
int pex_queue_property_event(PEX_CHANNEL_RECORD* ch, int option);
void pex_Get_Pending_Events(int channel);
void pex_Remove_Pending_Events(PEX_CHANNEL_RECORD* ch);

// Services going stale; returns the channel or null.
PEX_CHANNEL_RECORD* pex_svc_stale(int code, PEX_CHANNEL_RECORD** ch, PEX_SERVICE_RECORD* svc);

// Buffers and flush.
wipcBuffer* pex_GetMsgBuffer(PEX_CHANNEL_RECORD** ch, int length);
int Cflush_buff(int channel, int* out_channel);
int pex_SetWipcDebugFlags(PEX_CHANNEL_RECORD* ch);
// Copies the channel's built message into a buffer and sends it; 0 or -1
// (no buffer) or the send's negative result.
int pex_send_built(PEX_CHANNEL_RECORD** ch, int type, uint32_t conf_seq, int immediate);

// Host lists.
int pex_parse_zAdmin_hostList(const char* list, char hosts[][PEX_HOST_SIZE], int* count);
int pex_parse_ipcRoute_string(const char* value, char* server_name,
                              char hosts[][PEX_HOST_SIZE], int* count);

// Dispatch and recovery.
int pex_DispatchOne(int channel, int* more);
void pex_Recover_And_Verify_Channels(int channel, int remount);
void pex_AsyncMountSession(PEX_CHANNEL_RECORD** ch);
void pex_AsyncAcceptSrcSession(PEX_CHANNEL_RECORD** ch);
int pex_SessionMount(wipcServer* server, wipcSession* session);

// Item streams.
int pex_InternalSnkOpen(int channel, const char* service, const char* item, int32_t tag, ...);
int pex_InternalSnkClose(int channel, const char* service, const char* item);
int pex_InternalSnkCloseByTag(int channel, const char* service, const char* item, int32_t tag);
int pex_close_item(PEX_CHANNEL_RECORD** ch, PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item);
int pex_close_item_tag(PEX_CHANNEL_RECORD** ch, PEX_SERVICE_RECORD* svc, PEX_ITEM_RECORD* item,
                       int32_t tag);
int pex_InternalDismount(PEX_CHANNEL_RECORD** ch);
// Sends the close request of an item the watchlist does not know.
void pex_close_unknown_item(PEX_CHANNEL_RECORD** ch, const char* service, const char* item);

// Dispatch context.
extern PEX_CHANNEL_RECORD* pex_cur_chan;
extern PEX_SERVICE_RECORD* pex_cur_svc;
extern PEX_ITEM_RECORD* pex_cur_item;

// Source path of every report of the channel layer.
#define PEX_SRC_EDAPI "pex/edapi"
#define PEX_SRC_EDUTILS "pex/edutils"
#define PEX_SRC_EDDISPCH "pex/eddispch"
#define PEX_SRC_EDSNDEV "pex/edsndev"
