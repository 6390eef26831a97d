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
#include <cstdlib>

#include "wire/messages/Impl/msgBytes.h"

using namespace xnlmsg_impl;

namespace {

constexpr size_t kMaskWords = 2 * sizeof(uint32_t);
static_assert(kMaskWords % alignof(XnlMsg) == 0 || alignof(XnlMsg) % kMaskWords == 0,
              "the record behind the mask words must stay aligned");

// The part slots of a message's class as a copy with a given mask sees
// them: those it takes, in copy order, with their sizes, and those it clears.
struct Parts {
  XnlBuffer* taken[9];
  size_t sizes[9];
  int k = 0;
  XnlBuffer* cleared[9];
  int m = 0;
  size_t bytes = 0;  // the sum of `sizes`

  // A part the copy takes when it is present and its bit is in the mask. A
  // text part of length 0 with data is NUL-terminated.
  void add(XnlBuffer* b, uint32_t bit, bool text, bool present, uint32_t mask) {
    if (!present || !(bit & mask)) {
      cleared[m++] = b;
      return;
    }
    const size_t size = !b->data ? 0 : text && b->length == 0 ? strlen(b->data) + 1 : b->length;
    taken[k] = b;
    sizes[k++] = size;
    bytes += size;
  }
};

// Every part slot of the class in copy order into `out`; false for a class
// outside 1-7. `c` gets the class's parts.
bool listParts(XnlMsg* m, uint32_t mask, Parts& out, ClassParts& c) {
  if (!classParts(m, &c)) return false;
  uint16_t flags = *c.flags;
  XnlKey* key = carriedKey(c);
  if (c.key) {
    out.add(&c.key->name, LYNX_COPY_KEY_NAME, true, key && (key->flags & LYNX_KEY_HAS_NAME), mask);
    out.add(&c.key->opaque, LYNX_COPY_KEY_OPAQUE, false,
            key && (key->flags & LYNX_KEY_HAS_OPAQUE), mask);
  }
  out.add(c.extendedHeader, LYNX_COPY_EXTENDED_HEADER, false, (flags & 0x01) != 0, mask);
  out.add(&m->msgBase.dataBody, LYNX_COPY_DATA_BODY, false, m->msgBase.dataBody.length != 0,
          mask);
  out.add(&m->msgBase.msgBuffer, LYNX_COPY_MSG_BUFFER, false, m->msgBase.msgBuffer.length != 0,
          mask);
  if (c.state)
    out.add(&c.state->text, LYNX_COPY_STATE_TEXT, true, c.stateFlag == 0 || (flags & c.stateFlag),
            mask);
  if (c.permExp) out.add(c.permExp, LYNX_COPY_PERM_EXP, false, (flags & c.permFlag) != 0, mask);
  if (c.groupId)
    out.add(c.groupId, LYNX_COPY_GROUP_ID, false, c.groupFlag == 0 || (flags & c.groupFlag),
            mask);
  if (c.nakText)
    out.add(c.nakText, LYNX_COPY_NAK_TEXT, false, (flags & LYNX_ACK_HAS_NAK) != 0, mask);
  return true;
}

// Whether [p, p + n) and [start, end) share a byte.
bool overlaps(const void* p, size_t n, const char* start, const char* end) {
  const char* c = static_cast<const char*>(p);
  return c != nullptr && n != 0 && c < end && c + n > start;
}

// The same slot of `to` as `slot` is of `from` (a slot inside the record).
template <typename T>
T* sameSlot(T* slot, const XnlMsg* from, XnlMsg* to) {
  if (slot == nullptr) return nullptr;
  const char* f = reinterpret_cast<const char*>(from);
  return reinterpret_cast<T*>(reinterpret_cast<char*>(to) +
                              (reinterpret_cast<const char*>(slot) - f));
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
  if (buffer) buffer->length = static_cast<uint32_t>(total);
  return copy;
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
