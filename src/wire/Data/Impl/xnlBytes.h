// Private byte helpers of the wire codec: big-endian loads and stores and the
// shared length forms. Not for callers outside src/wire/Data.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/Plat/ByteOrder.h"
#include "wire/Data/xnlTypes.h"

namespace xnl_impl {

inline uint8_t u8at(const char* p) { return static_cast<uint8_t>(*p); }

// Fixed-width big-endian loads and stores are the toolkit's own.
using qmx::support::loadBe16;
using qmx::support::loadBe32;
using qmx::support::loadBe64;
using qmx::support::storeBe16;
using qmx::support::storeBe32;
using qmx::support::storeBe64;

// The last n bytes of v, big-endian (n 1-8).
inline void storeBeN(char* p, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) p[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
}
// n bytes big-endian, zero-extended.
inline uint64_t loadBeN(const char* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | u8at(p + i);
  return v;
}
// n bytes big-endian, sign-extended from the top bit of the first byte.
inline int64_t loadBeSigned(const char* p, unsigned n) {
  uint64_t v = loadBeN(p, n);
  if (n < 8 && (u8at(p) & 0x80)) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

// Trimmed widths: the fewest bytes whose range holds the value (from the
// count of redundant sign bits, or of leading zeros).
inline unsigned signedWidth(int64_t v) {
  return static_cast<unsigned>(64 - __builtin_clrsbll(v) + 7) / 8;
}
inline unsigned unsignedWidth(uint64_t v) {
  return v == 0 ? 1 : static_cast<unsigned>(64 - __builtin_clzll(v) + 7) / 8;
}

// Size of a length in the u15 form (1 below 0x80, else 2) and the u16 form
// (1 below 0xFE, else 3).
inline unsigned u15Size(uint32_t len) { return len < 0x80 ? 1 : 2; }
inline unsigned u16Size(uint32_t len) { return len < 0xFE ? 1 : 3; }

inline char* putU15(char* p, uint16_t len) {
  if (len < 0x80) {
    *p = static_cast<char>(len);
    return p + 1;
  }
  p[0] = static_cast<char>(0x80 | (len >> 8));
  p[1] = static_cast<char>(len);
  return p + 2;
}
inline char* putU16(char* p, uint16_t len) {
  if (len < 0xFE) {
    *p = static_cast<char>(len);
    return p + 1;
  }
  p[0] = static_cast<char>(0xFE);
  storeBe16(p + 1, len);
  return p + 3;
}

// Readers of the length forms over [*pos, end). Each returns false, without
// moving *pos, when the field reaches past end.
inline bool getU15(const char** pos, const char* end, uint16_t* len) {
  const char* p = *pos;
  if (end - p < 1) return false;
  uint8_t b = u8at(p);
  if (!(b & 0x80)) {
    *len = b;
    *pos = p + 1;
    return true;
  }
  if (end - p < 2) return false;
  *len = static_cast<uint16_t>((b & 0x7F) << 8 | u8at(p + 1));
  *pos = p + 2;
  return true;
}
inline bool getU16(const char** pos, const char* end, uint16_t* len) {
  const char* p = *pos;
  if (end - p < 1) return false;
  uint8_t b = u8at(p);
  if (b < 0xFE) {
    *len = b;
    *pos = p + 1;
    return true;
  }
  if (end - p < 3) return false;
  *len = loadBe16(p + 1);
  *pos = p + 3;
  return true;
}
// A u15 or u16 length followed by that many bytes, as a span.
inline bool getSpan15(const char** pos, const char* end, XnlBuffer* out) {
  const char* p = *pos;
  uint16_t len;
  if (!getU15(&p, end, &len) || end - p < len) return false;
  out->length = len;
  out->data = len ? const_cast<char*>(p) : nullptr;
  *pos = p + len;
  return true;
}
inline bool getSpan16(const char** pos, const char* end, XnlBuffer* out, bool nullWhenEmpty) {
  const char* p = *pos;
  uint16_t len;
  if (!getU16(&p, end, &len) || end - p < len) return false;
  out->length = len;
  out->data = (len || !nullWhenEmpty) ? const_cast<char*>(p) : nullptr;
  *pos = p + len;
  return true;
}

// The 30-bit count hint form: top two bits of the first byte give the width
// (00 one byte, 10 two, 01 three, 11 four).
inline unsigned countHintSize(uint32_t v) {
  return v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (1u << 22) ? 3 : 4;
}
inline char* putCountHint(char* p, uint32_t v) {
  switch (countHintSize(v)) {
    case 1:
      p[0] = static_cast<char>(v);
      return p + 1;
    case 2:
      p[0] = static_cast<char>(0x80 | (v >> 8));
      p[1] = static_cast<char>(v);
      return p + 2;
    case 3:
      p[0] = static_cast<char>(0x40 | (v >> 16));
      p[1] = static_cast<char>(v >> 8);
      p[2] = static_cast<char>(v);
      return p + 3;
    default:
      storeBe32(p, v | 0xC0000000u);
      return p + 4;
  }
}
inline bool getCountHint(const char** pos, const char* end, uint32_t* v) {
  const char* p = *pos;
  if (end - p < 1) return false;
  uint8_t b = u8at(p);
  unsigned n = (b & 0xC0) == 0x00 ? 1 : (b & 0xC0) == 0x80 ? 2 : (b & 0xC0) == 0x40 ? 3 : 4;
  if (end - p < static_cast<ptrdiff_t>(n)) return false;
  uint32_t x = b & 0x3F;
  for (unsigned i = 1; i < n; ++i) x = x << 8 | u8at(p + i);
  *v = x;
  *pos = p + n;
  return true;
}

inline size_t room(const XnlEncIterator* it) {
  return static_cast<size_t>(it->endPos - it->curPos);
}
inline size_t left(const XnlDecIterator* it) {
  return static_cast<size_t>(it->endPos - it->curPos);
}

}  // namespace xnl_impl
