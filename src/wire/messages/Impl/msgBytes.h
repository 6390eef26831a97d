// Private helpers of the message codec: a bounded reader over encoded bytes,
// the class table (where each class keeps its flags, key and parts) and the
// header writer shared by the encoder and the re-encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/Data/Impl/xnlBytes.h"
#include "wire/messages/xnlMsg.h"

namespace xnlmsg_impl {

using xnl_impl::loadBe16;
using xnl_impl::loadBe32;
using xnl_impl::storeBe16;
using xnl_impl::storeBe32;
using xnl_impl::u8at;

// Reads fields from [p, end). The first read that would pass `end` sets `bad`
// and every later read returns zeros, so a caller tests once at the end.
struct Reader {
  const char* p;
  const char* end;
  bool bad = false;

  Reader(const char* b, const char* e) : p(b), end(e) {
    if (e < b) {
      end = b;
      bad = true;
    }
  }
  bool has(size_t n) {
    if (bad || static_cast<size_t>(end - p) < n) {
      bad = true;
      return false;
    }
    return true;
  }
  uint8_t u8() {
    if (!has(1)) return 0;
    return u8at(p++);
  }
  uint16_t u16() {
    if (!has(2)) return 0;
    uint16_t v = loadBe16(p);
    p += 2;
    return v;
  }
  uint32_t u32() {
    if (!has(4)) return 0;
    uint32_t v = loadBe32(p);
    p += 4;
    return v;
  }
  // Short length: one byte below 0x80, else two, masked to 15 bits.
  uint16_t u15() {
    uint8_t b = u8();
    if (!(b & 0x80)) return b;
    return static_cast<uint16_t>((b & 0x7F) << 8 | u8());
  }
  // Escaped u16: 0xFE or 0xFF then a u16, else the byte itself.
  uint16_t esc16() {
    uint8_t b = u8();
    if (b < 0xFE) return b;
    return u16();
  }
  // `n` bytes as a span (data null when n is 0).
  void span(XnlBuffer* out, uint32_t n) {
    if (!has(n)) {
      *out = XnlBuffer{0, nullptr};
      return;
    }
    *out = XnlBuffer{n, n ? const_cast<char*>(p) : nullptr};
    p += n;
  }
  void bytes8(XnlBuffer* out) { span(out, u8()); }
  void bytes15(XnlBuffer* out) {
    uint16_t n = u15();
    span(out, n);
  }
  void qos(XnlQos* q) {
    uint8_t b = u8();
    *q = XnlQos{};
    q->timeliness = static_cast<uint8_t>(b >> 5);
    q->rate = static_cast<uint8_t>((b >> 1) & 0x0F);
    q->dynamic = b & 1;
    if (q->timeliness > 2) q->timeInfo = u16();
    if (q->rate > 2) q->rateInfo = u16();
  }
  void state(XnlState* s) {
    uint8_t b = u8();
    s->streamState = static_cast<uint8_t>(b >> 3);
    s->dataState = static_cast<uint8_t>(b & 0x07);
    s->code = u8();
    bytes15(&s->text);
  }
};

// Where a class keeps what the generic code needs. Null members: the class has
// no such part.
struct ClassParts {
  uint16_t* flags;
  XnlKey* key;       // the class's key field (whatever its has-key flag)
  uint16_t keyFlag;  // 0: the key is always carried (request)
  XnlBuffer* extendedHeader;
  XnlState* state;
  uint16_t stateFlag;  // 0: always present
  XnlBuffer* permExp;
  uint16_t permFlag;
  XnlBuffer* groupId;
  uint16_t groupFlag;  // 0: always present
  XnlBuffer* nakText;
};

// False for a class outside 1-7. Inline: the copy's walk and the extractors
// call it on the read path.
inline bool classParts(XnlMsg* m, ClassParts* c) {
  *c = ClassParts{};
  switch (m->msgBase.mClass) {
    case LYNX_MC_REQUEST:
      c->flags = &m->requestMsg.requestFlags;
      c->key = &m->requestMsg.requestKey;
      c->extendedHeader = &m->requestMsg.extendedHeader;
      return true;
    case LYNX_MC_REFRESH:
      c->flags = &m->refreshMsg.refreshFlags;
      c->key = &m->refreshMsg.refreshKey;
      c->keyFlag = LYNX_REFRESH_HAS_KEY;
      c->extendedHeader = &m->refreshMsg.extendedHeader;
      c->state = &m->refreshMsg.state;
      c->permExp = &m->refreshMsg.permExp;
      c->permFlag = LYNX_REFRESH_HAS_PERM_EXP;
      c->groupId = &m->refreshMsg.groupId;
      return true;
    case LYNX_MC_STATUS:
      c->flags = &m->statusMsg.statusFlags;
      c->key = &m->statusMsg.statusKey;
      c->keyFlag = LYNX_STATUS_HAS_KEY;
      c->extendedHeader = &m->statusMsg.extendedHeader;
      c->state = &m->statusMsg.state;
      c->stateFlag = LYNX_STATUS_HAS_STATE;
      c->permExp = &m->statusMsg.permExp;
      c->permFlag = LYNX_STATUS_HAS_PERM_EXP;
      c->groupId = &m->statusMsg.groupId;
      c->groupFlag = LYNX_STATUS_HAS_GROUP_ID;
      return true;
    case LYNX_MC_UPDATE:
      c->flags = &m->updateMsg.updateFlags;
      c->key = &m->updateMsg.updateKey;
      c->keyFlag = LYNX_UPDATE_HAS_KEY;
      c->extendedHeader = &m->updateMsg.extendedHeader;
      c->permExp = &m->updateMsg.permExp;
      c->permFlag = LYNX_UPDATE_HAS_PERM_EXP;
      return true;
    case LYNX_MC_CLOSE:
      c->flags = &m->closeMsg.closeFlags;
      c->extendedHeader = &m->closeMsg.extendedHeader;
      return true;
    case LYNX_MC_ACK:
      c->flags = &m->ackMsg.ackFlags;
      c->extendedHeader = &m->ackMsg.extendedHeader;
      c->nakText = &m->ackMsg.text;
      return true;
    case LYNX_MC_GENERIC:
      c->flags = &m->genericMsg.genericFlags;
      c->key = &m->genericMsg.genericKey;
      c->keyFlag = LYNX_GENERIC_HAS_KEY;
      c->extendedHeader = &m->genericMsg.extendedHeader;
      c->permExp = &m->genericMsg.permExp;
      c->permFlag = LYNX_GENERIC_HAS_PERM_EXP;
      return true;
    default:
      return false;
  }
}
inline bool classParts(const XnlMsg* msg, ClassParts* out) {
  return classParts(const_cast<XnlMsg*>(msg), out);
}
// The key the class carries now, or null.
inline XnlKey* carriedKey(const ClassParts& c) {
  if (!c.key) return nullptr;
  if (c.keyFlag == 0 || (*c.flags & c.keyFlag)) return c.key;
  return nullptr;
}

// The header writer from the class byte on. With `reEncode` set the key
// attributes are converted from the message's version to the iterator's.
int encodeHeader(XnlEncIterator* it, const XnlMsg* msg, uint16_t* keyLeft, uint8_t* extLeft,
                 bool reEncode);

}  // namespace xnlmsg_impl
