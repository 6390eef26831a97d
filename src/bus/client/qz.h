// The bus client library: self-describing bus messages, encoded subjects,
// sessions that join the bus through a local bus daemon, listening, sending,
// requests, advisories, timers and I/O events on a pluggable event manager,
// and synchronous sessions.
//
// Plain functions over plain records. Every function returns an int code, 0
// for success; the codes of each family have fixed texts (qz_ErrorText,
// qzmsg_ErrorText, qzevm_ErrorText, _qz_ipqErrorText). Nothing throws.
//
// Threads: a session and all of its callbacks belong to the one thread that
// runs its event manager (or calls qz_NextMessage). Callbacks may re-enter the
// library, including qz_Term on their own session.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- codes -------------------------------------------------------------------

// Session codes (qz_ErrorText).
enum {
  QZ_OK = 0,
  QZ_INIT_FAILED = 1,
  QZ_BAD_SESSION = 2,
  QZ_BAD_ARGUMENT = 3,
  QZ_VERSION_MISMATCH = 4,
  QZ_NO_SERVICE = 16,
  QZ_NO_NETWORK = 17,
  QZ_NO_DAEMON = 18,
  QZ_NO_MEMORY = 20,
  QZ_BAD_SUBJECT = 21,
  QZ_NOT_CONNECTED = 22,
  QZ_BAD_LISTEN_ID = 23,
  QZ_NOT_PERMITTED = 27
};

// Message codes (qzmsg_ErrorText).
enum {
  QZMSG_NOT_INITIALIZED = 1,
  QZMSG_BAD_SESSION = 2,
  QZMSG_BAD_ARGUMENT = 3,
  QZMSG_VERSION = 4,
  QZMSG_NO_ROOM = 8,
  QZMSG_BAD_NAME = 9,
  QZMSG_BAD_DATA = 10,
  QZMSG_NOT_FOUND = 11
};

// Event-manager codes (qzevm_ErrorText).
enum {
  QZEVM_INIT_FAILED = 1,
  QZEVM_BAD_ID = 2,
  QZEVM_BAD_SOURCE = 3,
  QZEVM_BAD_CONDITION = 4,
  QZEVM_BAD_CALLBACK = 5,
  QZEVM_BAD_SIGNAL = 6,
  QZEVM_BAD_INTERVAL = 7,
  QZEVM_RESOURCES = 8,
  QZEVM_UNSUPPORTED = 9,
  QZEVM_NOT_INITIALIZED = 10,
  QZEVM_SYNCHRONOUS = 11
};

// ---- message format -----------------------------------------------------------

// Field type codes.
typedef enum {
  QZMSG_BADDATA = 0,
  QZMSG_MSG = 1,
  QZMSG_SUBJECT = 2,
  QZMSG_DATETIME = 3,
  QZMSG_OPAQUE = 7,
  QZMSG_STRING = 8,
  QZMSG_BOOLEAN = 9,
  QZMSG_IPDATA = 10,
  QZMSG_INT = 11,
  QZMSG_UINT = 12,
  QZMSG_REAL = 13,
  QZMSG_NONE = 22,
  QZMSG_ENCRYPTED = 32
} qzmsg_Type;

#define QZMSG_MAGIC 0x9955eeaaU
#define QZMSG_CRYPT_MAGIC 0x9955eebbU
#define QZMSG_HEADER_SIZE 8
#define QZMSG_MAX_NAME 100  // name bytes, NUL included
#define QZMSG_LOCAL_FORM_SIZE 12

typedef struct qz_Session* qz_SessionHandle;

// An area into which the readers place host-order values (at least 12
// bytes). Values read through an area stay valid until the next read through
// the same area.
typedef struct {
  void* area;
  uint32_t capacity;
} qzmsg_LocalArea;

// Walk callback: (session, name or null, type, size, data, closure); nonzero
// stops the walk.
typedef int (*qzmsg_WalkCallback)(qz_SessionHandle session, const char* name, int type,
                                  uint32_t size, const void* data, void* closure);
// Cipher routine: returns the cipher bytes written at `out` (room bytes at
// most), 0 for failure.
typedef uint32_t (*qzmsg_CipherProc)(qz_SessionHandle session, const void* plain,
                                     uint32_t plainSize, void* out, uint32_t room, void* closure);
// Decipher routine: returns the plain bytes written, 0 for failure.
typedef uint32_t (*qzmsg_DecipherProc)(qz_SessionHandle session, const void* cipher,
                                       uint32_t cipherSize, void* out, uint32_t capacity,
                                       void* closure);

int qzmsg_Init(qz_SessionHandle session, void* buffer, uint32_t capacity);
int qzmsg_Length(qz_SessionHandle session, const void* message, uint32_t* size);
int qzmsg_Append(qz_SessionHandle session, void* message, uint32_t capacity, const char* name,
                 int type, uint32_t size, const void* data);
int qzmsg_FindField(const void* message, const char* name, int* type, uint32_t* size,
                    const void** data);
int qzmsg_GetField(void* area, const void* message, const char* name, int* type, uint32_t* size,
                   const void** data);
int qzmsg_Get(qz_SessionHandle session, const void* message, const char* name, int* type,
              uint32_t* size, const void** data);
int qzmsg_GetConv(qz_SessionHandle session, const void* message, const char* name, int wantType,
                  uint32_t wantSize, void* out);
int qzmsg_IterateFields(qz_SessionHandle session, const void* message, const char* name,
                        qzmsg_WalkCallback callback, void* closure, int* lastResult);
int qzmsg_Apply(qz_SessionHandle session, const void* message, const char* name,
                qzmsg_WalkCallback callback, void* closure, int* lastResult);
int qzmsg_Print(qz_SessionHandle session, const void* message, FILE* stream);
int qzmsg_PrintItem(qz_SessionHandle session, int type, uint32_t size, const void* data,
                    FILE* stream);
int qzmsg_PrintCallback(qz_SessionHandle session, const char* name, int type, uint32_t size,
                        const void* data, void* stream);
int qzmsg_Encrypt(qz_SessionHandle session, void* out, uint32_t capacity, int type, uint32_t size,
                  const void* data, qzmsg_CipherProc cipher, void* closure);
int qzmsg_Decrypt(qz_SessionHandle session, const void* envelope, int* type, uint32_t* size,
                  void* out, uint32_t capacity, qzmsg_DecipherProc decipher, void* closure);
int qzmsg_CryptLength(qz_SessionHandle session, const void* envelope, uint32_t* size);
const char* qzmsg_ErrorText(qz_SessionHandle session, int code);
const char* qzadv_ErrorText(qz_SessionHandle session, int code);

// Field value conversion.
int qzmsg_Conv(qz_SessionHandle session, int dstType, uint32_t dstSize, void* dst, int srcType,
               uint32_t srcSize, const void* src);
int qzmsg_DatetimeFromTime_t(qz_SessionHandle session, int type, uint32_t size, void* datetime,
                             const time_t* seconds);
int qzmsg_DatetimeToTime_t(qz_SessionHandle session, int type, uint32_t size, const void* datetime,
                           time_t* seconds);

// ---- byte order -----------------------------------------------------------------

void qz_ntoh_f32(void* p);
void qz_hton_f32(void* p);
void qz_ntoh_f64(void* p);
void qz_hton_f64(void* p);
void qz_decode_i16(const void* src, void* dst);
void qz_decode_i32(const void* src, void* dst);
void qz_decode_i64(const void* src, void* dst);
void qz_encode_i16(void* dst, const void* src);
void qz_encode_i32(void* dst, const void* src);
void qz_encode_i64(void* dst, const void* src);
void qz_decode_f32(const void* src, void* dst);
void qz_decode_f64(const void* src, void* dst);
void qz_encode_f32(void* dst, const void* src);
void qz_encode_f64(void* dst, const void* src);
void qz_decode_ipport(const void* src, void* dst);
void qz_encode_ipport(void* dst, const void* src);
void qz_decode_ipaddr(const void* src, void* dst);
void qz_encode_ipaddr(void* dst, const void* src);
int16_t qz_get_i16(const void* p);
uint16_t qz_get_u16(const void* p);
int32_t qz_get_i32(const void* p);
uint32_t qz_get_u32(const void* p);
uint16_t qz_get_ipport(const void* p);
uint32_t qz_get_ipaddr(const void* p);
void qz_set_i16(void* p, int32_t v);
void qz_set_u16(void* p, uint32_t v);
void qz_set_i32(void* p, int32_t v);
void qz_set_u32(void* p, uint32_t v);
void qz_set_ipport(void* p, uint16_t v);
void qz_set_ipaddr(void* p, uint32_t v);

// ---- event manager ---------------------------------------------------------------

// Event kinds passed to callbacks.
enum { QZEVM_IO = 1, QZEVM_TIMER = 2, QZEVM_SIGNAL = 3 };
// I/O conditions.
enum { QZEVM_READ = 1, QZEVM_WRITE = 2, QZEVM_EXCEPTION = 4 };

// The event manager handle is opaque to the library; it is the first argument
// of each of the nine operations.
typedef struct qzevm_Manager qzevm_Manager;
typedef void* qzevm_LowId;  // an id of the manager's own
typedef struct qzevm_EventRec* qzevm_EventId;

// Callback of both levels: (first argument, closure, kind, id).
typedef void (*qzevm_Callback)(void* first, void* closure, int kind, void* id);

// The nine operations of an event manager.
typedef struct {
  int (*mainLoop)(qzevm_Manager* manager);
  int (*exitLoop)(qzevm_Manager* manager);
  int (*addTimer)(qzevm_Manager* manager, qzevm_LowId* id, uint32_t ms, qzevm_Callback cb,
                  void* closure);
  int (*resetTimer)(qzevm_Manager* manager, qzevm_LowId id, uint32_t ms);
  int (*removeTimer)(qzevm_Manager* manager, qzevm_LowId id);
  int (*addIo)(qzevm_Manager* manager, qzevm_LowId* id, int fd, int condition, qzevm_Callback cb,
               void* closure);
  int (*removeIo)(qzevm_Manager* manager, qzevm_LowId id);
  int (*addSignal)(qzevm_Manager* manager, qzevm_LowId* id, int sig, qzevm_Callback cb,
                   void* closure);
  int (*removeSignal)(qzevm_Manager* manager, qzevm_LowId id);
} qzevm_Ops;

// The host-loop bridge: the nine operations installed on every session that
// qz_InitSession creates, and the maker and destroyer of its handles that
// qz_InitCst uses. The bus sessions layer registers it; null unregisters.
typedef struct {
  qzevm_Ops ops;
  int (*makeCst)(qzevm_Manager** out, void* noxSession);
  void (*destroy)(qzevm_Manager* manager);
} qzevm_Bridge;
void qzevm_RegisterBridge(const qzevm_Bridge* bridge);

int qzevm_AddTimer(qz_SessionHandle session, qzevm_EventId* id, uint32_t ms, qzevm_Callback cb,
                   void* closure);
int qzevm_AddRepeatingTimer(qz_SessionHandle session, qzevm_EventId* id, uint32_t ms,
                            qzevm_Callback cb, void* closure);
int qzevm_ResetTimer(qz_SessionHandle session, qzevm_EventId id, uint32_t ms);
int qzevm_RemoveTimer(qz_SessionHandle session, qzevm_EventId id);
int qzevm_AddIo(qz_SessionHandle session, qzevm_EventId* id, int fd, int condition,
                qzevm_Callback cb, void* closure);
int qzevm_RemoveIo(qz_SessionHandle session, qzevm_EventId id);
int qzevm_AddSignal(qz_SessionHandle session, qzevm_EventId* id, int sig, qzevm_Callback cb,
                    void* closure);
int qzevm_RemoveSignal(qz_SessionHandle session, qzevm_EventId id);
const char* qzevm_ErrorText(qz_SessionHandle session, int code);

// ---- sessions -----------------------------------------------------------------------

extern const int libqz_version_major;
extern const int libqz_version_minor;
extern const int libqz_version_update;
extern const char libqz_version[];
extern const char libqz_banner[];

// Creates a session on `manager` with the registered bridge's operations (3
// for a null manager, 1 when no bridge is registered). Service, network and
// daemon may be null; a null or empty daemon is "tcp:7500", "-" is no daemon.
int qz_InitSession(qz_SessionHandle* out, qzevm_Manager* manager, const char* service,
                   const char* network, const char* daemon);
int qz_InitEvm(qz_SessionHandle* out, qzevm_Manager* manager, const char* service,
               const char* network, const char* daemon);
// The same on an event manager of the caller's own with its operations.
int qz_InitSessionOps(qz_SessionHandle* out, qzevm_Manager* manager, const qzevm_Ops* ops,
                      const char* service, const char* network, const char* daemon);
// A session on the information-bus session `noxSession` through the bridge.
int qz_InitCst(qz_SessionHandle* out, void* noxSession, const char* service, const char* network,
               const char* daemon);
// A synchronous session (no event manager), driven by qz_NextMessage.
int qz_InitSync(qz_SessionHandle* out, const char* service, const char* network,
                const char* daemon);
// Waits up to limitMs for a message to begin and delivers it. A message that
// has begun is read to its end in the same call; a daemon that stops inside
// one for the handshake time (qz_SetLinkTimes) is lost: 22, with the
// disconnect advisory delivered.
int qz_NextMessage(qz_SessionHandle session, uint32_t limitMs);

// Ending a session, in two stages. qz_TermSession makes the session unusable
// (no link, no events; every later call on it but qz_TermComplete and qz_Term
// is refused with 2) and keeps it allocated; qz_TermComplete frees it.
// qz_Term does both. Asked for inside one of the session's callbacks, the
// freeing waits until that callback's delivery or dispatch returns.
int qz_TermSession(qz_SessionHandle session);
int qz_TermComplete(qz_SessionHandle session);
int qz_Term(qz_SessionHandle session);
const char* qz_ErrorText(qz_SessionHandle session, int code);

// Listening and sending (subjects as dotted text). A listen id (like a hook
// or event id) belongs to the session that made it: given to another
// session it is refused.
typedef struct qz_ListenRec* qz_ListenId;
typedef void (*qz_ListenCallback)(qz_SessionHandle session, const void* subject, const void* reply,
                                  int type, uint32_t size, const void* data, void* closure);
int qz_ListenInbox(qz_SessionHandle session, qz_ListenId* id, char* inbox, uint32_t inboxSize,
                   qz_ListenCallback cb, void* closure);
int qz_ListenSubject(qz_SessionHandle session, qz_ListenId* id, const char* subject,
                     qz_ListenCallback cb, void* closure);
int qz_Close(qz_SessionHandle session, qz_ListenId id);
int qz_Send(qz_SessionHandle session, const char* subject, int type, uint32_t size,
            const void* data);
int qz_SendWithReply(qz_SessionHandle session, const char* subject, const char* reply, int type,
                     uint32_t size, const void* data);
int qz_Rpc(qz_SessionHandle session, qz_ListenId* id, const char* subject, int type, uint32_t size,
           const void* data, qz_ListenCallback cb, void* closure);
int qz_SendWithinSession(qz_SessionHandle session, const char* subject, const char* reply, int type,
                         uint32_t size, const void* data);
int qz_InboxToRealSubject(qz_SessionHandle session, const unsigned char* inbox, unsigned char* buf,
                          int capacity);

// Hooks.
typedef struct qz_HookRec* qz_HookId;
struct qzmb;
typedef int (*qz_HookCallback)(qz_SessionHandle session, struct qzmb* buffer, void* closure);
int qz_AddBeforeSendHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb, void* closure);
int qz_AddBeforeDeliveryHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb, void* closure);
int qz_AddBeforeListenStartHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb,
                                void* closure);
int qz_AddDaemonDisconnectHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb,
                               void* closure);
int qz_AddDaemonReconnectHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb, void* closure);
int qz_AddBeforeSessionEndHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb,
                               void* closure);
int qz_AddSessionEndHook(qz_SessionHandle s, qz_HookId* id, qz_HookCallback cb, void* closure);
int qz_RemoveHook(qz_SessionHandle session, qz_HookId id);

// Session data: named pointers of the session.
int qz_SetSessionData(qz_SessionHandle session, const char* name, void* value);
int qz_GetSessionData(qz_SessionHandle session, const char* name, void** value);

// Advisories.
int qzadv_Init(qz_SessionHandle session, void* buffer, uint32_t size, const char* cls,
               const char* source, const char* name, const char* desc);
int qzadv_InitPrivate(qz_SessionHandle session, void* buffer, uint32_t size, const char* cls,
                      const char* source, const char* name, const char* desc);
int qzadv_InitPrivateSubj(qz_SessionHandle session, void* buffer, uint32_t size, const char* cls,
                          const char* source, const char* name, const char* desc,
                          unsigned char* subject, int subjectCapacity);
int qzadv_SendPrivate(qz_SessionHandle session, const char* subject, const void* message);
int qzadv_Send(qz_SessionHandle session, const char* subject, const void* message);
int qzadv_Get(qz_SessionHandle session, const void* message, const char** cls, const char** source,
              const char** name, const char** desc);

// Process-wide settings of the daemon link. Times in milliseconds; 0 keeps
// the current value. handshakeMs bounds the whole wait for the init response
// (its last byte included), for a record, and for the rest of a message that
// qz_NextMessage has begun to read; goodbyeMs bounds the last writes of a
// session's graceful end and then the wait for the daemon's close after its
// goodbye; retryPauseMs is the pause between connect attempts.
// On a session with an event manager a message that stops partway for a
// whole keep-alive interval (one to two minutes) ends the link as a lost
// daemon: the disconnect advisory, then the reconnect.
void qz_SetLinkTimes(uint32_t handshakeMs, uint32_t goodbyeMs, uint32_t retryPauseMs);
// A check that a connect to the daemon asks, on the connecting thread,
// between its attempts and while it waits for the daemon's records or init
// response (at least every 100 ms): non-zero gives the connect up at once,
// failed as one that found no daemon. Null: none. One for the process; the
// check says 0 on threads it does not know. The reconnects that a session's
// timer runs after a lost daemon ask it too: one it gives up (or finds the
// check saying so before it starts) is tried again a quarter of a second
// later instead of after the usual fifteen. So does a session's graceful end
// (qz_Term, qz_TermSession) on the thread that ends it, from 100 ms after it
// began, in its last writes and in its wait for the daemon's close: a daemon
// that reads has the goodbye and closes within them, one that stopped
// reading holds the thread no longer than that.
void qz_SetConnectCancel(int (*check)(void));
// A descriptor, asked on the connecting thread, that turns readable when the
// cancel check may have come to say non-zero (-1: none on this thread): the
// connect's waits and pauses watch it beside the daemon's socket, so a
// connect under way gives way as soon as it is cancelled rather than at the
// next check. Never read or closed here. Null: none. One for the process.
void qz_SetConnectWake(int (*wakeFd)(void));
// Called on the connecting thread after each connect attempt that found no
// daemon, with the number of attempts in a round and the pause between
// them: non-zero ends the connect there, failed as one that found no
// daemon, so a caller can report the daemon missing and make the round's
// later attempts itself. Null: none. One for the process.
void qz_SetConnectAttemptFailed(int (*note)(int attemptsPerRound, uint32_t pauseMs));
// The daemon program started when no local daemon answers ("qzd", looked up
// through PATH); null restores it.
void qz_SetDaemonProgram(const char* path);

#ifdef __cplusplus
}
#endif
