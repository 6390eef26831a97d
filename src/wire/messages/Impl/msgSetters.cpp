// In-place changes of one header field of an encoded message. Nothing moves:
// each change keeps the size of the field it touches. Every position derived
// from lengths inside the message is checked against the end of the buffer
// and of the header before it is read or written (-18).
#include <initializer_list>

#include "wire/messages/Impl/msgBytes.h"

using namespace xnlmsg_impl;

namespace {

// The end of what a setter may touch: the header, cut at the buffer's end.
const char* headerEnd(const XnlBuffer* msg) {
  uint32_t total = 2u + loadBe16(msg->data);
  return msg->data + (total < msg->length ? total : msg->length);
}

// The flags word at byte 8: its value, and its size (1 or 2). False when the
// second byte lies past `end`.
bool readFlags(const XnlBuffer* msg, const char* end, uint16_t* flags, unsigned* size) {
  const char* p = msg->data + 8;
  if (end - p < 1) return false;
  uint8_t b = u8at(p);
  if (!(b & 0x80)) {
    *flags = b;
    *size = 1;
    return true;
  }
  if (end - p < 2) return false;
  *flags = static_cast<uint16_t>((b & 0x7F) << 8 | u8at(p + 1));
  *size = 2;
  return true;
}

int changeFlag(XnlBuffer* msg, uint16_t bit, bool set, std::initializer_list<uint8_t> classes) {
  if (!msg->data || msg->length < 9) return LYNX_RET_FAILURE;
  uint8_t cls = u8at(msg->data + 2);
  bool match = false;
  for (uint8_t c : classes) match = match || c == cls;
  if (!match) return LYNX_RET_FAILURE;
  const char* end = headerEnd(msg);
  uint16_t flags;
  unsigned size;
  if (!readFlags(msg, end, &flags, &size)) return LYNX_RET_INCOMPLETE_DATA;
  if (((flags & bit) != 0) == set) return LYNX_RET_SUCCESS;
  flags = set ? (flags | bit) : (flags & ~bit);
  char* p = msg->data + 8;
  if (size == 1) {
    // A one-byte flags word holds values below 0x80; the bits set here are.
    *p = static_cast<char>(flags);
  } else {
    p[0] = static_cast<char>(0x80 | (flags >> 8));
    p[1] = static_cast<char>(flags);
  }
  return LYNX_RET_SUCCESS;
}

// Position of the state byte of a refresh or status (a status must carry its
// state). -1 for another class or a status without state, -18 when the state
// lies outside the header. `code` is the result.
char* findState(XnlBuffer* msg, int* code) {
  uint8_t cls = u8at(msg->data + 2);
  if (cls != LYNX_MC_REFRESH && cls != LYNX_MC_STATUS) {
    *code = LYNX_RET_FAILURE;
    return nullptr;
  }
  const char* end = headerEnd(msg);
  uint16_t flags;
  unsigned size;
  if (!readFlags(msg, end, &flags, &size)) {
    *code = LYNX_RET_INCOMPLETE_DATA;
    return nullptr;
  }
  if (cls == LYNX_MC_STATUS && !(flags & LYNX_STATUS_HAS_STATE)) {
    *code = LYNX_RET_FAILURE;
    return nullptr;
  }
  size_t off = 8 + size + 1;  // flags and data format
  if (cls == LYNX_MC_REFRESH && (flags & LYNX_REFRESH_HAS_SEQUENCE_NO)) off += 4;
  // The state byte and its code byte.
  if (static_cast<size_t>(end - msg->data) < off + 2) {
    *code = LYNX_RET_INCOMPLETE_DATA;
    return nullptr;
  }
  *code = LYNX_RET_SUCCESS;
  return msg->data + off;
}

int changeState(XnlBuffer* msg, uint8_t value, int which) {
  if (!msg->data || msg->length < 10) return LYNX_RET_FAILURE;
  int code;
  char* s = findState(msg, &code);
  if (!s) return code;
  uint8_t b = u8at(s);
  switch (which) {
    case 0:
      *s = static_cast<char>((value << 3) | (b & 0x07));
      break;
    case 1:
      *s = static_cast<char>((value & 0x07) | (b & 0xF8));
      break;
    default:
      s[1] = static_cast<char>(value);
      break;
  }
  return LYNX_RET_SUCCESS;
}

}  // namespace

int lynxSetType(XnlBuffer* msg, uint8_t type) {
  if (!msg->data || msg->length < 4) return LYNX_RET_INVALID_ARGUMENT;
  msg->data[3] = static_cast<char>(type);
  return LYNX_RET_SUCCESS;
}

int lynxSetStreamId(XnlBuffer* msg, int32_t streamId) {
  if (!msg->data || msg->length < 8) return LYNX_RET_INVALID_ARGUMENT;
  storeBe32(msg->data + 4, static_cast<uint32_t>(streamId));
  return LYNX_RET_SUCCESS;
}

int lynxSetStreamState(XnlBuffer* msg, uint8_t streamState) {
  return changeState(msg, streamState, 0);
}
int lynxSetDataState(XnlBuffer* msg, uint8_t dataState) { return changeState(msg, dataState, 1); }
int lynxSetStateCode(XnlBuffer* msg, uint8_t code) { return changeState(msg, code, 2); }

int lynxSetGroupId(XnlBuffer* msg, XnlBuffer groupId) {
  if (!msg->data || msg->length < 10) return LYNX_RET_INVALID_ARGUMENT;
  uint8_t cls = u8at(msg->data + 2);
  if (cls != LYNX_MC_REFRESH && cls != LYNX_MC_STATUS) return LYNX_RET_FAILURE;
  if (cls == LYNX_MC_STATUS) {
    uint16_t flags;
    unsigned size;
    if (!readFlags(msg, headerEnd(msg), &flags, &size)) return LYNX_RET_INCOMPLETE_DATA;
    const uint16_t need = LYNX_STATUS_HAS_GROUP_ID | LYNX_STATUS_HAS_STATE;
    if ((flags & need) != need) return LYNX_RET_FAILURE;
  }
  int code;
  char* s = findState(msg, &code);
  if (!s) return code;
  // Step over the state byte, the code and the text; the group id follows.
  Reader r(s, headerEnd(msg));
  XnlState state;
  r.state(&state);
  uint8_t len = r.u8();
  if (r.bad || !r.has(len)) return LYNX_RET_INCOMPLETE_DATA;
  if (groupId.length != len) return LYNX_RET_INVALID_ARGUMENT;
  if (len && !groupId.data) return LYNX_RET_INVALID_ARGUMENT;
  if (len) memcpy(const_cast<char*>(r.p), groupId.data, len);
  return LYNX_RET_SUCCESS;
}

int lynxSetStreamingFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REQUEST_STREAMING, true, {LYNX_MC_REQUEST});
}
int lynxUnsetStreamingFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REQUEST_STREAMING, false, {LYNX_MC_REQUEST});
}
int lynxSetUpdateKeyFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REQUEST_UPDATE_KEY, true, {LYNX_MC_REQUEST});
}
int lynxUnsetUpdateKeyFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REQUEST_UPDATE_KEY, false, {LYNX_MC_REQUEST});
}
int lynxSetUpdateConflationFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REQUEST_UPDATE_CONFLATION, true, {LYNX_MC_REQUEST});
}
int lynxUnsetUpdateConflationFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REQUEST_UPDATE_CONFLATION, false, {LYNX_MC_REQUEST});
}
int lynxSetNoRefreshFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REQUEST_NO_REFRESH, true, {LYNX_MC_REQUEST});
}
int lynxUnsetNoRefreshFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REQUEST_NO_REFRESH, false, {LYNX_MC_REQUEST});
}
int lynxSetPublisherDrivenFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REFRESH_PUBLISHER_DRIVEN, true,
                    {LYNX_MC_REFRESH, LYNX_MC_STATUS, LYNX_MC_UPDATE});
}
int lynxUnsetPublisherDrivenFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REFRESH_PUBLISHER_DRIVEN, false,
                    {LYNX_MC_REFRESH, LYNX_MC_STATUS, LYNX_MC_UPDATE});
}
int lynxSetSolicitedFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REFRESH_SOLICITED, true, {LYNX_MC_REFRESH});
}
int lynxUnsetSolicitedFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REFRESH_SOLICITED, false, {LYNX_MC_REFRESH});
}
int lynxSetRefreshCompleteFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REFRESH_COMPLETE, true, {LYNX_MC_REFRESH});
}
int lynxUnsetRefreshCompleteFlag(XnlBuffer* m) {
  return changeFlag(m, LYNX_REFRESH_COMPLETE, false, {LYNX_MC_REFRESH});
}
