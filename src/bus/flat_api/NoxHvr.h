// The feed-handler link with the service manager: a process that serves a
// source type registers with the manager, keeps announcing itself on a
// heartbeat, follows the managers' own heartbeats, picks between competing
// managers by a fixed priority rule (telling the loser to be quiet), passes
// the manager's resets and cache synchronisation requests to the
// application, sends cache synchronisation lists and exposes its figures as
// properties. Messages travel on class-21 channels framed by the notify
// packets' administrative header (NoxNotify.h).
//
// To the manager (packet kind 2, subject "$HVR..<service>"), body
// big-endian: u8 2, u8 0, u8 type (1 new, 2 heartbeat, 3 terminate,
// 4 re-registration, 5 cache synchronisation, 7 shut up), u8 0, u16 index,
// u16 max records, max pages, subscribed records, subscribed pages, load
// factor, u16 C, C bytes point-to-point channel value, at even offsets the
// host (u16 length with the NUL, cut at its first '.') and the service, at
// a multiple of 4 u32 4 and u32 process id; then attributes (u16 type, u16
// length, value, the next at a multiple of 4; 0 ends): 6 number of cache
// attributes, 7 capacities, 8 qualities, 9 subscription confirmation.
//
// From the manager (packet kind 3), body: u8 1, u8, u8 type, u8, then
// attributes from offset 4 (offset 8 for types 2 and 5, whose offset 4 holds
// a u16 index): 1 source type, 2 incarnation, 3 host address, 4/5 manager
// ping interval (ms) and threshold, 6/7 feed-handler ping interval (ms) and
// threshold.
//
// Timers run on the process bus session (its clock is the test clock in
// tests). Everything runs on the bus event loop's thread.
#pragma once

#include <cstdint>

#include "bus/flat_api/NoxNotify.h"
#include "busbase/NoxChannel.h"

namespace qmx {
namespace nox {

class NoxChannels;

extern "C" {

enum {
  HVR_MSG_NEW_FH = 1,
  HVR_MSG_HEARTBEAT = 2,
  HVR_MSG_TERMINATE = 3,
  HVR_MSG_EXISTING_FH = 4,
  HVR_MSG_CACHE_SYNC = 5,
  HVR_MSG_SHUT_UP = 7
};
enum {
  HVR_IS_UP = 1,
  HVR_NEW_FH_ACK = 2,
  HVR_RESET = 3,
  HVR_IS_UP_NEW = 4,
  HVR_CACHE_SYNC_REQUEST = 5,
  HVR_PING = 6
};
// Events given to the status callback.
enum { HVR_STATUS_UP = 1, HVR_STATUS_RESET = 3, HVR_STATUS_CACHE_SYNC = 5 };
// Property codes.
enum {
  LUME_PROP_KIND = 10,
  LUME_PROP_MAX_RECS = 12,
  LUME_PROP_MAX_PAGES = 13,
  LUME_PROP_SUBSC_RECS = 14,
  LUME_PROP_SUBSC_PAGES = 15,
  LUME_PROP_LOAD_FACTOR = 16,
  LUME_PROP_CACHE_SYNC_START = 33,
  LUME_PROP_CACHE_SYNC_SUBJECT = 34,
  LUME_PROP_CACHE_SYNC_END = 35,
  LUME_PROP_CACHE_SYNC_ATTR = 51,
  LUME_PROP_CACHE_CAPACITY = 52,
  LUME_PROP_CACHE_QUALITY = 53,
  LUME_PROP_SUBSC_CONFIRM = 54
};
// Results of the property calls and the registration.
enum {
  HVR_OK = 0,
  HVR_NOT_REGISTRATION = 1,
  HVR_DEAD_RECORD = 4,
  HVR_UNKNOWN_CODE = 9,
  HVR_CACHE_SYNC_REFUSED = 14,
  HVR_BAD_ATTRIBUTES = 23,
  HVR_ALREADY_ACTIVATED = 149
};
constexpr int HVR_MAX_CACHE_ATTRS = 8;
constexpr int HVR_CACHE_BUFFER = 16384;

typedef void (*HvrPacketCallback)(const void* packet, int length, NotifyRecord* record);
typedef void (*HvrStatusCallback)(int event, void* closure);

// 0, 104 (channel or publish failure), 116 (timer failure), 149 (already
// activated) or the subject error 106.
int hvr_comm_init(const char* service, HvrPacketCallback packetCb, HvrStatusCallback statusCb,
                  NotifyRecord* record, NoxChannels* channels);
void hvr_comm_term();
// The channel callback of the manager's channels (closure unused).
void message_from_HVR(void* packet, unsigned length, void* closure);
// The record is a registration record, null, or -1 cast for none.
int lume_setprop(void* record, int code, intptr_t value);
int lume_getprop(void* record, int code, intptr_t* value);
const ChannelValue* get_fh_to_hvr_cv();
// 1 while a feed-handler registration exists: records of message type 4
// (DROP) or 9 (TRANSIENT) are then published to the service manager.
int hvr_feed_handler_mode(void);

// 1 when a new manager (incarnation, host address) wins against the
// current one.
int hvr_new_wins(int32_t newIncar, uint32_t newAddr, int32_t curIncar, uint32_t curAddr);

}  // extern "C"

// What tests look at.
struct HvrView {
  bool activated;
  bool inUse;
  bool upNew;
  bool present;
  int fhIndex;
  int32_t incarnation;
  uint32_t hostAddr;
  int32_t prevIncarnation;
  uint32_t prevHostAddr;
  int pingsLeft;
  int messageType;
  int hvrPingInterval;
  int hvrPingThreshold;
  int fhPingInterval;
  int fhPingThreshold;
};
HvrView hvr_view();
// The process's feed-handler registration record, or null.
NotifyRecord* hvr_registration_record();
// An activated link for `service` with no channels and no timers (the fuzz
// target): sends fail and are only printed.
void hvr_setup_for_fuzzing(const char* service, NotifyRecord* record, HvrStatusCallback statusCb);
// Stops the timers, closes the channels and forgets every value (tests).
void hvr_reset_for_tests();

}  // namespace nox
}  // namespace qmx
