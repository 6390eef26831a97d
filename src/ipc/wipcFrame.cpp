// Session framing: output buffers with room for the frame header, framing
// and compressing what the application writes, the output queue and its
// gather-write flush, and the reader that cuts the input into frames and
// hands each message out in place.
//
// Frame headers (big-endian):
//
//   version 16:  | total:4 | opcode:2 | 0:2 | payload | 0x03 0x05 |
//   version 17:  | total:2 | opcode:1 | hdrlen:1 | more:1 | [proto:1] | payload |
//   version 18:  | total:2 | opcode:1 | flags:1 | hdrlen:1 | proto:1 | payload |
//   compressed:  | total:2 | 5:1 | flags:1 | deflate(hdrlen, proto, payload) |
#include <errno.h>
#include <string.h>

#include "ipc/wipcInternal.h"

namespace {

const uint8_t kMagic0 = 0x03, kMagic1 = 0x05;

// Session failure with a text: the error record is filled and the session
// closed.
void dumpFrame(std::atomic<wipcDumpFunc>& f, const uint8_t* b, int n, int sock) {
  if (wipcDumpFunc fn = f.load()) fn(b, n, sock);
}

// Reads through the transport with the session lock released. Returns the
// transport's result; on shutdown or error the session is failed and -1 is
// returned with *failed set.
int sessRead(wipcSession* h, uint8_t* at, int n, int flags, bool* failed, wipcError* err) {
  wipcIntSession* c = h->core;
  int r = ipc::wipcUnlockedIo(h, err, "wipcRead() failed:", [&] {
    return c->transFuncs->read(c->transHandle, at, n, flags);
  });
  if (r < 0) *failed = true;
  return r;
}

}  // namespace

void ipc::wipcFreeChain(wipcBuffer* chain) {
  while (chain) {
    wipcBuffer* n = chain->next;
    chain->next = nullptr;
    if (chain->pool) chain->pool->ops.freeMsg(chain);
    chain = n;
  }
}

// ---------------------------------------------------------------------------
// Frame header parsing

int ipc::wipcParseFrameHeader(const wipcVersion* v, int clientSide, const uint8_t* b, int avail,
                              int cap, wipcFrameHdr* f, int* need, wipcError* err) {
  const int H = v->headerSize;
  memset(f, 0, sizeof *f);
  if (avail < H) {
    *need = H;
    return WIPC_FRAME_SHORT;
  }
  switch (v->connVersion) {
    case 16:
      f->total = int(ipc::wipcGet32(b) & 0x7fffffff);
      if (ipc::wipcGet32(b) > 0x7fffffffu) f->total = 0x7fffffff;
      f->opcode = int(ipc::wipcGet16(b + 4));
      f->headerLen = 8;
      break;
    case 17:
      f->total = int(ipc::wipcGet16(b));
      if (f->total < H) {
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid Message Size: (%d,%d)",
                 f->total, cap);
        return WIPC_FRAME_BAD;
      }
      f->opcode = b[2];
      f->headerLen = b[3];
      if (f->headerLen < H) {
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid Header Length: (%d,%d,%d)",
                 f->headerLen, f->total, f->opcode);
        return WIPC_FRAME_BAD;
      }
      f->flags = b[4];
      if (v->ipcVersion > 2) f->protocol = b[5];
      break;
    case 18:
      f->total = int(ipc::wipcGet16(b));
      if (f->total < H) {
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid Message Size: (%d,%d)",
                 f->total, cap);
        return WIPC_FRAME_BAD;
      }
      f->opcode = b[2];
      f->flags = b[3];
      if (clientSide && f->opcode == ipc47CompData) {
        f->headerLen = 4;
        if (f->total > cap) {
          WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid Message Size: (%d,%d)",
                   f->total, cap);
          return WIPC_FRAME_BAD;
        }
        return WIPC_FRAME_OK;
      }
      f->headerLen = b[4];
      if (f->headerLen < H) {
        WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid Header Length: (%d,%d,%d)",
                 f->headerLen, f->total, f->opcode);
        return WIPC_FRAME_BAD;
      }
      f->protocol = b[5];
      break;
    default:
      WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Connection Version: 0x%x",
               unsigned(v->connVersion));
      return WIPC_FRAME_BAD;
  }
  // A frame must hold its own header and fit the input buffer; checked
  // before waiting for a longer header, which must fit as well.
  if (f->total < H || f->total < f->headerLen || f->total > cap) {
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid Message Size: (%d,%d)", f->total,
             cap);
    return WIPC_FRAME_BAD;
  }
  if (f->headerLen > avail) {
    *need = f->headerLen;
    return WIPC_FRAME_SHORT;
  }
  if (f->opcode != ipc46Data) {
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid Message Opcode: (%d)", f->opcode);
    return WIPC_FRAME_BAD;
  }
  if (v->connVersion == 16 && f->total - f->headerLen < 2) {
    WIPC_ERR(err, nullptr, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid IPC Message Length: (%d)",
             f->total);
    return WIPC_FRAME_BAD;
  }
  return WIPC_FRAME_OK;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// One call of the reader, in phases: read the frame header, then deliver a
// compressed frame or a data frame. A phase that cannot finish with the
// reads this call may make returns null with *status 0 and keeps what it
// read for the next call. Every failure leaves the session failed (closed,
// err filled) through wipc47SessFail and returns failed().
class InputRead {
 public:
  InputRead(wipcSession* h, int* status, int* remaining, wipcError* err)
      : h_(h),
        c_(h->core),
        in_(c_->inputBuffer),
        v_(c_->version),
        cap_(in_->capacity),
        blocking_(c_->mode & WIPC_MODE_BLOCKING),
        client_(c_->mode & WIPC_MODE_CLIENT),
        readsLeft_(blocking_ ? 1 << 30 : 1),
        status_(status),
        remaining_(remaining),
        err_(err) {}

  wipcBuffer* run();

 private:
  enum Step { kDone, kWait, kFailed };

  wipcBuffer* failed() {
    *status_ = -1;
    return nullptr;
  }
  Step readOnce(uint8_t* at, int n);
  void compact(int from);
  Step fill(int want);
  Step readHeader(wipcFrameHdr* f);
  wipcBuffer* deliverCompressed(const wipcFrameHdr& f);
  wipcBuffer* deliverData(const wipcFrameHdr& f);
  wipcBuffer* handOut(uint8_t* data, int length, int protocol);

  wipcSession* h_;
  wipcIntSession* c_;
  wipcBuffer* in_;
  const wipcVersion* v_;
  const int cap_;
  const bool blocking_;
  const bool client_;
  int readsLeft_;
  int* status_;
  int* remaining_;
  wipcError* err_;
};

// One transport read of up to n bytes at `at`, appended to the input. A
// failed read has already failed the session.
InputRead::Step InputRead::readOnce(uint8_t* at, int n) {
  bool failedRead = false;
  int got = sessRead(h_, at, n, blocking_ ? WIPC_IO_RETRY : 0, &failedRead, err_);
  if (failedRead) return kFailed;
  in_->length += got;
  --readsLeft_;
  return kDone;
}

// Moves the bytes from `from` to the start of the buffer.
void InputRead::compact(int from) {
  int n = in_->length - from;
  memmove(in_->data, in_->data + from, size_t(n));
  in_->length = n;
  c_->readOffset -= from;
}

// Reads until `want` bytes lie at readOffset.
InputRead::Step InputRead::fill(int want) {
  if (want > cap_) {  // never past the buffer, whatever a header said
    WIPC_FAIL(h_, err_, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid Message Size: (%d,%d)", want, cap_);
    return kFailed;
  }
  while (in_->length - c_->readOffset < want) {
    if (readsLeft_ <= 0) return kWait;
    if (c_->readOffset + want > cap_) compact(c_->readOffset);
    // Read what has arrived, up to the room left: a blocking read returns
    // as soon as some bytes are there, so it never waits for more than the
    // frame needs, and frames behind this one come along in the same
    // system call.
    if (readOnce(in_->data + in_->length, cap_ - in_->length) == kFailed) return kFailed;
  }
  return kDone;
}

InputRead::Step InputRead::readHeader(wipcFrameHdr* f) {
  int need = v_->headerSize;
  for (;;) {
    Step s = fill(need);
    if (s != kDone) return s;
    int rc = ipc::wipcParseFrameHeader(v_, client_, in_->data + c_->readOffset,
                                       in_->length - c_->readOffset, cap_, f, &need, err_);
    if (rc == WIPC_FRAME_OK) return kDone;
    if (rc == WIPC_FRAME_BAD) {
      wipc47SessFail(h_, err_, WIPC_ERR_PROTOCOL, 0);
      return kFailed;
    }
  }
}

// Points the input view at a whole message and counts what is left behind it.
wipcBuffer* InputRead::handOut(uint8_t* data, int length, int protocol) {
  wipcBuffer* view = c_->inputView;
  view->data = data;
  view->length = view->capacity = length;
  view->protocol = uint16_t(protocol);
  *status_ = 1;
  return view;
}

// A compressed frame (client side): inflated into the session's
// decompression buffer, which gathers the parts of one message.
wipcBuffer* InputRead::deliverCompressed(const wipcFrameHdr& f) {
  Step s = fill(f.total);  // the whole compressed frame must be buffered
  if (s == kFailed) return failed();
  if (s == kWait) return nullptr;
  if (!c_->decompContext || !c_->decompBuffer) {
    WIPC_FAIL(h_, err_, WIPC_ERR_PROTOCOL, 0,
              "<%s:%d> Compressed frame on an uncompressed session");
    return failed();
  }
  uint8_t* fr = in_->data + c_->readOffset;
  wipcBuffer* db = c_->decompBuffer;
  if (db->length == 0) {
    memcpy(db->data, fr, 4);
    db->length = 4;
  }
  wipcCompExchange x;
  x.in = fr + 4;
  x.inLeft = f.total - 4;
  x.out = db->data + db->length;
  x.outLeft = db->capacity - db->length;
  x.consumed = x.produced = 0;
  if (c_->decompFuncs->decompress(c_->decompContext, &x, err_) < 0) {
    wipc47SessFail(h_, err_, WIPC_ERR_SYSTEM, 0);
    return failed();
  }
  if (x.inLeft > 0) {
    int e = errno;
    WIPC_FAIL(h_, err_, WIPC_ERR_SYSTEM, e, "<%s:%d> wipcRead() decompress failed.");
    return failed();
  }
  db->length += x.produced;
  *remaining_ = f.flags;
  c_->readOffset += f.total;
  if ((c_->debugFlags & (WIPC_DBG_IN | WIPC_DBG_COMPRESSED)) == (WIPC_DBG_IN | WIPC_DBG_COMPRESSED))
    dumpFrame(wipcDumpInFunc, fr, f.total, c_->socket);
  if (c_->readOffset >= in_->length) in_->length = c_->readOffset = 0;
  if (f.flags & 2) return nullptr;  // more parts of this buffer follow
  int hl = db->length >= 6 ? db->data[4] : -1;
  if (hl < v_->headerSize || hl > db->length) {
    WIPC_FAIL(h_, err_, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid Header Length: (%d,%d,%d)", hl,
              db->length, int(ipc47CompData));
    return failed();
  }
  if (c_->debugFlags & WIPC_DBG_IN) {
    ipc::wipcPut16(db->data, uint32_t(db->length));
    db->data[2] = ipc46Data;
    dumpFrame(wipcDumpInFunc, db->data, db->length, c_->socket);
  }
  int length = db->length - hl;
  db->length = 0;
  if (in_->length != 0) *remaining_ = in_->length - c_->readOffset;
  return handOut(db->data + hl, length, db->data[5]);
}

// A data frame: its payload is completed in place and handed out there.
wipcBuffer* InputRead::deliverData(const wipcFrameHdr& f) {
  int frameStart = c_->readOffset;
  c_->readOffset += f.headerLen;
  int payload = f.total - f.headerLen;
  while (in_->length - c_->readOffset < payload) {
    int avail = in_->length - c_->readOffset;
    if (readsLeft_ <= 0) {
      c_->readOffset = frameStart;
      return nullptr;
    }
    if (payload - avail > cap_ - in_->length) {
      compact(frameStart);
      frameStart = 0;
    }
    if (readOnce(in_->data + in_->length, cap_ - in_->length) == kFailed) return failed();
  }
  uint8_t* p = in_->data + c_->readOffset;
  int len = payload;
  if (v_->connVersion == 16) {
    if (p[payload - 2] != kMagic0 || p[payload - 1] != kMagic1) {
      WIPC_FAIL(h_, err_, WIPC_ERR_PROTOCOL, 0, "<%s:%d> Invalid magic");
      return failed();
    }
    len -= 2;
  }
  if (c_->debugFlags & WIPC_DBG_IN)
    dumpFrame(wipcDumpInFunc, in_->data + frameStart, f.total, c_->socket);
  c_->readOffset += payload;
  if (c_->readOffset >= in_->length)
    in_->length = c_->readOffset = 0;
  else
    *remaining_ = in_->length - c_->readOffset;
  return handOut(p, len, f.protocol);
}

wipcBuffer* InputRead::run() {
  *status_ = 0;
  *remaining_ = 0;
  if (in_->length == 0) {
    c_->readOffset = 0;
    if (readOnce(in_->data, c_->readSize) == kFailed) return failed();
  }
  wipcFrameHdr f;
  Step s = readHeader(&f);
  if (s == kFailed) return failed();
  if (s == kWait) return nullptr;
  c_->inputView->protocol = 0;
  if (f.opcode == ipc47CompData && client_) return deliverCompressed(f);
  return deliverData(f);
}

}  // namespace

wipcBuffer* wipc47IntReadSess(wipcSession* h, int* status, int* remaining, wipcError* err) {
  return InputRead(h, status, remaining, err).run();
}

// ---------------------------------------------------------------------------
// Output buffers

wipcBuffer* ipc::wipcIntDataBuffer(wipcSession* h, int size, wipcError* err) {
  wipcIntSession* c = h->core;
  wipcBufferPool* pool = c->outputPool;
  const int H = c->version->headerSize, T = c->version->trailerSize, B = c->bufferSize;
  if (size < 0) {
    WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0, "<%s:%d> wipcDataBuffer() invalid size <%d>.", size);
    return nullptr;
  }
  auto carve = [&](int n) -> wipcBuffer* {
    wipcBuffer* b = pool->ops.allocMsg(pool, n);
    if (!b) {
      if (wipc47IntFlushSess(h, err) < 0) return nullptr;
      b = pool->ops.allocMsg(pool, n);
    }
    return b;
  };
  wipcBuffer* head = nullptr;
  wipcBuffer** tail = &head;
  int left = size;
  do {
    int piece = left + H + T <= B ? left + H + T : B;
    wipcBuffer* b = carve(piece);
    if (!b) {
      ipc::wipcFreeChain(head);
      if (!(c->status & WIPC_ST_SHUTDOWN))
        WIPC_ERR(err, h, WIPC_ERR_NOBUFS, 0,
                 "<%s:%d> wipcDataBuffer() failed, the output buffer may need to be flushed");
      return nullptr;
    }
    b->protocol = 0;
    b->data += H;
    b->capacity -= H + T;
    b->length = 0;
    *tail = b;
    tail = &b->next;
    left -= piece - H - T;
  } while (left > 0);
  return head;
}

// ---------------------------------------------------------------------------
// Writing

static void queueFrame(wipcIntSession* c, wipcBuffer* b) {
  b->writePos = b->data;
  c->queuedBytes += b->length;
  wipcBuffer* last = static_cast<wipcBuffer*>(ipc::wipcQLast(&c->outputQueue));
  if (last && last->block == b->block && last->data + last->length == b->data) {
    last->length += b->length;
    last->capacity += b->length;
    b->pool->ops.freeMsg(b);
    return;
  }
  ipc::wipcQInsert(&c->outputQueue, b);
}

// Compresses the data frame in b (header written) into one or two frames;
// returns the frame to queue or null with the session failed.
static wipcBuffer* compressFrame(wipcSession* h, wipcBuffer* b, wipcError* err) {
  wipcIntSession* c = h->core;
  const int H = c->version->headerSize, T = c->version->trailerSize;
  const uint8_t flags = b->data[3];
  wipcCompExchange x;
  x.in = b->data + 4;
  x.inLeft = b->length - 4;
  for (int part = 0; part < 2; ++part) {
    wipcBuffer* nb = ipc::wipcIntDataBuffer(h, c->bufferSize - H - T, err);
    if (!nb) {
      if (part == 0)
        WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> wipcWrtIntSess() Compress Failed (%d)", 0);
      else
        WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> wipcWrtIntSess() Compress Failed(%d)", 0);
      b->pool->ops.freeMsg(b);
      return nullptr;
    }
    nb->data -= H;
    x.out = nb->data + 4;
    x.outLeft = nb->capacity + H - 4;
    x.consumed = x.produced = 0;
    int room = x.outLeft;
    if (c->compFuncs->compress(c->compContext, &x, err) < 0) {
      wipc47SessFail(h, err, WIPC_ERR_PROTOCOL, 0);
      b->pool->ops.freeMsg(b);
      nb->pool->ops.freeMsg(nb);
      return nullptr;
    }
    int out = room - x.outLeft;
    nb->length = out + 4;
    ipc::wipcPut16(nb->data, uint32_t(out + 4));
    nb->data[2] = ipc47CompData;
    // Done when all input went in and the compressor had room to spare (a
    // full output area may hold back pending bytes).
    bool done = x.inLeft == 0 && x.outLeft > 0;
    if ((c->debugFlags & (WIPC_DBG_OUT | WIPC_DBG_COMPRESSED)) ==
        (WIPC_DBG_OUT | WIPC_DBG_COMPRESSED))
      dumpFrame(wipcDumpOutFunc, nb->data, nb->length, c->socket);
    if (done) {
      nb->data[3] = flags;
      b->pool->ops.freeMsg(b);
      return nb;
    }
    if (part == 1) {
      WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> wipcWrtIntSess() Compress Failed(%d)", 1);
      b->pool->ops.freeMsg(b);
      nb->pool->ops.freeMsg(nb);
      return nullptr;
    }
    nb->data[3] = uint8_t(flags | 2);
    nb->writePos = nb->data;
    c->queuedBytes += nb->length;
    ipc::wipcQInsert(&c->outputQueue, nb);
  }
  return nullptr;  // not reached
}

int wipc47IntWrtSess(wipcSession* h, wipcBuffer* chain, wipcError* err) {
  wipcIntSession* c = h->core;
  const wipcVersion* v = c->version;
  const int H = v->headerSize;
  while (chain) {
    wipcBuffer* b = chain;
    chain = b->next;
    b->next = nullptr;
    bool last = chain == nullptr;
    if (b->length == 0) {
      b->pool->ops.freeMsg(b);
      continue;
    }
    if (b->length < 0 || b->length > b->capacity) {
      WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0,
               "<%s:%d> wipcWrtIntSess() buffer length %d outside its capacity %d.", b->length,
               b->capacity);
      b->pool->ops.freeMsg(b);
      ipc::wipcFreeChain(chain);
      return -1;
    }
    if (last && b->length < b->capacity && b->pool == c->outputPool) {
      wipcBufferPool* p = c->outputPool;
      if (p->current && b->block == p->current &&
          b->data + b->capacity + v->trailerSize == p->carve) {
        p->carve -= b->capacity - b->length;
        b->capacity = b->length;
      }
    }
    int len = b->length;
    b->data -= H;
    uint8_t* d = b->data;
    switch (v->connVersion) {
      case 16:
        ipc::wipcPut32(d, uint32_t(len + 10));
        ipc::wipcPut16(d + 4, ipc451Data);
        ipc::wipcPut16(d + 6, ipcZero);
        d[8 + len] = kMagic0;
        d[9 + len] = kMagic1;
        b->length = len + 10;
        break;
      case 17:
        ipc::wipcPut16(d, uint32_t(len + H));
        d[2] = ipc46Data;
        d[3] = uint8_t(H);
        d[4] = last ? 0 : 1;
        if (v->ipcVersion > 2) d[5] = uint8_t(b->protocol);
        b->length = len + H;
        break;
      case 18:
        ipc::wipcPut16(d, uint32_t(len + H));
        d[2] = ipc46Data;
        d[3] = last ? 0 : 1;
        d[4] = uint8_t(H);
        d[5] = uint8_t(b->protocol);
        b->length = len + H;
        break;
      default:
        WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, 0, "<%s:%d> wipcWrtIntSess() bad version 0x%x.",
                  unsigned(v->connVersion));
        b->pool->ops.freeMsg(b);
        ipc::wipcFreeChain(chain);
        return -1;
    }
    if (c->debugFlags & WIPC_DBG_OUT) dumpFrame(wipcDumpOutFunc, d, b->length, c->socket);
    if (v->connVersion == 18 && c->compContext && c->compFuncs && len >= WIPC_COMPRESS_MIN) {
      d[2] = ipc47CompData;
      b = compressFrame(h, b, err);
      if (!b) {
        ipc::wipcFreeChain(chain);
        return -1;
      }
    }
    queueFrame(c, b);
  }
  return c->queuedBytes;
}

// ---------------------------------------------------------------------------
// Flushing

static int pendingOf(const wipcBuffer* b) {
  return b->writePos == b->data ? b->length : int(b->data + b->length - b->writePos);
}

int wipc47IntFlushSess(wipcSession* h, wipcError* err) {
  wipcIntSession* c = h->core;
  const bool blocking = c->mode & WIPC_MODE_BLOCKING;
  const wipcTransFuncs* t = c->transFuncs;
  if (!t->writev) {
    while (wipcBuffer* b = static_cast<wipcBuffer*>(ipc::wipcQFirst(&c->outputQueue))) {
      int p = pendingOf(b);
      while (p > 0) {
        ipc::wipcUnlock(c->lock);
        int n = t->write(c->transHandle, b->writePos, p, WIPC_IO_RETRY | WIPC_IO_ALL);
        int e = errno;
        ipc::wipcLock(c->lock);
        if (c->status & WIPC_ST_SHUTDOWN) {
          WIPC_FAIL(h, err, WIPC_ERR_PROTOCOL, e, "<%s:%d> Session Shutdown (%d)", e);
          return -1;
        }
        if (n < 0) {
          WIPC_FAIL(h, err, WIPC_ERR_SYSTEM, e, "<%s:%d> wipcWrite() failed: (%d)", e);
          return -1;
        }
        b->writePos += n;
        c->queuedBytes -= n;
        p -= n;
      }
      ipc::wipcQRemove(b);
      b->pool->ops.freeMsg(b);
    }
    return c->queuedBytes;
  }
  for (;;) {
    iovec iov[16];
    wipcBuffer* bufs[16];
    int n = 0, total = 0;
    for (wipcBuffer* b = static_cast<wipcBuffer*>(ipc::wipcQFirst(&c->outputQueue)); b && n < 16;) {
      wipcBuffer* next = static_cast<wipcBuffer*>(ipc::wipcQNext(&c->outputQueue, b));
      int p = pendingOf(b);
      if (p <= 0) {
        ipc::wipcQRemove(b);
        b->pool->ops.freeMsg(b);
      } else {
        iov[n].iov_base = b->writePos;
        iov[n].iov_len = size_t(p);
        bufs[n++] = b;
        total += p;
      }
      b = next;
    }
    if (n == 0) return c->queuedBytes;
    int w = ipc::wipcUnlockedIo(h, err, "wipcWrite() failed:", [&] {
      return t->writev(c->transHandle, iov, n, total, blocking ? WIPC_IO_RETRY : 0);
    });
    if (w < 0) return -1;
    c->queuedBytes -= w;
    for (int i = 0; i < n && w > 0; ++i) {
      int p = int(iov[i].iov_len);
      if (w >= p) {
        w -= p;
        ipc::wipcQRemove(bufs[i]);
        bufs[i]->pool->ops.freeMsg(bufs[i]);
      } else {
        bufs[i]->writePos += w;
        w = 0;
      }
    }
    if (!blocking) return c->queuedBytes;
  }
}

int wipc47IntTotalUsedOutputBuffers(wipcSession* h, wipcError*) {
  wipcBufferPool* p = h->core->outputPool;
  return p ? p->fullCount + p->borrowed : 0;
}

// ---------------------------------------------------------------------------
// Public entry points

namespace {

// Null check, lock and shutdown check shared by the data-path calls: holds
// the session's lock for the call; ok stays false when the call must not go
// on (err is filled).
struct Entry {
  wipcSession* h;
  wipcScopedLock held;
  bool ok = false;
  Entry(wipcSession* h_, const char* name, const char* shutText, bool checkShutdown, wipcError* err)
      : h(h_), held(h_ ? h_->lock : nullptr) {
    if (!h) {
      WIPC_NULL(err, name, "socket");
      return;
    }
    wipcIntSession* c = h->core;
    if (!c) {
      WIPC_ERR(err, h, WIPC_ERR_PROTOCOL, 0, shutText, WIPC_SRC, __LINE__);
      return;
    }
    if (checkShutdown && (c->status & WIPC_ST_SHUTDOWN)) {
      ipc::wipcFormatError(err, h, WIPC_ERR_PROTOCOL, 0, shutText, WIPC_SRC, __LINE__);
      wipc47SessFail(h, err, WIPC_ERR_PROTOCOL, 0);
      return;
    }
    if (c->state != wipcStateActive) {
      WIPC_ERR(err, h, WIPC_ERR_ARGUMENT, 0, "<%s:%d> %s() : session not active.", name);
      return;
    }
    ok = true;
  }
};

}  // namespace

wipcBuffer* wipc47ReadSess(wipcSession* h, int* status, int* remaining, wipcError* err) {
  int st = 0, rem = 0;
  if (!status) status = &st;
  if (!remaining) remaining = &rem;
  *status = -1;
  *remaining = 0;
  Entry e(h, "wipcReadSess", "<%s:%d> wipcReadSess() failed due to session shutdown.", true, err);
  if (!e.ok) return nullptr;
  wipcIntSession* c = h->core;
  if (c->status & WIPC_ST_BUSY) {
    *status = 0;
    return nullptr;
  }
  c->status |= WIPC_ST_BUSY;
  wipcBuffer* b = wipc47IntReadSess(h, status, remaining, err);
  c->status &= uint8_t(~WIPC_ST_BUSY);
  return b;
}

wipcBuffer* wipc47DataBuffer(wipcSession* h, int size, wipcError* err) {
  Entry e(h, "wipcDataBuffer", "<%s:%d> wipcDataBuffer() failed due to session shutdown.", true,
          err);
  if (!e.ok) return nullptr;
  return ipc::wipcIntDataBuffer(h, size, err);
}

int wipc47WrtSess(wipcSession* h, wipcBuffer* chain, wipcError* err) {
  Entry e(h, "wipcWrtSess", "<%s:%d> wipcWrtIntSess() failed due to session shutdown.", true, err);
  if (!e.ok) {
    ipc::wipcFreeChain(chain);
    return -1;
  }
  wipcIntSession* c = h->core;
  if ((c->mode & (WIPC_MODE_HTTP | WIPC_MODE_CLIENT)) == (WIPC_MODE_HTTP | WIPC_MODE_CLIENT))
    return wipcOpenNewSess(h, chain, err);
  int r = wipc47IntWrtSess(h, chain, err);
  if (r >= 0 && c->queuedBytes > wipc_high_water.load(std::memory_order_relaxed))
    r = wipc47IntFlushSess(h, err);
  return r;
}

int wipc47FlushSess(wipcSession* h, wipcError* err) {
  Entry e(h, "wipcFlushSess", "<%s:%d> wipc47IntFlushSess() failed due to session shutdown.", true,
          err);
  if (!e.ok) return -1;
  return wipc47IntFlushSess(h, err);
}

int wipc47ReleaseDataBuffer(wipcSession* h, wipcBuffer* chain, wipcError* err) {
  if (!h) {
    WIPC_NULL(err, "wipcReleaseDataBuffer", "socket");
    ipc::wipcFreeChain(chain);
    return -1;
  }
  pthread_mutex_t* lock = h->lock;
  ipc::wipcLock(lock);
  ipc::wipcFreeChain(chain);
  int q = h->core ? h->core->queuedBytes : 0;
  ipc::wipcUnlock(lock);
  return q;
}

int wipc47NumFreeOutputBuffers(wipcSession* h, wipcError* err) {
  Entry e(h, "wipcNumFreeOutputBuffers",
          "<%s:%d> wipcNumFreeOutputBuffers() failed due to session shutdown.", true, err);
  if (!e.ok) return -1;
  wipcBufferPool* p = h->core->outputPool;
  int n = p->maxBlocks - p->allocated;
  return n > 0 ? n : 0;
}

int wipc47TotalUsedOutputBuffers(wipcSession* h, wipcError* err) {
  Entry e(h, "wipcTotalUsedOutputBuffers",
          "<%s:%d> wipcTotalUsedOutputBuffers() failed due to session shutdown.", true, err);
  if (!e.ok) return -1;
  return wipc47IntTotalUsedOutputBuffers(h, err);
}
