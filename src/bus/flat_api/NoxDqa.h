// Data-quality sessions: applications announce that they are alive with
// heartbeats published at an interval on "DQA.HB.<application 8>.<host 7>",
// raise alerts on "DQA.ALERT.UNKNOWN.<host 7>", and watch both. The flat
// API itself turns every alert into TRANSIENT statuses of the subjects it
// names, and watches the cache monitor ("CMON"): when its heartbeats stop,
// all subscribed data is marked DQA_SUSPECT.
//
// Messages (format 1001, 16-bit big-endian integers):
//   heartbeat: u16 0x03E1, u16 2, u16 interval (s), 40 bytes application,
//              40 bytes host (upper case), text with its NUL (at most 255)
//   alert:     u16 0x03E1, u16 2, u16 status, subject text with its NUL
//              (at most 63)
//
// Publishing and subscribing go through a road of flat API calls on the
// subject-addressing discipline with entitlement bypassed; by default the
// road is the subject-addressing layer itself (Msa.h). Timers run on the
// process bus session. Everything runs on the bus event loop's thread.
#pragma once

#include <cstdint>

namespace qmx {
namespace nox {

class NoxChannels;

extern "C" {

enum {
  DQA_OK = 0,
  DQA_BAD_ARGUMENT = -2,
  DQA_API_FAILED = -4,
  DQA_NO_MEMORY = -5,
  DQA_INVALID_SESSION = -6,
  DQA_TIMER_FAILED = -7
};
constexpr uint16_t DQA_MAGIC = 0x03E1;
constexpr uint16_t DQA_VERSION = 2;
constexpr int DQA_NAME_MAX = 39;
constexpr int DQA_TEXT_MAX = 255;
constexpr int DQA_ALERT_SUBJECT_MAX = 63;
constexpr int DQA_HB_HEADER = 86;
// Record statuses the watch uses.
enum {
  DQA_STATUS_HVR_DOWN = 14,
  DQA_STATUS_SUSPECT = 67,
  DQA_STATUS_ACTIVE = 68,
  DQA_STATUS_HVR_UP = 69
};
// The shortest check period of the cache-monitor watch, in seconds of
// heartbeat interval (a monitor announcing 0 would make it fire at once).
constexpr int DQA_CMON_MIN_INTERVAL = 1;

struct DQA_Session;
struct DQA_SubHandle;

struct DQAMsg {
  int kind;  // 0 alert, 1 heartbeat
  void* closure;
  char service[41];  // heartbeats
  char host[41];     // heartbeats
  const unsigned char* data;
  int length;
};

typedef void (*DQACallback)(DQAMsg* msg);
typedef void (*DQAMonitorStatusCb)(int status);

int DQA_SessionCreate2(NoxChannels* channels, DQA_Session** out, const char* application,
                       const char* text, int interval);
int DQA_SessionCreate(DQA_Session** out, const char* application, const char* text, int interval);
int DQA_StartHeartbeats(DQA_Session* session);
int DQA_StopHeartbeats(DQA_Session* session);
int DQA_SessionDestroy(DQA_Session** session);
int DQA_SetHeartbeatMsg(DQA_Session* session, const char* text);
int DQA_SetHeartbeatInterval(DQA_Session* session, int interval);
int DQA_SendHeartbeat(DQA_Session* session);
int DQA_SendAlert(const char* subject, int status);
int DQA_SubscribeToAlerts(DQA_SubHandle** out, DQACallback callback, void* closure);
int DQA_UnsubscribeToAlerts(DQA_SubHandle** handle);
int DQA_SubscribeToHeartbeats2(NoxChannels* channels, DQA_SubHandle** out, const char* application,
                               const char* host, DQACallback callback, void* closure);
int DQA_SubscribeToHeartbeats(DQA_SubHandle** out, const char* application, const char* host,
                              DQACallback callback, void* closure);
int DQA_UnsubscribeToHeartbeats(DQA_SubHandle** handle);
void DQA_RegisterMonitorStatusCb(DQAMonitorStatusCb callback);

void* DQAMsg_GetClosure(const DQAMsg* msg);
int DQAMsg_GetHeartbeatInterval(const DQAMsg* msg);
const char* DQAMsg_GetHeartbeatMessage(const DQAMsg* msg);
const char* DQAMsg_GetService(const DQAMsg* msg);
const char* DQAMsg_GetHost(const DQAMsg* msg);
const char* DQAMsg_GetAlertSubject(const DQAMsg* msg);
int DQAMsg_GetAlertStatus(const DQAMsg* msg);

// What initialisation calls: the alert subscription that turns alerts into
// TRANSIENT statuses (once per process), the cache-monitor heartbeat watch,
// and the first check of the watch when `expect_cmon` is set.
int Nox_dqa_enable(void);
int nox_dqa_check_cmon(void);
void expect_cmon_hb(void);
extern int expect_cmon;

}  // extern "C"

// The flat API calls the sessions and subscriptions go through (format
// 1001, subject-addressing discipline, entitlement bypassed). Results are
// the road's codes, 0 for success. The data callback receives the raw
// message bytes and the closure given to `subscribe`.
typedef void (*DqaDataCallback)(const void* data, int length, void* closure);
struct DqaRoad {
  int (*publishCreate)(void** handle, const char* subject);
  int (*publish)(void* handle, const char* subject, const void* data, int length);
  int (*publishDestroy)(void* handle);
  int (*subscribe)(void** handle, const char* subject, DqaDataCallback callback, void* closure);
  int (*unsubscribe)(void* handle);
  const char* (*errstr)(int code);
};
// Null restores the subject-addressing road.
void dqa_set_road(const DqaRoad* road);

// The host part the subjects and heartbeats carry (the local host name up
// to its first '.', upper case); a test may set it (null: the local name).
void dqa_set_hostname(const char* host);
// The heartbeat subject of an application and a host part, as built for
// publishing and subscribing ("%s%s%s.%s").
void dqa_heartbeat_subject(const char* application, const char* host, char* out, int size);

// The two receivers, as the subscriptions call them (the fuzz targets).
void dqa_receive_alert(const void* data, int length, DQA_SubHandle* record);
void dqa_receive_heartbeat(const void* data, int length, DQA_SubHandle* record);
// A subscription record without a subscription (the fuzz targets).
DQA_SubHandle* dqa_record_for_fuzzing(const char* application, const char* host,
                                      DQACallback callback);

// The cache-monitor watch, for tests.
struct DqaCmonView {
  int timeout;
  int refresh;
  int alive;
  int firstHeartbeat;
  int checksArmed;  // 0 or 1
  int checksRun;
};
DqaCmonView dqa_cmon_view();
// Forgets the process-wide state (the API's own subscriptions cancelled,
// the timer removed). For tests.
void dqa_reset_for_tests();

}  // namespace nox
}  // namespace qmx
