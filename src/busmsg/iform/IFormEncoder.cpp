#include "busmsg/iform/IFormEncoder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "busmsg/iform/IFormDictionary.h"
#include "busmsg/runtime/NoxPrint.h"
#include "busmsg/runtime/NoxStr.h"

namespace qmx {
namespace nox {

namespace {

constexpr uint32_t kHeader = 3;
constexpr uint32_t kMaxFields = 255;
constexpr uint16_t kDoubleInt = 14;
constexpr uint16_t kHintEnum = 261;

void putBe(uint8_t* out, uint64_t v, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

uint64_t doubleBits(double x) {
  uint64_t b;
  memcpy(&b, &x, 8);
  return b;
}

// The real's wire form: mask and value bytes (at most 8).
uint32_t encodeReal(double x, uint8_t& mask, uint8_t* out) {
  if (x > 1000000.0 || x < -1000000.0 || std::isnan(x)) {
    mask = IFORM_MASK_80;
    putBe(out, doubleBits(x), 8);
    return 8;
  }
  char text[64];
  snprintf(text, sizeof text, "%.8f", x);
  const char* t = text;
  bool neg = false;
  if (*t == '-') {
    neg = true;
    ++t;
  }
  char digits[64];
  snprintf(digits, sizeof digits, "%s", t);
  size_t len = strlen(digits);
  if (strchr(digits, '.')) {
    while (len > 0 && digits[len - 1] == '0') digits[--len] = '\0';
    if (len > 0 && digits[len - 1] == '.') digits[--len] = '\0';
  }
  if (len > 7) {
    mask = IFORM_MASK_80;
    putBe(out, doubleBits(x), 8);
    return 8;
  }
  unsigned ipart = 0, zeros = 0, frac = 0;
  const char* point = strchr(digits, '.');
  ipart = static_cast<unsigned>(strtoul(digits, nullptr, 10));
  if (point) {
    const char* f = point + 1;
    while (*f == '0') {
      ++zeros;
      ++f;
    }
    frac = static_cast<unsigned>(strtoul(f, nullptr, 10));
  }
  if (zeros > 3) {
    // Four or more zeros after the point have no packed form; the double
    // carries the value exactly.
    mask = IFORM_MASK_80;
    putBe(out, doubleBits(x), 8);
    return 8;
  }
  if (ipart <= 63 && frac <= 127) {
    mask = IFORM_MASK_40;
    putBe(out, (neg ? 0x8000u : 0u) | (zeros << 13) | (ipart << 7) | frac, 2);
    return 2;
  }
  if (ipart <= 2047 && frac <= 1023) {
    mask = IFORM_MASK_C0;
    putBe(out, (neg ? 0x800000u : 0u) | (zeros << 21) | (ipart << 10) | frac, 3);
    return 3;
  }
  mask = IFORM_MASK_00;
  float f = static_cast<float>(x);
  uint32_t bits;
  memcpy(&bits, &f, 4);
  putBe(out, bits, 4);
  return 4;
}

}  // namespace

struct IFormEncoder::Slot {
  const IFormDictionary* dict = nullptr;
  int32_t fid = 0;
  uint16_t cfid = 0;
  uint16_t type = 0;
  uint32_t size = 0;
  IFormValueClass cls = IFORM_CLASS_NONE;
};

double IFormSevenDigits(float value) {
  char text[64];
  snprintf(text, sizeof text, "%0.6f", static_cast<double>(value));
  const char* point = strchr(text, '.');
  if (point) {
    int before = static_cast<int>(point - text) - (text[0] == '-' ? 1 : 0);
    int precision = 7 - before;
    if (precision < 0) precision = 0;
    snprintf(text, sizeof text, "%0.*f", precision, static_cast<double>(value));
  }
  double d = 0;
  sscanf(text, "%le", &d);
  return d;
}

void encodeDate(const char* text, int& month, int& day, int& years) {
  if (!text) return;
  char copy[256];
  snprintf(copy, sizeof copy, "%s", text);
  static const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  char* save = nullptr;
  int n = 0;
  for (char* tok = strtok_r(copy, " /,\t\\", &save); tok && n < 3;
       tok = strtok_r(nullptr, " /,\t\\", &save), ++n) {
    if (n == 0) {
      day = atoi(tok);
    } else if (n == 1) {
      for (int m = 0; m < 12; ++m)
        if (strncasecmp(tok, kMonths[m], 3) == 0) {
          month = m;
          break;
        }
    } else {
      years = atoi(tok) - 1970;
    }
  }
}

IFormEncoder::IFormEncoder() = default;

IFormEncoder::IFormEncoder(void* buffer, int32_t cap)
    : data(static_cast<uint8_t*>(buffer)), capacity(buffer && cap > 0 ? cap : 0), owns(false) {}

IFormEncoder::~IFormEncoder() {
  if (owns) free(data);
}

void IFormEncoder::Init() {
  data = nullptr;
  capacity = 0;
  length = count = 0;
  first = true;
}

void IFormEncoder::ReUse() {
  length = count = 0;
  first = true;
}

void IFormEncoder::SetBuffer(void* buffer, int32_t cap) {
  if (owns) free(data);
  data = static_cast<uint8_t*>(buffer);
  capacity = buffer && cap > 0 ? cap : 0;
  owns = false;
  length = count = 0;
  first = true;
}

IForm_Err IFormEncoder::lookup(int32_t fid, Slot& s) const {
  if (count >= kMaxFields) return iform_too_many_fields;
  s.dict = IFormDictionary::GetServerDictionary();
  if (!s.dict) return iform_no_dictionary;
  if (fid < INT16_MIN || fid > INT16_MAX) return iform_no_such_fid;
  s.fid = fid;
  if (s.dict->GetCompactFid(static_cast<int16_t>(fid), s.cfid) != iform_ok) return iform_no_such_fid;
  s.size = s.dict->GetSize(s.cfid);
  if (s.size == 0 || s.size == 0xFFFFFFFFu) return iform_bad_format;
  if (s.dict->GetType(s.cfid, s.type) != iform_ok) return iform_no_such_fid;
  s.cls = IFormClassOf(s.type, s.dict->IsTickField(s.cfid));
  return iform_ok;
}

IForm_Err IFormEncoder::reserve(uint32_t n) {
  uint64_t need = static_cast<uint64_t>(first ? kHeader : length) + n;
  if (!owns) {
    if (!data || need > static_cast<uint64_t>(capacity)) return iform_no_buffer;
    return iform_ok;
  }
  if (need < static_cast<uint64_t>(capacity)) return iform_ok;
  if (need > INT32_MAX / 2) return iform_no_buffer;
  if (capacity == 0 || !data) {
    uint8_t* p = static_cast<uint8_t*>(calloc(need, 1));
    if (!p) return iform_no_buffer;
    free(data);
    data = p;
    capacity = static_cast<int32_t>(need);
    return iform_ok;
  }
  uint64_t cap = static_cast<uint64_t>(capacity);
  while (need >= cap) cap *= 2;
  uint8_t* p = static_cast<uint8_t*>(realloc(data, cap));
  if (!p) return iform_no_buffer;
  memset(p + capacity, 0, cap - static_cast<uint64_t>(capacity));
  data = p;
  capacity = static_cast<int32_t>(cap);
  return iform_ok;
}

IForm_Err IFormEncoder::PrepareBuffer(int32_t fid) {
  Slot s;
  IForm_Err e = lookup(fid, s);
  if (e != iform_ok) return e;
  // Widest form of any field: an 8-byte number, or the dictionary size with
  // a string's length byte.
  uint32_t widest = s.size + 1 > 8 ? s.size + 1 : 8;
  return reserve(s.dict->FidWordLength() + widest);
}

int IFormEncoder::put(const Slot& s, uint8_t mask, const uint8_t* value, uint32_t n, uint32_t pad,
                      int lenByte) {
  const uint32_t word = s.dict->FidWordLength() + (lenByte >= 0 ? 1 : 0);
  if (reserve(word + n + pad) != iform_ok) return -1;
  uint32_t added = 0;
  if (first) {
    length = kHeader;
    added = kHeader;
  }
  uint8_t* out = data + length;
  if (s.dict->FidWordLength() == 2) {
    putBe(out, (static_cast<uint32_t>(mask) << 8) | s.cfid, 2);
  } else {
    out[0] = static_cast<uint8_t>(mask | s.cfid);
  }
  if (lenByte >= 0) out[word - 1] = static_cast<uint8_t>(lenByte);
  if (n) memcpy(out + word, value, n);
  // The rest of a fixed-size value is zeros, never what the buffer held.
  if (pad) memset(out + word + n, 0, pad);
  length += word + n + pad;
  ++count;
  first = false;
  return static_cast<int>(added + word + n + pad);
}

int IFormEncoder::EncodeFid(int32_t fid, uint8_t mask) {
  Slot s;
  if (lookup(fid, s) != iform_ok) return -1;
  const uint32_t word = s.dict->FidWordLength();
  if (reserve(word) != iform_ok) return -1;
  if (first) {
    length = kHeader;
    first = false;
  }
  if (word == 2)
    putBe(data + length, (static_cast<uint32_t>(mask & 0xC0) << 8) | s.cfid, 2);
  else
    data[length] = static_cast<uint8_t>((mask & 0xC0) | s.cfid);
  length += word;
  return static_cast<int>(word);
}

int IFormEncoder::putInteger(const Slot& s, int64_t v) {
  uint8_t b[8];
  if (v >= -128 && v <= 127) {
    b[0] = static_cast<uint8_t>(v);
    return put(s, IFORM_MASK_00, b, 1);
  }
  if (v >= -32768 && v <= 32767) {
    putBe(b, static_cast<uint64_t>(v), 2);
    return put(s, IFORM_MASK_40, b, 2);
  }
  if (v >= INT32_MIN && v <= INT32_MAX) {
    putBe(b, static_cast<uint64_t>(v), 4);
    return put(s, IFORM_MASK_80, b, 4);
  }
  // The 8-byte form is read as a 64-bit integer only under a dictionary
  // built from the Tline dictionary; otherwise it is a double.
  if (s.dict->source != 0)
    putBe(b, static_cast<uint64_t>(v), 8);
  else
    putBe(b, doubleBits(static_cast<double>(v)), 8);
  return put(s, IFORM_MASK_C0, b, 8);
}

int IFormEncoder::putDoubleInteger(const Slot& s, double x) {
  if (x > -2147483648.0 && x < 2147483647.0) return putInteger(s, static_cast<int64_t>(x));
  uint8_t b[8];
  if (s.dict->source != 0) {
    // A reader of this dictionary takes the 8-byte form as an integer.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return -1;
    putBe(b, static_cast<uint64_t>(static_cast<int64_t>(x)), 8);
  } else {
    putBe(b, doubleBits(x), 8);
  }
  return put(s, IFORM_MASK_C0, b, 8);
}

int IFormEncoder::putReal(const Slot& s, double x) {
  uint8_t b[8];
  uint8_t mask = 0;
  uint32_t n = encodeReal(x, mask, b);
  return put(s, mask, b, n);
}

// A number into a field of any numeric class.
int IFormEncoder::putNumber(const Slot& s, int64_t v) {
  switch (s.cls) {
    case IFORM_CLASS_INTEGER: return putInteger(s, v);
    case IFORM_CLASS_REAL: return putReal(s, static_cast<double>(v));
    case IFORM_CLASS_BOOLEAN: return put(s, v ? IFORM_MASK_80 : IFORM_MASK_00, nullptr, 0);
    default: return -1;
  }
}

int IFormEncoder::Append(int32_t fid, int32_t value) {
  Slot s;
  if (lookup(fid, s) != iform_ok) return -1;
  if (s.cls == IFORM_CLASS_INTEGER && (value > 32767 || value < -32768) &&
      reserve(s.dict->FidWordLength() + 4) != iform_ok) {
    NoxOutput.Out("\n\n\n Error fid = %ld, value = %ld , size [%d], offset [%d]  \n\n\n",
                  static_cast<long>(fid), static_cast<long>(value), capacity,
                  static_cast<int>(length));
    return -1;
  }
  return putNumber(s, value);
}

int IFormEncoder::Append(int32_t fid, int64_t value) {
  Slot s;
  if (lookup(fid, s) != iform_ok) return -1;
  if (s.cls == IFORM_CLASS_INTEGER && (value > INT32_MAX || value < INT32_MIN) &&
      reserve(s.dict->FidWordLength() + 8) != iform_ok) {
    NoxOutput.Out("\n\n\n Error fid = %ld, value = %lld, size [%d], offset [%d]  \n\n\n",
                  static_cast<long>(fid), static_cast<long long>(value), capacity,
                  static_cast<int>(length));
    return -1;
  }
  return putNumber(s, value);
}

int IFormEncoder::Append(int32_t fid, float value) {
  return Append(fid, IFormSevenDigits(value));
}

int IFormEncoder::Append(int32_t fid, double value) {
  Slot s;
  if (lookup(fid, s) != iform_ok) return -1;
  if (s.type == kDoubleInt) return AppendDoubleInteger(fid, value);
  switch (s.cls) {
    case IFORM_CLASS_REAL: return putReal(s, value);
    case IFORM_CLASS_INTEGER: return putDoubleInteger(s, value);
    case IFORM_CLASS_BOOLEAN: return put(s, value != 0 ? IFORM_MASK_80 : IFORM_MASK_00, nullptr, 0);
    default: return -1;
  }
}

int IFormEncoder::AppendDoubleInteger(int32_t fid, double value) {
  Slot s;
  if (lookup(fid, s) != iform_ok) return -1;
  switch (s.cls) {
    case IFORM_CLASS_INTEGER:
      if (value > -2147483648.0 && value < 2147483647.0 && (value >= 32768.0 || value <= -32769.0) &&
          reserve(s.dict->FidWordLength() + 4) != iform_ok) {
        NoxOutput.Out("\n\n\n Error fid = %ld, value = %g , size [%d], offset [%d]  \n\n\n",
                      static_cast<long>(fid), value, capacity, static_cast<int>(length));
        return -1;
      }
      return putDoubleInteger(s, value);
    case IFORM_CLASS_REAL: return putReal(s, value);
    case IFORM_CLASS_BOOLEAN: return put(s, value != 0 ? IFORM_MASK_80 : IFORM_MASK_00, nullptr, 0);
    default: return -1;
  }
}

int IFormEncoder::AppendBoolean(int32_t fid, char value) {
  Slot s;
  if (lookup(fid, s) != iform_ok) return -1;
  switch (s.cls) {
    case IFORM_CLASS_BOOLEAN:
    case IFORM_CLASS_TICK:
    case IFORM_CLASS_NONE: return put(s, value ? IFORM_MASK_80 : IFORM_MASK_00, nullptr, 0);
    case IFORM_CLASS_INTEGER:
    case IFORM_CLASS_REAL: return putNumber(s, value ? 1 : 0);
    default: return -1;
  }
}

int IFormEncoder::Append(int32_t fid, const void* bytes, uint32_t len) {
  Slot s;
  if (lookup(fid, s) != iform_ok) return -1;
  if (!bytes) return 0;
  const char* text = static_cast<const char*>(bytes);
  switch (s.cls) {
    case IFORM_CLASS_TICK: {
      uint16_t up = s.dict->GetTickValue(s.cfid, true);
      return put(s, static_cast<uint8_t>(text[0]) == (up & 0xFF) ? IFORM_MASK_80 : IFORM_MASK_00,
                 nullptr, 0);
    }
    case IFORM_CLASS_STRING: {
      uint32_t n = len ? (len < s.size ? len : s.size) : static_cast<uint32_t>(strnlen(text, s.size));
      const char* value = text;
      uint32_t have = n;
      const FidMap* map = s.dict->fid_map;
      if (s.dict->source != 0 && IFormDictionary::GetUseEnumExpand() == 1 && s.dict->field_source &&
          s.cfid < map->size && map->hints[s.cfid] == kHintEnum) {
        char* end = nullptr;
        int32_t number;
        bool ok;
        if (len) {
          number = nox_strntol(text, len, &end);
          ok = end == text + len && end != text;
        } else {
          number = static_cast<int32_t>(strtol(text, &end, 10));
          ok = end != text && *end == '\0';
        }
        const char* expanded = ok ? s.dict->field_source->EnumText(fid, number) : nullptr;
        if (expanded) {
          value = expanded;
          n = s.size;
          have = static_cast<uint32_t>(strnlen(expanded, n));
        }
      }
      // A length byte of 255 makes the reader take the dictionary size, so a
      // value of 255 bytes or more is written at exactly that size.
      if (n >= 255) n = s.size;
      if (have > n) have = n;
      return put(s, IFORM_MASK_00, reinterpret_cast<const uint8_t*>(value), have, n - have,
                 n < 255 ? static_cast<int>(n) : 255);
    }
    case IFORM_CLASS_DATE: {
      // A text measured up to its NUL (length 0) is not cut to the field's
      // wire size: a date or time field of a data dictionary is 2 bytes.
      uint32_t take = len ? len : static_cast<uint32_t>(strnlen(text, 255));
      if (take > 255) take = 255;
      char buf[256];
      memcpy(buf, text, take);
      buf[take] = '\0';
      int month = 0, day = 0, years = 0;
      encodeDate(buf, month, day, years);
      if (month < 0 || month > 11 || day < 0 || day > 31 || years < 0 || years > 127) return -1;
      uint8_t b[2];
      putBe(b, static_cast<uint32_t>(years) | static_cast<uint32_t>(day) << 7 |
                   static_cast<uint32_t>(month) << 12,
            2);
      return put(s, IFORM_MASK_00, b, 2);
    }
    case IFORM_CLASS_TIME: {
      // A text measured up to its NUL (length 0) is not cut to the field's
      // wire size: a date or time field of a data dictionary is 2 bytes.
      uint32_t take = len ? len : static_cast<uint32_t>(strnlen(text, 255));
      if (take > 255) take = 255;
      char buf[256];
      memcpy(buf, text, take);
      buf[take] = '\0';
      short hour = 0, minute = 0, second = 0;
      sscanf(buf, "%hd:%hd:%hd", &hour, &minute, &second);
      if (hour < 0 || hour > 31 || minute < 0 || minute > 63 || second < 0 || second > 63)
        return -1;
      uint8_t b[2];
      putBe(b, static_cast<uint32_t>(second) | static_cast<uint32_t>(minute) << 6 |
                   (static_cast<uint32_t>(hour) & 15) << 12,
            2);
      return put(s, (hour & 16) ? IFORM_MASK_80 : IFORM_MASK_00, b, 2);
    }
    case IFORM_CLASS_OPAQUE: {
      uint32_t n = len < s.size ? len : s.size;
      return put(s, IFORM_MASK_00, static_cast<const uint8_t*>(bytes), n, s.size - n);
    }
    default:
      return -1;
  }
}

uint8_t* IFormEncoder::GetRawForm(int& len, uint8_t& fieldCount) {
  if (length == 0 || !data) {
    len = 0;
    return nullptr;
  }
  data[0] = 0x40;
  data[1] = 0;
  data[2] = static_cast<uint8_t>(count);
  len = static_cast<int>(length);
  fieldCount = static_cast<uint8_t>(count);
  return data;
}

IForm_Err IFormEncoder::GetWireForm(uint16_t lid, uint8_t*& message, int& len) {
  if (!data || length < kHeader) return iform_no_buffer;
  if (lid < 1024 && count < 16) {
    putBe(data + 1, static_cast<uint32_t>(lid) << 4 | count, 2);
    message = data + 1;
    len = static_cast<int>(length - 1);
    return iform_ok;
  }
  if (lid >= 16384) return iform_bad_format;
  putBe(data, 0x4000u | lid, 2);
  data[2] = static_cast<uint8_t>(count);
  message = data;
  len = static_cast<int>(length);
  return iform_ok;
}

uint8_t* SetLid(uint8_t* raw, int len, int32_t lid, int& outLength) {
  if (!raw || len < 3) return nullptr;
  uint8_t fields = raw[2];
  if (lid < 0 || lid >= 16384) {
    NoxOutput.Out("SetLid Error [%d] [%d] \n", fields, static_cast<int>(lid));
    return nullptr;
  }
  if (lid < 1024 && fields < 16) {
    putBe(raw + 1, static_cast<uint32_t>(lid) << 4 | fields, 2);
    outLength = len - 1;
    return raw + 1;
  }
  putBe(raw, 0x4000u | static_cast<uint32_t>(lid), 2);
  outLength = len;
  return raw;
}

}  // namespace nox
}  // namespace qmx
