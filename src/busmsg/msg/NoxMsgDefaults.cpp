// Stand-ins for operations that other parts of the message library define
// beside their own classes (views, dictionaries, validation, format
// recognition). They are weak: the real definitions replace them whenever
// those sources are linked, and until then a message behaves as one without
// a view or dictionary that holds native buffers only.
#include "busmsg/msg/NoxMsg.h"

#define NOX_WEAK __attribute__((weak))

NOX_WEAK void NoxMsg::ClearView() {
  view = nullptr;
  owns_view = 0;
}

NOX_WEAK NoxDataDict* NoxMsgP::DefaultDataDict() { return nullptr; }
NOX_WEAK NoxTlineDict* NoxMsgP::DefaultTlineDict() { return nullptr; }
NOX_WEAK void NoxMsgP::DestroyDataDict(NoxDataDict*) {}
NOX_WEAK void NoxMsgP::DestroyTlineDict(NoxTlineDict*) {}

// Without the buffer checkers a buffer cannot be shown to be sound: refused.
NOX_WEAK NoxErr NoxMsg::ValidateBuffer(char*, uint32_t, NoxMsg_validate_level, ValidateReporter*) {
  return NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_BufferProtocol);
}

NOX_WEAK const NoxMsgWalker* NoxMsgP::Walker(uint32_t) { return nullptr; }

// Native buffers and ANSI page images only.
NOX_WEAK int NoxMsgP::DecodeMsgType(NoxMsg* msg, char* buffer, char*& end, NoxMsg_type formatArg) {
  if (formatArg == NOXMSG_TYPE_ANSI) {
    msg->format = NOXMSG_FMT_ANSI_PAGE;
    msg->memory = NOXMSG_STATIC;
    msg->capacity = msg->given_length;
    msg->end = end = buffer + msg->given_length;
    msg->read_version = msg->version = 1;
    msg->given_length = 0;
    return 0;
  }
  if (msg->given_length && msg->given_length < NOXMSG_HEADER_SIZE) return NoxMsg_NotNoxMsg;
  if (NoxMsg::GetU32(buffer) != NOXMSG_MAGIC) return NoxMsg_NotNoxMsg;
  const uint8_t v = static_cast<uint8_t>(buffer[4]);
  if (v > 2) return NoxMsg_BadVersion;
  const uint32_t body = NoxMsg::GetU32(buffer + 5);
  if (msg->given_length && msg->given_length - NOXMSG_HEADER_SIZE < body) return NoxMsg_NotNoxMsg;
  msg->read_version = msg->version = v;
  msg->format = NOXMSG_FMT_NATIVE;
  msg->capacity = body;
  msg->end = end = buffer + NOXMSG_HEADER_SIZE + body;
  return 0;
}
