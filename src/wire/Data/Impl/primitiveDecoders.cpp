// Value decoders: an encoded content (without its length) into its value
// structure. Nothing outside the given span is read.
#include "wire/Data/Impl/xnlBytes.h"
#include "wire/Data/xnlPrimitives.h"

using namespace xnl_impl;

namespace {

const char* bytes(const XnlBuffer* b) { return b->data; }

// Callers pass n as 2, 3 or 5 only, so the last branch reads five bytes without a check of its
// own. Parts that a short form leaves out are filled in: zero for a real time, 255 and 65535 when
// the hour is 255. The bytes 0A 1E give 10:30:00.000, while FF FF gives a fully blank time.
void decodeTimeBytes(const char* p, unsigned n, XnlTime* t) {
  t->hour = u8at(p);
  t->minute = u8at(p + 1);
  if (n == 2) {
    t->second = t->hour == 255 ? 255 : 0;
    t->millisecond = t->hour == 255 ? 65535 : 0;
  } else if (n == 3) {
    t->second = u8at(p + 2);
    t->millisecond = t->hour == 255 ? 65535 : 0;
  } else {
    t->second = u8at(p + 2);
    t->millisecond = loadBe16(p + 3);
  }
}

// Uses the same marks as decodeTimeBytes does for hour 255, so an empty content and a blank short
// form look alike to the caller.
void setBlankTime(XnlTime* t) {
  t->hour = t->minute = t->second = 255;
  t->millisecond = 65535;
}

}  // namespace

// Accepts one to four big-endian bytes and extends the sign from the first one: FF gives -1, 00 FF
// gives 255. On empty or overlong content the target is left untouched, so callers must look at
// the result before using it.
int lynxDecodeInt32(const XnlBuffer* e, int32_t* v) {
  if (e->length == 0) return LYNX_RET_BLANK_DATA;
  if (e->length > 4) return LYNX_RET_INCOMPLETE_DATA;
  *v = static_cast<int32_t>(loadBeSigned(bytes(e), e->length));
  return LYNX_RET_SUCCESS;
}

// Takes the same lengths as lynxDecodeInt32 but fills the missing high bytes with zero, so a
// single FF is 255 here, not -1.
int lynxDecodeUInt32(const XnlBuffer* e, uint32_t* v) {
  if (e->length == 0) return LYNX_RET_BLANK_DATA;
  if (e->length > 4) return LYNX_RET_INCOMPLETE_DATA;
  *v = static_cast<uint32_t>(loadBeN(bytes(e), e->length));
  return LYNX_RET_SUCCESS;
}

int lynxDecodeInt64(const XnlBuffer* e, int64_t* v) {
  if (e->length == 0) return LYNX_RET_BLANK_DATA;
  if (e->length > 8) return LYNX_RET_INCOMPLETE_DATA;
  *v = loadBeSigned(bytes(e), e->length);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeUInt64(const XnlBuffer* e, uint64_t* v) {
  if (e->length == 0) return LYNX_RET_BLANK_DATA;
  if (e->length > 8) return LYNX_RET_INCOMPLETE_DATA;
  *v = loadBeN(bytes(e), e->length);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeFloat(const XnlBuffer* e, float* v) {
  if (e->length == 0) return LYNX_RET_BLANK_DATA;
  if (e->length != 4) return LYNX_RET_INCOMPLETE_DATA;
  uint32_t u = loadBe32(bytes(e));
  // Copies the bit pattern instead of converting the number: 3F 80 00 00 becomes 1.0. Going
  // through memcpy also avoids reading an integer through a float pointer.
  memcpy(v, &u, 4);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeDouble(const XnlBuffer* e, double* v) {
  if (e->length == 0) return LYNX_RET_BLANK_DATA;
  if (e->length != 8) return LYNX_RET_INCOMPLETE_DATA;
  uint64_t u = loadBe64(bytes(e));
  memcpy(v, &u, 8);
  return LYNX_RET_SUCCESS;
}

// The hint byte: 0x20 the blank flag, the low five bits the hint; the width
// bits 0xC0 of the RB forms are ignored. A single byte is blank.
template <typename Real, typename M>
static int decodeReal(const XnlBuffer* e, Real* v, unsigned maxMantissa) {
  // Blank is set for both lengths, but only the empty content is reported as blank data; a lone
  // hint byte counts as success, so callers must test isBlank as well.
  if (e->length == 0 || e->length == 1) {
    v->isBlank = 1;
    v->hint = 0;
    v->value = 0;
    return e->length == 0 ? LYNX_RET_BLANK_DATA : LYNX_RET_SUCCESS;
  }
  // One hint byte plus the mantissa: at most 5 bytes for a Real32 and 9 for a Real64.
  if (e->length > 1 + maxMantissa) return LYNX_RET_INVALID_DATA;
  uint8_t h = u8at(bytes(e));
  v->isBlank = (h & 0x20) ? 1 : 0;
  v->hint = h & 0x1F;
  // The length alone sets the mantissa width. For 0E 04 D2 the hint is 14 and the value 1234. The
  // cast to M loses nothing, because the length check keeps the mantissa within that type's size.
  v->value = static_cast<M>(loadBeSigned(bytes(e) + 1, e->length - 1));
  return LYNX_RET_SUCCESS;
}

int lynxDecodeReal32(const XnlBuffer* e, XnlReal32* v) {
  return decodeReal<XnlReal32, int32_t>(e, v, 4);
}
int lynxDecodeReal64(const XnlBuffer* e, XnlReal* v) {
  return decodeReal<XnlReal, int64_t>(e, v, 8);
}

// Empty content writes an all-zero date as well as returning blank data, unlike the integer
// decoders, which leave their target alone.
int lynxDecodeDate(const XnlBuffer* e, XnlDate* v) {
  if (e->length == 0) {
    v->day = v->month = 0;
    v->year = 0;
    return LYNX_RET_BLANK_DATA;
  }
  if (e->length != 4) return LYNX_RET_INCOMPLETE_DATA;
  v->day = u8at(bytes(e));
  v->month = u8at(bytes(e) + 1);
  v->year = loadBe16(bytes(e) + 2);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeTime(const XnlBuffer* e, XnlTime* v) {
  if (e->length == 0) {
    setBlankTime(v);
    return LYNX_RET_BLANK_DATA;
  }
  if (e->length != 2 && e->length != 3 && e->length != 5) return LYNX_RET_INCOMPLETE_DATA;
  decodeTimeBytes(bytes(e), e->length, v);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeDateTime(const XnlBuffer* e, XnlDateTime* v) {
  if (e->length == 0) {
    v->date.day = v->date.month = 0;
    v->date.year = 0;
    setBlankTime(&v->time);
    return LYNX_RET_BLANK_DATA;
  }
  // Four date bytes followed by a time of 2, 3 or 5 bytes, the lengths decodeTimeBytes relies on.
  if (e->length != 6 && e->length != 7 && e->length != 9) return LYNX_RET_INCOMPLETE_DATA;
  v->date.day = u8at(bytes(e));
  v->date.month = u8at(bytes(e) + 1);
  v->date.year = loadBe16(bytes(e) + 2);
  decodeTimeBytes(bytes(e) + 4, e->length - 4, &v->time);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeQos(const XnlBuffer* e, XnlQos* v) {
  if (e->length == 0) return LYNX_RET_BLANK_DATA;
  const char* p = bytes(e);
  uint8_t b = u8at(p);
  // The top three bits, the next four and the last one are separate fields: 6E splits into
  // timeliness 3, rate 7 and dynamic 0. Both numbers are above 2, so two info fields follow and
  // five bytes are needed.
  uint8_t timeliness = b >> 5, rate = (b >> 1) & 0x0F;
  // The first byte announces which info fields follow; all must be in the span.
  uint32_t need = 1 + (timeliness > 2 ? 2 : 0) + (rate > 2 ? 2 : 0);
  if (e->length < need) return LYNX_RET_INCOMPLETE_DATA;
  v->timeliness = timeliness;
  v->rate = rate;
  v->dynamic = b & 1;
  ++p;
  v->timeInfo = 0;
  v->rateInfo = 0;
  if (timeliness > 2) {
    v->timeInfo = loadBe16(p);
    p += 2;
  }
  // The rate info comes after the time info when both are present, so p must already have moved
  // past the latter.
  if (rate > 2) v->rateInfo = loadBe16(p);
  return LYNX_RET_SUCCESS;
}

int lynxDecodeState(const XnlBuffer* e, XnlState* v) {
  if (e->length == 0) return LYNX_RET_BLANK_DATA;
  // Two fixed bytes and at least one byte for the length of the text.
  if (e->length < 3) return LYNX_RET_INCOMPLETE_DATA;
  const char* p = bytes(e) + 2;
  XnlBuffer text;
  // The text is parsed before any field of the target is set, so a text that does not fit leaves
  // the target unchanged.
  if (!getSpan15(&p, bytes(e) + e->length, &text)) return LYNX_RET_INCOMPLETE_DATA;
  uint8_t b = u8at(bytes(e));
  v->streamState = b >> 3;
  v->dataState = b & 7;
  v->code = u8at(bytes(e) + 1);
  v->text = text;
  return LYNX_RET_SUCCESS;
}

int lynxDecodeEnum(const XnlBuffer* e, uint16_t* v) {
  if (e->length == 0) return LYNX_RET_BLANK_DATA;
  if (e->length > 2) return LYNX_RET_INCOMPLETE_DATA;
  *v = static_cast<uint16_t>(loadBeN(bytes(e), e->length));
  return LYNX_RET_SUCCESS;
}

// This adapter and those below give the typed decoders the one signature that lynxDecodeData calls
// through the type table. The untyped pointer must refer to the exact value type, since nothing
// checks it.
int _lynxDecInt32(const XnlBuffer* e, void* v) {
  return lynxDecodeInt32(e, static_cast<int32_t*>(v));
}
int _lynxDecUInt32(const XnlBuffer* e, void* v) {
  return lynxDecodeUInt32(e, static_cast<uint32_t*>(v));
}
int _lynxDecInt64(const XnlBuffer* e, void* v) {
  return lynxDecodeInt64(e, static_cast<int64_t*>(v));
}
int _lynxDecUInt64(const XnlBuffer* e, void* v) {
  return lynxDecodeUInt64(e, static_cast<uint64_t*>(v));
}
int _lynxDecFloat(const XnlBuffer* e, void* v) {
  return lynxDecodeFloat(e, static_cast<float*>(v));
}
int _lynxDecDouble(const XnlBuffer* e, void* v) {
  return lynxDecodeDouble(e, static_cast<double*>(v));
}
int _lynxDecReal32(const XnlBuffer* e, void* v) {
  return lynxDecodeReal32(e, static_cast<XnlReal32*>(v));
}
int _lynxDecReal64(const XnlBuffer* e, void* v) {
  return lynxDecodeReal64(e, static_cast<XnlReal*>(v));
}
int _lynxDecDate(const XnlBuffer* e, void* v) {
  return lynxDecodeDate(e, static_cast<XnlDate*>(v));
}
int _lynxDecTime(const XnlBuffer* e, void* v) {
  return lynxDecodeTime(e, static_cast<XnlTime*>(v));
}
int _lynxDecDateTime(const XnlBuffer* e, void* v) {
  return lynxDecodeDateTime(e, static_cast<XnlDateTime*>(v));
}
int _lynxDecQos(const XnlBuffer* e, void* v) { return lynxDecodeQos(e, static_cast<XnlQos*>(v)); }
int _lynxDecState(const XnlBuffer* e, void* v) {
  return lynxDecodeState(e, static_cast<XnlState*>(v));
}
int _lynxDecEnum(const XnlBuffer* e, void* v) {
  return lynxDecodeEnum(e, static_cast<uint16_t*>(v));
}
// Copies the buffer descriptor, not the content, so the encoded bytes must outlive the value.
// Empty content is a success here, not blank data.
int _lynxDecBuffer16(const XnlBuffer* e, void* v) {
  *static_cast<XnlBuffer*>(v) = *e;
  return LYNX_RET_SUCCESS;
}

int lynxDecodeData(const XnlBuffer* encoded, uint8_t type, void* value) {
  // Types from this one upward are refused before the table is read.
  if (type >= LYNX_DT_INT32_1) return LYNX_RET_FAILURE;
  XnlValueDecoder dec = _lynxDataTypeInfo[type].valueDecoder;
  if (dec == nullptr) return LYNX_RET_FAILURE;
  int r = dec(encoded, value);
  // Negative codes collapse into one general failure; other results, success included, pass
  // through unchanged.
  return r < 0 ? LYNX_RET_FAILURE : r;
}
