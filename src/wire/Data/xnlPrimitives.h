// Primitive values of the XNL wire codec: their encoders into an iterator or a
// buffer, their decoders, their text forms and the quality-of-service ranking.
//
// A value stands in three settings:
//  - entry form (types 1-19): the content behind its length (one byte for
//    types 1-12 and 14; the u16 form for state, array, buffers and strings, or
//    the u15 form while the iterator is in state 6, a map key). A length of 0
//    is the blank value.
//  - set form (types 64-80): a fixed-width content without length, only inside
//    set data and fixed-length array items; the two RB reals size themselves.
//  - buffer form: a content written alone into an XnlBuffer whose length then
//    gives its size.
//
// Checked encoders compare the room their type's largest form needs before
// writing anything; on -12 nothing is written and curPos (or the buffer) is
// unchanged. Functions ending in _nc write the same bytes with no room, hint or
// length check: their callers guarantee the room.
#pragma once

#include "wire/Data/xnlTypes.h"

// ---------------------------------------------------------------------------
// Entry encoders of the type table (value by pointer).
int _lynxEncInt32(XnlEncIterator* iter, const void* value);
int _lynxEncUInt32(XnlEncIterator* iter, const void* value);
int _lynxEncInt64(XnlEncIterator* iter, const void* value);
int _lynxEncUInt64(XnlEncIterator* iter, const void* value);
int _lynxEncFloat(XnlEncIterator* iter, const void* value);
int _lynxEncDouble(XnlEncIterator* iter, const void* value);
int _lynxEncReal32(XnlEncIterator* iter, const void* value);
int _lynxEncReal64(XnlEncIterator* iter, const void* value);
int _lynxEncDate(XnlEncIterator* iter, const void* value);
int _lynxEncTime(XnlEncIterator* iter, const void* value);
int _lynxEncDateTime(XnlEncIterator* iter, const void* value);
int _lynxEncQos(XnlEncIterator* iter, const void* value);
// -14 when the text is 32768 bytes or more or the content does not fit its
// length form (u16, or u15 in state 6); nothing written.
int _lynxEncState(XnlEncIterator* iter, const void* value);
int _lynxEncEnum(XnlEncIterator* iter, const void* value);
// -14 above 0xFFFF bytes (above 0x7FFF in state 6), tested before the room.
int _lynxEncBuffer(XnlEncIterator* iter, const void* value);
int _lynxEncInt32_1(XnlEncIterator* iter, const void* value);
int _lynxEncUInt32_1(XnlEncIterator* iter, const void* value);
int _lynxEncInt32_2(XnlEncIterator* iter, const void* value);
int _lynxEncUInt32_2(XnlEncIterator* iter, const void* value);
int _lynxEncInt32_4(XnlEncIterator* iter, const void* value);
int _lynxEncUInt32_4(XnlEncIterator* iter, const void* value);
int _lynxEncInt64_8(XnlEncIterator* iter, const void* value);
int _lynxEncUInt64_8(XnlEncIterator* iter, const void* value);
int _lynxEncFloat_4(XnlEncIterator* iter, const void* value);
int _lynxEncDouble_8(XnlEncIterator* iter, const void* value);
int _lynxEncReal32_rb(XnlEncIterator* iter, const void* value);
int _lynxEncReal64_rb(XnlEncIterator* iter, const void* value);
int _lynxEncDate_4(XnlEncIterator* iter, const void* value);
int _lynxEncTime_3(XnlEncIterator* iter, const void* value);  // room 5, writes 3
int _lynxEncTime_5(XnlEncIterator* iter, const void* value);
int _lynxEncDateTime_7(XnlEncIterator* iter, const void* value);  // room 9, writes 7
int _lynxEncDateTime_9(XnlEncIterator* iter, const void* value);

// ---------------------------------------------------------------------------
// Buffer encoders: on entry out->length is the room at out->data; on success
// it is the size written. On failure nothing is written and *out is unchanged.
int lynxEncodeInt32_1(XnlBuffer* out, int32_t value);
int lynxEncodeUInt32_1(XnlBuffer* out, uint32_t value);
int lynxEncodeInt32_2(XnlBuffer* out, int32_t value);
int lynxEncodeUInt32_2(XnlBuffer* out, uint32_t value);
int lynxEncodeEnum(XnlBuffer* out, uint16_t value);
int lynxEncodeInt32_4(XnlBuffer* out, int32_t value);
int lynxEncodeUInt32_4(XnlBuffer* out, uint32_t value);
int lynxEncodeFloat(XnlBuffer* out, float value);
int lynxEncodeInt64_8(XnlBuffer* out, int64_t value);
int lynxEncodeUInt64_8(XnlBuffer* out, uint64_t value);
int lynxEncodeDouble(XnlBuffer* out, double value);
// Trimmed mantissa behind the hint; a blank real is the empty buffer.
int lynxEncodeReal32(XnlBuffer* out, const XnlReal32* value);
int lynxEncodeReal64(XnlBuffer* out, const XnlReal* value);
int lynxEncodeDate(XnlBuffer* out, const XnlDate* value);
int lynxEncodeTime(XnlBuffer* out, const XnlTime* value);
int lynxEncodeDateTime(XnlBuffer* out, const XnlDateTime* value);
int lynxEncodeQos(XnlBuffer* out, const XnlQos* value);
// -14 for a text of 32768 bytes or more.
int lynxEncodeState(XnlBuffer* out, const XnlState* value);

// Type table twins (value by pointer). The two real ones write the RB widths
// with the width bits cleared, and a blank as the single byte 0x20.
int _lynxEncodeInt32_1(XnlBuffer* out, const void* value);
int _lynxEncodeUInt32_1(XnlBuffer* out, const void* value);
int _lynxEncodeInt32_2(XnlBuffer* out, const void* value);
int _lynxEncodeUInt32_2(XnlBuffer* out, const void* value);
int _lynxEncodeEnum(XnlBuffer* out, const void* value);
int _lynxEncodeInt32_4(XnlBuffer* out, const void* value);
int _lynxEncodeUInt32_4(XnlBuffer* out, const void* value);
int _lynxEncodeFloat(XnlBuffer* out, const void* value);
int _lynxEncodeInt64_8(XnlBuffer* out, const void* value);
int _lynxEncodeUInt64_8(XnlBuffer* out, const void* value);
int _lynxEncodeDouble(XnlBuffer* out, const void* value);
int _lynxEncodeReal32(XnlBuffer* out, const void* value);
int _lynxEncodeReal64(XnlBuffer* out, const void* value);
int _lynxEncodeDate(XnlBuffer* out, const void* value);
int _lynxEncodeTime(XnlBuffer* out, const void* value);
int _lynxEncodeDateTime(XnlBuffer* out, const void* value);
int _lynxEncodeQos(XnlBuffer* out, const void* value);
int _lynxEncodeState(XnlBuffer* out, const void* value);

// Buffer form through the type table; every failure, and a type without a
// buffer encoder or above 128, is -1.
int lynxEncodeItem(XnlBuffer* out, uint8_t type, const void* value);

// ---------------------------------------------------------------------------
// Iterator encoders by type number and by type.

// Entry encoder of `type` (below 128); -16 for a type without one.
int lynxSetEncodeItem(XnlEncIterator* iter, uint8_t type, const void* value);
int lynxSetEncodeBlank(XnlEncIterator* iter);
int lynxSetEncodeInt32(XnlEncIterator* iter, int32_t value);
int lynxSetEncodeUInt32(XnlEncIterator* iter, uint32_t value);
int lynxSetEncodeInt64(XnlEncIterator* iter, int64_t value);
int lynxSetEncodeUInt64(XnlEncIterator* iter, uint64_t value);
int lynxSetEncodeFloat(XnlEncIterator* iter, float value);
int lynxSetEncodeDouble(XnlEncIterator* iter, double value);
int lynxSetEncodeReal32(XnlEncIterator* iter, const XnlReal32* value);
int lynxSetEncodeReal64(XnlEncIterator* iter, const XnlReal* value);
int lynxSetEncodeDate(XnlEncIterator* iter, const XnlDate* value);
int lynxSetEncodeTime(XnlEncIterator* iter, const XnlTime* value);
int lynxSetEncodeDateTime(XnlEncIterator* iter, const XnlDateTime* value);
int lynxSetEncodeQos(XnlEncIterator* iter, const XnlQos* value);
int lynxSetEncodeState(XnlEncIterator* iter, const XnlState* value);
int lynxSetEncodeEnum(XnlEncIterator* iter, uint16_t value);
// u16 length form in every state; -14 above 0x7FFF bytes, tested first.
int lynxSetEncodeBuffer(XnlEncIterator* iter, const XnlBuffer* value);
int lynxSetEncodeString(XnlEncIterator* iter, const XnlBuffer* value);
int lynxSetEncodeInt32_1(XnlEncIterator* iter, int32_t value);
int lynxSetEncodeUInt32_1(XnlEncIterator* iter, uint32_t value);
int lynxSetEncodeInt32_2(XnlEncIterator* iter, int32_t value);
int lynxSetEncodeUInt32_2(XnlEncIterator* iter, uint32_t value);
int lynxSetEncodeInt32_4(XnlEncIterator* iter, int32_t value);
int lynxSetEncodeUInt32_4(XnlEncIterator* iter, uint32_t value);
int lynxSetEncodeFloat_4(XnlEncIterator* iter, float value);
int lynxSetEncodeInt64_8(XnlEncIterator* iter, int64_t value);
int lynxSetEncodeUInt64_8(XnlEncIterator* iter, uint64_t value);
int lynxSetEncodeDouble_8(XnlEncIterator* iter, double value);
int lynxSetEncodeReal32_rb(XnlEncIterator* iter, const XnlReal32* value);
int lynxSetEncodeReal64_rb(XnlEncIterator* iter, const XnlReal* value);
int lynxSetEncodeDate_4(XnlEncIterator* iter, const XnlDate* value);
int lynxSetEncodeTime_3(XnlEncIterator* iter, const XnlTime* value);  // room 3
int lynxSetEncodeTime_5(XnlEncIterator* iter, const XnlTime* value);
int lynxSetEncodeDateTime_7(XnlEncIterator* iter, const XnlDateTime* value);  // room 9
int lynxSetEncodeDateTime_9(XnlEncIterator* iter, const XnlDateTime* value);

// Unchecked twins. The buffer kinds keep the low 16 bits of the length.
void lynxEncInt32_nc(XnlEncIterator* iter, int32_t value);
void lynxEncUInt32_nc(XnlEncIterator* iter, uint32_t value);
void lynxEncInt64_nc(XnlEncIterator* iter, int64_t value);
void lynxEncUInt64_nc(XnlEncIterator* iter, uint64_t value);
void lynxEncFloat_nc(XnlEncIterator* iter, float value);
void lynxEncDouble_nc(XnlEncIterator* iter, double value);
void lynxEncReal32_nc(XnlEncIterator* iter, const XnlReal32* value);
void lynxEncReal64_nc(XnlEncIterator* iter, const XnlReal* value);
void lynxEncDate_nc(XnlEncIterator* iter, const XnlDate* value);
void lynxEncTime_nc(XnlEncIterator* iter, const XnlTime* value);
void lynxEncDateTime_nc(XnlEncIterator* iter, const XnlDateTime* value);
void lynxEncQos_nc(XnlEncIterator* iter, const XnlQos* value);
void lynxEncState_nc(XnlEncIterator* iter, const XnlState* value);
void lynxEncEnum_nc(XnlEncIterator* iter, uint16_t value);
void lynxEncBuffer_nc(XnlEncIterator* iter, const XnlBuffer* value);  // u15 in state 6
void lynxEncChar_nc(XnlEncIterator* iter, char value);
void lynxSetEncodeInt32_nc(XnlEncIterator* iter, int32_t value);
void lynxSetEncodeUInt32_nc(XnlEncIterator* iter, uint32_t value);
void lynxSetEncodeInt64_nc(XnlEncIterator* iter, int64_t value);
void lynxSetEncodeUInt64_nc(XnlEncIterator* iter, uint64_t value);
void lynxSetEncodeFloat_nc(XnlEncIterator* iter, float value);
void lynxSetEncodeDouble_nc(XnlEncIterator* iter, double value);
void lynxSetEncodeReal32_nc(XnlEncIterator* iter, const XnlReal32* value);
void lynxSetEncodeReal64_nc(XnlEncIterator* iter, const XnlReal* value);
void lynxSetEncodeDate_nc(XnlEncIterator* iter, const XnlDate* value);
void lynxSetEncodeTime_nc(XnlEncIterator* iter, const XnlTime* value);
void lynxSetEncodeDateTime_nc(XnlEncIterator* iter, const XnlDateTime* value);
void lynxSetEncodeQos_nc(XnlEncIterator* iter, const XnlQos* value);
void lynxSetEncodeState_nc(XnlEncIterator* iter, const XnlState* value);
void lynxSetEncodeEnum_nc(XnlEncIterator* iter, uint16_t value);
void lynxSetEncodeBuffer_nc(XnlEncIterator* iter, const XnlBuffer* value);  // u16 always
void lynxSetEncodeString_nc(XnlEncIterator* iter, const XnlBuffer* value);
void lynxSetEncodeBlank_nc(XnlEncIterator* iter);
void lynxSetEncodeInt32_1_nc(XnlEncIterator* iter, int32_t value);
void lynxSetEncodeUInt32_1_nc(XnlEncIterator* iter, uint32_t value);
void lynxSetEncodeInt32_2_nc(XnlEncIterator* iter, int32_t value);
void lynxSetEncodeUInt32_2_nc(XnlEncIterator* iter, uint32_t value);
void lynxSetEncodeInt32_4_nc(XnlEncIterator* iter, int32_t value);
void lynxSetEncodeUInt32_4_nc(XnlEncIterator* iter, uint32_t value);
void lynxSetEncodeFloat_4_nc(XnlEncIterator* iter, float value);
void lynxSetEncodeInt64_8_nc(XnlEncIterator* iter, int64_t value);
void lynxSetEncodeUInt64_8_nc(XnlEncIterator* iter, uint64_t value);
void lynxSetEncodeDouble_8_nc(XnlEncIterator* iter, double value);
void lynxSetEncodeReal32_rb_nc(XnlEncIterator* iter, const XnlReal32* value);
void lynxSetEncodeReal64_rb_nc(XnlEncIterator* iter, const XnlReal* value);
void lynxSetEncodeDate_4_nc(XnlEncIterator* iter, const XnlDate* value);
void lynxSetEncodeTime_3_nc(XnlEncIterator* iter, const XnlTime* value);
void lynxSetEncodeTime_5_nc(XnlEncIterator* iter, const XnlTime* value);
void lynxSetEncodeDateTime_7_nc(XnlEncIterator* iter, const XnlDateTime* value);
void lynxSetEncodeDateTime_9_nc(XnlEncIterator* iter, const XnlDateTime* value);

// Writes an already encoded content: types 64-128 as the bare bytes, others
// behind a u16-form length. -14 when a length field cannot hold the size
// (above 0xFFFF); the bytes are not examined.
int lynxSetEncodeItemPreEncoded(XnlEncIterator* iter, uint8_t type, const XnlBuffer* encoded);

// Moves the iterator and the bytes it has written from `oldBuffer` onto
// `newBuffer` (distinct buffers); every position keeps its offset. -17 when the
// iterator does not write into `oldBuffer`; -12 when `newBuffer` is shorter
// than the bytes already written. Nothing changes on failure.
int lynxRealignBufferIter(XnlBuffer* oldBuffer, XnlEncIterator* iter, XnlBuffer* newBuffer);

// Appends a big-endian u16 group id behind the `length` bytes of `groupIds`,
// whose array at `data` holds `capacity` bytes; -12 without room for two more.
int lynxAddGroupId(XnlBuffer* groupIds, uint16_t groupId, uint32_t capacity);

// ---------------------------------------------------------------------------
// Value decoders: `encoded` is the content without its length. Length 0 is
// blank (5; buffer kinds: an empty value and 0). A wrong length is -18 (-28
// for reals) and leaves the value as it was. Nothing outside the span is read.
int lynxDecodeInt32(const XnlBuffer* encoded, int32_t* value);
int lynxDecodeUInt32(const XnlBuffer* encoded, uint32_t* value);
int lynxDecodeInt64(const XnlBuffer* encoded, int64_t* value);
int lynxDecodeUInt64(const XnlBuffer* encoded, uint64_t* value);
int lynxDecodeFloat(const XnlBuffer* encoded, float* value);
int lynxDecodeDouble(const XnlBuffer* encoded, double* value);
int lynxDecodeReal32(const XnlBuffer* encoded, XnlReal32* value);
int lynxDecodeReal64(const XnlBuffer* encoded, XnlReal* value);
int lynxDecodeDate(const XnlBuffer* encoded, XnlDate* value);
int lynxDecodeTime(const XnlBuffer* encoded, XnlTime* value);
int lynxDecodeDateTime(const XnlBuffer* encoded, XnlDateTime* value);
// -18 when the content is shorter than its first byte announces.
int lynxDecodeQos(const XnlBuffer* encoded, XnlQos* value);
// -18 below 3 bytes or when the text reaches past the span; text points in.
int lynxDecodeState(const XnlBuffer* encoded, XnlState* value);
int lynxDecodeEnum(const XnlBuffer* encoded, uint16_t* value);

int _lynxDecInt32(const XnlBuffer* encoded, void* value);
int _lynxDecUInt32(const XnlBuffer* encoded, void* value);
int _lynxDecInt64(const XnlBuffer* encoded, void* value);
int _lynxDecUInt64(const XnlBuffer* encoded, void* value);
int _lynxDecFloat(const XnlBuffer* encoded, void* value);
int _lynxDecDouble(const XnlBuffer* encoded, void* value);
int _lynxDecReal32(const XnlBuffer* encoded, void* value);
int _lynxDecReal64(const XnlBuffer* encoded, void* value);
int _lynxDecDate(const XnlBuffer* encoded, void* value);
int _lynxDecTime(const XnlBuffer* encoded, void* value);
int _lynxDecDateTime(const XnlBuffer* encoded, void* value);
int _lynxDecQos(const XnlBuffer* encoded, void* value);
int _lynxDecState(const XnlBuffer* encoded, void* value);
int _lynxDecEnum(const XnlBuffer* encoded, void* value);
int _lynxDecBuffer16(const XnlBuffer* encoded, void* value);  // the span itself

// Value decoder of `type` (below 64); -1 for a type without one and for any
// failure of the decoder.
int lynxDecodeData(const XnlBuffer* encoded, uint8_t type, void* value);

// ---------------------------------------------------------------------------
// Text forms of encoded values. On entry text->length is the room of the
// caller's array at text->data; on return the text length. Every text ends
// with a zero byte. A text that does not fit the room gives -12 with nothing
// written past the room.
//   integers and enumerations: 0, or 5 for blank (text "0");
//   floats and doubles: "%.*g" with precision room - 3;
//   reals: the text of xnlReal*tosOpts, 0 or -28 (a hint of 31);
//   dates and times: the count of characters written (0 for blank);
//   buffers: the bytes and a zero byte, the length counting the zero byte.
int lynxDataToString(XnlBuffer* text, uint8_t type, const XnlBuffer* encoded);
int _lynxInt32AsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxUInt32AsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxInt64AsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxUInt64AsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxFloatAsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxDoubleAsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxReal32AsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxReal64AsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxEnumAsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxDateAsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxTimeAsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxDateTimeAsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxBufferAsString(XnlBuffer* text, const XnlBuffer* encoded);
int _lynxQosAsString(XnlBuffer* text, const XnlBuffer* encoded);    // always -1
int _lynxStateAsString(XnlBuffer* text, const XnlBuffer* encoded);  // always -1

// ---------------------------------------------------------------------------
// Quality of service ranking: each value reduces to a timeliness and a rate
// number, smaller is better.
int lynxIsBetterQos(const XnlQos* newQos, const XnlQos* oldQos);
int lynxIsQosInRange(const XnlQos* bestQos, const XnlQos* worstQos, const XnlQos* qos);
int _lynxAdjustRateQos(const XnlQos* qos, int dflt);
int _lynxAdjustTimeQos(const XnlQos* qos, int dflt);
