// WIPC 4.7 socket session library: the public interface.
//
// A plain-function library over TCP sockets. A server binds a listening
// socket and accepts sessions; a client connects and negotiates one of five
// protocol versions; both then exchange length-framed messages held in pooled
// buffers. Calls return 1 (or another documented non-negative value) on
// success and -1 or null on failure, and describe every failure in the
// caller's wipcError. Nothing here throws.
//
// Locking: every call on a session or server takes the mutex given in the
// option record (when there is one) for its whole duration and releases it
// only around blocking socket calls. The layer's process mutex is always
// taken inside a session or server lock, never the other way round.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/uio.h>

#include "foundation/Utils/QTool.h"

// ---------------------------------------------------------------------------
// Errors

enum {
  WIPC_ERR_NONE = 0,      // no failure (also: the server refused the client)
  WIPC_ERR_PROTOCOL = 1,  // protocol or state failure, shutdown, refusal
  WIPC_ERR_SYSTEM = 2,    // a system call failed; sysErrno holds errno
  WIPC_ERR_RESOURCE = 3,  // buffer/pool memory, transport or compression set-up
  WIPC_ERR_NOBUFS = 4,    // no output buffer free; flush the output
  WIPC_ERR_ARGUMENT = 5,  // null pointer, wrong option version, out of range
};

enum { WIPC_ERROR_TEXT_SIZE = 512 };

struct wipcSession;

struct wipcError {
  wipcSession* session;
  int code;
  int sysErrno;
  char text[WIPC_ERROR_TEXT_SIZE];
};

// ---------------------------------------------------------------------------
// Buffers and pools

struct wipcBufferPool;
struct wipcBufferBlock;

// Two-pointer link of the foundation queue tool, at offset 0 of every record
// that sits on a queue; both null while on no queue.
typedef kvt_qtool_link wipcLink;
typedef kvt_qtool_head wipcQueueHead;

struct wipcBuffer {
  wipcLink link;
  wipcBufferPool* pool;
  void* extension;
  wipcBuffer* next;  // next buffer of a chain
  uint8_t* data;
  int32_t length;    // bytes in use
  int32_t capacity;  // bytes available from data
  wipcBufferBlock* block;
  uint16_t flags;     // bit 0: stand-alone descriptor
  uint16_t protocol;  // message protocol number (low byte travels)
  uint8_t* writePos;  // first byte not yet written to the socket
};

enum { WIPC_BUF_STANDALONE = 0x01 };

struct wipcBufferBlock {
  wipcLink link;
  wipcBufferPool* pool;
  uint8_t* dataStart;
  int32_t size;
  uint16_t refCount;
  uint16_t reserved;
  wipcBuffer* lender;  // parent's descriptor this block was borrowed through
};

// The ten pool operations, in table order.
struct wipcPoolOps {
  wipcBuffer* (*allocMsg)(wipcBufferPool*, int size);
  wipcBuffer* (*allocMaxMsg)(wipcBufferPool*);
  int (*setUsed)(wipcBufferPool*, wipcBuffer*);
  wipcBuffer* (*dupMsg)(wipcBufferPool*, wipcBuffer*);
  wipcBuffer* (*copyMsg)(wipcBufferPool*, wipcBuffer*);
  int (*freeMsg)(wipcBuffer*);
  int (*addRef)(wipcBufferPool*);
  int (*dropRef)(wipcBufferPool*);
  int (*setMaxBufs)(wipcBufferPool*, int);
  int (*finishInit)(wipcBufferPool*, int);
};

struct wipcBufferPool {
  wipcPoolOps ops;
  pthread_mutex_t* mutex;
  int32_t bufferSize;  // -1 until set
  int32_t maxBlocks;   // guaranteed buffers
  int32_t allocated;   // own blocks that exist
  uint16_t refCount;
  uint16_t initialised;
  wipcBufferPool* working;
  wipcQueueHead freeBlocks;
  wipcQueueHead freeDescs;
  wipcQueueHead fullBlocks;
  wipcQueueHead descPages;
  wipcBufferBlock* current;
  uint8_t* carve;
  int32_t growth;
  wipcBufferPool* parent;
  int32_t maxBorrowed;
  int32_t borrowed;
  int32_t fullCount;
  wipcQueueHead borrowedList;
  int32_t initialBlocks;
  bool ownsMutex;
  bool simple;
};

// The pool functions keep their names inside the library's namespace, so no
// unprefixed symbol reaches the host process; the using-declarations below
// let callers write them unqualified.
namespace qmx {
namespace ipc {

// Descriptor extension hooks for embedding applications (unset by default).
extern int cbufferCppOverhead;
extern void* (*cbufferCppInit)(wipcBuffer* desc, void* extensionArea);

// Default pool.
wipcBufferPool* dfltcAllocPool(int initial, int maxBlocks, int growth, wipcBufferPool* parent,
                               int maxBorrowed, pthread_mutex_t* mutex);
wipcBufferPool* dfltcAllocatePool(int initial, int maxBlocks, int growth, int bufferSize,
                                  wipcBufferPool* parent, int maxBorrowed, pthread_mutex_t* mutex);
int dfltcFinishInit(wipcBufferPool* pool, int bufferSize);
int dfltcSetBufSize(wipcBufferPool* pool, int bufferSize);
wipcBuffer* dfltcAllocMsg(wipcBufferPool* pool, int size);
wipcBuffer* dfltcAllocMaxMsg(wipcBufferPool* pool);
int dfltcSetUsed(wipcBufferPool* pool, wipcBuffer* chain);
wipcBuffer* dfltcDupMsg(wipcBufferPool* pool, wipcBuffer* chain);
wipcBuffer* dfltcCopyMsg(wipcBufferPool* pool, wipcBuffer* chain);
int dfltcFreeMsg(wipcBuffer* chain);
int dfltcAddRef(wipcBufferPool* pool);
int dfltcDropRef(wipcBufferPool* pool);
int dfltcSetMaxBufs(wipcBufferPool* pool, int n);
int dfltcSetMaxSharedBufs(wipcBufferPool* pool, int n);
int countFreeList(wipcBufferPool* pool);
int dfltcAlignBytes(int value, int alignment);

// Simple pool.
wipcBufferPool* smplcAllocatePool(pthread_mutex_t* mutex);
wipcBuffer* smplcAllocMsg(wipcBufferPool* pool, int size);
wipcBuffer* smplcIntAllocD(wipcBufferPool* pool, int size);
wipcBuffer* smplcIntAllocM(wipcBufferPool* pool);
wipcBuffer* smplcAllocMaxMsg(wipcBufferPool* pool);
int smplcSetUsed(wipcBufferPool* pool, wipcBuffer* chain);
wipcBuffer* smplcDupMsg(wipcBufferPool* pool, wipcBuffer* buf);
wipcBuffer* smplcCopyMsg(wipcBufferPool* pool, wipcBuffer* buf);
int smplcFreeMsg(wipcBuffer* buf);
int smplcAddRef(wipcBufferPool* pool);
int smplcDropRef(wipcBufferPool* pool);
int smplcFinishInit(wipcBufferPool* pool, int bufferSize);
int smplcSetMaxBufs(wipcBufferPool* pool, int n);
int smplcFreePool(wipcBufferPool* pool);

}  // namespace ipc
}  // namespace qmx

using qmx::ipc::cbufferCppInit;
using qmx::ipc::cbufferCppOverhead;
using qmx::ipc::countFreeList;
using qmx::ipc::dfltcAddRef;
using qmx::ipc::dfltcAlignBytes;
using qmx::ipc::dfltcAllocatePool;
using qmx::ipc::dfltcAllocMaxMsg;
using qmx::ipc::dfltcAllocMsg;
using qmx::ipc::dfltcAllocPool;
using qmx::ipc::dfltcCopyMsg;
using qmx::ipc::dfltcDropRef;
using qmx::ipc::dfltcDupMsg;
using qmx::ipc::dfltcFinishInit;
using qmx::ipc::dfltcFreeMsg;
using qmx::ipc::dfltcSetBufSize;
using qmx::ipc::dfltcSetMaxBufs;
using qmx::ipc::dfltcSetMaxSharedBufs;
using qmx::ipc::dfltcSetUsed;
using qmx::ipc::smplcAddRef;
using qmx::ipc::smplcAllocatePool;
using qmx::ipc::smplcAllocMaxMsg;
using qmx::ipc::smplcAllocMsg;
using qmx::ipc::smplcCopyMsg;
using qmx::ipc::smplcDropRef;
using qmx::ipc::smplcDupMsg;
using qmx::ipc::smplcFinishInit;
using qmx::ipc::smplcFreeMsg;
using qmx::ipc::smplcFreePool;
using qmx::ipc::smplcIntAllocD;
using qmx::ipc::smplcIntAllocM;
using qmx::ipc::smplcSetMaxBufs;
using qmx::ipc::smplcSetUsed;

// The shared parent pool for client sessions (n = maximum blocks). Unlike a
// session's own pool it carries a mutex of its own, so sessions of several
// threads may borrow from it at once.
wipcBufferPool* wipc47CreatePool(int n);

// Moving sockets above a low descriptor range.
int wipc47EnableSolarisWorkaround(int low);
void wipc47DisableSolarisWorkaround();
int wipcIsDuplicatingSolarisFd();
int wipcDuplicateSolarisFd(int fd);

// ---------------------------------------------------------------------------
// Option records

enum { WIPC_OPTS_VERSION = 0xCDC1 };

enum {
  WIPC_SBIND_BLOCKING_LISTEN = 0x01,
  WIPC_SBIND_BLOCKING_SESSIONS = 0x02,
  WIPC_SBIND_TCP_NODELAY = 0x04,
  WIPC_SBIND_HTTP_TUNNEL = 0x08,
  WIPC_SBIND_SSL = 0x10,
};

enum {
  WIPC_CBIND_BLOCKING = 0x01,
  WIPC_CBIND_TCP_NODELAY = 0x02,
  WIPC_CBIND_HTTP_TUNNEL = 0x04,
  WIPC_CBIND_COMPRESSION = 0x10,
};

enum { WIPC_SRECV_MOUNT_NAK = 0x01 };

struct wipcSBindOpts {
  int version;
  const char* serviceName;
  const char* hostName;
  int maxMsgSize;
  int numGuarOutputBufs;
  int numOutputBufs;
  int numInputBufs;
  int ackParam;
  int compressionType;
  int compressionLevel;
  int flags;
  wipcBufferPool* sharedPool;
  int userData;
  pthread_mutex_t* lock;
};

struct wipcSRecvOpts {
  int version;
  int userData;
  pthread_mutex_t* lock;
  int flags;
};

struct wipcCBindOpts {
  int version;
  const char* hostName;
  const char* serviceName;
  const char* httpPath;
  int flags;
  int numGuarOutputBufs;
  int numOutputBufs;
  int numInputBufs;
  int outputBufSize;
  int userData;
  pthread_mutex_t* lock;
  // Parent pool the session's output pool borrows from beyond its
  // guaranteed buffers (numOutputBufs - numGuarOutputBufs of them), or null.
  wipcBufferPool* sharedPool;
};

int initWipc47SbindOpts(wipcSBindOpts* opts);
int initWipc47SRecvOpts(wipcSRecvOpts* opts);
int initWipc47CbindOpts(wipcCBindOpts* opts);

// ---------------------------------------------------------------------------
// Sessions and servers

struct wipcIntSession;
struct wipcIntServer;

// Handle states.
enum { WIPC_HANDLE_CLOSED = 0, WIPC_HANDLE_CONNECTING = 1, WIPC_HANDLE_ACTIVE = 2 };

struct wipcSession {
  wipcLink link;  // chains the handles of one core
  int userData;
  pthread_mutex_t* lock;
  int socket;
  int state;
  uint32_t reserved1;  // server-side tunnel id, word 1
  uint32_t reserved2;  // server-side tunnel id, word 2
  sockaddr_in peerAddr;
  wipcIntSession* core;
  unsigned mountNak : 1;
};

struct wipcServer {
  wipcLink link;
  int userData;
  pthread_mutex_t* lock;
  int socket;
  int port;   // network order
  int state;  // 2 listening, 0 shut down or dropped
  wipcIntServer* core;
};

// Filled by every connection-phase step for the caller's event loop.
enum {
  WIPC_SOCKEV_REPLACED = 0x01,   // the socket was replaced, oldSocket is closed
  WIPC_SOCKEV_WANT_WRITE = 0x02  // wait for writability (else readability)
};

struct wipcSockEvent {
  int flags;
  int oldSocket;
  wipcSession* session;
};

struct wipcSessInfo {
  int32_t maxMsgSize;
  int32_t numGuarOutputBufs;
  int32_t numOutputBufs;
  int32_t numInputBufs;
  int32_t ipcVersion;
  int32_t compressionType;
};

// Transport table (seven slots). The handle returned by the connection
// functions is passed to the others; 0 means failure.
typedef intptr_t wipcTransHandle;
struct wipcTransFuncs {
  wipcTransHandle (*newSrvrConn)(void* serverContext, int socket, int* ready, wipcError* err);
  wipcTransHandle (*newClientConn)(int socket, int* ready, wipcError* err);
  int (*initTrans)(wipcTransHandle handle, wipcError* err);
  int (*close)(wipcTransHandle handle);
  int (*read)(wipcTransHandle handle, void* buf, int size, int flags);
  int (*write)(wipcTransHandle handle, const void* buf, int size, int flags);
  int (*writev)(wipcTransHandle handle, const struct iovec* vec, int count, int total, int flags);
};

// Read/write flags of the transport functions.
enum { WIPC_IO_RETRY = 0x01, WIPC_IO_ALL = 0x02 };

// Compression exchange record, updated in place by each step.
struct wipcCompExchange {
  const uint8_t* in;
  int inLeft;
  uint8_t* out;
  int outLeft;
  int consumed;
  int produced;
};

struct wipcCompFuncs {
  void* (*compInit)(int level, wipcError* err);
  void* (*decompInit)(wipcError* err);
  void (*compEnd)(void* ctx);
  void (*decompEnd)(void* ctx);
  int (*compress)(void* ctx, wipcCompExchange* x, wipcError* err);
  int (*decompress)(void* ctx, wipcCompExchange* x, wipcError* err);
};

struct wipcSslServerFuncs {
  void* (*init)(int listenSocket, const char* serviceName, wipcError* err);
  void (*shutdown)(void* context, wipcError* err);
};

typedef void (*wipcDumpFunc)(const uint8_t* bytes, int length, int socket);
typedef void (*wipcDumpTextFn)(const char* text);

// Set-up.
int wipc47Initialize(int numServers, int numSessions, wipcError* err);
int wipc47Cleanup();
int wipc47SetCompFunc(int index, const wipcCompFuncs* table);
int wipc47SetTransFunc(int index, const wipcTransFuncs* table);
int wipc47SetSSLSrvrFuncs(const wipcSslServerFuncs* pair);
int wipc47SetDbgFuncs(wipcDumpFunc inFunc, wipcDumpFunc outFunc, wipcDumpTextFn textFunc);
int wipc47NullPtr(const char* function, const char* argument, const char* file, int line,
                  wipcError* err);
wipcError* setWipc47Error(wipcError* err, wipcSession* session, int code, int sysErrno);

// Client.
wipcSession* wipc47CBind(wipcCBindOpts* opts, wipcError* err);
int wipc47SessionInit(wipcSession* session, wipcSockEvent* ev, wipcError* err);

// Server.
wipcServer* wipc47SBind(wipcSBindOpts* opts, wipcError* err);
wipcSession* wipc47SrvrRcv(wipcServer* server, wipcSRecvOpts* opts, wipcError* err);
// Out of descriptors (or memory) an accept fails and the listening socket
// stays readable: the first failure of such a shortage is reported, the
// server's socket is best left unwatched for the milliseconds this gives (0:
// watch it), and wipc47SrvrRcv meanwhile reports "would block" (a
// blocking listener waits the pause out instead).
int wipc47SrvrAcceptPauseMs(wipcServer* server);
// The failed accepts of a shortage of descriptors that has ended since the
// last call (once: 0 afterwards, and while none has ended).
unsigned long wipc47SrvrTakeShortageEnd(wipcServer* server);
// Where a server program tells of a shortage of descriptors: `line` says
// that accepting a session failed for want of descriptors as a shortage
// starts, and how many tries failed as it ends (valid during the call only).
// Called on the accepting thread with the server's lock held: it must not
// call back into the server.
typedef void (*wipcShortageReport)(void* closure, const char* line);
// Sets the report of `server` (null: none, the default); 0, or -1 for a null
// server.
int wipc47SrvrSetShortageReport(wipcServer* server, wipcShortageReport report, void* closure);
int wipc47SrvrSetMountNak(wipcSession* session, int value, wipcError* err);

// References and shut-down.
int wipc47ShutdownSession(wipcSession* session, wipcError* err);
int wipc47SessDropRef(wipcSession* session);
wipcSession* wipc47SessNewRef(wipcSession* session, wipcError* err);
wipcSession* wipc47CSessGetRef(const char* serviceName, const char* hostName, int userData,
                               wipcError* err);
wipcServer* wipc47SrvrNewRef(wipcServer* server, wipcError* err);
wipcServer* wipc47SrvrGetRef(const char* serviceName, int userData, wipcError* err);
int wipc47SrvrDropRef(wipcServer* server, wipcError* err);
int wipc47ShutdownServer(wipcServer* server, wipcError* err);

// Data path.
wipcBuffer* wipc47ReadSess(wipcSession* session, int* status, int* remaining, wipcError* err);
wipcBuffer* wipc47DataBuffer(wipcSession* session, int size, wipcError* err);
int wipc47WrtSess(wipcSession* session, wipcBuffer* chain, wipcError* err);
int wipc47FlushSess(wipcSession* session, wipcError* err);
int wipc47ReleaseDataBuffer(wipcSession* session, wipcBuffer* chain, wipcError* err);
int wipc47NumFreeOutputBuffers(wipcSession* session, wipcError* err);
int wipc47TotalUsedOutputBuffers(wipcSession* session, wipcError* err);

// Information and control.
int wipc47SessInfo(wipcSession* session, wipcSessInfo* info, wipcError* err);
int wipc47SessIoctl(wipcSession* session, int code, int32_t value, wipcError* err);
int wipc47SrvrIoctl(wipcServer* server, int code, int32_t value, wipcError* err);

// Sockets.
int wipc47ValidServerName(const char* name, int maxLength);
int wipc47GetServByName(const char* name);
int wipc47HostByName(const char* name, in_addr_t* address);
struct wipcSockOpt {
  int code;
  int value;
};
int wipc47SockOpts(int socket, const wipcSockOpt* request);
int wipc47BindSocket(in_addr_t address, int port, int socket);
int wipc47ProtocolNum(const char* name);
int wipc47SocketLimit();
int wipc47Connected(int socket);
int wipc47ReadyRead(int fd);
int wipc47ReadyWrite(int fd);
int wipc47ReadyException(int fd);

// Plain-socket transport (table 0).
wipcTransHandle wipc47NewSrvrConn(void* serverContext, int socket, int* ready, wipcError* err);
wipcTransHandle wipc47NewClientConn(int socket, int* ready, wipcError* err);
int wipc47InitTrans(wipcTransHandle handle, wipcError* err);
int wipc47ShutdownSckt(wipcTransHandle handle);
int wipc47Read(wipcTransHandle handle, void* buf, int size, int flags);
int wipc47Write(wipcTransHandle handle, const void* buf, int size, int flags);
int wipc47WriteV(wipcTransHandle handle, const struct iovec* vec, int count, int total, int flags);
int wipc47SetSockFuncs();

// Compression.
int wipcInitZlibComp();
namespace qmx {
namespace ipc {
void* zlibCompInit(int level, wipcError* err);
void* zlibDecompInit(wipcError* err);
void zlibCompEnd(void* ctx);
void zlibDecompEnd(void* ctx);
int zlibcompress(void* ctx, wipcCompExchange* x, wipcError* err);
int zlibdecompress(void* ctx, wipcCompExchange* x, wipcError* err);
}  // namespace ipc
}  // namespace qmx
using qmx::ipc::zlibCompEnd;
using qmx::ipc::zlibCompInit;
using qmx::ipc::zlibcompress;
using qmx::ipc::zlibDecompEnd;
using qmx::ipc::zlibDecompInit;
using qmx::ipc::zlibdecompress;

// Allocation through the process-wide allocation hooks.
void* wipc47malloc(size_t size);
void wipc47free(void* p);
void* wipc47realloc(void* block, size_t oldLength, size_t newSize);

// ---------------------------------------------------------------------------
// Callbacks

enum { WIPC_CB_EVENT = 1, WIPC_CB_PROTOCOL = 2 };
enum { WIPC_EVENT_MESSAGE = 1, WIPC_EVENT_ACTIVE = 2, WIPC_EVENT_FINAL = 3 };

struct wipcEventRec {
  int32_t event;
  void* closure;
  wipcSession* session;
};
typedef int32_t (*wipcCallbackFunc)(wipcEventRec* ev, wipcSession* session, wipcBuffer* msg);

struct wipcCallbackReg {
  int32_t kind;
  wipcCallbackFunc handler;
  void* closure;
  uint8_t protocol;
};

int wipcRegCallback(wipcSession* session, const wipcCallbackReg* req, wipcError* err);
int wipcDeregCallback(wipcSession* session, const wipcCallbackReg* req, wipcError* err);
wipcCallbackFunc wipcHasCallback(wipcSession* session, const wipcCallbackReg* req, wipcError* err);
int wipcSessDispatchMsg(wipcSession* session, int maxMsgs, int* remaining, wipcError* err);
int wipcSessDispatchEvent(wipcSession* session, int event, wipcError* err);

// ---------------------------------------------------------------------------
// HTTP tunnel helpers (pure functions over bytes)

namespace qmx {
namespace ipc {
int httpHdrComplete(const char* text, int length, int start);
}  // namespace ipc
}  // namespace qmx
using qmx::ipc::httpHdrComplete;
int wipcGetHttpAck(const char* buf, int length);
int wipcGetHttpConnHeader(char* out, int size, int length, const char* url, uint32_t id1,
                          uint32_t id2);
