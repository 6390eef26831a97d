// Channel reading: unpacking packed session messages, putting fragmented
// messages back together, heartbeats and socket changes.
#include <string.h>

#include "foundation/Plat/ByteOrder.h"
#include "wire/channel/lynxInternal.h"

namespace {

const int32_t kAsmLink = int32_t(offsetof(LynxReassembly, link));

// Incomplete messages kept per channel; a further first fragment beyond
// this drops the oldest, so a peer that never finishes cannot pile them up.
enum { kMaxReassemblies = 16 };

// Shows a message handed out to the dump hook, when it is on; lock not held.
void dumpRead(const LynxChannel* c, const XnlBuffer& b) {
  if ((c->debugFlags & 0x10) && g_lynx.dumpIn && b.length) {
    g_lynx.dumpIn(b.data, int(b.length), c->socket);
  }
}

XnlBuffer* deliver(LynxChannel* c) {
  lynxUnlockChannel(c);
  dumpRead(c, c->returned);
  return &c->returned;
}

// The checks every read makes before it touches the channel. False with
// *readRet set (and `err` filled) when the read cannot go on.
bool readable(LynxChannel* c, int32_t* readRet, LynxError* err) {
  if (!g_lynx.initialized) {
    lynxErrorf(err, c, LYNX_CHAN_NOT_INITIALIZED, 0, "<%s:%d> lynxRead() LYNX not initialized.\n",
               LYNX_SRC, __LINE__);
    if (readRet) *readRet = LYNX_CHAN_NOT_INITIALIZED;
    return false;
  }
  if (!c) {
    _lynxNullPtr(err, "lynxRead", "chnl", __LINE__);
    if (readRet) *readRet = LYNX_CHAN_FAILURE;
    return false;
  }
  if (!readRet) {
    _lynxNullPtr(err, "lynxRead", "readRet", __LINE__);
    return false;
  }
  if (!c->session) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0, "<%s:%d> lynxRead() channel has no session.\n",
               LYNX_SRC, __LINE__);
    *readRet = LYNX_CHAN_FAILURE;
    return false;
  }
  if (c->maxMessageSize == 0 && lynxReadSessInfo(c, err) < 0) {
    *readRet = LYNX_CHAN_FAILURE;
    return false;
  }
  return true;
}

// Takes the channel's lock. False (*readRet set) when it cannot be had.
bool lockForRead(LynxChannel* c, int32_t* readRet) {
  if (g_lynx.multiThread == 1 && pthread_mutex_lock(&c->mutex) != 0) {
    *readRet = LYNX_CHAN_READ_IN_PROGRESS;
    return false;
  }
  return true;
}

// Lets go of the message the last read handed out; lock held.
void dropReturned(LynxChannel* c) {
  if (c->returned.length || c->returned.data) {
    if (c->ownsReturned) _lynxFree(c->returned.data);
    c->returned.length = 0;
    c->returned.data = nullptr;
    c->ownsReturned = 0;
  }
}

XnlBuffer* nothing(LynxChannel* c, int32_t* readRet, int32_t code) {
  *readRet = code;
  lynxUnlockChannel(c);
  return nullptr;
}

void dropRecord(LynxChannel* c, LynxReassembly* r) {
  kvt_int_qtool_remqe(&c->reassembly, kAsmLink, r);
  _lynxFree(r->data);
  _lynxFree(r);
  --c->reassemblyCount;
}

LynxReassembly* findRecord(LynxChannel* c, int32_t id) {
  for (kvt_qtool_link* l = c->reassembly.link.next; l != &c->reassembly.link; l = l->next) {
    auto* r = reinterpret_cast<LynxReassembly*>(reinterpret_cast<char*>(l) - kAsmLink);
    if (r->fragmentId == id) return r;
  }
  return nullptr;
}

// Hands out the next entry of the held packed message. False (with the
// error filled) when its length runs past the message.
bool nextPacked(LynxChannel* c, LynxError* err) {
  kvt_cbuffer* m = c->heldPacked;
  int32_t off = c->packedReadOffset;
  int32_t end = m->used;
  if (off + 2 > end) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0, "<%s:%d> lynxRead() Invalid packed message.\n",
               LYNX_SRC, __LINE__);
    c->heldPacked = nullptr;
    c->packedReadOffset = 0;
    return false;
  }
  int32_t len = qmx::support::loadBe16(reinterpret_cast<unsigned char*>(m->data + off));
  off += 2;
  if (len > end - off) {
    lynxErrorf(err, c, LYNX_CHAN_FAILURE, 0,
               "<%s:%d> lynxRead() Invalid packed message: entry of %d bytes, %d left.\n", LYNX_SRC,
               __LINE__, len, end - off);
    c->heldPacked = nullptr;
    c->packedReadOffset = 0;
    return false;
  }
  c->returned.data = m->data + off;
  c->returned.length = uint32_t(len);
  off += len;
  if (off >= end) {
    c->heldPacked = nullptr;
    c->packedReadOffset = 0;
  } else {
    c->packedReadOffset = off;
  }
  return true;
}

}  // namespace

XnlBuffer* lynxRead(LynxChannel* c, int32_t* readRet, LynxError* err) {
  if (!readable(c, readRet, err) || !lockForRead(c, readRet)) return nullptr;
  dropReturned(c);
  if (c->heldPacked) {
    if (!nextPacked(c, err)) return nothing(c, readRet, LYNX_CHAN_FAILURE);
    *readRet = 1;
    return deliver(c);
  }
  int status = 0, more = 0, fragId = 0, packed = 0;
  int32_t total = 0;
  HipcError herr;
  // The channel mutex is the session's own: the session read runs with it
  // held, as that layer expects of its reader.
  kvt_cbuffer* m = hipc10ReadSess(c->session, &status, &more, &total, &fragId, &packed, &herr);
  if (!m) {
    if (status == -1) {
      c->state = LYNX_CH_STATE_DOWN;
      _lynxErrorMapping(err, c, &herr);
      return nothing(c, readRet, LYNX_CHAN_FAILURE);
    }
    if (status == -2) {
      c->previousSocket = c->session->oldSocket;
      c->socket = c->session->socket;
      return nothing(c, readRet, LYNX_CHAN_SOCKET_CHANGED);
    }
    return nothing(c, readRet, more > 0 ? more : LYNX_CHAN_TRY_AGAIN);
  }
  if (total > 0) {
    if (uint32_t(total) > c->maxReassemblyLength) {
      lynxErrorf(err, c, LYNX_CHAN_TRY_AGAIN, 0,
                 "<%s:%d> lynxRead() Cannot allocate memory of size %d for read buffer.\n",
                 LYNX_SRC, __LINE__, total);
      return nothing(c, readRet, LYNX_CHAN_FAILURE);
    }
    if (m->used > total) {
      lynxErrorf(err, c, LYNX_CHAN_TRY_AGAIN, 0,
                 "<%s:%d> lynxRead() Fragment of %d bytes is longer than its message of %d.\n",
                 LYNX_SRC, __LINE__, m->used, total);
      return nothing(c, readRet, LYNX_CHAN_FAILURE);
    }
    auto* r = static_cast<LynxReassembly*>(_lynxMalloc(sizeof(LynxReassembly)));
    char* data = r ? static_cast<char*>(_lynxMalloc(size_t(total))) : nullptr;
    if (!r || !data) {
      _lynxFree(r);
      lynxErrorf(err, c, LYNX_CHAN_TRY_AGAIN, 0,
                 "<%s:%d> lynxRead() Cannot allocate memory of size %d for read buffer.\n",
                 LYNX_SRC, __LINE__, total);
      return nothing(c, readRet, LYNX_CHAN_FAILURE);
    }
    memset(r, 0, sizeof *r);
    r->total = total;
    r->data = data;
    r->fragmentId = fragId;
    r->received = m->used;
    memcpy(data, m->data, size_t(m->used));
    if (r->received == r->total) {
      c->returned.data = r->data;
      c->returned.length = uint32_t(r->total);
      c->ownsReturned = 1;
      _lynxFree(r);
      *readRet = more;
      return deliver(c);
    }
    if (LynxReassembly* old = findRecord(c, fragId)) dropRecord(c, old);
    if (c->reassemblyCount >= kMaxReassemblies) {
      auto* oldest = reinterpret_cast<LynxReassembly*>(
          reinterpret_cast<char*>(c->reassembly.link.next) - kAsmLink);
      dropRecord(c, oldest);
    }
    kvt_int_qtool_insqt(&c->reassembly, kAsmLink, r);
    ++c->reassemblyCount;
    return nothing(c, readRet, more > 0 ? more : LYNX_CHAN_TRY_AGAIN);
  }
  if (fragId != 0) {
    LynxReassembly* r = findRecord(c, fragId);
    if (!r) {
      lynxErrorf(err, c, LYNX_CHAN_TRY_AGAIN, 0,
                 "<%s:%d> lynxRead() Attempting to reassemble a message without seeing first "
                 "fragment.\n",
                 LYNX_SRC, __LINE__);
      return nothing(c, readRet, LYNX_CHAN_FAILURE);
    }
    if (m->used > r->total - r->received) {
      // Never copied past the message: the whole message is dropped.
      lynxErrorf(err, c, LYNX_CHAN_TRY_AGAIN, 0,
                 "<%s:%d> lynxRead() Fragment of %d bytes is longer than the %d bytes its message "
                 "still lacks.\n",
                 LYNX_SRC, __LINE__, m->used, r->total - r->received);
      dropRecord(c, r);
      return nothing(c, readRet, LYNX_CHAN_FAILURE);
    }
    memcpy(r->data + r->received, m->data, size_t(m->used));
    r->received += m->used;
    if (r->received == r->total) {
      kvt_int_qtool_remqe(&c->reassembly, kAsmLink, r);
      --c->reassemblyCount;
      c->returned.data = r->data;
      c->returned.length = uint32_t(r->total);
      c->ownsReturned = 1;
      _lynxFree(r);
      *readRet = more;
      return deliver(c);
    }
    return nothing(c, readRet, more > 0 ? more : LYNX_CHAN_TRY_AGAIN);
  }
  if (m->used == 0) return nothing(c, readRet, more > 0 ? more : LYNX_CHAN_PING_RECEIVED);
  c->ownsReturned = 0;
  if (packed) {
    c->heldPacked = m;
    c->packedReadOffset = 0;
    if (!nextPacked(c, err)) return nothing(c, readRet, LYNX_CHAN_FAILURE);
    *readRet = 1;
    return deliver(c);
  }
  c->returned.data = m->data;
  c->returned.length = uint32_t(m->used);
  *readRet = more;
  return deliver(c);
}

int lynxReadHoldsPacked(const LynxChannel* c) { return c != nullptr && c->heldPacked != nullptr; }

int lynxReadPackedEntries(LynxChannel* c, XnlBuffer* out, int max, int32_t* readRet,
                          LynxError* err) {
  if (!readable(c, readRet, err)) return 0;
  if (!out) {
    _lynxNullPtr(err, "lynxReadPackedEntries", "out", __LINE__);
    *readRet = LYNX_CHAN_FAILURE;
    return 0;
  }
  if (max <= 0) {
    *readRet = 0;
    return 0;
  }
  if (!lockForRead(c, readRet)) return 0;
  if (!c->heldPacked) {
    lynxUnlockChannel(c);
    *readRet = 0;
    return 0;
  }
  dropReturned(c);
  int n = 0;
  *readRet = 1;
  while (n < max && c->heldPacked) {
    if (!nextPacked(c, err)) {
      *readRet = LYNX_CHAN_FAILURE;
      break;
    }
    out[n++] = c->returned;
  }
  lynxUnlockChannel(c);
  // The dump hook's switch is looked at once per run, not per entry.
  if ((c->debugFlags & 0x10) && g_lynx.dumpIn) {
    for (int i = 0; i < n; ++i) dumpRead(c, out[i]);
  }
  return n;
}
