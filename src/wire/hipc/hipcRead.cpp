// Reading frames: gathering bytes, recognising one frame at a time,
// decompressing, and delivering in place.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "foundation/Plat/ByteOrder.h"
#include "wire/hipc/hipcInternal.h"

namespace {

const char* const F = HIPC_SRC_SRVR;

// kBaseHeader is the byte count hipcIntReadSess asks for before its first try at parsing. The
// parser raises the figure when a header turns out to be longer.
enum { kBaseHeader = 3 };

// Result of one transport read inside the reader.
enum { kReadOk = 0, kReadFailed = -1, kReadSwitched = -2 };

// Closes the session and reports status -1.
kvt_cbuffer* fail(HipcSessionRef* ref, int* status) {
  hipcUserSessClose(ref);
  *status = -1;
  return nullptr;
}

// Reads up to `want` bytes behind the buffer's used length, with the mutex
// released. Fills the error record on failure and closes the session; a
// tunnelled session with a handed-over descriptor switches to it instead.
int readMore(HipcSession* s, HipcSessionRef* ref, int want, int mode, HipcError* err, int* got) {
  // The session mutex must be held on entry, since it is released and retaken around the transport
  // read. State tested before the read has to be tested again afterwards.
  kvt_cbuffer* in = s->inputBuffer;
  *got = 0;
  int room = in->capacity - in->used;
  if (want > room) want = room;
  // A full buffer leaves room 0, so want drops to 0 and the session is closed. Going on would make
  // a zero-byte read look like a quiet connection.
  if (want <= 0) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid Message Size: (%d,%d)", F,
                 __LINE__, want, in->capacity);
    hipcUserSessClose(ref);
    return kReadFailed;
  }
  if (s->httpTunnel) {
    return hipcReadTunnelledInput(s, ref, mode, err, got) < 0 ? kReadFailed : kReadOk;
  }
  HipcTransHandle conn = s->transportConn;
  hipcUnlock(s->mutex);
  int n = s->transport->read(conn, in->data + in->used, want, mode, err);
  // errno is saved before the mutex is retaken, because locking may overwrite it.
  int e = errno;
  hipcLock(s->mutex);
  // Another thread can shut the session down while the mutex is released. Bytes that arrived in
  // the meantime are dropped: used has not been advanced yet.
  if (s->statusFlags & HIPC_STATUS_SHUTDOWN) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, e, "<%s:%d> Session Shutdown (%d)", F, __LINE__, e);
    hipcUserSessClose(ref);
    return kReadFailed;
  }
  if (n < 0) {
    // A failed read is not final while a replacement descriptor waits. The new transport
    // connection is built on it, and ref gets both the old and the new descriptor. handoverFd goes
    // back to -1 so that the same descriptor is not switched to twice. The caller sees status -2
    // and no message.
    if (s->handoverFd != -1 && s->tunnelRole == 2) {
      int ready = 0;
      int old = s->socket;
      if (s->transport->shutdown && s->transportConn) s->transport->shutdown(s->transportConn);
      s->socket = s->handoverFd;
      s->transportConn = s->transport->newClientConn(s->socket, &ready, err);
      ref->oldSocket = old;
      ref->socket = s->socket;
      s->handoverFd = -1;
      return kReadSwitched;
    }
    hipcAppendError(err, "<%s:%d> hipcRead() failed: (%d)", F, __LINE__, e);
    setHipc10Error(err, ref, HIPC_ERR_SYSTEM, e);
    hipcUserSessClose(ref);
    return kReadFailed;
  }
  in->used += n;
  *got = n;
  return kReadOk;
}

void dumpIn(HipcSession* s, const char* p, int n) {
  if ((s->debugFlags & 0x1) && g_hipc.dumpIn) g_hipc.dumpIn(p, n, s->socket);
}

// Gets the frame bytes [inputOffset, inputOffset + need) into the buffer.
// 1 when they are there, 0 when this call may not read any more, negative
// as readMore.
int ensure(HipcSession* s, HipcSessionRef* ref, int need, bool* mayRead, HipcError* err) {
  // Bytes are counted from inputOffset, not from the buffer's start. With used 100, inputOffset 90
  // and need 40, 10 bytes are there and 30 more are requested.
  kvt_cbuffer* in = s->inputBuffer;
  int blocking = s->modeFlags & HIPC_MODE_BLOCKING;
  while (in->used - s->inputOffset < need) {
    if (!*mayRead) return 0;
    int got = 0;
    int rc = readMore(s, ref, need - (in->used - s->inputOffset),
                      blocking ? (HIPC_IO_BLOCK | HIPC_IO_ALL) : 0, err, &got);
    if (rc != kReadOk) return rc;
    // A non-blocking session gets one read per call. If that read falls short, the next pass
    // returns 0 and the bytes stay in the buffer for a later call.
    if (!blocking) *mayRead = false;
    // A blocking read that brings nothing also ends the reading, otherwise this loop could spin
    // for ever.
    if (got == 0 && blocking) *mayRead = false;
  }
  return 1;
}

// Runs after inputOffset has moved past a frame. With used 100 and inputOffset 60, more becomes
// 40. Once drained, both counters restart at 0, but the bytes are not touched, so a message
// delivered in place stays readable until the next read overwrites it.
void consumed(HipcSession* s, int* more) {
  kvt_cbuffer* in = s->inputBuffer;
  if (s->inputOffset >= in->used) {
    s->inputOffset = 0;
    in->used = 0;
    *more = 0;
  } else {
    *more = in->used - s->inputOffset;
  }
}

}  // namespace

// Status 1 comes with a message, 0 means none is complete yet, -1 means failure and -2 a switched
// descriptor. The returned buffer points into the session's input or decompression buffer, so the
// caller must finish with it before reading again.
kvt_cbuffer* hipcIntReadSess(HipcSession* s, HipcSessionRef* ref, int* status, int* more,
                             int32_t* total, int* fragId, int* packed, HipcError* err) {
  *more = 0;
  *status = 0;
  *total = 0;
  *packed = 0;
  kvt_cbuffer* in = s->inputBuffer;
  bool mayRead = true;
  bool blocking = s->modeFlags & HIPC_MODE_BLOCKING;
  if (!in) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> hipcReadSess() session not active.", F,
                 __LINE__);
    *status = -1;
    return nullptr;
  }
  // The transport is read here just when nothing is left over. If one read brought several frames,
  // later calls deliver them one at a time from the buffer.
  if (in->used == 0) {
    s->inputOffset = 0;
    int got = 0;
    int rc = readMore(s, ref, s->readSize, blocking ? HIPC_IO_BLOCK : 0, err, &got);
    if (rc == kReadSwitched) {
      *status = -2;
      return nullptr;
    }
    if (rc != kReadOk) {
      *status = -1;
      return nullptr;
    }
    // The read above used up a non-blocking session's single attempt, so ensure may not read again
    // during this call.
    mayRead = blocking;
  }
  // A session without a version yields 0 and is refused like an unknown one.
  int cv = s->version ? s->version->connVersion : 0;
  if (cv != HIPC_CONN_VERSION_10 && cv != HIPC_CONN_VERSION_11) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Connection Version: 0x%x", F, __LINE__,
                 cv);
    return fail(ref, status);
  }
  HipcFrameHeader h;
  int need = kBaseHeader;
  // Each pass parses from the frame's start with whatever has arrived. The parser returns 1 for a
  // complete header and a negative value for a bad one; otherwise it leaves in need the byte count
  // to wait for.
  for (;;) {
    int rc = ensure(s, ref, need, &mayRead, err);
    if (rc == kReadSwitched) {
      *status = -2;
      return nullptr;
    }
    if (rc < 0) {
      *status = -1;
      return nullptr;
    }
    if (rc == 0) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(in->data + s->inputOffset);
    int pr = hipcParseFrameHeader(p, in->used - s->inputOffset, &h, &need);
    if (pr < 0 || (pr == 1 && h.length > s->bufferSize)) {
      hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid Message Size: (%d,%d)", F,
                   __LINE__, h.length, s->bufferSize);
      return fail(ref, status);
    }
    if (pr == 1) break;
    // The length field is in: refuse an oversized frame before waiting for more.
    if (in->used - s->inputOffset >= 2) {
      int len = qmx::support::loadBe16(p);
      if (len > s->bufferSize) {
        hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid Message Size: (%d,%d)", F,
                     __LINE__, len, s->bufferSize);
        return fail(ref, status);
      }
    }
  }
  *packed = (h.opcode & HIPC_OP_PACKED) ? 1 : 0;
  // A frame larger than the whole buffer could never be completed, so it is refused before waiting
  // for its body.
  if (h.length > in->capacity) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid Message Size: (%d,%d)", F,
                 __LINE__, h.length, in->capacity);
    return fail(ref, status);
  }
  int rc = ensure(s, ref, h.length, &mayRead, err);
  if (rc == kReadSwitched) {
    *status = -2;
    return nullptr;
  }
  if (rc < 0) {
    *status = -1;
    return nullptr;
  }
  if (rc == 0) return nullptr;  // the frame is parsed again on the next call
  char* frame = in->data + s->inputOffset;

  if (h.opcode & HIPC_OP_ZIP) {
    kvt_cbuffer* d = s->decompressBuffer;
    if (!d || !s->decompressor || !s->inCompression) {
      int e = errno;
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, e,
                   "<%s:%d> hipcRead() Attempting to decompress when compression not enabled.", F,
                   __LINE__);
      return fail(ref, status);
    }
    // used counts the plain message built so far, header included. Later frames of the same
    // message find it above 0, skip their own header and append just their decompressed body.
    if (d->used == 0) {
      // The first frame of a message: its header describes the message.
      memcpy(d->data, frame, size_t(h.headerLength));
      d->used = h.headerLength;
    }
    HipcCompIo io;
    io.in = frame + h.headerLength;
    io.inAvail = h.length - h.headerLength;
    io.out = d->data + d->used;
    io.outAvail = d->capacity - d->used;
    io.consumed = io.produced = 0;
    if (s->inCompression->decompress(s->decompressor, &io, err) < 0) {
      setHipc10Error(err, ref, HIPC_ERR_SYSTEM, errno);
      return fail(ref, status);
    }
    // The frame's input must be used up completely. Leftover input counts as a failure, since the
    // next frame could not continue from it.
    if (io.inAvail > 0) {
      int e = errno;
      hipcSetError(err, ref, HIPC_ERR_SYSTEM, e, "<%s:%d> hipcRead() decompress failed.", F,
                   __LINE__);
      return fail(ref, status);
    }
    if ((s->debugFlags & 0x5) == 0x5) dumpIn(s, frame, h.length);
    s->inputOffset += h.length;
    d->used += io.produced;
    // The message goes on in another frame. d->used keeps its value so that the next call appends
    // after it.
    if (h.opcode & HIPC_OP_ZIP_MORE) {
      consumed(s, more);
      *more = h.opcode;  // non-zero: read again before waiting for the socket
      return nullptr;
    }
    // Parsed from the saved header of the first frame, which gives the packed flag, total length
    // and fragment id for the whole message. This has to come before the dump below, which
    // rewrites the first three bytes.
    HipcFrameHeader first;
    int n2 = 0;
    hipcParseFrameHeader(reinterpret_cast<const unsigned char*>(d->data), d->used, &first, &n2);
    *packed = (first.opcode & HIPC_OP_PACKED) ? 1 : 0;
    *total = first.totalLength;
    if (first.fragmentId) *fragId = first.fragmentId;
    if ((s->debugFlags & 0x1) && g_hipc.dumpIn) {
      unsigned char* q = reinterpret_cast<unsigned char*>(d->data);
      int plainLen = d->used;
      qmx::support::storeBe16(q, static_cast<uint16_t>(plainLen));
      q[2] = 0;
      g_hipc.dumpIn(d->data, d->used, s->socket);
    }
    kvt_cbuffer* m = s->currentMsg;
    // The message starts behind the saved header. With d->used 500 and a header of 8 bytes, the
    // caller gets 492 bytes, and capacity is set to the same figure.
    m->data = d->data + first.headerLength;
    m->used = d->used - first.headerLength;
    m->capacity = m->used;
    d->used = 0;  // emptied for the next message; the bytes stay until then
    consumed(s, more);
    *status = 1;
    return m;
  }

  if (!(h.opcode & HIPC_OP_DATA)) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0, "<%s:%d> Invalid Message Opcode: (%d)", F, __LINE__,
                 h.opcode);
    return fail(ref, status);
  }
  *total = h.totalLength;
  // A zero id leaves the caller's value alone; hipc10ReadSess has set that to 0 beforehand.
  if (h.fragmentId) *fragId = h.fragmentId;
  dumpIn(s, frame, h.length);
  kvt_cbuffer* m = s->currentMsg;
  m->data = frame + h.headerLength;
  m->used = h.length - h.headerLength;
  m->capacity = m->used;
  s->inputOffset += h.length;
  consumed(s, more);
  *status = 1;
  return m;
}

kvt_cbuffer* hipc10ReadSess(HipcSessionRef* ref, int* status, int* moreData, int32_t* totalLength,
                            int* fragmentId, int* packed, HipcError* err) {
  int st = 0, more = 0, pk = 0, fid = 0;
  int32_t tot = 0;
  // Callers may pass null for results they do not want. Locals stand in, so the code below can
  // write through each pointer unchecked.
  if (!status) status = &st;
  if (!moreData) moreData = &more;
  if (!totalLength) totalLength = &tot;
  if (!fragmentId) fragmentId = &fid;
  if (!packed) packed = &pk;
  *fragmentId = 0;
  if (!ref) {
    hipc10NullPtr("hipcReadSess", "socket", F, __LINE__, err);
    *status = -1;
    return nullptr;
  }
  HipcSession* s = ref->session;
  if (!s || (s->statusFlags & HIPC_STATUS_SHUTDOWN)) {
    hipcSetError(err, ref, HIPC_ERR_FAILURE, 0,
                 "<%s:%d> hipcReadSess() failed due to session shutdown.", F, __LINE__);
    hipcUserSessClose(ref);
    *status = -1;
    return nullptr;
  }
  // readMore lets go of the mutex during a read, so a second thread can get here while the first
  // is still reading. It is sent away with status 0 instead of moving the same buffer counters.
  if (s->statusFlags & HIPC_STATUS_BUSY) {
    *status = 0;
    *moreData = 0;
    return nullptr;
  }
  s->statusFlags |= HIPC_STATUS_BUSY;
  kvt_cbuffer* m = hipcIntReadSess(s, ref, status, moreData, totalLength, fragmentId, packed, err);
  // Cleared after hipcIntReadSess returns, whatever the outcome; a flag left set would turn away
  // each later read.
  s->statusFlags &= uint8_t(~HIPC_STATUS_BUSY);
  return m;
}
