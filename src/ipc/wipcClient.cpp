// Client connection and version negotiation.
//
// Connection requests (big-endian):
//   47: | 18:4 | 4:4 | hdrlen:2 (12|13) | 0:1 | bitmaplen:1 | [bitmap:1] |
//   46: | 17:4 | ipc:4 |
//   451:| 16:4 |
// Acknowledgements:
//   16: | 12:4 | 2:2 | 0:2 | ackParam:2 | maxMsg:2 |
//   17: | 11:2 | 2:1 | 5:1 | 0:1 | ipc:4 | maxMsg:2 |
//   18: | 13:2 | 2:1 | 5:1 | 0:1 | 4:4 | maxMsg:2 | compType:2 |
// Refusals: 16: | 12:4 | 3:2 | reason:2 | 0:4 |;  17/18: | 7+n:2 | 3:1 | 5:1 | 0:1 | n:2 | text |
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/wipcInternal.h"

namespace {

char* dupString(const char* s) {
  size_t n = strlen(s) + 1;
  char* d = static_cast<char*>(wipc47malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

void setHandlesSocket(wipcIntSession* c, int fd) {
  for (void* e = ipc::wipcQFirst(&c->refs); e; e = ipc::wipcQNext(&c->refs, e))
    static_cast<wipcSession*>(e)->socket = fd;
}

}  // namespace

int ipc::wipcConnectSocket(const char* host, const char* service, int blocking, int noDelay,
                           pthread_mutex_t* unlockDuringConnect, const char* who, wipcError* err) {
  int fd = socket(AF_INET, SOCK_STREAM, protocolNumber);
  if (fd < 0) {
    int e = errno;
    WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e, "<%s:%d> %s() System Call: socket() failed (%d)",
             who, e);
    return -1;
  }
  fd = wipcDuplicateSolarisFd(fd);
  const wipcSockOpt opts[] = {{2, 0}, {1, blocking ? 1 : 0}, {6, 1}, {7, 1}};
  for (int i = 0; i < (noDelay ? 4 : 3); ++i) {
    if (wipc47SockOpts(fd, &opts[i]) < 0) {
      int e = errno;
      WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e, "<%s:%d> wipcSockOpts(%d,%d) failed (%d)",
               opts[i].code, opts[i].value, e);
      close(fd);
      return -1;
    }
  }
  in_addr_t addr;
  if (wipc47HostByName(host, &addr) < 0) {
    int e = errno;
    WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e, "<%s:%d>%s() wipcHostByName() failed (%d)", who, e);
    close(fd);
    return -1;
  }
  int port = wipc47GetServByName(service);
  if (port < 0) {
    int e = errno;
    WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e, "<%s:%d> %s() wipcGetServByName() failed (%d)", who,
             e);
    close(fd);
    return -1;
  }
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = uint16_t(port);
  a.sin_addr.s_addr = addr;
  ipc::wipcUnlock(unlockDuringConnect);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int e = errno;
  ipc::wipcLock(unlockDuringConnect);
  if (rc < 0) {
    if (blocking) {
      WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e, "<%s:%d> %s() blocking connect() : failed (%d)",
               who, e);
      close(fd);
      return -1;
    }
    if (e != EINPROGRESS && e != EALREADY) {
      WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e, "<%s:%d> %s() connect() : failed (%d)", who, e);
      close(fd);
      return -1;
    }
  }
  return fd;
}

// ---------------------------------------------------------------------------
// Acknowledgement parsing

int ipc::wipcParseConnAck(const uint8_t* b, int count, uint32_t connVersion, int asked,
                          wipcConnAck* out, wipcError* err) {
  memset(out, 0, sizeof *out);
  // A refusal may be shorter than any acknowledgement (a 17/18 refusal with
  // a short text), so it is recognised first.
  if ((connVersion == 16 && count >= 12 && ipc::wipcGet16(b + 4) == ipc451Connnak) ||
      (connVersion != 16 && count >= 7 && b[2] == ipc46Connnak)) {
    out->refused = 1;
    return 1;
  }
  if (count < 11) {
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid IPC Mount Ack (%d)", count);
    return -1;
  }
  int ackLen;
  int opcode;
  if (connVersion == 16) {
    opcode = int(ipc::wipcGet16(b + 4));
    if (opcode == ipc451Connnak) {
      out->refused = 1;
      return 1;
    }
    if (opcode != ipc451Connack) {
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid IPC Mount Opcode (%d)", opcode);
      return -1;
    }
    ackLen = int(ipc::wipcGet16(b + 2));
    if (count < 12 || ackLen < 12 || ackLen > count) {
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid IPC Mount Ack (%d)", count);
      return -1;
    }
    out->version = &wipc451Ver;
    out->maxMsgSize = int(ipc::wipcGet16(b + 10));
  } else {
    opcode = b[2];
    if (opcode == ipc46Connnak) {
      out->refused = 1;
      return 1;
    }
    if (opcode != ipc46Connack) {
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid IPC Mount Opcode (%d)", opcode);
      return -1;
    }
    ackLen = int(ipc::wipcGet16(b));
    uint32_t ipc = ipc::wipcGet32(b + 5);
    out->maxMsgSize = int(ipc::wipcGet16(b + 9));
    if (ipc == 2) {
      out->version = &wipc46Ver;
    } else if (ipc == 3) {
      out->version = &wipc461Ver;
    } else {
      if (count < 13 || ackLen < 13) {
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid IPC Mount Ack (%d)", count);
        return -1;
      }
      int type = int(ipc::wipcGet16(b + 11));
      if (!asked && type != 0) {
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0,
                 "<%s:%d> Server wants to do compression when not requested");
        return -1;
      }
      if (type > 1) {
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0,
                 "<%s:%d> Server wants to do unknown compression type %d", type);
        return -1;
      }
      const wipcCompFuncs& f = compressFuncs[1];
      if (type == 1 && (!f.compInit || !f.compEnd || !f.compress)) {
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0,
                 "<%s:%d> Server wants to do unconfigured compression type %d", type);
        return -1;
      }
      out->compType = type;
      out->version = &wipc47Ver;
    }
    if (ackLen < 11 || ackLen > count) {
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid IPC Mount Ack (%d)", count);
      return -1;
    }
  }
  // The maximum size plus the frame header must fit the 16-bit frame length
  // of versions 17 and 18, and leave room for at least one payload byte.
  int limit =
      out->version->connVersion == 16 ? 65535 : int(WIPC_MAX_FRAME16) - out->version->headerSize;
  if (out->maxMsgSize < 1 || out->maxMsgSize > limit) {
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0,
             "<%s:%d> Invalid IPC Mount Ack maximum message size (%d)", out->maxMsgSize);
    return -1;
  }
  return ackLen;
}

// ---------------------------------------------------------------------------
// Client steps

int wipcConnecting(wipcSession* h, wipcSockEvent* ev, wipcError* err) {
  wipcIntSession* c = h->core;
  const bool blocking = c->mode & WIPC_MODE_BLOCKING;
  if (!blocking) {
    int r = wipc47Connected(c->socket);
    if (r == 0) {
      ev->flags = WIPC_SOCKEV_WANT_WRITE;
      return 1;
    }
    if (r < 0) {
      int e = 0;
      socklen_t len = sizeof e;
      getsockopt(c->socket, SOL_SOCKET, SO_ERROR, &e, &len);
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> wipcConnected() client connect() failed(%d)",
                e);
      return -1;
    }
  }
  uint8_t req[16];
  int n;
  switch (c->version->connVersion) {
    case 18:
      ipc::wipcPut32(req, 18);
      ipc::wipcPut32(req + 4, 4);
      n = c->compType ? 13 : 12;
      ipc::wipcPut16(req + 8, uint32_t(n));
      req[10] = 0;
      req[11] = c->compType ? 1 : 0;
      req[12] = compressionBitmap;
      break;
    case 17:
      ipc::wipcPut32(req, 17);
      ipc::wipcPut32(req + 4, c->version->ipcVersion);
      n = 8;
      break;
    case 16:
      ipc::wipcPut32(req, 16);
      n = 4;
      break;
    default:
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Illegal connection version (%d)",
                int(c->version->connVersion));
      return -1;
  }
  char area[1024];
  const uint8_t* out = req;
  int outLen = n;
  if (c->mode & WIPC_MODE_HTTP) {
    int p =
        wipcGetHttpConnHeader(area, int(sizeof area) - n, n, c->httpPath, c->httpId1, c->httpId2);
    if (p <= 0) {
      WIPC_FAIL(h, err, WIPC_ERR_ARGUMENT, 0, "<%s:%d> HTTP request does not fit (%d)", p);
      return -1;
    }
    memcpy(area + p, req, size_t(n));
    out = reinterpret_cast<uint8_t*>(area);
    outLen = p + n;
  }
  if (c->debugFlags & WIPC_DBG_CONN)
    if (wipcDumpFunc f = wipcDumpOutFunc.load()) f(out, outLen, c->socket);
  ipc::wipcUnlock(c->lock);
  int w = c->transFuncs->write(c->transHandle, out, outLen,
                               blocking ? WIPC_IO_RETRY | WIPC_IO_ALL : WIPC_IO_ALL);
  int e = errno;
  ipc::wipcLock(c->lock);
  if (c->status & WIPC_ST_SHUTDOWN) {
    WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
    return -1;
  }
  if (w != outLen) {
    int se = w == -1 ? e : (w >= 0 ? EAGAIN : 0);
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, se,
              "<%s:%d> wipcWrite() failed to write version number (%d)", se);
    return -1;
  }
  c->state = (c->mode & WIPC_MODE_HTTP) ? wipcStateHttpWaitAck : wipcStateWaitAck;
  return 1;
}

namespace {

enum AckRead { kAckRead, kAckFailed, kAckFromOldServer };

// One read of the acknowledgement (at most WIPC_ACK_READ_MAX bytes) with the
// session lock released.
AckRead readAck(wipcSession* h, uint8_t* buf, int size, int* count, wipcError* err) {
  wipcIntSession* c = h->core;
  const bool blocking = c->mode & WIPC_MODE_BLOCKING;
  ipc::wipcUnlock(c->lock);
  int n = c->transFuncs->read(c->transHandle, buf, size, blocking ? WIPC_IO_RETRY : 0);
  int e = errno;
  ipc::wipcLock(c->lock);
  if (c->status & WIPC_ST_SHUTDOWN) {
    WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
    return kAckFailed;
  }
  if (n < 0) {
    // An older server closes the connection on a request it does not know.
    if (c->version->connVersion > 16) return kAckFromOldServer;
    int se = n == -1 ? e : 0;
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, se, "<%s:%d> Could not read IPC Mount Ack (%d)", se);
    return kAckFailed;
  }
  *count = n;
  return kAckRead;
}

// A tunnelled session's first acknowledgement starts with the two tunnel
// ids; they are taken off the front of the bytes.
bool takeHttpIds(wipcSession* h, const uint8_t** bytes, int* count, wipcError* err) {
  wipcIntSession* c = h->core;
  if (*count < 8) {
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, 0, "<%s:%d> Could not read HTTP IDs in IPC Mount Ack (%d)",
              *count);
    return false;
  }
  memcpy(&c->httpId1, *bytes, 4);
  memcpy(&c->httpId2, *bytes + 4, 4);
  *bytes += 8;
  *count -= 8;
  return true;
}

// Takes on what the server granted: version, compression and message size.
bool applyAck(wipcSession* h, const wipcConnAck& ack, wipcError* err) {
  wipcIntSession* c = h->core;
  c->version = ack.version;
  c->compType = uint16_t(ack.compType);
  if (ack.compType == 1) {
    c->decompFuncs = &compressFuncs[1];
    c->decompContext = c->decompFuncs->decompInit ? c->decompFuncs->decompInit(err) : nullptr;
    if (!c->decompContext) {
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Could not set up decompression");
      return false;
    }
  }
  c->maxMsgSize = ack.maxMsgSize;
  c->bufferSize = ack.maxMsgSize + (c->version->connVersion == 16 ? int(WIPC_SERVER_FRAME_EXTRA)
                                                                  : c->version->headerSize);
  return true;
}

// Input buffer, decompression buffer and view, then the output pool, all
// sized by the granted message size.
bool setUpBuffers(wipcSession* h, wipcError* err) {
  wipcIntSession* c = h->core;
  long long inBytes = (long long)c->bufferSize * c->readSize;
  if (inBytes > INT_MAX / 2) inBytes = 0;
  c->inputBuffer = inBytes > 0 ? smplcAllocMsg(gblInputBufs, int(inBytes)) : nullptr;
  if (c->compType == 1)
    c->decompBuffer = smplcAllocMsg(gblInputBufs, c->maxMsgSize + WIPC_SERVER_FRAME_EXTRA);
  if (c->inputBuffer && (c->compType != 1 || c->decompBuffer))
    c->inputView = smplcDupMsg(gblInputBufs, c->decompBuffer ? c->decompBuffer : c->inputBuffer);
  if (!c->inputView) {
    WIPC_FAIL(h, err, WIPC_ERR_RESOURCE, 0, "<%s:%d> Could not allocate buffer memory");
    return false;
  }
  c->readSize = c->inputBuffer->capacity / 2;

  wipcBufferPool* op = c->outputPool;
  if (op->parent && ipc::wipcPoolEnsureBufSize(op->parent, c->bufferSize) < 0) {
    WIPC_FAIL(h, err, WIPC_ERR_RESOURCE, 0, "<%s:%d> Could not initialize shared buffer pool");
    return false;
  }
  if (dfltcFinishInit(op, c->bufferSize) < 0) {
    WIPC_FAIL(h, err, WIPC_ERR_RESOURCE, 0, "<%s:%d> Could not allocate buffer memory");
    return false;
  }
  return true;
}

// The session and its handles go active; bytes that came behind the
// acknowledgement are the first input.
void activate(wipcIntSession* c, const uint8_t* extraBytes, int extra) {
  c->queuedBytes = 0;
  c->state = wipcStateActive;
  for (void* e = ipc::wipcQFirst(&c->refs); e; e = ipc::wipcQNext(&c->refs, e))
    static_cast<wipcSession*>(e)->state = WIPC_HANDLE_ACTIVE;
  if (extra > 0) {
    if (extra > c->inputBuffer->capacity) extra = c->inputBuffer->capacity;
    memcpy(c->inputBuffer->data, extraBytes, size_t(extra));
    c->inputBuffer->length = extra;
    c->readOffset = 0;
  }
}

}  // namespace

int wipc47WaitAck(wipcSession* h, wipcSockEvent* ev, wipcError* err, const uint8_t* bytes,
                  int count) {
  wipcIntSession* c = h->core;
  uint8_t buf[WIPC_ACK_READ_MAX];
  if (!bytes) {
    switch (readAck(h, buf, int(sizeof buf), &count, err)) {
      case kAckFailed:
        return -1;
      case kAckFromOldServer:
        return wipcReconnectOld(h, ev, err);
      case kAckRead:
        bytes = buf;
        break;
    }
  }
  if (count == 0) return 1;
  if ((c->mode & WIPC_MODE_HTTP) && c->httpId1 == 0 && c->httpId2 == 0) {
    if (!takeHttpIds(h, &bytes, &count, err)) return -1;
    if (count == 0) return 1;
  }
  if (c->debugFlags & WIPC_DBG_CONN)
    if (wipcDumpFunc f = wipcDumpInFunc.load()) f(bytes, count, c->socket);
  wipcConnAck ack;
  int ackLen =
      ipc::wipcParseConnAck(bytes, count, c->version->connVersion, c->compType != 0, &ack, err);
  if (ackLen < 0) {
    wipc47SessFail(h, err, WIPC_ERR_PROTOCOL, 0);
    return -1;
  }
  if (ack.refused) {
    WIPC_FAIL(h, err, WIPC_ERR_NONE, 0, "<%s:%d> Server refused the connection");
    return 2;
  }
  if (!applyAck(h, ack, err) || !setUpBuffers(h, err)) return -1;
  activate(c, bytes + ackLen, count - ackLen);
  return 3;
}

int wipcReconnectOld(wipcSession* h, wipcSockEvent* ev, wipcError* err) {
  wipcIntSession* c = h->core;
  if (c->version->connVersion == 18)
    c->version = &wipc46Ver;
  else if (c->version->connVersion == 17)
    c->version = &wipc451Ver;
  int fd = ipc::wipcConnectSocket(c->host, c->service, c->mode & WIPC_MODE_BLOCKING,
                                  c->mode & WIPC_MODE_NODELAY, c->lock, "wipcReconnectOld", err);
  if (fd < 0) {
    if (err) err->session = h;
    return -1;
  }
  if (c->status & WIPC_ST_SHUTDOWN) {
    close(fd);
    WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Session Shutdown (%d)", 0);
    return -1;
  }
  int old = c->socket;
  c->transFuncs->close(c->transHandle);
  ev->flags = WIPC_SOCKEV_REPLACED | WIPC_SOCKEV_WANT_WRITE;
  ev->oldSocket = old;
  ev->session = h;
  c->socket = fd;
  setHandlesSocket(c, fd);
  c->state = wipcStateConnecting;
  int ready = 0;
  c->transHandle = c->transFuncs->newClientConn(fd, &ready, err);
  return 1;
}

// ---------------------------------------------------------------------------
// Public entry points

namespace {

// The new client session's records from the options: output pool (borrowing
// from the shared pool beyond the guaranteed buffers), tunnel record, modes
// and the names it reconnects with. False with the reason in `text`.
bool setUpClientSession(wipcSession* h, const wipcCBindOpts* o, char* text, size_t size) {
  wipcIntSession* c = h->core;
  const bool blocking = o->flags & WIPC_CBIND_BLOCKING;
  const bool noDelay = o->flags & WIPC_CBIND_TCP_NODELAY;
  int borrow = o->numOutputBufs - o->numGuarOutputBufs;
  c->outputPool = dfltcAllocPool(o->numGuarOutputBufs, o->numGuarOutputBufs, 10, o->sharedPool,
                                 borrow > 0 ? borrow : 0, nullptr);
  if (!c->outputPool) {
    snprintf(text, size, "<%s:%d> dfltcAllocPool() Could not allocate part of output pool",
             WIPC_SRC, __LINE__);
    return false;
  }
  if (o->flags & WIPC_CBIND_HTTP_TUNNEL) {
    c->mode |= WIPC_MODE_HTTP;
    c->transient = static_cast<wipcTransient*>(wipc47malloc(sizeof(wipcTransient)));
    if (!c->transient) {
      snprintf(text, size, "<%s:%d> wipcCBind() Could not allocate session memory for Write",
               WIPC_SRC, __LINE__);
      return false;
    }
    memset(c->transient, 0, sizeof *c->transient);
    c->transient->socket = -1;
  }
  c->httpId1 = c->httpId2 = 0;
  c->mode |=
      WIPC_MODE_CLIENT | (blocking ? WIPC_MODE_BLOCKING : 0) | (noDelay ? WIPC_MODE_NODELAY : 0);
  c->lock = o->lock;
  c->compType = (o->flags & WIPC_CBIND_COMPRESSION) ? 1 : 0;
  if ((o->httpPath && !(c->httpPath = dupString(o->httpPath))) ||
      !(c->host = dupString(o->hostName ? o->hostName : "")) ||
      !(c->service = dupString(o->serviceName))) {
    snprintf(text, size, "<%s:%d> wipcCBind() Could not allocate part of session memory", WIPC_SRC,
             __LINE__);
    return false;
  }
  return true;
}

// A blocking bind runs the whole connection phase now: the session, or null
// (released, err filled) when it did not become active.
wipcSession* connectNow(wipcSession* h, wipcError* err) {
  wipcIntSession* c = h->core;
  wipcSockEvent ev;
  ipc::wipcLock(c->lock);
  int r = wipc47IntSessInit(h, &ev, err);
  if (r != 3) wipcUserSessClose(h);
  ipc::wipcUnlock(c->lock);
  if (r == 3) return h;
  wipc47SessDropRef(h);
  if (err) err->session = nullptr;
  return nullptr;
}

}  // namespace

wipcSession* wipc47CBind(wipcCBindOpts* o, wipcError* err) {
  if (!o) {
    WIPC_NULL(err, "wipcCBind", "opts");
    return nullptr;
  }
  if (!ipc::wipcOptsVersionOk(o->version, "wipcCBind", err)) return nullptr;
  if (wipc47ValidServerName(o->serviceName, 1024) < 0) {
    WIPC_ERR(err, nullptr, WIPC_ERR_ARGUMENT, 0,
             "<%s:%d> wipcCBind() Invalid client service_name <%s>",
             o->serviceName ? o->serviceName : "(null)");
    return nullptr;
  }
  if (!ipc::wipcGuarOutputBufsOk(o->numGuarOutputBufs, "wipcCBind", err) ||
      !ipc::wipcInputBufsOk(o->numInputBufs, "wipcCBind", err))
    return nullptr;
  const bool blocking = o->flags & WIPC_CBIND_BLOCKING;
  const bool noDelay = o->flags & WIPC_CBIND_TCP_NODELAY;
  int fd = ipc::wipcConnectSocket(o->hostName, o->serviceName, blocking, noDelay, nullptr,
                                  "wipcConnectSocket", err);
  if (fd < 0) return nullptr;

  wipcSession* h = wipcNewSession();
  if (!h) {
    close(fd);
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0,
             "<%s:%d> wipcCBind() Could not allocate session memory");
    return nullptr;
  }
  wipcIntSession* c = h->core;
  h->userData = o->userData;
  h->lock = o->lock;
  h->socket = fd;
  h->state = WIPC_HANDLE_CONNECTING;
  c->version = &wipc47Ver;
  c->socket = fd;
  c->state = wipcStateConnecting;
  c->readSize = o->numInputBufs;
  char text[128];
  if (!setUpClientSession(h, o, text, sizeof text)) {
    ipc::wipcFormatError(err, nullptr, WIPC_ERR_PROTOCOL, 0, "%s", text);
    close(fd);
    c->socket = -1;
    wipcRelUserSess(h);
    wipcRelSess(c);
    return nullptr;
  }
  ipc::wipcQInsert(&c->refs, h);
  pthread_mutex_lock(&wipcMutex);
  ipc::wipcQInsert(&activeSessionList, c);
  pthread_mutex_unlock(&wipcMutex);
  int ready = 0;
  c->transHandle = c->transFuncs->newClientConn(fd, &ready, err);
  return blocking ? connectNow(h, err) : h;
}

int wipc47SessionInit(wipcSession* h, wipcSockEvent* ev, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcSessionInit", "socket");
    return -1;
  }
  pthread_mutex_t* lock = h->lock;
  ipc::wipcLock(lock);
  wipcIntSession* c = h->core;
  if (!c || (c->status & WIPC_ST_SHUTDOWN)) {
    WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> wipcSessionInit failed session shutdown.");
    ipc::wipcUnlock(lock);
    return -1;
  }
  if (c->status & WIPC_ST_BUSY) {
    ipc::wipcUnlock(lock);
    return 1;
  }
  c->status |= WIPC_ST_BUSY;
  int r = wipc47IntSessInit(h, ev, err);
  c->status &= uint8_t(~WIPC_ST_BUSY);
  if (r == 3 && c->callbacks) wipcDisEvent(h, WIPC_EVENT_ACTIVE, err);
  ipc::wipcUnlock(lock);
  return r;
}
