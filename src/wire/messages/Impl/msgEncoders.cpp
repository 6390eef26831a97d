// Message encoding: the header writer, the whole-message encoder and encoding
// by parts (key and extended header written by the caller where the header
// writer stopped).
#include "wire/messages/Impl/msgBytes.h"

using namespace xnlmsg_impl;
using xnl_impl::putU15;
using xnl_impl::putU16;
using xnl_impl::u15Size;
using xnl_impl::u16Size;

static int writeKeyFields(XnlEncIterator* it, const XnlKey* key, uint8_t dropEmptyOpaque);

namespace {

// Writes fields at the iterator's position after testing that the whole field
// fits, and keeps the first failure. The position is held in a local until the
// writer goes (or sync()), so that stores of bytes need not reload it.
struct Writer {
  XnlEncIterator* it;
  char* p;
  char* end;
  int err = 0;

  explicit Writer(XnlEncIterator* i) : it(i), p(i->curPos), end(i->endPos) {}
  ~Writer() { sync(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  void sync() { it->curPos = p; }
  void reload() { p = it->curPos; }

  // After a failure later fields may still be written where they fit; they
  // count for nothing, since the failure is returned and the position reset.
  bool room(size_t n) {
    if (static_cast<size_t>(end - p) < n) {
      err = LYNX_RET_BUFFER_TOO_SMALL;
      return false;
    }
    return true;
  }
  void fail(int code) {
    if (!err) err = code;
  }
  void u8(uint8_t v) {
    if (room(1)) *p++ = static_cast<char>(v);
  }
  void u16(uint16_t v) {
    if (!room(2)) return;
    storeBe16(p, v);
    p += 2;
  }
  void u32(uint32_t v) {
    if (!room(4)) return;
    storeBe32(p, v);
    p += 4;
  }
  void u15(uint16_t v) {
    v &= 0x7FFF;
    if (room(u15Size(v))) p = putU15(p, v);
  }
  void esc16(uint16_t v) {
    if (room(u16Size(v))) p = putU16(p, v);
  }
  void raw(const XnlBuffer& b) {
    if (b.length == 0) return;
    if (!b.data) return fail(LYNX_RET_INVALID_ARGUMENT);
    memcpy(p, b.data, b.length);
    p += b.length;
  }
  // One length byte: a longer field cannot be told on the wire.
  void bytes8(const XnlBuffer& b) {
    if (b.length > 0xFF) return fail(LYNX_RET_ENCODING_UNAVAILABLE);
    if (!room(1 + b.length)) return;
    *p++ = static_cast<char>(b.length);
    raw(b);
  }
  void bytes15(const XnlBuffer& b) {
    if (b.length > 0x7FFF) return fail(LYNX_RET_ENCODING_UNAVAILABLE);
    if (!room(u15Size(b.length) + b.length)) return;
    p = putU15(p, static_cast<uint16_t>(b.length));
    raw(b);
  }
  void qos(const XnlQos& q) {
    u8(static_cast<uint8_t>((q.timeliness & 0x07) << 5 | (q.rate & 0x0F) << 1 | (q.dynamic & 1)));
    if ((q.timeliness & 0x07) > 2) u16(q.timeInfo);
    if ((q.rate & 0x0F) > 2) u16(q.rateInfo);
  }
  void state(const XnlState& s) {
    u8(static_cast<uint8_t>((s.streamState & 0x1F) << 3 | (s.dataState & 0x07)));
    u8(s.code);
    bytes15(s.text);
  }
};

// Fills the two-byte length reserved at `at` with the bytes behind it, in the
// u15 two-byte form.
int fillKeyLength(XnlEncIterator* it, char* at) {
  size_t len = static_cast<size_t>(it->curPos - at - 2);
  if (len > 0x7FFF) return LYNX_RET_TOO_MUCH_DATA;
  storeBe16(at, static_cast<uint16_t>(0x8000 | len));
  return LYNX_RET_SUCCESS;
}

int fillHeaderLength(XnlEncIterator* it) {
  if (!it->countPos) return LYNX_RET_SUCCESS;
  size_t len = static_cast<size_t>(it->curPos - it->countPos - 2);
  if (len > 0xFFFF) return LYNX_RET_TOO_MUCH_DATA;
  storeBe16(it->countPos, static_cast<uint16_t>(len));
  return LYNX_RET_SUCCESS;
}

// The key's attribute container behind its fields: copied as it stands, or
// converted from the message's wire version to the iterator's.
int writeKeyAttributes(XnlEncIterator* it, const XnlKey* key, const XnlMsg* msg, bool reEncode) {
  if (!(key->flags & LYNX_KEY_HAS_OPAQUE) || key->opaque.length == 0) return LYNX_RET_SUCCESS;
  if (!reEncode) {
    Writer w(it);
    w.u8(key->opaqueDataFormat);
    if (key->opaqueDataFormat != 0) w.bytes15(key->opaque);
    return w.err;
  }
  // Room for the format, a two-byte length and the source attributes; the
  // container re-encoder tests its own room for what it writes.
  if (static_cast<size_t>(it->endPos - it->curPos) < 3 + static_cast<size_t>(key->opaque.length))
    return LYNX_RET_BUFFER_TOO_SMALL;
  *it->curPos++ = static_cast<char>(key->opaqueDataFormat);
  if (key->opaqueDataFormat == 0) return LYNX_RET_SUCCESS;
  XnlLengthMark mark{};
  it->curPos = _lynxSetupU15Mark(&mark, static_cast<uint16_t>(key->opaque.length + 20), it->curPos);
  int ret = lynxReEncodeDataFormat(it, &key->opaque, key->opaqueDataFormat,
                                   msg->msgBase.xnlMajorVer, msg->msgBase.xnlMinorVer, nullptr);
  if (ret < 0) return ret;
  return _lynxFinishU15Mark(&mark, it->curPos);
}

int writeKey(XnlEncIterator* it, const XnlKey* key, const XnlMsg* msg, bool reEncode) {
  if (static_cast<size_t>(it->endPos - it->curPos) < 2) return LYNX_RET_BUFFER_TOO_SMALL;
  char* at = it->curPos;
  it->curPos += 2;
  int ret = writeKeyFields(it, key, 1);
  if (ret < 0) return ret;
  ret = writeKeyAttributes(it, key, msg, reEncode);
  if (ret < 0) return ret;
  return fillKeyLength(it, at);
}

// The class's flags as they go on the wire: presence flags of empty fields
// cleared. The record keeps its own.
uint16_t wireFlags(const XnlMsg* m) {
  switch (m->msgBase.mClass) {
    case LYNX_MC_REFRESH: {
      const XnlRefreshMsg& f = m->refreshMsg;
      uint16_t v = f.refreshFlags;
      if (f.permExp.length == 0) v &= ~LYNX_REFRESH_HAS_PERM_EXP;
      if (f.sequenceNo == 0) v &= ~LYNX_REFRESH_HAS_SEQUENCE_NO;
      return v;
    }
    case LYNX_MC_STATUS: {
      const XnlStatusMsg& s = m->statusMsg;
      uint16_t v = s.statusFlags;
      if (s.permExp.length == 0) v &= ~LYNX_STATUS_HAS_PERM_EXP;
      if (s.groupId.length == 0) v &= ~LYNX_STATUS_HAS_GROUP_ID;
      return v;
    }
    case LYNX_MC_UPDATE: {
      const XnlUpdateMsg& u = m->updateMsg;
      uint16_t v = u.updateFlags;
      if (u.permExp.length == 0) v &= ~LYNX_UPDATE_HAS_PERM_EXP;
      if (u.sequenceNo == 0) v &= ~LYNX_UPDATE_HAS_SEQUENCE_NO;
      if (u.conflationCount == 0 && u.conflationTime == 0) v &= ~LYNX_UPDATE_HAS_CONFLATION;
      return v;
    }
    case LYNX_MC_GENERIC: {
      const XnlGenericMsg& g = m->genericMsg;
      uint16_t v = g.genericFlags;
      if (g.permExp.length == 0) v &= ~LYNX_GENERIC_HAS_PERM_EXP;
      if (g.sequenceNo == 0) v &= ~LYNX_GENERIC_HAS_SEQUENCE_NO;
      if (g.secondarySequenceNo == 0) v &= ~LYNX_GENERIC_HAS_SECONDARY_SEQUENCE_NO;
      return v;
    }
    case LYNX_MC_REQUEST:
      return m->requestMsg.requestFlags;
    case LYNX_MC_CLOSE:
      return m->closeMsg.closeFlags;
    case LYNX_MC_ACK:
      return m->ackMsg.ackFlags;
    default:
      return 0;
  }
}

void writeClassFields(Writer* w, const XnlMsg* m, uint16_t flags) {
  switch (m->msgBase.mClass) {
    case LYNX_MC_REQUEST: {
      const XnlRequestMsg& q = m->requestMsg;
      if (flags & LYNX_REQUEST_HAS_PRIORITY) {
        w->u8(q.priorityClass);
        w->esc16(q.priorityCount);
      }
      if (flags & LYNX_REQUEST_HAS_QOS) w->qos(q.qos);
      if (flags & LYNX_REQUEST_HAS_WORST_QOS) w->qos(q.worstQos);
      break;
    }
    case LYNX_MC_REFRESH: {
      const XnlRefreshMsg& f = m->refreshMsg;
      if (flags & LYNX_REFRESH_HAS_SEQUENCE_NO) w->u32(f.sequenceNo);
      w->state(f.state);
      if (!f.groupId.data || f.groupId.length == 0) {
        // An empty group id goes out as a two-byte group id of zeros.
        if (w->room(3)) {
          w->u8(2);
          w->u16(0);
        }
      } else {
        w->bytes8(f.groupId);
      }
      if (flags & LYNX_REFRESH_HAS_PERM_EXP) w->bytes15(f.permExp);
      if (flags & LYNX_REFRESH_HAS_QOS) w->qos(f.qos);
      break;
    }
    case LYNX_MC_STATUS: {
      const XnlStatusMsg& s = m->statusMsg;
      if (flags & LYNX_STATUS_HAS_STATE) w->state(s.state);
      if (flags & LYNX_STATUS_HAS_GROUP_ID) w->bytes8(s.groupId);
      if (flags & LYNX_STATUS_HAS_PERM_EXP) w->bytes15(s.permExp);
      break;
    }
    case LYNX_MC_UPDATE: {
      const XnlUpdateMsg& u = m->updateMsg;
      w->u8(u.updateType);
      if (flags & LYNX_UPDATE_HAS_SEQUENCE_NO) w->u32(u.sequenceNo);
      if (flags & LYNX_UPDATE_HAS_CONFLATION) {
        w->u15(u.conflationCount);
        w->u16(u.conflationTime);
      }
      if (flags & LYNX_UPDATE_HAS_PERM_EXP) w->bytes15(u.permExp);
      break;
    }
    case LYNX_MC_ACK: {
      const XnlAckMsg& a = m->ackMsg;
      w->u32(a.ackId);
      if (flags & LYNX_ACK_HAS_NAK) {
        w->u8(a.nakCode);
        if (a.text.length > 0xFFFF) return w->fail(LYNX_RET_ENCODING_UNAVAILABLE);
        w->esc16(static_cast<uint16_t>(a.text.length));
        if (w->room(a.text.length)) w->raw(a.text);
      }
      break;
    }
    case LYNX_MC_GENERIC: {
      const XnlGenericMsg& g = m->genericMsg;
      if (flags & LYNX_GENERIC_HAS_SEQUENCE_NO) w->u32(g.sequenceNo);
      if (flags & LYNX_GENERIC_HAS_SECONDARY_SEQUENCE_NO) w->u32(g.secondarySequenceNo);
      if (flags & LYNX_GENERIC_HAS_PERM_EXP) w->bytes15(g.permExp);
      break;
    }
    default:
      break;
  }
}

// The key field of the class (null for close and ack), the flag that carries
// it (0: always) and the extended header; false for a class outside 1-7.
bool keyAndExtendedHeader(const XnlMsg* m, const XnlKey** key, uint16_t* keyFlag,
                          const XnlBuffer** ext) {
  *key = nullptr;
  *keyFlag = 0;
  switch (m->msgBase.mClass) {
    case LYNX_MC_REQUEST:
      *key = &m->requestMsg.requestKey;
      *ext = &m->requestMsg.extendedHeader;
      return true;
    case LYNX_MC_REFRESH:
      *key = &m->refreshMsg.refreshKey;
      *keyFlag = LYNX_REFRESH_HAS_KEY;
      *ext = &m->refreshMsg.extendedHeader;
      return true;
    case LYNX_MC_STATUS:
      *key = &m->statusMsg.statusKey;
      *keyFlag = LYNX_STATUS_HAS_KEY;
      *ext = &m->statusMsg.extendedHeader;
      return true;
    case LYNX_MC_UPDATE:
      *key = &m->updateMsg.updateKey;
      *keyFlag = LYNX_UPDATE_HAS_KEY;
      *ext = &m->updateMsg.extendedHeader;
      return true;
    case LYNX_MC_CLOSE:
      *ext = &m->closeMsg.extendedHeader;
      return true;
    case LYNX_MC_ACK:
      *ext = &m->ackMsg.extendedHeader;
      return true;
    case LYNX_MC_GENERIC:
      *key = &m->genericMsg.genericKey;
      *keyFlag = LYNX_GENERIC_HAS_KEY;
      *ext = &m->genericMsg.extendedHeader;
      return true;
    default:
      return false;
  }
}

// The extended-header flag is bit 0 in every class.
constexpr uint16_t kHasExtendedHeader = 0x01;

void setUp(XnlEncIterator* it, XnlBuffer* out, const XnlMsg* msg) {
  it->buffer = out;
  it->curPos = out->data;
  it->entryStart = out->data;
  it->endPos = out->data ? out->data + out->length : out->data;
  it->countPos = nullptr;
  it->entryCount = 0;
  it->state = LYNX_MSG_ES_SET_UP;
  it->containerType = msg->msgBase.dataFormat;
  it->containerMark = XnlLengthMark{};
  it->entryMark = XnlLengthMark{};
  it->container = nullptr;
}

XnlBuffer* outputOf(XnlBuffer* out, const XnlMsg* msg) {
  return out ? out : const_cast<XnlBuffer*>(&msg->msgBase.msgBuffer);
}

// Reserves the header length at the start of the output and writes the header.
int reserveAndWriteHeader(XnlEncIterator* it, const XnlMsg* msg, uint16_t* keyLeft,
                          uint8_t* extLeft, bool reEncode) {
  *keyLeft = 0;
  *extLeft = 0;
  if (it->endPos - it->curPos < 2) return LYNX_RET_BUFFER_TOO_SMALL;
  it->countPos = it->curPos;
  it->curPos += 2;
  return encodeHeader(it, msg, keyLeft, extLeft, reEncode);
}

}  // namespace

namespace xnlmsg_impl {

int encodeHeader(XnlEncIterator* it, const XnlMsg* m, uint16_t* keyLeft, uint8_t* extLeft,
                 bool reEncode) {
  *keyLeft = 0;
  *extLeft = 0;
  Writer w(it);
  w.u8(m->msgBase.mClass);
  w.u8(m->msgBase.mType);
  w.u32(static_cast<uint32_t>(m->msgBase.streamId));
  if (w.err) return w.err;
  const XnlKey* key;
  uint16_t keyFlag;
  const XnlBuffer* ext;
  if (!keyAndExtendedHeader(m, &key, &keyFlag, &ext)) return LYNX_RET_INVALID_ARGUMENT;
  uint16_t flags = wireFlags(m);
  w.u15(flags);
  w.u8(m->msgBase.dataFormat);
  writeClassFields(&w, m, flags);
  if (w.err) return w.err;

  if (key && (keyFlag == 0 || (flags & keyFlag))) {
    if (key->flags == 0) {
      // The caller writes the key; an extended header cannot precede it.
      *keyLeft = 1;
      if (flags & kHasExtendedHeader) {
        if (ext->length != 0) return LYNX_RET_INCOMPLETE_DATA;
        *extLeft = 1;
      }
      return LYNX_RET_SUCCESS;
    }
    w.sync();
    int ret = writeKey(it, key, m, reEncode);
    w.reload();
    if (ret < 0) return ret;
  }
  if (flags & kHasExtendedHeader) {
    if (ext->length == 0)
      *extLeft = 1;
    else
      w.bytes8(*ext);
  }
  return w.err;
}

}  // namespace xnlmsg_impl

int lynxEncodeKeyInternal(XnlEncIterator* it, const XnlKey* key, uint8_t dropEmptyOpaque) {
  return writeKeyFields(it, key, dropEmptyOpaque);
}

static int writeKeyFields(XnlEncIterator* it, const XnlKey* key, uint8_t dropEmptyOpaque) {
  uint16_t flags = key->flags;
  if (dropEmptyOpaque && key->opaque.length == 0) flags &= ~LYNX_KEY_HAS_OPAQUE;
  if ((flags & LYNX_KEY_HAS_NAME) && !key->name.data)
    flags &= ~(LYNX_KEY_HAS_NAME | LYNX_KEY_HAS_NAME_TYPE);
  if (!(flags & LYNX_KEY_HAS_NAME)) flags &= ~LYNX_KEY_HAS_NAME_TYPE;
  Writer w(it);
  w.u15(flags);
  if (flags & LYNX_KEY_HAS_SERVICE_ID) w.esc16(key->serviceId);
  if (flags & LYNX_KEY_HAS_NAME) {
    w.bytes8(key->name);
    if (flags & LYNX_KEY_HAS_NAME_TYPE) w.u8(key->nameType);
  }
  if (flags & LYNX_KEY_HAS_FILTER) w.u32(key->filter);
  if (flags & LYNX_KEY_HAS_IDENTIFIER) w.u32(static_cast<uint32_t>(key->identifier));
  return w.err;
}

int lynxEncodeMsgInternal(XnlEncIterator* it, const XnlMsg* msg, uint16_t* keyLeft,
                          uint8_t* extLeft) {
  return encodeHeader(it, msg, keyLeft, extLeft, false);
}

int lynxEncodeMsgInternalEx(XnlEncIterator* it, const XnlMsg* msg, uint16_t* keyLeft,
                            uint8_t* extLeft) {
  return encodeHeader(it, msg, keyLeft, extLeft, true);
}

int lynxEncodeMsg(XnlBuffer* out, XnlEncIterator* it, const XnlMsg* msg) {
  XnlBuffer* b = outputOf(out, msg);
  setUp(it, b, msg);
  const XnlBuffer& body = msg->msgBase.dataBody;
  if (body.length > 0 && !body.data) return LYNX_RET_INVALID_ARGUMENT;
  uint16_t keyLeft;
  uint8_t extLeft;
  int ret = reserveAndWriteHeader(it, msg, &keyLeft, &extLeft, false);
  if (ret >= 0 && (keyLeft || extLeft)) ret = LYNX_RET_INCOMPLETE_DATA;
  if (ret >= 0 && msg->msgBase.dataFormat == LYNX_DF_FMT_NO_DATA && body.length > 0)
    ret = LYNX_RET_UNEXPECTED_ENCODER_CALL;
  if (ret >= 0) ret = fillHeaderLength(it);
  if (ret >= 0 && static_cast<size_t>(it->endPos - it->curPos) < body.length)
    ret = LYNX_RET_BUFFER_TOO_SMALL;
  if (ret < 0) {
    it->curPos = b->data;
    it->state = LYNX_MSG_ES_SET_UP;
    return ret;
  }
  if (body.length) memcpy(it->curPos, body.data, body.length);
  it->curPos += body.length;
  it->state = LYNX_MSG_ES_COMPLETE;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeMsgInit(XnlBuffer* out, XnlEncIterator* it, const XnlMsg* msg, uint32_t) {
  XnlBuffer* b = outputOf(out, msg);
  setUp(it, b, msg);
  uint16_t keyLeft;
  uint8_t extLeft;
  int ret = reserveAndWriteHeader(it, msg, &keyLeft, &extLeft, false);
  if (ret >= 0 && !keyLeft && !extLeft) ret = fillHeaderLength(it);
  if (ret < 0) {
    it->curPos = b->data;
    it->state = LYNX_MSG_ES_FAILED;
    return ret;
  }
  if (keyLeft)
    it->state = extLeft ? LYNX_MSG_ES_KEY_EXT_LEFT : LYNX_MSG_ES_KEY_LEFT;
  else if (extLeft)
    it->state = LYNX_MSG_ES_EXT_LEFT;
  else
    it->state = LYNX_MSG_ES_HEADER_DONE;
  return ret;
}

int lynxEncodeMsgComplete(XnlEncIterator* it, uint8_t success) {
  if (success)
    it->state = LYNX_MSG_ES_COMPLETE;
  else
    it->curPos = it->buffer->data;
  return LYNX_RET_SUCCESS;
}

// After a key: the extended header is still to come (state 10), or the header
// is complete (state 7).
static int keyDone(XnlEncIterator* it, bool extPending) {
  if (extPending) {
    it->state = LYNX_MSG_ES_EXT_LEFT;
    return LYNX_RET_SUCCESS;
  }
  int ret = fillHeaderLength(it);
  if (ret < 0) return ret;
  it->state = LYNX_MSG_ES_HEADER_DONE;
  return LYNX_RET_SUCCESS;
}

// Opens a key at the current position: its length reserved and its fields up
// to the attributes written. On failure the key is rolled back, state 14.
static int openKey(XnlEncIterator* it, const XnlKey* key, uint8_t dropEmptyOpaque) {
  char* keyStart = it->curPos;
  it->entryStart = keyStart;
  it->containerMark = XnlLengthMark{};
  int ret = LYNX_RET_BUFFER_TOO_SMALL;
  if (it->endPos - it->curPos >= 2) {
    it->curPos += 2;
    ret = writeKeyFields(it, key, dropEmptyOpaque);
  }
  if (ret < 0) {
    it->curPos = keyStart;
    it->state = LYNX_MSG_ES_FAILED;
  }
  return ret;
}

int lynxEncodeKey(XnlEncIterator* it, const XnlKey* key) {
  int ret = openKey(it, key, 1);
  if (ret < 0) return ret;
  char* keyStart = it->entryStart;
  if ((key->flags & LYNX_KEY_HAS_OPAQUE) && key->opaque.length > 0) {
    if (static_cast<size_t>(it->endPos - it->curPos) <
        3 + static_cast<size_t>(key->opaque.length)) {
      it->curPos = keyStart;
      return LYNX_RET_BUFFER_TOO_SMALL;
    }
    ret = writeKeyAttributes(it, key, nullptr, false);
  }
  if (ret >= 0) ret = fillKeyLength(it, keyStart);
  if (ret >= 0) ret = keyDone(it, it->state == LYNX_MSG_ES_KEY_EXT_LEFT);
  if (ret < 0) it->curPos = keyStart;
  return ret;
}

int lynxEncodeKeyInit(XnlEncIterator* it, const XnlKey* key, uint16_t attribLength) {
  int ret = openKey(it, key, 0);
  if (ret < 0) return ret;
  bool extPending = it->state == LYNX_MSG_ES_KEY_EXT_LEFT;
  if (!(key->flags & LYNX_KEY_HAS_OPAQUE)) {
    if (extPending) it->state = LYNX_MSG_ES_EXT_LEFT;
    return LYNX_RET_SUCCESS;
  }
  if (it->endPos - it->curPos < 3) return LYNX_RET_BUFFER_TOO_SMALL;
  *it->curPos++ = static_cast<char>(key->opaqueDataFormat);
  if (key->opaqueDataFormat != 0)
    it->curPos = _lynxSetupU15Mark(&it->containerMark, attribLength, it->curPos);
  it->state = extPending ? LYNX_MSG_ES_KEY_ATTRIBS_EXT_LEFT : LYNX_MSG_ES_KEY_ATTRIBS;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeKeyComplete(XnlEncIterator* it, uint8_t success) {
  char* keyStart = it->entryStart;
  if (!success) {
    it->curPos = keyStart;
    it->state = LYNX_MSG_ES_FAILED;
    return LYNX_RET_SUCCESS;
  }
  int ret = LYNX_RET_SUCCESS;
  if (it->curPos > it->endPos) ret = LYNX_RET_BUFFER_TOO_SMALL;  // attributes overran the room
  if (ret >= 0 && it->containerMark.size != 0 && it->containerMark.pos)
    ret = _lynxFinishU15Mark(&it->containerMark, it->curPos);
  if (ret >= 0) ret = fillKeyLength(it, keyStart);
  if (ret < 0) {
    it->curPos = keyStart;
    return ret;
  }
  it->containerMark = XnlLengthMark{};
  // State 10 here means the key had no attributes and the extended header is
  // still to come.
  return keyDone(
      it, it->state == LYNX_MSG_ES_KEY_ATTRIBS_EXT_LEFT || it->state == LYNX_MSG_ES_EXT_LEFT);
}

int lynxEncodeExtendedHeader(XnlEncIterator* it, const XnlBuffer* header) {
  if (header->length > 0xFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  if (static_cast<size_t>(it->endPos - it->curPos) < 1 + static_cast<size_t>(header->length))
    return LYNX_RET_BUFFER_TOO_SMALL;
  if (header->length && !header->data) return LYNX_RET_INVALID_ARGUMENT;
  char* start = it->curPos;
  *it->curPos++ = static_cast<char>(header->length);
  if (header->length) memcpy(it->curPos, header->data, header->length);
  it->curPos += header->length;
  int ret = fillHeaderLength(it);
  if (ret < 0) {
    it->curPos = start;
    return ret;
  }
  it->state = LYNX_MSG_ES_HEADER_DONE;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeExtendedHeaderInit(XnlEncIterator* it) {
  if (it->endPos - it->curPos < 1) return LYNX_RET_BUFFER_TOO_SMALL;
  it->entryStart = it->curPos;
  it->curPos += 1;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeExtendedHeaderComplete(XnlEncIterator* it, uint8_t success) {
  char* start = it->entryStart;
  int ret = LYNX_RET_SUCCESS;
  if (success) {
    size_t len = static_cast<size_t>(it->curPos - start - 1);
    if (it->curPos > it->endPos)
      ret = LYNX_RET_BUFFER_TOO_SMALL;
    else if (len > 0xFF)
      ret = LYNX_RET_ENCODING_UNAVAILABLE;
    if (ret >= 0) {
      *start = static_cast<char>(len);
      ret = fillHeaderLength(it);
    }
    if (ret >= 0) {
      it->state = LYNX_MSG_ES_HEADER_DONE;
      return ret;
    }
  }
  it->curPos = start;
  it->state = LYNX_MSG_ES_FAILED;
  return ret;
}
