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

struct Part {
  XnlBuffer* buf;
  uint32_t bit;
  bool text;  // length 0 with data: a NUL-terminated text
  bool present;
};

// Every part slot of the class in copy order; returns the count. `c` gets
// the class's parts.
int listParts(XnlMsg* m, Part out[9], ClassParts& c) {
  if (!classParts(m, &c)) return -1;
  uint16_t flags = *c.flags;
  XnlKey* key = carriedKey(c);
  int n = 0;
  if (c.key) {
    out[n++] = {&c.key->name, LYNX_COPY_KEY_NAME, true, key && (key->flags & LYNX_KEY_HAS_NAME)};
    out[n++] = {&c.key->opaque, LYNX_COPY_KEY_OPAQUE, false,
                key && (key->flags & LYNX_KEY_HAS_OPAQUE)};
  }
  out[n++] = {c.extendedHeader, LYNX_COPY_EXTENDED_HEADER, false, (flags & 0x01) != 0};
  out[n++] = {&m->msgBase.dataBody, LYNX_COPY_DATA_BODY, false, m->msgBase.dataBody.length != 0};
  out[n++] = {&m->msgBase.msgBuffer, LYNX_COPY_MSG_BUFFER, false, m->msgBase.msgBuffer.length != 0};
  if (c.state)
    out[n++] = {&c.state->text, LYNX_COPY_STATE_TEXT, true,
                c.stateFlag == 0 || (flags & c.stateFlag)};
  if (c.permExp) out[n++] = {c.permExp, LYNX_COPY_PERM_EXP, false, (flags & c.permFlag) != 0};
  if (c.groupId)
    out[n++] = {c.groupId, LYNX_COPY_GROUP_ID, false, c.groupFlag == 0 || (flags & c.groupFlag)};
  if (c.nakText) out[n++] = {c.nakText, LYNX_COPY_NAK_TEXT, false, (flags & LYNX_ACK_HAS_NAK) != 0};
  return n;
}

size_t partSize(const Part& p) {
  const XnlBuffer& b = *p.buf;
  if (!b.data) return 0;
  if (p.text && b.length == 0) return strlen(b.data) + 1;
  return b.length;
}

bool copied(const Part& p, uint32_t mask) { return p.present && (p.bit & mask); }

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
  Part parts[9];
  ClassParts c;
  int n = listParts(const_cast<XnlMsg*>(msg), parts, c);
  if (n < 0) return 0;
  size_t total = sizeof(XnlMsg);
  for (int i = 0; i < n; ++i)
    if (copied(parts[i], copyMask)) total += partSize(parts[i]);
  return static_cast<int>(total);
}

XnlMsg* lynxCopyMsg(const XnlMsg* msg, uint32_t copyMask, uint32_t keyFilterMask,
                    XnlBuffer* buffer) {
  // One walk of the source's parts serves both the size and the copy: every
  // part slot lies inside the record, so the copy's slot of a part is at the
  // same offset in the copied record. Only the parts the copy takes are
  // sized, checked and copied; the slots of the others are cleared.
  Part parts[9];
  ClassParts from;
  int n = listParts(const_cast<XnlMsg*>(msg), parts, from);
  if (n < 0) return nullptr;
  const XnlBuffer* taken[9];
  size_t sizes[9];
  int k = 0;
  uint32_t left = 0;  // bit i: parts[i] stays out of the copy
  size_t total = sizeof(XnlMsg);
  for (int i = 0; i < n; ++i) {
    if (!copied(parts[i], copyMask)) {
      left |= 1u << i;
      continue;
    }
    sizes[k] = partSize(parts[i]);
    total += sizes[k];
    taken[k++] = parts[i].buf;
  }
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
    for (int j = 0; j < k; ++j)
      if (overlaps(taken[j]->data, sizes[j], start, end)) return nullptr;
    copy = reinterpret_cast<XnlMsg*>(buffer->data);
  }
  memcpy(static_cast<void*>(copy), msg, sizeof(XnlMsg));

  const char* source = reinterpret_cast<const char*>(msg);
  char* target = reinterpret_cast<char*>(copy);
  auto slotOf = [&](const XnlBuffer* part) -> XnlBuffer& {
    return *reinterpret_cast<XnlBuffer*>(target + (reinterpret_cast<const char*>(part) - source));
  };
  // Nothing of the copy may point back into the source.
  for (int i = 0; left != 0; ++i, left >>= 1)
    if (left & 1u) slotOf(parts[i].buf) = XnlBuffer{0, nullptr};
  char* pos = target + sizeof(XnlMsg);
  for (int j = 0; j < k; ++j) {
    XnlBuffer& b = slotOf(taken[j]);
    const size_t size = sizes[j];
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
