// Server side of the session start: reading and answering the connection
// request, and the tunnel connection headers that arrive instead of one.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/Plat/ByteOrder.h"
#include "wire/hipc/hipcInternal.h"

namespace {

const char* const F = HIPC_SRC_SRVR;

enum { kRequestReadMax = 2414 };

int failClose(HipcSessionRef* ref, HipcError* err) {
  (void)err;
  hipcUserSessClose(ref);
  return -1;
}

char* copyText(const char* p, int n) {
  auto* d = static_cast<char*>(hipc10malloc(n + 1));
  if (d) {
    memcpy(d, p, size_t(n));
    d[n] = '\0';
  }
  return d;
}

// Writes the whole of buf on conn with the mutex released. 1 written, -1
// failed, -2 shut down meanwhile (error filled, session closed).
int writeConn(HipcSessionRef* ref, HipcSession* s, HipcTransHandle conn, const char* buf, int n,
              HipcError* err) {
  if ((s->debugFlags & 8) && g_hipc.dumpOut) g_hipc.dumpOut(buf, n, s->socket);
  hipcUnlock(s->mutex);
  int w = s->transport->write(conn, buf, n, HIPC_IO_BLOCK | HIPC_IO_ALL, err);
  int e = errno;
  hipcLock(s->mutex);
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, e, "<%s:%d> Session Shutdown (%d)", F, __LINE__, e);
    hipcUserSessClose(ref);
    return -2;
  }
  errno = e;
  return w == n ? 1 : -1;
}

HipcTransHandle answerConn(const HipcSession* s) {
  return ((s->modeFlags & HIPC_MODE_CHUNKED) && s->tunnelConn1) ? s->tunnelConn1 : s->transportConn;
}

int hipcRejectSession(HipcSessionRef* ref, HipcInitProgress*, HipcError* err) {
  HipcSession* s = ref->session;
  char buf[64];
  int n = hipcEncodeNak(buf, sizeof buf, "Connection refused.\n",
                        (s->modeFlags & HIPC_MODE_CHUNKED) != 0);
  int w = writeConn(ref, s, answerConn(s), buf, n, err);
  if (w == -2) return -1;
  hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> hipcRejectSession()", F, __LINE__);
  if (!(s->statusFlags & HIPC_STATUS_RELEASED)) {
    ::shutdown(s->handoverFd != -1 ? s->handoverFd : s->socket, SHUT_WR);
  }
  s->statusFlags |= HIPC_STATUS_SHUTDOWN;
  ref->state = 0;
  return 0;
}

int hipcFinishSess(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  HipcSession* s = ref->session;
  if (!(s->modeFlags & HIPC_MODE_BLOCKING)) {
    int c = hipc10Connected(s->socket);
    if (c == 0) {
      if (progress) progress->flags |= 0x02;
      return 1;
    }
    if (c < 0) {
      int e = errno;
      hipcSetError(err, ref, HIPC_ERR_FAILURE, e, "<%s:%d> hipcConnected() connect() failed(%d)", F,
                   __LINE__, e);
      return failClose(ref, err);
    }
  }
  if (ref->refFlags & 1) {
    hipcRejectSession(ref, progress, err);
    return -1;
  }
  HipcConnAck ack;
  memset(&ack, 0, sizeof ack);
  ack.maxMsgSize = uint16_t(s->maxMsgSize);
  ack.pingFlags = int8_t(s->pingFlags);
  ack.pingTimeout = uint8_t(s->pingTimeout);
  ack.majorVersion = uint8_t(s->majorVersion);
  ack.minorVersion = uint8_t(s->minorVersion);
  ack.compressionType = s->outCompressionType;
  ack.compressionLevel = int8_t(s->server ? s->server->compressionLevel : 0);
  char buf[64];
  int n = hipcEncodeAck(buf, sizeof buf, s->version->connVersion, &ack,
                        (s->modeFlags & HIPC_MODE_CHUNKED) != 0);
  int w = writeConn(ref, s, answerConn(s), buf, n, err);
  if (w == -2) return -1;
  if (w < 0) {
    int e = errno;
    hipcAppendError(err, "<%s:%d> hipcWrite() could not write connack (%d)", F, __LINE__, e);
    setHipc10Error(err, ref, HIPC_ERR_FAILURE, e);
    return failClose(ref, err);
  }
  ref->state = 2;
  s->state = 3;
  return 3;
}

int chooseCompression(int bitmapSize, uint8_t bitmap) {
  for (const HipcCompressionRow& r : hipccompressions) {
    if (r.byteIndex < bitmapSize && (r.mask & bitmap)) return r.type > 1 ? 0 : r.type;
  }
  return 0;
}

bool compOps(const HipcCompFuncs& c) { return c.compInit && c.compEnd && c.compress; }
bool decompOps(const HipcCompFuncs& c) { return c.decompInit && c.decompEnd && c.decompress; }

}  // namespace

int hipc10ProcessHdr(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err, int count) {
  HipcSession* s = ref->session;
  kvt_cbuffer* in = s->inputBuffer;
  const char* p = in->data + s->inputOffset;
  int n = in->used - s->inputOffset;
  if (n == 0) return 1;
  if (count > 0 && (s->debugFlags & 8) && g_hipc.dumpIn) g_hipc.dumpIn(p, n, s->socket);
  if (n < 7) {
    // A request split over reads is completed by later reads.
    if (in->used < in->capacity) return 1;
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid mount request size <%d>", F,
                 __LINE__, n);
    return failClose(ref, err);
  }
  int32_t cv = int32_t(qmx::support::loadBe32(reinterpret_cast<const unsigned char*>(p) + 3));
  if (cv != HIPC_CONN_VERSION_10 && cv != HIPC_CONN_VERSION_11) {
    return hipcTunnelDispatch(ref, progress, err, n);
  }
  HipcConnRequest req;
  int used = 0;
  int pr = hipcParseRequest(p, n, &req, &used);
  if (pr == HIPC_PARSE_MORE) {
    if (in->used < in->capacity) return 1;
    pr = HIPC_PARSE_SIZE;
  }
  if (pr == HIPC_PARSE_SIZE) {
    if (cv == HIPC_CONN_VERSION_10) {
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid Hipc connection request size %d",
                   F, __LINE__, n);
    } else {
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                   "<%s:%d> Invalid Hipc connection request size (%d)", F, __LINE__, n);
    }
    return failClose(ref, err);
  }
  if (pr == HIPC_PARSE_HDRLEN) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid 10 header size %d", F, __LINE__,
                 int(int8_t(p[8])));
    return failClose(ref, err);
  }
  // Compression.
  const HipcServer* srv = s->server;
  int level = srv ? srv->compressionLevel : -1;
  if (cv == HIPC_CONN_VERSION_10) {
    int type = 0;
    if (req.bitmapSize > 0 && (s->modeFlags & HIPC_MODE_SERVER_COMP)) {
      type = chooseCompression(req.bitmapSize, req.bitmap);
    }
    if (type && !compOps(compressFuncs[type])) type = 0;
    s->outCompressionType = uint16_t(type);
    if (type) {
      s->outCompression = &compressFuncs[type];
      s->compressor = s->outCompression->compInit(level, err);
      if (!s->compressor) {
        setHipc10Error(err, ref, HIPC_ERR_FAILURE, 0);
        return failClose(ref, err);
      }
    }
  } else {
    int type = 0;
    if (req.bitmapSize == 0) {
      type = (s->modeFlags & HIPC_MODE_IMPOSE) ? 1 : 0;
    } else if (s->modeFlags & (HIPC_MODE_IMPOSE | HIPC_MODE_SERVER_COMP)) {
      type = chooseCompression(req.bitmapSize, req.bitmap);
    }
    int inType = (type && decompOps(compressFuncs[type])) ? type : 0;
    int outType = (type && compOps(compressFuncs[type])) ? type : 0;
    s->inCompressionType = uint16_t(inType);
    s->outCompressionType = uint16_t(outType);
    if (outType) {
      s->outCompression = &compressFuncs[outType];
      s->compressor = s->outCompression->compInit(level, err);
      if (!s->compressor) {
        setHipc10Error(err, ref, HIPC_ERR_FAILURE, 0);
        return failClose(ref, err);
      }
    }
    if (inType) {
      s->inCompression = &compressFuncs[inType];
      s->decompressor = s->inCompression->decompInit(err);
      if (!s->decompressor) {
        setHipc10Error(err, ref, HIPC_ERR_FAILURE, 0);
        return failClose(ref, err);
      }
      s->decompressBuffer = hipcInputAlloc(s->bufferSize);
      if (!s->decompressBuffer) {
        hipcSetError(err, ref, HIPC_ERR_NOMEM, 0, "<%s:%d> Could not allocate buffer memory", F,
                     __LINE__);
        return failClose(ref, err);
      }
    }
  }
  if (!s->currentMsg) s->currentMsg = hipcInputDup(in);
  if (!s->currentMsg) {
    hipcSetError(err, nullptr, HIPC_ERR_NOMEM, 0,
                 "<%s:%d> Could not allocate memory for session's input buffer", F, __LINE__);
    return -1;
  }
  // Ping timeout, flags and wire version: the server's limits and the lower pair.
  int asked = req.pingTimeout;
  if (asked < s->minPingTimeout) {
    s->pingTimeout = s->minPingTimeout;
  } else if (asked < s->pingTimeout) {
    s->pingTimeout = asked;
  }
  s->pingFlags |= req.pingFlags;
  if (req.majorVersion < s->majorVersion) {
    s->majorVersion = req.majorVersion;
    s->minorVersion = req.minorVersion;
  } else if (req.majorVersion == s->majorVersion && req.minorVersion < s->minorVersion) {
    s->minorVersion = req.minorVersion;
  }
  ref->pingTimeout = s->pingTimeout;
  ref->pingFlags = s->pingFlags;
  ref->majorVersion = s->majorVersion;
  ref->minorVersion = s->minorVersion;
  if (ref->connectionType == -1) ref->connectionType = 0;
  hipc10free(ref->peerHostName);
  hipc10free(ref->peerAddress);
  ref->peerHostName = req.hostLen ? copyText(req.host, req.hostLen) : nullptr;
  ref->peerAddress = req.addrLen ? copyText(req.addr, req.addrLen) : nullptr;
  if ((req.hostLen && !ref->peerHostName) || (req.addrLen && !ref->peerAddress)) {
    hipcSetError(err, ref, HIPC_ERR_NOMEM, 0, "<%s:%d> Could not allocate buffer memory", F,
                 __LINE__);
    return failClose(ref, err);
  }
  if (cv == HIPC_CONN_VERSION_10) {
    s->version = &hipc10Ver;
  } else if (s->modeFlags & HIPC_MODE_CHUNKED) {
    s->version = &hipc11WinInetVer;
    s->maxMsgSize -= 8;
  } else {
    s->version = &hipc11Ver;
  }
  in->used = 0;
  s->inputOffset = 0;
  if (!s->outputPool) {
    int g = srv ? srv->guaranteedOutputBufs : 5;
    int mx = srv ? srv->maxOutputBufs : 5;
    s->outputPool =
        kvt_dfltcAllocatePool(g, g, 10, uint32_t(s->bufferSize), srv ? srv->sharedPool : nullptr,
                              mx > g ? mx - g : 0, nullptr);
    if (!s->outputPool) {
      hipcSetError(err, ref, HIPC_ERR_NOMEM, 0,
                   "<%s:%d> Could not allocate memory for session's output buffer", F, __LINE__);
      return failClose(ref, err);
    }
  }
  HipcSockOpt linger = {2, 0};
  if (hipc10SockOpts(s->socket, &linger) < 0) {
    int e = errno;
    hipcSetError(err, ref, HIPC_ERR_FAILURE, e, "<%s:%d> hipcSockOpts(%d,%d) failed (%d)", F,
                 __LINE__, 2, 0, e);
    return failClose(ref, err);
  }
  s->state = 2;
  return hipcFinishSess(ref, progress, err);
}

int hipcServerStep(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  HipcSession* s = ref->session;
  switch (s->state) {
    case 11: {
      int r = s->transport->initTrans(s->transportConn, err);
      if (r < 0) {
        setHipc10Error(err, ref, HIPC_ERR_SYSTEM, 0);
        return failClose(ref, err);
      }
      if (r == 0) return 1;
      s->state = (s->modeFlags & HIPC_MODE_HTTP) ? 7 : 1;
      return 1;
    }
    case 1: {
      kvt_cbuffer* in = s->inputBuffer;
      // Bounded by the room left in the input buffer.
      int want = in->capacity - in->used;
      if (want > kRequestReadMax) want = kRequestReadMax;
      int n = 0;
      int e = 0;
      if (want > 0) {
        HipcTransHandle conn = s->transportConn;
        hipcUnlock(s->mutex);
        n = s->transport->read(conn, in->data + in->used, want,
                               (s->modeFlags & HIPC_MODE_BLOCKING) ? HIPC_IO_BLOCK : 0, err);
        e = errno;
        hipcLock(s->mutex);
      }
      if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
        hipcSetError(err, ref, HIPC_ERR_FAILURE, e, "<%s:%d> Session Shutdown (%d)", F, __LINE__,
                     e);
        return failClose(ref, err);
      }
      if (s->tunnelRole == 7) {
        hipcAppendError(err,
                        " <%s:%d> Not a new connection request - keeping alive tunneling "
                        "connection. ",
                        F, __LINE__);
        setHipc10Error(err, ref, HIPC_ERR_FAILURE, 0);
        return failClose(ref, err);
      }
      if (n < 0) {
        hipcSetError(err, ref, HIPC_ERR_SYSTEM, e, "<%s:%d> Could not read IPC Mount Request (%d)",
                     F, __LINE__, e);
        return failClose(ref, err);
      }
      in->used += n;
      return hipc10ProcessHdr(ref, progress, err, n);
    }
    case 2:
      return hipcFinishSess(ref, progress, err);
    case 3:
      return 3;
    case 7:
      return hipcReadHttpHdr(ref, progress, err);
    case 8:
      return hipcReadHttpId(ref, progress, err);
    case 9:
      return hipcFinishHttpConnect(ref, progress, err);
    default:
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> hipcSessionInit() bad state %d", F,
                   __LINE__, s->state);
      return failClose(ref, err);
  }
}

// ---------------------------------------------------------------------------
// Tunnel connections

// The walk holds hipcMutex and must never wait for a record mutex there: a
// busy session is tried again after the walk.
HipcSession* hipcFindSessionLocked(HipcSession* self,
                                   bool (*match)(const HipcSession*, const void*),
                                   const void* arg) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    bool busy = false;
    hipcLockGlobal();
    for (kvt_qtool_link* l = g_hipc.activeSessionList.link.next;
         l != &g_hipc.activeSessionList.link; l = l->next) {
      auto* s = reinterpret_cast<HipcSession*>(l);
      // The matched fields are written under hipcMutex; the rest of the
      // record only under its own mutex, so it is looked at once that is held.
      if (s == self || !match(s, arg)) continue;
      bool own = s->mutex && s->mutex != self->mutex;
      if (own && pthread_mutex_trylock(s->mutex) != 0) {
        busy = true;
        break;
      }
      if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
        if (own) pthread_mutex_unlock(s->mutex);
        continue;
      }
      hipcUnlockGlobal();
      return s;
    }
    hipcUnlockGlobal();
    if (!busy) return nullptr;
    sched_yield();
  }
  return nullptr;
}

void hipcReleaseFound(HipcSession* self, HipcSession* s) {
  if (s && s->mutex && s->mutex != self->mutex) pthread_mutex_unlock(s->mutex);
}

// The internal pipe: both ends non-blocking, so a wake-up never waits on a
// full pipe (a full pipe is readable anyway).
int hipcMakePipe(HipcSession* s) {
  if (s->pipeOpen) return 0;
  int fds[2];
  if (pipe(fds) < 0) return -1;
  for (int fd : fds) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
      close(fds[0]);
      close(fds[1]);
      return -1;
    }
  }
  kvt_socket_startup(nullptr);
  s->pipeReadFd = fds[0];
  s->pipeWriteFd = fds[1];
  s->pipeOpen = 1;
  return 0;
}

namespace {

bool tunnelMatch(const HipcSession* s, const void* arg) {
  const auto* h = static_cast<const HipcTunnelHeader*>(arg);
  return s->sessionId == h->sessionId && s->tunnelId == h->tunnelId && s->tunnelId2 == h->tunnelId2;
}

// Finds the active session named by a tunnel header and takes its mutex.
HipcSession* findTunnelled(HipcSession* self, const HipcTunnelHeader& h) {
  return hipcFindSessionLocked(self, tunnelMatch, &h);
}

void releaseFound(HipcSession* self, HipcSession* s) { hipcReleaseFound(self, s); }

int makePipe(HipcSession* s) { return hipcMakePipe(s); }

int idReply(char* out, int cap, int32_t sessionId, bool http) {
  unsigned char id[7];
  qmx::support::storeBe16(id, 7);
  id[2] = 0;
  qmx::support::storeBe32(id + 3, uint32_t(sessionId));
  if (!http) {
    memcpy(out, id, 7);
    return 7;
  }
  int n = snprintf(out, size_t(cap),
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: "
                   "application/octet-stream\r\n\r\n%x\r\n",
                   7u);
  memcpy(out + n, id, 7);
  memcpy(out + n + 7, "\r\n", 2);
  return n + 9;
}

// Signal chunk: "1\r\n", the byte, "\r\n".
int signalBytes(char* out, char byte) {
  memcpy(out, "1\r\n", 3);
  out[3] = byte;
  memcpy(out + 4, "\r\n", 2);
  return 6;
}

int keepAlive(HipcSessionRef* ref, HipcSession* self, HipcError* err, int n) {
  self->tunnelRole = 7;
  hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
               "<%s:%d> Not a new connection request - keeping alive tunneling connection <%d>", F,
               __LINE__, n);
  return failClose(ref, err);
}

}  // namespace

int hipcTunnelDispatch(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err, int n) {
  HipcSession* s = ref->session;
  kvt_cbuffer* in = s->inputBuffer;
  const char* p = in->data + s->inputOffset;
  HipcTunnelHeader h;
  int used = 0;
  int pr = hipcParseTunnelHeader(p, n, &h, &used);
  if (pr == 0) {
    // Wait for the rest of the header while the buffer has room for it.
    if (in->used < in->capacity) return 1;
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid mount request <%d>", F, __LINE__,
                 n);
    return failClose(ref, err);
  }
  s->inputOffset += used;
  if (h.flags & 0x40) {
    ref->connectionType = 1;
    s->modeFlags |= HIPC_MODE_CHUNKED;
  } else {
    ref->connectionType = 2;
  }
  char buf[256];
  if (h.sessionId == 0) {
    if (h.flags & 0x01) {
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid connection request <%d>", F,
                   __LINE__, n);
      return failClose(ref, err);
    }
    hipcLockGlobal();  // look-ups read these under hipcMutex
    s->tunnelId2 = h.tunnelId2;
    s->tunnelId = h.tunnelId;
    hipcUnlockGlobal();
    int len;
    if (h.flags == 0x60) {
      s->tunnelRole = 2;
      s->tunnelConn1 = s->transportConn;
      len = idReply(buf, sizeof buf, s->sessionId, true);
    } else if (!(h.flags & 0x40)) {
      s->tunnelRole = 1;
      len = idReply(buf, sizeof buf, s->sessionId, false);
    } else {
      s->tunnelRole = 1;
      if (makePipe(s) < 0) {
        hipcSetError(err, ref, HIPC_ERR_FAILURE, errno,
                     "<%s:%d> Unable to create internal pipe on connection request <%d>", F,
                     __LINE__, n);
        return failClose(ref, err);
      }
      if (progress) {
        progress->flags |= 0x01;
        progress->oldSocket = s->socket;
        progress->session = ref;
      }
      s->tunnelConn1 = s->transportConn;
      ref->socket = s->pipeReadFd;
      len = idReply(buf, sizeof buf, s->sessionId, true);
    }
    int w = writeConn(ref, s, s->tunnelConn1 ? s->tunnelConn1 : s->transportConn, buf, len, err);
    if (w == -2) return -1;
    if (w < 0) {
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, errno,
                   "<%s:%d> hipcWrite() could not write tunnel reply (%d)", F, __LINE__, errno);
      return failClose(ref, err);
    }
    in->used = 0;
    s->inputOffset = 0;
    return 1;
  }
  HipcSession* S = findTunnelled(s, h);
  if (!S) {
    const char* what = (h.flags & (0x01 | 0x04)) ? "connection" : "reconnection";
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> Unable to complete tunneling %s successfully <%d>", F, __LINE__, what, n);
    return failClose(ref, err);
  }
  int rc;
  if (h.flags & 0x01) {
    if (S->tunnelRole == 1) {
      // This connection takes the half-open session over.
      s->tunnelConn1 = S->tunnelConn1;
      S->tunnelConn1 = 0;
      int32_t id = S->sessionId;
      hipcLockGlobal();  // look-ups read these under hipcMutex
      S->sessionId = s->sessionId;
      s->sessionId = id;
      s->tunnelId2 = S->tunnelId2;
      s->tunnelId = S->tunnelId;
      hipcUnlockGlobal();
      S->tunnelRole = 7;
      if (S->pipeOpen) {
        ssize_t w = write(S->pipeWriteFd, "1", 1);
        (void)w;  // the pipe is only a wake-up: its owner finds tunnelRole 7 anyway
      }
      releaseFound(s, S);
      if (makePipe(s) < 0) {
        hipcSetError(err, ref, HIPC_ERR_FAILURE, errno,
                     "<%s:%d> Unable to create internal pipe on connection request <%d>", F,
                     __LINE__, n);
        return failClose(ref, err);
      }
      s->tunnelRole = 2;
      int rest = in->used - s->inputOffset;
      if (rest > 0) return hipc10ProcessHdr(ref, progress, err, rest);
      in->used = 0;
      s->inputOffset = 0;
      return 1;
    }
    if (S->tunnelRole == 2 && (h.flags & 0x02)) {
      S->handoverFd = s->socket;
      if (S->tunnelConn2) {
        int len = signalBytes(buf, 3);
        if (S->transport->write(S->tunnelConn2, buf, len, HIPC_IO_BLOCK | HIPC_IO_ALL, err) !=
            len) {
          releaseFound(s, S);
          hipcSetError(err, ref, HIPC_ERR_SYSTEM, errno,
                       "<%s:%d> hipcWrite() could not write tunnel signal (%d)", F, __LINE__,
                       errno);
          return failClose(ref, err);
        }
        S->modeFlags |= HIPC_MODE_SWITCH;
      }
      releaseFound(s, S);
      return keepAlive(ref, s, err, n);
    }
    releaseFound(s, S);
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> Invalid tunneling reconnection request on control channel <%d>", F,
                 __LINE__, n);
    return failClose(ref, err);
  }
  if (h.flags & 0x04) {
    if (S->tunnelRole != 2) {
      releaseFound(s, S);
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                   "<%s:%d> Invalid mount request <%d>, version 0x%x", F, __LINE__, n,
                   unsigned(qmx::support::loadBe32(reinterpret_cast<const unsigned char*>(p) + 3)));
      return failClose(ref, err);
    }
    S->tunnelConn2 = s->transportConn;
    S->handoverFd = s->socket;
    int len = signalBytes(buf, 3);
    rc = S->transport->write(S->tunnelConn2, buf, len, HIPC_IO_BLOCK | HIPC_IO_ALL, err);
    S->modeFlags |= HIPC_MODE_SWITCH;
    releaseFound(s, S);
    if (rc != len) {
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, errno,
                   "<%s:%d> hipcWrite() could not write tunnel signal (%d)", F, __LINE__, errno);
      return failClose(ref, err);
    }
    return keepAlive(ref, s, err, n);
  }
  if (S->tunnelRole == 2 && (h.flags & 0x02)) {
    if (s->modeFlags & HIPC_MODE_CHUNKED) {
      int len = snprintf(buf, sizeof buf,
                         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: "
                         "application/octet-stream\r\n\r\n");
      len += signalBytes(buf + len, 1);
      if (s->transport->write(s->transportConn, buf, len, HIPC_IO_BLOCK | HIPC_IO_ALL, err) !=
          len) {
        releaseFound(s, S);
        hipcSetError(err, ref, HIPC_ERR_SYSTEM, errno,
                     "<%s:%d> hipcWrite() could not write tunnel reply (%d)", F, __LINE__, errno);
        return failClose(ref, err);
      }
    }
    if (h.flags & 0x20) {
      S->handoverFd = s->socket;
    } else if (h.flags & 0x40) {
      S->tunnelConn2 = s->transportConn;
    } else {
      releaseFound(s, S);
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                   "<%s:%d> Invalid tunneling reconnection request <%d>", F, __LINE__, n);
      return failClose(ref, err);
    }
    releaseFound(s, S);
    return keepAlive(ref, s, err, n);
  }
  releaseFound(s, S);
  hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
               "<%s:%d> Invalid tunneling reconnection request on streaming channel <%d>", F,
               __LINE__, n);
  return failClose(ref, err);
}
