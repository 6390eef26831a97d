// Private helpers shared by the container encoders and decoders.
#pragma once

#include "wire/Data/Impl/xnlWrite.h"

namespace xnl_impl {

inline void encSetup(XnlEncIterator* it, XnlBuffer* buffer, uint8_t containerType,
                     void* container) {
  it->buffer = buffer;
  it->curPos = buffer->data;
  it->endPos = buffer->data + buffer->length;
  it->countPos = nullptr;
  it->entryStart = nullptr;
  it->entryCount = 0;
  it->state = LYNX_ES_HEADER;
  it->containerType = containerType;
  it->containerMark = XnlLengthMark{nullptr, 0};
  it->entryMark = XnlLengthMark{nullptr, 0};
  it->container = container;
}

inline int headerFail(XnlEncIterator* it, int rc) {
  it->state = LYNX_ES_COMPLETE_ONLY;
  return rc;
}

// Size of a reserved u16-form field for a hint: 1 for 1-253, else 3.
inline unsigned u16MarkSize(uint16_t hint) { return hint >= 1 && hint <= 0xFD ? 1 : 3; }
inline unsigned u15MarkSize(uint16_t hint) { return hint >= 1 && hint <= 0x7F ? 1 : 2; }

// The count field of standard entries is 16 bits: a 65536th entry would wrap.
inline bool countFull(const XnlEncIterator* it) { return it->entryCount == 0xFFFF; }

inline void decSetup(XnlDecIterator* it, const XnlBuffer* buffer, void* container) {
  it->entryCount = 0;
  it->entriesDecoded = 0;
  it->setEntryCount = 0;
  it->setEntriesDecoded = 0;
  it->curPos = buffer->data;
  it->endPos = buffer->data + buffer->length;
  it->container = container;
}

// Complete of an entry or item opened with its Init, whose payload was encoded
// in place: roll back on failure; a zero-size mark means no payload may follow.
inline int entryComplete(XnlEncIterator* it, uint8_t success) {
  if (!success) {
    it->curPos = it->entryStart;
  } else {
    if (it->containerMark.size == 0) {
      if (it->curPos != it->containerMark.pos) {
        it->state = LYNX_ES_COMPLETE_ONLY;
        it->entryStart = nullptr;
        return LYNX_RET_INVALID_DATA;
      }
    } else {
      int r = _lynxFinishU16Mark(&it->containerMark, it->curPos);
      if (r != LYNX_RET_SUCCESS) {
        it->state = LYNX_ES_COMPLETE_ONLY;
        it->entryStart = nullptr;
        return r;
      }
    }
    ++it->entryCount;
  }
  it->containerMark = XnlLengthMark{nullptr, 0};
  it->entryStart = nullptr;
  it->state = LYNX_ES_ENTRIES;
  return LYNX_RET_SUCCESS;
}

// Opens the payload of an entry: a zero-size mark when none may follow, else a
// reserved u16-form length (3 bytes of room needed).
inline int openPayload(XnlEncIterator* it, bool payload, uint16_t maxSize) {
  it->state = LYNX_ES_ENTRY_OPEN;
  if (!payload) {
    it->containerMark = XnlLengthMark{it->curPos, 0};
    return LYNX_RET_SUCCESS;
  }
  if (room(it) < 3) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  it->curPos = _lynxSetupU16Mark(&it->containerMark, maxSize, it->curPos);
  return LYNX_RET_SUCCESS;
}

// Writes a u16-form length and the payload bytes after a room test.
inline int putPayload(XnlEncIterator* it, const XnlBuffer* payload) {
  if (payload->length > 0xFFFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  if (room(it) < u16Size(payload->length) + payload->length) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrBytes(it->curPos, payload, static_cast<uint16_t>(payload->length), false);
  return LYNX_RET_SUCCESS;
}

// Permission data of an entry: data null writes a single 0; else u15 form.
inline int putPermission(XnlEncIterator* it, const XnlBuffer* perm) {
  if (perm->data == nullptr) {
    if (room(it) < 1) return LYNX_RET_BUFFER_TOO_SMALL;
    *it->curPos++ = 0;
    return LYNX_RET_SUCCESS;
  }
  if (perm->length > 0x7FFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  if (room(it) < u15Size(perm->length) + perm->length) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrBytes(it->curPos, perm, static_cast<uint16_t>(perm->length), true);
  return LYNX_RET_SUCCESS;
}

// Header parts shared by maps, series and vectors: set definitions, summary
// data and the finish (count hint and the reserved entry count).
struct HeaderLayout {
  uint8_t setDefsFlag;
  uint8_t summaryFlag;
  uint8_t countHintFlag;
  bool summaryFinishFailLeavesComplete;  // series and vectors: state 14
};

inline int putHeaderBlock(XnlEncIterator* it, const XnlBuffer* block) {
  if (block->length > 0x7FFF) return headerFail(it, LYNX_RET_ENCODING_UNAVAILABLE);
  if (room(it) < u15Size(block->length) + block->length)
    return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  it->curPos = wrBytes(it->curPos, block, static_cast<uint16_t>(block->length), true);
  return LYNX_RET_SUCCESS;
}

inline int headerFinish(XnlEncIterator* it, uint8_t flags, const HeaderLayout& l,
                        uint32_t countHint) {
  if (room(it) < 6) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
  if (flags & l.countHintFlag) {
    if (countHint >= (1u << 30)) return headerFail(it, LYNX_RET_ENCODING_UNAVAILABLE);
    it->curPos = putCountHint(it->curPos, countHint);
  }
  it->countPos = it->curPos;
  it->curPos += 2;
  it->state = LYNX_ES_ENTRIES;
  return LYNX_RET_SUCCESS;
}

inline int headerSummary(XnlEncIterator* it, uint8_t flags, const HeaderLayout& l,
                         const XnlBuffer* summary, uint16_t summaryMaxSize, uint32_t countHint) {
  if (flags & l.summaryFlag) {
    if (summary->data == nullptr) {
      if (room(it) < u15MarkSize(summaryMaxSize)) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
      it->curPos = _lynxSetupU15Mark(&it->containerMark, summaryMaxSize, it->curPos);
      it->state = LYNX_ES_SUMMARY;
      return LYNX_RET_SUCCESS;
    }
    int r = putHeaderBlock(it, summary);
    if (r != LYNX_RET_SUCCESS) return r;
  }
  return headerFinish(it, flags, l, countHint);
}

inline int headerParts(XnlEncIterator* it, uint8_t flags, const HeaderLayout& l,
                       const XnlBuffer* setDefs, const XnlBuffer* summary, uint16_t summaryMaxSize,
                       uint16_t setDefsMaxSize, uint32_t countHint) {
  if (flags & l.setDefsFlag) {
    if (setDefs->data == nullptr) {
      if (room(it) < u15MarkSize(setDefsMaxSize)) return headerFail(it, LYNX_RET_BUFFER_TOO_SMALL);
      it->curPos = _lynxSetupU15Mark(&it->containerMark, setDefsMaxSize, it->curPos);
      it->state = LYNX_ES_SET_DEFS;
      return LYNX_RET_SUCCESS;
    }
    int r = putHeaderBlock(it, setDefs);
    if (r != LYNX_RET_SUCCESS) return r;
  }
  return headerSummary(it, flags, l, summary, summaryMaxSize, countHint);
}

inline int headerListSetComplete(XnlEncIterator* it, uint8_t flags, const HeaderLayout& l,
                                 const XnlBuffer* summary, uint16_t summaryMaxSize,
                                 uint32_t countHint, uint8_t success) {
  if (!success) {
    it->curPos = it->containerMark.pos;
    it->containerMark = XnlLengthMark{nullptr, 0};
    it->state = LYNX_ES_COMPLETE_ONLY;
    return LYNX_RET_SUCCESS;
  }
  int r = _lynxFinishU15Mark(&it->containerMark, it->curPos);
  if (r != LYNX_RET_SUCCESS) return r;  // the state stays 1
  return headerSummary(it, flags, l, summary, summaryMaxSize, countHint);
}

inline int headerSummaryComplete(XnlEncIterator* it, uint8_t flags, const HeaderLayout& l,
                                 uint32_t countHint, uint8_t success) {
  if (!success) {
    it->curPos = it->containerMark.pos;
    it->containerMark = XnlLengthMark{nullptr, 0};
    it->state = LYNX_ES_COMPLETE_ONLY;
    return LYNX_RET_SUCCESS;
  }
  int r = _lynxFinishU15Mark(&it->containerMark, it->curPos);
  if (r != LYNX_RET_SUCCESS) {
    if (l.summaryFinishFailLeavesComplete) it->state = LYNX_ES_COMPLETE_ONLY;
    return r;
  }
  return headerFinish(it, flags, l, countHint);
}

// Complete of a map, series, vector or array: back-patch the count when the
// header reserved it; on failure abandon the whole encoding.
inline int containerComplete(XnlEncIterator* it, uint8_t success) {
  if (success) {
    if (it->countPos != nullptr) storeBe16(it->countPos, it->entryCount);
  } else {
    it->curPos = it->buffer->data;
  }
  it->state = LYNX_ES_COMPLETE;
  return LYNX_RET_SUCCESS;
}

// Reads the optional header parts of a map, series or vector.
inline bool getHeaderBlock(const char** p, const char* end, bool present, XnlBuffer* out) {
  if (!present) {
    out->length = 0;
    out->data = nullptr;
    return true;
  }
  return getSpan15(p, end, out);
}

}  // namespace xnl_impl
