// HIPC session layer: the public interface.
//
// A plain-function library over TCP sockets that carries framed messages
// between a wire consumer or provider and its peer. A server binds a
// listening socket and accepts sessions; a client connects; both run a
// versioned connection handshake (versions 19 and 20) that settles ping
// timeout, wire version, maximum message size and zlib compression, and then
// exchange frames with optional fragment headers, packing and compression,
// written through three priority queues. A client may reach its server
// through an HTTP proxy (CONNECT), or tunnel the session through HTTP
// requests: its first POST carries the connection request and its reply
// carries the server's frames from then on; every later batch of the client's
// frames goes as one POST (or GET) on a short-lived connection of its own,
// which the server hands to the session named by the HTTP ids it gave out.
//
// Results: 1 (or a handle, a count, a documented value) on success, -1 or null
// on failure with the caller's HipcError filled. Nothing here throws.
//
// Locking: every call on a session or server takes the mutex given in its
// options (when there is one) for its duration and releases it around
// blocking socket calls. The layer's own process mutex is only ever taken
// inside a record mutex, never the other way round (the look-ups included).
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/uio.h>

#include "foundation/Utils/CBuffer.h"
#include "foundation/Utils/QTool.h"

// ---------------------------------------------------------------------------
// Errors

enum {
  HIPC_ERR_NONE = 0,      // no failure; also a refusal by the server
  HIPC_ERR_FAILURE = 1,   // failure or session shut down
  HIPC_ERR_SYSTEM = 2,    // a system call failed; sysError holds errno
  HIPC_ERR_NOMEM = 3,     // out of memory, or a pool refused its set-up
  HIPC_ERR_NOBUFS = 4,    // no output buffer free: flush and retry
  HIPC_ERR_ARGUMENT = 5,  // null or invalid argument
};

// Messages reach about 1.1 KB (a service name may be 1024 characters).
enum { HIPC_ERROR_TEXT_SIZE = 1280 };

struct HipcError {
  void* channel;  // the handle concerned, or null
  int32_t errorClass;
  int32_t sysError;
  char text[HIPC_ERROR_TEXT_SIZE];
};

// ---------------------------------------------------------------------------
// Transport and compression tables

typedef intptr_t HipcTransHandle;  // 0 means none
struct HipcSession;
struct HipcSessionRef;

struct HipcTransFuncs {
  HipcTransHandle (*newServerConn)(void* context, int fd, int* ready, HipcError* err);
  int (*connect)(int* port, const char* host, const char* service, const char* transportArg,
                 int mode, void* unused, HipcError* err);
  HipcTransHandle (*newClientConn)(int fd, int* ready, HipcError* err);
  int (*initTrans)(HipcTransHandle h, HipcError* err);
  int (*shutdown)(HipcTransHandle h);
  int (*read)(HipcTransHandle h, char* buf, int len, int mode, HipcError* err);
  int (*write)(HipcTransHandle h, const char* buf, int len, int mode, HipcError* err);
  int (*writev)(HipcTransHandle h, struct iovec* iov, int count, int total, int mode,
                HipcError* err);
  int (*reconnectClient)(HipcTransHandle h, HipcError* err);
};

// Mode bits of the transport's read and write.
enum { HIPC_IO_BLOCK = 1, HIPC_IO_ALL = 2 };

struct HipcCompIo {
  char* in;
  int32_t inAvail;
  char* out;
  int32_t outAvail;
  int32_t consumed;
  int32_t produced;
};

struct HipcCompFuncs {
  void* (*compInit)(int level, HipcError* err);
  void* (*decompInit)(HipcError* err);
  void (*compEnd)(void* stream);
  void (*decompEnd)(void* stream);
  int (*compress)(void* stream, HipcCompIo* io, HipcError* err);
  int (*decompress)(void* stream, HipcCompIo* io, HipcError* err);
};

int hipc10SetTransFunc(int index, const HipcTransFuncs* funcs);
int hipc10SetCompFunc(int type, const HipcCompFuncs* funcs);
extern HipcTransFuncs transFuncs[3];
extern HipcCompFuncs compressFuncs[2];

// zlib entry (compression type 1).
void* zlibCompInit(int level, HipcError* err);
void* zlibDecompInit(HipcError* err);
void zlibCompEnd(void* stream);
void zlibDecompEnd(void* stream);
int zlibcompress(void* stream, HipcCompIo* io, HipcError* err);
int zlibdecompress(void* stream, HipcCompIo* io, HipcError* err);

void* hipc10malloc(int32_t size);
void hipc10free(void* block);
// Null (the old block untouched) when the new block cannot be had.
void* hipc10realloc(void* block, int32_t oldLength, int32_t newLength);

// ---------------------------------------------------------------------------
// Socket transport (transport 0) and socket utilities

int hipc10GetServByName(const char* name);
int hipc10HostByName(const char* name, uint32_t* address);
int hipc10ValidServerName(const char* name, int maxLength);
struct HipcSockOpt {
  int32_t code;
  int32_t value;
};
int hipc10SockOpts(int fd, const HipcSockOpt* opt);
int hipc10BindSocket(uint32_t address, int port, int fd);
int hipc10ReadyRead(int fd);
int hipc10ReadyWrite(int fd);
int hipc10ReadyException(int fd);
int hipc10Connected(int fd);
int hipc10SocketLimit();
int hipc10ProtocolNum(const char* name);
int hipc10SetSockFuncs();
int hipc10Read(HipcTransHandle h, char* buf, int len, int mode, HipcError* err);
int hipc10Write(HipcTransHandle h, const char* buf, int len, int mode, HipcError* err);
int hipc10WriteV(HipcTransHandle h, struct iovec* iov, int count, int total, int mode,
                 HipcError* err);
// The descriptor behind a socket transport handle.
int hipcTransFd(HipcTransHandle h);

// ---------------------------------------------------------------------------
// Versions and options

struct HipcVersionInfo {
  int32_t connVersion;  // 19 or 20, in the connection request
  int32_t ipcVersion;   // 5 or 6, in the acknowledgement
  uint16_t headerLength;
  uint16_t footerLength;
};
extern HipcVersionInfo hipc10Ver, hipc11Ver, hipc11WinInetVer;

enum { HIPC_OPTS_VERSION = 0xCDC1 };

// Server bind flags.
enum {
  HIPC_SBIND_IMPOSE_COMPRESSION = 0x01,
  HIPC_SBIND_BLOCKING_SERVER = 0x02,
  HIPC_SBIND_BLOCKING_SESSIONS = 0x04,
  HIPC_SBIND_TCP_NODELAY = 0x08,
  HIPC_SBIND_HTTP_TUNNEL = 0x10,
  HIPC_SBIND_SSL = 0x20,
};

struct HipcSbindOpts {
  uint32_t version;
  const char* serviceName;
  // Null or "" binds every interface; any other name binds the one address
  // it resolves to (a loopback name binds loopback only).
  const char* interfaceName;
  int32_t maxMsgSize;
  int32_t guaranteedOutputBufs;
  int32_t maxOutputBufs;
  int32_t numInputBufs;
  int32_t reservedCount;
  int32_t compressionType;
  int32_t compressionLevel;
  uint32_t flags;
  int32_t serverToClientPings;
  int32_t clientToServerPings;
  int32_t pingTimeout;
  int32_t minPingTimeout;
  int32_t majorVersion;
  int32_t minorVersion;
  kvt_cbufferPool* sharedPool;
  void* userPtr;
  pthread_mutex_t* mutex;
};

struct HipcSRecvOpts {
  uint32_t version;
  void* userPtr;
  pthread_mutex_t* mutex;
  uint32_t flags;  // bit 0: refuse this connection with a nak
};

// Client bind flags.
enum {
  HIPC_CBIND_BLOCKING = 0x01,
  HIPC_CBIND_TCP_NODELAY = 0x02,
  HIPC_CBIND_COMPRESSION = 0x08,  // the request offers the compression bitmap
  HIPC_CBIND_HTTP_TUNNEL = 0x10,  // tunnel the session through HTTP POST requests
};

struct HipcCbindOpts {
  uint32_t version;
  const char* hostName;
  const char* serviceName;
  const char* transportArg;
  const char* objectName;  // path of the tunnelled client's POST requests ("/" when empty)
  const char* proxyText1;  // proxy host: the socket connects there when proxyText2 is set
  const char* proxyText2;  // proxy port: non-empty starts the session through CONNECT
  uint32_t flags;
  int32_t guaranteedOutputBufs;
  int32_t maxOutputBufs;
  int32_t numInputBufs;
  int32_t pingTimeout;
  int32_t compressionType;
  int32_t secureConnection;
  int32_t majorVersion;
  int32_t minorVersion;
  kvt_cbufferPool* sharedPool;
  void* userPtr;
  pthread_mutex_t* mutex;
};

int initHipc10SbindOpts(HipcSbindOpts* opts);
int initHipc10SRecvOpts(HipcSRecvOpts* opts);
int initHipc10CbindOpts(HipcCbindOpts* opts);

// ---------------------------------------------------------------------------
// Handles

struct HipcServer;

// A server handle (one reference to a listening server).
struct HipcServerRef {
  kvt_qtool_link link;
  void* userPtr;
  pthread_mutex_t* mutex;
  int32_t socket;
  int32_t port;   // host byte order
  int32_t state;  // 2 listening, 0 after shutdown
  HipcServer* server;
};

// A session handle (one reference to a session).
struct HipcSessionRef {
  kvt_qtool_link link;
  void* userPtr;
  pthread_mutex_t* mutex;
  int32_t socket;
  int32_t oldSocket;
  int32_t state;  // 0 inactive, 1 starting, 2 active
  char* peerHostName;
  char* peerAddress;
  int32_t connectionType;
  int32_t pingFlags;
  int32_t pingTimeout;
  int32_t majorVersion;
  int32_t minorVersion;
  int32_t tunnelId1;
  int32_t tunnelId2;
  HipcSession* session;
  uint32_t refFlags;  // bit 0: refuse the connection request
};

struct HipcInitProgress {
  int32_t flags;  // 0x01 the socket changed; 0x02 wait until writable
  int32_t oldSocket;
  HipcSessionRef* session;
};

// ---------------------------------------------------------------------------
// Layer

int hipc10Initialize(int numServers, int numSessions, int locking, HipcError* err);
int hipc10Cleanup();
typedef void (*HipcDumpFunc)(const char* data, int length, int fd);
int hipc10SetDbgFuncs(HipcDumpFunc in, HipcDumpFunc out, HipcDumpFunc text);
void hipc10EnableSolarisWorkaround(int lowFd);
void hipc10DisableSolarisWorkaround();
int hipcIsDuplicatingSolarisFd();
int hipcDuplicateSolarisFd(int fd);
int hipcSessSetMode(int fd, int blocking, int tcpNoDelay, HipcError* err, int line);
// Output high water mark shared by every session (bytes).
int32_t hipcHighWater();

// ---------------------------------------------------------------------------
// Servers and sessions

HipcServerRef* hipc10SBind(HipcSbindOpts* opts, HipcError* err);
HipcSessionRef* hipc10SrvrRcv(HipcServerRef* server, HipcSRecvOpts* opts, HipcError* err);
HipcServerRef* hipc10SrvrNewRef(HipcServerRef* server, HipcError* err);
HipcServerRef* hipc10SrvrGetRef(const char* serviceName, void* userPtr, HipcError* err);
int hipc10SrvrDropRef(HipcServerRef* server, HipcError* err);
int hipc10ShutdownServer(HipcServerRef* server, HipcError* err);
int hipc10SrvrSetMountNak(HipcSessionRef* session, int flag, HipcError* err);

HipcSessionRef* hipc10SessNewRef(HipcSessionRef* session, HipcError* err);
HipcSessionRef* hipc10CSessGetRef(const char* serviceName, const char* hostName, void* userPtr,
                                  HipcError* err);
int hipc10SessDropRef(HipcSessionRef* session, HipcError* err);
int hipc10ShutdownSession(HipcSessionRef* session, HipcError* err);

HipcSessionRef* hipc10CBind(HipcCbindOpts* opts, HipcError* err);
// -1 failure (session closed), 1 in progress, 2 refused by the server, 3 active.
// On a server bound for HTTP tunnelling also 5: the connection carried data
// of an existing tunnelled session, which has received it; this connection
// has been answered and closed, and its handle is to be dropped. A tunnelled
// session that becomes active reports the socket changed (progress flag
// 0x01): its owner watches an internal descriptor that wakes it when data
// arrive through another connection.
int hipc10SessionInit(HipcSessionRef* session, HipcInitProgress* progress, HipcError* err);
int hipc11ReconnectClient(HipcSessionRef* session, HipcError* err);
// Sends what a tunnelled client has queued, plus `msg` when not null (a
// buffer of hipc10DataBuffer, taken in every case), as one POST on a new
// connection and waits for the server's reply. The bytes still queued (0 when
// all went), or -1 with the error filled (also when the connection cannot be
// opened; the data then stay queued).
int hipcOpenNewSess(HipcSessionRef* session, kvt_cbuffer* msg, HipcError* err);
// Sends everything a tunnelled client has queued, one POST per batch of up to
// one frame buffer's worth. The bytes still queued, or -1.
int hipc10HttpFlushSess(HipcSessionRef* session, HipcError* err);

// ---------------------------------------------------------------------------
// Frames

enum {
  HIPC_OP_EXT = 0x01,
  HIPC_OP_DATA = 0x02,
  HIPC_OP_ZIP = 0x04,
  HIPC_OP_ZIP_MORE = 0x08,
  HIPC_OP_PACKED = 0x10,
};
enum {
  HIPC_EXT_FRAG_NEXT = 0x04,
  HIPC_EXT_FRAG_FIRST = 0x08,
};

// Reads one frame. The caller holds the session's mutex (when it has one);
// the read lets go of it only while it waits in the transport. Status: 1 delivered, 0 nothing yet,
// -1 failed (closed), -2 the descriptor changed. The message points into the session's buffers and
// is valid until the next read.
kvt_cbuffer* hipc10ReadSess(HipcSessionRef* session, int* status, int* moreData,
                            int32_t* totalLength, int* fragmentId, int* packed, HipcError* err);

kvt_cbufferPool* hipc10CreatePool(int32_t maxBufs, pthread_mutex_t* mutex);
int hipc10NumFreeOutputBuffers(HipcSessionRef* session, HipcError* err);
int hipc10TotalUsedOutputBuffers(HipcSessionRef* session, HipcError* err);
// A buffer whose data area holds `size` bytes with room for the frame header
// (and `reserve` bytes) in front. Above one frame's payload: a chain of
// buffers linked by `next`, each with room for a fragment header; fill them
// in order and write the chain with a total length and a fragment id, so it
// goes out as one fragmented message.
kvt_cbuffer* hipc10DataBuffer(HipcSessionRef* session, int32_t size, int32_t reserve,
                              HipcError* err);
int hipc10ReleaseDataBuffer(HipcSessionRef* session, kvt_cbuffer* buffer, HipcError* err);

// Write modes.
enum { HIPC_WRITE_QUEUE = 0, HIPC_WRITE_NOW = 1, HIPC_WRITE_QUEUED = 2 };
// Output buffer priority (set by the caller on each buffer).
inline void hipcSetPriority(kvt_cbuffer* b, int priority) {
  b->userFlags = static_cast<int16_t>(priority);
}

// Takes the buffer (chain) in every case: written, queued or released.
// totalLength > 0 with fragmentId > 0: first fragment; 0 with fragmentId > 0:
// a further fragment; -1: packed. Returns the bytes still queued, or -1.
int hipc10WrtSess(HipcSessionRef* session, kvt_cbuffer** buffer, int32_t totalLength,
                  int writeFlags, int fragmentId, int32_t* bytesWritten, int32_t* uncompressed,
                  int* writeMode, HipcError* err);
int hipc10WrtHeader(HipcSessionRef* session, HipcError* err);
// A tunnelled client's flush sends its queue through new connections, one
// POST per batch (see hipcOpenNewSess).
int hipc10FlushSess(HipcSessionRef* session, HipcError* err);

// ---------------------------------------------------------------------------
// Information and options

struct HipcSessInfo {
  int32_t maxFragmentSize;
  int32_t guaranteedOutputBufs;
  int32_t maxOutputBufs;
  int32_t numInputBufs;
  int32_t compressionThreshold;
  uint8_t flushStrategy[32];
  int32_t ipcVersion;
  int32_t compressionInUse;
};

enum {
  HIPC_IOCTL_SHARED_OUTPUT_BUFS = 1,
  HIPC_IOCTL_GUARANTEED_OUTPUT_BUFS = 2,
  HIPC_IOCTL_HIGH_WATER = 4,
  HIPC_IOCTL_SYS_READ_BUF = 5,
  HIPC_IOCTL_SYS_WRITE_BUF = 6,
  HIPC_IOCTL_BLOCKING = 7,
  HIPC_IOCTL_DEBUG_FLAGS = 8,
  HIPC_IOCTL_FLUSH_STRATEGY = 9,
  HIPC_IOCTL_COMPRESSION_THRESHOLD = 10,
};

int hipc10SessInfo(HipcSessionRef* session, HipcSessInfo* info, HipcError* err);
// The value is a pointer-sized word: an integer, or for code 9 a text pointer.
int hipc10SessIoctl(HipcSessionRef* session, int code, intptr_t value, HipcError* err);
int hipc10SrvrIoctl(HipcServerRef* server, int code, intptr_t value, HipcError* err);
int hipc10GetSockOpts(HipcSessionRef* session, int code, int* value, HipcError* err);

// ---------------------------------------------------------------------------
// HTTP helpers

// Offset just past the blank line that ends an HTTP header, or 0.
int hipcHttpHdrComplete(const char* text, int length, int start);
// Length of an accepted reply header, or 0: a status line of HTTP/1.0 or
// HTTP/1.1 with status 200 and any reason phrase, through the empty line
// that ends the header (CR LF or bare LF line ends).
int hipcGetHttpAck(const char* text, int length);
// The POST envelope for `dataLength` bytes of session data; 0 when it does
// not fit the buffer.
int hipcGetHttpConnHeader(char* buf, int size, uint16_t dataLength, const char* path, int32_t id1,
                          int32_t id2);

// ---------------------------------------------------------------------------
// Protocol and event callbacks of a session

enum { HIPC_CB_EVENT = 1, HIPC_CB_PROTOCOL = 2 };
enum { HIPC_EVENT_MESSAGE = 1, HIPC_EVENT_ACTIVE = 2, HIPC_EVENT_REMOVE_ALL = 3 };
enum { hipcMaxProtocols = 255 };

struct HipcDispatchInfo {
  int32_t event;
  intptr_t closure;
  HipcSessionRef* session;
};
// Called with the session's mutex held; returns 1 to be removed after the call.
typedef int (*HipcCallbackFunc)(HipcDispatchInfo* info, HipcSessionRef* session, kvt_cbuffer* msg);

struct HipcCallbackReg {
  int32_t kind;  // HIPC_CB_EVENT or HIPC_CB_PROTOCOL
  HipcCallbackFunc function;
  intptr_t closure;
  uint8_t protocol;  // protocol callbacks: the first byte of the messages they take
};

int hipcRegCallback(HipcSessionRef* session, const HipcCallbackReg* reg, HipcError* err);
int hipcDeregCallback(HipcSessionRef* session, const HipcCallbackReg* reg, HipcError* err);
HipcCallbackFunc hipcHasCallback(HipcSessionRef* session, const HipcCallbackReg* reg,
                                 HipcError* err);
// Reads up to maxMessages messages (at least 1) and hands each to the
// callback of its protocol number (its first byte), or of protocol 0 when
// that has none. *flags gets the reader's more-data count of the last read.
int hipcSessDispatchMsg(HipcSessionRef* session, int maxMessages, int* flags, HipcError* err);
int hipcSessDispatchEvent(HipcSessionRef* session, int event, HipcError* err);
