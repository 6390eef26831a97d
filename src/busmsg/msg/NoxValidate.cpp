#include "busmsg/msg/NoxValidate.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "busbase/NoxFlatApi.h"
#include "busmsg/msg/NoxValidateInternal.h"
#include "busmsg/runtime/NoxPort.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

using namespace NoxMsgP::validate;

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
    NoxErr sized = readSize(c, desc, true, "field", "Field", size);
    if (!sized.ok()) return sized;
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

  // The 1- or 4-byte size at `c` (as the descriptor `desc` says), and, when
  // the size announces bytes (`hasBytes`), their room before the end.
  // `what` / `What` name the field in the findings.
  NoxErr readSize(uint32_t& c, uint8_t desc, bool hasBytes, const char* what, const char* What,
                  uint32_t& size) {
    if (desc & kFlagLongSize) {
      if (end_ - c < 4) return f_.error(c, "NoxMsg: Unable to skip large %s size (%u).", what, 4u);
      size = wqt_get_u32(b_ + c);
      c += 4;
      if (hasBytes && size > end_ - c)
        return f_.error(c, "NoxMsg: Unable to skip large %s data. %s data size (%u) is incorrect.",
                        what, What, size);
    } else {
      if (end_ - c < 1) return f_.error(c, "NoxMsg: Unable to skip %s size (1).", what);
      size = b_[c];
      c += 1;
      if (hasBytes && size > end_ - c)
        return f_.error(c, "NoxMsg: Unable to skip %s data. %s data size (%u) is incorrect.", what,
                        What, size);
    }
    return result(NoxMsg_OK);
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
    NoxErr sized = readSize(c, desc, hasBytes, "hint field", "Hint field", size);
    if (!sized.ok()) return sized;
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

}  // namespace nox
}  // namespace qmx
