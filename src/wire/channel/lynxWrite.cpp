// Channel writing: output buffers, packing, fragments, flush and ping.
//
// Packed session message: entries of a u16 big-endian length and that many
// bytes. While a packed buffer is filled its session buffer holds the entries
// so far, a reserved 2-byte slot (0), then room for the current message.
#include <errno.h>
#include <string.h>

#include "foundation/Plat/ByteOrder.h"
#include "wire/channel/lynxInternal.h"

namespace {

const int32_t kBufLink = int32_t(offsetof(LynxChannelBuffer, link));

// Payload of a first fragment (behind its 9-byte header) and of a further
// one (5-byte header): every frame stays within the session's largest.
inline int32_t firstPiece(int32_t maxMsg) { return maxMsg - 15; }
inline int32_t nextPiece(int32_t maxMsg) { return maxMsg - 11; }

LynxChannelBuffer* record(XnlBuffer* b) { return reinterpret_cast<LynxChannelBuffer*>(b); }

bool validRecord(XnlBuffer* b) {
  return lynxIsBufferRecord(b) && record(b)->marker == LYNX_BUFFER_MARKER;
}

// Whether `b` is one of the newest buffers `c` handed out and has not taken
// back, found by address among the channel's own active buffers (nothing is
// read through `b`, and the process-wide registry is not locked). A packing
// writer passes the buffer it got last, so it is found at once; a miss says
// nothing and the caller asks the registry.
bool activeOnChannel(LynxChannel* c, const XnlBuffer* b) {
  constexpr int kNewest = 4;
  const kvt_qtool_link* const head = &c->activeBuffers.link;
  bool found = false;
  lynxLockChannel(c);
  const kvt_qtool_link* l = head->prev;
  for (int i = 0; i < kNewest && l != head && !found; ++i, l = l->prev) {
    found = reinterpret_cast<const char*>(l) - kBufLink == reinterpret_cast<const char*>(b);
  }
  lynxUnlockChannel(c);
  return found;
}

// A live buffer record that `c` owns: every record on the channel's active
// list is one (its owner and marker are set before it goes on the list and
// the marker is cleared after it leaves).
bool ownedRecord(LynxChannel* c, XnlBuffer* b) {
  return activeOnChannel(c, b) || (validRecord(b) && record(b)->owner == c);
}

void retire(LynxChannel* c, LynxChannelBuffer* r) {
  lynxLockChannel(c);
  if (r->link.next) kvt_int_qtool_remqe(&c->activeBuffers, kBufLink, r);
  if (r->dataAllocated) _lynxFree(r->allocatedData);
  _lynxCleanBuffer(r);
  kvt_int_qtool_insqt(&c->idleBuffers, kBufLink, r);
  lynxUnlockChannel(c);
}

}  // namespace

XnlBuffer* lynxGetBuffer(LynxChannel* c, uint32_t size, uint8_t packed, LynxError* err) {
  if (!lynxCheckInit(err, c, "lynxGetBuffer", __LINE__)) return nullptr;
  if (!c) {
    _lynxNullPtr(err, "lynxGetBuffer", "chnl", __LINE__);
    return nullptr;
  }
  if (c->state != LYNX_CH_STATE_ACTIVE) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxGetBuffer() Only Channels in LYNX_CH_STATE_ACTIVE state can get "
               "buffers.\n",
               LYNX_SRC, __LINE__);
    return nullptr;
  }
  if (size == 0 || size > 0x7FFFFFF0u) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxGetBuffer() Cannot request buffer of size %d.\n", LYNX_SRC, __LINE__,
               int(size));
    return nullptr;
  }
  if (c->maxMessageSize == 0 && lynxReadSessInfo(c, err) < 0) return nullptr;
  HipcError herr;
  kvt_cbuffer* sb = nullptr;
  bool fragmented = false;
  if (packed) {
    if (size + 2 > uint32_t(c->maxMessageSize)) {
      lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
                 "<%s:%d> lynxGetBuffer() Cannot get fragmented buffer and do message packing.\n",
                 LYNX_SRC, __LINE__);
      return nullptr;
    }
  } else if (size > uint32_t(c->maxMessageSize)) {
    HipcSessInfo info;
    if (hipc10SessInfo(c->session, &info, &herr) < 0) {
      _lynxErrorMapping(err, c, &herr);
      return nullptr;
    }
    int used = hipc10TotalUsedOutputBuffers(c->session, &herr);
    if (used < 0) {
      _lynxErrorMapping(err, c, &herr);
      return nullptr;
    }
    int freeBufs = info.maxOutputBufs - used;
    if ((freeBufs < 4 && info.compressionInUse) || freeBufs < 2) {
      lynxErrorf(err, c, LYNX_CHAN_TRY_AGAIN, 0,
                 "<%s:%d> lynxGetBuffer() Cannot obtain enough buffers for fragmentation to "
                 "occur.\n",
                 LYNX_SRC, __LINE__);
      return nullptr;
    }
    fragmented = true;
  }
  if (!fragmented) {
    sb = hipc10DataBuffer(c->session, int32_t(packed ? size + 2 : size), 0, &herr);
    if (!sb) {
      _lynxErrorMapping(err, c, &herr);
      return nullptr;
    }
  }
  LynxChannelBuffer* r = _lynxNewBuffer(c);
  if (!r) {
    lynxErrorf(err, c, LYNX_CHAN_TRY_AGAIN, 0,
               "<%s:%d> lynxGetBuffer() Cannot allocate memory of size %d for buffer.\n", LYNX_SRC,
               __LINE__, int(size));
    if (sb) hipc10ReleaseDataBuffer(c->session, sb, &herr);
    return nullptr;
  }
  if (fragmented) {
    // A message larger than one session message: its bytes are kept apart
    // and handed to the session layer piece by piece when written.
    r->allocatedData = static_cast<char*>(_lynxMalloc(size));
    if (!r->allocatedData) {
      lynxErrorf(err, c, LYNX_CHAN_TRY_AGAIN, 0,
                 "<%s:%d> lynxGetBuffer() Cannot allocate memory of size %d for buffer.\n",
                 LYNX_SRC, __LINE__, int(size));
      _lynxCleanBuffer(r);
      lynxLockChannel(c);
      kvt_int_qtool_insqt(&c->idleBuffers, kBufLink, r);
      lynxUnlockChannel(c);
      return nullptr;
    }
    r->dataAllocated = 1;
    r->head.data = r->allocatedData;
  } else {
    r->sessionBuffer = sb;
    r->head.data = sb->data;
  }
  if (packed) {
    r->packedOffset = 2;
    sb->data[0] = 0;
    sb->data[1] = 0;
    r->head.data = sb->data + 2;
  } else {
    r->packedOffset = 0;
  }
  r->head.length = size;
  r->capacity = packed ? size + 2 : size;
  r->owner = c;
  r->marker = LYNX_BUFFER_MARKER;
  lynxLockChannel(c);
  kvt_int_qtool_insqt(&c->activeBuffers, kBufLink, r);
  lynxUnlockChannel(c);
  return &r->head;
}

XnlBuffer* lynxPackBuffer(LynxChannel* c, XnlBuffer* buffer, LynxError* err) {
  if (!lynxCheckInit(err, c, "lynxPackBuffer", __LINE__)) return nullptr;
  if (!c) {
    _lynxNullPtr(err, "lynxPackBuffer", "chnl", __LINE__);
    return nullptr;
  }
  if (!buffer) {
    _lynxNullPtr(err, "lynxPackBuffer", "buffer", __LINE__);
    return nullptr;
  }
  if (c->state != LYNX_CH_STATE_ACTIVE) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxPackBuffer() Only Channels in LYNX_CH_STATE_ACTIVE state can pack "
               "buffers.\n",
               LYNX_SRC, __LINE__);
    return nullptr;
  }
  if (!ownedRecord(c, buffer)) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxPackBuffer() Channel is not owner of buffer.\n", LYNX_SRC, __LINE__);
    return nullptr;
  }
  LynxChannelBuffer* r = record(buffer);
  if (r->packedOffset == 0) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0, "<%s:%d> lynxPackBuffer() Not a packable buffer.\n",
               LYNX_SRC, __LINE__);
    return nullptr;
  }
  uint32_t room = r->capacity - r->packedOffset;
  uint32_t len = buffer->length;
  // The next entry needs its own 2-byte slot behind this one.
  if (len > 0xFFFF || len + 2 > room) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxPackBuffer() message of %u bytes does not fit the buffer.\n", LYNX_SRC,
               __LINE__, len);
    return nullptr;
  }
  unsigned char* base = reinterpret_cast<unsigned char*>(r->sessionBuffer->data);
  qmx::support::storeBe16(base + r->packedOffset - 2, uint16_t(len));
  if ((c->debugFlags & 0x20) && g_lynx.dumpOut) {
    g_lynx.dumpOut(reinterpret_cast<char*>(base + r->packedOffset), int(len), c->socket);
  }
  r->packedOffset += len;
  qmx::support::storeBe16(base + r->packedOffset, 0);
  r->packedOffset += 2;
  buffer->data = r->sessionBuffer->data + r->packedOffset;
  buffer->length = r->capacity - r->packedOffset;
  return buffer;
}

int lynxWrite(LynxChannel* c, XnlBuffer* buffer, uint32_t priority, uint8_t writeFlags,
              uint32_t* bytesWritten, uint32_t* uncompressedBytesWritten, uint8_t writeMode,
              LynxError* err) {
  if (!lynxCheckInit(err, c, "lynxWrite", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!c) {
    _lynxNullPtr(err, "lynxWrite", "chnl", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  if (!buffer) {
    _lynxNullPtr(err, "lynxWrite", "buffer", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  if (!activeOnChannel(c, buffer) && !validRecord(buffer)) {
    lynxErrorf(err, c, LYNX_CHAN_INVALID_BUFFER, 0,
               "<%s:%d> lynxWrite() data portion of buffer is longer than buffer or LYNX is not "
               "owner.\n",
               LYNX_SRC, __LINE__);
    return LYNX_CHAN_INVALID_BUFFER;
  }
  LynxChannelBuffer* r = record(buffer);
  if (buffer->length == 0 && r->packedOffset == 0) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxWrite() attempting to write buffer of length %d\n", LYNX_SRC, __LINE__,
               0);
    return LYNX_CHAN_FAILURE;
  }
  // The caller may not have written past what the buffer offered.
  uint32_t offered = r->packedOffset ? r->capacity - r->packedOffset : r->capacity;
  if (r->owner != c || buffer->length > offered) {
    lynxErrorf(err, c, LYNX_CHAN_INVALID_BUFFER, 0,
               "<%s:%d> lynxWrite() data portion of buffer is longer than buffer or LYNX is not "
               "owner.\n",
               LYNX_SRC, __LINE__);
    return LYNX_CHAN_INVALID_BUFFER;
  }
  if (priority > 2) priority = 1;
  if ((c->debugFlags & 0x20) && g_lynx.dumpOut && buffer->length) {
    g_lynx.dumpOut(buffer->data, int(buffer->length), c->socket);
  }
  HipcError herr;
  int32_t sumWritten = 0, sumPlain = 0;
  int last = 0;
  int mode = writeMode;
  if (!r->dataAllocated) {
    kvt_cbuffer* sb = r->sessionBuffer;
    int32_t total = 0;
    if (r->packedOffset) {
      unsigned char* base = reinterpret_cast<unsigned char*>(sb->data);
      if (buffer->length > 0) {
        qmx::support::storeBe16(base + r->packedOffset - 2, uint16_t(buffer->length));
        r->packedOffset += buffer->length;
      } else {
        if (qmx::support::loadBe16(base + r->packedOffset - 2) != 0) {
          lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0, "<%s:%d> lynxWrite() Invalid packed buffer.\n",
                     LYNX_SRC, __LINE__);
          return LYNX_CHAN_FAILURE;
        }
        r->packedOffset -= 2;
      }
      sb->used = int32_t(r->packedOffset);
      total = -1;
    } else {
      sb->used = int32_t(buffer->length);
    }
    hipcSetPriority(sb, int(priority));
    kvt_cbuffer* slot = sb;
    int32_t w = 0, p = 0;
    last = hipc10WrtSess(c->session, &slot, total, writeFlags, 0, &w, &p, &mode, &herr);
    sumWritten += w;
    sumPlain += p;
    if (last < 0) {
      // Nothing here is a would-block: the session failed and is closed.
      c->state = LYNX_CH_STATE_DOWN;
      r->sessionBuffer = slot;
      _lynxErrorMapping(err, c, &herr);
      if (err) err->errorCode = LYNX_CHAN_FAILURE;
      return LYNX_CHAN_FAILURE;
    }
    r->sessionBuffer = nullptr;
  } else {
    // In pieces: the first carries the total, every piece the fragment id.
    if (r->fragmentId == 0) {
      lynxLockChannel(c);
      r->fragmentId = uint32_t(c->nextFragmentId);
      c->nextFragmentId = c->nextFragmentId >= 255 ? 1 : c->nextFragmentId + 1;
      lynxUnlockChannel(c);
    }
    while (r->bytesSent < buffer->length) {
      bool first = r->bytesSent == 0;
      uint32_t remaining = buffer->length - r->bytesSent;
      uint32_t cap = uint32_t(first ? firstPiece(c->maxMessageSize) : nextPiece(c->maxMessageSize));
      uint32_t n = remaining < cap ? remaining : cap;
      int reserve = first ? 6 : 2;
      kvt_cbuffer* sb = hipc10DataBuffer(c->session, int32_t(n), reserve, &herr);
      if (!sb) {
        HipcError ferr;
        if (hipc10FlushSess(c->session, &ferr) < 0) {
          c->state = LYNX_CH_STATE_DOWN;
          _lynxErrorMapping(err, c, &ferr);
          return LYNX_CHAN_FAILURE;
        }
        sb = hipc10DataBuffer(c->session, int32_t(n), reserve, &herr);
      }
      if (!sb) {
        _lynxErrorMapping(err, c, &herr);
        if (herr.errorClass != HIPC_ERR_NOBUFS) {
          c->state = LYNX_CH_STATE_DOWN;
          return LYNX_CHAN_FAILURE;
        }
        if (err) err->errorCode = LYNX_CHAN_WRITE_RETRY;
        return LYNX_CHAN_WRITE_RETRY;
      }
      memcpy(sb->data, buffer->data + r->bytesSent, n);
      sb->used = int32_t(n);
      hipcSetPriority(sb, int(priority));
      kvt_cbuffer* slot = sb;
      int32_t w = 0, p = 0;
      int fmode = mode;
      last = hipc10WrtSess(c->session, &slot, first ? int32_t(buffer->length) : 0, writeFlags,
                           int(r->fragmentId), &w, &p, &fmode, &herr);
      sumWritten += w;
      sumPlain += p;
      if (last < 0) {
        c->state = LYNX_CH_STATE_DOWN;
        if (slot) hipc10ReleaseDataBuffer(c->session, slot, &herr);
        _lynxErrorMapping(err, c, &herr);
        if (err) err->errorCode = LYNX_CHAN_FAILURE;
        return LYNX_CHAN_FAILURE;
      }
      r->bytesSent += n;
    }
  }
  retire(c, r);
  if (bytesWritten) *bytesWritten = uint32_t(sumWritten);
  if (uncompressedBytesWritten) *uncompressedBytesWritten = uint32_t(sumPlain);
  return last;
}

int lynxReleaseBuffer(XnlBuffer* buffer, LynxError* err) {
  if (!lynxCheckInit(err, nullptr, "lynxReleaseBuffer", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!buffer) {
    _lynxNullPtr(err, "lynxReleaseBuffer", "buffer", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  if (!validRecord(buffer)) {
    lynxErrorf(err, nullptr, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxReleaseBuffer() LYNX Buffer can not be released due to integrity "
               "issues.\n",
               LYNX_SRC, __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  LynxChannelBuffer* r = record(buffer);
  LynxChannel* c = r->owner;
  if (r->sessionBuffer && c && c->session) {
    HipcError herr;
    if (hipc10ReleaseDataBuffer(c->session, r->sessionBuffer, &herr) < 0) {
      _lynxErrorMapping(err, c, &herr);
      return LYNX_CHAN_FAILURE;
    }
  }
  r->sessionBuffer = nullptr;
  retire(c, r);
  return LYNX_CHAN_SUCCESS;
}

int lynxCopyBuffer(XnlBuffer* from, XnlBuffer* to, LynxError* err) {
  if (!lynxCheckInit(err, nullptr, "lynxCopyBuffer", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!from) {
    _lynxNullPtr(err, "lynxCopyBuffer", "fromBuffer", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  if (!to) {
    _lynxNullPtr(err, "lynxCopyBuffer", "toBuffer", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  if (!validRecord(from)) {
    lynxErrorf(err, nullptr, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxCopyBuffer() Buffer to be copied is not a valid LYNX buffer.\n",
               LYNX_SRC, __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  LynxChannelBuffer* r = record(from);
  if (r->dataAllocated) {
    // The copy takes the data over; the channel buffer no longer owns it.
    to->data = r->allocatedData;
    to->length = from->length;
    r->allocatedData = nullptr;
    r->dataAllocated = 0;
    from->data = nullptr;
    from->length = 0;
    return LYNX_CHAN_SUCCESS;
  }
  char* d = static_cast<char*>(_lynxMalloc(from->length ? from->length : 1));
  if (!d) {
    lynxErrorf(err, r->owner, LYNX_CHAN_TRY_AGAIN, 0,
               "<%s:%d> lynxCopyBuffer() Could not allocate memory to copy data into.\n", LYNX_SRC,
               __LINE__);
    return LYNX_CHAN_TRY_AGAIN;
  }
  if (from->length) memcpy(d, from->data, from->length);
  to->data = d;
  to->length = from->length;
  return LYNX_CHAN_SUCCESS;
}

int lynxReleaseCopiedBuffer(XnlBuffer* copied, LynxError* err) {
  if (!copied) {
    _lynxNullPtr(err, "lynxReleaseCopiedBuffer", "copiedBuffer", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  // Told apart by address: nothing past the caller's XnlBuffer is read.
  if (lynxIsBufferRecord(copied)) {
    lynxErrorf(err, nullptr, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxReleaseCopiedBuffer() Buffer is not a copied buffer.\n", LYNX_SRC,
               __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  _lynxFree(copied->data);
  copied->data = nullptr;
  copied->length = 0;
  return LYNX_CHAN_SUCCESS;
}

int lynxFlush(LynxChannel* c, LynxError* err) {
  if (!lynxCheckInit(err, c, "lynxFlush", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!c) {
    _lynxNullPtr(err, "lynxFlush", "chnl", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  HipcError herr;
  int r = hipc10FlushSess(c->session, &herr);
  if (r < 0) {
    c->state = LYNX_CH_STATE_DOWN;
    _lynxErrorMapping(err, c, &herr);
    return LYNX_CHAN_FAILURE;
  }
  return r;
}

int lynxPing(LynxChannel* c, LynxError* err) {
  if (!lynxCheckInit(err, c, "lynxPing", __LINE__)) return LYNX_CHAN_NOT_INITIALIZED;
  if (!c) {
    _lynxNullPtr(err, "lynxPing", "chnl", __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  if (c->state != LYNX_CH_STATE_ACTIVE) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxPing() Only Channels in LYNX_CH_STATE_ACTIVE can use lynxPing.\n",
               LYNX_SRC, __LINE__);
    return LYNX_CHAN_FAILURE;
  }
  HipcError herr;
  int r = hipc10WrtHeader(c->session, &herr);
  if (r < 0) {
    _lynxErrorMapping(err, c, &herr);
    return err ? err->errorCode : LYNX_CHAN_FAILURE;
  }
  return r;
}
