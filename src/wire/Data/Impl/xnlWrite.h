// Private writers of primitive contents, shared by the checked encoders (which
// test the room first) and the unchecked _nc ones. Each writes at p and returns
// the position after the bytes written.
#pragma once

#include <cstring>

#include "wire/Data/Impl/xnlBytes.h"

namespace xnl_impl {

inline uint32_t floatBits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
inline uint64_t doubleBits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

// Entry forms: a length byte and the trimmed content.
inline char* wrSigned(char* p, int64_t v) {
  unsigned n = signedWidth(v);
  p[0] = static_cast<char>(n);
  storeBeN(p + 1, static_cast<uint64_t>(v), n);
  return p + 1 + n;
}
inline char* wrUnsigned(char* p, uint64_t v) {
  unsigned n = unsignedWidth(v);
  p[0] = static_cast<char>(n);
  storeBeN(p + 1, v, n);
  return p + 1 + n;
}
inline char* wrFloat(char* p, float f) {
  p[0] = 4;
  storeBe32(p + 1, floatBits(f));
  return p + 5;
}
inline char* wrDouble(char* p, double d) {
  p[0] = 8;
  storeBe64(p + 1, doubleBits(d));
  return p + 9;
}
// Real entry form: 0x00 when blank, else 1 + n, hint, n mantissa bytes.
inline char* wrReal(char* p, uint8_t isBlank, uint8_t hint, int64_t mantissa) {
  if (isBlank) {
    p[0] = 0;
    return p + 1;
  }
  unsigned n = signedWidth(mantissa);
  p[0] = static_cast<char>(1 + n);
  p[1] = static_cast<char>(hint);
  storeBeN(p + 2, static_cast<uint64_t>(mantissa), n);
  return p + 2 + n;
}

// RB widths: index 0-3 for width bits 00, 01, 10, 11.
inline unsigned rbIndex32(int32_t m) {
  return m >= -128 && m <= 127           ? 0
         : m >= -32768 && m <= 32767     ? 1
         : m >= -8388608 && m <= 8388607 ? 2
                                         : 3;
}
inline unsigned rbIndex64(int64_t m) {
  return m >= -32768 && m <= 32767                           ? 0
         : m >= INT32_MIN && m <= INT32_MAX                  ? 1
         : m >= -140737488355328LL && m <= 140737488355327LL ? 2
                                                             : 3;
}
// RB form; `clearWidth` leaves the hint alone in the first byte (buffer form).
inline char* wrRb32(char* p, const XnlReal32* r, bool clearWidth) {
  if (r->isBlank) {
    p[0] = 0x20;
    return p + 1;
  }
  unsigned i = rbIndex32(r->value);
  p[0] = static_cast<char>((clearWidth ? 0 : i << 6) | r->hint);
  storeBeN(p + 1, static_cast<uint64_t>(static_cast<int64_t>(r->value)), i + 1);
  return p + 2 + i;
}
inline char* wrRb64(char* p, const XnlReal* r, bool clearWidth) {
  if (r->isBlank) {
    p[0] = 0x20;
    return p + 1;
  }
  unsigned i = rbIndex64(r->value);
  unsigned n = 2 * (i + 1);
  p[0] = static_cast<char>((clearWidth ? 0 : i << 6) | r->hint);
  storeBeN(p + 1, static_cast<uint64_t>(r->value), n);
  return p + 1 + n;
}

inline char* wrDateContent(char* p, const XnlDate* d) {
  p[0] = static_cast<char>(d->day);
  p[1] = static_cast<char>(d->month);
  storeBe16(p + 2, d->year);
  return p + 4;
}
// 2, 3 or 5 bytes: millisecond 0 and second 0 give 2, millisecond 0 gives 3.
inline unsigned timeSize(const XnlTime* t) {
  return t->millisecond != 0 ? 5 : t->second != 0 ? 3 : 2;
}
inline char* wrTimeContent(char* p, const XnlTime* t, unsigned n) {
  p[0] = static_cast<char>(t->hour);
  p[1] = static_cast<char>(t->minute);
  if (n >= 3) p[2] = static_cast<char>(t->second);
  if (n == 5) storeBe16(p + 3, t->millisecond);
  return p + n;
}
inline char* wrTime(char* p, const XnlTime* t) {
  unsigned n = timeSize(t);
  p[0] = static_cast<char>(n);
  return wrTimeContent(p + 1, t, n);
}
inline char* wrDateTime(char* p, const XnlDateTime* dt) {
  unsigned n = timeSize(&dt->time);
  p[0] = static_cast<char>(4 + n);
  p = wrDateContent(p + 1, &dt->date);
  return wrTimeContent(p, &dt->time, n);
}

inline unsigned qosSize(const XnlQos* q) {
  return 1 + (q->timeliness > 2 ? 2 : 0) + (q->rate > 2 ? 2 : 0);
}
inline char* wrQosContent(char* p, const XnlQos* q) {
  *p++ = static_cast<char>(q->timeliness << 5 | q->rate << 1 | (q->dynamic & 1));
  if (q->timeliness > 2) {
    storeBe16(p, q->timeInfo);
    p += 2;
  }
  if (q->rate > 2) {
    storeBe16(p, q->rateInfo);
    p += 2;
  }
  return p;
}

// State content: state byte, code, text length (u15 form), text.
inline uint32_t stateSize(const XnlState* s) {
  uint32_t t = s->text.length;
  return 2 + u15Size(t) + t;
}
inline char* wrStateContent(char* p, const XnlState* s) {
  uint16_t t = static_cast<uint16_t>(s->text.length);
  *p++ = static_cast<char>(s->streamState << 3 | s->dataState);
  *p++ = static_cast<char>(s->code);
  p = putU15(p, t);
  if (t) memcpy(p, s->text.data, t);
  return p + t;
}
// Length field of a state content: u15 form in state 6, else u16.
inline unsigned stateLenSize(uint32_t len, bool mapKey) {
  return mapKey ? u15Size(len) : u16Size(len);
}
inline char* wrState(char* p, const XnlState* s, bool mapKey) {
  uint16_t len = static_cast<uint16_t>(stateSize(s));
  p = mapKey ? putU15(p, len) : putU16(p, len);
  return wrStateContent(p, s);
}

inline char* wrEnum(char* p, uint16_t v) {
  if (v <= 0xFF) {
    p[0] = 1;
    p[1] = static_cast<char>(v);
    return p + 2;
  }
  p[0] = 2;
  storeBe16(p + 1, v);
  return p + 3;
}

inline char* wrBytes(char* p, const XnlBuffer* b, uint16_t len, bool u15) {
  p = u15 ? putU15(p, len) : putU16(p, len);
  if (len) memcpy(p, b->data, len);
  return p + len;
}

}  // namespace xnl_impl
