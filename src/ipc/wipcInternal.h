// Records and helpers shared by the sources of the WIPC 4.7 layer. Callers of
// the library include wipc.h only; tests and fuzz targets may include this.
#pragma once

#include <errno.h>
#include <stdarg.h>

#include <atomic>

#include "foundation/Plat/AcceptPause.h"
#include "foundation/Plat/ByteOrder.h"
#include "ipc/wipc.h"

// The layer's own helpers (queues, locks, byte order, option checks, the
// pure parsers and test hooks: names the WIPC interface does not have) live
// in qmx::ipc and are called as ipc::<name>, so they read apart from the
// library's calls and stay out of the host process's global names.
namespace qmx {
namespace ipc {}
}  // namespace qmx
namespace ipc = qmx::ipc;

// ---------------------------------------------------------------------------
// Protocol versions and constants

struct wipcVersion {
  uint32_t connVersion;
  uint32_t ipcVersion;
  uint16_t headerSize;
  uint16_t trailerSize;
};

extern wipcVersion wipc3XXVer;
extern wipcVersion wipc451Ver;
extern wipcVersion wipc46Ver;
extern wipcVersion wipc461Ver;
extern wipcVersion wipc47Ver;

enum {
  ipc451Connack = 2,
  ipc451Connnak = 3,
  ipc451Data = 4,
  ipcZero = 0,
  ipc46Connack = 2,
  ipc46Connnak = 3,
  ipc46Data = 4,
  ipc47CompData = 5,
};

// Largest frame length a 16-bit length field can carry.
enum { WIPC_MAX_FRAME16 = 65535 };
// The server side reserves this much beyond the payload for every frame.
enum { WIPC_SERVER_FRAME_EXTRA = 10 };
// Every acknowledgement is read with one read of at most this many bytes.
enum { WIPC_ACK_READ_MAX = 1213 };
// Payloads below this size are never compressed.
enum { WIPC_COMPRESS_MIN = 30 };

struct wipcCompression {
  uint8_t byteIndex;
  uint8_t mask;
  uint8_t type;
};
extern const wipcCompression wipccompressions[2];
namespace qmx {
namespace ipc {
extern uint8_t compressionBitmap;
}  // namespace ipc
}  // namespace qmx
using qmx::ipc::compressionBitmap;

// Session states.
enum {
  wipcStateIdle = 0,
  wipcStateReadRequest = 1,
  wipcStateSendAck = 2,
  wipcStateActive = 3,
  wipcStateConnecting = 4,
  wipcStateWaitAck = 6,
  wipcStateHttpHeader = 7,
  wipcStateHttpId = 8,
  wipcStateHttpFinish = 9,
  wipcStateHttpWaitAck = 10,
  wipcStateTransportInit = 11,
};

// Core status bits.
enum { WIPC_ST_BUSY = 0x01, WIPC_ST_CLOSED = 0x02, WIPC_ST_SHUTDOWN = 0x04 };

// Core mode bits.
enum {
  WIPC_MODE_BLOCKING = 0x01,
  WIPC_MODE_NODELAY = 0x02,
  WIPC_MODE_HTTP = 0x08,
  WIPC_MODE_COMPRESS = 0x10,
  WIPC_MODE_CLIENT = 0x20,
};

// Server core mode bits.
enum {
  WIPC_SMODE_BLOCKING_LISTEN = 0x01,
  WIPC_SMODE_BLOCKING_SESSIONS = 0x02,
  WIPC_SMODE_NODELAY = 0x04,
  WIPC_SMODE_HTTP = 0x08,
  WIPC_SMODE_SSL = 0x10,
};

// Debug flag bits.
enum {
  WIPC_DBG_IN = 0x01,
  WIPC_DBG_OUT = 0x02,
  WIPC_DBG_COMPRESSED = 0x04,
  WIPC_DBG_CONN = 0x08,
};

// ---------------------------------------------------------------------------
// Records

struct wipcTransient {
  int socket;
  uint8_t* data;
  int length;
  int spare;
  wipcTransHandle transHandle;
};

struct wipcCallbackEntry;
struct wipcCallbackTable;

struct wipcIntSession {
  wipcLink link;
  pthread_mutex_t* lock;
  int socket;
  int pendingSocket;
  wipcIntServer* server;
  uint8_t state;
  uint8_t status;
  uint8_t mode;
  uint8_t spare;
  uint32_t debugFlags;
  wipcQueueHead refs;
  int bufferSize;
  int maxMsgSize;
  wipcBuffer* inputBuffer;
  wipcBuffer* inputView;
  int readOffset;
  int readSize;
  wipcBufferPool* outputPool;
  wipcQueueHead outputQueue;
  int queuedBytes;
  int ackParam;
  const wipcVersion* version;
  uint32_t httpId1;
  uint32_t httpId2;
  wipcBuffer* decompBuffer;
  char* host;
  char* service;
  char* httpPath;
  wipcTransient* transient;
  wipcCallbackTable* callbacks;
  uint16_t compType;
  void* decompContext;
  const wipcCompFuncs* decompFuncs;
  uint16_t srvCompType;
  void* compContext;
  const wipcCompFuncs* compFuncs;
  int spare2;
  wipcTransHandle transHandle;
  const wipcTransFuncs* transFuncs;
  // Address an accepted session's peer connected from: the only address a
  // connect-back may go to.
  in_addr_t peerAddress;
};

struct wipcIntServer {
  wipcLink link;
  int socket;
  pthread_mutex_t* lock;
  wipcBufferPool* sharedPool;
  char* serviceName;
  int port;
  int numGuarOutputBufs;
  int numOutputBufs;
  int ackParam;
  int bufferSize;
  int maxMsgSize;
  int outputBytes;
  int numInputBufs;
  int compType;
  int compLevel;
  wipcQueueHead refs;
  int mode;
  void* sslContext;
  // Out of descriptors the listening socket is left alone for a pause at a
  // time; the failed tries of a shortage that ended wait here to be told.
  qmx::support::AcceptPause acceptPause;
  unsigned long acceptShortageEnded;
  // Told the start and the end of each shortage in a line (null: nobody).
  wipcShortageReport shortageReport;
  void* shortageClosure;
};

// ---------------------------------------------------------------------------
// Global state

extern pthread_mutex_t wipcMutex;
extern std::atomic<wipcDumpFunc> wipcDumpInFunc;
extern std::atomic<wipcDumpFunc> wipcDumpOutFunc;
extern std::atomic<wipcDumpTextFn> wipcDumpTextFunc;
extern std::atomic<int32_t> wipc_high_water;

// The layer's unprefixed globals, inside the library's namespace.
namespace qmx {
namespace ipc {
extern wipcBufferPool* gblInputBufs;
extern wipcQueueHead freeServerList, freeUserServerList, freeSessionList, freeUserSessionList;
extern wipcQueueHead activeServerList, activeSessionList;
extern wipcTransFuncs transFuncs[2];
extern wipcCompFuncs compressFuncs[2];
extern wipcSslServerFuncs serverTransFuncs;
extern int protocolNumber;
}  // namespace ipc
}  // namespace qmx
using qmx::ipc::activeServerList;
using qmx::ipc::activeSessionList;
using qmx::ipc::compressFuncs;
using qmx::ipc::freeServerList;
using qmx::ipc::freeSessionList;
using qmx::ipc::freeUserServerList;
using qmx::ipc::freeUserSessionList;
using qmx::ipc::gblInputBufs;
using qmx::ipc::protocolNumber;
using qmx::ipc::serverTransFuncs;
using qmx::ipc::transFuncs;

// ---------------------------------------------------------------------------
// Queues (intrusive, link at offset 0 of each element)

namespace qmx {
namespace ipc {
void wipcQInit(wipcQueueHead* head);
void wipcQInsert(wipcQueueHead* head, void* element);
void wipcQRemove(void* element);
void* wipcQTakeHead(wipcQueueHead* head);
void* wipcQTakeTail(wipcQueueHead* head);
inline bool wipcQEmpty(const wipcQueueHead* head) { return head->link.next == &head->link; }
inline void* wipcQFirst(wipcQueueHead* head) {
  return head->link.next == &head->link ? nullptr : head->link.next;
}
inline void* wipcQNext(wipcQueueHead* head, void* element) {
  wipcLink* n = static_cast<wipcLink*>(element)->next;
  return n == &head->link ? nullptr : n;
}
inline void* wipcQLast(wipcQueueHead* head) {
  return head->link.prev == &head->link ? nullptr : head->link.prev;
}
inline bool wipcQLinked(const void* element) {
  return static_cast<const wipcLink*>(element)->next != nullptr;
}

// Ignores a signal through the foundation's signal service; 1 or 0.
int wipcIgnoreSignal(int sig);
}  // namespace ipc
}  // namespace qmx

// ---------------------------------------------------------------------------
// Helpers

namespace qmx {
namespace ipc {
inline void wipcLock(pthread_mutex_t* m) {
  if (m) pthread_mutex_lock(m);
}
inline void wipcUnlock(pthread_mutex_t* m) {
  if (m) pthread_mutex_unlock(m);
}
}  // namespace ipc
}  // namespace qmx

// Holds the caller's mutex for the scope. A null mutex (a caller that asked
// for no locking) is neither taken nor released.
class wipcScopedLock {
 public:
  explicit wipcScopedLock(pthread_mutex_t* m) : m_(m) { ipc::wipcLock(m_); }
  ~wipcScopedLock() { ipc::wipcUnlock(m_); }
  wipcScopedLock(const wipcScopedLock&) = delete;
  wipcScopedLock& operator=(const wipcScopedLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Source name shown in every message text.
#define WIPC_SRC "ipc/wipcsrvr"

// Fills the text of err from a format that begins with "<%s:%d>" (or
// "<%s,%d>"), then the number fields. Null err is ignored.
namespace qmx {
namespace ipc {
void wipcFormatError(wipcError* err, wipcSession* session, int code, int sysErrno, const char* fmt,
                     ...) __attribute__((format(printf, 5, 6)));
}  // namespace ipc
}  // namespace qmx
#define WIPC_ERR(err, sess, code, sysErrno, fmt, ...)                                     \
  ::qmx::ipc::wipcFormatError((err), (sess), (code), (sysErrno), fmt, WIPC_SRC, __LINE__, \
                              ##__VA_ARGS__)
#define WIPC_NULL(err, fn, arg) wipc47NullPtr((fn), (arg), WIPC_SRC, __LINE__, (err))

namespace qmx {
namespace ipc {
inline void wipcPut16(uint8_t* p, uint32_t v) { qmx::support::storeBe16(p, uint16_t(v)); }
inline void wipcPut32(uint8_t* p, uint32_t v) { qmx::support::storeBe32(p, v); }
inline uint32_t wipcGet16(const uint8_t* p) { return qmx::support::loadBe16(p); }
inline uint32_t wipcGet32(const uint8_t* p) { return qmx::support::loadBe32(p); }
}  // namespace ipc
}  // namespace qmx

// Sets a pool's buffer size unless it is already set; 0 when the pool's
// buffer size is (now) at least `size`, else -1.
namespace qmx {
namespace ipc {
int wipcPoolEnsureBufSize(wipcBufferPool* pool, int size);

// Checks shared by the bind and receive calls on their option records; each
// fills err naming `function` ("wipcSBind", ...) and returns false when the
// value is refused.
bool wipcOptsVersionOk(int version, const char* function, wipcError* err);
bool wipcInputBufsOk(int numInputBufs, const char* function, wipcError* err);
bool wipcGuarOutputBufsOk(int numGuarOutputBufs, const char* function, wipcError* err);
}  // namespace ipc
}  // namespace qmx

// Record pools and session lifecycle (wipcSess.cpp).
wipcSession* wipcNewUserSession();
wipcSession* wipcNewSession();
void wipcRelUserSess(wipcSession* handle);
void wipcRelSess(wipcIntSession* core);
namespace qmx {
namespace ipc {
void wipcResetSessionCore(wipcIntSession* core);
}  // namespace ipc
}  // namespace qmx
wipcIntServer* wipcCreateServer();
wipcServer* wipcNewServer();
void wipcSrvrDropSrvr(wipcServer* handle);
void wipcUserSessClose(wipcSession* handle);

int wipc47SessFail(wipcSession* handle, wipcError* err, int code, int sysErrno);

// Fails a session: the text goes into err (as WIPC_ERR), then
// wipc47SessFail records the code and closes the session. wipc47SessFail
// alone fails a session whose text is already in err; nothing else closes a
// session on a failure.
#define WIPC_FAIL(h, err, code, sysErrno, fmt, ...)               \
  do {                                                            \
    WIPC_ERR((err), (h), (code), (sysErrno), fmt, ##__VA_ARGS__); \
    wipc47SessFail((h), (err), (code), (sysErrno));               \
  } while (0)

// Runs one transport call `io` with the session's lock released and takes
// the lock back. A shutdown that came meanwhile, or a failed call, closes the
// session and fills err; `failure` is the text for a failed call. Returns
// the call's result, or -1.
namespace qmx {
namespace ipc {
template <class Io>
inline int wipcUnlockedIo(wipcSession* h, wipcError* err, const char* failure, Io io) {
  wipcIntSession* c = h->core;
  wipcUnlock(c->lock);
  int r = io();
  int e = errno;
  wipcLock(c->lock);
  if (c->status & WIPC_ST_SHUTDOWN) {
    WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
    return -1;
  }
  if (r < 0) {
    int se = r == -1 ? e : 0;
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, se, "<%s:%d> %s (%d)", failure, se);
    return -1;
  }
  return r;
}
}  // namespace ipc
}  // namespace qmx
int wipc47IntSessInit(wipcSession* handle, wipcSockEvent* ev, wipcError* err);

// Connection steps.
int wipcConnecting(wipcSession* h, wipcSockEvent* ev, wipcError* err);
int wipc47WaitAck(wipcSession* h, wipcSockEvent* ev, wipcError* err, const uint8_t* bytes,
                  int count);
int wipcReconnectOld(wipcSession* h, wipcSockEvent* ev, wipcError* err);
namespace qmx {
namespace ipc {
int wipcReadRequest(wipcSession* h, wipcSockEvent* ev, wipcError* err);
}  // namespace ipc
}  // namespace qmx
int wipc47ProcessHdr(wipcSession* h, wipcSockEvent* ev, wipcError* err, int count);
int wipcFinishSess(wipcSession* h, wipcSockEvent* ev, wipcError* err);
int wipcRejectSession(wipcSession* h, int reason, wipcError* err);
int wipcSessSetMode(int socket, int blocking, int noDelay, wipcError* err, int line);
int wipcOpenNewSess(wipcSession* h, wipcBuffer* msg, wipcError* err);
int wipcCloseTransientSess(wipcTransient* t, const wipcTransFuncs* funcs);
namespace qmx {
namespace ipc {
// Opens a connected (or connecting) client socket; -1 with err filled. The
// texts name `who` ("wipcConnectSocket", "wipcReconnectOld").
int wipcConnectSocket(const char* host, const char* service, int blocking, int noDelay,
                      pthread_mutex_t* unlockDuringConnect, const char* who, wipcError* err);
}  // namespace ipc
}  // namespace qmx

// Data path (wipcFrame.cpp).
wipcBuffer* wipc47IntReadSess(wipcSession* h, int* status, int* remaining, wipcError* err);
namespace qmx {
namespace ipc {
wipcBuffer* wipcIntDataBuffer(wipcSession* h, int size, wipcError* err);
}  // namespace ipc
}  // namespace qmx
int wipc47IntWrtSess(wipcSession* h, wipcBuffer* chain, wipcError* err);
int wipc47IntFlushSess(wipcSession* h, wipcError* err);
int wipc47IntTotalUsedOutputBuffers(wipcSession* h, wipcError* err);
namespace qmx {
namespace ipc {
void wipcFreeChain(wipcBuffer* chain);
}  // namespace ipc
}  // namespace qmx

// HTTP steps (wipcHttp.cpp).
int wipcWaitHttpAck(wipcSession* h, wipcSockEvent* ev, wipcError* err);
int wipcReadHttpHdr(wipcSession* h, wipcSockEvent* ev, wipcError* err);
int wipcReadHttpId(wipcSession* h, wipcSockEvent* ev, wipcError* err);
int wipcFinishHttpConnect(wipcSession* h, wipcSockEvent* ev, wipcError* err);
int wipc47HttpFlushSess(wipcSession* h, wipcError* err);
namespace qmx {
namespace ipc {
// URL-decodes in[0..n) into out (room for n bytes); the decoded length, or
// -1 for a '%' without two hexadecimal digits.
int wipcUrlDecode(const char* in, int n, uint8_t* out);
}  // namespace ipc
}  // namespace qmx

// Callbacks (wipcCallback.cpp).
int wipcDisEvent(wipcSession* h, int event, wipcError* err);
namespace qmx {
namespace ipc {
int deleteCallbacks(wipcIntSession* core);
}  // namespace ipc
}  // namespace qmx

// Connection-phase parsing (pure).
struct wipcConnRequest {
  const wipcVersion* version;  // null: the 16-byte connect-back form
  int compBitmapLen;
  uint8_t compBitmap;
  // Connect-back form only.
  uint16_t family;
  uint16_t port;     // network order, as sent
  uint32_t address;  // network order, as sent
};
// Parses a connection request of count bytes. 1 parsed, 0 nothing to parse,
// -1 refused with the text in err (code 1).
namespace qmx {
namespace ipc {
int wipcParseConnRequest(const uint8_t* b, int count, wipcConnRequest* out, wipcError* err);
}  // namespace ipc
}  // namespace qmx

struct wipcConnAck {
  int refused;  // 1: the server refused
  const wipcVersion* version;
  int compType;
  int maxMsgSize;
};
// Parses an acknowledgement of count bytes for a session of connection
// version connVersion. 1 parsed, -1 refused with the text in err.
namespace qmx {
namespace ipc {
int wipcParseConnAck(const uint8_t* b, int count, uint32_t connVersion, int askedCompression,
                     wipcConnAck* out, wipcError* err);
}  // namespace ipc
}  // namespace qmx

// Frame header parsing (pure).
struct wipcFrameHdr {
  int total;
  int opcode;
  int headerLen;
  int flags;
  int protocol;
};
enum { WIPC_FRAME_OK = 1, WIPC_FRAME_SHORT = 0, WIPC_FRAME_BAD = -1 };
// Parses the header at b (avail bytes). WIPC_FRAME_SHORT with *need set when
// more bytes are needed; WIPC_FRAME_BAD with the text in err.
namespace qmx {
namespace ipc {
int wipcParseFrameHeader(const wipcVersion* v, int clientSide, const uint8_t* b, int avail,
                         int inputCapacity, wipcFrameHdr* out, int* need, wipcError* err);
}  // namespace ipc
}  // namespace qmx

// Makes an established session over an already connected descriptor, for
// tests and fuzz targets that drive the data path without a handshake.
// compressing: 1 the session compresses its output (server side),
// 2 it decompresses its input (client side), 0 neither.
namespace qmx {
namespace ipc {
wipcSession* wipcTestAttachSession(int fd, const wipcVersion* v, int maxMsgSize, int numInputBufs,
                                   int numGuarOutputBufs, int clientSide, int compressing,
                                   int blocking, wipcError* err);
}  // namespace ipc
}  // namespace qmx
