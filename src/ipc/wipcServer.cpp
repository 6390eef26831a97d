// Server side: binding a listening socket, accepting sessions, and the
// server steps of the connection phase (read the request, choose version and
// compression, acknowledge or refuse, connect back to the oldest clients).
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "foundation/Plat/Clock.h"
#include "ipc/wipcInternal.h"

namespace {

char* dupString(const char* s) {
  size_t n = strlen(s) + 1;
  char* d = static_cast<char*>(wipc47malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

void dumpConn(wipcIntSession* c, std::atomic<wipcDumpFunc>& f, const uint8_t* b, int n) {
  if (c->debugFlags & WIPC_DBG_CONN)
    if (wipcDumpFunc fn = f.load()) fn(b, n, c->socket);
}

// Writes a connection-phase message with the session lock released. 0 on
// success; -1 with *shutdown set when the session was shut down meanwhile;
// -1 otherwise with errno in *e.
int connWrite(wipcIntSession* c, const uint8_t* b, int n, bool* shutdown, int* e) {
  const bool blocking = c->mode & WIPC_MODE_BLOCKING;
  ipc::wipcUnlock(c->lock);
  int w = c->transFuncs->write(c->transHandle, b, n,
                               blocking ? WIPC_IO_RETRY | WIPC_IO_ALL : WIPC_IO_ALL);
  *e = errno;
  ipc::wipcLock(c->lock);
  *shutdown = c->status & WIPC_ST_SHUTDOWN;
  if (*shutdown) return -1;
  if (w != n) {
    if (w >= 0) *e = EAGAIN;
    return -1;
  }
  return 0;
}

void setHandles(wipcIntSession* c, int fd, int state) {
  for (void* e = ipc::wipcQFirst(&c->refs); e; e = ipc::wipcQNext(&c->refs, e)) {
    wipcSession* h = static_cast<wipcSession*>(e);
    if (fd != -2) h->socket = fd;
    if (state >= 0) h->state = state;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Request parsing

int ipc::wipcParseConnRequest(const uint8_t* b, int count, wipcConnRequest* out, wipcError* err) {
  memset(out, 0, sizeof *out);
  if (count <= 0) return 0;
  if (count < 4) {
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid mount request size <%d>", count);
    return -1;
  }
  uint32_t v = ipc::wipcGet32(b);
  bool connectBack = false;
  if (v == 16) {
    if (count == 4)
      out->version = &wipc451Ver;
    else if (count == 16)
      connectBack = true;
    else {
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0,
               "<%s:%d> Invalied 451 connection request size %d", count);
      return -1;
    }
  } else if (v == 17) {
    if (count == 8)
      out->version = ipc::wipcGet32(b + 4) == 2 ? &wipc46Ver : &wipc461Ver;
    else if (count == 16)
      connectBack = true;
    else {
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalied 46 connection request size %d",
               count);
      return -1;
    }
  } else if (v == 18) {
    if (count < 12) {
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalied 47 connection request size %d",
               count);
      return -1;
    }
    uint32_t ipc = ipc::wipcGet32(b + 4);
    if (ipc < 4) {
      if (count == 16) {
        connectBack = true;
      } else {
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalied 47 wipc version %d",
                 int(ipc));
        return -1;
      }
    } else {
      int hl = int(ipc::wipcGet16(b + 8));
      bool crlf = b[count - 2] == '\r' && b[count - 1] == '\n';
      if (hl != count && !(crlf && hl == count - 2)) {
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalied 47 header size %d", hl);
        return -1;
      }
      out->version = &wipc47Ver;
      out->compBitmapLen = b[11];
      // The bitmap byte counts only when the header really holds it.
      out->compBitmap = (out->compBitmapLen > 0 && hl >= 13) ? b[12] : 0;
    }
  } else if (count == 16) {
    connectBack = true;
  } else {
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid mount request <%d>, version 0x%x",
             count, unsigned(v));
    return -1;
  }
  if (connectBack) {
    out->version = nullptr;
    out->family = uint16_t(ipc::wipcGet16(b));
    memcpy(&out->port, b + 2, 2);
    memcpy(&out->address, b + 4, 4);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Server steps

int wipcSessSetMode(int sock, int blocking, int noDelay, wipcError* err, int line) {
  const wipcSockOpt opts[] = {{1, blocking ? 1 : 0}, {6, 1}, {7, 1}};
  for (int i = 0; i < (noDelay ? 3 : 2); ++i) {
    if (wipc47SockOpts(sock, &opts[i]) < 0) {
      int e = errno;
      ipc::wipcFormatError(err, nullptr, WIPC_ERR_SYSTEM, e,
                           "<%s:%d> wipcSockOpts(%d,%d) failed (%d)", WIPC_SRC, line, opts[i].code,
                           opts[i].value, e);
      return -1;
    }
  }
  return 0;
}

int ipc::wipcReadRequest(wipcSession* h, wipcSockEvent* ev, wipcError* err) {
  wipcIntSession* c = h->core;
  wipcBuffer* in = c->inputBuffer;
  int n = ipc::wipcUnlockedIo(h, err, "Could not read IPC Mount Request", [&] {
    return c->transFuncs->read(c->transHandle, in->data, 16,
                               (c->mode & WIPC_MODE_BLOCKING) ? 1 : 0);
  });
  if (n < 0) return -1;
  c->readOffset = 0;
  return wipc47ProcessHdr(h, ev, err, n);
}

static int makeOutputPool(wipcSession* h, wipcError* err) {
  wipcIntSession* c = h->core;
  wipcIntServer* s = c->server;
  int borrow = s->numOutputBufs - s->numGuarOutputBufs;
  c->outputPool = dfltcAllocatePool(s->numGuarOutputBufs, s->numGuarOutputBufs, 10, c->bufferSize,
                                    s->sharedPool, borrow > 0 ? borrow : 0, nullptr);
  if (!c->outputPool) {
    WIPC_FAIL(h, err, WIPC_ERR_RESOURCE, 0,
              "<%s:%d> Could not allocate memory for session's output buffer");
    return -1;
  }
  return 0;
}

// Compression choice for a version-47 request.
static int chooseCompression(wipcSession* h, const wipcConnRequest& r, wipcError* err) {
  wipcIntSession* c = h->core;
  c->srvCompType = 0;
  if (r.compBitmapLen == 0 || !(c->mode & WIPC_MODE_COMPRESS)) return 0;
  for (const wipcCompression& e : wipccompressions) {
    if (e.byteIndex < r.compBitmapLen && e.byteIndex == 0 && (e.mask & r.compBitmap)) {
      c->srvCompType = e.type > 1 ? 0 : e.type;
      break;
    }
  }
  if (c->srvCompType == 0) return 0;
  const wipcCompFuncs* f = &compressFuncs[c->srvCompType];
  if (!f->compInit || !f->compEnd || !f->compress) {
    c->srvCompType = 0;
    return 0;
  }
  c->compFuncs = f;
  c->compContext = f->compInit(c->server ? c->server->compLevel : -1, err);
  if (!c->compContext) {
    c->srvCompType = 0;
    c->compFuncs = nullptr;
    wipc47SessFail(h, err, WIPC_ERR_PROTOCOL, 0);
    return -1;
  }
  return 0;
}

int wipc47ProcessHdr(wipcSession* h, wipcSockEvent* ev, wipcError* err, int count) {
  wipcIntSession* c = h->core;
  wipcBuffer* in = c->inputBuffer;
  const uint8_t* b = in->data + c->readOffset;
  if (count > 0 && (c->debugFlags & WIPC_DBG_CONN))
    if (wipcDumpFunc f = wipcDumpInFunc.load()) f(b, count, c->socket);
  wipcConnRequest r;
  int rc = ipc::wipcParseConnRequest(b, count, &r, err);
  if (rc == 0) return 1;
  if (rc < 0) {
    wipc47SessFail(h, err, WIPC_ERR_PROTOCOL, 0);
    return -1;
  }
  in->length = 0;
  c->readOffset = 0;
  if (r.version) {
    c->version = r.version;
    if (r.version == &wipc47Ver && chooseCompression(h, r, err) < 0) return -1;
    if (makeOutputPool(h, err) < 0) return -1;
    const wipcSockOpt lingerOff = {2, 0};
    if (c->pendingSocket == -1 && wipc47SockOpts(c->socket, &lingerOff) < 0) {
      int e = errno;
      WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, e, "<%s:%d> wipcSockOpts(%d,%d) failed (%d)", 2, 0, e);
      return -1;
    }
    c->state = wipcStateSendAck;
    return wipcFinishSess(h, ev, err);
  }

  // The oldest clients listen themselves and are connected back to. Only
  // the address the client connected from is used, so no peer can make the
  // server connect elsewhere; the port is the client's choice.
  c->version = &wipc3XXVer;
  if (c->peerAddress == 0) {
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, EADDRNOTAVAIL,
              "<%s:%d> connect() failed (%d): the peer has no address to connect back to",
              EADDRNOTAVAIL);
    return -1;
  }
  if (makeOutputPool(h, err) < 0) return -1;
  int old = c->socket;
  c->transFuncs->close(c->transHandle);
  c->status |= WIPC_ST_CLOSED;
  int fd = socket(AF_INET, SOCK_STREAM, protocolNumber);
  if (fd < 0) {
    int e = errno;
    c->socket = -1;
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, e, "<%s:%d> socket(): failed (%d)", e);
    return -1;
  }
  fd = wipcDuplicateSolarisFd(fd);
  c->pendingSocket = fd;
  c->status &= uint8_t(~WIPC_ST_CLOSED);
  const wipcSockOpt lingerOff = {2, 0};
  if (wipc47SockOpts(fd, &lingerOff) < 0 ||
      wipcSessSetMode(fd, c->mode & WIPC_MODE_BLOCKING, c->mode & WIPC_MODE_NODELAY, err,
                      __LINE__) < 0) {
    int e = errno;
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, e, "<%s:%d> wipcSockOpts(%d,%d) failed (%d)", 2, 0, e);
    return -1;
  }
  ev->flags = 0;
  ev->oldSocket = old;
  ev->session = h;
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = r.port;
  a.sin_addr.s_addr = c->peerAddress;
  for (int attempt = 1;; ++attempt) {
    ipc::wipcUnlock(c->lock);
    int crc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int e = errno;
    ipc::wipcLock(c->lock);
    if (c->status & WIPC_ST_SHUTDOWN) {
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
      return -1;
    }
    if (crc == 0) break;
    if (c->mode & WIPC_MODE_BLOCKING) {
      WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, e, "<%s:%d> connect() failed (%d)", e);
      return -1;
    }
    if (e == EINPROGRESS || e == EALREADY) break;
    if (attempt >= 10) {
      WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, e, "<%s:%d> connect() failed (%d)", e);
      return -1;
    }
  }
  ev->flags |= WIPC_SOCKEV_WANT_WRITE;
  if (fd != old) ev->flags |= WIPC_SOCKEV_REPLACED;
  c->socket = fd;
  c->pendingSocket = -1;
  setHandles(c, fd, -1);
  int ready = 0;
  c->transHandle = c->transFuncs->newClientConn(fd, &ready, err);
  c->state = wipcStateSendAck;
  return 1;
}

int wipcFinishSess(wipcSession* h, wipcSockEvent* ev, wipcError* err) {
  wipcIntSession* c = h->core;
  if (!(c->mode & WIPC_MODE_BLOCKING)) {
    int r = wipc47Connected(c->socket);
    if (r == 0) {
      ev->flags = WIPC_SOCKEV_WANT_WRITE;
      return 1;
    }
    if (r < 0) {
      int e = 0;
      socklen_t len = sizeof e;
      getsockopt(c->socket, SOL_SOCKET, SO_ERROR, &e, &len);
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> wipcConnected() connect() failed(%d)", e);
      return -1;
    }
  }
  if (h->mountNak) {
    wipcRejectSession(h, 1, err);
    return -1;
  }
  uint8_t ack[13];
  int n;
  const wipcVersion* v = c->version;
  if (v->connVersion == 16) {
    ipc::wipcPut32(ack, 12);
    ipc::wipcPut16(ack + 4, ipc451Connack);
    ipc::wipcPut16(ack + 6, ipcZero);
    ipc::wipcPut16(ack + 8, uint32_t(c->ackParam));
    ipc::wipcPut16(ack + 10, uint32_t(c->maxMsgSize));
    n = 12;
  } else {
    n = v->connVersion == 18 ? 13 : 11;
    ipc::wipcPut16(ack, uint32_t(n));
    ack[2] = ipc46Connack;
    ack[3] = 5;
    ack[4] = 0;
    ipc::wipcPut32(ack + 5, v->ipcVersion);
    ipc::wipcPut16(ack + 9, uint32_t(c->maxMsgSize));
    if (n == 13) ipc::wipcPut16(ack + 11, c->srvCompType);
  }
  dumpConn(c, wipcDumpOutFunc, ack, n);
  bool shut = false;
  int e = 0;
  if (connWrite(c, ack, n, &shut, &e) < 0) {
    if (shut)
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
    else
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> wipcWrite() could not write connack (%d)",
                e);
    return -1;
  }
  setHandles(c, -2, WIPC_HANDLE_ACTIVE);
  c->state = wipcStateActive;
  return 3;
}

int wipcRejectSession(wipcSession* h, int reason, wipcError* err) {
  wipcIntSession* c = h->core;
  uint8_t msg[7 + WIPC_ERROR_TEXT_SIZE];
  int n;
  if (c->version->connVersion == 16) {
    ipc::wipcPut32(msg, 12);
    ipc::wipcPut16(msg + 4, ipc451Connnak);
    ipc::wipcPut16(msg + 6, uint32_t(reason));
    memset(msg + 8, 0, 4);
    n = 12;
  } else {
    int tl = err ? int(strnlen(err->text, sizeof err->text)) : 0;
    ipc::wipcPut16(msg, uint32_t(7 + tl));
    msg[2] = ipc46Connnak;
    msg[3] = 5;
    msg[4] = 0;
    ipc::wipcPut16(msg + 5, uint32_t(tl));
    if (tl) memcpy(msg + 7, err->text, size_t(tl));
    n = 7 + tl;
  }
  dumpConn(c, wipcDumpOutFunc, msg, n);
  bool shut = false;
  int e = 0;
  connWrite(c, msg, n, &shut, &e);
  if (shut) {
    WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
    return -1;
  }
  WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> wipcRejectSession()");
  return 0;
}

// ---------------------------------------------------------------------------
// Bind and accept

static wipcServer* wipcOpenSock(wipcSBindOpts* o, wipcError* err) {
  int fd = socket(AF_INET, SOCK_STREAM, protocolNumber);
  if (fd < 0) {
    int e = errno;
    WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e, "<%s:%d> socket() failed (%d)", e);
    return nullptr;
  }
  fd = wipcDuplicateSolarisFd(fd);
  auto sysFail = [&](int line, const char* fmt, int a, int b) -> wipcServer* {
    int e = errno;
    if (a < 0)
      ipc::wipcFormatError(err, nullptr, WIPC_ERR_SYSTEM, e, fmt, WIPC_SRC, line, e);
    else
      ipc::wipcFormatError(err, nullptr, WIPC_ERR_SYSTEM, e, fmt, WIPC_SRC, line, a, b, e);
    close(fd);
    return nullptr;
  };
  const char* optText = "<%s:%d> wipcSockOpts(%d,%d) failed (%d)";
  const wipcSockOpt pre[] = {{3, 1}, {2, 0}};
  for (const wipcSockOpt& so : pre)
    if (wipc47SockOpts(fd, &so) < 0) return sysFail(__LINE__, optText, so.code, so.value);
  int port = wipc47GetServByName(o->serviceName);
  if (port < 0) return sysFail(__LINE__, "<%s:%d> wipcGetServByName() failed (%d)", -1, 0);
  in_addr_t addr;
  if (wipc47HostByName(o->hostName, &addr) < 0)
    return sysFail(__LINE__, "<%s:%d> wipcHostByName() failed (%d)", -1, 0);
  bool loopbackOnly = o->hostName && strcmp(o->hostName, "127.0.0.1") == 0;
  if (!loopbackOnly && (ntohl(addr) >> 24) == 127) addr = htonl(INADDR_ANY);
  if (wipc47BindSocket(addr, port, fd) < 0)
    return sysFail(__LINE__, "<%s:%d> wipcBindSocket() failed (%d)", -1, 0);
  const wipcSockOpt post[] = {{1, (o->flags & WIPC_SBIND_BLOCKING_LISTEN) ? 1 : 0}, {6, 1}, {7, 1}};
  for (int i = 0; i < ((o->flags & WIPC_SBIND_TCP_NODELAY) ? 3 : 2); ++i)
    if (wipc47SockOpts(fd, &post[i]) < 0)
      return sysFail(__LINE__, optText, post[i].code, post[i].value);
  if (listen(fd, 1024) < 0) return sysFail(__LINE__, "<%s:%d> listen() failed (%d)", -1, 0);

  wipcServer* h = wipcNewServer();
  if (!h) {
    int e = errno;
    WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e, "<%s:%d> Could not allocate server memory");
    close(fd);
    return nullptr;
  }
  wipcIntServer* s = h->core;
  new (&s->acceptPause) qmx::support::AcceptPause();
  s->acceptShortageEnded = 0;
  s->shortageReport = nullptr;
  s->shortageClosure = nullptr;
  h->socket = fd;
  h->port = port;
  h->state = 2;
  h->userData = o->userData;
  h->lock = o->lock;
  s->socket = fd;
  s->port = port;
  s->mode = o->flags & 0x0f;
  s->numGuarOutputBufs = o->numGuarOutputBufs;
  s->numOutputBufs = o->numOutputBufs;
  s->bufferSize = o->maxMsgSize + WIPC_SERVER_FRAME_EXTRA;
  s->maxMsgSize = o->maxMsgSize;
  s->outputBytes = o->numGuarOutputBufs * s->bufferSize;
  s->numInputBufs = o->numInputBufs;
  s->ackParam = o->ackParam;
  s->lock = o->lock;
  s->compType = o->compressionType;
  s->compLevel = o->compressionLevel;
  pthread_mutex_lock(&wipcMutex);
  ipc::wipcQInsert(&activeServerList, s);
  pthread_mutex_unlock(&wipcMutex);
  ipc::wipcQInsert(&s->refs, h);

  auto undo = [&]() -> wipcServer* {
    close(fd);
    s->socket = -1;
    wipcSrvrDropSrvr(h);
    return nullptr;
  };
  if (!(s->serviceName = dupString(o->serviceName))) {
    WIPC_ERR(err, nullptr, WIPC_ERR_RESOURCE, errno, "<%s:%d> Failed to malloc (%d)", errno);
    return undo();
  }
  if (o->sharedPool) {
    s->sharedPool = o->sharedPool;
    o->sharedPool->ops.addRef(o->sharedPool);
    if (ipc::wipcPoolEnsureBufSize(o->sharedPool, s->bufferSize) < 0) {
      WIPC_ERR(err, nullptr, WIPC_ERR_RESOURCE, 0,
               "<%s:%d> Failed to initialize shared buffer pool");
      return undo();
    }
  }
  if (o->flags & WIPC_SBIND_SSL) {
    if (!serverTransFuncs.init) {
      WIPC_ERR(err, nullptr, WIPC_ERR_RESOURCE, 0,
               "<%s:%d> Cannot enable ssl. Secure Sockets layer library not initialized. ");
      return undo();
    }
    s->mode |= WIPC_SMODE_SSL;
    s->sslContext = serverTransFuncs.init(fd, s->serviceName, err);
    if (!s->sslContext) {
      if (err) err->code = WIPC_ERR_RESOURCE;
      return undo();
    }
  }
  return h;
}

wipcServer* wipc47SBind(wipcSBindOpts* o, wipcError* err) {
  if (!o) {
    WIPC_NULL(err, "wipcSBind", "opts");
    return nullptr;
  }
  const int A = WIPC_ERR_ARGUMENT;
  if (!ipc::wipcOptsVersionOk(o->version, "wipcSBind", err) ||
      !ipc::wipcInputBufsOk(o->numInputBufs, "wipcSBind", err) ||
      !ipc::wipcGuarOutputBufsOk(o->numGuarOutputBufs, "wipcSBind", err))
    return nullptr;
  if (o->maxMsgSize < 20) {
    WIPC_ERR(err, nullptr, A, 0,
             "<%s:%d> wipcSBind() invalid max message size <%d>, must be at least <%d>.",
             o->maxMsgSize, 20);
    return nullptr;
  }
  // A frame (payload plus the server's frame room) must fit a 16-bit length.
  if (o->maxMsgSize > WIPC_MAX_FRAME16 - WIPC_SERVER_FRAME_EXTRA) {
    WIPC_ERR(err, nullptr, A, 0,
             "<%s:%d> wipcSBind() invalid max message size <%d>, must be at most <%d>.",
             o->maxMsgSize, WIPC_MAX_FRAME16 - WIPC_SERVER_FRAME_EXTRA);
    return nullptr;
  }
  if (wipc47ValidServerName(o->serviceName, 1024) < 0) {
    WIPC_ERR(err, nullptr, A, 0, "<%s:%d> Invalid server service_name <%s>",
             o->serviceName ? o->serviceName : "(null)");
    return nullptr;
  }
  if (o->compressionType > 1 || o->compressionType < 0) {
    WIPC_ERR(err, nullptr, A, 0, "<%s:%d> Invalid compression type <%d>, maximum value <%d>",
             o->compressionType, 1);
    return nullptr;
  }
  if ((long long)(o->maxMsgSize + WIPC_SERVER_FRAME_EXTRA) * o->numInputBufs > (1 << 30)) {
    WIPC_ERR(err, nullptr, A, 0,
             "<%s:%d> wipcSBind() invalid number of input buffers <%d>, must be at most <%d>.",
             o->numInputBufs, (1 << 30) / (o->maxMsgSize + WIPC_SERVER_FRAME_EXTRA));
    return nullptr;
  }
  ipc::wipcLock(o->lock);
  wipcServer* s = wipcOpenSock(o, err);
  ipc::wipcUnlock(o->lock);
  return s;
}

namespace {

// A shortage of descriptors that ended after `failed` failed tries (none
// when 0): kept to be taken, and told to the server's report.
void shortageEnded(wipcIntServer* s, unsigned long failed) {
  if (failed == 0) return;
  s->acceptShortageEnded += failed;
  if (s->shortageReport)
    s->shortageReport(s->shortageClosure, qmx::support::AcceptPause::endText(failed).c_str());
}

// Waits for one connection on the listening socket with the server lock
// released. The accepted descriptor (moved above the low range, in the
// server's session modes), or -1 with err filled.
int acceptPeer(wipcServer* sh, wipcIntServer* s, sockaddr_in* peer, wipcError* err) {
  pthread_mutex_t* lock = sh->lock;
  const bool blockingListen = s->mode & WIPC_SMODE_BLOCKING_LISTEN;
  for (;;) {
    // The socket may be closed by a shutdown from another thread while this
    // one waits in accept(); without a server lock only atomics order that.
    int lfd = __atomic_load_n(&s->socket, __ATOMIC_ACQUIRE);
    memset(peer, 0, sizeof *peer);
    socklen_t plen = sizeof *peer;
    int fd = -1, e = EBADF;
    const int pauseMs = s->acceptPause.pauseLeftMs(qmx::support::monotonicMs());
    if (lfd != -1 && pauseMs > 0) {
      // Out of descriptors: another try before the pause ends would only
      // fail again. A blocking listener waits it out.
      if (!blockingListen) {
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, EAGAIN,
                 "<%s:%d> accept() would block (%d): out of descriptors", EAGAIN);
        return -1;
      }
      ipc::wipcUnlock(lock);
      usleep(static_cast<useconds_t>(pauseMs) * 1000);
      ipc::wipcLock(lock);
      continue;
    }
    if (lfd != -1) {
      ipc::wipcUnlock(lock);
      // A listener that does not block is tried only when somebody waits:
      // out of descriptors accept() fails for want of one even when nobody
      // does, which would tell of a shortage that no client meets.
      pollfd waiting{lfd, POLLIN, 0};
      if (!blockingListen && poll(&waiting, 1, 0) == 0) {
        e = EAGAIN;
      } else {
        fd = accept(lfd, reinterpret_cast<sockaddr*>(peer), &plen);
        e = errno;
      }
      ipc::wipcLock(lock);
    }
    if (__atomic_load_n(&s->socket, __ATOMIC_ACQUIRE) == -1) {
      if (fd >= 0) close(fd);
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, e,
               "<%s:%d> accept() failed due to server shutdown (%d)", e);
      __atomic_store_n(&sh->state, 0, __ATOMIC_RELEASE);
      return -1;
    }
    if (fd < 0) {
      if (blockingListen && (e == EINTR || e == ECONNABORTED)) continue;
      if (s->acceptPause.failed(e, qmx::support::monotonicMs())) {
        // Told once a shortage; the tries after it are quiet.
        if (s->acceptPause.startedNow()) {
          WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e,
                   "<%s:%d> accept() failed for want of descriptors (%d); not accepting for %d ms "
                   "at a time until one frees",
                   e, s->acceptPause.pauseMs());
          if (s->shortageReport)
            s->shortageReport(s->shortageClosure,
                              s->acceptPause.startText("accepting a session", e).c_str());
        } else
          WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, EAGAIN,
                   "<%s:%d> accept() would block (%d): out of descriptors", EAGAIN);
        return -1;
      }
      if (e == EAGAIN || e == EWOULDBLOCK) shortageEnded(s, s->acceptPause.drained());
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, e, "<%s:%d> accept() would block (%d)", e);
      else
        WIPC_ERR(err, nullptr, WIPC_ERR_SYSTEM, e, "<%s:%d> accept() failed (%d)", e);
      return -1;
    }
    shortageEnded(s, s->acceptPause.accepted(lfd));
    fd = wipcDuplicateSolarisFd(fd);
    if (wipcSessSetMode(fd, s->mode & WIPC_SMODE_BLOCKING_SESSIONS, s->mode & WIPC_SMODE_NODELAY,
                        err, __LINE__) < 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
}

// The session of an accepted descriptor: modes and sizes from the server,
// input buffers, handle and transport, waiting for the connection request.
// Null with the descriptor closed and err filled when a part cannot be made.
wipcSession* attachAccepted(wipcIntServer* s, const wipcSRecvOpts* ro, int fd,
                            const sockaddr_in& peer, wipcError* err) {
  wipcSession* h = wipcNewSession();
  if (!h) {
    close(fd);
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Could not allocate session memory");
    return nullptr;
  }
  wipcIntSession* c = h->core;
  c->server = s;
  c->mode = uint8_t(((s->mode & WIPC_SMODE_BLOCKING_SESSIONS) ? WIPC_MODE_BLOCKING : 0) |
                    ((s->mode & WIPC_SMODE_NODELAY) ? WIPC_MODE_NODELAY : 0) |
                    ((s->mode & WIPC_SMODE_HTTP) ? WIPC_MODE_HTTP : 0) |
                    (s->compType ? WIPC_MODE_COMPRESS : 0));
  c->lock = ro->lock;
  c->bufferSize = s->bufferSize;
  c->maxMsgSize = s->maxMsgSize;
  c->ackParam = s->ackParam;
  c->socket = fd;
  c->version = &wipc47Ver;
  c->peerAddress = peer.sin_addr.s_addr;
  c->inputBuffer = smplcAllocMsg(gblInputBufs, s->bufferSize * s->numInputBufs);
  if (c->inputBuffer) c->inputView = smplcDupMsg(gblInputBufs, c->inputBuffer);
  auto release = [&]() {
    close(fd);
    c->socket = -1;
    wipcRelUserSess(h);
    wipcRelSess(c);
    return nullptr;
  };
  if (!c->inputView) {
    WIPC_ERR(err, nullptr, WIPC_ERR_RESOURCE, 0,
             "<%s:%d> Could not allocate memory for session's input buffer");
    return release();
  }
  c->readSize = c->inputBuffer->capacity / 2;
  h->userData = ro->userData;
  h->lock = ro->lock;
  h->socket = fd;
  h->state = WIPC_HANDLE_CONNECTING;
  h->mountNak = (ro->flags & WIPC_SRECV_MOUNT_NAK) ? 1 : 0;
  h->peerAddr = peer;
  if (s->mode & WIPC_SMODE_SSL) c->transFuncs = &transFuncs[1];
  int ready = 0;
  c->transHandle =
      c->transFuncs->newSrvrConn ? c->transFuncs->newSrvrConn(s->sslContext, fd, &ready, err) : 0;
  if (!c->transHandle) {
    WIPC_ERR(err, nullptr, WIPC_ERR_RESOURCE, 0,
             "<%s:%d> Could not initialize the transport for the new session");
    return release();
  }
  if (ready)
    c->state = (c->mode & WIPC_MODE_HTTP) ? wipcStateHttpHeader : wipcStateReadRequest;
  else
    c->state = wipcStateTransportInit;
  ipc::wipcQInsert(&c->refs, h);
  pthread_mutex_lock(&wipcMutex);
  ipc::wipcQInsert(&activeSessionList, c);
  pthread_mutex_unlock(&wipcMutex);
  return h;
}

}  // namespace

wipcSession* wipc47SrvrRcv(wipcServer* sh, wipcSRecvOpts* ro, wipcError* err) {
  if (!sh) {
    WIPC_NULL(err, "wipcSrvrRcv", "server");
    return nullptr;
  }
  if (!ro) {
    WIPC_NULL(err, "wipcSrvrRcv", "opts");
    return nullptr;
  }
  if (!ipc::wipcOptsVersionOk(ro->version, "wipcSrvrRcv", err)) return nullptr;
  // accept() runs with the lock released; it is held again when this ends.
  wipcScopedLock held(sh->lock);
  wipcIntServer* s = sh->core;
  if (!s) {
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0,
             "<%s:%d> wipcSrvrRcv() failed due to server shutdown.");
    sh->state = 0;
    return nullptr;
  }
  sockaddr_in peer;
  int fd = acceptPeer(sh, s, &peer, err);
  if (fd < 0) return nullptr;
  return attachAccepted(s, ro, fd, peer, err);
}

int wipc47SrvrAcceptPauseMs(wipcServer* sh) {
  if (!sh) return 0;
  wipcScopedLock held(sh->lock);
  wipcIntServer* s = sh->core;
  return s ? s->acceptPause.pauseLeftMs(qmx::support::monotonicMs()) : 0;
}

unsigned long wipc47SrvrTakeShortageEnd(wipcServer* sh) {
  if (!sh) return 0;
  wipcScopedLock held(sh->lock);
  wipcIntServer* s = sh->core;
  if (!s) return 0;
  unsigned long n = s->acceptShortageEnded;
  s->acceptShortageEnded = 0;
  return n;
}

int wipc47SrvrSetShortageReport(wipcServer* sh, wipcShortageReport report, void* closure) {
  if (!sh) return -1;
  wipcScopedLock held(sh->lock);
  wipcIntServer* s = sh->core;
  if (!s) return -1;
  s->shortageReport = report;
  s->shortageClosure = closure;
  return 0;
}

int wipc47SrvrSetMountNak(wipcSession* h, int value, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcSrvrSetMountNak", "socket");
    return -1;
  }
  h->mountNak = value & 1;
  return 1;
}
