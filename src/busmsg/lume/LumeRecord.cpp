#include "busmsg/lume/LumeRecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "busbase/NoxFlatApi.h"
#include "busmsg/runtime/NoxPort.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

namespace lume {

namespace {

// Field type, size and hint of a non-partial entry by its bus type code.
void describe(const NoxMsg_dict& e, Entry& out) {
  out.size = e.size;
  switch (e.type) {
    case wqt_integer:
    case wqt_byte:
    case wqt_short:
    case wqt_long:
      out.type = kTypeInt;
      break;
    case wqt_boolean:
      out.type = kTypeBoolean;
      break;
    case wqt_u_short:
    case wqt_u_int:
    case wqt_u_long:
      out.type = kTypeUint;
      break;
    case wqt_float:
    case wqt_double:
      out.type = kTypeReal;
      break;
    case wqt_double_int:
      out.type = kTypeReal;
      out.hintType = kTypeUint;
      out.hintSize = 1;
      break;
    case wqt_grocery:
      out.type = kTypeReal;
      out.size = 8;
      out.hintType = kTypeUint;
      out.hintSize = 1;
      break;
    case wqt_string:
      out.type = kTypeString;
      break;
    case wqt_sdate:
    case wqt_stime:
      out.type = kTypeString;
      out.hintType = kTypeUint;
      out.hintSize = 2;
      out.hintValue = e.type == wqt_sdate ? 256 : 257;
      break;
    default:
      out.type = kTypeOpaque;
      break;
  }
}

bool integerSize(uint32_t n) { return n == 1 || n == 2 || n == 4; }

int64_t readSigned(const uint8_t* p, uint32_t n) {
  switch (n) {
    case 1:
      return wqt_get_i8(p);
    case 2:
      return wqt_get_i16(p);
    case 4:
      return wqt_get_i32(p);
    default:
      return static_cast<int64_t>(nox_get_be_u64(p));
  }
}

uint64_t readUnsigned(const uint8_t* p, uint32_t n) {
  switch (n) {
    case 1:
      return wqt_get_u8(p);
    case 2:
      return wqt_get_u16(p);
    case 4:
      return wqt_get_u32(p);
    default:
      return nox_get_be_u64(p);
  }
}

// Reads an integer of `length` wire bytes into the entry (field size
// `out.size`). Returns 0, or 1 for a size the conversion does not take.
int integerValue(const uint8_t* p, uint32_t length, Entry& out) {
  if (!integerSize(out.size) || !integerSize(length)) return 1;
  if (out.type == kTypeInt) {
    out.kind = kValueSigned;
    out.i = readSigned(p, length);
  } else {
    out.kind = kValueUnsigned;
    out.u = readUnsigned(p, length);
  }
  return 0;
}

// Where the record has no further entry, the walk goes to its end: at the
// end, with fewer bytes left than an identifier word, or at the terminator.
const uint8_t* settle(const uint8_t* n, const uint8_t* end, bool terminator) {
  if (n >= end || end - n < 2) return end;
  if (terminator && n[0] == 0 && n[1] == 0) return end;
  return n;
}

}  // namespace

double floatToDouble7(float value) {
  char text[128];
  snprintf(text, sizeof text, "%0.6f", static_cast<double>(value));
  const char* p = text[0] == '-' ? text + 1 : text;
  int digits = 0;
  while (p[digits] >= '0' && p[digits] <= '9') ++digits;
  int decimals = 7 - digits;
  if (decimals < 0) decimals = 0;
  snprintf(text, sizeof text, "%0.*f", decimals, static_cast<double>(value));
  return strtod(text, nullptr);
}

namespace {

// The identifier word at `pos` and its dictionary entry, recorded in `out`.
// 11 after a notice naming the record form when the dictionary has no such
// identifier.
int lookupEntry(const DataDictImpl& dict, const uint8_t* pos, const char* form, Entry& out) {
  const uint32_t fid = wqt_get_u16(pos) & LUME_FID_MASK;
  const NoxMsg_dict* e = dict.Fid2Dict(fid);
  if (!e) {
    NoxOutput.Out("LUME %s message contains fid %d not in data dictionary\n", form,
                  static_cast<int>(fid));
    return 11;
  }
  out.fid = fid;
  out.dict = e;
  return 0;
}

// A partial entry after its identifier: offset and length words, then the
// slice's bytes, all within `avail` bytes at `p`. 11 after a notice naming
// the record form when they do not fit.
int decodePartial(const uint8_t* p, size_t avail, const char* form, Entry& out) {
  const int fid = static_cast<int>(out.fid);
  if (avail < 4) {
    NoxOutput.Out("LUME %s partial (%d) missing offset/length information\n", form, fid);
    return 11;
  }
  uint32_t offset = wqt_get_u16(p);
  uint32_t length = wqt_get_u16(p + 2);
  if (length > avail - 4) {
    NoxOutput.Out("LUME %s partial (%d) extends past end of VOdad %d byte(s)\n", form, fid,
                  static_cast<int>(length - (avail - 4)));
    return 11;
  }
  out.type = kTypePartial;
  out.size = length;
  out.hintType = kTypeUint;
  out.hintSize = offset;
  out.data = p + 4;
  out.wireLength = length;
  return 0;
}

// The wire bytes of a non-partial KForm entry at `p`: by the bus type and
// the word's size class, or for a string its length byte (255: the
// dictionary size). 11 after a notice for a string longer than the
// dictionary allows.
int kformLength(const NoxMsg_dict& e, unsigned sizeClass, const uint8_t* p, size_t avail,
                Entry& out, uint32_t& length) {
  static const uint32_t kIntegerBytes[4] = {1, 2, 4, 8};
  // Floats and groceries: a float, a double, then either with a hint byte.
  static const uint32_t kRealBytes[4] = {4, 8, 5, 9};
  switch (e.type) {
    case wqt_integer:
    case wqt_boolean:
    case wqt_byte:
    case wqt_short:
    case wqt_double_int:
    case wqt_long:
    case wqt_u_short:
    case wqt_u_int:
    case wqt_u_long:
      length = kIntegerBytes[sizeClass];
      return 0;
    case wqt_float:
    case wqt_double:
    case wqt_grocery:
      length = kRealBytes[sizeClass];
      return 0;
    case wqt_string: {
      if (avail < 1) {
        length = 1;
        return 0;
      }
      uint32_t chars = p[0] == 255 ? e.size : p[0];
      if (chars > e.size) {
        NoxOutput.Out("LUME KForm data larger than dictionary size (%d > %d bytes)\n",
                      static_cast<int>(chars), static_cast<int>(e.size));
        return 11;
      }
      length = 1 + chars;
      out.data = p + 1;
      out.textLength = chars;
      return 0;
    }
    default:
      length = e.size;
      return 0;
  }
}

// The value of a non-partial KForm entry of `length` wire bytes at `p`.
// 1 for a size the conversion does not take.
int kformValue(const NoxMsg_dict& e, unsigned sizeClass, const uint8_t* p, uint32_t length,
               Entry& out) {
  switch (out.type) {
    case kTypeInt:
    case kTypeUint:
    case kTypeBoolean:
      if (sizeClass == 3) return 1;
      if (integerValue(p, length, out)) return 1;
      break;
    case kTypeReal:
      if (out.size != 4 && out.size != 8) return 1;
      if (e.type == wqt_double_int) {
        out.d = sizeClass == 3 ? wqt_get_f64(p) : static_cast<double>(readSigned(p, length));
      } else if (sizeClass == 0 || sizeClass == 2) {
        out.d = floatToDouble7(wqt_get_f32(p));
      } else {
        out.d = wqt_get_f64(p);
      }
      out.kind = kValueReal;
      break;
    case kTypeString:
      if (e.type == wqt_string) out.kind = kValueText;
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

int decodeVodadEntry(const DataDictImpl& dict, const uint8_t* pos, const uint8_t* end, bool values,
                     Entry& out, const uint8_t*& next) {
  next = nullptr;
  out = Entry();
  if (!pos || !end || pos >= end || end - pos < 2) return 11;
  if (lookupEntry(dict, pos, "VOdad", out)) return 11;
  const NoxMsg_dict* e = out.dict;
  const uint8_t* p = pos + 2;
  size_t avail = static_cast<size_t>(end - p);
  size_t consumed;
  if (e->isPartial()) {
    if (decodePartial(p, avail, "VOdad", out)) return 11;
    consumed = 4 + out.wireLength + (out.wireLength & 1);
  } else {
    uint32_t size = e->size;
    if (size > avail) {
      NoxOutput.Out("LUME VOdad field (%d) extends past end of VOdad %d byte(s)\n",
                    static_cast<int>(out.fid), static_cast<int>(size - avail));
      return 11;
    }
    describe(*e, out);
    out.data = p;
    out.wireLength = size;
    if (e->type == wqt_grocery && size >= 9) {
      out.hintData = p + 8;
      out.hintValue = p[8];
    }
    if (values) {
      switch (out.type) {
        case kTypeInt:
        case kTypeUint:
        case kTypeBoolean:
          if (integerValue(p, size, out)) return 1;
          break;
        case kTypeReal:
          if (out.size == 4 && size >= 4) {
            out.d = wqt_get_f32(p);
          } else if (out.size == 8 && size >= 8) {
            out.d = wqt_get_f64(p);
          } else {
            return 1;
          }
          out.kind = kValueReal;
          break;
        default:
          break;
      }
    }
    consumed = size + (size & 1);
  }
  next = consumed >= avail ? end : settle(p + consumed, end, true);
  return 0;
}

// In phases: the identifier and its entry, then a partial slice, or the
// entry's wire length, its grocery hint and (with `values`) its value.
int decodeKFormEntry(const DataDictImpl& dict, const uint8_t* pos, const uint8_t* end, bool values,
                     Entry& out, const uint8_t*& next) {
  next = nullptr;
  out = Entry();
  if (!pos || !end || pos >= end || end - pos < 2) return 11;
  const unsigned sizeClass = wqt_get_u16(pos) >> 14;
  if (lookupEntry(dict, pos, "KForm", out)) return 11;
  const NoxMsg_dict* e = out.dict;
  const uint8_t* p = pos + 2;
  size_t avail = static_cast<size_t>(end - p);
  if (e->isPartial()) {
    if (decodePartial(p, avail, "KForm", out)) return 11;
    next = settle(p + 4 + out.wireLength, end, false);
    return 0;
  }

  describe(*e, out);
  out.data = p;
  uint32_t length;
  if (kformLength(*e, sizeClass, p, avail, out, length)) return 11;
  if (length > avail) {
    NoxOutput.Out("LUME KForm field (%d) extends past end of KForm %d byte(s)\n",
                  static_cast<int>(out.fid), static_cast<int>(length - avail));
    return 11;
  }
  out.wireLength = length;
  if (e->type == wqt_grocery && sizeClass >= 2) {
    out.hintData = p + (sizeClass == 2 ? 4 : 8);
    out.hintValue = *out.hintData;
  }
  if (values && kformValue(*e, sizeClass, p, length, out)) return 1;
  next = settle(p + length, end, false);
  return 0;
}

}  // namespace lume

}  // namespace nox
}  // namespace qmx
