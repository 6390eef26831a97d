// Text forms of encoded primitive values, and quality-of-service ranking.
//
// Every formatter tests the room of the caller's array (text->length on entry)
// and gives -12 without writing past it.
#include <stdio.h>
#include <string.h>

#include "wire/Data/xnlPrimitives.h"
#include "wire/Data/xnlText.h"

namespace {

// Copies a zero-terminated text of n characters into the caller's array.
int putText(XnlBuffer* text, const char* s, size_t n) {
  if (n + 1 > text->length) return LYNX_RET_BUFFER_TOO_SMALL;
  memcpy(text->data, s, n + 1);
  text->length = static_cast<uint32_t>(n);
  return LYNX_RET_SUCCESS;
}

template <typename T, typename Dec>
int intAsString(XnlBuffer* text, const XnlBuffer* e, Dec dec, const char* fmt) {
  T v = 0;
  int r = dec(e, &v);
  if (r < 0) return r;
  char s[32];
  int n = snprintf(s, sizeof s, fmt, v);
  int w = putText(text, s, static_cast<size_t>(n));
  return w < 0 ? w : r;
}

// "%.*g" with the precision the room allows.
int floatingAsString(XnlBuffer* text, double v) {
  if (text->length < 2) return LYNX_RET_BUFFER_TOO_SMALL;
  int precision = text->length > 3 ? static_cast<int>(text->length - 3) : 1;
  int n = snprintf(text->data, text->length, "%.*g", precision, v);
  if (n < 0 || static_cast<uint32_t>(n) + 1 > text->length) {
    text->data[0] = 0;
    return LYNX_RET_BUFFER_TOO_SMALL;
  }
  text->length = static_cast<uint32_t>(n);
  return LYNX_RET_SUCCESS;
}

int dateTimeAsString(XnlBuffer* text, const XnlBuffer* e, uint8_t type) {
  XnlDateTime dt;
  lynxBlankDateTime(&dt);
  int r;
  if (type == LYNX_DT_DATE)
    r = lynxDecodeDate(e, &dt.date);
  else if (type == LYNX_DT_TIME) {
    dt.date.day = dt.date.month = 0;
    dt.date.year = 0;
    r = lynxDecodeTime(e, &dt.time);
  } else {
    r = lynxDecodeDateTime(e, &dt);
  }
  if (r < 0) return r;
  return lynxDateTimeToString(text, type, &dt);
}

}  // namespace

int _lynxInt32AsString(XnlBuffer* t, const XnlBuffer* e) {
  return intAsString<int32_t>(t, e, lynxDecodeInt32, "%d");
}
int _lynxUInt32AsString(XnlBuffer* t, const XnlBuffer* e) {
  return intAsString<uint32_t>(t, e, lynxDecodeUInt32, "%u");
}
int _lynxInt64AsString(XnlBuffer* t, const XnlBuffer* e) {
  return intAsString<long long>(
      t, e,
      [](const XnlBuffer* b, long long* v) {
        return lynxDecodeInt64(b, reinterpret_cast<int64_t*>(v));
      },
      "%lld");
}
int _lynxUInt64AsString(XnlBuffer* t, const XnlBuffer* e) {
  return intAsString<unsigned long long>(
      t, e,
      [](const XnlBuffer* b, unsigned long long* v) {
        return lynxDecodeUInt64(b, reinterpret_cast<uint64_t*>(v));
      },
      "%llu");
}
int _lynxEnumAsString(XnlBuffer* t, const XnlBuffer* e) {
  return intAsString<int>(
      t, e,
      [](const XnlBuffer* b, int* v) {
        uint16_t u = 0;
        int r = lynxDecodeEnum(b, &u);
        *v = u;
        return r;
      },
      "%d");
}

int _lynxFloatAsString(XnlBuffer* t, const XnlBuffer* e) {
  float v = 0;
  int r = lynxDecodeFloat(e, &v);
  if (r < 0) return r;
  int w = floatingAsString(t, static_cast<double>(v));
  return w < 0 ? w : r;
}

int _lynxDoubleAsString(XnlBuffer* t, const XnlBuffer* e) {
  double v = 0;
  int r = lynxDecodeDouble(e, &v);
  if (r < 0) return r;
  int w = floatingAsString(t, v);
  return w < 0 ? w : r;
}

int _lynxReal32AsString(XnlBuffer* t, const XnlBuffer* e) {
  XnlReal32 v;
  int r = lynxDecodeReal32(e, &v);
  if (r < 0) return r;
  return lynxReal32ToString(t, &v);
}

int _lynxReal64AsString(XnlBuffer* t, const XnlBuffer* e) {
  XnlReal v;
  int r = lynxDecodeReal64(e, &v);
  if (r < 0) return r;
  return lynxReal64ToString(t, &v);
}

int _lynxDateAsString(XnlBuffer* t, const XnlBuffer* e) {
  return dateTimeAsString(t, e, LYNX_DT_DATE);
}
int _lynxTimeAsString(XnlBuffer* t, const XnlBuffer* e) {
  return dateTimeAsString(t, e, LYNX_DT_TIME);
}
int _lynxDateTimeAsString(XnlBuffer* t, const XnlBuffer* e) {
  return dateTimeAsString(t, e, LYNX_DT_DATETIME);
}

// The bytes and a zero byte; the text length counts the zero byte.
int _lynxBufferAsString(XnlBuffer* t, const XnlBuffer* e) {
  if (t->length < 1 || e->length > t->length - 1) return LYNX_RET_BUFFER_TOO_SMALL;
  if (e->length) memcpy(t->data, e->data, e->length);
  t->data[e->length] = 0;
  t->length = e->length + 1;
  return LYNX_RET_SUCCESS;
}

int _lynxQosAsString(XnlBuffer*, const XnlBuffer*) { return LYNX_RET_FAILURE; }
int _lynxStateAsString(XnlBuffer*, const XnlBuffer*) { return LYNX_RET_FAILURE; }

int lynxDataToString(XnlBuffer* text, uint8_t type, const XnlBuffer* encoded) {
  if (type >= LYNX_DT_INT32_1) return LYNX_RET_FAILURE;
  XnlAsString fmt = _lynxDataTypeInfo[type].asString;
  if (fmt == nullptr) return LYNX_RET_FAILURE;
  int r = fmt(text, encoded);
  // Want of room stays visible so that the caller can retry with more.
  if (r == LYNX_RET_BUFFER_TOO_SMALL) return r;
  return r < 0 ? LYNX_RET_FAILURE : r;
}

// ---------------------------------------------------------------------------
// Quality of service ranking.

int _lynxAdjustTimeQos(const XnlQos* q, int dflt) {
  switch (q->timeliness) {
    case 1:
      return 0;
    case 2:
      return 65536;
    case 3:
      return q->timeInfo;
    default:
      return dflt;
  }
}

int _lynxAdjustRateQos(const XnlQos* q, int dflt) {
  switch (q->rate) {
    case 1:
      return 0;
    case 2:
      return 131070;
    case 3:
      return q->rateInfo == 65535 ? 131071 : 2 * q->rateInfo - 1;
    case 4:
      return q->rateInfo == 65535 ? 131072 : 2 * q->rateInfo;
    default:
      return dflt;
  }
}

int lynxIsBetterQos(const XnlQos* newQos, const XnlQos* oldQos) {
  const int kWorst = 131073;
  int tn = _lynxAdjustTimeQos(newQos, kWorst), to = _lynxAdjustTimeQos(oldQos, kWorst);
  if (tn < to) return 1;
  if (tn > to) return 0;
  return _lynxAdjustRateQos(newQos, kWorst) < _lynxAdjustRateQos(oldQos, kWorst) ? 1 : 0;
}

static bool sameQos(const XnlQos* a, const XnlQos* b) {
  return a->timeliness == b->timeliness && a->rate == b->rate && a->timeInfo == b->timeInfo &&
         a->rateInfo == b->rateInfo;
}

int lynxIsQosInRange(const XnlQos* best, const XnlQos* worst, const XnlQos* qos) {
  if (best->timeliness == 0 && best->rate == 0 && worst->timeliness == 0 && worst->rate == 0)
    return 1;
  if (sameQos(best, worst)) return sameQos(qos, best) ? 1 : 0;
  if (qos->rate == 0 && (best->rate != 0 || worst->rate != 0)) return 0;
  if (qos->timeliness == 0 && (best->timeliness != 0 || worst->timeliness != 0)) return 0;
  int tb = _lynxAdjustTimeQos(best, -1), tw = _lynxAdjustTimeQos(worst, 131073);
  int tq = _lynxAdjustTimeQos(qos, -1);
  int rb = _lynxAdjustRateQos(best, -1), rw = _lynxAdjustRateQos(worst, 131073);
  int rq = _lynxAdjustRateQos(qos, -1);
  return tb <= tq && tq <= tw && rb <= rq && rq <= rw ? 1 : 0;
}
