/*
 * Publishes heartbeats and alerts for an application, delivers received ones to callbacks, and
 * watches the heartbeats of "CMON" to report when they stop and return. Sending and subscribing go
 * through a replaceable table of functions, the road, held in one process-wide state together with
 * the host name and the monitor's counters. A session keeps its heartbeat ready packed and sends
 * it from a timer that is armed anew after each beat. Received bytes are checked for header,
 * length and terminator before a DQAMsg is lent to the callback.
 */
#include "bus/flat_api/NoxDqa.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bus/flat_api/LumeEngine.h"
#include "bus/flat_api/Msa.h"
#include "bus/flat_api/RtiItems.h"
#include "bus/sessions/NoxChannels.h"
#include "bus/sessions/NoxEvm.h"
#include "busmsg/runtime/NoxIfTab.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

using support::loadBe16;
using support::storeBe16;

// One heartbeat publisher. `timer` is null exactly when no beat is scheduled, and the start, stop
// and interval calls rely on that. `interval` is in seconds, and `message` holds the packed
// heartbeat, of which `length` bytes are sent.
struct DQA_Session {
  _NoxEventId* timer;
  int interval;
  void* publication;
  unsigned char message[DQA_HB_HEADER + DQA_TEXT_MAX + 1];
  int length;
  char subject[64];
  NoxChannels* channels;
};

// One subscription. The road gets its address as closure, so it must outlive `handle` and
// `second`. An empty `host` or `application` switches off that filter.
struct DQA_SubHandle {
  DQACallback callback;
  void* handle;
  void* second;  // the subscription under the second multiplexer
  void* closure;
  char host[41];
  char application[41];
  NoxChannels* channels;
};

extern "C" {
int expect_cmon = 0;
}

namespace {

// --- the subject-addressing road ---------------------------------------------------

struct MsaSub {
  Nox_rtitem* item;
  DqaDataCallback callback;
  void* closure;
};

// The subject is not needed until msaPublish. A null channel never yields 0: without a code in
// msa_error, MSA_PIPE_FAILED is returned.
int msaPublishCreate(void** handle, const char* subject) {
  (void)subject;
  unsigned char* ch = msa_create();
  *handle = ch;
  return ch ? 0 : (msa_error ? msa_error : MSA_PIPE_FAILED);
}

int msaPublish(void* handle, const char* subject, const void* data, int length) {
  return rti_publish_msa(static_cast<unsigned char*>(handle), subject, NOX_FORMAT_BUFFER,
                         const_cast<void*>(data), length, NOX_DOMAIN_NETWORK);
}

int msaPublishDestroy(void* handle) { return msa_destroy(static_cast<unsigned char*>(handle)); }

// Passes on just the data and its length, and drops an event that has no data.
void msaReceiver(void* closure, FORM, FORM data, const char*, int length, FORM*, int) {
  auto* s = static_cast<MsaSub*>(closure);
  if (s && data) s->callback(data, length, s->closure);
}

int msaSubscribe(void** handle, const char* subject, DqaDataCallback callback, void* closure) {
  auto* s = new (std::nothrow) MsaSub{nullptr, callback, closure};
  if (!s) return MSA_PIPE_FAILED;
  // msa_error is tested after the call, so an error left from earlier work must be cleared first
  // or a good subscription would be taken for a failed one.
  msa_error = 0;
  s->item = nox_msa_subscribe(subject, nullptr, NOX_FORMAT_BUFFER, msaReceiver, s,
                              NOX_DOMAIN_NETWORK, nullptr, nullptr, 1);
  if (!s->item || msa_error) {
    int rc = msa_error ? msa_error : MSA_PIPE_FAILED;
    nox_rtdestroy(s->item);
    delete s;
    return rc;
  }
  *handle = s;
  return 0;
}

// The item goes before the MsaSub, since the item's receiver still holds the MsaSub as closure.
int msaUnsubscribe(void* handle) {
  auto* s = static_cast<MsaSub*>(handle);
  if (!s) return MSA_PIPE_FAILED;
  nox_rtdestroy(s->item);
  delete s;
  return 0;
}

const char* msaErrstr(int code) {
  switch (code) {
    case MSA_NO_SLOT:
      return "no free subject-addressing channel";
    case MSA_PIPE_FAILED:
      return "channel failure";
    case MSA_BAD_SUBJECT:
      return "bad subject";
    case MSA_INIT_FAILED:
      return "initialisation failed or data too long";
    case MSA_NO_LOCAL_STACK:
      return "no local stack";
    default:
      return "unknown error";
  }
}

const DqaRoad msaRoad = {msaPublishCreate, msaPublish,     msaPublishDestroy,
                         msaSubscribe,     msaUnsubscribe, msaErrstr};

// --- process-wide state -------------------------------------------------------------

struct DqaState {
  // Looked up anew by the calls that use it, so a change also affects sessions and subscriptions
  // that already exist.
  const DqaRoad* road = &msaRoad;
  char host[41] = {};
  bool hostSet = false;
  DQAMonitorStatusCb statusCb = nullptr;
  int cmonTimeout = 20;
  // Heartbeats counted since the last check; one is enough to pass the next check.
  int cmonRefresh = 0;
  // 1 from a received heartbeat until a check finds none, so a silence is reported once and not at
  // each check.
  int cmonAlive = 0;
  // Keeps the first heartbeat from being reported as a return to active.
  int firstHeartbeat = 1;
  _NoxEventId* cmonTimer = nullptr;
  int checksRun = 0;
  DQA_SubHandle* alertSub = nullptr;
  DQA_SubHandle* hbSub = nullptr;
  bool enabled = false;
};

// The state is made on first use and never deleted, so no destructor takes it away from code that
// still runs at exit.
DqaState& st() {
  static DqaState* s = new DqaState;
  return *s;
}

// Asks the system once and keeps the upper-case name, cut to 40 characters. A failed query is kept
// as an empty name until dqa_set_hostname changes it.
const char* localHost() {
  DqaState& s = st();
  if (!s.hostSet) {
    char buf[257];
    if (nox_subject_gethostname(buf, sizeof buf) != 0) buf[0] = 0;
    snprintf(s.host, sizeof s.host, "%s", buf);
    for (char* p = s.host; *p; ++p)
      if (isalpha(static_cast<unsigned char>(*p))) *p = static_cast<char>(toupper(*p));
    s.hostSet = true;
  }
  return s.host;
}

void errorIs(int code) { NoxOutput.Err("Error is: (%d) %s\n", code, st().road->errstr(code)); }

// Publishes the session's heartbeat, and again under its second
// multiplexer when it has one.
int publishHeartbeat(DQA_Session* s) {
  const DqaRoad* road = st().road;
  int rc = road->publish(s->publication, s->subject, s->message, s->length);
  if (rc == 0 && s->channels) {
    // The road publishes under the current multiplexer, so the session's own is switched in for
    // the second send and the previous one put back whatever the result.
    NoxChannels* previous = chan_ToggleNoxChannels(s->channels);
    rc = road->publish(s->publication, s->subject, s->message, s->length);
    chan_ToggleNoxChannels(previous);
  }
  if (rc != 0) {
    NoxOutput.Err("Nox_Publish error occurred for hb subject: %s\n", s->subject);
    errorIs(rc);
  }
  return rc;
}

// Sends one beat and arms the next. A failed publish does not end the series, but a failed timer
// does; `timer` is then null, so DQA_StartHeartbeats can begin again.
void send_hb_timer_callback(void* closure, _NoxEventId*) {
  auto* s = static_cast<DQA_Session*>(closure);
  // The timer that fired is spent, so the pointer is dropped before anything could try to remove
  // it.
  s->timer = nullptr;
  publishHeartbeat(s);
  int rc = evm_AddTimer(&s->timer, static_cast<uint32_t>(s->interval) * 1000u,
                        send_hb_timer_callback, s);
  if (rc != 0) {
    s->timer = nullptr;
    NoxOutput.Err("evm_AddTimer returned error: %d\n", rc);
  }
}

// Schedules the next beat without sending one. The interval goes from seconds to milliseconds, so
// 30 becomes 30000.
int armHeartbeats(DQA_Session* s) {
  int rc = evm_AddTimer(&s->timer, static_cast<uint32_t>(s->interval) * 1000u,
                        send_hb_timer_callback, s);
  if (rc != 0) {
    s->timer = nullptr;
    NoxOutput.Err("evm_AddTimer returned error: %d\n", rc);
    return DQA_TIMER_FAILED;
  }
  return 0;
}

// Does nothing without a timer. The pointer is cleared even when the removal fails, so the session
// counts as stopped either way.
int removeTimer(DQA_Session* s) {
  if (!s->timer) return 0;
  int rc = evm_RemoveTimer(s->timer);
  s->timer = nullptr;
  if (rc != 0) {
    NoxOutput.Err("evm_RemoveTimer returned error: %d\n", rc);
    return DQA_TIMER_FAILED;
  }
  return 0;
}

// The caller must have checked the text against DQA_TEXT_MAX. The area is cleared first so that a
// shorter text leaves nothing of a longer one, and the length includes the terminator: "OK" gives
// DQA_HB_HEADER + 3.
void setText(DQA_Session* s, const char* text) {
  size_t n = strlen(text);
  memset(s->message + DQA_HB_HEADER, 0, DQA_TEXT_MAX + 1);
  memcpy(s->message + DQA_HB_HEADER, text, n);
  s->length = DQA_HB_HEADER + 1 + static_cast<int>(n);
}

// Reads only the magic number at 0 and the version at 2, both big-endian, so 4 bytes are enough
// here. The receivers check the length that the rest of their layout needs.
bool checkHeader(const unsigned char* p, int length) {
  if (length < 4) {
    NoxOutput.Err("Error, DQA message too short: %d bytes.\n", length);
    return false;
  }
  if (loadBe16(p) != DQA_MAGIC) {
    NoxOutput.Err("Error, magic number in DQA heartbeat is incorrect.\n");
    return false;
  }
  int version = loadBe16(p + 2);
  if (version != DQA_VERSION) {
    NoxOutput.Err("Error, DQA protocol version does not match.\n");
    NoxOutput.Err("Version in heartbeat: %d  Library's version: %d\n", version, DQA_VERSION);
    return false;
  }
  return true;
}

// A text at `at` that ends within the message.
bool terminated(const unsigned char* p, int length, int at) {
  return at < length && memchr(p + at, 0, static_cast<size_t>(length - at)) != nullptr;
}

void dataToAlert(const void* data, int length, void* closure) {
  dqa_receive_alert(data, length, static_cast<DQA_SubHandle*>(closure));
}

void dataToHeartbeat(const void* data, int length, void* closure) {
  dqa_receive_heartbeat(data, length, static_cast<DQA_SubHandle*>(closure));
}

// Turns an alert into transients for its subject, except for the two HVR statuses, which are
// ignored.
void dqa_alert_callback(DQAMsg* msg) {
  int status = DQAMsg_GetAlertStatus(msg);
  if (status == DQA_STATUS_HVR_DOWN || status == DQA_STATUS_HVR_UP) return;
  const char* subject = DQAMsg_GetAlertSubject(msg);
  if (subject) generate_dqa_transients(subject, status);
}

void armCmon();

// If a heartbeat came since the last check, the count is cleared and nothing is reported. If none
// came and the monitor was alive, it becomes suspect. The check then arms itself again, so it runs
// for as long as timers can be set.
void cmon_timer_callback(void*, _NoxEventId*) {
  DqaState& s = st();
  s.cmonTimer = nullptr;
  ++s.checksRun;
  if (s.cmonRefresh > 0) {
    s.cmonRefresh = 0;
  } else if (s.cmonAlive) {
    s.cmonAlive = 0;
    generate_dqa_transients("...", DQA_STATUS_SUSPECT);
    if (s.statusCb) s.statusCb(DQA_STATUS_SUSPECT);
  }
  armCmon();
}

// One check at a time: arming replaces a check already armed, so the first
// heartbeat's check and the start-up check never share the count.
void armCmon() {
  DqaState& s = st();
  if (s.cmonTimer) {
    evm_RemoveTimer(s.cmonTimer);
    s.cmonTimer = nullptr;
  }
  // The period is three heartbeat intervals, since 3000 milliseconds stand for each second. An
  // interval of 20, if not below the minimum, gives 60000 ms, so a single lost beat does not raise
  // suspicion.
  int period = s.cmonTimeout < DQA_CMON_MIN_INTERVAL ? DQA_CMON_MIN_INTERVAL : s.cmonTimeout;
  if (evm_AddTimer(&s.cmonTimer, static_cast<uint32_t>(period) * 3000u, cmon_timer_callback,
                   nullptr) != 0) {
    s.cmonTimer = nullptr;
    NoxOutput.Err("evm_AddTimer returned error for the cache monitor check\n");
  }
}

// Reports active only when the monitor had been found silent before. The new interval is kept at
// once but counts from the next arming, as a check already running keeps its period.
void receive_cmon_hb(DQAMsg* msg) {
  DqaState& s = st();
  if (!s.cmonAlive && !s.firstHeartbeat && s.statusCb) s.statusCb(DQA_STATUS_ACTIVE);
  s.cmonAlive = 1;
  s.cmonTimeout = DQAMsg_GetHeartbeatInterval(msg);
  ++s.cmonRefresh;
  if (s.firstHeartbeat) {
    // Cleared before arming, so later heartbeats just raise the count and leave the running check
    // alone.
    s.firstHeartbeat = 0;
    armCmon();
  }
}

}  // namespace

extern "C" {

// Checks the arguments, creates the publication and packs the whole heartbeat in advance. Nothing
// is sent until DQA_StartHeartbeats, DQA_SendHeartbeat or DQA_SetHeartbeatInterval is called.
// `out` is null after each failure past its own check.
int DQA_SessionCreate2(NoxChannels* channels, DQA_Session** out, const char* application,
                       const char* text, int interval) {
  if (!out) return DQA_BAD_ARGUMENT;
  *out = nullptr;
  if (!application) {
    NoxOutput.Err("Error, application arg received is NULL.\n");
    return DQA_BAD_ARGUMENT;
  }
  if (strlen(application) > static_cast<size_t>(DQA_NAME_MAX)) {
    NoxOutput.Err("%s%d", "Error, DQA application name is longer that max of: ", DQA_NAME_MAX);
    return DQA_BAD_ARGUMENT;
  }
  if (interval < 0) {
    NoxOutput.Err("Error, heartbeat interval arg is less than minimum: %d\n", 0);
    return DQA_BAD_ARGUMENT;
  }
  if (!text) text = "";
  if (strlen(text) > static_cast<size_t>(DQA_TEXT_MAX)) {
    NoxOutput.Err("%s%d\n", "Error, message arg received is greater than maximum: ", DQA_TEXT_MAX);
    return DQA_BAD_ARGUMENT;
  }
  char subject[64];
  dqa_heartbeat_subject(application, localHost(), subject, sizeof subject);
  const DqaRoad* road = st().road;
  void* publication = nullptr;
  int rc = road->publishCreate(&publication, subject);
  if (rc != 0) {
    NoxOutput.Err("Nox_PublishCreate error occurred for subject: %s\n", subject);
    errorIs(rc);
    return DQA_API_FAILED;
  }
  // The zero fill leaves the session without a timer and pads the name fields that are copied
  // below without their terminators.
  auto* s = static_cast<DQA_Session*>(calloc(1, sizeof(DQA_Session)));
  if (!s) {
    NoxOutput.Err("Error, malloc of %d bytes failed for DQA pub msg structure.\n",
                  static_cast<int>(sizeof(DQA_Session)));
    road->publishDestroy(publication);
    return DQA_NO_MEMORY;
  }
  // Layout: magic at 0, version at 2, interval at 4, application at 6, host at 46 and the text
  // from DQA_HB_HEADER. dqa_receive_heartbeat reads the same offsets, so both must change
  // together.
  storeBe16(s->message, DQA_MAGIC);
  storeBe16(s->message + 2, DQA_VERSION);
  storeBe16(s->message + 4, static_cast<uint16_t>(interval));
  memcpy(s->message + 6, application, strlen(application));
  memcpy(s->message + 46, localHost(), strlen(localHost()));
  setText(s, text);
  s->interval = interval;
  snprintf(s->subject, sizeof s->subject, "%s", subject);
  s->publication = publication;
  s->channels = channels;
  *out = s;
  return 0;
}

int DQA_SessionCreate(DQA_Session** out, const char* application, const char* text, int interval) {
  return DQA_SessionCreate2(nullptr, out, application, text, interval);
}

// Sends the first beat at once, so listeners need not wait a whole interval, and then arms the
// timer. If that beat fails, no timer is armed. An active session or an interval of 0 gives a
// message and 0.
int DQA_StartHeartbeats(DQA_Session* s) {
  if (!s) {
    NoxOutput.Err("Error, an invalid DQA handle was used.");
    return DQA_INVALID_SESSION;
  }
  if (s->timer) {
    NoxOutput.Err("Warning, trying to start dqa heartbeats when already active.\n");
    return 0;
  }
  if (s->interval == 0) {
    NoxOutput.Err("%s%s", "DQA heartbeat interval set to 0, ",
                  "DQA heartbeats will not be published.\n");
    return 0;
  }
  if (publishHeartbeat(s) != 0) return DQA_API_FAILED;
  return armHeartbeats(s);
}

// Stopping an inactive session is reported on the error output but still returns 0.
int DQA_StopHeartbeats(DQA_Session* s) {
  if (!s) return DQA_INVALID_SESSION;
  if (!s->timer) {
    NoxOutput.Err("Error, trying to stop dqa heartbeats when not active.\n");
    return 0;
  }
  return removeTimer(s);
}

// The session is freed and the caller's pointer cleared even when the road reports an error, so
// there is no second try.
int DQA_SessionDestroy(DQA_Session** ref) {
  if (!ref) return DQA_INVALID_SESSION;
  DQA_Session* s = *ref;
  *ref = nullptr;
  if (!s) return DQA_INVALID_SESSION;
  int rc = st().road->publishDestroy(s->publication);
  if (rc != 0) {
    NoxOutput.Err("Nox_PublishDestroy error occurred: %d\n", rc);
    NoxOutput.Err("Error is: %s\n", st().road->errstr(rc));
    // The timer has the session as closure and must be gone before the memory is freed.
    removeTimer(s);
    free(s);
    return DQA_API_FAILED;
  }
  int tr = removeTimer(s);
  free(s);
  return tr;
}

// Changes only the packed message; the next heartbeat carries the new text. A text that is too
// long leaves the old one in place.
int DQA_SetHeartbeatMsg(DQA_Session* s, const char* text) {
  if (!s) return DQA_INVALID_SESSION;
  if (!text) text = "";
  if (strlen(text) > static_cast<size_t>(DQA_TEXT_MAX)) {
    NoxOutput.Err("Error, message arg length is greater than maximum: %d\n", DQA_TEXT_MAX);
    return DQA_BAD_ARGUMENT;
  }
  setText(s, text);
  return 0;
}

// Besides changing the value it restarts the schedule: the old timer goes, a beat is sent at once
// and the next is armed. This also starts a session that was not active, while 0 ends the beats.
int DQA_SetHeartbeatInterval(DQA_Session* s, int interval) {
  if (!s) {
    NoxOutput.Err("Error, an invalid DQA handle was used.");
    return DQA_BAD_ARGUMENT;
  }
  if (interval < 0) {
    NoxOutput.Err("Error, heartbeat interval arg is less than minimum: %d\n", 0);
    return DQA_BAD_ARGUMENT;
  }
  storeBe16(s->message + 4, static_cast<uint16_t>(interval));
  s->interval = interval;
  removeTimer(s);
  if (interval == 0) return 0;
  if (publishHeartbeat(s) != 0) return DQA_API_FAILED;
  return armHeartbeats(s);
}

// Sends a beat outside the schedule; the timer keeps running as it was.
int DQA_SendHeartbeat(DQA_Session* s) {
  if (!s) return DQA_INVALID_SESSION;
  return publishHeartbeat(s) != 0 ? DQA_API_FAILED : 0;
}

// Makes a publication for this one alert, sends it and destroys it again. No session is needed.
int DQA_SendAlert(const char* subject, int status) {
  if (!subject) subject = "";
  size_t n = strlen(subject);
  if (n > static_cast<size_t>(DQA_ALERT_SUBJECT_MAX)) {
    NoxOutput.Err("%s%d\n",
                  "Error, DQA alert subject is longer that max of: ", DQA_ALERT_SUBJECT_MAX);
    return DQA_BAD_ARGUMENT;
  }
  unsigned char message[6 + DQA_ALERT_SUBJECT_MAX + 1] = {};
  storeBe16(message, DQA_MAGIC);
  storeBe16(message + 2, DQA_VERSION);
  storeBe16(message + 4, static_cast<uint16_t>(status));
  memcpy(message + 6, subject, n);
  char alertSubject[64];
  // The subject carries at most 7 characters of the host, the same cut that dqa_heartbeat_subject
  // makes.
  snprintf(alertSubject, sizeof alertSubject, "%s%s%s.%.7s", "DQA.", "ALERT.", "UNKNOWN",
           localHost());
  const DqaRoad* road = st().road;
  void* publication = nullptr;
  int rc = road->publishCreate(&publication, alertSubject);
  if (rc != 0) {
    NoxOutput.Err("Nox_PublishCreate error occurred for subject: %s\n", alertSubject);
    errorIs(rc);
    return DQA_API_FAILED;
  }
  int result = 0;
  // The length is 6 header bytes, the subject and its terminator: "ABC" gives 10.
  rc = road->publish(publication, alertSubject, message, static_cast<int>(7 + n));
  if (rc != 0) {
    NoxOutput.Err("Nox_Publish error occurred for subject: %s\n", alertSubject);
    errorIs(rc);
    result = DQA_API_FAILED;
  }
  // Runs after a failed publish too, otherwise the publication would be left behind.
  rc = road->publishDestroy(publication);
  if (rc != 0) {
    NoxOutput.Err("Nox_PublishDestroy error occurred for subject: %s\n", alertSubject);
    errorIs(rc);
    result = DQA_API_FAILED;
  }
  return result;
}

// The new handle is the closure of the road's subscription, and dataToAlert passes it to
// dqa_receive_alert. It belongs to the caller until DQA_UnsubscribeToAlerts frees it.
int DQA_SubscribeToAlerts(DQA_SubHandle** out, DQACallback callback, void* closure) {
  if (!out) return DQA_BAD_ARGUMENT;
  *out = nullptr;
  if (!callback) {
    NoxOutput.Err("Error, callback arg received is NULL.\n");
    return DQA_BAD_ARGUMENT;
  }
  auto* r = static_cast<DQA_SubHandle*>(calloc(1, sizeof(DQA_SubHandle)));
  if (!r) {
    NoxOutput.Err("Error, malloc failed for DQA msg structure.\n");
    return DQA_NO_MEMORY;
  }
  r->callback = callback;
  r->closure = closure;
  int rc = st().road->subscribe(&r->handle, "DQA.ALERT.", dataToAlert, r);
  if (rc != 0) {
    NoxOutput.Err("Nox_Subscribe error occurred for subject: %s\n", "DQA.ALERT.");
    errorIs(rc);
    free(r);
    return DQA_API_FAILED;
  }
  *out = r;
  return 0;
}

// Frees the handle and clears the caller's pointer even when the road cannot unsubscribe; the
// error is only returned.
int DQA_UnsubscribeToAlerts(DQA_SubHandle** ref) {
  if (!ref || !*ref) {
    NoxOutput.Err("Error, a NULL DQA sub handle received as a function arg.\n");
    return DQA_BAD_ARGUMENT;
  }
  DQA_SubHandle* r = *ref;
  *ref = nullptr;
  int result = 0;
  int rc = st().road->unsubscribe(r->handle);
  if (rc != 0) {
    NoxOutput.Err("Nox_Unsubscribe Error: %s (error %d)\n", st().road->errstr(rc), rc);
    result = DQA_API_FAILED;
  }
  free(r);
  return result;
}

// An empty host or application means no filter on that name. With `channels` given, two
// subscriptions feed the same handle, so the callback can hear from both.
int DQA_SubscribeToHeartbeats2(NoxChannels* channels, DQA_SubHandle** out, const char* application,
                               const char* host, DQACallback callback, void* closure) {
  if (!out) return DQA_BAD_ARGUMENT;
  *out = nullptr;
  if (!application) {
    NoxOutput.Err("Error, application arg received is NULL.\n");
    return DQA_BAD_ARGUMENT;
  }
  if (strlen(application) > static_cast<size_t>(DQA_NAME_MAX)) {
    NoxOutput.Err("%s%d\n", "Error, DQA application name is longer that max of: ", DQA_NAME_MAX);
    return DQA_BAD_ARGUMENT;
  }
  if (!host) {
    NoxOutput.Err("Error, host arg received is NULL.\n");
    return DQA_BAD_ARGUMENT;
  }
  if (strlen(host) > static_cast<size_t>(DQA_NAME_MAX)) {
    NoxOutput.Err("%s%d\n", "Error, DQA host name is longer that max of: ", DQA_NAME_MAX);
    return DQA_BAD_ARGUMENT;
  }
  if (!callback) {
    NoxOutput.Err("Error, callback arg received is NULL.\n");
    return DQA_BAD_ARGUMENT;
  }
  char upper[41];
  snprintf(upper, sizeof upper, "%s", host);
  // Publishers send their host name in upper case, and the comparison on receipt is exact.
  for (char* p = upper; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  char subject[64];
  dqa_heartbeat_subject(application, upper, subject, sizeof subject);
  auto* r = static_cast<DQA_SubHandle*>(calloc(1, sizeof(DQA_SubHandle)));
  if (!r) {
    NoxOutput.Err("Error, malloc of %d bytes failed for subscription structure.\n",
                  static_cast<int>(sizeof(DQA_SubHandle)));
    return DQA_NO_MEMORY;
  }
  r->callback = callback;
  r->closure = closure;
  r->channels = channels;
  snprintf(r->host, sizeof r->host, "%s", upper);
  snprintf(r->application, sizeof r->application, "%s", application);
  const DqaRoad* road = st().road;
  int rc = road->subscribe(&r->handle, subject, dataToHeartbeat, r);
  if (rc == 0 && channels) {
    // The second subscription, under the given multiplexer; when it cannot
    // be made the first is cancelled too, so nothing is left behind.
    NoxChannels* previous = chan_ToggleNoxChannels(channels);
    rc = road->subscribe(&r->second, subject, dataToHeartbeat, r);
    chan_ToggleNoxChannels(previous);
    if (rc != 0) road->unsubscribe(r->handle);
  }
  if (rc != 0) {
    NoxOutput.Err("Nox_Subscribe error occurred for subject: %s\n", subject);
    errorIs(rc);
    free(r);
    return DQA_API_FAILED;
  }
  *out = r;
  return 0;
}

int DQA_SubscribeToHeartbeats(DQA_SubHandle** out, const char* application, const char* host,
                              DQACallback callback, void* closure) {
  return DQA_SubscribeToHeartbeats2(nullptr, out, application, host, callback, closure);
}

// Cancels both subscriptions before freeing the handle they share. The second is tried even when
// the first fails, and the first error is the one returned.
int DQA_UnsubscribeToHeartbeats(DQA_SubHandle** ref) {
  if (!ref) return DQA_BAD_ARGUMENT;
  DQA_SubHandle* r = *ref;
  *ref = nullptr;
  if (!r) {
    NoxOutput.Err("Error, subscription handle arg received is NULL.\n");
    return DQA_BAD_ARGUMENT;
  }
  const DqaRoad* road = st().road;
  int rc = road->unsubscribe(r->handle);
  if (r->second) {
    // The second subscription was made under this multiplexer, so it is cancelled under it too.
    NoxChannels* previous = chan_ToggleNoxChannels(r->channels);
    int rc2 = road->unsubscribe(r->second);
    chan_ToggleNoxChannels(previous);
    if (rc == 0) rc = rc2;
  }
  free(r);
  if (rc != 0) {
    NoxOutput.Err("Nox_Unsubscribe Error: %s (error %d)\n", road->errstr(rc), rc);
    return DQA_API_FAILED;
  }
  return 0;
}

void DQA_RegisterMonitorStatusCb(DQAMonitorStatusCb callback) { st().statusCb = callback; }

// Kind 0 is an alert and kind 1 a heartbeat. The getters check the kind because the two layouts
// differ, and answer null or -1 for the wrong one.
void* DQAMsg_GetClosure(const DQAMsg* m) {
  return m && (m->kind == 0 || m->kind == 1) ? m->closure : nullptr;
}

int DQAMsg_GetHeartbeatInterval(const DQAMsg* m) {
  return m && m->kind == 1 ? loadBe16(m->data + 4) : -1;
}

// Points into the received data, not to a copy, so a callback that wants to keep the text must
// copy it.
const char* DQAMsg_GetHeartbeatMessage(const DQAMsg* m) {
  return m && m->kind == 1 ? reinterpret_cast<const char*>(m->data + DQA_HB_HEADER) : nullptr;
}

const char* DQAMsg_GetService(const DQAMsg* m) { return m && m->kind == 1 ? m->service : nullptr; }

const char* DQAMsg_GetHost(const DQAMsg* m) { return m && m->kind == 1 ? m->host : nullptr; }

const char* DQAMsg_GetAlertSubject(const DQAMsg* m) {
  return m && m->kind == 0 ? reinterpret_cast<const char*>(m->data + 6) : nullptr;
}

// The 16 bits are read as signed, so 0xFFFF comes back as -1. That is also the answer for a
// message that is no alert.
int DQAMsg_GetAlertStatus(const DQAMsg* m) {
  return m && m->kind == 0 ? static_cast<int16_t>(loadBe16(m->data + 4)) : -1;
}

// Repeated calls return 0 without subscribing again.
int Nox_dqa_enable(void) {
  DqaState& s = st();
  if (s.enabled) return 0;
  s.enabled = true;
  int rc = DQA_SubscribeToAlerts(&s.alertSub, dqa_alert_callback, nullptr);
  if (rc != 0) NoxOutput.Err("NOX_dqa: Error on DQA_SubscribeToAlerts.\n");
  return rc;
}

// The empty host lets heartbeats of "CMON" from any host reach receive_cmon_hb.
int nox_dqa_check_cmon(void) {
  DqaState& s = st();
  int rc = DQA_SubscribeToHeartbeats2(nullptr, &s.hbSub, "CMON", "", receive_cmon_hb, nullptr);
  if (rc != 0) NoxOutput.Err("NOX_dqa: DQA Subscribe error %x\n", rc);
  return rc;
}

// Starts the check without waiting for a first heartbeat, which would otherwise arm it.
void expect_cmon_hb(void) { armCmon(); }

}  // extern "C"

// Null brings back the built-in road. Switch only while no session or subscription is open,
// because a handle made by one road would otherwise be passed to another.
void dqa_set_road(const DqaRoad* road) { st().road = road ? road : &msaRoad; }

// Cuts the name at its first dot and makes it upper case, so "alpha.lan" becomes "ALPHA". Null
// makes localHost ask the system again. Sessions already created keep the name they were packed
// with.
void dqa_set_hostname(const char* host) {
  DqaState& s = st();
  if (!host) {
    s.hostSet = false;
    return;
  }
  snprintf(s.host, sizeof s.host, "%s", host);
  char* dot = strchr(s.host, '.');
  if (dot) *dot = 0;
  for (char* p = s.host; *p; ++p)
    if (isalpha(static_cast<unsigned char>(*p))) *p = static_cast<char>(toupper(*p));
  s.hostSet = true;
}

// The application is cut to 8 characters and the host to 7: "INVENTORY" on "HOSTNAME1" gives
// "DQA.HB.INVENTOR.HOSTNAM". Different names can therefore share a subject.
void dqa_heartbeat_subject(const char* application, const char* host, char* out, int size) {
  char app[9], h[8];
  snprintf(app, sizeof app, "%s", application ? application : "");
  snprintf(h, sizeof h, "%s", host ? host : "");
  snprintf(out, static_cast<size_t>(size), "%s%s%s.%s", "DQA.", "HB.", app, h);
}

// The shortest alert is 7 bytes, the 6-byte header and the terminator of an empty subject. The
// DQAMsg is on the stack and must not be used after the callback returns.
void dqa_receive_alert(const void* data, int length, DQA_SubHandle* r) {
  auto* p = static_cast<const unsigned char*>(data);
  if (!r || !p || !checkHeader(p, length)) return;
  if (length < 7 || !terminated(p, length, 6)) {
    NoxOutput.Err("Error, DQA alert of %d bytes has no subject.\n", length);
    return;
  }
  DQAMsg m;
  memset(&m, 0, sizeof m);
  m.kind = 0;
  m.closure = r->closure;
  m.data = p;
  m.length = length;
  r->callback(&m);
}

void dqa_receive_heartbeat(const void* data, int length, DQA_SubHandle* r) {
  auto* p = static_cast<const unsigned char*>(data);
  if (!r || !p || !checkHeader(p, length)) return;
  if (length < DQA_HB_HEADER + 1 || !terminated(p, length, DQA_HB_HEADER)) {
    NoxOutput.Err("Error, DQA heartbeat of %d bytes is too short.\n", length);
    return;
  }
  DQAMsg m;
  memset(&m, 0, sizeof m);
  memcpy(m.service, p + 6, 40);
  memcpy(m.host, p + 46, 40);
  // The subject holds shortened names, so the full names from the message decide whether this
  // heartbeat was asked for. A mismatch is dropped without a message.
  if (r->host[0] && strcmp(m.host, r->host) != 0) return;
  if (r->application[0] && strcmp(m.service, r->application) != 0) return;
  m.kind = 1;
  m.closure = r->closure;
  m.data = p;
  m.length = length;
  r->callback(&m);
}

// Makes a handle without any subscription, so that the receive functions can be called directly.
// The host is taken as given, not turned to upper case.
DQA_SubHandle* dqa_record_for_fuzzing(const char* application, const char* host,
                                      DQACallback callback) {
  auto* r = static_cast<DQA_SubHandle*>(calloc(1, sizeof(DQA_SubHandle)));
  if (!r) return nullptr;
  r->callback = callback;
  snprintf(r->host, sizeof r->host, "%s", host ? host : "");
  snprintf(r->application, sizeof r->application, "%s", application ? application : "");
  return r;
}

// Returns a copy of the monitor's values, with the timer shown only as 1 for armed or 0.
DqaCmonView dqa_cmon_view() {
  DqaState& s = st();
  return {s.cmonTimeout,    s.cmonRefresh,       s.cmonAlive,
          s.firstHeartbeat, s.cmonTimer ? 1 : 0, s.checksRun};
}

// Subscriptions and timer are released first, while the state still holds their handles and the
// road that made them. The assignment then restores the defaults in the same object, so references
// from st() stay valid.
void dqa_reset_for_tests() {
  DqaState& s = st();
  if (s.alertSub) DQA_UnsubscribeToAlerts(&s.alertSub);
  if (s.hbSub) DQA_UnsubscribeToHeartbeats(&s.hbSub);
  if (s.cmonTimer) evm_RemoveTimer(s.cmonTimer);
  s = DqaState();
  expect_cmon = 0;
}

}  // namespace nox
}  // namespace qmx
