// Writing frames: output buffers, framing and compression, the three
// priority queues, pings and the gathered flush.
//
// A queued buffer holds one or more whole frames from its data pointer; its
// userValue counts the bytes already written, so a flush that stopped inside
// a frame resumes with the rest of that frame before anything else.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "wire/hipc/hipcInternal.h"

namespace {

const char* const F = HIPC_SRC_SRVR;

enum { kBaseHeader = 3, kGatherLimit = 16 };

bool tunnelled(const HipcSession* s) { return s->modeFlags & HIPC_MODE_CHUNKED; }

HipcTransHandle outConn(const HipcSession* s) {
  return (tunnelled(s) && s->tunnelConn1) ? s->tunnelConn1 : s->transportConn;
}

// The tunnel switch: once everything before it is written, the chunked
// response on the current connection is ended ("0" CR LF CR LF), that
// connection is shut for writing and the replacement takes over. A footer
// that does not go out whole fails the session, so no frame is lost on a
// connection the peer has stopped reading.
int completeSwitch(HipcSession* s, HipcSessionRef* ref, HipcError* err, const char* fn) {
  if (!(s->modeFlags & HIPC_MODE_SWITCH) || !s->tunnelConn2) return 0;
  s->modeFlags &= uint16_t(~HIPC_MODE_SWITCH);
  static const char kFooter[] = "0\r\n\r\n";
  HipcTransHandle old = outConn(s);
  int n = s->transport->write(old, kFooter, 5, HIPC_IO_BLOCK | HIPC_IO_ALL, err);
  if (n != 5) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, errno, "<%s:%d> %s() Error writing chunk footer(%d)",
                 F, __LINE__, fn, n);
    hipcCloseSessFds(s);
    if (ref) ref->state = 0;
    return -1;
  }
  ::shutdown(hipcTransFd(old), SHUT_WR);
  s->tunnelConn1 = s->tunnelConn2;
  s->tunnelConn2 = 0;
  return 0;
}

int ioMode(const HipcSession* s) {
  return (s->modeFlags & HIPC_MODE_BLOCKING) ? (HIPC_IO_BLOCK | HIPC_IO_ALL) : 0;
}

bool compresses(const HipcSession* s) {
  const HipcCompFuncs* c = s->outCompression;
  return c && c->compInit && c->compEnd && c->compress && s->compressor;
}

int failShutdown(HipcSession* s, HipcSessionRef* ref, HipcError* err, const char* fn, int line) {
  hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> %s() failed due to session shutdown.", F,
               line, fn);
  if (s) hipcCloseSessFds(s);
  if (ref) ref->state = 0;
  return -1;
}

// Puts the frame (or frames) in b behind its priority queue, merged with the
// queue's last buffer when b's bytes follow it directly in one pool block.
void enqueue(HipcSession* s, kvt_cbuffer* b) {
  int p = hipcBufPriority(b);
  if (p < 0 || p > 2) p = 1;
  HipcPriorityBlock& q = s->prio[p];
  q.bytes += b->used;
  s->bytesWritten += b->used;
  kvt_qtool_link* tail = q.queue.link.prev;
  if (tail != &q.queue.link) {
    auto* last = reinterpret_cast<kvt_cbuffer*>(tail);
    if (last->block == b->block && last->data + last->used == b->data && b->userValue == 0 &&
        !(s->statusFlags & HIPC_STATUS_HTTP_FLUSH)) {
      last->used += b->used;
      last->capacity = last->used;
      b->used = 0;
      kvt_dfltcFreeMsg(b);
      return;
    }
  }
  kvt_int_qtool_insqt(&q.queue, 0, b);
}

// A failed write on a chunked tunnel whose replacement connection is known
// moves to the replacement (once). True when there is one to try.
bool switchToReplacement(HipcSession* s) {
  if (!tunnelled(s) || !s->tunnelConn2) return false;
  s->tunnelConn1 = s->tunnelConn2;
  s->tunnelConn2 = 0;
  s->modeFlags &= uint16_t(~HIPC_MODE_SWITCH);
  return true;
}

// Writes the frame at once when asked and nothing is queued, else queues it.
// A tunnelled client's frames always queue: they leave as POST requests.
int sendOrQueue(HipcSession* s, HipcSessionRef* ref, kvt_cbuffer* b, int* writeMode,
                HipcError* err) {
  if (*writeMode == HIPC_WRITE_NOW && hipcQueuedTotal(s) == 0 && !hipcHttpClient(s)) {
    int n = s->transport->write(outConn(s), b->data, b->used, ioMode(s), err);
    if (n < 0 && switchToReplacement(s)) {
      n = s->transport->write(outConn(s), b->data, b->used, ioMode(s), err);
    }
    if (n < 0) {
      int e = errno;
      kvt_dfltcFreeMsg(b);
      hipcAppendError(err, "<%s:%d> hipcWrite() failed: (%d)", F, __LINE__, e);
      setHipc10Error(err, ref, HIPC_ERR_SYSTEM, e);
      hipcCloseSessFds(s);
      if (ref) ref->state = 0;
      return -1;
    }
    if (n == b->used) {
      s->bytesWritten += n;
      kvt_dfltcFreeMsg(b);
      return completeSwitch(s, ref, err, "hipcIntWrtSess");
    }
    b->userValue = n;
    s->flushPriority = int8_t(hipcBufPriority(b));
    *writeMode = HIPC_WRITE_QUEUED;
  } else if (*writeMode == HIPC_WRITE_NOW) {
    *writeMode = HIPC_WRITE_QUEUED;
  }
  enqueue(s, b);
  return 0;
}

// Builds the frame in front of (and behind) the payload already in b.
void frameUp(HipcSession* s, kvt_cbuffer* b, int opcode, int ext, int32_t total, int fragId,
             int hlen) {
  int frameLen = b->used + hlen;
  b->data -= hlen;
  b->capacity += hlen;
  hipcWriteFrameHeader(reinterpret_cast<unsigned char*>(b->data), frameLen, opcode, ext, total,
                       fragId);
  b->used = frameLen;
  if (tunnelled(s)) {
    // "2a;;\r\n" in front, "\r\n" behind.
    char head[8];
    snprintf(head, sizeof head, "%x;;;;", unsigned(frameLen));
    b->data -= 6;
    memcpy(b->data, head, 4);
    b->data[4] = '\r';
    b->data[5] = '\n';
    b->data[6 + frameLen] = '\r';
    b->data[7 + frameLen] = '\n';
    b->used += 8;
    b->capacity += 8;
  }
}

}  // namespace

int hipcQueuedTotal(const HipcSession* s) {
  return s->prio[0].bytes + s->prio[1].bytes + s->prio[2].bytes;
}

void hipcFreeQueued(HipcSession* s) {
  for (HipcPriorityBlock& q : s->prio) {
    void* e;
    while ((e = kvt_int_qtool_takeqh(&q.queue, 0)) != nullptr) {
      kvt_dfltcFreeMsg(static_cast<kvt_cbuffer*>(e));
    }
    q.bytes = 0;
    q.gatherCount = 0;
  }
}

kvt_cbufferPool* hipc10CreatePool(int32_t maxBufs, pthread_mutex_t* mutex) {
  return kvt_dfltcAllocPool(1, maxBufs, 10, nullptr, 0, mutex);
}

int hipc10IntTotalUsedOutputBuffers(HipcSession* s) {
  kvt_cbufferPool* p = s->outputPool;
  if (!p) return 0;
  return p->numUsedBufs + p->numSharedBufs;
}

int hipc10NumFreeOutputBuffers(HipcSessionRef* ref, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcNumFreeOutputBuffers", "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc;
  if (!s || (s->statusFlags & HIPC_STATUS_SHUTDOWN)) {
    rc = failShutdown(s, ref, err, "hipcNumFreeOutputBuffers", __LINE__);
  } else {
    kvt_cbufferPool* p = s->outputPool;
    rc = p ? p->maxBufs - p->numBufs : 0;
    if (rc < 0) rc = 0;
  }
  hipcUnlock(ref->mutex);
  return rc;
}

int hipc10TotalUsedOutputBuffers(HipcSessionRef* ref, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcTotalUsedOutputBuffers", "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc;
  if (!s || (s->statusFlags & HIPC_STATUS_SHUTDOWN)) {
    rc = failShutdown(s, ref, err, "hipcTotalUsedOutputBuffers", __LINE__);
  } else {
    rc = hipc10IntTotalUsedOutputBuffers(s);
  }
  hipcUnlock(ref->mutex);
  return rc;
}

void hipcFreeChain(kvt_cbuffer* b) {
  while (b) {
    kvt_cbuffer* next = b->next;
    b->next = nullptr;
    kvt_dfltcFreeMsg(b);
    b = next;
  }
}

namespace {

// One output buffer of `want` bytes; a flush and one more try when the pool
// is empty. Null with the error filled.
kvt_cbuffer* takeBuffer(HipcSession* s, HipcSessionRef* ref, int32_t want, HipcError* err) {
  kvt_cbuffer* b = kvt_dfltcAllocMsg(s->outputPool, want);
  if (!b) {
    if (hipc10IntFlushSess(s, ref, err) < 0) return nullptr;
    b = kvt_dfltcAllocMsg(s->outputPool, want);
  }
  if (!b) {
    hipcSetError(err, ref, HIPC_ERR_NOBUFS, 0,
                 "<%s:%d> hipcDataBuffer() failed, the output buffer may need to be flushed", F,
                 __LINE__);
  }
  return b;
}

}  // namespace

kvt_cbuffer* hipcIntDataBuffer(HipcSession* s, HipcSessionRef* ref, int32_t size, int32_t reserve,
                               HipcError* err) {
  const HipcVersionInfo* v = s->version;
  int room = v->headerLength + v->footerLength;
  int32_t bufSize = s->outputPool ? int32_t(s->outputPool->bufSize) : 0;
  if (bufSize > s->bufferSize) bufSize = s->bufferSize;
  if (size < 0 || reserve < 0 || !s->outputPool) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcDataBuffer() cannot give a buffer of %d bytes", F, __LINE__, size);
    return nullptr;
  }
  // A frame never exceeds what the peer takes: the session's maximum
  // message size plus the base header.
  int32_t maxPayload = s->maxMsgSize > 0 ? s->maxMsgSize : bufSize - room;
  if (size <= maxPayload && size + room + reserve <= bufSize) {
    kvt_cbuffer* b = takeBuffer(s, ref, size + room + reserve, err);
    if (!b) return nullptr;
    b->data += reserve + v->headerLength;
    b->capacity -= room + reserve;
    b->used = 0;
    b->userOffset = uint16_t(reserve);
    b->userFlags = 1;  // medium priority unless the caller says otherwise
    b->userValue = 0;
    return b;
  }
  // A chain of fragments: the first with room for the total length and the
  // fragment id in front (6 bytes), every further one for the id (2 bytes).
  enum { kFirstExtra = 6, kNextExtra = 2 };
  if (size == 0 || bufSize - room - reserve - kFirstExtra <= 0 ||
      bufSize - room - kNextExtra <= 0 || maxPayload - kFirstExtra <= 0) {
    hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                 "<%s:%d> hipcDataBuffer() cannot give a buffer of %d bytes", F, __LINE__, size);
    return nullptr;
  }
  kvt_cbuffer* head = nullptr;
  kvt_cbuffer* tail = nullptr;
  int32_t left = size;
  while (left > 0) {
    int extra = head ? kNextExtra : kFirstExtra;
    int front = (head ? 0 : reserve) + extra;
    int32_t piece = left < maxPayload - extra ? left : maxPayload - extra;
    int32_t want = piece + room + front;
    if (want > bufSize) want = bufSize;
    kvt_cbuffer* b = takeBuffer(s, ref, want, err);
    if (!b) {
      hipcFreeChain(head);
      return nullptr;
    }
    b->data += front + v->headerLength;
    b->capacity -= room + front;
    b->used = 0;
    b->userOffset = uint16_t(front);
    b->userFlags = 1;
    b->userValue = 0;
    b->next = nullptr;
    left -= b->capacity;
    if (tail) {
      tail->next = b;
    } else {
      head = b;
    }
    tail = b;
  }
  return head;
}

kvt_cbuffer* hipc10DataBuffer(HipcSessionRef* ref, int32_t size, int32_t reserve, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcDataBuffer", "socket", F, __LINE__, err);
    return nullptr;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  kvt_cbuffer* b = nullptr;
  if (!s || (s->statusFlags & HIPC_STATUS_SHUTDOWN)) {
    failShutdown(s, ref, err, "hipcDataBuffer", __LINE__);
  } else if (!s->version || !s->outputPool || s->state != 3) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> hipcDataBuffer() session not active.", F,
                 __LINE__);
  } else {
    b = hipcIntDataBuffer(s, ref, size, reserve, err);
  }
  hipcUnlock(ref->mutex);
  return b;
}

int hipc10ReleaseDataBuffer(HipcSessionRef* ref, kvt_cbuffer* b, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcReleaseDataBuffer", "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  hipcFreeChain(b);
  int rc = ref->session ? hipcQueuedTotal(ref->session) : 0;
  hipcUnlock(ref->mutex);
  return rc;
}

int hipc10IntWrtSess(HipcSession* s, HipcSessionRef* ref, kvt_cbuffer** slot, int32_t total,
                     int writeFlags, int fragId, int32_t* bytesWritten, int32_t* uncompressed,
                     int* writeMode, HipcError* err) {
  s->bytesWritten = 0;
  int32_t plain = 0;
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    return failShutdown(s, ref, err, "hipcIntWrtSess", __LINE__);
  }
  if (!slot || !*slot) return hipcQueuedTotal(s);
  int cv = s->version ? s->version->connVersion : 0;
  if (cv != HIPC_CONN_VERSION_10 && cv != HIPC_CONN_VERSION_11) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> hipcIntWrtSess() bad version 0x%x.", F,
                 __LINE__, cv);
    hipcUserSessClose(ref);
    return -1;
  }
  kvt_cbuffer* chain = *slot;
  *slot = nullptr;  // the buffers are ours from here on
  int opcode = 0, ext = 0;
  int hlen = hipcFrameHeaderLength(total, fragId, &opcode, &ext);
  bool fragmented = fragId > 0 && total >= 0;
  int rc = 0;
  for (kvt_cbuffer* b = chain; b != nullptr;) {
    kvt_cbuffer* next = b->next;
    b->next = nullptr;
    if (b != chain) {
      // Every further buffer of a chain is a further fragment.
      opcode = 0;
      ext = 0;
      hlen = hipcFrameHeaderLength(0, fragmented ? fragId : 0, &opcode, &ext);
      total = 0;
    }
    if (rc < 0 || b->used == 0) {
      kvt_dfltcFreeMsg(b);
      b = next;
      continue;
    }
    if (hlen - kBaseHeader > b->userOffset) {
      hipcSetError(err, ref, HIPC_ERR_ARGUMENT, 0,
                   "<%s:%d> hipcIntWrtSess() no room for a %d-byte frame header.", F, __LINE__,
                   hlen);
      kvt_dfltcFreeMsg(b);
      rc = -1;
      b = next;
      continue;
    }
    int prio = hipcBufPriority(b);
    if (prio < 0 || prio > 2) prio = 1;
    bool zip = compresses(s) && (s->writePriority == -1 || s->writePriority == prio) &&
               b->used >= s->compressionThreshold && !(writeFlags & 1);
    plain += b->used + hlen;
    if (!zip) {
      frameUp(s, b, opcode | HIPC_OP_DATA, ext, total, fragId, hlen);
      if (next == nullptr) kvt_dfltcSetUsed(s->outputPool, b);
      if ((s->debugFlags & 0x2) && g_hipc.dumpOut) g_hipc.dumpOut(b->data, b->used, s->socket);
      rc = sendOrQueue(s, ref, b, writeMode, err);
      b = next;
      continue;
    }
    if (s->writePriority == -1) s->writePriority = int8_t(prio);
    if ((s->debugFlags & 0x2) && g_hipc.dumpOut) g_hipc.dumpOut(b->data, b->used, s->socket);
    HipcCompIo io;
    io.in = b->data;
    io.inAvail = b->used;
    int zOpcode = opcode, zExt = ext, zHlen = hlen;
    int32_t zTotal = total;
    bool first = true;
    // The compressed form may not fit one frame: the rest continues in
    // further frames marked by ZIP_MORE on the frame before. Every frame
    // stays within the peer's largest frame (maxMsgSize + 3).
    for (;;) {
      int outCap = s->maxMsgSize + kBaseHeader - zHlen - (tunnelled(s) ? 8 : 0);
      kvt_cbuffer* c = hipcIntDataBuffer(s, ref, outCap, zHlen - kBaseHeader, err);
      if (!c) {
        int e = errno;
        hipcSetError(err, ref, HIPC_ERR_FAILURE, e, "<%s:%d> hipcIntWrtSess() Compress Failed (%d)",
                     F, __LINE__, e);
        hipcUserSessClose(ref);
        rc = -1;
        break;
      }
      hipcSetPriority(c, prio);
      if (outCap > c->capacity) outCap = c->capacity;
      io.out = c->data;
      io.outAvail = outCap;
      io.consumed = io.produced = 0;
      if (s->outCompression->compress(s->compressor, &io, err) < 0) {
        setHipc10Error(err, ref, HIPC_ERR_FAILURE, 0);
        kvt_dfltcFreeMsg(c);
        hipcUserSessClose(ref);
        rc = -1;
        break;
      }
      c->used = io.produced;
      // Output that filled the span may leave bytes inside zlib.
      bool more = io.inAvail > 0 || io.outAvail == 0;
      int op = zOpcode | HIPC_OP_ZIP | HIPC_OP_DATA | (more ? HIPC_OP_ZIP_MORE : 0);
      frameUp(s, c, op, zExt, zTotal, fragId, zHlen);
      if (!more && next == nullptr) kvt_dfltcSetUsed(s->outputPool, c);
      if ((s->debugFlags & 0x6) == 0x6 && g_hipc.dumpOut) {
        g_hipc.dumpOut(c->data, c->used, s->socket);
      }
      rc = sendOrQueue(s, ref, c, writeMode, err);
      if (rc < 0 || !more) break;
      if (first) {
        first = false;
        // A continuation names the fragment only by its id; the reader takes
        // the message's total from the first frame.
        zOpcode = 0;
        zExt = 0;
        zHlen = hipcFrameHeaderLength(0, fragId > 0 ? fragId : 0, &zOpcode, &zExt);
        zTotal = 0;
      }
    }
    kvt_dfltcFreeMsg(b);
    b = next;
  }
  if (bytesWritten) *bytesWritten = s->bytesWritten;
  if (uncompressed) *uncompressed = plain;
  if (rc < 0) return -1;
  return hipcQueuedTotal(s);
}

int hipc10WrtSess(HipcSessionRef* ref, kvt_cbuffer** buffer, int32_t total, int writeFlags,
                  int fragId, int32_t* bytesWritten, int32_t* uncompressed, int* writeMode,
                  HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcWrtSess", "socket", F, __LINE__, err);
    return -1;
  }
  int mode = writeMode ? *writeMode : HIPC_WRITE_NOW;
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc;
  if (!s) {
    rc = failShutdown(s, ref, err, "hipcIntWrtSess", __LINE__);
  } else {
    rc = hipc10IntWrtSess(s, ref, buffer, total, writeFlags, fragId, bytesWritten, uncompressed,
                          &mode, err);
    if (rc >= 0 && (mode == HIPC_WRITE_QUEUED || rc > hipcHighWater())) {
      rc = hipc10IntFlushSess(s, ref, err);
    }
  }
  hipcUnlock(ref->mutex);
  if (writeMode) *writeMode = mode;
  return rc;
}

int hipc10IntWrtHeader(HipcSession* s, HipcSessionRef* ref, HipcError* err) {
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    return failShutdown(s, ref, err, "hipcIntWrtHeader", __LINE__);
  }
  if (hipcQueuedTotal(s) > 0) return hipc10IntFlushSess(s, ref, err);
  int cv = s->version ? s->version->connVersion : 0;
  if (cv != HIPC_CONN_VERSION_10 && cv != HIPC_CONN_VERSION_11) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> hipcIntWrtHeader() bad version 0x%x.", F,
                 __LINE__, cv);
    return -1;
  }
  kvt_cbuffer* b = kvt_dfltcAllocMsg(s->outputPool, 8);
  if (!b) {
    if (hipc10IntFlushSess(s, ref, err) < 0) return -1;
    b = kvt_dfltcAllocMsg(s->outputPool, 8);
  }
  if (!b) {
    hipcSetError(err, ref, HIPC_ERR_NOBUFS, 0,
                 "<%s:%d> hipcIntWrtHeader() failed, the output buffer may need to be flushed", F,
                 __LINE__);
    return -1;
  }
  unsigned char* p = reinterpret_cast<unsigned char*>(b->data);
  int n = 0;
  if (tunnelled(s)) {
    memcpy(p, "3\r\n", 3);
    n = 3;
  }
  p[n] = 0;
  p[n + 1] = 3;
  p[n + 2] = HIPC_OP_DATA;
  n += 3;
  if (tunnelled(s)) {
    p[n] = '\r';
    p[n + 1] = '\n';
    n += 2;
  }
  b->used = n;
  b->userFlags = 0;
  b->userValue = 0;
  kvt_dfltcSetUsed(s->outputPool, b);
  if ((s->debugFlags & 0x2) && g_hipc.dumpOut) g_hipc.dumpOut(b->data, b->used, s->socket);
  enqueue(s, b);
  return hipcQueuedTotal(s);
}

int hipc10WrtHeader(HipcSessionRef* ref, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcWrtHeader", "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc;
  if (!s) {
    rc = failShutdown(s, ref, err, "hipcIntWrtHeader", __LINE__);
  } else {
    rc = hipc10IntWrtHeader(s, ref, err);
    if (rc > 0) rc = hipc10IntFlushSess(s, ref, err);
  }
  hipcUnlock(ref->mutex);
  return rc;
}

namespace {

// The next queue the strategy names that still has a buffer not yet
// gathered; the position moves past the entry used. -1 when a whole cycle
// finds nothing (the caller then serves the low queue).
int nextFromStrategy(HipcSession* s, kvt_qtool_link** cursor) {
  int len = 0;
  while (len < 32 && s->flushOrder[len] != 0xFF) ++len;
  if (len == 0) return -1;
  for (int step = 0; step < len; ++step) {
    int idx = s->flushIndex % len;
    int p = s->flushOrder[idx];
    s->flushIndex = (idx + 1) % len;
    if (p <= 2 && cursor[p] != &s->prio[p].queue.link) return p;
  }
  return -1;
}

}  // namespace

int hipc10IntFlushSess(HipcSession* s, HipcSessionRef* ref, HipcError* err) {
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    return failShutdown(s, ref, err, "hipc10IntFlushSess", __LINE__);
  }
  if (hipcHttpClient(s) && s->state == 3) return hipcHttpClientFlush(s, ref, err);
  bool blocking = s->modeFlags & HIPC_MODE_BLOCKING;
  for (;;) {
    if (hipcQueuedTotal(s) == 0) return 0;
    int limit = (s->modeFlags & HIPC_MODE_SWITCH) ? 1 : kGatherLimit;
    kvt_qtool_link* cursor[3];
    for (int p = 0; p < 3; ++p) cursor[p] = s->prio[p].queue.link.next;
    struct iovec iov[kGatherLimit];
    kvt_cbuffer* bufs[kGatherLimit];
    int prios[kGatherLimit];
    int count = 0;
    int total = 0;
    while (count < limit) {
      int p;
      if (count == 0 && s->flushPriority >= 0 && s->flushPriority <= 2 &&
          cursor[s->flushPriority] != &s->prio[s->flushPriority].queue.link) {
        p = s->flushPriority;
      } else {
        p = nextFromStrategy(s, cursor);
        if (p < 0) {
          if (cursor[2] == &s->prio[2].queue.link) break;
          p = 2;
        }
      }
      auto* b = reinterpret_cast<kvt_cbuffer*>(cursor[p]);
      cursor[p] = cursor[p]->next;
      bufs[count] = b;
      prios[count] = p;
      iov[count].iov_base = b->data + b->userValue;
      iov[count].iov_len = size_t(b->used - b->userValue);
      total += b->used - b->userValue;
      ++count;
    }
    if (count == 0) return hipcQueuedTotal(s);
    int n = s->transport->writev(outConn(s), iov, count, total, blocking ? HIPC_IO_BLOCK : 0, err);
    if (n < 0 && switchToReplacement(s)) {
      n = s->transport->writev(outConn(s), iov, count, total, blocking ? HIPC_IO_BLOCK : 0, err);
    }
    if (n < 0) {
      int e = errno;
      hipcAppendError(err, "<%s:%d> hipcWrite() failed: (%d)", F, __LINE__, e);
      setHipc10Error(err, ref, HIPC_ERR_SYSTEM, e);
      hipcCloseSessFds(s);
      if (ref) ref->state = 0;
      return -1;
    }
    int left = n;
    bool all = true;
    for (int i = 0; i < count; ++i) {
      kvt_cbuffer* b = bufs[i];
      int rem = b->used - b->userValue;
      if (left >= rem) {
        left -= rem;
        kvt_int_qtool_remqe(&s->prio[prios[i]].queue, 0, b);
        s->prio[prios[i]].bytes -= b->used;
        kvt_dfltcFreeMsg(b);
      } else {
        b->userValue += left;
        s->flushPriority = int8_t(prios[i]);
        all = false;
        break;
      }
    }
    if (all) {
      s->flushPriority = -1;
      if (completeSwitch(s, ref, err, "hipcIntFlushSess") < 0) return -1;
    }
    if (!blocking) return hipcQueuedTotal(s);
    if (n == 0 && !all) continue;
  }
}

int hipc10FlushSess(HipcSessionRef* ref, HipcError* err) {
  if (!ref) {
    hipc10NullPtr("hipcFlushSess", "socket", F, __LINE__, err);
    return -1;
  }
  hipcLock(ref->mutex);
  HipcSession* s = ref->session;
  int rc = s ? hipc10IntFlushSess(s, ref, err)
             : failShutdown(s, ref, err, "hipc10IntFlushSess", __LINE__);
  hipcUnlock(ref->mutex);
  return rc;
}
