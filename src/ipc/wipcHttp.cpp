// HTTP tunnelling. The client sends every batch of frames as the body of a
// POST carrying an 8-byte tunnel id (host byte order) and a 2-byte body
// length; the server recognises such requests (or GETs carrying the same
// bytes URL-encoded in the path), answers each with an HTTP response and the
// id, and then treats the body as ordinary traffic.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>

#include "ipc/wipcInternal.h"

namespace {

const char kOk[] = "HTTP/1.0 200 OK\r\n";
const char kAnswerNew[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
const char kAnswerData[] = "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n";

// Server-side progress flag kept in the core's spare byte: the body head of
// the current request has been parsed.
const uint8_t kIdParsed = 0x01;

void dumpConn(wipcIntSession* c, bool in, const void* b, int n) {
  if (!(c->debugFlags & WIPC_DBG_CONN)) return;
  if (wipcDumpFunc f = (in ? wipcDumpInFunc : wipcDumpOutFunc).load())
    f(static_cast<const uint8_t*>(b), n, c->socket);
}

int hexVal(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Reads more bytes after those buffered (lock released around the read).
// Returns the count read, or -1 with *shutdown telling why.
int readMore(wipcSession* h, bool* shutdown, int* e) {
  wipcIntSession* c = h->core;
  wipcBuffer* in = c->inputBuffer;
  int room = in->capacity - in->length;
  *shutdown = false;
  *e = 0;
  if (room <= 0) {
    *e = ENOBUFS;
    return -1;
  }
  ipc::wipcUnlock(c->lock);
  int n = c->transFuncs->read(c->transHandle, in->data + in->length, room,
                              (c->mode & WIPC_MODE_BLOCKING) ? WIPC_IO_RETRY : 0);
  *e = errno;
  ipc::wipcLock(c->lock);
  if (c->status & WIPC_ST_SHUTDOWN) {
    *shutdown = true;
    return -1;
  }
  if (n < 0) {
    if (n == -2) *e = 0;
    return -1;
  }
  in->length += n;
  return n;
}

// Writes an answer (lock released); 0, or -1 with *shutdown / errno in *e.
int writeAnswer(wipcSession* h, const char* text, int textLen, uint32_t id1, uint32_t id2,
                bool* shutdown, int* e) {
  wipcIntSession* c = h->core;
  uint8_t buf[128];
  memcpy(buf, text, size_t(textLen));
  memcpy(buf + textLen, &id1, 4);
  memcpy(buf + textLen + 4, &id2, 4);
  int n = textLen + 8;
  dumpConn(c, false, buf, n);
  ipc::wipcUnlock(c->lock);
  int w = c->transFuncs->write(c->transHandle, buf, n, WIPC_IO_RETRY | WIPC_IO_ALL);
  *e = errno;
  ipc::wipcLock(c->lock);
  *shutdown = c->status & WIPC_ST_SHUTDOWN;
  return (*shutdown || w != n) ? -1 : 0;
}

std::atomic<uint32_t> gNextTunnelId{1};

}  // namespace

// ---------------------------------------------------------------------------
// Pure helpers

int qmx::ipc::httpHdrComplete(const char* t, int length, int start) {
  if (!t || length <= 0) return 0;
  if (start < 0) start = 0;
  if (start > length) start = length;
  int p = start;
  while (p > 0 && t[p - 1] != '\n' && t[p - 1] != '\r') --p;
  // A CR LF pair straddling `start` belongs to the line before it.
  if (p > 0 && p < length && t[p - 1] == '\r' && t[p] == '\n') ++p;
  while (p < length) {
    int q = p;
    while (q < length && t[q] != '\r' && t[q] != '\n') ++q;
    if (q >= length) return 0;
    int end;
    if (t[q] == '\r') {
      if (q + 1 >= length) return 0;  // the LF may still come
      end = t[q + 1] == '\n' ? q + 2 : q + 1;
    } else {
      end = q + 1;
    }
    if (q == p) return end;
    p = end;
  }
  return 0;
}

int wipcGetHttpAck(const char* buf, int length) {
  const int n = int(sizeof kOk) - 1;
  if (!buf || length < n || memcmp(buf, kOk, size_t(n)) != 0) return 0;
  return httpHdrComplete(buf, length, n);
}

int wipcGetHttpConnHeader(char* out, int size, int length, const char* url, uint32_t id1,
                          uint32_t id2) {
  if (!out || size <= 0 || length < 0 || length > 0xffff) return 0;
  if (url && size < length + int(strlen(url)) + 150) return 0;
  int n = snprintf(out, size_t(size),
                   "POST %s HTTP/1.0\r\n"
                   "Pragma: no-cache\r\n"
                   "Accept: image/gif, image/x-xbitmao, image/jpeg, image/pjpeg, image/png, */*\r\n"
                   "Accept-Encoding: gzip\r\n"
                   "Accept-Language: en\r\n"
                   "Accept-Charset: iso-8859-1,*,utf-8\r\n"
                   "Content-Length: %u\r\n"
                   "Proxy-Connecion: Keep-Alive\r\n\r\n",
                   url ? url : "/", unsigned(length + 10));
  if (n < 0 || n + 10 > size) return 0;
  uint8_t* b = reinterpret_cast<uint8_t*>(out + n);
  memcpy(b, &id1, 4);
  memcpy(b + 4, &id2, 4);
  ipc::wipcPut16(b + 8, uint32_t(length));
  return n + 10;
}

int ipc::wipcUrlDecode(const char* in, int n, uint8_t* out) {
  int o = 0;
  for (int i = 0; i < n; ++i) {
    char ch = in[i];
    if (ch == '+') {
      out[o++] = ' ';
    } else if (ch == '%') {
      int a = i + 1 < n ? hexVal(in[i + 1]) : -1;
      int b = i + 2 < n ? hexVal(in[i + 2]) : -1;
      if (a < 0 || b < 0) return -1;
      out[o++] = uint8_t(a << 4 | b);
      i += 2;
    } else {
      out[o++] = uint8_t(ch);
    }
  }
  return o;
}

// ---------------------------------------------------------------------------
// Client steps

int wipcWaitHttpAck(wipcSession* h, wipcSockEvent* ev, wipcError* err) {
  wipcIntSession* c = h->core;
  char buf[WIPC_ACK_READ_MAX];
  int n = ipc::wipcUnlockedIo(h, err, "Could not read HTTP Ack", [&] {
    return c->transFuncs->read(c->transHandle, buf, int(sizeof buf),
                               (c->mode & WIPC_MODE_BLOCKING) ? WIPC_IO_RETRY : 0);
  });
  if (n < 0) return -1;
  if (n == 0) return 1;
  dumpConn(c, true, buf, n);
  int hl = wipcGetHttpAck(buf, n);
  if (hl == 0) {
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, 0, "<%s:%d> Could not read HTTP Ack received (%d)", n);
    return -1;
  }
  int rest = n - hl;
  c->state = wipcStateWaitAck;
  if (rest == 0) return 1;
  if (rest < 8) {
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, 0, "<%s:%d> Could not read HTTP IDs in IPC Mount Ack (%d)",
              rest);
    return -1;
  }
  memcpy(&c->httpId1, buf + hl, 4);
  memcpy(&c->httpId2, buf + hl + 4, 4);
  if (rest == 8) return 1;
  return wipc47WaitAck(h, ev, err, reinterpret_cast<uint8_t*>(buf + hl + 8), rest - 8);
}

int wipc47HttpFlushSess(wipcSession* h, wipcError* err) {
  wipcIntSession* c = h->core;
  if (c->status & WIPC_ST_SHUTDOWN) {
    WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0,
              "<%s:%d> wipc47IntFlushSess() failed due to session shutdown.");
    return -1;
  }
  wipcTransient* t = c->transient;
  char prefix[1024];
  char* area = prefix;
  char* bigPrefix = nullptr;  // when the request does not fit `prefix`
  int prefixLen = 0, prefixDone = 0;
  bool first = true;
  for (;;) {
    iovec iov[17];
    wipcBuffer* bufs[16];
    int n = 0, nb = 0, total = 0;
    int limit = first ? 15 : 16;
    for (wipcBuffer* b = static_cast<wipcBuffer*>(ipc::wipcQFirst(&c->outputQueue));
         b && nb < limit;) {
      wipcBuffer* next = static_cast<wipcBuffer*>(ipc::wipcQNext(&c->outputQueue, b));
      int p = b->writePos == b->data ? b->length : int(b->data + b->length - b->writePos);
      if (p <= 0) {
        ipc::wipcQRemove(b);
        b->pool->ops.freeMsg(b);
      } else {
        bufs[nb++] = b;
        total += p;
      }
      b = next;
    }
    if (first) {
      first = false;
      if (total > 0xffff) {
        WIPC_FAIL(h, err, WIPC_ERR_ARGUMENT, 0,
                  "<%s:%d> Message too large for the HTTP tunnel (%d)", total);
        return -1;
      }
      // The header call wants room for the body as well; the body stays in
      // the queued buffers, but the area is sized as asked.
      int want = total + (c->httpPath ? int(strlen(c->httpPath)) : 1) + 160;
      if (want > int(sizeof prefix)) {
        bigPrefix = static_cast<char*>(wipc47malloc(size_t(want)));
        if (!bigPrefix) {
          WIPC_FAIL(h, err, WIPC_ERR_RESOURCE, 0, "<%s:%d> Could not allocate buffer memory");
          return -1;
        }
        area = bigPrefix;
      }
      prefixLen = wipcGetHttpConnHeader(area, want > int(sizeof prefix) ? want : int(sizeof prefix),
                                        total, c->httpPath, c->httpId1, c->httpId2);
      if (prefixLen <= 0) {
        wipc47free(bigPrefix);
        WIPC_FAIL(h, err, WIPC_ERR_ARGUMENT, 0, "<%s:%d> HTTP request does not fit (%d)", total);
        return -1;
      }
    }
    if (prefixDone < prefixLen) {
      iov[n].iov_base = area + prefixDone;
      iov[n++].iov_len = size_t(prefixLen - prefixDone);
    }
    for (int i = 0; i < nb; ++i) {
      wipcBuffer* b = bufs[i];
      iov[n].iov_base = b->writePos;
      iov[n++].iov_len =
          size_t(b->writePos == b->data ? b->length : int(b->data + b->length - b->writePos));
    }
    if (n == 0) {
      wipc47free(bigPrefix);
      return c->queuedBytes;
    }
    int all = total + (prefixLen - prefixDone);
    ipc::wipcUnlock(c->lock);
    int w = c->transFuncs->writev(t->transHandle, iov, n, all, WIPC_IO_RETRY);
    int e = errno;
    ipc::wipcLock(c->lock);
    if (c->status & WIPC_ST_SHUTDOWN) {
      wipc47free(bigPrefix);
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
      return -1;
    }
    if (w < 0) {
      wipc47free(bigPrefix);
      int se = w == -1 ? e : 0;
      WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, se, "<%s:%d> wipcWrite() failed: (%d)", se);
      return -1;
    }
    int fromPrefix = w < prefixLen - prefixDone ? w : prefixLen - prefixDone;
    prefixDone += fromPrefix;
    w -= fromPrefix;
    c->queuedBytes -= w;
    if (c->queuedBytes < 0) c->queuedBytes = 0;
    for (int i = 0; i < nb && w > 0; ++i) {
      wipcBuffer* b = bufs[i];
      int p = b->writePos == b->data ? b->length : int(b->data + b->length - b->writePos);
      if (w >= p) {
        w -= p;
        ipc::wipcQRemove(b);
        b->pool->ops.freeMsg(b);
      } else {
        b->writePos += w;
        w = 0;
      }
    }
  }
}

int wipcCloseTransientSess(wipcTransient* t, const wipcTransFuncs* funcs) {
  if (!t) return 1;
  if (t->socket != -1) funcs->close(t->transHandle);
  t->socket = -1;
  t->transHandle = 0;
  return 0;
}

int wipcOpenNewSess(wipcSession* h, wipcBuffer* msg, wipcError* err) {
  wipcIntSession* c = h->core;
  wipcTransient* t = c->transient;
  int fd = ipc::wipcConnectSocket(c->host, c->service, c->mode & WIPC_MODE_BLOCKING,
                                  c->mode & WIPC_MODE_NODELAY, c->lock, "wipcConnectSocket", err);
  if (fd < 0) {
    if (err) err->session = h;
    ipc::wipcFreeChain(msg);
    return 0;
  }
  int ready = 0;
  wipcTransHandle th = c->transFuncs->newClientConn(fd, &ready, err);
  if (!th) {
    close(fd);
    ipc::wipcFreeChain(msg);
    return 0;
  }
  t->socket = fd;
  t->transHandle = th;
  if (!ready) {
    int r;
    while ((r = c->transFuncs->initTrans(th, err)) == 0) {
    }
    if (r < 0) {
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0,
                "<%s:%d> wipcOpenNewSess() transport set-up failed(%d)", r);
      wipcCloseTransientSess(t, c->transFuncs);
      ipc::wipcFreeChain(msg);
      return -1;
    }
  } else {
    // Wait for the connect in the kernel rather than spinning.
    for (;;) {
      int r = wipc47Connected(fd);
      if (r > 0) break;
      if (r < 0) {
        int e = 0;
        socklen_t len = sizeof e;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
        WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e,
                  "<%s:%d> wipcOpenNewSess() client connect() failed(%d)", e);
        wipcCloseTransientSess(t, c->transFuncs);
        ipc::wipcFreeChain(msg);
        return -1;
      }
      pollfd p = {fd, POLLOUT, 0};
      ipc::wipcUnlock(c->lock);
      poll(&p, 1, 100);
      ipc::wipcLock(c->lock);
    }
  }
  if (msg && msg->length > 0 && msg->length <= c->bufferSize) {
    if (!t->data) t->data = static_cast<uint8_t*>(wipc47malloc(size_t(c->bufferSize)));
    if (t->data) {
      memcpy(t->data, msg->data, size_t(msg->length));
      t->length = msg->length;
    }
  }
  int r = wipc47IntWrtSess(h, msg, err);
  if (r > 0) r = wipc47HttpFlushSess(h, err);
  if (r < 0) {
    wipcCloseTransientSess(t, c->transFuncs);
    return r;
  }
  char ack[1212];
  ipc::wipcUnlock(c->lock);
  int n = c->transFuncs->read(th, ack, int(sizeof ack), WIPC_IO_RETRY);
  int e = errno;
  ipc::wipcLock(c->lock);
  if (n < 0) {
    int se = n == -1 ? e : 0;
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, se, "<%s:%d> wipcOpenNewConn: Could not read HTTP Ack (%d)",
              se);
    wipcCloseTransientSess(t, c->transFuncs);
    return -1;
  }
  dumpConn(c, true, ack, n);
  if (wipcGetHttpAck(ack, n) == 0) {
    WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, 0,
              "<%s:%d> wipcOpenNewConn: Could not read HTTP Ack received (%d)", n);
    wipcCloseTransientSess(t, c->transFuncs);
    return -1;
  }
  wipcCloseTransientSess(t, c->transFuncs);
  return r;
}

// ---------------------------------------------------------------------------
// Server steps

static int readHttpIdStep(wipcSession* h, wipcError* err, bool again);

int wipcReadHttpHdr(wipcSession* h, wipcSockEvent* ev, wipcError* err) {
  wipcIntSession* c = h->core;
  wipcBuffer* in = c->inputBuffer;
  bool shut;
  int e;
  int n = readMore(h, &shut, &e);
  if (n < 0) {
    if (shut)
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
    else if (e == ENOBUFS)
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid HTTP header received (%d)",
                in->length);
    else
      WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, e, "<%s:%d> Could not read HTTP Header (%d)", e);
    return -1;
  }
  const char* t = reinterpret_cast<const char*>(in->data);
  int len = in->length;
  if (n == 0 || len < 3) return 1;
  bool isGet = memcmp(t, "GET", 3) == 0;
  bool isPost = len >= 4 && memcmp(t, "POST", 4) == 0;
  if (!isGet && !isPost && !(len == 3 && memcmp(t, "POS", 3) == 0)) {
    dumpConn(c, true, t, len);
    WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid HTTP header received (%d)", len);
    return -1;
  }
  int hl = httpHdrComplete(t, len, 0);
  if (hl == 0) return 1;
  dumpConn(c, true, t, hl);
  if (isPost) {
    c->readOffset = hl;
  } else {
    const char* slash = static_cast<const char*>(memchr(t, '/', size_t(hl)));
    if (!slash) {
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Could not find / in GET");
      return -1;
    }
    const char* from = slash + 1;
    const char* blank = static_cast<const char*>(memchr(from, ' ', size_t(t + hl - from)));
    if (!blank) {
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Could not find ' ' in GET");
      return -1;
    }
    int enc = int(blank - from);
    if (enc > in->capacity - len) {
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid HTTP header received (%d)", len);
      return -1;
    }
    int dec = ipc::wipcUrlDecode(from, enc, in->data + len);
    if (dec < 0) {
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid URL decode.");
      return -1;
    }
    c->readOffset = len;
    in->length = len + dec;
  }
  c->spare = 0;
  c->state = wipcStateHttpId;
  (void)ev;
  return readHttpIdStep(h, err, false);
}

static int readHttpIdStep(wipcSession* h, wipcError* err, bool again) {
  wipcIntSession* c = h->core;
  wipcBuffer* in = c->inputBuffer;
  if (again) {
    bool shut;
    int e;
    if (readMore(h, &shut, &e) < 0) {
      if (shut)
        WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
      else
        WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, e, "<%s:%d> Could not read HTTP Session ID (%d)", e);
      return -1;
    }
  }
  if (!(c->spare & kIdParsed)) {
    if (in->length - c->readOffset < 10) return 1;
    const uint8_t* b = in->data + c->readOffset;
    uint32_t id1, id2;
    memcpy(&id1, b, 4);
    memcpy(&id2, b + 4, 4);
    dumpConn(c, true, b, 8);
    int L = int(ipc::wipcGet16(b + 8));
    c->readOffset += 10;
    if (L == 0) {
      WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, 0, "<%s:%d> Invalid WIPC message length: %d", 0);
      return -1;
    }
    if (c->readOffset + L > in->capacity) {
      WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, 0, "<%s:%d> Invalid WIPC message length: %d", L);
      return -1;
    }
    c->spare2 = L;
    c->spare = kIdParsed;
    if (id1 == 0) {
      // A new tunnelled session. It gets an id of its own here, which the
      // caller may replace before the next step.
      if (h->reserved1 == 0 && h->reserved2 == 0) {
        uint32_t seq = gNextTunnelId.fetch_add(1);
        if (seq == 0) seq = gNextTunnelId.fetch_add(1);
        uint32_t rnd = 0;
        if (getrandom(&rnd, sizeof rnd, GRND_NONBLOCK) != sizeof rnd) rnd = uint32_t(getpid());
        h->reserved1 = seq;
        h->reserved2 = rnd;
      }
      c->state = wipcStateHttpFinish;
      return 4;
    }
    h->reserved1 = id1;
    h->reserved2 = id2;
  }
  int L = c->spare2;
  if (in->length - c->readOffset < L) return 1;
  bool shut;
  int e;
  if (writeAnswer(h, kAnswerData, int(sizeof kAnswerData) - 1, h->reserved1, h->reserved2, &shut,
                  &e) < 0) {
    if (shut)
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
    else
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e,
                "<%s:%d> wipcWrite() could not write HTTP response header (%d)", e);
    return -1;
  }
  in->length = c->readOffset + L;  // bytes beyond the body are dropped
  c->spare = 0;
  h->state = WIPC_HANDLE_ACTIVE;
  c->state = wipcStateActive;
  return 5;
}

int wipcReadHttpId(wipcSession* h, wipcSockEvent*, wipcError* err) {
  return readHttpIdStep(h, err, true);
}

int wipcFinishHttpConnect(wipcSession* h, wipcSockEvent* ev, wipcError* err) {
  wipcIntSession* c = h->core;
  wipcBuffer* in = c->inputBuffer;
  int L = c->spare2;
  if (in->length - c->readOffset < L) {
    bool shut;
    int e;
    if (readMore(h, &shut, &e) < 0) {
      if (shut)
        WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
      else
        WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, e, "<%s:%d> Could not read IPC Mount Request (%d)", e);
      return -1;
    }
    if (in->length - c->readOffset < L) return 1;
  }
  bool shut;
  int e;
  if (writeAnswer(h, kAnswerNew, int(sizeof kAnswerNew) - 1, h->reserved1, h->reserved2, &shut,
                  &e) < 0) {
    if (shut)
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
    else
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e,
                "<%s:%d> wipcWrite() could not write HTTP response header (%d)", e);
    return -1;
  }
  c->spare = 0;
  return wipc47ProcessHdr(h, ev, err, L);
}
