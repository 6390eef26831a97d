// How requests leave the library: the send functions over the socket IPC
// layer, posting one event's message, the client bind, the request builders
// of sinks, sources and message channels, and the user-key scanners.
//
// Everything runs under the process lock. A message that fails to go out
// never consumes a confirmation number.
#pragma once

#include <stdint.h>

#include "pex/cpex/PexWire.h"

struct wipcBuffer;
struct wipcBufferPool;
struct wipcError;
struct wipcSession;
struct PEX_CHANNEL_RECORD;

// Send functions: 0, -1 on failure, -2 for an unknown channel. `form` is the
// trace form (0 plain, 1 BE, 2 PT1BE). The internal forms always flush.
int send_msg(int channel, wipcBuffer* buffer, wipcError* err, int form);
int send_int_msg(int channel, wipcBuffer* buffer, wipcError* err, int form);
int send_chain_msg(int channel, wipcBuffer* head, wipcError* err);
int send_int_chain_msg(int channel, wipcBuffer* head, wipcError* err);

// Posts one event's message: 0; -4 when it failed on a session that has been
// shut down (the channel is then taken down); -3 after another failure; -2
// when the chain writer failed.
int send_it(int event_type, PEX_CHANNEL_RECORD** ch, PEXMsg* msg, int retransmit);
// Sends a buffer that dispatch or recovery built; 0 or -4.
int send_it_with_buffer(int type, PEX_CHANNEL_RECORD** ch, wipcBuffer* buffer, uint32_t conf_seq,
                        int in_dispatch);

// Connects a client session: `hosts` one host name, `service` the service
// (port) name. Null after recording the IPC error on channel -1.
wipcSession* Cwipc_Client_Bind(const char* hosts, const char* service, const char* url,
                               int in_buffers, int out_buffers, wipcBufferPool* pool,
                               int compression, int tunnel_flags);
int Cwipc_Init_BufferPool(int count, wipcBufferPool** pool);
int Cwipc_Free_BufferPool(wipcBufferPool* pool);

// ---------------------------------------------------------------------------
// Request builders: 0 (message written into `buffer`), -1 (refused, error
// recorded), -2 (unknown channel).

enum {
  PEX_OPEN_ITEM_ID = 0x01,
  PEX_OPEN_REQ_TYPE = 0x02,
  PEX_OPEN_ATTRIBUTES = 0x04,
  PEX_OPEN_PRIORITY_CLASS = 0x08,
  PEX_OPEN_PRIORITY_COUNT = 0x10,
};

struct PexOpenArgs {
  uint32_t item_id;
  int request_type;
  const char* attributes;
  int priority_class;
  int priority_count;
};

enum { PEX_MOUNT_V40 = 1, PEX_MOUNT_V45 = 2, PEX_MOUNT_V40BE = 3, PEX_MOUNT_AUTO = 4 };

struct PexMountArgs {
  const char* user;  // "user+appkey+position"
  uint32_t session_key;
  int reconnect;
  int mount_version;  // PEX_MOUNT_ value
  uint32_t max_unconfirmed;
  uint32_t last_seq_recv;
  uint32_t flags;        // mount flags; 0x04 ping, 0x20 quality, 0x08 instance, 0x800 app name
  const char* position;  // the local address, or null/empty for the socket's
  int ping_interval;
  int session_quality;
  const char* instance_id;
  const char* app_name;
};

int Csnk_mount(int channel, wipcBuffer* buffer, const PexMountArgs* args);
int Csnk_open(int channel, wipcBuffer* buffer, const char* service, const char* item,
              int retransmit, uint32_t* conf_seq, int flags, const PexOpenArgs* args);
int Csnk_close(int channel, wipcBuffer* buffer, const char* service, const char* item,
               int retransmit, uint32_t* conf_seq);
int Csnk_priority(int channel, wipcBuffer* buffer, const char* service, const char* item, int count,
                  int retransmit, uint32_t* conf_seq, int flags, int priority_class);
int Csnk_ping(int channel, wipcBuffer* buffer, uint16_t ping_id);
int Csnk_source_table(int channel, wipcBuffer* buffer);
int Csrc_load(int channel, wipcBuffer* buffer, uint32_t load, const char* service, int retransmit,
              uint32_t* conf_seq, const void* data, int data_len);
int Csrc_ping(int channel, wipcBuffer* buffer);
int Csrc_rename(int channel, wipcBuffer* buffer, const char* service, uint32_t item_id,
                const char* old_name, const char* new_name, int retransmit, uint32_t* conf_seq,
                int flags);
int Csrc_access_lock(int channel, wipcBuffer* buffer, const char* service, const char* item,
                     uint32_t item_id, const void* lock, int lock_len);
int Csrc_close(int channel, wipcBuffer* buffer, const char* item, const char* service, int state,
               int code, int retransmit, uint32_t* conf_seq, int flags, const char* text,
               uint32_t item_id);
int Csrc_group_close(int channel, wipcBuffer* buffer, const char* service, uint32_t group,
                     int state, int code, int retransmit, uint32_t* conf_seq, int flags,
                     const char* text);
int Csrc_group_merge(int channel, wipcBuffer* buffer, const char* service, uint32_t group,
                     uint32_t target, int retransmit, uint32_t* conf_seq);
int Cmsg_open(int channel, wipcBuffer* buffer, const char* protocol, const char* tags,
              uint32_t user_req_id, int flags);
int Cmsg_close(int channel, wipcBuffer* buffer, const char* protocol, const char* tags);

// ---------------------------------------------------------------------------
// Scanners

// Tokenises `text` at `separator` (several characters allowed); a separator
// preceded by a backslash stays in the token. A null text continues the
// previous call. Returns the token start and its length, or null at the end.
const char* tagtok(const char* text, const char* separator, int* length);
const char* get_token(const char* text, const char** rest, char separator, int* length);
int scan_appl_key(const char* text, int length, int* error);
int scan_attr(const char* text, int length, int* error);
// A non-empty position is copied; otherwise the local address of the
// socket in dotted form. The result's length, or -1 with *error set.
int get_ipaddr(char* out, int size, const char* position, int socket, int* error);
int get_position(char* out, int size);
int get_name(char* out, int size);
