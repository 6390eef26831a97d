// The procedural LUME engine of the flat API: subject records with their
// subscribers, data channels and request channels at the channel server,
// single, batched, resubscribe and refresh requests, basket updates that
// name subscribers by token, synthetic transients on link changes and the
// two-minute review.
//
// Incoming data packet (big-endian): u8 version 1, 3 bytes, u16 magic 0x5A87,
// u16 L, L bytes of communication subject (padded), then at B = 8 + L: u8
// body version 1, u8 kind (1 data, 5 basket update), 4 bytes, u8 time to
// live (minutes), s8 message type, u8 indicator, 3 bytes, the record data.
// Basket body from B: version, kind 5, 5 bytes, u8 message type 2, u16 item
// count, then items: u32 subscriber token, u8 time to live, u8, u16 D, D
// bytes.
//
// A subscriber's 32-bit token goes to the service in request items and comes
// back in basket updates; it names the subscriber through a table with
// generations, so a stale or forged token is ignored.
//
// Everything runs on the thread of the process bus session's loop; nothing
// is locked.
#pragma once

#include <cstdint>

#include "bus/flat_api/LumeSubject.h"
#include "busbase/NoxChannel.h"

namespace qmx {
namespace nox {

class _NoxEventId;

extern "C" {

enum LumeErrors {
  LUME_OK = 0,
  LUME_ERROR_DATA_TOO_LONG = 102,
  LUME_ERROR_CHAN_INIT_FAILED = 103,
  LUME_ERROR_BAD_CHANNEL = 104,
  LUME_ERROR_INCOMPATIBLE_VERSION = 107,
  LUME_ERROR_BAD_MAGIC_NUMBER = 108,
  LUME_ERROR_OUT_OF_MEMORY = 110,
  LUME_ERROR_BAD_SUBJECT_NODE = 111,
  LUME_ERROR_BAD_SUBSC_NODE = 112,
  LUME_ERROR_BAD_ARGUMENT = 114,
  LUME_ERROR_EVM_FAILURE = 116,
  LUME_ERROR_UNKNOWN = 149
};

constexpr uint16_t LUME_MAGIC = 0x5A87;
constexpr int LUME_CHANNEL_CLASS = 20;
constexpr int LUME_REVIEW_MS = 120000;
constexpr int LUME_MAX_REQUEST = 16000;
constexpr int LUME_SUBJECT_BUCKETS = 2557;
constexpr int LUME_MAX_BATCH = 4000;
constexpr int LUME_BATCH_TYPES = 10;
constexpr int LUME_BATCH_VIEWS = 100;
constexpr int LUME_REPLY_VALUE_SIZE = 64;
constexpr uint8_t LUME_CODE_CANCEL = 8;
constexpr uint8_t LUME_CODE_REREQUEST = 0x10;

struct Subj_node;
struct Subsc_node;

// (subject text, data, length, message type, closure, indicator)
typedef void (*LumeCallback)(const char* subject, void* data, uint16_t length, int8_t msgType,
                             void* closure, uint8_t indicator);
typedef int (*LumeBatchProc)(void* closure);

// Process identity put into every request.
extern char lumeUser[100];
extern int lumeUserLen;
extern char lumeHost[257];
extern int lumeHostLen;
extern int lumePid;
extern uint32_t lumeHostId;  // network order, as the channel layer takes it
extern int Timer_debug_level;
extern int Print_review_timers;

int subsc_init(void);
int lume_subscribe(Subsc_node** out, const char* subject, LumeCallback cb, void* closure, int flags,
                   const void* viewKey, int viewLength);
int subsc_node_destroy(Subsc_node* subscriber);
int LUME_PacketSink(void* packet, int length, Subj_node* closure);
int LUME_BasketUpdateSink(const unsigned char* body, int length);
void record_timer_info(Subj_node* subject, int minutes);
int lume_SetUserIdentity(const char* user, const char* host);
void LUME_StatusHandler(void* closure, int kind, int code);
void generate_dqa_transients(const char* pattern, int status);
const char* lume_errstr(int code);

// Requests, batches and the review.
int send_subsc_request(Subj_node* subject, int code);
void lume_batch(int size, LumeBatchProc start, LumeBatchProc end, void* closure);
int lume_unbatch(void);
void lume_process_batch(void);
void review_all_subscs(void* closure, _NoxEventId* timer);
int resubscribe(Subj_node* subject, int code);

struct NoxRefreshAcct {
  uint16_t userLen;
  const char* user;
  uint16_t appLen;
  const char* app;
  uint16_t hostLen;
  const char* host;
  int pid;
};
int Nox_GetRefreshAcct(const char* account, NoxRefreshAcct* out);

}  // extern "C"

// --- what the engine's sources share and tests look at --------------------

// The subscriber a token names, or null for a stale or forged token.
Subsc_node* lume_subscriber_of_token(uint32_t token);
uint32_t lume_token_of(const Subsc_node* subscriber);
Subj_node* lume_subject_of(const Subsc_node* subscriber);
const char* lume_subject_text(const Subj_node* subject);
int lume_subject_countdown(const Subj_node* subject);
int lume_subject_cycles(const Subj_node* subject);
// The subject record of a text, or null.
Subj_node* lume_find_subject(const char* text);
// The reply channel's value, or null before the first request.
const ChannelValue* lume_reply_channel();
// The reply channel's callback: LUME packets go to LUME_PacketSink, the
// NoxMsg replies of a dictionary request (taken by the request) are left.
void lume_reply_channel_sink(void* data, unsigned len, void* closure);
// The review number (reviews run so far).
int lume_review_number();
// Drops every record and the state; the next call starts afresh. For tests.
void lume_engine_reset_for_tests();

}  // namespace nox
}  // namespace qmx
