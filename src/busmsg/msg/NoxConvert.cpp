// Type names, text sizes, big-endian primitives and the value converter.
#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "busbase/NoxChannel.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxStr.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

// ---------------------------------------------------------------- primitives
// Every access copies through bytes, so any alignment is safe.

uint8_t NoxMsg::GetU8(const char* p) { return static_cast<uint8_t>(*p); }
// The cast to a signed type keeps the bit pattern, so the byte FF reads as -1.
int8_t NoxMsg::GetI8(const char* p) { return static_cast<int8_t>(*p); }
int16_t NoxMsg::GetI16(const char* p) { return static_cast<int16_t>(GetU16(p)); }
int64_t NoxMsg::GetI64(const char* p) { return static_cast<int64_t>(GetU64(p)); }
// The four bytes are first put together as an integer, which settles the byte order, and memcpy
// then moves the bits into the float. A pointer cast in place of memcpy would break the aliasing
// rules.
float NoxMsg::GetF32(const char* p) {
  uint32_t u = GetU32(p);
  float f;
  memcpy(&f, &u, 4);
  return f;
}
double NoxMsg::GetF64(const char* p) {
  uint64_t u = GetU64(p);
  double d;
  memcpy(&d, &u, 8);
  return d;
}
// The two bytes are copied unswapped, unlike GetU16, so the port keeps in memory the byte order it
// has in the buffer. A caller that wants the number has to convert it.
uint16_t NoxMsg::GetIpPort(const char* p) {
  uint16_t v;
  Nox_MemCopy(&v, p, 2);
  return v;
}
uint32_t NoxMsg::GetIpAddr(const char* p) {
  uint32_t v;
  Nox_MemCopy(&v, p, 4);
  return v;
}

void NoxMsg::SetU8(char* p, uint8_t v) { *p = static_cast<char>(v); }
void NoxMsg::SetI8(char* p, int8_t v) { *p = static_cast<char>(v); }
void NoxMsg::SetU16(char* p, uint16_t v) { qmx::support::storeBe16(p, v); }
// The signed setters reuse the unsigned ones on the two's-complement bits: -2 is written as FF FE.
void NoxMsg::SetI16(char* p, int16_t v) { SetU16(p, static_cast<uint16_t>(v)); }
void NoxMsg::SetU32(char* p, uint32_t v) { qmx::support::storeBe32(p, v); }
void NoxMsg::SetI32(char* p, int32_t v) { SetU32(p, static_cast<uint32_t>(v)); }
void NoxMsg::SetU64(char* p, uint64_t v) { qmx::support::storeBe64(p, v); }
void NoxMsg::SetI64(char* p, int64_t v) { SetU64(p, static_cast<uint64_t>(v)); }
void NoxMsg::SetF32(char* p, float v) {
  uint32_t u;
  memcpy(&u, &v, 4);
  SetU32(p, u);
}
void NoxMsg::SetF64(char* p, double v) {
  uint64_t u;
  memcpy(&u, &v, 8);
  SetU64(p, u);
}
// The bytes of `v` go out as they lie in memory, so the port must already be in the order the
// buffer is to hold. SetU16 would swap it on a little-endian host.
void NoxMsg::SetIpPort(char* p, uint16_t v) { Nox_MemCopy(p, &v, 2); }
void NoxMsg::SetIpAddr(char* p, uint32_t v) { Nox_MemCopy(p, &v, 4); }

// ---------------------------------------------------------------- type names

NoxMsg_type NoxMsg::StrType(const char* name) {
  // A null name and a name missing from the table both give NOXMSG_NODATA. The comparison is
  // case-sensitive, so "int" is not found.
  if (!name) return NOXMSG_NODATA;
  static const struct {
    const char* name;
    NoxMsg_type type;
  } kNames[] = {
      {"MESSAGE", NOXMSG_MESSAGE}, {"STRING", NOXMSG_STRING},   {"INT", NOXMSG_INT},
      {"UINT", NOXMSG_UINT},       {"REAL", NOXMSG_REAL},       {"OPAQUE", NOXMSG_OPAQUE},
      {"ARRAY", NOXMSG_ARRAY},     {"PARTIAL", NOXMSG_PARTIAL}, {"BOOLEAN", NOXMSG_BOOLEAN},
      {"IPDATA", NOXMSG_IPDATA},
  };
  for (const auto& n : kNames)
    if (strcmp(name, n.name) == 0) return n.type;
  return NOXMSG_NODATA;
}

const char* NoxMsg::TypeStr(NoxMsg_type type) {
  // Indexed by the numeric type, so the order of the names must follow the values of NoxMsg_type.
  static const char* const kNames[] = {"NODATA", "MESSAGE", "STRING", "OPAQUE",
                                       "BOOLEAN", "INT",     "UINT",   "REAL",
                                       "ARRAY",  "PARTIAL", "IPDATA"};
  // As an unsigned number a negative type becomes very large, so the single comparison below
  // covers both ends of the table.
  const uint32_t t = static_cast<uint32_t>(type);
  return t < sizeof kNames / sizeof kNames[0] ? kNames[t] : "<unknown>";
}

// Gives the room the text form of a value needs, NUL included, or -1 when the type has no text
// form or the size does not suit it. Convert tests text destinations against this before it
// converts anything.
int32_t NoxMsg::StrBytes(NoxMsg_type type, uint32_t size) {
  switch (type) {
    case NOXMSG_STRING:
    case NOXMSG_OPAQUE:
    case NOXMSG_PARTIAL:
      // A size above INT32_MAX cannot be returned as a positive number, so it becomes the refusal
      // value.
      return size > INT32_MAX ? -1 : static_cast<int32_t>(size);
    case NOXMSG_BOOLEAN:
      // "False" and its NUL.
      return 6;
    case NOXMSG_INT:
    case NOXMSG_UINT:
      switch (size) {
        case 1:
          // "-128" and its NUL; the sizes below follow the same count, with "-32768" needing 7 and
          // "-2147483648" needing 12.
          return 5;
        case 2:
          return 7;
        case 4:
          return 12;
        case 8:
          // The longest texts, "-9223372036854775808" and "18446744073709551615", have 20
          // characters; with the NUL that is 21, so one byte is spare.
          return 22;
      }
      return -1;
    case NOXMSG_REAL:
      // For 8 bytes this is only a first test of the room, as fixed-point text can be longer;
      // putText measures the actual text again.
      return size == 4 ? 16 : size == 8 ? 25 : -1;
    case NOXMSG_IPDATA:
      // Four or eight hex digits and the NUL, matching the formats in fromIpData.
      return size == 2 ? 5 : size == 4 ? 9 : -1;
    default:
      return -1;
  }
}

// ---------------------------------------------------------------- host order

namespace {

// Copies through memcpy because `p` may have any alignment.
template <typename T>
T loadHost(const char* p) {
  T x;
  memcpy(&x, p, sizeof x);
  return x;
}

// Reads a 1-, 2-, 4- or 8-byte integer in host order, widened to W; 1 for any
// other size.
template <typename T8, typename T16, typename T32, typename W>
int orderedGetWidened(const char* p, uint32_t size, W& v) {
  switch (size) {
    case 1:
      // The signedness of T8 decides how the byte widens: FF becomes -1 through int8_t and 255
      // through uint8_t. The two callers below differ only in this.
      v = loadHost<T8>(p);
      return 0;
    case 2:
      v = loadHost<T16>(p);
      return 0;
    case 4:
      v = loadHost<T32>(p);
      return 0;
    case 8:
      v = loadHost<W>(p);
      return 0;
  }
  return 1;
}

}  // namespace

int Ordered_GetInt(const char* p, uint32_t size, int64_t& v) {
  return orderedGetWidened<int8_t, int16_t, int32_t>(p, size, v);
}

int Ordered_GetUInt(const char* p, uint32_t size, uint64_t& v) {
  return orderedGetWidened<uint8_t, uint16_t, uint32_t>(p, size, v);
}

// Widening a float to double is exact, so a four-byte source loses nothing. Any other size returns
// 1 and leaves `v` unset.
int Ordered_GetReal(const char* p, uint32_t size, double& v) {
  if (size == 4) {
    float f;
    memcpy(&f, p, 4);
    v = f;
    return 0;
  }
  if (size == 8) {
    memcpy(&v, p, 8);
    return 0;
  }
  return 1;
}

// Unlike its neighbours, this reads most significant byte first rather than in host order: the
// bytes C0 A8 00 01 give 0xC0A80001 on every host.
int Ordered_GetIpData(const char* p, uint32_t size, uint32_t& v) {
  if (size == 2) {
    v = NoxMsg::GetU16(p);
    return 0;
  }
  if (size == 4) {
    v = NoxMsg::GetU32(p);
    return 0;
  }
  return 1;
}

// Signed and unsigned values share their low bytes in two's complement, so one routine serves
// both: -1 in two bytes is FF FF either way.
int Ordered_SetInt(char* p, uint32_t size, int64_t v) {
  return Ordered_SetUInt(p, size, static_cast<uint64_t>(v));
}

// Stores the low `size` bytes without a range test: 300 into one byte stores 44 and still returns
// 0. Only an unsupported size gives 1.
int Ordered_SetUInt(char* p, uint32_t size, uint64_t v) {
  switch (size) {
    case 1: {
      uint8_t x = static_cast<uint8_t>(v);
      memcpy(p, &x, 1);
      return 0;
    }
    case 2: {
      uint16_t x = static_cast<uint16_t>(v);
      memcpy(p, &x, 2);
      return 0;
    }
    case 4: {
      uint32_t x = static_cast<uint32_t>(v);
      memcpy(p, &x, 4);
      return 0;
    }
    case 8:
      memcpy(p, &v, 8);
      return 0;
  }
  return 1;
}

int Ordered_SetReal(char* p, uint32_t size, double v) {
  if (size == 4) {
    // Beyond the single-precision range the nearest value is an infinity
    // (a plain conversion would be undefined there).
    float f;
    // NaN and the infinities fail isfinite and take the plain conversion below, which is defined
    // for them.
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX)
      f = v > 0 ? HUGE_VALF : -HUGE_VALF;
    else
      f = static_cast<float>(v);
    memcpy(p, &f, 4);
    return 0;
  }
  if (size == 8) {
    memcpy(p, &v, 8);
    return 0;
  }
  return 1;
}

// The counterpart of Ordered_GetIpData, writing most significant byte first. Two bytes receive the
// low 16 bits of `v`.
int Ordered_SetIpData(char* p, uint32_t size, uint32_t v) {
  if (size == 2) {
    NoxMsg::SetU16(p, static_cast<uint16_t>(v));
    return 0;
  }
  if (size == 4) {
    NoxMsg::SetU32(p, v);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- converter

namespace {

// The converter knows just these two outcomes, code 0 and code 1, so a caller cannot tell a bad
// size from unreadable text or missing room.
const NoxErr kDone(NOX_ERR_CLASS_MSG, 0);
const NoxErr kRefused(NOX_ERR_CLASS_MSG, 1);

// Turns the 0 or 1 of the Ordered_ functions into the converter's result; 1 means that the
// destination size does not suit the type.
NoxErr result(int rc) { return rc == 0 ? kDone : kRefused; }

// Text into a destination of `capacity` bytes, NUL included; refused (the
// destination untouched) when it does not fit.
NoxErr putText(void* dst, uint32_t capacity, const char* text) {
  // The NUL counts towards the room: "True" needs five bytes.
  const size_t n = strlen(text) + 1;
  if (n > capacity) return kRefused;
  memcpy(dst, text, n);
  return kDone;
}

// True when a parse that stopped at `end` used the whole source text.
bool parsedAll(const char* text, uint32_t size, const char* end) {
  // The position is tested before the byte is read, so a parse that ran to the end of an
  // unterminated source does not read past it. "12" of size 2 passes by position, while "12x"
  // stops at the x and fails.
  return end >= text + size || *end == '\0';
}

// A double truncated toward zero into 64 bits; false outside the range.
bool truncToInt64(double d, int64_t& v) {
  const double t = std::trunc(d);
  // The bounds are -2^63, which is included, and 2^63, which is not. The largest int64_t, 2^63 -
  // 1, has no exact double, so the upper test has to be "less than 2^63".
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return false;  // NaN too
  v = static_cast<int64_t>(t);
  return true;
}

// Unsigned 64 bits: non-negative values below 2^64 directly, negative ones
// through their two's-complement bits (as INT to UINT does).
bool truncToUInt64(double d, uint64_t& v) {
  // NaN fails this comparison as well and is then refused by truncToInt64. A negative example:
  // -1.5 truncates to -1, whose bits are 0xFFFFFFFFFFFFFFFF.
  if (d >= 0) {
    if (!(d < 18446744073709551616.0)) return false;
    v = static_cast<uint64_t>(std::trunc(d));
    return true;
  }
  int64_t s;
  if (!truncToInt64(d, s)) return false;
  v = static_cast<uint64_t>(s);
  return true;
}

// The destination type picks the parser. The integer and address parsers receive the source size,
// since the text need not be terminated, and parsedAll refuses a text with characters left over.
NoxErr fromText(NoxMsg_type dt, uint32_t ds, void* dst, const char* text, uint32_t size) {
  char* out = static_cast<char*>(dst);
  char* end = nullptr;
  switch (dt) {
    case NOXMSG_BOOLEAN: {
      // Only the first character counts: "True" and "t" give 1, while "1", "yes" and an empty text
      // give 0.
      const uint64_t v = size > 0 && (text[0] == 'T' || text[0] == 't') ? 1 : 0;
      return result(Ordered_SetUInt(out, ds, v));
    }
    case NOXMSG_INT: {
      const int64_t v = nox_strntoll(text, size, &end);
      if (!parsedAll(text, size, end)) return kRefused;
      return result(Ordered_SetInt(out, ds, v));
    }
    case NOXMSG_UINT: {
      const uint64_t v = nox_strntoull(text, size, &end);
      if (!parsedAll(text, size, end)) return kRefused;
      return result(Ordered_SetUInt(out, ds, v));
    }
    case NOXMSG_IPDATA: {
      const uint32_t v = nox_strntoux(text, size, &end);
      if (!parsedAll(text, size, end)) return kRefused;
      return result(Ordered_SetIpData(out, ds, v));
    }
    case NOXMSG_REAL: {
      // Holds 64 characters and a NUL, so an unterminated source of 65 bytes or more is refused.
      char work[65];
      const char* p = text;
      if (!memchr(text, '\0', size)) {
        // Not terminated within its size: parse a terminated copy, and only
        // when it fits the work area (never read past the source).
        if (size >= sizeof work) return kRefused;
        memcpy(work, text, size);
        work[size] = '\0';
        p = work;
      }
      const double v = strtod(p, &end);
      // strtod stops at the first character it cannot use, so "1.5x" and "1.5 " are refused. An
      // empty text leaves `end` at its NUL and gives 0.
      if (*end != '\0') return kRefused;
      return result(Ordered_SetReal(out, ds, v));
    }
    default:
      return kRefused;
  }
}

// From a BOOLEAN source: its truth as text, number or flag.
NoxErr fromBoolean(NoxMsg_type dt, uint32_t ds, char* d, const char* s, uint32_t ss) {
  uint64_t u;
  if (Ordered_GetUInt(s, ss, u)) return kRefused;
  // Reduced to 0 or 1 before it is stored: a two-byte source holding 256 would otherwise leave 0
  // in a one-byte destination.
  const uint64_t b = u != 0;
  switch (dt) {
    case NOXMSG_STRING:
      return putText(d, ds, b ? "True" : "False");
    case NOXMSG_BOOLEAN:
    case NOXMSG_UINT:
      return result(Ordered_SetUInt(d, ds, b));
    case NOXMSG_INT:
      return result(Ordered_SetInt(d, ds, static_cast<int64_t>(b)));
    case NOXMSG_REAL:
      return result(Ordered_SetReal(d, ds, b ? 1.0 : 0.0));
    // IPDATA ends here, and so does OPAQUE: it passes the room test in Convert, but no number or
    // flag is written as opaque bytes.
    default:
      return kRefused;
  }
}

// From an INT or UINT source (`st`), read with its own signedness.
NoxErr fromInteger(NoxMsg_type dt, uint32_t ds, char* d, NoxMsg_type st, const char* s,
                   uint32_t ss) {
  // Both variables end up with the same 64 bits, one read with the source's signedness and the
  // other cast from it. A one-byte INT of -1 makes `u` 2^64 - 1, so a four-byte UINT destination
  // receives 0xFFFFFFFF.
  uint64_t u = 0;
  int64_t i = 0;
  if (st == NOXMSG_INT) {
    if (Ordered_GetInt(s, ss, i)) return kRefused;
    u = static_cast<uint64_t>(i);
  } else {
    if (Ordered_GetUInt(s, ss, u)) return kRefused;
    i = static_cast<int64_t>(u);
  }
  char text[400];
  switch (dt) {
    case NOXMSG_STRING:
      if (st == NOXMSG_INT)
        snprintf(text, sizeof text, "%" PRId64, i);
      else
        snprintf(text, sizeof text, "%" PRIu64, u);
      return putText(d, ds, text);
    case NOXMSG_BOOLEAN:
      return result(Ordered_SetUInt(d, ds, u != 0));
    case NOXMSG_INT:
      return result(Ordered_SetInt(d, ds, i));
    case NOXMSG_UINT:
      return result(Ordered_SetUInt(d, ds, u));
    case NOXMSG_REAL:
      // Here the signedness changes the result: the UINT 2^64 - 1 taken through `i` would become
      // -1.0.
      return result(Ordered_SetReal(
          d, ds, st == NOXMSG_INT ? static_cast<double>(i) : static_cast<double>(u)));
    case NOXMSG_IPDATA:
      // Keeps the low 32 bits, and a two-byte destination then keeps the low 16 of those.
      return result(Ordered_SetIpData(d, ds, static_cast<uint32_t>(u)));
    default:
      return kRefused;
  }
}

// From a REAL source: numbers truncate toward zero and are refused out of
// range.
NoxErr fromReal(NoxMsg_type dt, uint32_t ds, char* d, const char* s, uint32_t ss) {
  double v;
  if (Ordered_GetReal(s, ss, v)) return kRefused;
  char text[400];
  switch (dt) {
    case NOXMSG_STRING:
      // The text is made in a work area and refused when it does not fit
      // the destination: large values have long fixed-point forms.
      if (ss == 4)
        snprintf(text, sizeof text, "%g", v);
      else
        NoxMsg_FormatF64(text, sizeof text, v);
      return putText(d, ds, text);
    case NOXMSG_BOOLEAN: {
      int64_t t;
      if (!truncToInt64(v, t)) return kRefused;
      // The flag comes from the low 32 bits of the truncated number: 0.5 gives 0, -1.0 gives 1,
      // and 2^32 gives 0.
      return result(Ordered_SetUInt(d, ds, (static_cast<uint64_t>(t) & 0xFFFFFFFFu) != 0));
    }
    case NOXMSG_INT: {
      int64_t t;
      // The range tested is that of 64 bits, not of the destination. A narrower destination
      // receives the low bytes, so 70000.0 into two bytes stores 4464.
      if (!truncToInt64(v, t)) return kRefused;
      return result(Ordered_SetInt(d, ds, t));
    }
    case NOXMSG_UINT: {
      uint64_t t;
      if (!truncToUInt64(v, t)) return kRefused;
      return result(Ordered_SetUInt(d, ds, t));
    }
    case NOXMSG_REAL:
      return result(Ordered_SetReal(d, ds, v));
    default:
      return kRefused;
  }
}

// From an IPDATA source: hex text of its size, or the number.
NoxErr fromIpData(NoxMsg_type dt, uint32_t ds, char* d, const char* s, uint32_t ss) {
  uint32_t v;
  if (Ordered_GetIpData(s, ss, v)) return kRefused;
  char text[400];
  switch (dt) {
    case NOXMSG_STRING:
      // The digit count follows the source size and keeps leading zeros: port 80 becomes "0050".
      // The value was read most significant byte first, so the digits stand in the order of the
      // bytes, C0 A8 00 01 giving "c0a80001".
      snprintf(text, sizeof text, ss == 2 ? "%04x" : "%08x", v);
      return putText(d, ds, text);
    case NOXMSG_INT:
      // `v` is unsigned, so an address from 0x80000000 up stays positive in an eight-byte INT,
      // while four bytes hold the same bits read as a negative number.
      return result(Ordered_SetInt(d, ds, v));
    case NOXMSG_UINT:
      return result(Ordered_SetUInt(d, ds, v));
    case NOXMSG_IPDATA:
      return result(Ordered_SetIpData(d, ds, v));
    default:
      return kRefused;
  }
}

}  // namespace

// A text destination must hold the longest text of the source's type and
// size; then the source type picks the conversion.
NoxErr NoxField::Convert(NoxMsg_type dt, uint32_t ds, void* dst, NoxMsg_type st, uint32_t ss,
                         const void* src) {
  // The helpers above do not test their pointers and rely on this line.
  if (!dst || !src) return kRefused;
  const bool textDst = dt == NOXMSG_STRING || dt == NOXMSG_OPAQUE;
  if (textDst) {
    // The room is judged by type and size, not by the value: a four-byte INT needs 12 bytes even
    // for the value 7. A MESSAGE, ARRAY or NODATA source gives -1 and is refused here.
    const int32_t n = NoxMsg::StrBytes(st, ss);
    if (n < 0 || ds < static_cast<uint32_t>(n)) return kRefused;
  }
  const char* s = static_cast<const char*>(src);
  char* d = static_cast<char*>(dst);
  // Bytes given as a string end with a NUL inside the destination: a value
  // that carries none (a peer's string cut short, partial or opaque bytes)
  // gets one after its bytes, and needs the room for it.
  const bool bytesSrc = st == NOXMSG_STRING || st == NOXMSG_OPAQUE || st == NOXMSG_PARTIAL;
  const bool addNul = dt == NOXMSG_STRING && bytesSrc && (ss == 0 || !memchr(s, '\0', ss));
  // Bytes that exactly fill the destination leave no place for the NUL: "abc" without one is
  // refused for a capacity of 3 and accepted for 4.
  if (addNul && ds <= ss) return kRefused;
  switch (st) {
    case NOXMSG_STRING:
      if (textDst) {
        // StrBytes returned `ss` for this source, so the test above has already shown that `ds`
        // holds these bytes. All of them are copied, including any that follow a first NUL.
        memcpy(d, s, ss);
        if (addNul) d[ss] = '\0';
        return kDone;
      }
      return fromText(dt, ds, dst, s, ss);
    case NOXMSG_OPAQUE:
    case NOXMSG_PARTIAL:
      // Raw bytes have no reading as a number or flag, so they go only to STRING and OPAQUE.
      if (!textDst) return kRefused;
      memcpy(d, s, ss);
      if (addNul) d[ss] = '\0';
      return kDone;
    case NOXMSG_BOOLEAN:
      return fromBoolean(dt, ds, d, s, ss);
    case NOXMSG_INT:
    case NOXMSG_UINT:
      return fromInteger(dt, ds, d, st, s, ss);
    case NOXMSG_REAL:
      return fromReal(dt, ds, d, s, ss);
    case NOXMSG_IPDATA:
      return fromIpData(dt, ds, d, s, ss);
    default:
      return kRefused;
  }
}

// ---------------------------------------------------------------- members

static const void* sourceOf(const NoxMsg_oneval& v) {
  // InitOneVal copies values of these types into the descriptor itself; the other types are
  // reached through a pointer. Taking the wrong branch would convert the pointer's own bytes.
  switch (v.type) {
    case NOXMSG_BOOLEAN:
    case NOXMSG_INT:
    case NOXMSG_UINT:
    case NOXMSG_REAL:
    case NOXMSG_IPDATA:
      return v.val.bytes;
    default:
      return v.val.ptr;
  }
}

// Defines one family of converting members for the descriptor `desc`. The typed overloads derive
// wire type and size from the C++ type of the argument and end in the three-argument form, which
// also leaves the result in `error`. All of them use the six-argument Convert, whichever name the
// family has. A line comment inside the macro would swallow the lines joined to it.
#define NOX_CONVERT_MEMBERS(Name, desc)                                                   \
  NoxErr NoxField::Name(NoxMsg_type type, uint32_t size, void* dst) {                     \
    error = Convert(type, size, dst, desc.type, desc.size, sourceOf(desc));               \
    return error;                                                                          \
  }                                                                                        \
  NoxErr NoxField::Name(int8_t& v) { return Name(NOXMSG_INT, 1, &v); }                    \
  NoxErr NoxField::Name(uint8_t& v) { return Name(NOXMSG_UINT, 1, &v); }                  \
  NoxErr NoxField::Name(int16_t& v) { return Name(NOXMSG_INT, 2, &v); }                   \
  NoxErr NoxField::Name(uint16_t& v) { return Name(NOXMSG_UINT, 2, &v); }                 \
  NoxErr NoxField::Name(int32_t& v) { return Name(NOXMSG_INT, 4, &v); }                   \
  NoxErr NoxField::Name(uint32_t& v) { return Name(NOXMSG_UINT, 4, &v); }                 \
  NoxErr NoxField::Name(int64_t& v) { return Name(NOXMSG_INT, 8, &v); }                   \
  NoxErr NoxField::Name(uint64_t& v) { return Name(NOXMSG_UINT, 8, &v); }                 \
  NoxErr NoxField::Name(float& v) { return Name(NOXMSG_REAL, 4, &v); }                    \
  NoxErr NoxField::Name(double& v) { return Name(NOXMSG_REAL, 8, &v); }                   \
  NoxErr NoxField::Name(char* text, uint32_t capacity) {                                  \
    return Name(NOXMSG_STRING, capacity, text);                                            \
  }

// These overloads share the name of the six-argument Convert and are told apart by their
// arguments.
NOX_CONVERT_MEMBERS(Convert, value)
NOX_CONVERT_MEMBERS(HintConvert, hint)

}  // namespace nox
}  // namespace qmx
