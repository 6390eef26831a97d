// Deep copies of a message record and their size.
//
// A copy in new memory is one malloc block:
//
//   +-----------+-----------+----------------+---------------------------+
//   | copy mask | 0 (u32)   | XnlMsg record  | copied parts, back to back |
//   +-----------+-----------+----------------+---------------------------+
//                           ^ handle given to the caller
//
// A copy in a caller's buffer is the record and the parts without the two
// words. Size and copy walk the same part list, so lynxSizeOfMsg is exactly
// the bytes a copy into a caller's buffer uses.
//
// A compact copy (lynxCopyMsgCompact) lays each byte of the source once:
//
//   +----------------+-----------+---------------------------------------+
//   | XnlMsg record  | msgBuffer | parts outside msgBuffer, back to back |
//   +----------------+-----------+---------------------------------------+
//
// A part lying wholly inside msgBuffer (a decoded message's payload, key
// name, extended header...) points at the same offset of msgBuffer's copy, as
// it pointed into the source's, so the copy takes at most lynxSizeOfMsg
// bytes.
#include <cstdlib>

#include "wire/messages/Impl/msgBytes.h"

using namespace xnlmsg_impl;

namespace {

constexpr size_t kMaskWords = 2 * sizeof(uint32_t);
static_assert(kMaskWords % alignof(XnlMsg) == 0 || alignof(XnlMsg) % kMaskWords == 0,
              "the record behind the mask words must stay aligned");

// The bytes a copy lays for a part. A text part of length 0 with data is
// NUL-terminated.
size_t partSize(const XnlBuffer& b, bool text) {
  return !b.data ? 0 : text && b.length == 0 ? strlen(b.data) + 1 : b.length;
}

// Calls visit(slot, bit, text, present) for every part slot of the class in
// copy order, the whole message's bytes (msgBuffer) included.
template <typename Visit>
void forEachPart(XnlMsg* m, const ClassParts& c, Visit&& visit) {
  const uint16_t flags = *c.flags;
  const XnlKey* key = carriedKey(c);
  if (c.key) {
    visit(&c.key->name, LYNX_COPY_KEY_NAME, true, key && (key->flags & LYNX_KEY_HAS_NAME));
    visit(&c.key->opaque, LYNX_COPY_KEY_OPAQUE, false, key && (key->flags & LYNX_KEY_HAS_OPAQUE));
  }
  visit(c.extendedHeader, LYNX_COPY_EXTENDED_HEADER, false, (flags & 0x01) != 0);
  visit(&m->msgBase.dataBody, LYNX_COPY_DATA_BODY, false, m->msgBase.dataBody.length != 0);
  visit(&m->msgBase.msgBuffer, LYNX_COPY_MSG_BUFFER, false, m->msgBase.msgBuffer.length != 0);
  if (c.state)
    visit(&c.state->text, LYNX_COPY_STATE_TEXT, true, c.stateFlag == 0 || (flags & c.stateFlag));
  if (c.permExp) visit(c.permExp, LYNX_COPY_PERM_EXP, false, (flags & c.permFlag) != 0);
  if (c.groupId)
    visit(c.groupId, LYNX_COPY_GROUP_ID, false, c.groupFlag == 0 || (flags & c.groupFlag));
  if (c.nakText) visit(c.nakText, LYNX_COPY_NAK_TEXT, false, (flags & LYNX_ACK_HAS_NAK) != 0);
}

// The part slots of a message's class as a copy with a given mask sees
// them: those it takes, in copy order, with their sizes, and those it clears.
struct Parts {
  XnlBuffer* taken[9];
  size_t sizes[9];
  int k = 0;
  XnlBuffer* cleared[9];
  int m = 0;
  size_t bytes = 0;  // the sum of `sizes`

  // A part the copy takes when it is present and its bit is in the mask.
  void add(XnlBuffer* b, uint32_t bit, bool text, bool present, uint32_t mask) {
    if (!present || !(bit & mask)) {
      cleared[m++] = b;
      return;
    }
    const size_t size = partSize(*b, text);
    taken[k] = b;
    sizes[k++] = size;
    bytes += size;
  }
};

// Every part slot of the class in copy order into `out`; false for a class
// outside 1-7. `c` gets the class's parts.
bool listParts(XnlMsg* m, uint32_t mask, Parts& out, ClassParts& c) {
  if (!classParts(m, &c)) return false;
  forEachPart(m, c, [&](XnlBuffer* b, uint32_t bit, bool text, bool present) {
    out.add(b, bit, text, present, mask);
  });
  return true;
}

// Whether [p, p + n) and [start, end) share a byte.
bool overlaps(const void* p, size_t n, const char* start, const char* end) {
  const char* c = static_cast<const char*>(p);
  return c != nullptr && n != 0 && c < end && c + n > start;
}

// Whether `size` bytes (at least one) at `d` lie wholly inside the
// `wholeSize` bytes at `whole`; a part that does shares msgBuffer's copy.
bool liesWithin(const void* d, size_t size, const void* whole, size_t wholeSize) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(d), w = reinterpret_cast<uintptr_t>(whole);
  return size != 0 && size <= wholeSize && p >= w && p - w <= wholeSize - size;
}

// The same slot of `to` as `slot` is of `from` (a slot inside the record).
template <typename T>
T* sameSlot(T* slot, const XnlMsg* from, XnlMsg* to) {
  if (slot == nullptr) return nullptr;
  const char* f = reinterpret_cast<const char*>(from);
  return reinterpret_cast<T*>(reinterpret_cast<char*>(to) +
                              (reinterpret_cast<const char*>(slot) - f));
}

// In `copy` (a copy of `msg`, whose parts are `from`): the presence flags of
// parts the mask left out are cleared and the key filter is applied.
inline void leaveOut(const XnlMsg* msg, const ClassParts& from, XnlMsg* copy, uint32_t copyMask,
                     uint32_t keyFilterMask) {
  // A copy that takes every part the flags tell of, with no key filter, has
  // its flags as they were.
  constexpr uint32_t kFlaggedParts = LYNX_COPY_EXTENDED_HEADER | LYNX_COPY_PERM_EXP |
                                     LYNX_COPY_GROUP_ID | LYNX_COPY_KEY_OPAQUE |
                                     LYNX_COPY_KEY_NAME;
  if (keyFilterMask != 0 || (copyMask & kFlaggedParts) != kFlaggedParts) {
    // The copy's parts are the source's slots at the same offsets.
    ClassParts c = from;
    c.flags = sameSlot(from.flags, msg, copy);
    c.key = sameSlot(from.key, msg, copy);
    c.permExp = sameSlot(from.permExp, msg, copy);
    XnlKey* key = carriedKey(c);
    if (keyFilterMask != 0 && key) key->filter &= keyFilterMask;
    if (!(copyMask & LYNX_COPY_EXTENDED_HEADER)) *c.flags &= ~0x01;
    if (!(copyMask & LYNX_COPY_PERM_EXP) && c.permExp) *c.flags &= ~c.permFlag;
    if (!(copyMask & LYNX_COPY_GROUP_ID) && c.groupFlag) *c.flags &= ~c.groupFlag;
    if (key) {
      if (!(copyMask & LYNX_COPY_KEY_OPAQUE)) key->flags &= ~LYNX_KEY_HAS_OPAQUE;
      if (!(copyMask & LYNX_COPY_KEY_NAME)) key->flags &= ~LYNX_KEY_HAS_NAME;
    }
  }
}

// A received update copied whole: every part it carries lies inside its
// msgBuffer, as the decoder leaves them. Its compact copy is the record and
// msgBuffer, each part pointing at its offset in msgBuffer's copy and the
// slots of absent parts cleared; exactly what the walk in lynxCopyMsgCompact
// makes of it, without the walk. False when the message is not such an update
// (the walk copies it); else true, with *out the copy or null where the walk
// refuses it too (the buffer is short or holds bytes the copy reads).
bool copyUpdateWithinWhole(const XnlMsg* msg, uint32_t copyMask, XnlBuffer* buffer,
                           XnlMsg** out) {
  constexpr uint32_t kUpdateParts = LYNX_COPY_KEY_NAME | LYNX_COPY_KEY_OPAQUE |
                                    LYNX_COPY_EXTENDED_HEADER | LYNX_COPY_DATA_BODY |
                                    LYNX_COPY_MSG_BUFFER | LYNX_COPY_PERM_EXP;
  if (msg->msgBase.mClass != LYNX_MC_UPDATE || (copyMask & kUpdateParts) != kUpdateParts)
    return false;
  const XnlUpdateMsg& u = msg->updateMsg;
  const XnlBuffer& all = u.msgBase.msgBuffer;
  if (all.length == 0 || all.data == nullptr) return false;
  const uint16_t flags = u.updateFlags;
  const uint16_t keyFlags = (flags & LYNX_UPDATE_HAS_KEY) ? u.updateKey.flags : 0;
  const bool hasName = (keyFlags & LYNX_KEY_HAS_NAME) != 0;
  const bool hasOpaque = (keyFlags & LYNX_KEY_HAS_OPAQUE) != 0;
  const bool hasHeader = (flags & LYNX_UPDATE_HAS_EXTENDED_HEADER) != 0;
  const bool hasBody = u.msgBase.dataBody.length != 0;
  const bool hasPermExp = (flags & LYNX_UPDATE_HAS_PERM_EXP) != 0;
  const uintptr_t whole = reinterpret_cast<uintptr_t>(all.data);
  // A part carried must have bytes, all of them inside msgBuffer.
  auto within = [&all](const XnlBuffer& b) {
    return liesWithin(b.data, b.length, all.data, all.length);
  };
  if ((hasName && !within(u.updateKey.name)) || (hasOpaque && !within(u.updateKey.opaque)) ||
      (hasHeader && !within(u.extendedHeader)) || (hasBody && !within(u.msgBase.dataBody)) ||
      (hasPermExp && !within(u.permExp)))
    return false;

  *out = nullptr;
  char* const start = buffer->data;
  const char* const end = start + buffer->length;
  const size_t total = sizeof(XnlMsg) + all.length;
  if (total > buffer->length || overlaps(msg, sizeof(XnlMsg), start, end) ||
      overlaps(all.data, all.length, start, end))
    return true;
  XnlMsg* copy = reinterpret_cast<XnlMsg*>(start);
  memcpy(static_cast<void*>(copy), msg, sizeof(XnlMsg));
  char* const pos = start + sizeof(XnlMsg);
  memcpy(pos, all.data, all.length);
  XnlUpdateMsg& c = copy->updateMsg;
  c.msgBase.msgBuffer.data = pos;
  auto place = [pos, whole](XnlBuffer& b, bool carried) {
    if (carried)
      b.data = pos + (reinterpret_cast<uintptr_t>(b.data) - whole);
    else
      b = XnlBuffer{0, nullptr};
  };
  place(c.updateKey.name, hasName);
  place(c.updateKey.opaque, hasOpaque);
  place(c.extendedHeader, hasHeader);
  place(c.msgBase.dataBody, hasBody);
  place(c.permExp, hasPermExp);
  buffer->length = static_cast<uint32_t>(total);
  *out = copy;
  return true;
}

}  // namespace

int lynxSizeOfMsg(const XnlMsg* msg, uint32_t copyMask) {
  Parts parts;
  ClassParts c;
  if (!listParts(const_cast<XnlMsg*>(msg), copyMask, parts, c)) return 0;
  return static_cast<int>(sizeof(XnlMsg) + parts.bytes);
}

XnlMsg* lynxCopyMsg(const XnlMsg* msg, uint32_t copyMask, uint32_t keyFilterMask,
                    XnlBuffer* buffer) {
  // One walk of the source's parts serves both the size and the copy: every
  // part slot lies inside the record, so the copy's slot of a part is at the
  // same offset in the copied record. Only the parts the copy takes are
  // sized, checked and copied; the slots of the others are cleared.
  Parts parts;
  ClassParts from;
  if (!listParts(const_cast<XnlMsg*>(msg), copyMask, parts, from)) return nullptr;
  const size_t total = sizeof(XnlMsg) + parts.bytes;
  char* block = nullptr;
  XnlMsg* copy;
  if (!buffer) {
    block = static_cast<char*>(malloc(kMaskWords + total));
    if (!block) return nullptr;
    uint32_t words[2] = {copyMask, 0};
    memcpy(block, words, sizeof words);
    copy = reinterpret_cast<XnlMsg*>(block + kMaskWords);
  } else {
    // The whole copy must fit, and the record needs its alignment.
    if (!buffer->data || buffer->length < total ||
        reinterpret_cast<uintptr_t>(buffer->data) % alignof(XnlMsg) != 0)
      return nullptr;
    // Nothing the copy reads may lie where it writes.
    const char* start = buffer->data;
    const char* end = start + total;
    if (overlaps(msg, sizeof(XnlMsg), start, end)) return nullptr;
    for (int j = 0; j < parts.k; ++j)
      if (overlaps(parts.taken[j]->data, parts.sizes[j], start, end)) return nullptr;
    copy = reinterpret_cast<XnlMsg*>(buffer->data);
  }
  memcpy(static_cast<void*>(copy), msg, sizeof(XnlMsg));

  const char* source = reinterpret_cast<const char*>(msg);
  char* target = reinterpret_cast<char*>(copy);
  auto slotOf = [&](const XnlBuffer* part) -> XnlBuffer& {
    return *reinterpret_cast<XnlBuffer*>(target + (reinterpret_cast<const char*>(part) - source));
  };
  // Nothing of the copy may point back into the source.
  for (int j = 0; j < parts.m; ++j) slotOf(parts.cleared[j]) = XnlBuffer{0, nullptr};
  char* pos = target + sizeof(XnlMsg);
  for (int j = 0; j < parts.k; ++j) {
    XnlBuffer& b = slotOf(parts.taken[j]);
    const size_t size = parts.sizes[j];
    if (size) memcpy(pos, b.data, size);
    b.data = size ? pos : nullptr;
    pos += size;
  }

  leaveOut(msg, from, copy, copyMask, keyFilterMask);
  if (buffer) buffer->length = static_cast<uint32_t>(total);
  return copy;
}

namespace {

// The compact copy of any message, by a walk over its class's parts; the
// buffer is checked for room, alignment and overlap here. Kept out of line
// so that the update's path in lynxCopyMsgCompact saves no more registers
// than it uses.
__attribute__((noinline)) XnlMsg* copyByWalk(const XnlMsg* msg, uint32_t copyMask,
                                             XnlBuffer* buffer) {
  ClassParts from;
  if (!classParts(msg, &from)) return nullptr;
  XnlMsg* m = const_cast<XnlMsg*>(msg);
  char* const start = buffer->data;
  const char* const end = start + buffer->length;
  const char* const source = reinterpret_cast<const char*>(msg);
  // The whole message's bytes, when the copy lays them: the parts inside
  // them are laid with them.
  const XnlBuffer& all = msg->msgBase.msgBuffer;
  const bool takesWhole = (copyMask & LYNX_COPY_MSG_BUFFER) && all.length != 0 && all.data;
  const uintptr_t whole = takesWhole ? reinterpret_cast<uintptr_t>(all.data) : 0;
  const size_t wholeSize = takesWhole ? all.length : 0;

  // One walk sorts the part slots, by their offsets in the record, into those
  // the copy clears, those it points into msgBuffer's copy, and those it lays
  // after it; and checks, against the whole buffer, that nothing the copy
  // reads lies where it may write. Nothing is written before that.
  static_assert(sizeof(XnlMsg) <= 255, "a slot's offset in the record fits a byte");
  uint8_t cleared[9], shared[9], laid[9];
  uint32_t laidSize[9];
  int nc = 0, ns = 0, nl = 0;
  size_t total = sizeof(XnlMsg) + wholeSize;
  bool readsBuffer =
      overlaps(msg, sizeof(XnlMsg), start, end) || overlaps(all.data, wholeSize, start, end);
  forEachPart(m, from, [&](XnlBuffer* b, uint32_t bit, bool text, bool present) {
    const uint8_t at = static_cast<uint8_t>(reinterpret_cast<const char*>(b) - source);
    if (!present || !(bit & copyMask)) {
      // A slot already empty (as a decoder leaves an absent part) is empty
      // in the record's copy too.
      if (b->data != nullptr || b->length != 0) cleared[nc++] = at;
      return;
    }
    if (b == &m->msgBase.msgBuffer) return;
    const size_t size = partSize(*b, text);
    if (takesWhole && liesWithin(b->data, size, all.data, wholeSize)) {
      shared[ns++] = at;
      return;
    }
    laid[nl] = at;
    laidSize[nl++] = static_cast<uint32_t>(size);
    total += size;
    readsBuffer = readsBuffer || overlaps(b->data, size, start, end);
  });
  if (readsBuffer || total > buffer->length) return nullptr;

  XnlMsg* copy = reinterpret_cast<XnlMsg*>(start);
  memcpy(static_cast<void*>(copy), msg, sizeof(XnlMsg));
  // The copy's slots hold the source's spans until they are set here.
  auto slot = [start](uint8_t at) -> XnlBuffer& { return *reinterpret_cast<XnlBuffer*>(start + at); };
  // Nothing of the copy may point back into the source.
  for (int j = 0; j < nc; ++j) slot(cleared[j]) = XnlBuffer{0, nullptr};
  char* pos = start + sizeof(XnlMsg);
  if (takesWhole) {
    memcpy(pos, all.data, wholeSize);
    copy->msgBase.msgBuffer.data = pos;
    for (int j = 0; j < ns; ++j) {
      XnlBuffer& b = slot(shared[j]);
      b.data = pos + (reinterpret_cast<uintptr_t>(b.data) - whole);
    }
    pos += wholeSize;
  }
  for (int j = 0; j < nl; ++j) {
    XnlBuffer& b = slot(laid[j]);
    const size_t size = laidSize[j];
    if (size) memcpy(pos, b.data, size);
    b.data = size ? pos : nullptr;
    pos += size;
  }
  leaveOut(msg, from, copy, copyMask, 0);
  buffer->length = static_cast<uint32_t>(total);
  return copy;
}

}  // namespace

XnlMsg* lynxCopyMsgCompact(const XnlMsg* msg, uint32_t copyMask, XnlBuffer* buffer) {
  if (!buffer || !buffer->data || reinterpret_cast<uintptr_t>(buffer->data) % alignof(XnlMsg) != 0)
    return nullptr;
  XnlMsg* update;
  if (copyUpdateWithinWhole(msg, copyMask, buffer, &update)) return update;
  return copyByWalk(msg, copyMask, buffer);
}

void lynxReleaseCopiedMsg(XnlMsg* copy) {
  if (!copy) return;
  char* block = reinterpret_cast<char*>(copy) - kMaskWords;
  uint32_t mask;
  memcpy(&mask, block, sizeof mask);
  // Parts left out of the mask may have been given memory of their own.
  auto release = [](XnlBuffer* b, bool onlyWithLength) {
    if (!b || !b->data || (onlyWithLength && b->length == 0)) return;
    free(b->data);
    *b = XnlBuffer{0, nullptr};
  };
  if (!(mask & LYNX_COPY_STATE_TEXT)) {
    if (XnlState* s = lynxExtractState(copy)) release(&s->text, false);
  }
  if (!(mask & LYNX_COPY_PERM_EXP)) release(lynxExtractPermExp(copy), true);
  if (!(mask & LYNX_COPY_GROUP_ID)) release(lynxExtractGroupId(copy), true);
  if (!(mask & LYNX_COPY_NAK_TEXT) && copy->msgBase.mClass == LYNX_MC_ACK)
    release(&copy->ackMsg.text, false);
  if (!(mask & LYNX_COPY_KEY_NAME) || !(mask & LYNX_COPY_KEY_OPAQUE)) {
    if (XnlKey* key = lynxExtractKey(copy)) {
      if (!(mask & LYNX_COPY_KEY_NAME)) release(&key->name, false);
      if (!(mask & LYNX_COPY_KEY_OPAQUE)) release(&key->opaque, false);
    }
  }
  if (!(mask & LYNX_COPY_EXTENDED_HEADER)) release(lynxExtractExtendedHeader(copy), false);
  if (!(mask & LYNX_COPY_DATA_BODY)) release(&copy->msgBase.dataBody, false);
  if (!(mask & LYNX_COPY_MSG_BUFFER)) release(&copy->msgBase.msgBuffer, false);
  free(block);
}

int lynxCopyKey(XnlKey* dest, const XnlKey* src) {
  // The destination spans' lengths are the room of the caller's storage.
  bool nameInto = src->name.length != 0 && dest->name.data && src->name.data;
  bool opaqueInto = src->opaque.length != 0 && dest->opaque.data && src->opaque.data;
  if ((nameInto && src->name.length > dest->name.length) ||
      (opaqueInto && src->opaque.length > dest->opaque.length))
    return LYNX_RET_BUFFER_TOO_SMALL;
  dest->flags = src->flags;
  dest->nameType = src->nameType;
  dest->name.length = src->name.length;
  if (nameInto)
    memcpy(dest->name.data, src->name.data, src->name.length);
  else
    dest->name.data = nullptr;
  dest->serviceId = src->serviceId;
  dest->filter = src->filter;
  dest->identifier = src->identifier;
  dest->opaqueDataFormat = src->opaqueDataFormat;
  dest->opaque.length = src->opaque.length;
  if (opaqueInto)
    memcpy(dest->opaque.data, src->opaque.data, src->opaque.length);
  else
    dest->opaque.data = nullptr;
  return LYNX_RET_SUCCESS;
}
