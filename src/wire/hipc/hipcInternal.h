// HIPC session layer: records and helpers shared by its sources.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "wire/hipc/hipc.h"

// Source names in the "<file:line> " prefix of the error texts.
#define HIPC_SRC_SRVR "Impl/hipcsrvr"
#define HIPC_SRC_UTILS "Impl/hipcutils"
#define HIPC_SRC_COMP "Impl/hipccomp"
#define HIPC_SRC_HTTP "Impl/hipchttp"

// Fills the error record: handle, class, system error and the formatted
// text. The format starts with the "<%s:%d>" prefix; file and line are its
// first two arguments.
void hipcSetError(HipcError* err, void* handle, int cls, int sysError, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Appends formatted text to the error text.
void hipcAppendError(HipcError* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "<file:line> fn(): arg is NULL", class 5. Returns 1.
int hipc10NullPtr(const char* fn, const char* arg, const char* file, int line, HipcError* err);
HipcError* setHipc10Error(HipcError* err, void* handle, int cls, int sysError);

// ---------------------------------------------------------------------------
// Records

enum {
  HIPC_STATUS_BUSY = 0x01,      // a start, read or dispatch is running
  HIPC_STATUS_RELEASED = 0x02,  // descriptors released
  HIPC_STATUS_SHUTDOWN = 0x04,
  HIPC_STATUS_HTTP_FLUSH = 0x08,  // a tunnelled client sends its queue (mutex released)
};

enum {
  HIPC_MODE_BLOCKING = 0x0001,
  HIPC_MODE_NODELAY = 0x0002,
  HIPC_MODE_HTTP = 0x0008,
  HIPC_MODE_SECURE = 0x0010,
  HIPC_MODE_CHUNKED = 0x0020,
  HIPC_MODE_SWITCH = 0x0040,
  HIPC_MODE_IMPOSE = 0x0080,
  HIPC_MODE_SERVER_COMP = 0x0100,
  HIPC_MODE_CLIENT = 0x0200,
};

struct HipcServer {
  kvt_qtool_link link;
  int32_t socket;
  pthread_mutex_t* mutex;
  kvt_cbufferPool* sharedPool;
  char* serviceName;
  int32_t port;
  int32_t guaranteedOutputBufs;
  int32_t maxOutputBufs;
  int32_t reservedCount;
  int32_t bufferSize;
  int32_t maxMsgSize;
  int32_t guaranteedOutputBytes;
  int32_t numInputBufs;
  int32_t pingTimeout;
  int32_t minPingTimeout;
  int32_t pingFlags;
  int32_t majorVersion;
  int32_t minorVersion;
  int32_t compressionType;
  int32_t compressionLevel;
  uint32_t optionWord;
  kvt_qtool_head refs;
  uint32_t serverFlags;  // 1 listen blocks, 2 sessions block, 4 nodelay, 8 http, 16 ssl
  void* secureContext;
};

struct HipcPriorityBlock {
  kvt_qtool_head queue;
  int32_t bytes;
  kvt_cbuffer* gather[17];
  int32_t gatherCount;
};

// Handshake bytes gathered across reads (the answer, the proxy reply).
enum { HIPC_HS_BUF_SIZE = 1216 };

struct HipcSession {
  kvt_qtool_link link;
  pthread_mutex_t* mutex;
  int32_t socket;
  int32_t handoverFd;
  HipcServer* server;
  uint8_t state;
  uint8_t statusFlags;
  uint16_t modeFlags;
  int32_t compressionLevel;
  int32_t compressionThreshold;
  int32_t sessionId;
  int32_t pingTimeout;
  int32_t pingFlags;
  int32_t minPingTimeout;
  int32_t majorVersion;
  int32_t minorVersion;
  int32_t debugFlags;
  kvt_qtool_head refs;
  int32_t bufferSize;
  int32_t maxMsgSize;
  kvt_cbuffer* inputBuffer;
  kvt_cbuffer* currentMsg;
  int32_t inputOffset;
  int32_t readSize;
  kvt_cbufferPool* outputPool;
  HipcPriorityBlock prio[3];
  int8_t writePriority;
  int8_t flushPriority;
  uint8_t flushOrder[34];
  int32_t flushIndex;
  int32_t bytesWritten;
  int32_t reservedCount;
  HipcVersionInfo* version;
  int32_t httpId1, httpId2;
  kvt_cbuffer* decompressBuffer;
  char* hostName;
  char* transportArg;
  char* serviceName;
  char* objectName;
  char* proxyText1;
  char* proxyText2;
  int32_t pipeReadFd, pipeWriteFd;
  int32_t pipeOpen;
  int32_t tunnelId;
  int16_t tunnelId2;
  uint8_t tunnelRole;
  HipcTransHandle tunnelConn1, tunnelConn2;
  uint16_t inCompressionType;
  void* decompressor;
  HipcCompFuncs* inCompression;
  uint16_t outCompressionType;
  void* compressor;
  HipcCompFuncs* outCompression;
  uint16_t httpMsgLength;
  HipcTransHandle transportConn;
  HipcTransFuncs* transport;
  // The handshake's own bytes (answer or proxy reply) until complete.
  char hsBuf[HIPC_HS_BUF_SIZE];
  int32_t hsLen;
  // Server session tunnelled through HTTP requests: its input arrives through
  // other connections (joined by the HTTP ids) and wakes it through the pipe.
  uint8_t httpTunnel;
  struct HipcCallbackRegistry* callbacks;
  struct HipcTransientConn* transientConn;
};

struct HipcCallbackEntry {
  kvt_qtool_link link;
  HipcCallbackFunc function;
  HipcSessionRef* session;
  intptr_t closure;
  uint32_t flags;  // 1 being called, 2 removal asked for during the call
};

struct HipcCallbackRegistry {
  HipcCallbackEntry* protocols[hipcMaxProtocols + 1];
  kvt_qtool_head events;
  int32_t dispatching;  // event entries are only marked for removal meanwhile
};

// The short-lived connection of a tunnelled client's POST.
struct HipcTransientConn {
  int32_t fd;  // -1 when closed
  HipcTransHandle conn;
};
void hipcCloseTransientSess(HipcTransientConn* t, HipcTransFuncs* transport);

// ---------------------------------------------------------------------------
// Process-wide state

// Start-up and clean-up (hipc10Initialize, hipc10Cleanup) run under a mutex
// of their own, taken whatever the locking flag, so the one-time part runs
// once and the count is read and written by one caller at a time. The
// locking flag and the initialised mark are read without it and are atomic.
struct HipcGlobals {
  std::atomic<uint8_t> multiThreaded;
  std::atomic<uint8_t> initialized;
  int16_t numInitCalls;  // under the start-up mutex
  pthread_mutex_t mutex;
  kvt_qtool_head freeServerList, activeServerList, freeUserServerList;
  kvt_qtool_head freeSessionList, activeSessionList, freeUserSessionList;
  uint8_t compressionBitmap;
  int protocolNumber;
  kvt_cbufferPool* gblInputBufs;
  int32_t sessionIdCounter;  // the last id handed out (hipcCreateSess)
  HipcDumpFunc dumpIn, dumpOut, dumpText;
  int lowFdWorkaround;
  int lowFd;
  // The four free lists (servers, server references, sessions, session
  // references) and the records each holds, under hipcMutex.
  int32_t freeCount[4];
  // The most records a free list keeps: the largest count one
  // initialisation asked for (servers for the first two, sessions for the
  // other two). Every user of the layer initialises it, so the pools follow
  // that largest count, never the count of users that ever came; a record
  // given back to a full list is freed (server records excepted, see
  // hipcPoolGive).
  int32_t poolBound[4];
};
extern HipcGlobals g_hipc;

// The free lists of the record pools.
enum HipcPool { HIPC_POOL_SERVER, HIPC_POOL_SERVER_REF, HIPC_POOL_SESSION, HIPC_POOL_SESSION_REF };
// Takes a record off a free list (null when it is empty), under hipcMutex.
void* hipcPoolTake(HipcPool pool);
// Gives a cleared record back to its free list, or frees it when the list
// already holds its bound, under hipcMutex. The initialisation tops every
// list up to its bound and adds nothing beyond it.
void hipcPoolGive(HipcPool pool, void* record);

struct HipcCompressionRow {
  uint8_t byteIndex;
  uint8_t mask;
  uint8_t type;
};
extern const HipcCompressionRow hipccompressions[2];

enum { HIPC_CONN_VERSION_10 = 19, HIPC_CONN_VERSION_11 = 20 };
enum { ipc10Connack = 1, ipc10Connnak = 2, ipc10CompData = 4 };

void hipcLockGlobal();
void hipcUnlockGlobal();
inline void hipcLock(pthread_mutex_t* m) {
  if (m) pthread_mutex_lock(m);
}
inline void hipcUnlock(pthread_mutex_t* m) {
  if (m) pthread_mutex_unlock(m);
}

// Buffers of the process-wide input pool, taken under hipcMutex.
kvt_cbuffer* hipcInputAlloc(int32_t size);
kvt_cbuffer* hipcInputDup(kvt_cbuffer* b);
void hipcInputFree(kvt_cbuffer* b);

// Pools and records (all take hipcMutex themselves).
HipcSession* hipcCreateSess();
// For tests: the session record made next takes the first id after `last`
// (see hipcCreateSess). The free session records are let go, so the next
// session is made afresh rather than taken from the pool with an id of its
// own. Set back, the counter hands out ids that sessions still open may
// hold: a test tells its sessions apart by their tunnel ids too.
void hipcSetSessionIdCounter(int32_t last);
HipcSessionRef* hipcCreateUserSess();
void hipcInitSessFields(HipcSession* s);
void hipcRelSess(HipcSession* s);
void hipcRelUserSess(HipcSessionRef* r);
void hipcClearUserSess(HipcSessionRef* r);
void hipcResetPriority(HipcSession* s);
// Takes a reference and a session record from the pools; null when memory is short.
HipcSessionRef* hipcNewSessionPair();
void hipcActivateSession(HipcSessionRef* ref);  // joins refs and the active list

// The close procedure: releases descriptors, marks the session shut down.
void hipcUserSessClose(HipcSessionRef* ref);
void hipcCloseSessFds(HipcSession* s);
int hipc10SessFail(HipcSessionRef* ref, HipcError* err, int cls, int sysError);

// Helpers of the session start.
int hipc10IntSessInit(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err);
int hipcServerStep(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err);
int hipcClientStep(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err);
int hipc10ProcessHdr(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err, int count);
int hipcTunnelDispatch(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err, int count);
int hipc10WaitAck(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err, bool handed);
// Opens a socket and starts (or, mode bit 0, completes) a connect. 0 on
// failure; the error text then ends with "server HOST:SERVICE" and what went
// wrong there.
int hipcOpenSocket(const char* host, const char* service, int mode, const char* who, int* port,
                   HipcError* err);
// Where a client session's socket goes, for error texts: "proxy HOST:PORT"
// when it starts through an HTTP proxy, else "server HOST:SERVICE" (an
// empty host is the local one).
void hipcPeerName(const HipcSession* s, char* out, int cap);
// Finds an active session other than `self` that `match` accepts and takes
// its mutex (when it has one other than self's). Null when none.
HipcSession* hipcFindSessionLocked(HipcSession* self,
                                   bool (*match)(const HipcSession*, const void*), const void* arg);
void hipcReleaseFound(HipcSession* self, HipcSession* found);
int hipcMakePipe(HipcSession* s);

// HTTP tunnelled sessions (mutex held).
int hipcReadHttpHdr(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err);
int hipcReadHttpId(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err);
int hipcFinishHttpConnect(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err);
int hipcWaitHttpAck(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err);
inline bool hipcHttpClient(const HipcSession* s) {
  return (s->modeFlags & (HIPC_MODE_HTTP | HIPC_MODE_CLIENT)) ==
         (HIPC_MODE_HTTP | HIPC_MODE_CLIENT);
}
// Sends the queue of a tunnelled client, one POST per batch.
int hipcHttpClientFlush(HipcSession* s, HipcSessionRef* ref, HipcError* err);
// Reads input of a session tunnelled through HTTP requests: waits (blocking
// mode) for the wake-up pipe, watches the session's own connection for its end.
int hipcReadTunnelledInput(HipcSession* s, HipcSessionRef* ref, int mode, HipcError* err, int* got);

// Callback registry (mutex held).
void hipcDeleteCallbacks(HipcSession* s);
int hipcDisEvent(HipcSessionRef* ref, int event, HipcError* err);
kvt_cbuffer* hipcIntReadSess(HipcSession* s, HipcSessionRef* ref, int* status, int* more,
                             int32_t* total, int* fragId, int* packed, HipcError* err);
void hipcFreeChain(kvt_cbuffer* b);

// Writing internals (mutex held).
int hipc10IntWrtSess(HipcSession* s, HipcSessionRef* ref, kvt_cbuffer** buffer, int32_t totalLength,
                     int writeFlags, int fragmentId, int32_t* bytesWritten, int32_t* uncompressed,
                     int* writeMode, HipcError* err);
int hipc10IntFlushSess(HipcSession* s, HipcSessionRef* ref, HipcError* err);
int hipc10IntWrtHeader(HipcSession* s, HipcSessionRef* ref, HipcError* err);
kvt_cbuffer* hipcIntDataBuffer(HipcSession* s, HipcSessionRef* ref, int32_t size, int32_t reserve,
                               HipcError* err);
int hipcQueuedTotal(const HipcSession* s);
void hipcFreeQueued(HipcSession* s);
int hipc10IntTotalUsedOutputBuffers(HipcSession* s);

// Buffer fields used by the writer: priority in userFlags, the bytes already
// written in userValue, the reserve in userOffset.
inline int hipcBufPriority(const kvt_cbuffer* b) { return b->userFlags; }

// Makes an active session over a connected descriptor, as a finished
// handshake leaves it (no compression unless asked). For tests and fuzzing
// of the frame reader and writer; the session has no mutex.
HipcSessionRef* hipcIntAdoptSocket(int fd, int compression, int32_t maxMsgSize,
                                   int32_t numInputBufs, int blocking, HipcError* err);

// ---------------------------------------------------------------------------
// Handshake wire format (pure encoders and readers)

struct HipcConnRequest {
  int32_t connVersion;
  uint8_t bitmapSize;
  uint8_t bitmap;
  uint8_t pingTimeout;
  uint8_t pingFlags;
  uint8_t majorVersion;
  uint8_t minorVersion;
  uint8_t hostLen;
  uint8_t addrLen;
  char host[256];
  char addr[256];
};

// The request in out; its length, or -1 when it does not fit.
int hipcEncodeRequest(char* out, int cap, const HipcConnRequest* req);

enum {
  HIPC_PARSE_OK = 1,
  HIPC_PARSE_MORE = 0,     // incomplete: read more
  HIPC_PARSE_SIZE = -1,    // lengths inconsistent with the bytes received
  HIPC_PARSE_HDRLEN = -2,  // header length byte wrong
};
// Reads a connection request of version 19 or 20 from n bytes. *used is the
// request's length (plus 2 for a trailing CR LF).
int hipcParseRequest(const char* p, int n, HipcConnRequest* req, int* used);

struct HipcConnAck {
  int32_t totalLength;
  uint8_t flags;
  uint8_t opcode;
  int32_t ipcVersion;
  uint16_t maxMsgSize;
  int8_t pingFlags;
  uint8_t pingTimeout;
  uint8_t majorVersion;
  uint8_t minorVersion;
  uint16_t compressionType;
  int8_t compressionLevel;
  char text[128];  // refusal text, terminated
  int32_t textLength;
};

int hipcEncodeAck(char* out, int cap, int connVersion, const HipcConnAck* ack, int chunked);
int hipcEncodeNak(char* out, int cap, const char* text, int chunked);
enum {
  HIPC_ACK_MORE = 0,
  HIPC_ACK_OK = 1,
  HIPC_ACK_REFUSED = 2,
  HIPC_ACK_BAD = -1,         // shorter than 10 bytes or a bad total length
  HIPC_ACK_BAD_OPCODE = -2,  // neither ack nor nak
  HIPC_ACK_BAD_VERSION = -3,
};
// Reads an answer (ack or nak) from n bytes; *used is its total length.
int hipcParseAck(const char* p, int n, HipcConnAck* ack, int* used);

struct HipcTunnelHeader {
  uint8_t flags;
  int32_t sessionId;
  int16_t tunnelId2;
  int32_t tunnelId;
};
// Reads a tunnel connection header behind an optional POST header. 1 with
// *used = HTTP header + 13; 0 incomplete; -1 malformed.
int hipcParseTunnelHeader(const char* p, int n, HipcTunnelHeader* hdr, int* used);

// The POST request line and header lines for `dataLength` bytes of session
// data, then the 10-byte block (the two ids as stored, the length). Checks
// only that the header itself fits. 0 when it does not.
int hipcFormatPostHeader(char* buf, int size, uint16_t dataLength, const char* path, int32_t id1,
                         int32_t id2);

// An HTTP request of a tunnelled client, as far as the server reads it.
struct HipcHttpRequest {
  int32_t isGet;
  int32_t headerLength;  // through the line end of the empty line
  int32_t pathStart;     // GET: the encoded data between the first '/' and the blank after it
  int32_t pathLength;
};
enum {
  HIPC_HTTP_OK = 1,
  HIPC_HTTP_MORE = 0,
  HIPC_HTTP_BAD_METHOD = -1,  // neither GET nor POST
  HIPC_HTTP_NO_SLASH = -2,
  HIPC_HTTP_NO_BLANK = -3,
};
int hipcParseHttpRequest(const char* p, int n, HipcHttpRequest* req);

// The status line of an HTTP reply: "HTTP/1.0" or "HTTP/1.1", a blank, three
// digits, then nothing or a blank and a reason phrase of any text, to a line
// end of CR LF or a bare LF (an HTTP/1.1 proxy answers in its own version).
struct HipcHttpStatus {
  int32_t code;        // the three digits, 100 to 999
  int32_t textLength;  // the line without its line end
  int32_t lineLength;  // through its line end
};
enum {
  HIPC_STATUS_LINE = 1,
  HIPC_STATUS_MORE = 0,       // what came could still begin such a line
  HIPC_STATUS_NOT_HTTP = -1,  // it cannot
};
int hipcParseHttpStatus(const char* p, int n, HipcHttpStatus* st);
// Copies the status line into out (cap > 0) with each byte outside printable
// ASCII shown as '?', so a peer's bytes cannot forge a log line; cut to fit.
void hipcPrintableStatus(const char* p, const HipcHttpStatus* st, char* out, int cap);
// URL-decodes n bytes ('+' a blank, '%' and two hex digits a byte) into out.
// The decoded length, -1 for a bad escape, -2 when out is too small.
int hipcUrlDecode(const char* in, int n, char* out, int cap);

struct HipcFrameHeader {
  int32_t length;  // whole frame
  uint8_t opcode;
  uint8_t extFlags;
  int32_t headerLength;
  int32_t totalLength;
  int32_t fragmentId;
};
// Reads a frame header from n bytes: 1 with the header, 0 when more bytes are
// needed (*need says how many in all), -1 when the length is below the header.
int hipcParseFrameHeader(const unsigned char* p, int n, HipcFrameHeader* h, int* need);
// Writes a frame header for the given fields; returns its length (3, 4, 5 or 9).
int hipcFrameHeaderLength(int totalLength, int fragmentId, int* opcode, int* ext);
void hipcWriteFrameHeader(unsigned char* p, int frameLength, int opcode, int ext,
                          int32_t totalLength, int fragmentId);
