// Notify packets: which subjects of a service are being subscribed to (with
// a subscriber count per subject) and a few attributes of the sender, built
// by a sender with the builder below and received by notification
// subscriptions, either on the service's notification channel
// ("<service>...NOTIFY", class 21) or, in feed-handler mode, through the
// service manager (NoxHvr.h).
//
// Administrative header (also frames the service-manager messages),
// big-endian: bytes 0x2E 0x03, u8 2, u8 0, u8 packet kind (1 notify packet,
// 2 feed handler to manager, 3 manager to feed handler), u8 0, u16 L, the
// communication subject of L bytes, zero padding to a multiple of 4.
//
// Notify packet body after the header: u8 2, u8 2 (attributes follow the
// subjects), u8 notice kind, u8 notice flags, three texts (u16 length with
// the NUL, bytes; the second and third at even offsets), u32 number at a
// multiple of 4, u16 subject count, the communication subjects, then at even
// offsets attributes (u16 type, u16 length, bytes, the next at an even
// offset) ended by a type of 0. Attribute types: 1 subscriber counts (u16
// per subject), 2 and 3 a u32, 4 a u8.
//
// Everything runs on the bus event loop's thread; nothing is locked.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bus/flat_api/LumeSubject.h"

namespace qmx {
namespace nox {

class NoxChannels;

extern "C" {

constexpr int NOTIFY_MAX_PKT_SIZE = 16000;
constexpr int NOTIFY_HEADER_MIN_BUFFER = 82;
constexpr int NOTIFY_MAX_SUBJECTS_PER_CALL = 1000;
constexpr int NOTIFY_MAX_CHANNELS = 64;
constexpr int NOTIFY_CHANNEL_CLASS = 21;
constexpr int NOTIFY_TEXT_MAX = 255;

enum { NOTIFY_KIND_PACKET = 1, NOTIFY_KIND_TO_MANAGER = 2, NOTIFY_KIND_FROM_MANAGER = 3 };
enum { NOTIFY_ATTR_COUNTS = 1, NOTIFY_ATTR_U32_A = 2, NOTIFY_ATTR_U32_B = 3, NOTIFY_ATTR_U8 = 4 };
// Events handed to a notification callback.
enum {
  NOTIFY_EVENT_NOTICE = 0,
  NOTIFY_EVENT_RESET = 1,
  NOTIFY_EVENT_MANAGER_UP = 2,
  NOTIFY_EVENT_CACHE_SYNC = 3
};

// (channel value, packet, length): the sender's own transmission.
typedef int (*NotifySendFunc)(void* channel, const void* packet, int length);

struct NotifyPacket;

// Every builder entry takes a trace file, a trace flag and a name used in
// the trace lines. Misuse and an oversize packet print their message and
// return -1 with nothing sent; the process goes on.
NotifyPacket* create_notify_packet(FILE* file, int flag, const char* name);
int init_notify_packet(NotifyPacket* packet, const char* subject, int noticeKind, int noticeFlags,
                       const char* text1, const char* text2, const char* text3, int32_t number,
                       void* channel, NotifySendFunc send, FILE* file, int flag, const char* name);
int add_subj_to_notify_packet(NotifyPacket* packet, const char* subject, int count, FILE* file,
                              int flag, const char* name);
int add_opt_static_attr_to_notify_packet(NotifyPacket* packet, int type, int length, uint32_t value,
                                         FILE* file, int flag, const char* name);
int flush_notify_packet(NotifyPacket* packet, FILE* file, int flag, const char* name);
int send_notify_packet(NotifyPacket* packet, FILE* file, int flag, const char* name);
void destroy_notify_packet(NotifyPacket** packet);
// 0 with the header length in `lengthOut`, or -1 (buffer under 82 bytes or
// an unparseable subject).
int init_tkr_admin_header(unsigned char* buffer, int bufferSize, const char* subject,
                          int packetKind, FILE* file, int flag, const char* name, int* lengthOut);

// One subject of a notice.
struct NotifySubject {
  char subject[64];
  uint8_t flags;
  uint16_t count;  // 0 without a count attribute
  const char* text1;
  const char* text2;
  const char* text3;
  int32_t number;
  uint32_t flagsOrAttr3;
};

struct NotifyNotice {
  int event;
  void* closure;
  int kind;
  int count;  // subjects below (at most 1000 per call)
  NotifySubject subjects[NOTIFY_MAX_SUBJECTS_PER_CALL];
  int32_t attr2;  // -1 when absent
  uint8_t attr4;  // 0 when absent
};

struct NotifyRecord;
// (record, notice): the record is a NotifyRecord, the notice a NotifyNotice.
typedef void (*NotifyCallback)(void* record, void* notice);

// 0, 1 (a feed-handler registration exists), 2 (no record, or 64
// notification channels in use), 5 (channel layer or subscribe failure),
// 22 (another channel came back, or the manager registration failed).
// A null multiplexer means the process default.
// A record begins with the flat API's handle head (links, self, handle kind
// 0), so the API's property calls recognise it.
int lume_notify(void** out, const char* subject, int mask, NotifyCallback callback, void* closure,
                int kind, int attrMask, NoxChannels* channels);
// 0, or 1 for a dead record.
int lume_notify_cancel(void* record);
// Reads a notify packet and calls the matching records; malformed packets
// are dropped.
void notify_pkt_sink(const void* packet, int length, NotifyRecord* record);
// Service-manager events (3 reset, 5 cache synchronisation, 1 manager up).
void status_sink(int event, void* closure);

}  // extern "C"

// The record's kind (0 notification mode), or -1 for a dead record.
int notify_record_kind(const NotifyRecord* record);
bool notify_record_alive(const NotifyRecord* record);
// Channels listened to so far (tests).
int notify_channel_count();
// Cancels every record, closes the channels and forgets the state (tests).
void notify_reset_for_tests();
// Reads the notify packet against a channel subject text, as the channel
// callback does (the fuzz target).
void notify_sink_for_subject(const void* packet, int length, const char* channelSubject);
// A record on the notify list without a channel (the fuzz targets).
NotifyRecord* notify_record_for_fuzzing(const char* pattern, int mask, uint32_t attrMask, int kind,
                                        NotifyCallback callback);

}  // namespace nox
}  // namespace qmx
