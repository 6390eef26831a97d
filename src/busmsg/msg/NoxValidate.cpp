#include "busmsg/msg/NoxValidate.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "busbase/NoxFlatApi.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxPort.h"
#include "busmsg/runtime/NoxPrint.h"

// ---------------------------------------------------------------- reporter

void PrintValidateDetail(const ValidateDetail* detail) {
  if (detail) {
    NoxOutput.Out("  Detail: offset      [%u]\n", detail->offset);
    NoxOutput.Out("        : msg size    [%u]\n", detail->msgSize);
    NoxOutput.Out("        : buffer size [%u]\n", detail->bufferSize);
  }
  NoxOutput.Out("\n");
}

void ValidateReporter::Info(const char* text, const ValidateDetail* detail) {
  NoxOutput.Out("Info: %s\n", text ? text : "");
  PrintValidateDetail(detail);
}

uint8_t ValidateReporter::Warning(const char* text, const ValidateDetail* detail) {
  NoxOutput.Out("Warning: %s\n", text ? text : "");
  PrintValidateDetail(detail);
  return 0;
}

void ValidateReporter::Error(const char* text, const ValidateDetail* detail) {
  NoxOutput.Out("Error: %s\n", text ? text : "");
  PrintValidateDetail(detail);
}

namespace {

constexpr uint32_t kNoxHeader = 9;
constexpr uint32_t kVodadHeader = 8;
constexpr int kMaxNesting = 255;
constexpr uint8_t kFlagFid = 0x20;
constexpr uint8_t kFlagHint = 0x40;
constexpr uint8_t kFlagLongSize = 0x80;
constexpr uint8_t kTypeMask = 0x1F;
constexpr unsigned kTypeMessage = 1;
constexpr unsigned kTypeArray = 8;
constexpr unsigned kTypePartial = 9;
constexpr unsigned kTypeLast = 12;

const char* const kNoxStop = "NoxMsg: Result of warning is not zero, stop validate.";
const char* const kVodadStop = "Vodad: Result of warning is not zero, stop validate.";

NoxErr result(int code) { return NoxErr(NOX_ERR_CLASS_MSG, code); }

// True when `count` bytes from `p` would run past the end of the address
// space.
bool wraps(const void* p, uint64_t count) {
  return reinterpret_cast<uintptr_t>(p) + count < reinterpret_cast<uintptr_t>(p);
}

// Formats the finding's text and reports it with the detail set to the
// finding's position.
class Finder {
 public:
  Finder(ValidateReporter* reporter, ValidateDetail* detail, uint32_t bufferSize)
      : reporter_(reporter), detail_(detail ? detail : &local_), bufferSize_(bufferSize) {}

  void setMsgSize(uint32_t size) { msgSize_ = size; }

  NoxErr error(uint32_t offset, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(text_, sizeof text_, format, ap);
    va_end(ap);
    detail_->SetValue(offset, msgSize_, bufferSize_);
    reporter_->Error(text_, detail_);
    return result(NoxMsg_BufferProtocol);
  }
  // Reports a warning; returns the reporter's answer.
  uint8_t warning(uint32_t offset, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(text_, sizeof text_, format, ap);
    va_end(ap);
    detail_->SetValue(offset, msgSize_, bufferSize_);
    return reporter_->Warning(text_, detail_);
  }
  // Sets the detail for a value check done by another function.
  ValidateDetail* at(uint32_t offset) {
    detail_->SetValue(offset, msgSize_, bufferSize_);
    return detail_;
  }
  NoxErr stop(const char* text) {
    reporter_->Error(text, nullptr);
    return result(NoxMsg_BufferProtocol);
  }
  ValidateReporter* reporter() const { return reporter_; }

 private:
  ValidateReporter* reporter_;
  ValidateDetail local_;
  ValidateDetail* detail_;
  uint32_t bufferSize_;
  uint32_t msgSize_ = 0;
  char text_[256];
};

// Reports one value warning: 16 when the reporter lets the check go on,
// else the stop error and 15.
NoxErr valueWarning(ValidateReporter* reporter, ValidateDetail* detail, const char* stop,
                    const char* format, ...) __attribute__((format(printf, 4, 5)));
NoxErr valueWarning(ValidateReporter* reporter, ValidateDetail* detail, const char* stop,
                    const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (reporter->Warning(text, detail) != 0) {
    reporter->Error(stop, nullptr);
    return result(NoxMsg_BufferProtocol);
  }
  return result(NoxMsg_BufferData);
}

bool oneOf(uint32_t v, std::initializer_list<uint32_t> allowed) {
  for (uint32_t a : allowed)
    if (a == v) return true;
  return false;
}

// An open nested message: where its value ends, and the hint and
// identifier flags of its field, which the packer writes after the nested
// fields.
struct Level {
  uint32_t end;
  uint8_t flags;
  uint32_t size;
};

class NoxWalk {
 public:
  NoxWalk(const unsigned char* buf, uint32_t bodyEnd, unsigned version, NoxMsg_validate_level level,
          Finder& f)
      : b_(buf), end_(bodyEnd), version_(version), level_(level), f_(f) {}

  NoxErr run() {
    uint32_t c = kNoxHeader;
    while (c < end_) {
      NoxErr r = field(c);
      if (!r.ok()) return r;
      r = closeLevels(c);
      if (!r.ok()) return r;
    }
    return result(warned_ ? NoxMsg_BufferData : NoxMsg_OK);
  }

 private:
  // Folds a value check's result in: 16 raises the warning flag.
  bool fold(const NoxErr& r, NoxErr& out) {
    if (r.errCode == NoxMsg_BufferData) warned_ = true;
    if (r.errCode == NoxMsg_BufferProtocol) {
      out = r;
      return false;
    }
    return true;
  }

  NoxErr field(uint32_t& c) {
    // Name.
    uint32_t n = b_[c];
    ++c;
    if (n) {
      if (n > end_ - c)
        return f_.error(c, "NoxMsg: Unable to skip field name. Field name size (%u) is incorrect",
                        n);
      c += n;
    }
    // Descriptor.
    if (c >= end_) return f_.error(c, "NoxMsg: Unable to skip field data type (1).");
    uint8_t desc = b_[c];
    unsigned type = desc & kTypeMask;
    if (type > kTypeLast) return f_.error(c, "NoxMsg: Unknown field type (%u).", type);
    ++c;
    // Size and value.
    uint32_t sizeAt = c;
    uint32_t size;
    if (desc & kFlagLongSize) {
      if (end_ - c < 4) return f_.error(c, "NoxMsg: Unable to skip large field size (%u).", 4u);
      size = wqt_get_u32(b_ + c);
      c += 4;
      if (size > end_ - c)
        return f_.error(
            c, "NoxMsg: Unable to skip large field data. Field data size (%u) is incorrect.", size);
    } else {
      if (end_ - c < 1) return f_.error(c, "NoxMsg: Unable to skip field size (1).");
      size = b_[c];
      c += 1;
      if (size > end_ - c)
        return f_.error(c, "NoxMsg: Unable to skip field data. Field data size (%u) is incorrect.",
                        size);
    }
    uint32_t valueAt = c;
    if (level_ >= NOXMSG_VALIDATE_DATA) {
      NoxErr out;
      if (!fold(ValidateNoxMsgData(const_cast<unsigned char*>(b_ + valueAt),
                                   static_cast<unsigned char>(type), size, f_.reporter(),
                                   f_.at(sizeAt)),
                out))
        return out;
    }
    if (type == kTypeMessage) {
      if (depth_ == kMaxNesting)
        return f_.error(valueAt, "NoxMsg: Too many nested message. The limitation is 255.");
      stack_[depth_++] = Level{valueAt + size, desc, size};
      return result(NoxMsg_OK);  // the nested fields are walked next, in place
    }
    c += size;
    return trailer(c, desc, type, size);
  }

  // The hint and the identifier that follow a field's value.
  NoxErr trailer(uint32_t& c, uint8_t desc, unsigned type, uint32_t size) {
    if (desc & kFlagHint) {
      NoxErr r = hint(c, type, size);
      if (!r.ok() && r.errCode != NoxMsg_BufferData) return r;
    }
    if (desc & kFlagFid) {
      if (version_ < 2)
        return f_.error(c,
                        "NoxMsg: NoxMsg version (%u) mismatch with mask include Fid. The correct "
                        "version must be %u",
                        version_, 2u);
      if (end_ - c < 4) return f_.error(c, "NoxMsg: Unable to skip Fid (%u).", 4u);
      c += 4;
    }
    return result(NoxMsg_OK);
  }

  NoxErr hint(uint32_t& c, unsigned fieldType, uint32_t fieldSize) {
    if (c >= end_) return f_.error(c, "NoxMsg: Unable to skip hint field data type (1).");
    uint8_t desc = b_[c];
    unsigned type = desc & kTypeMask;
    if (type > kTypeLast) return f_.error(c, "NoxMsg: Unknown hint field type (%u).", type);
    ++c;
    uint32_t sizeAt = c;
    bool hasBytes = fieldType != kTypeArray && fieldType != kTypePartial;
    uint32_t size;
    if (desc & kFlagLongSize) {
      if (end_ - c < 4)
        return f_.error(c, "NoxMsg: Unable to skip large hint field size (%u).", 4u);
      size = wqt_get_u32(b_ + c);
      c += 4;
      if (hasBytes && size > end_ - c)
        return f_.error(c,
                        "NoxMsg: Unable to skip large hint field data. Hint field data size (%u) "
                        "is incorrect.",
                        size);
    } else {
      if (end_ - c < 1) return f_.error(c, "NoxMsg: Unable to skip hint field size (1).");
      size = b_[c];
      c += 1;
      if (hasBytes && size > end_ - c)
        return f_.error(
            c, "NoxMsg: Unable to skip hint field data. Hint field data size (%u) is incorrect.",
            size);
    }
    uint32_t valueAt = c;
    if (hasBytes) c += size;
    if (level_ < NOXMSG_VALIDATE_DATA || fieldType == kTypePartial) return result(NoxMsg_OK);
    NoxErr out;
    if (hasBytes) {
      if (!fold(ValidateNoxMsgData(const_cast<unsigned char*>(b_ + valueAt),
                                   static_cast<unsigned char>(type), size, f_.reporter(),
                                   f_.at(sizeAt)),
                out))
        return out;
      return result(NoxMsg_OK);
    }
    // ARRAY: the hint is the element type and size.
    if (!fold(ValidateNoxMsgData(nullptr, static_cast<unsigned char>(type), size, f_.reporter(),
                                 f_.at(sizeAt)),
              out))
      return out;
    uint8_t answer = 0;
    bool warned = false;
    if (fieldSize < size) {
      warned = true;
      answer = f_.warning(sizeAt, "NoxMsg: Array entry size (%u) is larger than field size (%u).",
                          size, fieldSize);
    } else if (size != 0 && fieldSize % size != 0) {
      warned = true;
      answer = f_.warning(sizeAt, "NoxMsg: Array entry size (%u) mismatch with field size (%u).",
                          size, fieldSize);
    }
    if (warned) {
      if (answer) return f_.stop(kNoxStop);
      warned_ = true;
    }
    return result(NoxMsg_OK);
  }

  // Closes every nested level that ends at the cursor; reads the hint and
  // identifier of each closed level's field.
  NoxErr closeLevels(uint32_t& c) {
    while (depth_ > 0) {
      const Level& top = stack_[depth_ - 1];
      if (c > top.end)
        return f_.error(c, "NoxMsg: Nested message size differs from outer message size.");
      if (c < top.end) break;
      Level closed = top;
      --depth_;
      NoxErr r = trailer(c, closed.flags, kTypeMessage, closed.size);
      if (!r.ok()) return r;
    }
    return result(NoxMsg_OK);
  }

  const unsigned char* b_;
  uint32_t end_;
  unsigned version_;
  NoxMsg_validate_level level_;
  Finder& f_;
  Level stack_[kMaxNesting];
  int depth_ = 0;
  bool warned_ = false;
};

}  // namespace

NoxErr ValidateNoxMsgData(unsigned char* value, unsigned char type, uint32_t size,
                          ValidateReporter* reporter, ValidateDetail* detail) {
  ValidateReporter fallback;
  if (!reporter) reporter = &fallback;
  const char* s = kNoxStop;
  switch (type) {
    case 0:
      return valueWarning(reporter, detail, s, "NoxMsg: Field type is NOXMSG_NODATA.");
    case 2: {
      if (!value) break;
      uint32_t length = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(value), size));
      if (length < size)
        ++length;  // the terminator counts
      else
        length = size + 1;  // no terminator within the value
      if (length != size)
        return valueWarning(
            reporter, detail, s,
            "NoxMsg: Incorrect NOXMSG_STRING size (%u). The correct size must be %u", length, size);
      break;
    }
    case 4:
      if (!oneOf(size, {1, 2, 4, 8}))
        return valueWarning(
            reporter, detail, s,
            "NoxMsg: Incorrect NOXMSG_BOOLEAN size (%u). The correct size must be 1, 2, 4 or 8.",
            size);
      break;
    case 5:
      if (!oneOf(size, {1, 2, 4, 8}))
        return valueWarning(
            reporter, detail, s,
            "NoxMsg: Incorrect NOXMSG_INT size (%u). The correct size must be 1, 2, 4 or 8.", size);
      break;
    case 6:
      if (!oneOf(size, {1, 2, 4, 8}))
        return valueWarning(
            reporter, detail, s,
            "NoxMsg: Incorrect NOXMSG_UINT size (%u). The correct size must be 1, 2, 4 or 8.",
            size);
      break;
    case 7:
      if (!oneOf(size, {4, 8}))
        return valueWarning(
            reporter, detail, s,
            "NoxMsg: Incorrect NOXMSG_REAL size (%u). The correct size must be 4 or 8.", size);
      break;
    case 10:
      if (!oneOf(size, {2, 4}))
        return valueWarning(
            reporter, detail, s,
            "NoxMsg: Incorrect NOXMSG_IPDATA size (%u). The correct size must be 2 or 4.", size);
      break;
    case 11:
      return valueWarning(reporter, detail, s,
                          "NoxMsg: Validate function does not support NOXMSG_ANSIPAGE.");
    default:
      break;
  }
  return result(NoxMsg_OK);
}

NoxErr ValidateNoxMsgBuffer(char* buffer, uint32_t size, NoxMsg_validate_level level,
                            ValidateReporter* reporter, ValidateDetail* detail) {
  ValidateReporter fallback;
  if (!reporter) reporter = &fallback;
  if (!buffer) {
    reporter->Error("A given buffer is invalid.", nullptr);
    return result(NoxMsg_BufferProtocol);
  }
  Finder f(reporter, detail, size);
  if (size < kNoxHeader)
    return f.error(0, "NoxMsg: External buffer size (%u) is smaller than NoxMsg header size (%u).",
                   size, kNoxHeader);
  if (wraps(buffer, 4)) return f.error(0, "NoxMsg: Unable to skip NoxMsg magic (%u).", 4u);
  if (wraps(buffer + 4, 1)) return f.error(4, "NoxMsg: Unable to skip NoxMsg version (%u).", 1u);
  unsigned version = static_cast<unsigned char>(buffer[4]);
  if (version > 2)
    return f.error(4, "NoxMsg: NoxMsg version mismatched (%u). The correct version must be 1 or 2.",
                   version);
  if (wraps(buffer + 5, 4)) return f.error(5, "NoxMsg: Unable to skip NoxMsg size (%u).", 4u);
  uint32_t body = wqt_get_u32(buffer + 5);
  f.setMsgSize(body);
  if (static_cast<uint64_t>(size) < static_cast<uint64_t>(body) + kNoxHeader)
    return f.error(5, "NoxMsg: NoxMsg size (%u) exceeded external buffer size (%u).", body, size);
  if (wraps(buffer + kNoxHeader, body))
    return f.error(5, "NoxMsg: Unable to locate NoxMsg tail. NoxMsg size (%u) is too large.", body);
  if (body == 0) return result(NoxMsg_OK);
  NoxWalk walk(reinterpret_cast<const unsigned char*>(buffer), kNoxHeader + body, version, level,
               f);
  return walk.run();
}

// ------------------------------------------------------------------ VOdad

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
