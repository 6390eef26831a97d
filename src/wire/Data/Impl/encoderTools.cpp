// Iterator encoders by type number and by type, their unchecked twins,
// pre-encoded values, moving an encoding to another buffer and group ids.
#include "wire/Data/Impl/xnlWrite.h"
#include "wire/Data/xnlPrimitives.h"

using namespace xnl_impl;

int lynxSetEncodeItem(XnlEncIterator* iter, uint8_t type, const void* value) {
  if (type >= LYNX_DF_NO_DATA) return LYNX_RET_UNSUPPORTED_DATA_TYPE;
  XnlEntryEncoder enc = _lynxDataTypeInfo[type].entryEncoder;
  if (enc == nullptr) return LYNX_RET_UNSUPPORTED_DATA_TYPE;
  return enc(iter, value);
}

int lynxSetEncodeBlank(XnlEncIterator* iter) {
  if (room(iter) < 1) return LYNX_RET_BUFFER_TOO_SMALL;
  *iter->curPos++ = 0;
  return LYNX_RET_SUCCESS;
}

int lynxSetEncodeInt32(XnlEncIterator* it, int32_t v) { return _lynxEncInt32(it, &v); }
int lynxSetEncodeUInt32(XnlEncIterator* it, uint32_t v) { return _lynxEncUInt32(it, &v); }
int lynxSetEncodeInt64(XnlEncIterator* it, int64_t v) { return _lynxEncInt64(it, &v); }
int lynxSetEncodeUInt64(XnlEncIterator* it, uint64_t v) { return _lynxEncUInt64(it, &v); }
int lynxSetEncodeFloat(XnlEncIterator* it, float v) { return _lynxEncFloat(it, &v); }
int lynxSetEncodeDouble(XnlEncIterator* it, double v) { return _lynxEncDouble(it, &v); }
int lynxSetEncodeReal32(XnlEncIterator* it, const XnlReal32* v) { return _lynxEncReal32(it, v); }
int lynxSetEncodeReal64(XnlEncIterator* it, const XnlReal* v) { return _lynxEncReal64(it, v); }
int lynxSetEncodeDate(XnlEncIterator* it, const XnlDate* v) { return _lynxEncDate(it, v); }
int lynxSetEncodeTime(XnlEncIterator* it, const XnlTime* v) { return _lynxEncTime(it, v); }
int lynxSetEncodeDateTime(XnlEncIterator* it, const XnlDateTime* v) {
  return _lynxEncDateTime(it, v);
}
int lynxSetEncodeQos(XnlEncIterator* it, const XnlQos* v) { return _lynxEncQos(it, v); }
int lynxSetEncodeState(XnlEncIterator* it, const XnlState* v) { return _lynxEncState(it, v); }
int lynxSetEncodeEnum(XnlEncIterator* it, uint16_t v) { return _lynxEncEnum(it, &v); }

int lynxSetEncodeBuffer(XnlEncIterator* it, const XnlBuffer* v) {
  if (v->length > 0x7FFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  uint16_t len = static_cast<uint16_t>(v->length);
  if (room(it) < u16Size(len) + len) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrBytes(it->curPos, v, len, false);
  return LYNX_RET_SUCCESS;
}
int lynxSetEncodeString(XnlEncIterator* it, const XnlBuffer* v) {
  return lynxSetEncodeBuffer(it, v);
}

int lynxSetEncodeInt32_1(XnlEncIterator* it, int32_t v) { return _lynxEncInt32_1(it, &v); }
int lynxSetEncodeUInt32_1(XnlEncIterator* it, uint32_t v) { return _lynxEncUInt32_1(it, &v); }
int lynxSetEncodeInt32_2(XnlEncIterator* it, int32_t v) { return _lynxEncInt32_2(it, &v); }
int lynxSetEncodeUInt32_2(XnlEncIterator* it, uint32_t v) { return _lynxEncUInt32_2(it, &v); }
int lynxSetEncodeInt32_4(XnlEncIterator* it, int32_t v) { return _lynxEncInt32_4(it, &v); }
int lynxSetEncodeUInt32_4(XnlEncIterator* it, uint32_t v) { return _lynxEncUInt32_4(it, &v); }
int lynxSetEncodeFloat_4(XnlEncIterator* it, float v) { return _lynxEncFloat_4(it, &v); }
int lynxSetEncodeInt64_8(XnlEncIterator* it, int64_t v) { return _lynxEncInt64_8(it, &v); }
int lynxSetEncodeUInt64_8(XnlEncIterator* it, uint64_t v) { return _lynxEncUInt64_8(it, &v); }
int lynxSetEncodeDouble_8(XnlEncIterator* it, double v) { return _lynxEncDouble_8(it, &v); }
int lynxSetEncodeReal32_rb(XnlEncIterator* it, const XnlReal32* v) {
  return _lynxEncReal32_rb(it, v);
}
int lynxSetEncodeReal64_rb(XnlEncIterator* it, const XnlReal* v) {
  return _lynxEncReal64_rb(it, v);
}
int lynxSetEncodeDate_4(XnlEncIterator* it, const XnlDate* v) { return _lynxEncDate_4(it, v); }
int lynxSetEncodeTime_3(XnlEncIterator* it, const XnlTime* v) {
  if (room(it) < 3) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrTimeContent(it->curPos, v, 3);
  return LYNX_RET_SUCCESS;
}
int lynxSetEncodeTime_5(XnlEncIterator* it, const XnlTime* v) { return _lynxEncTime_5(it, v); }
int lynxSetEncodeDateTime_7(XnlEncIterator* it, const XnlDateTime* v) {
  return _lynxEncDateTime_7(it, v);
}
int lynxSetEncodeDateTime_9(XnlEncIterator* it, const XnlDateTime* v) {
  return _lynxEncDateTime_9(it, v);
}

// ---------------------------------------------------------------------------
// Unchecked.

void lynxEncInt32_nc(XnlEncIterator* it, int32_t v) { it->curPos = wrSigned(it->curPos, v); }
void lynxEncUInt32_nc(XnlEncIterator* it, uint32_t v) { it->curPos = wrUnsigned(it->curPos, v); }
void lynxEncInt64_nc(XnlEncIterator* it, int64_t v) { it->curPos = wrSigned(it->curPos, v); }
void lynxEncUInt64_nc(XnlEncIterator* it, uint64_t v) { it->curPos = wrUnsigned(it->curPos, v); }
void lynxEncFloat_nc(XnlEncIterator* it, float v) { it->curPos = wrFloat(it->curPos, v); }
void lynxEncDouble_nc(XnlEncIterator* it, double v) { it->curPos = wrDouble(it->curPos, v); }
void lynxEncReal32_nc(XnlEncIterator* it, const XnlReal32* v) {
  it->curPos = wrReal(it->curPos, v->isBlank, v->hint, v->value);
}
void lynxEncReal64_nc(XnlEncIterator* it, const XnlReal* v) {
  it->curPos = wrReal(it->curPos, v->isBlank, v->hint, v->value);
}
void lynxEncDate_nc(XnlEncIterator* it, const XnlDate* v) {
  it->curPos[0] = 4;
  it->curPos = wrDateContent(it->curPos + 1, v);
}
void lynxEncTime_nc(XnlEncIterator* it, const XnlTime* v) { it->curPos = wrTime(it->curPos, v); }
void lynxEncDateTime_nc(XnlEncIterator* it, const XnlDateTime* v) {
  it->curPos = wrDateTime(it->curPos, v);
}
void lynxEncQos_nc(XnlEncIterator* it, const XnlQos* v) {
  it->curPos[0] = static_cast<char>(qosSize(v));
  it->curPos = wrQosContent(it->curPos + 1, v);
}
void lynxEncState_nc(XnlEncIterator* it, const XnlState* v) {
  it->curPos = wrState(it->curPos, v, it->state == LYNX_ES_MAP_KEY);
}
void lynxEncEnum_nc(XnlEncIterator* it, uint16_t v) { it->curPos = wrEnum(it->curPos, v); }
void lynxEncBuffer_nc(XnlEncIterator* it, const XnlBuffer* v) {
  it->curPos =
      wrBytes(it->curPos, v, static_cast<uint16_t>(v->length), it->state == LYNX_ES_MAP_KEY);
}
void lynxEncChar_nc(XnlEncIterator* it, char v) {
  it->curPos[0] = 1;
  it->curPos[1] = v;
  it->curPos += 2;
}

void lynxSetEncodeInt32_nc(XnlEncIterator* it, int32_t v) { lynxEncInt32_nc(it, v); }
void lynxSetEncodeUInt32_nc(XnlEncIterator* it, uint32_t v) { lynxEncUInt32_nc(it, v); }
void lynxSetEncodeInt64_nc(XnlEncIterator* it, int64_t v) { lynxEncInt64_nc(it, v); }
void lynxSetEncodeUInt64_nc(XnlEncIterator* it, uint64_t v) { lynxEncUInt64_nc(it, v); }
void lynxSetEncodeFloat_nc(XnlEncIterator* it, float v) { lynxEncFloat_nc(it, v); }
void lynxSetEncodeDouble_nc(XnlEncIterator* it, double v) { lynxEncDouble_nc(it, v); }
void lynxSetEncodeReal32_nc(XnlEncIterator* it, const XnlReal32* v) { lynxEncReal32_nc(it, v); }
void lynxSetEncodeReal64_nc(XnlEncIterator* it, const XnlReal* v) { lynxEncReal64_nc(it, v); }
void lynxSetEncodeDate_nc(XnlEncIterator* it, const XnlDate* v) { lynxEncDate_nc(it, v); }
void lynxSetEncodeTime_nc(XnlEncIterator* it, const XnlTime* v) { lynxEncTime_nc(it, v); }
void lynxSetEncodeDateTime_nc(XnlEncIterator* it, const XnlDateTime* v) {
  lynxEncDateTime_nc(it, v);
}
void lynxSetEncodeQos_nc(XnlEncIterator* it, const XnlQos* v) { lynxEncQos_nc(it, v); }
void lynxSetEncodeState_nc(XnlEncIterator* it, const XnlState* v) { lynxEncState_nc(it, v); }
void lynxSetEncodeEnum_nc(XnlEncIterator* it, uint16_t v) { lynxEncEnum_nc(it, v); }
void lynxSetEncodeBuffer_nc(XnlEncIterator* it, const XnlBuffer* v) {
  it->curPos = wrBytes(it->curPos, v, static_cast<uint16_t>(v->length), false);
}
void lynxSetEncodeString_nc(XnlEncIterator* it, const XnlBuffer* v) {
  lynxSetEncodeBuffer_nc(it, v);
}
void lynxSetEncodeBlank_nc(XnlEncIterator* it) { *it->curPos++ = 0; }
void lynxSetEncodeInt32_1_nc(XnlEncIterator* it, int32_t v) {
  *it->curPos++ = static_cast<char>(v);
}
void lynxSetEncodeUInt32_1_nc(XnlEncIterator* it, uint32_t v) {
  *it->curPos++ = static_cast<char>(v);
}
void lynxSetEncodeInt32_2_nc(XnlEncIterator* it, int32_t v) {
  storeBe16(it->curPos, static_cast<uint16_t>(v));
  it->curPos += 2;
}
void lynxSetEncodeUInt32_2_nc(XnlEncIterator* it, uint32_t v) {
  storeBe16(it->curPos, static_cast<uint16_t>(v));
  it->curPos += 2;
}
void lynxSetEncodeInt32_4_nc(XnlEncIterator* it, int32_t v) {
  storeBe32(it->curPos, static_cast<uint32_t>(v));
  it->curPos += 4;
}
void lynxSetEncodeUInt32_4_nc(XnlEncIterator* it, uint32_t v) {
  storeBe32(it->curPos, v);
  it->curPos += 4;
}
void lynxSetEncodeFloat_4_nc(XnlEncIterator* it, float v) {
  storeBe32(it->curPos, floatBits(v));
  it->curPos += 4;
}
void lynxSetEncodeInt64_8_nc(XnlEncIterator* it, int64_t v) {
  storeBe64(it->curPos, static_cast<uint64_t>(v));
  it->curPos += 8;
}
void lynxSetEncodeUInt64_8_nc(XnlEncIterator* it, uint64_t v) {
  storeBe64(it->curPos, v);
  it->curPos += 8;
}
void lynxSetEncodeDouble_8_nc(XnlEncIterator* it, double v) {
  storeBe64(it->curPos, doubleBits(v));
  it->curPos += 8;
}
void lynxSetEncodeReal32_rb_nc(XnlEncIterator* it, const XnlReal32* v) {
  it->curPos = wrRb32(it->curPos, v, false);
}
void lynxSetEncodeReal64_rb_nc(XnlEncIterator* it, const XnlReal* v) {
  it->curPos = wrRb64(it->curPos, v, false);
}
void lynxSetEncodeDate_4_nc(XnlEncIterator* it, const XnlDate* v) {
  it->curPos = wrDateContent(it->curPos, v);
}
void lynxSetEncodeTime_3_nc(XnlEncIterator* it, const XnlTime* v) {
  it->curPos = wrTimeContent(it->curPos, v, 3);
}
void lynxSetEncodeTime_5_nc(XnlEncIterator* it, const XnlTime* v) {
  it->curPos = wrTimeContent(it->curPos, v, 5);
}
void lynxSetEncodeDateTime_7_nc(XnlEncIterator* it, const XnlDateTime* v) {
  it->curPos = wrTimeContent(wrDateContent(it->curPos, &v->date), &v->time, 3);
}
void lynxSetEncodeDateTime_9_nc(XnlEncIterator* it, const XnlDateTime* v) {
  it->curPos = wrTimeContent(wrDateContent(it->curPos, &v->date), &v->time, 5);
}

// ---------------------------------------------------------------------------

int lynxSetEncodeItemPreEncoded(XnlEncIterator* it, uint8_t type, const XnlBuffer* enc) {
  uint32_t n = enc->length;
  if (type >= LYNX_DT_INT32_1 && type <= LYNX_DF_NO_DATA) {
    if (room(it) < n) return LYNX_RET_BUFFER_TOO_SMALL;
    if (n) memcpy(it->curPos, enc->data, n);
    it->curPos += n;
    return LYNX_RET_SUCCESS;
  }
  // A length field cannot carry more than 0xFFFF: refuse rather than cut it.
  if (n > 0xFFFF) return LYNX_RET_ENCODING_UNAVAILABLE;
  if (room(it) < u16Size(n) + n) return LYNX_RET_BUFFER_TOO_SMALL;
  it->curPos = wrBytes(it->curPos, enc, static_cast<uint16_t>(n), false);
  return LYNX_RET_SUCCESS;
}

int lynxRealignBufferIter(XnlBuffer* oldBuffer, XnlEncIterator* it, XnlBuffer* newBuffer) {
  if (it->buffer != oldBuffer) return LYNX_RET_UNEXPECTED_ENCODER_CALL;
  size_t n = static_cast<size_t>(it->curPos - oldBuffer->data);
  if (newBuffer->length < n) return LYNX_RET_BUFFER_TOO_SMALL;
  if (n) memmove(newBuffer->data, oldBuffer->data, n);
  // Positions move by the distance between the buffers, computed as offsets so
  // that no pointer is formed outside either buffer.
  auto move = [&](char*& p) {
    if (p != nullptr) p = newBuffer->data + (p - oldBuffer->data);
  };
  move(it->countPos);
  move(it->entryStart);
  move(it->containerMark.pos);
  move(it->entryMark.pos);
  it->buffer = newBuffer;
  it->curPos = newBuffer->data + n;
  it->endPos = newBuffer->data + newBuffer->length;
  return LYNX_RET_SUCCESS;
}

int lynxAddGroupId(XnlBuffer* groupIds, uint16_t groupId, uint32_t capacity) {
  if (groupIds->length > capacity || capacity - groupIds->length < 2)
    return LYNX_RET_BUFFER_TOO_SMALL;
  storeBe16(groupIds->data + groupIds->length, groupId);
  groupIds->length += 2;
  return LYNX_RET_SUCCESS;
}
