#include "busmsg/lume/LumeValidate.h"

#include "busbase/NoxFlatApi.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxValidateInternal.h"
#include "busmsg/runtime/NoxPort.h"

namespace qmx {
namespace nox {

using namespace NoxMsgP::validate;

namespace {

constexpr uint32_t kVodadHeader = 8;
const char* const kVodadStop = "Vodad: Result of warning is not zero, stop validate.";

}  // namespace

NoxErr ValidateVodadData(unsigned char* value, unsigned char busType, uint32_t size,
                         ValidateReporter* reporter, ValidateDetail* detail) {
  (void)value;
  ValidateReporter fallback;
  if (!reporter) reporter = &fallback;
  const char* s = kVodadStop;
  switch (busType) {
    case wqt_integer:
    case wqt_byte:
    case wqt_short:
    case wqt_long:
      if (!oneOf(size, {1, 2, 4}))
        return valueWarning(
            reporter, detail, s,
            "Vodad: Incorrect NOXMSG_INT size (%u). The correct size must be 1, 2 or 4.", size);
      break;
    case wqt_u_short:
    case wqt_u_int:
    case wqt_u_long:
      if (!oneOf(size, {1, 2, 4}))
        return valueWarning(
            reporter, detail, s,
            "Vodad: Incorrect NOXMSG_UINT size (%u). The correct size must be 1, 2 or 4.", size);
      break;
    case wqt_boolean:
      if (!oneOf(size, {1, 2, 4}))
        return valueWarning(
            reporter, detail, s,
            "Vodad: Incorrect NOXMSG_BOOLEAN size (%u). The correct size must be 1, 2 or 4.", size);
      break;
    case wqt_float:
    case wqt_double:
    case wqt_double_int:
      if (!oneOf(size, {4, 8}))
        return valueWarning(reporter, detail, s,
                            "Vodad: Incorrect NOXMSG_REAL size (%u). The correct size must be 4 "
                            "or 8.",
                            size);
      break;
    case wqt_grocery:
      if (size != 9)
        return valueWarning(reporter, detail, s,
                            "Vodad: Incorrect WQT_GROCERY size (%u). The correct size must be 9",
                            size);
      break;
    case wqt_date:
      return valueWarning(reporter, detail, s,
                          "Vodad: Validate function does not support WQT_DATE. Use WQT_SDATE "
                          "instead.");
    case wqt_time:
      return valueWarning(reporter, detail, s,
                          "Vodad: Validate function does not support WQT_TIME. Use WQT_STIME "
                          "instead.");
    case wqt_price:
      return valueWarning(reporter, detail, s,
                          "Vodad: Validate function does not support WQT_PRICE. Use WQT_GLOCERY "
                          "instead.");
    default:
      break;
  }
  return result(NoxMsg_OK);
}

NoxErr ValidateVodadBuffer(char* buffer, uint32_t size, NoxMsg_validate_level level,
                           ValidateReporter* reporter, ValidateDetail* detail, NoxDataDict* dict) {
  ValidateReporter fallback;
  if (!reporter) reporter = &fallback;
  if (!buffer) {
    reporter->Error("A given buffer is invalid.", nullptr);
    return result(NoxMsg_BufferProtocol);
  }
  if (!dict || dict->IsEmpty()) {
    reporter->Error("Vodad: Unable to get Vodad dictionary.", nullptr);
    return result(NoxMsg_BufferProtocol);
  }
  Finder f(reporter, detail, size);
  if (size < kVodadHeader)
    return f.error(0, "Vodad: External buffer size (%u) is smaller than Vodad header (%u).", size,
                   kVodadHeader);
  if (wraps(buffer, 4)) return f.error(0, "Vodad: Unable to skip Vodad magic (%u).", 4u);
  if (wraps(buffer + 4, 4)) return f.error(4, "Vodad: Unable to skip Vodad size (%u).", 4u);
  uint32_t body = wqt_get_u32(buffer + 4);
  f.setMsgSize(body);
  if (body & 1) return f.error(4, "Vodad: Vodad size (%u) is not short alignment buffer.", body);
  if (static_cast<uint64_t>(size) < static_cast<uint64_t>(body) + kVodadHeader)
    return f.error(4, "Vodad: Vodad size (%u) exceed external buffer size (%u).", body, size);
  if (wraps(buffer + kVodadHeader, body))
    return f.error(4, "Vodad: Unable to locate Vodad tail. Vodad size (%u) is too large.", body);

  const auto* b = reinterpret_cast<const unsigned char*>(buffer);
  const uint32_t end = kVodadHeader + body;
  bool warned = false;
  if (level >= NOXMSG_VALIDATE_DATA && body >= 2 && (b[end - 2] != 0 || b[end - 1] != 0)) {
    if (f.warning(end - 2, "Vodad: Vodad buffer does not end with '0x0000'."))
      return f.stop(kVodadStop);
    warned = true;
  }
  uint32_t c = kVodadHeader;
  while (c < end) {
    if (end - c < 2) return f.error(c, "Vodad: Unable to skip Vodad fid (%u).", 2u);
    uint32_t fid = wqt_get_u16(b + c) & 0x3FFF;
    if (wqt_get_u16(b + c) == 0 && c + 2 == end) break;  // the terminator
    const NoxMsg_dict* e = dict->Fid2Dict(fid);
    if (!e) return f.error(c, "Vodad: Vodad fid (%u) does not exist in dictionary.", fid);
    c += 2;
    if (e->isPartial()) {
      if (end - c < 2) return f.error(c, "Vodad: Unable to skip Vodad partial offset (%u).", 2u);
      uint32_t offset = wqt_get_u16(b + c);
      if (level >= NOXMSG_VALIDATE_DATA && offset >= e->size) {
        if (f.warning(c, "Vodad: Vodad offset (%u) exceed dictionary size (%u).", offset,
                      static_cast<uint32_t>(e->size)))
          return result(NoxMsg_BufferProtocol);
        warned = true;
      }
      c += 2;
      if (end - c < 2) return f.error(c, "Vodad: Unable to skip Vodad partial length (%u).", 2u);
      uint32_t length = wqt_get_u16(b + c);
      c += 2;
      uint32_t padded = length + (length & 1);
      if (padded > end - c)
        return f.error(c,
                       "Vodad: Unable to skip Vodad partial data. Partial length (%u) is incorrect",
                       padded);
      if (level >= NOXMSG_VALIDATE_DATA && offset + length > e->size) {
        if (f.warning(c, "Vodad: Vodad partial data (%u) exceed dictionary size (%u).",
                      offset + length, static_cast<uint32_t>(e->size)))
          return result(NoxMsg_BufferProtocol);
        warned = true;
      }
      c += padded;
      continue;
    }
    uint32_t padded = e->size + (e->size & 1u);
    if (padded > end - c)
      return f.error(c, "Vodad: Unable to skip Vodad data. Vodad size (%u) is incorrect", padded);
    if (level >= NOXMSG_VALIDATE_DATA) {
      NoxErr r =
          ValidateVodadData(const_cast<unsigned char*>(b + c), e->type, e->size, reporter, f.at(c));
      if (r.errCode == NoxMsg_BufferProtocol) return r;
      if (r.errCode == NoxMsg_BufferData) warned = true;
    }
    c += padded;
  }
  return result(warned ? NoxMsg_BufferData : NoxMsg_OK);
}

}  // namespace nox
}  // namespace qmx
