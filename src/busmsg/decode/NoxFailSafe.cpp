// The fail-safe check of received buffers: the process-wide and per-message
// settings, and the choice of checker by the buffer's format.
#include <cstdio>
#include <cstring>

#include "busmsg/lume/LumeRecord.h"
#include "busmsg/lume/LumeValidate.h"
#include "busmsg/lume/LumeWalk.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxValidate.h"
#include "busmsg/runtime/NoxPort.h"

namespace qmx {
namespace nox {

NoxMsg_error NoxMsg::SetFailSafe(NoxMsg_validate_level level, ValidateReporter* reporter) {
  if (level < NOXMSG_VALIDATE_NONE || level > NOXMSG_VALIDATE_CONTENT) return NoxMsg_BadArgument;
  NoxMsg_level = level;
  NoxMsg_reporter = reporter;
  return NoxMsg_OK;
}

NoxMsg_error NoxMsg::SetInstanceFailSafe(NoxMsg_validate_level level, ValidateReporter* reporter) {
  if (level < NOXMSG_VALIDATE_NONE || level > NOXMSG_VALIDATE_CONTENT) return NoxMsg_BadArgument;
  fail_safe_level = level;
  fail_safe_reporter = reporter;
  fail_safe_set = 1;
  return NoxMsg_OK;
}

NoxErr NoxMsg::ValidateBuffer(char* buffer, uint32_t size, NoxMsg_validate_level level,
                              ValidateReporter* reporter) {
  ValidateReporter fallback;
  if (!reporter) reporter = &fallback;
  if (!buffer) {
    reporter->Error("A given buffer is invalid.", nullptr);
    return NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_BufferProtocol);
  }
  // The first four bytes, read only as far as the buffer goes.
  unsigned char head[4] = {0, 0, 0, 0};
  memcpy(head, buffer, size < 4 ? size : 4);
  const uint32_t magic = wqt_get_u32(head);
  ValidateDetail detail(0, 0, 0);
  if (magic == NOXMSG_MAGIC) return ValidateNoxMsgBuffer(buffer, size, level, reporter, &detail);
  if (magic == LUME_VODAD_MAGIC) {
    NoxDataDict* dict = NoxMsgP::MsgDataDict(this);
    NoxMsg_dict* array = nullptr;
    uint16_t highest = 0;
    if (!dict || dict->GetDataDictionary(array, highest) != NoxMsg_OK || highest == 0) {
      reporter->Error("Vodad: Unable to get Vodad dictionary.", nullptr);
      return NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_BufferProtocol);
    }
    return ValidateVodadBuffer(buffer, size, level, reporter, &detail, dict);
  }
  if (size >= 1 && head[0] == 0x1C)
    return NoxMsgP::ValidateTlineRecord(this, buffer, size, level, reporter, &detail);
  char text[64];
  snprintf(text, sizeof text, "Magic number mismatch (%x).", magic);
  reporter->Error(text, nullptr);
  return NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_BufferProtocol);
}

NoxErr NoxMsg::ValidateForUnPack(char* buffer, NoxMsg_validate_level level,
                                 ValidateReporter* reporter) {
  uint32_t size = given_length;
  if (!buffer) return ValidateBuffer(buffer, size, level, reporter);
  auto readable = [size](uint32_t n) { return size == 0 || size >= n; };
  if (readable(4)) {
    const uint32_t magic = wqt_get_u32(buffer);
    // Without a given length the header's own length bounds the check.
    if (magic == NOXMSG_MAGIC) {
      if (size == 0) size = NOXMSG_HEADER_SIZE + wqt_get_u32(buffer + 5);
      return ValidateBuffer(buffer, size, level, reporter);
    }
    if (magic == LUME_VODAD_MAGIC) {
      if (size == 0) size = 8 + wqt_get_u32(buffer + 4);
      return ValidateBuffer(buffer, size, level, reporter);
    }
  }
  // A Tline record carries no length of its own: checked only when given.
  if (static_cast<unsigned char>(buffer[0]) == 0x1C)
    return size != 0 ? ValidateBuffer(buffer, size, level, reporter)
                     : NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
  // KForm, bus message, xrep and IForm buffers have no checker: they are
  // decoded unchecked. Anything else is refused as no message.
  if ((readable(2) && wqt_get_u16(buffer) == LUME_KFORM_MAGIC) ||
      (readable(8) && wqt_get_u32(buffer + 4) == NOXMSG_FMT_QZ) ||
      (readable(4) && wqt_get_u16(buffer + 2) == NOXMSG_FMT_XREP) ||
      (readable(4) && wqt_get_u32(buffer) == NOXMSG_FMT_IFORM))
    return NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
  return ValidateBuffer(buffer, size, level, reporter);
}

}  // namespace nox
}  // namespace qmx
