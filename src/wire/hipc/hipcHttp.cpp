// Sessions tunnelled through HTTP requests.
//
// The client's first POST carries the connection request; the server answers
// it with "200 OK", the two HTTP ids it gives the session and the
// acknowledgement, and from then on writes the session's frames on that
// reply. Every later batch of client frames travels as the body of a POST
// (or URL-encoded in a GET) on a connection of its own; the server finds the
// session by the ids, appends the frames to its input, wakes its owner
// through the session's internal pipe and answers the request.
//
// The ids are the server session's id and a random word: a request that does
// not name both reaches no session.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/Plat/ByteOrder.h"
#include "wire/hipc/hipcInternal.h"

namespace {

const char* const F = HIPC_SRC_HTTP;

enum { kAckCap = 1215, kIdBlock = 10 };

const char kFirstReply[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
const char kLaterReply[] = "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n";

int ioMode(const HipcSession* s) { return (s->modeFlags & HIPC_MODE_BLOCKING) ? HIPC_IO_BLOCK : 0; }

int closeFail(HipcSessionRef* ref) {
  hipcUserSessClose(ref);
  return -1;
}

void dumpIn(const HipcSession* s, const char* p, int n) {
  if ((s->debugFlags & 8) && g_hipc.dumpIn && n > 0) g_hipc.dumpIn(p, n, s->socket);
}
void dumpOut(const HipcSession* s, const char* p, int n) {
  if ((s->debugFlags & 8) && g_hipc.dumpOut && n > 0) g_hipc.dumpOut(p, n, s->socket);
}

// Reads into the input buffer behind its length, bounded by its free space,
// with the mutex released. The bytes read; -1 a failed read (errno in *e);
// -2 shut down meanwhile (error filled, session closed).
int readInput(HipcSessionRef* ref, HipcSession* s, HipcError* err, int* e) {
  kvt_cbuffer* in = s->inputBuffer;
  int room = in->capacity - in->used;
  *e = 0;
  if (room <= 0) return 0;
  HipcTransHandle conn = s->transportConn;
  hipcUnlock(s->mutex);
  int n = s->transport->read(conn, in->data + in->used, room, ioMode(s), err);
  *e = errno;
  hipcLock(s->mutex);
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, *e, "<%s:%d> Session Shutdown (%d)", F, __LINE__, *e);
    hipcUserSessClose(ref);
    return -2;
  }
  if (n < 0) return -1;
  in->used += n;
  return n;
}

// Writes a reply whole with the mutex released: 1, -1 failed, -2 shut down.
int writeReply(HipcSessionRef* ref, HipcSession* s, const char* buf, int n, HipcError* err) {
  dumpOut(s, buf, n);
  HipcTransHandle conn = s->transportConn;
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

int replyWithIds(HipcSessionRef* ref, HipcSession* s, const char* head, size_t headLen,
                 HipcError* err) {
  char buf[128];
  memcpy(buf, head, headLen);
  memcpy(buf + headLen, &ref->tunnelId1, 4);
  memcpy(buf + headLen + 4, &ref->tunnelId2, 4);
  int w = writeReply(ref, s, buf, int(headLen) + 8, err);
  if (w == -2) return -1;
  if (w < 0) {
    int e = errno;
    hipcSetError(err, ref, HIPC_ERR_FAILURE, e,
                 "<%s:%d> hipcWrite() could not write HTTP response header (%d)", F, __LINE__, e);
    return closeFail(ref);
  }
  return 1;
}

struct HttpIds {
  int32_t id1, id2;
};

bool httpSessionMatch(const HipcSession* s, const void* arg) {
  const auto* ids = static_cast<const HttpIds*>(arg);
  return s->httpTunnel && s->httpId1 == ids->id1 && s->httpId2 == ids->id2;
}

// Hands the request's data to the session its ids name. 1 when it must wait
// for room in that session's input, 5 when delivered and answered, -1 failure.
int joinHttpData(HipcSessionRef* ref, HipcSession* s, HipcError* err) {
  kvt_cbuffer* in = s->inputBuffer;
  int len = s->httpMsgLength;
  const char* data = in->data + s->inputOffset;
  HttpIds ids = {ref->tunnelId1, ref->tunnelId2};
  HipcSession* S = hipcFindSessionLocked(s, httpSessionMatch, &ids);
  if (!S) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> No tunnelled session for the HTTP ids of this request (%d)", F, __LINE__,
                 len);
    return closeFail(ref);
  }
  kvt_cbuffer* sin = S->inputBuffer;
  if (!sin || S->state != 3 || len > sin->capacity) {
    hipcReleaseFound(s, S);
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> The tunnelled session cannot take this request (%d)", F, __LINE__, len);
    return closeFail(ref);
  }
  if (sin->capacity - sin->used < len) {
    // Its owner has not read yet: the request waits for room.
    hipcReleaseFound(s, S);
    if (s->modeFlags & HIPC_MODE_BLOCKING) {
      hipcUnlock(s->mutex);
      poll(nullptr, 0, 1);
      hipcLock(s->mutex);
    }
    return 1;
  }
  memcpy(sin->data + sin->used, data, size_t(len));
  sin->used += len;
  if (S->pipeOpen) {
    ssize_t w = write(S->pipeWriteFd, "1", 1);
    (void)w;  // a full pipe is readable already
  }
  hipcReleaseFound(s, S);
  int r = replyWithIds(ref, s, kLaterReply, sizeof kLaterReply - 1, err);
  if (r < 0) return -1;
  // The request is answered and its data delivered: this connection is done.
  s->httpMsgLength = 0;
  hipcUserSessClose(ref);
  return 5;
}

int32_t randomWord() {
  uint32_t v = 0;
  while (v == 0) {
    if (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) {
      // No entropy source: still unpredictable enough to tell sessions apart.
      v = uint32_t(reinterpret_cast<uintptr_t>(&v)) ^ uint32_t(time(nullptr)) ^ 0x9E3779B9u;
    }
  }
  return int32_t(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Server steps

int hipcReadHttpHdr(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  HipcSession* s = ref->session;
  kvt_cbuffer* in = s->inputBuffer;
  int e = 0;
  int n = readInput(ref, s, err, &e);
  if (n == -2) return -1;
  if (n < 0) {
    hipcSetError(err, ref, HIPC_ERR_SYSTEM, e, "<%s:%d> Could not read HTTP Header (%d)", F,
                 __LINE__, e);
    return closeFail(ref);
  }
  HipcHttpRequest rq;
  int pr = hipcParseHttpRequest(in->data, in->used, &rq);
  if (pr == HIPC_HTTP_MORE && in->used < in->capacity) return 1;
  if (pr == HIPC_HTTP_BAD_METHOD || pr == HIPC_HTTP_MORE) {
    dumpIn(s, in->data, in->used);
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid HTTP header received (%d)", F,
                 __LINE__, in->used);
    return closeFail(ref);
  }
  dumpIn(s, in->data, rq.headerLength);
  if (pr == HIPC_HTTP_NO_SLASH) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Could not find / in GET", F, __LINE__);
    return closeFail(ref);
  }
  if (pr == HIPC_HTTP_NO_BLANK) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Could not find ' ' in GET", F, __LINE__);
    return closeFail(ref);
  }
  if (!rq.isGet) {
    s->inputOffset = rq.headerLength;
  } else {
    // The decoded bytes go behind what was read, within the buffer.
    int start = in->used;
    int d = hipcUrlDecode(in->data + rq.pathStart, rq.pathLength, in->data + start,
                          in->capacity - start);
    if (d == -1) {
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid URL decode.", F, __LINE__);
      return closeFail(ref);
    }
    if (d < 0) {
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> GET data too long (%d)", F, __LINE__,
                   rq.pathLength);
      return closeFail(ref);
    }
    in->used += d;
    s->inputOffset = start;
  }
  s->state = 8;
  s->httpMsgLength = 0;
  return hipcReadHttpId(ref, progress, err);
}

int hipcReadHttpId(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  HipcSession* s = ref->session;
  kvt_cbuffer* in = s->inputBuffer;
  int need = s->httpMsgLength ? int(s->httpMsgLength) : int(kIdBlock);
  if (in->used - s->inputOffset < need) {
    if (in->used >= in->capacity) {
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, 0, "<%s:%d> Invalid HIPC message length: %d", F,
                   __LINE__, need);
      return closeFail(ref);
    }
    int e = 0;
    int n = readInput(ref, s, err, &e);
    if (n == -2) return -1;
    if (n < 0) {
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, e, "<%s:%d> Could not read HTTP Session ID (%d)", F,
                   __LINE__, e);
      return closeFail(ref);
    }
  }
  if (s->httpMsgLength == 0) {
    if (in->used - s->inputOffset < kIdBlock) return 1;
    const char* p = in->data + s->inputOffset;
    dumpIn(s, p, kIdBlock);
    int32_t id1, id2;
    memcpy(&id1, p, 4);
    memcpy(&id2, p + 4, 4);
    uint16_t len = qmx::support::loadBe16(reinterpret_cast<const unsigned char*>(p) + 8);
    s->inputOffset += kIdBlock;
    if (len == 0) {
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, 0, "<%s:%d> Invalid HIPC message length: 0", F,
                   __LINE__);
      return closeFail(ref);
    }
    if (len > in->capacity - s->inputOffset) {
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, 0, "<%s:%d> Invalid HIPC message length: %d", F,
                   __LINE__, int(len));
      return closeFail(ref);
    }
    s->httpMsgLength = len;
    if (id1 == 0) {
      s->state = 9;
      return hipcFinishHttpConnect(ref, progress, err);
    }
    ref->tunnelId1 = id1;
    ref->tunnelId2 = id2;
  }
  if (in->used - s->inputOffset < s->httpMsgLength) return 1;
  in->used = s->inputOffset + s->httpMsgLength;
  return joinHttpData(ref, s, err);
}

int hipcFinishHttpConnect(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  HipcSession* s = ref->session;
  kvt_cbuffer* in = s->inputBuffer;
  if (in->used - s->inputOffset < s->httpMsgLength) {
    int e = 0;
    int n = readInput(ref, s, err, &e);
    if (n == -2) return -1;
    if (n < 0) {
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, e, "<%s:%d> Could not read IPC Mount Request (%d)", F,
                   __LINE__, e);
      return closeFail(ref);
    }
    if (in->used - s->inputOffset < s->httpMsgLength) return 1;
  }
  in->used = s->inputOffset + s->httpMsgLength;
  const auto* p = reinterpret_cast<const unsigned char*>(in->data + s->inputOffset);
  int32_t cv = s->httpMsgLength >= 7 ? int32_t(qmx::support::loadBe32(p + 3)) : 0;
  if (cv != HIPC_CONN_VERSION_10 && cv != HIPC_CONN_VERSION_11) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid mount request <%d>", F, __LINE__,
                 int(s->httpMsgLength));
    return closeFail(ref);
  }
  // The ids that name this session in the client's later requests. Look-ups
  // read them under hipcMutex.
  int32_t secret = randomWord();
  hipcLockGlobal();
  s->httpId1 = s->sessionId;
  s->httpId2 = secret;
  hipcUnlockGlobal();
  ref->tunnelId1 = s->httpId1;
  ref->tunnelId2 = s->httpId2;
  if (hipcMakePipe(s) < 0) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, errno,
                 "<%s:%d> Unable to create internal pipe on connection request <%d>", F, __LINE__,
                 int(s->httpMsgLength));
    return closeFail(ref);
  }
  if (replyWithIds(ref, s, kFirstReply, sizeof kFirstReply - 1, err) < 0) return -1;
  int r = hipc10ProcessHdr(ref, progress, err, s->httpMsgLength);
  s->httpMsgLength = 0;
  if (r == 3) {
    // Input now arrives through other connections: the owner watches the pipe.
    hipcLockGlobal();
    s->httpTunnel = 1;
    hipcUnlockGlobal();
    if (progress) {
      progress->flags |= 0x01;
      progress->oldSocket = ref->socket;
      progress->session = ref;
    }
    ref->oldSocket = ref->socket;
    ref->socket = s->pipeReadFd;
  }
  return r;
}

int hipcReadTunnelledInput(HipcSession* s, HipcSessionRef* ref, int mode, HipcError* err,
                           int* got) {
  kvt_cbuffer* in = s->inputBuffer;
  int before = in->used;
  *got = 0;
  for (;;) {
    pollfd p[2] = {{s->pipeReadFd, POLLIN, 0}, {s->socket, POLLIN, 0}};
    hipcUnlock(s->mutex);
    int pr = poll(p, 2, (mode & HIPC_IO_BLOCK) ? 1000 : 0);
    int e = errno;
    hipcLock(s->mutex);
    if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
      hipcSetError(err, ref, HIPC_ERR_FAILURE, e, "<%s:%d> Session Shutdown (%d)", F, __LINE__, e);
      hipcUserSessClose(ref);
      return -1;
    }
    char sink[64];
    while (read(s->pipeReadFd, sink, sizeof sink) > 0) {
    }
    if (pr > 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      // The client sends nothing more on its first connection: readable
      // means it ended. Stray bytes there are not session data.
      ssize_t r = recv(s->socket, sink, sizeof sink, MSG_DONTWAIT);
      e = errno;
      if (r == 0 || (r < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR)) {
        hipcSetError(err, ref, HIPC_ERR_SYSTEM, r == 0 ? 0 : e, "<%s:%d> hipcRead() failed: (%d)",
                     F, __LINE__, r == 0 ? 0 : e);
        hipcUserSessClose(ref);
        return -1;
      }
    }
    if (in->used > before || !(mode & HIPC_IO_BLOCK)) break;
  }
  *got = in->used - before;
  return 0;
}

// ---------------------------------------------------------------------------
// Client steps

int hipcWaitHttpAck(HipcSessionRef* ref, HipcInitProgress* progress, HipcError* err) {
  HipcSession* s = ref->session;
  int room = kAckCap - s->hsLen;
  int n = 0;
  int e = 0;
  if (room > 0) {
    HipcTransHandle conn = s->transportConn;
    hipcUnlock(s->mutex);
    n = s->transport->read(conn, s->hsBuf + s->hsLen, room, ioMode(s), err);
    e = errno;
    hipcLock(s->mutex);
    if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
      hipcSetError(err, ref, HIPC_ERR_FAILURE, e, "<%s:%d> Session Shutdown (%d)", F, __LINE__, e);
      return closeFail(ref);
    }
    if (n < 0) {
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, e, "<%s:%d> Could not read HTTP Ack (%d)", F,
                   __LINE__, e);
      return closeFail(ref);
    }
    if (n > 0) dumpIn(s, s->hsBuf + s->hsLen, n);
    s->hsLen += n;
  }
  if (s->hsLen == 0) return 1;
  // Refuse a wrong status line as soon as it shows, not only when whole: an
  // HTTP/1.0 or HTTP/1.1 status line with status 200 and any reason phrase.
  HipcHttpStatus st;
  int ps = hipcParseHttpStatus(s->hsBuf, s->hsLen, &st);
  bool statusOk = ps == HIPC_STATUS_MORE || (ps == HIPC_STATUS_LINE && st.code == 200);
  int hdr = statusOk ? hipcGetHttpAck(s->hsBuf, s->hsLen) : 0;
  bool full = s->hsLen >= kAckCap;
  if (!statusOk || (full && (hdr == 0 || s->hsLen < hdr + 8))) {
    char peer[320];
    hipcPeerName(s, peer, sizeof peer);
    char line[160] = "";
    if (ps == HIPC_STATUS_LINE) hipcPrintableStatus(s->hsBuf, &st, line, sizeof line);
    hipcSetError(err, ref, HIPC_ERR_SYSTEM, 0,
                 "<%s:%d> Could not read HTTP Ack received (%d): %s %s%s", F, __LINE__, s->hsLen,
                 peer, ps == HIPC_STATUS_LINE ? "answered " : "gave no HTTP reply with status 200",
                 line);
    return closeFail(ref);
  }
  // The ids may follow in a later read than the header: wait for them.
  if (hdr == 0 || s->hsLen < hdr + 8) return 1;
  memcpy(&s->httpId1, s->hsBuf + hdr, 4);
  memcpy(&s->httpId2, s->hsBuf + hdr + 4, 4);
  int rest = s->hsLen - hdr - 8;
  memmove(s->hsBuf, s->hsBuf + hdr + 8, size_t(rest));
  s->hsLen = rest;
  s->state = 6;
  if (rest > 0) return hipc10WaitAck(ref, progress, err, true);
  return 1;
}

void hipcCloseTransientSess(HipcTransientConn* t, HipcTransFuncs* transport) {
  if (!t || t->fd == -1) return;
  if (t->conn && transport->shutdown) {
    transport->shutdown(t->conn);
  } else {
    close(t->fd);
  }
  t->conn = 0;
  t->fd = -1;
}

namespace {

// Sends one batch of the queue as a POST on the transient connection: the
// header, then whole queued buffers up to one frame buffer's worth (the first
// always), at most 15. The bytes still queued, or -1 (session closed).
int httpFlushBatch(HipcSession* s, HipcSessionRef* ref, HipcTransHandle conn, HipcError* err) {
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipc10IntFlushSess() failed due to session shutdown.", F, __LINE__);
    return closeFail(ref);
  }
  enum { kMax = 15 };
  kvt_cbuffer* bufs[kMax];
  int prios[kMax];
  int count = 0;
  int total = 0;
  int cap = s->bufferSize > 0 ? s->bufferSize : 0xFFFF;
  if (cap > 0xFFFF) cap = 0xFFFF;
  kvt_qtool_link* cursor[3];
  for (int p = 0; p < 3; ++p) cursor[p] = s->prio[p].queue.link.next;
  int len = 0;
  while (len < 32 && s->flushOrder[len] != 0xFF) ++len;
  int index = s->flushIndex;
  while (count < kMax) {
    int p = -1;
    if (count == 0 && s->flushPriority >= 0 && s->flushPriority <= 2 &&
        cursor[s->flushPriority] != &s->prio[s->flushPriority].queue.link) {
      p = s->flushPriority;
    }
    for (int step = 0; p < 0 && step < len; ++step) {
      int q = s->flushOrder[index % len];
      index = (index + 1) % len;
      if (q <= 2 && cursor[q] != &s->prio[q].queue.link) p = q;
    }
    if (p < 0) {
      if (cursor[2] == &s->prio[2].queue.link) break;
      p = 2;
    }
    auto* b = reinterpret_cast<kvt_cbuffer*>(cursor[p]);
    int bytes = b->used - b->userValue;
    if (count > 0 && total + bytes > cap) break;
    if (bytes > 0xFFFF) bytes = 0xFFFF;  // never: a buffer is one frame block
    cursor[p] = cursor[p]->next;
    bufs[count] = b;
    prios[count] = p;
    total += bytes;
    ++count;
  }
  if (count == 0) return hipcQueuedTotal(s);
  s->flushIndex = index;
  char head[2048];
  int h = hipcFormatPostHeader(head, sizeof head, uint16_t(total), s->objectName, s->httpId1,
                               s->httpId2);
  if (h == 0) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> HTTP request path too long (%d)", F,
                 __LINE__, s->objectName ? int(strlen(s->objectName)) : 0);
    return closeFail(ref);
  }
  dumpOut(s, head, h);
  struct iovec iov[kMax + 1];
  iov[0].iov_base = head;
  iov[0].iov_len = size_t(h);
  for (int i = 0; i < count; ++i) {
    iov[i + 1].iov_base = bufs[i]->data + bufs[i]->userValue;
    iov[i + 1].iov_len = size_t(bufs[i]->used - bufs[i]->userValue);
  }
  // Queued buffers stay where they are while the mutex is released; frames
  // written meanwhile are not merged into them.
  s->statusFlags |= HIPC_STATUS_HTTP_FLUSH;
  hipcUnlock(s->mutex);
  int left = h + total;
  int vi = 0;
  int rc = 0;
  while (left > 0) {
    int w = s->transport->writev(conn, iov + vi, count + 1 - vi, left, HIPC_IO_BLOCK, err);
    if (w <= 0) {
      rc = -1;
      break;
    }
    left -= w;
    while (vi <= count && size_t(w) >= iov[vi].iov_len) {
      w -= int(iov[vi].iov_len);
      ++vi;
    }
    if (vi <= count && w > 0) {
      iov[vi].iov_base = static_cast<char*>(iov[vi].iov_base) + w;
      iov[vi].iov_len -= size_t(w);
    }
  }
  int e = errno;
  hipcLock(s->mutex);
  s->statusFlags &= uint8_t(~HIPC_STATUS_HTTP_FLUSH);
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, e, "<%s:%d> Session Shutdown (%d)", F, __LINE__, e);
    return closeFail(ref);
  }
  if (rc < 0) {
    hipcSetError(err, ref, HIPC_ERR_SYSTEM, e, "<%s:%d> hipcWrite() failed: (%d)", F, __LINE__, e);
    return closeFail(ref);
  }
  for (int i = 0; i < count; ++i) {
    kvt_int_qtool_remqe(&s->prio[prios[i]].queue, 0, bufs[i]);
    s->prio[prios[i]].bytes -= bufs[i]->used;
    kvt_dfltcFreeMsg(bufs[i]);
  }
  s->flushPriority = -1;
  return hipcQueuedTotal(s);
}

// One POST on a new connection: connect, send a batch, read the reply.
int openNewSess(HipcSession* s, HipcSessionRef* ref, HipcError* err) {
  if (hipcQueuedTotal(s) == 0) return 0;
  if (!s->transientConn) {
    s->transientConn = static_cast<HipcTransientConn*>(hipc10malloc(sizeof(HipcTransientConn)));
    if (!s->transientConn) {
      hipcSetError(err, ref, HIPC_ERR_NOMEM, 0, "<%s:%d> hipcOpenNewSess() out of memory", F,
                   __LINE__);
      return -1;
    }
    s->transientConn->fd = -1;
    s->transientConn->conn = 0;
  }
  HipcTransientConn* t = s->transientConn;
  // The request is written and its reply read whole: the connection blocks.
  int mode = 1 | ((s->modeFlags & HIPC_MODE_NODELAY) ? 2 : 0);
  hipcUnlock(s->mutex);
  int fd = hipcOpenSocket(s->hostName, s->serviceName, mode, "hipcOpenNewSess", nullptr, err);
  hipcLock(s->mutex);
  if (fd <= 0) {
    setHipc10Error(err, ref, err ? err->errorClass : HIPC_ERR_SYSTEM, err ? err->sysError : 0);
    return -1;  // the data stay queued
  }
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    close(fd);
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Session Shutdown (%d)", F, __LINE__, 0);
    return closeFail(ref);
  }
  int ready = 0;
  t->fd = fd;
  t->conn = s->transport->newClientConn(fd, &ready, err);
  if (!t->conn) {
    close(fd);
    t->fd = -1;
    hipcSetError(err, ref, HIPC_ERR_SYSTEM, 0, "<%s:%d> Could not create transport functions (%d)",
                 F, __LINE__, 0);
    return -1;
  }
  HipcTransHandle conn = t->conn;
  int rc = httpFlushBatch(s, ref, conn, err);
  if (rc < 0) {
    hipcCloseTransientSess(t, s->transport);
    return -1;
  }
  char reply[kAckCap];
  int n = 0;
  int hdr = 0;
  hipcUnlock(s->mutex);
  int r = 0;
  while (n < kAckCap) {
    r = s->transport->read(conn, reply + n, kAckCap - n, HIPC_IO_BLOCK, err);
    if (r <= 0) break;
    n += r;
    hdr = hipcGetHttpAck(reply, n);
    if (hdr > 0 && n >= hdr + 8) break;
  }
  int e = errno;
  hipcLock(s->mutex);
  hipcCloseTransientSess(t, s->transport);
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, e, "<%s:%d> Session Shutdown (%d)", F, __LINE__, e);
    return closeFail(ref);
  }
  dumpIn(s, reply, n);
  if (n == 0 && r < 0) {
    hipcSetError(err, ref, HIPC_ERR_SYSTEM, e,
                 "<%s:%d> hipcOpenNewConn: Could not read HTTP Ack (%d)", F, __LINE__, e);
    return closeFail(ref);
  }
  if (hdr == 0 || n < hdr + 8) {
    hipcSetError(err, ref, HIPC_ERR_SYSTEM, e,
                 "<%s:%d> hipcOpenNewConn: Could not read HTTP Ack received (%d)", F, __LINE__, n);
    return closeFail(ref);
  }
  return rc;
}

}  // namespace

int hipcHttpClientFlush(HipcSession* s, HipcSessionRef* ref, HipcError* err) {
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipc10IntFlushSess() failed due to session shutdown.", F, __LINE__);
    return closeFail(ref);
  }
  // Another thread is sending already; what it does not take stays queued.
  if (s->statusFlags & HIPC_STATUS_HTTP_FLUSH) return hipcQueuedTotal(s);
  int rc = hipcQueuedTotal(s);
  while (rc > 0) {
    int before = rc;
    rc = openNewSess(s, ref, err);
    if (rc < 0) return -1;
    if (rc >= before) break;
  }
  return rc;
}

int hipcOpenNewSess(HipcSessionRef* ref, kvt_cbuffer* msg, HipcError* err) {
  if (!ref) {
    hipcFreeChain(msg);
    hipc10NullPtr("hipcOpenNewSess", "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc;
  if (!s || (s->statusFlags & HIPC_STATUS_SHUTDOWN) || !hipcHttpClient(s) || s->state != 3) {
    hipcFreeChain(msg);
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcOpenNewSess() needs an active tunnelled client session.", F,
                 __LINE__);
    rc = -1;
  } else {
    rc = 0;
    if (msg) {
      int mode = HIPC_WRITE_QUEUE;
      rc = hipc10IntWrtSess(s, ref, &msg, 0, 0, 0, nullptr, nullptr, &mode, err);
    }
    if (rc >= 0) rc = openNewSess(s, ref, err);
  }
  hipcUnlock(ref->mutex);
  return rc;
}

int hipc10HttpFlushSess(HipcSessionRef* ref, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcHttpFlushSess", "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc;
  if (!s || !hipcHttpClient(s) || s->state != 3) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcHttpFlushSess() needs an active tunnelled client session.", F,
                 __LINE__);
    rc = -1;
  } else {
    rc = hipcHttpClientFlush(s, ref, err);
  }
  hipcUnlock(ref->mutex);
  return rc;
}
