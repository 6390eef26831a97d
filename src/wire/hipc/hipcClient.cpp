// Client sessions: connecting (directly or through an HTTP proxy), the
// session start driver and the client's start steps.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/hipc/hipcInternal.h"

namespace {

const char* const F = HIPC_SRC_SRVR;

char* dupOpt(const char* s) {
  if (!s || !*s) return nullptr;
  size_t n = strlen(s) + 1;
  auto* d = static_cast<char*>(hipc10malloc(int32_t(n)));
  if (d) memcpy(d, s, n);
  return d;
}

bool hasProxy(const HipcSession* s) { return s->proxyText2 && s->proxyText2[0]; }

}  // namespace

namespace {

const char* hostText(const char* host) { return host && host[0] ? host : "localhost"; }

// Opens a socket and starts a connect to host:service, which is the `role`
// ("server" or "proxy") the failure texts name. 0 on failure.
int openSocketAs(const char* host, const char* service, int mode, const char* who, const char* role,
                 int* port, HipcError* err) {
  int fd = socket(AF_INET, SOCK_STREAM, g_hipc.protocolNumber);
  if (fd < 0) {
    int e = errno;
    hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e, "<%s:%d> %s() System Call: socket() failed (%d)",
                 F, __LINE__, who, e);
    return 0;
  }
  fd = hipcDuplicateSolarisFd(fd);
  HipcSockOpt linger = {2, 0};
  if (hipc10SockOpts(fd, &linger) < 0) {
    int e = errno;
    hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e, "<%s:%d> hipcSockOpts(%d,%d) failed (%d)", F,
                 __LINE__, 2, 0, e);
    close(fd);
    return 0;
  }
  if (hipcSessSetMode(fd, mode & 1, mode & 2, err, __LINE__) < 0) {
    close(fd);
    return 0;
  }
  const char* h = hostText(host);
  const char* sv = service ? service : "";
  // A name that does not resolve sets no errno: the text says what failed.
  uint32_t addr = 0;
  if (hipc10HostByName(host, &addr) != 0) {
    hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, 0,
                 "<%s:%d>%s() hipcHostByName() failed (%d): %s %.200s:%.100s: unknown host %.200s",
                 F, __LINE__, who, 0, role, h, sv, h);
    close(fd);
    return 0;
  }
  int p = hipc10GetServByName(service);
  if (p == -1) {
    hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, 0,
                 "<%s:%d> %s() hipcGetServByName() failed (%d): %s %.200s:%.100s: unknown service "
                 "%.100s",
                 F, __LINE__, who, 0, role, h, sv, sv);
    close(fd);
    return 0;
  }
  if (port) *port = p;
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = uint16_t(p);
  a.sin_addr.s_addr = addr;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    int e = errno;
    if (mode & 1) {
      hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e,
                   "<%s:%d> %s() blocking connect() : failed (%d): %s %.200s:%.100s: %s", F,
                   __LINE__, who, e, role, h, sv, strerror(e));
      close(fd);
      return 0;
    }
    if (e != EINPROGRESS && e != EALREADY && e != EINTR) {
      hipcSetError(err, nullptr, HIPC_ERR_SYSTEM, e,
                   "<%s:%d> %s() connect() : failed (%d): %s %.200s:%.100s: %s", F, __LINE__, who,
                   e, role, h, sv, strerror(e));
      close(fd);
      return 0;
    }
  }
  return fd;
}

}  // namespace

int hipcOpenSocket(const char* host, const char* service, int mode, const char* who, int* port,
                   HipcError* err) {
  return openSocketAs(host, service, mode, who, "server", port, err);
}

void hipcPeerName(const HipcSession* s, char* out, int cap) {
  if (hasProxy(s)) {
    snprintf(out, size_t(cap), "proxy %.200s:%.100s", hostText(s->proxyText1), s->proxyText2);
  } else {
    snprintf(out, size_t(cap), "server %.200s:%.100s", hostText(s->hostName),
             s->serviceName ? s->serviceName : "");
  }
}

namespace {

// Writes the whole buffer with the mutex released. 1, or -1 with the
// session closed and the error filled (text from the caller's format).
int writeWhole(HipcSessionRef* ref, HipcSession* s, int fd, HipcTransHandle conn, const char* buf,
               int len, const char* failText, HipcError* err) {
  hipcUnlock(s->mutex);
  int n;
  if (conn) {
    n = s->transport->write(conn, buf, len, HIPC_IO_BLOCK | HIPC_IO_ALL, err);
  } else {
    n = hipc10Write(HipcTransHandle(fd) + 1, buf, len, HIPC_IO_BLOCK | HIPC_IO_ALL, err);
  }
  int e = errno;
  hipcLock(s->mutex);
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, e, "<%s:%d> Session Shutdown (%d)", F, __LINE__, e);
    hipcUserSessClose(ref);
    return -1;
  }
  if (n != len) {
    hipcSetError(err, ref, HIPC_ERR_SYSTEM, e, failText, F, __LINE__, e);
    hipcUserSessClose(ref);
    return -1;
  }
  return 1;
}

// Reads what is there into the handshake buffer. 1 with *got bytes, -1 for a
// failed read (the error record is filled, the session is not yet closed;
// *e 0 and *closed set when the peer ended the connection).
int readHs(HipcSessionRef* ref, HipcSession* s, int cap, HipcError* err, int* got, int* e,
           bool* closed = nullptr) {
  *got = 0;
  if (closed) *closed = false;
  int room = cap - s->hsLen;
  if (room <= 0) return 1;
  int fd = s->socket;
  HipcTransHandle conn = s->transportConn ? s->transportConn : HipcTransHandle(fd) + 1;
  int mode = (s->modeFlags & HIPC_MODE_BLOCKING) ? HIPC_IO_BLOCK : 0;
  hipcUnlock(s->mutex);
  int n = conn == s->transportConn ? s->transport->read(conn, s->hsBuf + s->hsLen, room, mode, err)
                                   : hipc10Read(conn, s->hsBuf + s->hsLen, room, mode, err);
  *e = errno;
  hipcLock(s->mutex);
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, *e, "<%s:%d> Session Shutdown (%d)", F, __LINE__, *e);
    hipcUserSessClose(ref);
    return -2;
  }
  if (n < 0) {
    // The transports give -2 for the end of the stream; errno is stale then.
    if (n == -2) {
      *e = 0;
      if (closed) *closed = true;
    }
    return -1;
  }
  s->hsLen += n;
  *got = n;
  return 1;
}

int checkConnected(HipcSessionRef* ref, HipcSession* s, HipcInitProgress* progress,
                   HipcError* err) {
  if (s->modeFlags & HIPC_MODE_BLOCKING) return 1;
  int c = hipc10Connected(s->socket);
  if (c == 0) {
    if (progress) progress->flags |= 0x02;
    return 0;
  }
  if (c < 0) {
    // The check sees only that no peer is there (ENOTCONN); the socket's
    // own error says why: refused, unreachable, timed out.
    int e = errno;
    int why = 0;
    socklen_t wl = sizeof why;
    if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &why, &wl) == 0 && why != 0) e = why;
    char peer[320];
    hipcPeerName(s, peer, sizeof peer);
    hipcSetError(err, ref, HIPC_ERR_FAILURE, e,
                 "<%s:%d> hipcConnected() client connect() failed(%d): %s: %s", F, __LINE__, e,
                 peer, strerror(e));
    hipcUserSessClose(ref);
    return -1;
  }
  return 1;
}

int hipcConnecting(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  HipcSession* s = ref->session;
  int c = checkConnected(ref, s, progress, err);
  if (c <= 0) return c < 0 ? -1 : 1;
  int cv = s->version ? s->version->connVersion : 0;
  if (cv != HIPC_CONN_VERSION_10 && cv != HIPC_CONN_VERSION_11) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Illegal connection version (%d)", F,
                 __LINE__, cv);
    hipcUserSessClose(ref);
    return -1;
  }
  HipcConnRequest req;
  memset(&req, 0, sizeof req);
  req.connVersion = cv;
  if (s->inCompressionType) {
    req.bitmapSize = 1;
    req.bitmap = g_hipc.compressionBitmap;
  }
  req.pingTimeout = uint8_t(s->pingTimeout);
  req.pingFlags = uint8_t(s->pingFlags);
  req.majorVersion = uint8_t(s->majorVersion);
  req.minorVersion = uint8_t(s->minorVersion);
  char host[256];
  if (gethostname(host, sizeof host) == 0) {
    host[255] = '\0';
    // Lengths travel in one byte: longer texts are cut, never wrapped.
    req.hostLen = uint8_t(strnlen(host, 255));
    memcpy(req.host, host, req.hostLen);
    sockaddr_in a;
    socklen_t al = sizeof a;
    if (getsockname(s->socket, reinterpret_cast<sockaddr*>(&a), &al) == 0 &&
        inet_ntop(AF_INET, &a.sin_addr, req.addr, sizeof req.addr)) {
      req.addrLen = uint8_t(strnlen(req.addr, 255));
    }
  }
  char buf[1024];
  int n = hipcEncodeRequest(buf, sizeof buf, &req);
  if (n < 0) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Illegal connection version (%d)", F,
                 __LINE__, cv);
    hipcUserSessClose(ref);
    return -1;
  }
  bool http = (s->modeFlags & HIPC_MODE_HTTP) != 0;
  if (http) {
    // The POST envelope goes in front; a request without it would not be
    // understood, so a path that leaves no room fails the start.
    char req2[sizeof buf];
    memcpy(req2, buf, size_t(n));
    int h =
        hipcGetHttpConnHeader(buf, sizeof buf, uint16_t(n), s->objectName, s->httpId1, s->httpId2);
    if (h == 0 || h + n > int(sizeof buf)) {
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                   "<%s:%d> HTTP request header does not fit for path of %d bytes", F, __LINE__,
                   s->objectName ? int(strlen(s->objectName)) : 0);
      hipcUserSessClose(ref);
      return -1;
    }
    memcpy(buf + h, req2, size_t(n));
    n += h;
  }
  if ((s->debugFlags & 8) && g_hipc.dumpOut) g_hipc.dumpOut(buf, n, s->socket);
  if (writeWhole(ref, s, s->socket, s->transportConn, buf, n,
                 "<%s:%d> hipcWrite() failed to write version number (%d)", err) < 0) {
    return -1;
  }
  s->hsLen = 0;
  s->state = http ? 10 : 6;
  return 1;
}

int hipcReconnectOld(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  HipcSession* s = ref->session;
  s->version = &hipc10Ver;
  int mode =
      (s->modeFlags & HIPC_MODE_BLOCKING ? 1 : 0) | (s->modeFlags & HIPC_MODE_NODELAY ? 2 : 0);
  const char* host = hasProxy(s) ? s->proxyText1 : s->hostName;
  const char* service = hasProxy(s) ? s->proxyText2 : s->serviceName;
  hipcUnlock(s->mutex);
  int fd = openSocketAs(host, service, mode, "hipcReconnectOld", hasProxy(s) ? "proxy" : "server",
                        nullptr, err);
  hipcLock(s->mutex);
  if (fd <= 0) {
    setHipc10Error(err, ref, err ? err->errorClass : HIPC_ERR_SYSTEM, err ? err->sysError : 0);
    hipcUserSessClose(ref);
    return -1;
  }
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    close(fd);
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Session Shutdown (%d)", F, __LINE__, 0);
    hipcUserSessClose(ref);
    return -1;
  }
  int old = s->socket;
  if (s->transportConn) {
    s->transport->shutdown(s->transportConn);
  } else if (old >= 0) {
    close(old);
  }
  s->transportConn = 0;
  if (progress) {
    progress->flags = 3;
    progress->oldSocket = old;
    progress->session = ref;
  }
  s->socket = fd;
  ref->oldSocket = old;
  ref->socket = fd;
  s->hsLen = 0;
  if (hasProxy(s)) {
    s->state = 13;
    return 1;
  }
  s->state = 4;
  int ready = 0;
  s->transportConn = s->transport->newClientConn(fd, &ready, err);
  if (!s->transportConn) {
    close(fd);
    s->socket = -1;
    hipcUserSessClose(ref);
    return -1;
  }
  return 1;
}

}  // namespace

// `handed`: the answer's bytes are in the handshake buffer already (behind
// an HTTP reply); parse them before reading any more.
int hipc10WaitAck(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err, bool handed) {
  HipcSession* s = ref->session;
  int got = 0, e = 0;
  int rr = handed ? 1 : readHs(ref, s, HIPC_HS_BUF_SIZE, err, &got, &e);
  if (rr == -2) return -1;
  if (rr < 0) {
    if (s->version->connVersion > HIPC_CONN_VERSION_10 && ref->connectionType == 0) {
      return hipcReconnectOld(ref, progress, err);
    }
    hipcSetError(err, ref, HIPC_ERR_SYSTEM, e, "<%s:%d> Could not read IPC Mount Ack (%d)", F,
                 __LINE__, e);
    hipcUserSessClose(ref);
    return -1;
  }
  if (got == 0 && s->hsLen == 0) return 1;
  if (got > 0 && (s->debugFlags & 8) && g_hipc.dumpIn) {
    g_hipc.dumpIn(s->hsBuf + s->hsLen - got, got, s->socket);
  }
  HipcConnAck ack;
  int used = 0;
  int pr = hipcParseAck(s->hsBuf, s->hsLen, &ack, &used);
  if (pr == HIPC_ACK_MORE) return 1;
  if (pr == HIPC_ACK_BAD) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid IPC Mount Ack (%d)", F, __LINE__,
                 s->hsLen);
    hipcUserSessClose(ref);
    return -1;
  }
  if (pr == HIPC_ACK_REFUSED) {
    if (err) {
      err->channel = ref;
      err->errorClass = HIPC_ERR_NONE;
      err->sysError = 0;
      memcpy(err->text, ack.text, size_t(ack.textLength) + 1);
    }
    hipcUserSessClose(ref);
    return 2;
  }
  if (pr == HIPC_ACK_BAD_OPCODE) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid IPC Mount Opcode (%d)", F,
                 __LINE__, ack.opcode);
    hipcUserSessClose(ref);
    return -1;
  }
  if (pr == HIPC_ACK_BAD_VERSION) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid IPC Version (%d)", F, __LINE__,
                 ack.ipcVersion);
    hipcUserSessClose(ref);
    return -1;
  }
  int type = ack.compressionType;
  if (type > 1) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> Server wants to do unknown compression type %d", F, __LINE__, type);
    hipcUserSessClose(ref);
    return -1;
  }
  bool v6 = ack.ipcVersion == 6;
  if (v6 && (ack.flags & 0x80) && type == 0) type = 1;
  HipcCompFuncs* c = &compressFuncs[type];
  bool decOk = c->decompInit && c->decompEnd && c->decompress;
  bool compOk = c->compInit && c->compEnd && c->compress;
  if (type != 0 && (!decOk || (v6 && !compOk))) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> Server wants to do unconfigured compression type %d", F, __LINE__, type);
    hipcUserSessClose(ref);
    return -1;
  }
  s->inCompressionType = uint16_t(type);
  s->outCompressionType = v6 ? uint16_t(type) : 0;
  if (v6) s->compressionLevel = ack.compressionLevel;
  if (type != 0) {
    s->inCompression = c;
    s->decompressor = c->decompInit(err);
    if (!s->decompressor) {
      setHipc10Error(err, ref, HIPC_ERR_FAILURE, 0);
      hipcUserSessClose(ref);
      return -1;
    }
    if (v6) {
      s->outCompression = c;
      s->compressor = c->compInit(s->compressionLevel, err);
      if (!s->compressor) {
        setHipc10Error(err, ref, HIPC_ERR_FAILURE, 0);
        hipcUserSessClose(ref);
        return -1;
      }
    }
  }
  s->version = v6 ? &hipc11Ver : &hipc10Ver;
  s->pingTimeout = ack.pingTimeout;
  s->pingFlags = ack.pingFlags;
  s->majorVersion = ack.majorVersion;
  s->minorVersion = ack.minorVersion;
  ref->pingTimeout = ack.pingTimeout;
  ref->pingFlags = ack.pingFlags;
  ref->majorVersion = ack.majorVersion;
  ref->minorVersion = ack.minorVersion;
  s->maxMsgSize = ack.maxMsgSize;
  s->bufferSize = s->maxMsgSize + s->version->headerLength;
  s->inputBuffer = hipcInputAlloc(s->bufferSize * s->readSize);
  s->currentMsg = s->inputBuffer ? hipcInputDup(s->inputBuffer) : nullptr;
  if (type != 0) s->decompressBuffer = hipcInputAlloc(s->bufferSize);
  if (!s->inputBuffer || !s->currentMsg || (type != 0 && !s->decompressBuffer)) {
    hipcSetError(err, ref, HIPC_ERR_NOMEM, 0, "<%s:%d> Could not allocate buffer memory", F,
                 __LINE__);
    hipcUserSessClose(ref);
    return -1;
  }
  s->inputBuffer->used = 0;
  s->readSize = s->inputBuffer->capacity / 2;
  kvt_cbufferPool* pool = s->outputPool;
  if (pool->sharedPool && !pool->sharedPool->initialised) {
    if (pool->sharedPool->finishInit(pool->sharedPool, uint32_t(s->bufferSize)) < 0) {
      hipcSetError(err, ref, HIPC_ERR_NOMEM, 0, "<%s:%d> Could not initialize shared buffer pool",
                   F, __LINE__);
      hipcUserSessClose(ref);
      return -1;
    }
  }
  if (kvt_dfltcSetBufSize(pool, uint32_t(s->bufferSize)) < 0) {
    hipcSetError(err, ref, HIPC_ERR_NOMEM, 0, "<%s:%d> Could not allocate buffer memory", F,
                 __LINE__);
    hipcUserSessClose(ref);
    return -1;
  }
  hipcResetPriority(s);
  ref->state = 2;
  s->state = 3;
  // Bytes behind the answer are the first frames.
  int rest = s->hsLen - used;
  if (rest > 0) {
    if (rest > s->inputBuffer->capacity) rest = s->inputBuffer->capacity;
    memcpy(s->inputBuffer->data, s->hsBuf + used, size_t(rest));
    s->inputBuffer->used = rest;
  }
  s->hsLen = 0;
  return 3;
}

namespace {

int proxyConnect(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  HipcSession* s = ref->session;
  int c = checkConnected(ref, s, progress, err);
  if (c <= 0) return c < 0 ? -1 : 1;
  // The host and service go into the request line as they are: a blank or
  // a control character would end it early or add header lines of its own.
  for (const char* t : {s->hostName, s->serviceName}) {
    for (const char* q = t ? t : ""; *q; ++q) {
      if (static_cast<unsigned char>(*q) > 0x20 && *q != 0x7F) continue;
      char peer[320];
      hipcPeerName(s, peer, sizeof peer);
      hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                   "<%s:%d> hipcWrite() failed to write proxy connection request (%d): the "
                   "server's host or service holds a blank or control character, which a CONNECT "
                   "request to %s cannot carry",
                   F, __LINE__, 0, peer);
      hipcUserSessClose(ref);
      return -1;
    }
  }
  char buf[1400];
  int n = snprintf(buf, sizeof buf,
                   "CONNECT %s:%s HTTP/1.0\r\nUser-agent: Mozilla/4.0\r\nPragma: no-cache\r\n"
                   "Proxy-Connection: Keep-Alive\r\n\r\n",
                   s->hostName ? s->hostName : "", s->serviceName ? s->serviceName : "");
  if (n < 0 || n >= int(sizeof buf)) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcWrite() failed to write proxy connection request (%d)", F, __LINE__,
                 0);
    hipcUserSessClose(ref);
    return -1;
  }
  if ((s->debugFlags & 8) && g_hipc.dumpOut) g_hipc.dumpOut(buf, n, s->socket);
  if (writeWhole(ref, s, s->socket, 0, buf, n,
                 "<%s:%d> hipcWrite() failed to write proxy connection request (%d)", err) < 0) {
    return -1;
  }
  s->hsLen = 0;
  s->state = 14;
  return 1;
}

int proxyReply(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  HipcSession* s = ref->session;
  enum { kReplyCap = 1215 };
  int got = 0, e = 0;
  bool closed = false;
  int rr = readHs(ref, s, kReplyCap, err, &got, &e, &closed);
  if (rr == -2) return -1;
  char peer[320];
  hipcPeerName(s, peer, sizeof peer);
  if (rr < 0) {
    if (closed) {
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, 0,
                   "<%s:%d> Could not read Proxy HTTP Ack (%d): %s closed the connection %s", F,
                   __LINE__, 0, peer,
                   s->hsLen == 0 ? "before answering" : "before its answer was complete");
    } else {
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, e,
                   "<%s:%d> Could not read Proxy HTTP Ack (%d): %s: %s", F, __LINE__, e, peer,
                   strerror(e));
    }
    hipcUserSessClose(ref);
    return -1;
  }
  if (got == 0 && s->hsLen == 0) return 1;
  if ((s->debugFlags & 8) && g_hipc.dumpIn && got > 0) {
    g_hipc.dumpIn(s->hsBuf + s->hsLen - got, got, s->socket);
  }
  // The reply may come in pieces: a status line that cannot be one is
  // refused at once, a refusal once its status line is whole, a yes once
  // its header has ended (and nothing may follow it: the server speaks
  // first only after the request).
  HipcHttpStatus st;
  int ps = hipcParseHttpStatus(s->hsBuf, s->hsLen, &st);
  bool full = s->hsLen >= kReplyCap;
  int hdr = 0;
  if (ps == HIPC_STATUS_LINE && st.code == 200) {
    hdr = hipcHttpHdrComplete(s->hsBuf, s->hsLen, st.lineLength);
    if (hdr == 0 && !full) return 1;
  } else if (ps == HIPC_STATUS_MORE && !full) {
    return 1;
  }
  if (hdr == 0 || hdr != s->hsLen) {
    char line[160];
    if (ps == HIPC_STATUS_LINE) {
      hipcPrintableStatus(s->hsBuf, &st, line, sizeof line);
    } else {
      HipcHttpStatus head{0, s->hsLen < 40 ? s->hsLen : 40, 0};
      hipcPrintableStatus(s->hsBuf, &head, line, sizeof line);
    }
    const char* what = ps != HIPC_STATUS_LINE ? "with no HTTP status line:"
                       : st.code != 200       ? "answered"
                       : hdr == 0             ? "sent a header longer than the reply buffer after"
                                              : "sent bytes behind its header after";
    hipcSetError(err, ref, HIPC_ERR_SYSTEM, 0,
                 "<%s:%d> Could not read Proxy HTTP Ack received (%d): %s %s %s", F, __LINE__,
                 s->hsLen, peer, what, line);
    hipcUserSessClose(ref);
    return -1;
  }
  s->hsLen = 0;
  int ready = 0;
  s->transportConn = s->transport->newClientConn(s->socket, &ready, err);
  if (!s->transportConn) {
    hipcSetError(err, ref, HIPC_ERR_SYSTEM, errno,
                 "<%s:%d> Could not create transport functions (%d)", F, __LINE__, errno);
    hipcUserSessClose(ref);
    return -1;
  }
  if (!ready) {
    s->state = 12;
    return 1;
  }
  s->state = 4;
  return hipcConnecting(ref, progress, err);
}

}  // namespace

int hipcConnectSocket(int* port, const char* host, const char* service, const char*, int mode,
                      void*, HipcError* err) {
  return openSocketAs(host, service, mode, "hipcConnectSocket", "server", port, err);
}

int hipcClientStep(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  HipcSession* s = ref->session;
  switch (s->state) {
    case 13:
      return proxyConnect(ref, progress, err);
    case 14:
      return proxyReply(ref, progress, err);
    case 12: {
      int r = s->transport->initTrans(s->transportConn, err);
      if (r < 0) {
        setHipc10Error(err, ref, HIPC_ERR_SYSTEM, 0);
        hipcUserSessClose(ref);
        return -1;
      }
      if (r == 0) return 1;
      s->state = 4;
      return hipcConnecting(ref, progress, err);
    }
    case 4:
      return hipcConnecting(ref, progress, err);
    case 6:
      return hipc10WaitAck(ref, progress, err, false);
    case 10:
      return hipcWaitHttpAck(ref, progress, err);
    case 3:
      return 3;
    default:
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> hipcSessionInit() bad state %d", F,
                   __LINE__, s->state);
      hipcUserSessClose(ref);
      return -1;
  }
}

int hipc10IntSessInit(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  if (progress) {
    progress->flags = 0;
    progress->oldSocket = 0;
    progress->session = nullptr;
  }
  HipcSession* s = ref->session;
  for (;;) {
    int r = (s->modeFlags & HIPC_MODE_CLIENT) ? hipcClientStep(ref, progress, err)
                                              : hipcServerStep(ref, progress, err);
    if (r != 1 || !(s->modeFlags & HIPC_MODE_BLOCKING)) return r;
    if (s->statusFlags & HIPC_STATUS_SHUTDOWN) return -1;
  }
}

int hipc10SessionInit(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcSessionInit", "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  if (!s || (s->statusFlags & HIPC_STATUS_SHUTDOWN)) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> hipcSessionInit failed session shutdown.",
                 F, __LINE__);
    hipcUserSessClose(ref);
    hipcUnlock(ref->mutex);
    return -1;
  }
  if (s->statusFlags & HIPC_STATUS_BUSY) {
    hipcUnlock(ref->mutex);
    return 1;
  }
  s->statusFlags |= HIPC_STATUS_BUSY;
  int r = hipc10IntSessInit(ref, progress, err);
  s->statusFlags &= uint8_t(~HIPC_STATUS_BUSY);
  if (r == 3 && s->callbacks) {
    HipcError ignored;
    hipcDisEvent(ref, HIPC_EVENT_ACTIVE, &ignored);
  }
  hipcUnlock(ref->mutex);
  return r;
}

HipcSessionRef* hipc10CBind(HipcCbindOpts* o, HipcError* err) {
  if (!o) {
    hipc10NullPtr("hipcCBind", "opts", F, __LINE__, err);
    return nullptr;
  }
  if (o->version != HIPC_OPTS_VERSION) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcCBind() invalid options version provided 0x%x, expected 0x%x. Must "
                 "initialize opts with initHipcCbindOpts().",
                 F, __LINE__, o->version, unsigned(HIPC_OPTS_VERSION));
    return nullptr;
  }
  if (hipc10ValidServerName(o->serviceName, 1024) < 0) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcCBind() Invalid client service_name <%s>", F, __LINE__,
                 o->serviceName ? o->serviceName : "");
    return nullptr;
  }
  if (o->guaranteedOutputBufs < 1) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcCBind() invalid number of guaranteed output buffers <%d>, must be at "
                 "least <%d>.",
                 F, __LINE__, o->guaranteedOutputBufs, 1);
    return nullptr;
  }
  if (o->numInputBufs < 2) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcCBind() invalid number of input buffers <%d>, must be at least <%d>.",
                 F, __LINE__, o->numInputBufs, 2);
    return nullptr;
  }
  if (o->secureConnection) {
    hipcSetError(err, nullptr, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> SSL Tunneling not supported in this library.", F, __LINE__);
    return nullptr;
  }
  int mode = (o->flags & HIPC_CBIND_BLOCKING ? 1 : 0) | (o->flags & HIPC_CBIND_TCP_NODELAY ? 2 : 0);
  HipcSessionRef* ref = hipcNewSessionPair();
  if (!ref) {
    hipcSetError(err, nullptr, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcCBind() Could not allocate session memory", F, __LINE__);
    return nullptr;
  }
  HipcSession* s = ref->session;
  ref->connectionType = 0;
  bool proxy = o->proxyText2 && o->proxyText2[0];
  // Through a proxy the socket goes to the proxy, which is then asked to
  // CONNECT to the server.
  int port = 0;
  int fd = proxy ? openSocketAs(o->proxyText1, o->proxyText2, mode, "hipcConnectSocket", "proxy",
                                &port, err)
                 : s->transport->connect(&port, o->hostName, o->serviceName, o->transportArg, mode,
                                         nullptr, err);
  if (fd < 1) {
    hipcRelSess(s);
    hipcRelUserSess(ref);
    return nullptr;
  }
  ref->userPtr = o->userPtr;
  ref->mutex = o->mutex;
  ref->socket = fd;
  ref->state = 1;
  s->socket = fd;
  s->state = 4;
  s->version = &hipc11Ver;
  s->modeFlags = HIPC_MODE_CLIENT | (o->flags & HIPC_CBIND_BLOCKING ? HIPC_MODE_BLOCKING : 0) |
                 (o->flags & HIPC_CBIND_TCP_NODELAY ? HIPC_MODE_NODELAY : 0) |
                 (o->flags & HIPC_CBIND_HTTP_TUNNEL ? HIPC_MODE_HTTP : 0);
  s->mutex = o->mutex;
  s->readSize = o->numInputBufs;
  s->pingTimeout = o->pingTimeout & 0xFF;
  s->pingFlags = o->compressionType ? 4 : 0;
  s->majorVersion = o->majorVersion & 0xFF;
  s->minorVersion = o->minorVersion & 0xFF;
  s->inCompressionType = (o->flags & HIPC_CBIND_COMPRESSION) ? 1 : 0;
  // A maximum below the guaranteed count borrows nothing (never a negative limit).
  int32_t shared =
      o->maxOutputBufs > o->guaranteedOutputBufs ? o->maxOutputBufs - o->guaranteedOutputBufs : 0;
  s->outputPool = kvt_dfltcAllocPool(o->guaranteedOutputBufs, o->guaranteedOutputBufs, 10,
                                     o->sharedPool, shared, nullptr);
  if (!s->outputPool) {
    hipcSetError(err, nullptr, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> kvt_dfltcAllocPool() Could not allocate part of output pool", F,
                 __LINE__);
    close(fd);
    hipcRelSess(s);
    hipcRelUserSess(ref);
    return nullptr;
  }
  s->hostName = dupOpt(o->hostName ? o->hostName : "");
  s->serviceName = dupOpt(o->serviceName);
  s->transportArg = dupOpt(o->transportArg);
  s->objectName = dupOpt(o->objectName);
  s->proxyText1 = dupOpt(o->proxyText1);
  s->proxyText2 = dupOpt(o->proxyText2);
  if ((o->hostName && o->hostName[0] && !s->hostName) || !s->serviceName ||
      (o->transportArg && o->transportArg[0] && !s->transportArg) ||
      (o->objectName && o->objectName[0] && !s->objectName) ||
      (o->proxyText1 && o->proxyText1[0] && !s->proxyText1) || (proxy && !s->proxyText2)) {
    hipcSetError(err, nullptr, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcCBind() Could not allocate part of session memory", F, __LINE__);
    close(fd);
    hipcRelSess(s);
    hipcRelUserSess(ref);
    return nullptr;
  }
  if (proxy) {
    s->state = 13;
  } else {
    int ready = 0;
    s->transportConn = s->transport->newClientConn(fd, &ready, err);
    if (!s->transportConn) {
      close(fd);
      hipcRelSess(s);
      hipcRelUserSess(ref);
      return nullptr;
    }
    if (!ready) s->state = 12;
  }
  // Filled before it is listed: look-ups see only whole records.
  hipcActivateSession(ref);
  if (!(o->flags & HIPC_CBIND_BLOCKING)) return ref;
  int r;
  for (;;) {
    r = hipc10SessionInit(ref, nullptr, err);
    if (r != 1) break;
  }
  if (r != 3) {
    HipcError ignored;
    hipc10SessDropRef(ref, &ignored);
    return nullptr;
  }
  return ref;
}

int hipc11ReconnectClient(HipcSessionRef* ref, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcReconnectClient", "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc;
  if (!s || (s->statusFlags & HIPC_STATUS_SHUTDOWN)) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcReconnectClient() failed due to session shutdown.", F, __LINE__);
    hipcUserSessClose(ref);
    rc = -1;
  } else {
    rc = s->transport->reconnectClient(s->transportConn, err);
  }
  hipcUnlock(ref->mutex);
  return rc;
}

HipcSessionRef* hipcIntAdoptSocket(int fd, int compression, int32_t maxMsgSize,
                                   int32_t numInputBufs, int blocking, HipcError* err) {
  HipcSessionRef* ref = hipcNewSessionPair();
  if (!ref) return nullptr;
  HipcSession* s = ref->session;
  s->socket = fd;
  ref->socket = fd;
  ref->state = 2;
  ref->connectionType = 0;
  s->state = 3;
  s->modeFlags = HIPC_MODE_CLIENT | (blocking ? HIPC_MODE_BLOCKING : 0);
  s->version = &hipc11Ver;
  s->maxMsgSize = maxMsgSize;
  s->bufferSize = maxMsgSize + 3;
  int ready = 0;
  s->transportConn = s->transport->newClientConn(fd, &ready, err);
  s->inputBuffer = hipcInputAlloc(s->bufferSize * numInputBufs);
  s->currentMsg = s->inputBuffer ? hipcInputDup(s->inputBuffer) : nullptr;
  s->outputPool = kvt_dfltcAllocatePool(5, 5, 10, uint32_t(s->bufferSize), nullptr, 0, nullptr);
  if (compression) {
    HipcCompFuncs* c = &compressFuncs[1];
    s->inCompressionType = s->outCompressionType = 1;
    s->inCompression = s->outCompression = c;
    s->decompressor = c->decompInit(err);
    s->compressor = c->compInit(6, err);
    s->decompressBuffer = hipcInputAlloc(s->bufferSize);
  }
  if (s->inputBuffer) {
    s->inputBuffer->used = 0;
    s->readSize = s->inputBuffer->capacity / 2;
  }
  hipcActivateSession(ref);
  if (!s->inputBuffer || !s->currentMsg || !s->outputPool ||
      (compression && (!s->decompressor || !s->compressor || !s->decompressBuffer))) {
    HipcError e2;
    s->transportConn = 0;  // the descriptor stays the caller's
    s->socket = -1;
    s->statusFlags |= HIPC_STATUS_RELEASED;
    hipc10SessDropRef(ref, &e2);
    return nullptr;
  }
  return ref;
}
