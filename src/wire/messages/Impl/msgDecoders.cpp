// Message header decoding, getters on encoded bytes and extractors.
#include "wire/messages/Impl/msgBytes.h"

using namespace xnlmsg_impl;

static int decodeBaseKey(XnlKey* key, Reader* r) {
  const char* start = r->p;
  key->flags = r->u15();
  if (key->flags & LYNX_KEY_HAS_SERVICE_ID) key->serviceId = r->esc16();
  if (key->flags & LYNX_KEY_HAS_NAME) {
    r->bytes8(&key->name);
    if (key->flags & LYNX_KEY_HAS_NAME_TYPE) key->nameType = r->u8();
  }
  if (key->flags & LYNX_KEY_HAS_FILTER) key->filter = r->u32();
  if (key->flags & LYNX_KEY_HAS_IDENTIFIER) key->identifier = static_cast<int32_t>(r->u32());
  if (key->flags & LYNX_KEY_HAS_OPAQUE) {
    key->opaqueDataFormat = r->u8();
    if (key->opaqueDataFormat == 0)
      key->opaque = XnlBuffer{0, nullptr};
    else
      r->bytes15(&key->opaque);
  }
  if (r->bad) return LYNX_RET_INCOMPLETE_DATA;
  return static_cast<int>(r->p - start);
}

int lynxDecodeBaseKey(XnlKey* key, const char* data, uint32_t length) {
  Reader r(data, data + length);
  return decodeBaseKey(key, &r);
}

// A key: its u15 length, then its bytes, stepped over by that length whatever
// the key decoder consumed.
static void readKey(Reader* r, XnlKey* key) {
  *key = XnlKey{};
  uint16_t len = r->u15();
  if (!r->has(len)) return;
  const char* end = r->end;
  // The key's fields are read within its own length.
  r->end = r->p + len;
  const char* after = r->end;
  decodeBaseKey(key, r);
  r->end = end;
  if (!r->bad) r->p = after;
}

// Sets the class's flags word and reads its fields; false for a class
// outside 1-7.
static bool readClassFields(Reader* r, XnlMsg* m, uint16_t flags) {
  switch (m->msgBase.mClass) {
    case LYNX_MC_REQUEST: {
      XnlRequestMsg& q = m->requestMsg;
      q.requestFlags = flags;
      if (flags & LYNX_REQUEST_HAS_PRIORITY) {
        q.priorityClass = r->u8();
        q.priorityCount = r->esc16();
      } else {
        q.priorityClass = 1;
        q.priorityCount = 1;
      }
      if (flags & LYNX_REQUEST_HAS_QOS)
        r->qos(&q.qos);
      else
        q.qos = XnlQos{};
      if (flags & LYNX_REQUEST_HAS_WORST_QOS)
        r->qos(&q.worstQos);
      else
        q.worstQos = XnlQos{};
      readKey(r, &q.requestKey);
      q.extendedHeader = XnlBuffer{0, nullptr};
      if (flags & LYNX_REQUEST_HAS_EXTENDED_HEADER) r->bytes8(&q.extendedHeader);
      break;
    }
    case LYNX_MC_REFRESH: {
      XnlRefreshMsg& f = m->refreshMsg;
      f.refreshFlags = flags;
      f.sequenceNo = (flags & LYNX_REFRESH_HAS_SEQUENCE_NO) ? r->u32() : 0;
      r->state(&f.state);
      r->bytes8(&f.groupId);
      f.permExp = XnlBuffer{0, nullptr};
      if (flags & LYNX_REFRESH_HAS_PERM_EXP) r->bytes15(&f.permExp);
      if (flags & LYNX_REFRESH_HAS_QOS)
        r->qos(&f.qos);
      else
        f.qos = XnlQos{};
      if (flags & LYNX_REFRESH_HAS_KEY)
        readKey(r, &f.refreshKey);
      else
        f.refreshKey = XnlKey{};
      f.extendedHeader = XnlBuffer{0, nullptr};
      if (flags & LYNX_REFRESH_HAS_EXTENDED_HEADER) r->bytes8(&f.extendedHeader);
      break;
    }
    case LYNX_MC_STATUS: {
      XnlStatusMsg& s = m->statusMsg;
      s.statusFlags = flags;
      if (flags & LYNX_STATUS_HAS_STATE) r->state(&s.state);
      s.groupId = XnlBuffer{0, nullptr};
      if (flags & LYNX_STATUS_HAS_GROUP_ID) r->bytes8(&s.groupId);
      s.permExp = XnlBuffer{0, nullptr};
      if (flags & LYNX_STATUS_HAS_PERM_EXP) r->bytes15(&s.permExp);
      if (flags & LYNX_STATUS_HAS_KEY)
        readKey(r, &s.statusKey);
      else
        s.statusKey = XnlKey{};
      s.extendedHeader = XnlBuffer{0, nullptr};
      if (flags & LYNX_STATUS_HAS_EXTENDED_HEADER) r->bytes8(&s.extendedHeader);
      break;
    }
    case LYNX_MC_UPDATE: {
      XnlUpdateMsg& u = m->updateMsg;
      u.updateFlags = flags;
      u.updateType = r->u8();
      u.sequenceNo = (flags & LYNX_UPDATE_HAS_SEQUENCE_NO) ? r->u32() : 0;
      if (flags & LYNX_UPDATE_HAS_CONFLATION) {
        u.conflationCount = r->u15();
        u.conflationTime = r->u16();
      }
      u.permExp = XnlBuffer{0, nullptr};
      if (flags & LYNX_UPDATE_HAS_PERM_EXP) r->bytes15(&u.permExp);
      if (flags & LYNX_UPDATE_HAS_KEY)
        readKey(r, &u.updateKey);
      else
        u.updateKey = XnlKey{};
      u.extendedHeader = XnlBuffer{0, nullptr};
      if (flags & LYNX_UPDATE_HAS_EXTENDED_HEADER) r->bytes8(&u.extendedHeader);
      break;
    }
    case LYNX_MC_CLOSE: {
      XnlCloseMsg& c = m->closeMsg;
      c.closeFlags = flags;
      c.extendedHeader = XnlBuffer{0, nullptr};
      if (flags & LYNX_CLOSE_HAS_EXTENDED_HEADER) r->bytes8(&c.extendedHeader);
      break;
    }
    case LYNX_MC_ACK: {
      XnlAckMsg& a = m->ackMsg;
      a.ackFlags = flags;
      a.ackId = r->u32();
      a.nakCode = 0;
      a.text = XnlBuffer{0, nullptr};
      if (flags & LYNX_ACK_HAS_NAK) {
        a.nakCode = r->u8();
        uint16_t n = r->esc16();
        // The text points just past its length even when it is empty.
        if (r->has(n)) {
          a.text = XnlBuffer{n, const_cast<char*>(r->p)};
          r->p += n;
        }
      }
      a.extendedHeader = XnlBuffer{0, nullptr};
      if (flags & LYNX_ACK_HAS_EXTENDED_HEADER) r->bytes8(&a.extendedHeader);
      break;
    }
    case LYNX_MC_GENERIC: {
      XnlGenericMsg& g = m->genericMsg;
      g.genericFlags = flags;
      g.sequenceNo = (flags & LYNX_GENERIC_HAS_SEQUENCE_NO) ? r->u32() : 0;
      g.secondarySequenceNo = (flags & LYNX_GENERIC_HAS_SECONDARY_SEQUENCE_NO) ? r->u32() : 0;
      g.permExp = XnlBuffer{0, nullptr};
      if (flags & LYNX_GENERIC_HAS_PERM_EXP) r->bytes15(&g.permExp);
      if (flags & LYNX_GENERIC_HAS_KEY)
        readKey(r, &g.genericKey);
      else
        g.genericKey = XnlKey{};
      g.extendedHeader = XnlBuffer{0, nullptr};
      if (flags & LYNX_GENERIC_HAS_EXTENDED_HEADER) r->bytes8(&g.extendedHeader);
      break;
    }
    default:
      return false;
  }
  return true;
}

int lynxDecodeMsgHeader(XnlMsg* m, const XnlBuffer* encoded) {
  const char* data = encoded->data;
  uint32_t len = data ? encoded->length : 0;
  // The fixed part up to the stream id; the class is tested before anything
  // past it is read.
  if (len < 8) return LYNX_RET_INCOMPLETE_DATA;
  uint32_t headerLen = loadBe16(data);
  if (2u + headerLen > len) return LYNX_RET_INCOMPLETE_DATA;
  m->msgBase.mClass = u8at(data + 2) & 0x1F;
  m->msgBase.mType = u8at(data + 3);
  m->msgBase.streamId = static_cast<int32_t>(loadBe32(data + 4));
  m->msgBase.msgBuffer = XnlBuffer{encoded->length, encoded->data};
  if (m->msgBase.mClass < LYNX_MC_REQUEST || m->msgBase.mClass > LYNX_MC_GENERIC)
    return LYNX_RET_FAILURE;
  // The stream's common message: an update whose one-byte flags announce no
  // optional field, with its format and type inside the header. It sets what
  // the reader below sets for it, straight from the bytes.
  constexpr uint8_t kUpdateFields = LYNX_UPDATE_HAS_EXTENDED_HEADER | LYNX_UPDATE_HAS_PERM_EXP |
                                    LYNX_UPDATE_HAS_KEY | LYNX_UPDATE_HAS_SEQUENCE_NO |
                                    LYNX_UPDATE_HAS_CONFLATION;
  if (m->msgBase.mClass == LYNX_MC_UPDATE && headerLen >= 9 &&
      (u8at(data + 8) & (0x80 | kUpdateFields)) == 0) {
    XnlUpdateMsg& u = m->updateMsg;
    u.updateFlags = u8at(data + 8);
    m->msgBase.dataFormat = u8at(data + 9);
    u.updateType = u8at(data + 10);
    u.sequenceNo = 0;
    u.permExp = XnlBuffer{0, nullptr};
    u.updateKey = XnlKey{};
    u.extendedHeader = XnlBuffer{0, nullptr};
    return static_cast<int>(2 + headerLen);
  }
  // Fields are read within the header; what lies behind the last known field
  // is skipped by the header length.
  Reader r(data + 8, data + 2 + headerLen);
  uint16_t flags = r.u15();
  uint8_t format = r.u8();
  if (r.bad) return LYNX_RET_INCOMPLETE_DATA;
  m->msgBase.dataFormat = format;
  readClassFields(&r, m, flags);
  if (r.bad) return LYNX_RET_INCOMPLETE_DATA;
  return static_cast<int>(2 + headerLen);
}

int lynxDecodeMsg(XnlMsg* m, const XnlBuffer* encoded) {
  int size = lynxDecodeMsgHeader(m, encoded);
  if (size < 0) return size == LYNX_RET_INCOMPLETE_DATA ? size : LYNX_RET_FAILURE;
  uint32_t bodyLen = encoded->length - static_cast<uint32_t>(size);
  m->msgBase.dataBody = XnlBuffer{bodyLen, bodyLen ? encoded->data + size : nullptr};
  return LYNX_RET_SUCCESS;
}

int lynxDecodeDataSection(XnlMsg* m, const XnlBuffer* payload) {
  m->msgBase.dataBody = *payload;
  return LYNX_RET_SUCCESS;
}

// ---------------------------------------------------------------------------
// Getters.

static uint32_t encodedLength(const XnlBuffer* b) { return b && b->data ? b->length : 0; }

uint8_t lynxGetMessageClass(const XnlBuffer* encoded) {
  if (encodedLength(encoded) < 3) return static_cast<uint8_t>(LYNX_RET_INCOMPLETE_DATA);
  return u8at(encoded->data + 2);
}

uint8_t lynxGetMessageType(const XnlBuffer* encoded) {
  if (encodedLength(encoded) < 4) return static_cast<uint8_t>(LYNX_RET_INCOMPLETE_DATA);
  return u8at(encoded->data + 3);
}

int32_t lynxGetStreamId(const XnlBuffer* encoded) { return lynxPeekStreamId(encoded); }

int lynxGetGroupId(const XnlBuffer* encoded) {
  if (encodedLength(encoded) < 10) return LYNX_RET_INVALID_ARGUMENT;
  return LYNX_RET_FAILURE;
}

// ---------------------------------------------------------------------------
// Extractors.

XnlKey* lynxExtractKey(XnlMsg* m) {
  ClassParts c;
  if (!classParts(m, &c)) return nullptr;
  switch (m->msgBase.mClass) {
    case LYNX_MC_UPDATE:
    case LYNX_MC_GENERIC:
      return carriedKey(c);
    default:
      return c.key;
  }
}

uint16_t* lynxExtractFlags(XnlMsg* m) {
  ClassParts c;
  return classParts(m, &c) ? c.flags : nullptr;
}

XnlBuffer* lynxExtractExtendedHeader(XnlMsg* m) {
  ClassParts c;
  return classParts(m, &c) ? c.extendedHeader : nullptr;
}

XnlState* lynxExtractState(XnlMsg* m) {
  ClassParts c;
  return classParts(m, &c) ? c.state : nullptr;
}

XnlBuffer* lynxExtractPermExp(XnlMsg* m) {
  ClassParts c;
  return classParts(m, &c) ? c.permExp : nullptr;
}

XnlBuffer* lynxExtractGroupId(XnlMsg* m) {
  ClassParts c;
  return classParts(m, &c) ? c.groupId : nullptr;
}

int lynxExtractSequenceNo(uint32_t* out, const XnlMsg* m) {
  switch (m->msgBase.mClass) {
    case LYNX_MC_REFRESH:
      *out = m->refreshMsg.sequenceNo;
      return LYNX_RET_SUCCESS;
    case LYNX_MC_UPDATE:
      *out = m->updateMsg.sequenceNo;
      return LYNX_RET_SUCCESS;
    case LYNX_MC_GENERIC:
      *out = m->genericMsg.sequenceNo;
      return LYNX_RET_SUCCESS;
    default:
      return LYNX_RET_FAILURE;
  }
}

int lynxExtractHeader(XnlBuffer* out, const XnlMsg* m) {
  const XnlBuffer& body = m->msgBase.dataBody;
  const XnlBuffer& all = m->msgBase.msgBuffer;
  if (body.data && body.length > 0)
    *out = XnlBuffer{static_cast<uint32_t>(body.data - all.data), all.data};
  else
    *out = all;
  return LYNX_RET_SUCCESS;
}

int lynxExtractDataSection(XnlBuffer* out, const XnlMsg* m) {
  const XnlBuffer& body = m->msgBase.dataBody;
  if (body.data && body.length > 0)
    *out = body;
  else
    *out = XnlBuffer{0, nullptr};
  return LYNX_RET_SUCCESS;
}
