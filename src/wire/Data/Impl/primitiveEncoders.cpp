// Entry encoders of the type table and the buffer encoders.
//
// Every entry encoder compares the room its type's largest form needs before
// looking at the value, so a short buffer fails the same way for every value.
#include "wire/Data/Impl/xnlWrite.h"
#include "wire/Data/xnlPrimitives.h"

using namespace xnl_impl;

namespace {

// Callers check the room first and write afterwards, so a refused entry leaves curPos where it
// was.
inline bool roomFor(const XnlEncIterator* it, size_t n) { return room(it) >= n; }

// Returns a reference to the caller's value without a copy or a type check; v must point to a T.
template <typename T>
const T& as(const void* v) {
  return *static_cast<const T*>(v);
}

// Set forms of fixed width.
int encFixed(XnlEncIterator* it, uint64_t bits, unsigned n, unsigned need) {
  // The room asked for and the width written are separate arguments, though the callers below pass
  // the same number for both.
  if (!roomFor(it, need)) return LYNX_RET_BUFFER_TOO_SMALL;
  storeBeN(it->curPos, bits, n);
  it->curPos += n;
  return LYNX_RET_SUCCESS;
}

}  // namespace

// Five bytes are one length byte and up to four value bytes. The check covers the widest form even
// for a small value, so the number 1 is also refused when only four bytes are left.
int _lynxEncInt32(XnlEncIterator* it, const void* v) {
  if (!roomFor(it, 5)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrSigned(it->curPos, as<int32_t>(v));
  return LYNX_RET_SUCCESS;
}

int _lynxEncUInt32(XnlEncIterator* it, const void* v) {
  if (!roomFor(it, 5)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrUnsigned(it->curPos, as<uint32_t>(v));
  return LYNX_RET_SUCCESS;
}

// One length byte and up to eight value bytes.
int _lynxEncInt64(XnlEncIterator* it, const void* v) {
  if (!roomFor(it, 9)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrSigned(it->curPos, as<int64_t>(v));
  return LYNX_RET_SUCCESS;
}

int _lynxEncUInt64(XnlEncIterator* it, const void* v) {
  if (!roomFor(it, 9)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrUnsigned(it->curPos, as<uint64_t>(v));
  return LYNX_RET_SUCCESS;
}

int _lynxEncFloat(XnlEncIterator* it, const void* v) {
  if (!roomFor(it, 5)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrFloat(it->curPos, as<float>(v));
  return LYNX_RET_SUCCESS;
}

int _lynxEncDouble(XnlEncIterator* it, const void* v) {
  if (!roomFor(it, 9)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrDouble(it->curPos, as<double>(v));
  return LYNX_RET_SUCCESS;
}

// Six bytes are the length, the hint and a four-byte mantissa. The room is tested before the hint,
// so a short buffer is reported first even when the hint is bad too.
int _lynxEncReal32(XnlEncIterator* it, const void* v) {
  const XnlReal32& r = as<XnlReal32>(v);
  if (!roomFor(it, 6)) return LYNX_RET_BUFFER_TOO_SMALL;
  // A blank value skips this test, so its hint may hold anything. For other values the limit keeps
  // the hint inside the low five bits that decodeReal reads, clear of the blank flag 0x20.
  if (!r.isBlank && r.hint > 30) return LYNX_RET_INVALID_DATA;
  it->curPos = wrReal(it->curPos, r.isBlank, r.hint, r.value);
  return LYNX_RET_SUCCESS;
}

int _lynxEncReal64(XnlEncIterator* it, const void* v) {
  const XnlReal& r = as<XnlReal>(v);
  // Length byte, hint byte and up to eight mantissa bytes.
  if (!roomFor(it, 10)) return LYNX_RET_BUFFER_TOO_SMALL;
  if (!r.isBlank && r.hint > 30) return LYNX_RET_INVALID_DATA;
  it->curPos = wrReal(it->curPos, r.isBlank, r.hint, r.value);
  return LYNX_RET_SUCCESS;
}

int _lynxEncDate(XnlEncIterator* it, const void* v) {
  if (!roomFor(it, 5)) return LYNX_RET_BUFFER_TOO_SMALL;
  // A date has a single form, so its length byte is the constant 4 and the content starts one byte
  // later.
  it->curPos[0] = 4;
  it->curPos = wrDateContent(it->curPos + 1, &as<XnlDate>(v));
  return LYNX_RET_SUCCESS;
}

int _lynxEncTime(XnlEncIterator* it, const void* v) {
  // The longest time has five content bytes behind its length byte; wrTime returns the position
  // after the form it wrote.
  if (!roomFor(it, 6)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrTime(it->curPos, &as<XnlTime>(v));
  return LYNX_RET_SUCCESS;
}

int _lynxEncDateTime(XnlEncIterator* it, const void* v) {
  // One length byte, four date bytes and up to five time bytes.
  if (!roomFor(it, 10)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrDateTime(it->curPos, &as<XnlDateTime>(v));
  return LYNX_RET_SUCCESS;
}

// The room is measured from the value here, since the content grows with the info fields. With
// lynxDecodeQos's layout, a timeliness and a rate both above 2 give five content bytes, six with
// the length byte.
int _lynxEncQos(XnlEncIterator* it, const void* v) {
  const XnlQos* q = &as<XnlQos>(v);
  unsigned n = qosSize(q);
  if (!roomFor(it, 1 + n)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos[0] = static_cast<char>(n);
  it->curPos = wrQosContent(it->curPos + 1, q);
  return LYNX_RET_SUCCESS;
}

// The iterator's state decides the form: a map key allows a content of up to 0x7FFF bytes, any
// other entry up to 0xFFFF. The room is again computed from the value, as the length field plus
// the content.
int _lynxEncState(XnlEncIterator* it, const void* v) {
  const XnlState* s = &as<XnlState>(v);
  bool mapKey = it->state == LYNX_ES_MAP_KEY;
  // A text or content too long for its length form would be written with a
  // wrong length: refuse it before writing anything.
  if (s->text.length > 0x7FFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  uint32_t len = stateSize(s);
  // The text limit above is not enough for a map key: a text of 32767 bytes passes it, but the
  // state and code bytes in front push the content over 0x7FFF.
  if (len > (mapKey ? 0x7FFFu : 0xFFFFu)) return LYNX_RET_ENCODING_UNAVAILABLE;
  if (!roomFor(it, stateLenSize(len, mapKey) + len)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrState(it->curPos, s, mapKey);
  return LYNX_RET_SUCCESS;
}

int _lynxEncEnum(XnlEncIterator* it, const void* v) {
  // One length byte and at most two value bytes.
  if (!roomFor(it, 3)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrEnum(it->curPos, as<uint16_t>(v));
  return LYNX_RET_SUCCESS;
}

// Works like _lynxEncState, with the length field's size depending on whether the buffer is a map
// key.
int _lynxEncBuffer(XnlEncIterator* it, const void* v) {
  const XnlBuffer* b = &as<XnlBuffer>(v);
  bool mapKey = it->state == LYNX_ES_MAP_KEY;
  // Must come before the room check and the cast: it bounds the length, so the sum below cannot
  // wrap and the cast to 16 bits drops nothing.
  if (b->length > (mapKey ? 0x7FFFu : 0xFFFFu)) return LYNX_RET_ENCODING_UNAVAILABLE;
  // Reserves the widest length field whatever the actual length, so a ten-byte buffer needs 13
  // free bytes as an entry and 12 as a map key.
  if (!roomFor(it, b->length + (mapKey ? 2 : 3))) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrBytes(it->curPos, b, static_cast<uint16_t>(b->length), mapKey);
  return LYNX_RET_SUCCESS;
}

// The fixed-width forms carry no length byte, so the reader must know the width from the type.
// Casting to unsigned keeps the two's complement pattern: -2 becomes FFFFFFFE, whose low byte FE
// is its one-byte form.
int _lynxEncInt32_1(XnlEncIterator* it, const void* v) {
  return encFixed(it, static_cast<uint32_t>(as<int32_t>(v)), 1, 1);
}
int _lynxEncUInt32_1(XnlEncIterator* it, const void* v) {
  return encFixed(it, as<uint32_t>(v), 1, 1);
}
int _lynxEncInt32_2(XnlEncIterator* it, const void* v) {
  return encFixed(it, static_cast<uint32_t>(as<int32_t>(v)), 2, 2);
}
int _lynxEncUInt32_2(XnlEncIterator* it, const void* v) {
  return encFixed(it, as<uint32_t>(v), 2, 2);
}
int _lynxEncInt32_4(XnlEncIterator* it, const void* v) {
  return encFixed(it, static_cast<uint32_t>(as<int32_t>(v)), 4, 4);
}
int _lynxEncUInt32_4(XnlEncIterator* it, const void* v) {
  return encFixed(it, as<uint32_t>(v), 4, 4);
}
int _lynxEncInt64_8(XnlEncIterator* it, const void* v) {
  return encFixed(it, static_cast<uint64_t>(as<int64_t>(v)), 8, 8);
}
int _lynxEncUInt64_8(XnlEncIterator* it, const void* v) {
  return encFixed(it, as<uint64_t>(v), 8, 8);
}
// Passes the raw bits, because handing the float itself to the integer parameter would convert it
// and lose the fraction.
int _lynxEncFloat_4(XnlEncIterator* it, const void* v) {
  return encFixed(it, floatBits(as<float>(v)), 4, 4);
}
int _lynxEncDouble_8(XnlEncIterator* it, const void* v) {
  return encFixed(it, doubleBits(as<double>(v)), 8, 8);
}

// Has no length byte, so five bytes cover the hint byte and a full mantissa. The false argument
// keeps the width bits in the hint byte; the reader of a set needs them to find where the next
// element starts.
int _lynxEncReal32_rb(XnlEncIterator* it, const void* v) {
  const XnlReal32* r = &as<XnlReal32>(v);
  if (!roomFor(it, 5)) return LYNX_RET_BUFFER_TOO_SMALL;
  if (!r->isBlank && r->hint > 30) return LYNX_RET_INVALID_DATA;
  it->curPos = wrRb32(it->curPos, r, false);
  return LYNX_RET_SUCCESS;
}

int _lynxEncReal64_rb(XnlEncIterator* it, const void* v) {
  const XnlReal* r = &as<XnlReal>(v);
  if (!roomFor(it, 9)) return LYNX_RET_BUFFER_TOO_SMALL;
  if (!r->isBlank && r->hint > 30) return LYNX_RET_INVALID_DATA;
  it->curPos = wrRb64(it->curPos, r, false);
  return LYNX_RET_SUCCESS;
}

int _lynxEncDate_4(XnlEncIterator* it, const void* v) {
  if (!roomFor(it, 4)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrDateContent(it->curPos, &as<XnlDate>(v));
  return LYNX_RET_SUCCESS;
}

// Writes three bytes but asks for five, so an iterator with three or four bytes left is refused.
int _lynxEncTime_3(XnlEncIterator* it, const void* v) {
  if (!roomFor(it, 5)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrTimeContent(it->curPos, &as<XnlTime>(v), 3);
  return LYNX_RET_SUCCESS;
}

int _lynxEncTime_5(XnlEncIterator* it, const void* v) {
  if (!roomFor(it, 5)) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrTimeContent(it->curPos, &as<XnlTime>(v), 5);
  return LYNX_RET_SUCCESS;
}

int _lynxEncDateTime_7(XnlEncIterator* it, const void* v) {
  const XnlDateTime* dt = &as<XnlDateTime>(v);
  if (!roomFor(it, 9)) return LYNX_RET_BUFFER_TOO_SMALL;
  // The inner call runs first and returns the position behind the date, which is where the time
  // has to start. Three time bytes leave the milliseconds out, for seven bytes in all.
  it->curPos = wrTimeContent(wrDateContent(it->curPos, &dt->date), &dt->time, 3);
  return LYNX_RET_SUCCESS;
}

int _lynxEncDateTime_9(XnlEncIterator* it, const void* v) {
  const XnlDateTime* dt = &as<XnlDateTime>(v);
  if (!roomFor(it, 9)) return LYNX_RET_BUFFER_TOO_SMALL;
  // Same chaining as the seven-byte form, but with all five time bytes, so milliseconds are kept.
  it->curPos = wrTimeContent(wrDateContent(it->curPos, &dt->date), &dt->time, 5);
  return LYNX_RET_SUCCESS;
}

// ---------------------------------------------------------------------------
// Buffer encoders.

namespace {

// On entry out->length is the capacity, on success it becomes the number of bytes written, and on
// failure it stays as it was. A caller that reuses the buffer must restore the capacity first:
// after a one-byte value the length is 1, and a four-byte value would then be refused.
int bufFixed(XnlBuffer* out, uint64_t bits, unsigned n) {
  if (out->length < n) return LYNX_RET_BUFFER_TOO_SMALL;
  storeBeN(out->data, bits, n);
  out->length = n;
  return LYNX_RET_SUCCESS;
}

// Trimmed mantissa behind the hint; blank is empty.
int bufRealTrimmed(XnlBuffer* out, uint8_t isBlank, uint8_t hint, int64_t m, unsigned need) {
  // Tested even for a blank value that writes nothing, so the result for a short buffer does not
  // depend on the value.
  if (out->length < need) return LYNX_RET_BUFFER_TOO_SMALL;
  if (isBlank) {
    out->length = 0;
    return LYNX_RET_SUCCESS;
  }
  if (hint > 30) return LYNX_RET_INVALID_DATA;
  // The width has to preserve the sign, because decodeReal extends it from the first mantissa
  // byte: 200 needs 00 C8, since C8 alone would read back as -56.
  unsigned n = signedWidth(m);
  // A hint of at most 30 leaves the blank flag and the width bits at zero.
  out->data[0] = static_cast<char>(hint);
  storeBeN(out->data + 1, static_cast<uint64_t>(m), n);
  // The length is the only record of the mantissa width in this form, so it must be passed on with
  // the bytes.
  out->length = 1 + n;
  return LYNX_RET_SUCCESS;
}

}  // namespace

int lynxEncodeInt32_1(XnlBuffer* out, int32_t v) {
  return bufFixed(out, static_cast<uint32_t>(v), 1);
}
int lynxEncodeUInt32_1(XnlBuffer* out, uint32_t v) { return bufFixed(out, v, 1); }
int lynxEncodeInt32_2(XnlBuffer* out, int32_t v) {
  return bufFixed(out, static_cast<uint32_t>(v), 2);
}
int lynxEncodeUInt32_2(XnlBuffer* out, uint32_t v) { return bufFixed(out, v, 2); }
// Always two bytes, while lynxDecodeEnum also takes one.
int lynxEncodeEnum(XnlBuffer* out, uint16_t v) { return bufFixed(out, v, 2); }
int lynxEncodeInt32_4(XnlBuffer* out, int32_t v) {
  return bufFixed(out, static_cast<uint32_t>(v), 4);
}
int lynxEncodeUInt32_4(XnlBuffer* out, uint32_t v) { return bufFixed(out, v, 4); }
int lynxEncodeFloat(XnlBuffer* out, float v) { return bufFixed(out, floatBits(v), 4); }
int lynxEncodeInt64_8(XnlBuffer* out, int64_t v) {
  return bufFixed(out, static_cast<uint64_t>(v), 8);
}
int lynxEncodeUInt64_8(XnlBuffer* out, uint64_t v) { return bufFixed(out, v, 8); }
int lynxEncodeDouble(XnlBuffer* out, double v) { return bufFixed(out, doubleBits(v), 8); }

// The capacity must be at least 5, the hint byte plus a full mantissa, however short the trimmed
// result is.
int lynxEncodeReal32(XnlBuffer* out, const XnlReal32* r) {
  return bufRealTrimmed(out, r->isBlank, r->hint, r->value, 5);
}
int lynxEncodeReal64(XnlBuffer* out, const XnlReal* r) {
  return bufRealTrimmed(out, r->isBlank, r->hint, r->value, 9);
}

int lynxEncodeDate(XnlBuffer* out, const XnlDate* d) {
  if (out->length < 4) return LYNX_RET_BUFFER_TOO_SMALL;
  // The returned end position is not needed, as a date is always four bytes long.
  wrDateContent(out->data, d);
  out->length = 4;
  return LYNX_RET_SUCCESS;
}

// Needs only the room for the form timeSize picks, unlike _lynxEncTime, which asks for the
// largest. No length byte is written; out->length carries the size to lynxDecodeTime.
int lynxEncodeTime(XnlBuffer* out, const XnlTime* t) {
  unsigned n = timeSize(t);
  if (out->length < n) return LYNX_RET_BUFFER_TOO_SMALL;
  wrTimeContent(out->data, t, n);
  out->length = n;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeDateTime(XnlBuffer* out, const XnlDateTime* dt) {
  unsigned n = timeSize(&dt->time);
  // Four date bytes plus the chosen time form, the same n that is then passed to the writer.
  if (out->length < 4 + n) return LYNX_RET_BUFFER_TOO_SMALL;
  wrTimeContent(wrDateContent(out->data, &dt->date), &dt->time, n);
  out->length = 4 + n;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeQos(XnlBuffer* out, const XnlQos* q) {
  unsigned n = qosSize(q);
  if (out->length < n) return LYNX_RET_BUFFER_TOO_SMALL;
  wrQosContent(out->data, q);
  out->length = n;
  return LYNX_RET_SUCCESS;
}

int lynxEncodeState(XnlBuffer* out, const XnlState* s) {
  // Keeps the text within its own 15-bit length. No limit on the whole content is needed, because
  // no length is written in front of it.
  if (s->text.length > 0x7FFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  uint32_t n = stateSize(s);
  if (out->length < n) return LYNX_RET_BUFFER_TOO_SMALL;
  wrStateContent(out->data, s);
  out->length = n;
  return LYNX_RET_SUCCESS;
}

// These adapters give the typed buffer encoders the untyped signature that lynxEncodeItem calls
// through the table. Small values are passed by copy, structures by pointer, and v must point to
// the type the table entry stands for.
int _lynxEncodeInt32_1(XnlBuffer* o, const void* v) { return lynxEncodeInt32_1(o, as<int32_t>(v)); }
int _lynxEncodeUInt32_1(XnlBuffer* o, const void* v) {
  return lynxEncodeUInt32_1(o, as<uint32_t>(v));
}
int _lynxEncodeInt32_2(XnlBuffer* o, const void* v) { return lynxEncodeInt32_2(o, as<int32_t>(v)); }
int _lynxEncodeUInt32_2(XnlBuffer* o, const void* v) {
  return lynxEncodeUInt32_2(o, as<uint32_t>(v));
}
int _lynxEncodeEnum(XnlBuffer* o, const void* v) { return lynxEncodeEnum(o, as<uint16_t>(v)); }
int _lynxEncodeInt32_4(XnlBuffer* o, const void* v) { return lynxEncodeInt32_4(o, as<int32_t>(v)); }
int _lynxEncodeUInt32_4(XnlBuffer* o, const void* v) {
  return lynxEncodeUInt32_4(o, as<uint32_t>(v));
}
int _lynxEncodeFloat(XnlBuffer* o, const void* v) { return lynxEncodeFloat(o, as<float>(v)); }
int _lynxEncodeInt64_8(XnlBuffer* o, const void* v) { return lynxEncodeInt64_8(o, as<int64_t>(v)); }
int _lynxEncodeUInt64_8(XnlBuffer* o, const void* v) {
  return lynxEncodeUInt64_8(o, as<uint64_t>(v));
}
int _lynxEncodeDouble(XnlBuffer* o, const void* v) { return lynxEncodeDouble(o, as<double>(v)); }
int _lynxEncodeDate(XnlBuffer* o, const void* v) { return lynxEncodeDate(o, &as<XnlDate>(v)); }
int _lynxEncodeTime(XnlBuffer* o, const void* v) { return lynxEncodeTime(o, &as<XnlTime>(v)); }
int _lynxEncodeDateTime(XnlBuffer* o, const void* v) {
  return lynxEncodeDateTime(o, &as<XnlDateTime>(v));
}
int _lynxEncodeQos(XnlBuffer* o, const void* v) { return lynxEncodeQos(o, &as<XnlQos>(v)); }
int _lynxEncodeState(XnlBuffer* o, const void* v) { return lynxEncodeState(o, &as<XnlState>(v)); }

// RB widths with the width bits cleared: the value decoder reads the width
// from the span's length.
int _lynxEncodeReal32(XnlBuffer* out, const void* v) {
  const XnlReal32* r = &as<XnlReal32>(v);
  if (out->length < 5) return LYNX_RET_BUFFER_TOO_SMALL;
  if (!r->isBlank && r->hint > 30) return LYNX_RET_INVALID_DATA;
  // The end position returned by the writer gives the size, since RB mantissas come in several
  // widths. It overwrites the capacity only after the room and hint checks have passed.
  out->length = static_cast<uint32_t>(wrRb32(out->data, r, true) - out->data);
  return LYNX_RET_SUCCESS;
}

int _lynxEncodeReal64(XnlBuffer* out, const void* v) {
  const XnlReal* r = &as<XnlReal>(v);
  if (out->length < 9) return LYNX_RET_BUFFER_TOO_SMALL;
  if (!r->isBlank && r->hint > 30) return LYNX_RET_INVALID_DATA;
  out->length = static_cast<uint32_t>(wrRb64(out->data, r, true) - out->data);
  return LYNX_RET_SUCCESS;
}

// Looks up the buffer encoder by type and runs it on the value; a type without one fails.
int lynxEncodeItem(XnlBuffer* out, uint8_t type, const void* value) {
  if (type > LYNX_DF_NO_DATA) return LYNX_RET_FAILURE;
  XnlBufferEncoder enc = _lynxDataTypeInfo[type].bufferEncoder;
  if (enc == nullptr) return LYNX_RET_FAILURE;
  // Every error becomes the general failure, so a caller that must tell a short buffer from a bad
  // hint has to call the typed encoder directly.
  return enc(out, value) == LYNX_RET_SUCCESS ? LYNX_RET_SUCCESS : LYNX_RET_FAILURE;
}
