#include "data/DataBuffer.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/Exception/InvalidUsageException.h"
#include "common/Nuvis/PartialUpdateParser.h"
#include "data/DataTypes.h"
#include "wire/Data/xnl.h"

namespace qmx {
namespace data {

using common::GeneralExceptionStatus;
using common::QMX_String;
using common::throwUsageError;
using common::throwUsageErrorf;

const QMX_String DataBuffer::_className("DataBuffer");

namespace {

// Room for the text of every type that is not a byte string: the longest are
// a 64-bit real with a large hint (about 30 characters) and the date-time
// display form (24).
constexpr uint32_t kLongestFixedText = 63;

// In-memory lengths of the unencoded values (the sizes the holder reports
// in state 1; fixed by the design, not by sizeof on this machine).
constexpr uint32_t kReal32Length = 8;
constexpr uint32_t kReal64Length = 12;
constexpr uint32_t kQosLength = 8;
constexpr uint32_t kStateLength = 12;

bool isByteString(unsigned char type) {
  return (type >= DataBuffer::BufferEnum && type <= DataBuffer::StringNUVISEnum) ||
         type == DataBuffer::OpaqueEnum || type == DataBuffer::XMLEnum ||
         type == DataBuffer::ANSI_PageEnum;
}

[[noreturn]] void throwIn(const char* reason, const char* method) {
  throwUsageErrorf(GeneralExceptionStatus::StateInvalidCall, "%s in class [%s] in method [%s]",
                   reason, DataBuffer::_className.c_str(), method);
}

[[noreturn]] void throwText(const char* text, GeneralExceptionStatus::State state =
                                                  GeneralExceptionStatus::StateInvalidCall) {
  throwUsageError(state, QMX_String(text));
}

[[noreturn]] void throwIllegalType(const char* method) {
  throwIn("Illegal DataBuffer Type", method);
}

// Reads a decimal integer the way the C conversions do (leading white space,
// an optional sign, digits up to the first other character). A text without
// a number, or a number outside [lowest, highest], is refused.
//  - signed:   the value itself.
//  - unsigned: a negative number wraps modulo 2^width, as "%u" does, when its
//              magnitude fits the width.
bool parseSigned(const char* text, long long lowest, long long highest, long long* out) {
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || v < lowest || v > highest) return false;
  *out = v;
  return true;
}

bool parseUnsigned(const char* text, unsigned long long highest, unsigned long long* out) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  errno = 0;
  char* end = nullptr;
  if (*p == '-') {
    long long v = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return false;
    unsigned long long magnitude = 0ULL - static_cast<unsigned long long>(v);
    if (magnitude > highest) return false;
    *out = (0ULL - magnitude) & highest;
    return true;
  }
  unsigned long long v = strtoull(p, &end, 10);
  if (end == p || errno == ERANGE || v > highest) return false;
  *out = v;
  return true;
}

void versionCheck() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] { result = lynxDataVerifyVersion(14, 0); });
  if (result < 0) throwText("LYNX version check failed in DataBuffer::DataBuffer()");
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and reset.

DataBuffer::DataBuffer(bool copyMode)
    : Data(kDataBufferType),
      _textCapacity(0),
      _enumValue(0),
      _type(NoTypeEnum),
      _encodedType(0),
      _int32(0),
      _uint32(0),
      _int64(0),
      _uint64(0),
      _float(0),
      _double(0),
      _qosInfo(),
      _date(),
      _time(),
      _dateTime(),
      _real32(),
      _real64(),
      _state(),
      _qos(),
      _respStatus(),
      _bufferView(nullptr, 0, 0, false),
      _textResult(),
      _textArea{0, nullptr},
      _blank(false),
      _ownsStateText(false) {
  resetBase();
  _ownsEncData = copyMode;
  _copyMode = copyMode;
  versionCheck();
}

DataBuffer::~DataBuffer() {
  releaseValue();
  freeStateText();
  delete[] _textArea.data;
}

void DataBuffer::clear() {
  _bufferView.setFrom(nullptr, 0, 0, false);
  releaseValue();
  freeStateText();
  _blank = false;
  _encodedType = 0;
  _type = NoTypeEnum;
  _encState = kNoState;
  _pParent = nullptr;
  _headerDecoded = false;
  _ownsEncData = _copyMode;
}

void DataBuffer::clearComBuffer() { releaseValue(); }

// The one block of its own the holder may have for its value (a byte-string
// copy, or bytes attached in copy mode) is freed; typed storage and borrowed
// memory are only forgotten.
void DataBuffer::releaseValue() {
  releaseOwnBlock();
  _encData.data = nullptr;
  _encData.length = 0;
  // A status text this holder did not copy (the caller's, or one inside
  // decoded bytes) is not kept past the value it belonged to.
  if (!_ownsStateText) _state.text = XnlBuffer{0, nullptr};
}

void DataBuffer::designate(const void* value, uint32_t length) {
  _encData.data = static_cast<char*>(const_cast<void*>(value));
  _encData.length = length;
}

void DataBuffer::freeStateText() const {
  if (_ownsStateText) delete[] _state.text.data;
  _ownsStateText = false;
  _state.text.data = nullptr;
  _state.text.length = 0;
}

// In state 1 the data pointer designates a value record: the holder's own
// storage, or the caller's object in a borrowing holder. Bytes of a block the
// holder allocated (copied in from another value) are no such record and are
// never read as one.
bool DataBuffer::designatesRecord(const void* ownStorage) const {
  return _encData.data != nullptr && _encData.data != ownStorage && !holdsOwnBlock();
}

// ---------------------------------------------------------------------------
// Setters.

void DataBuffer::setIntegerFromString(const QMX_String& text, unsigned char type,
                                      unsigned char encodedType) {
  const char* s = text.c_str();
  if (text.length() == 0 || strcmp(s, "+0") == 0) {
    releaseValue();
    _type = type;
    _encodedType = encodedType;
    _blank = true;
    void* storage = nullptr;
    switch (type) {
      case Int32Enum:
        _int32 = 0;
        storage = &_int32;
        break;
      case UInt32Enum:
        _uint32 = 0;
        storage = &_uint32;
        break;
      case Int64Enum:
        _int64 = 0;
        storage = &_int64;
        break;
      default:
        _uint64 = 0;
        storage = &_uint64;
        break;
    }
    designate(storage, 0);
    _encState = kUnencoded;
    return;
  }
  // Parsed before anything changes: a text without a number, or with one the
  // type cannot hold, leaves the holder as it was.
  long long sv = 0;
  unsigned long long uv = 0;
  bool ok = false;
  switch (type) {
    case Int32Enum:
      ok = parseSigned(s, INT32_MIN, INT32_MAX, &sv);
      break;
    case UInt32Enum:
      ok = parseUnsigned(s, UINT32_MAX, &uv);
      break;
    case Int64Enum:
      ok = parseSigned(s, LLONG_MIN, LLONG_MAX, &sv);
      break;
    default:
      ok = parseUnsigned(s, ULLONG_MAX, &uv);
      break;
  }
  if (!ok) throwIn(lynxDataRetCodeString(LYNX_RET_INVALID_NUMERIC_STRING), "setFromString()");
  releaseValue();
  switch (type) {
    case Int32Enum:
      _int32 = static_cast<int32_t>(sv);
      designate(&_int32, 4);
      break;
    case UInt32Enum:
      _uint32 = static_cast<uint32_t>(uv);
      designate(&_uint32, 4);
      break;
    case Int64Enum:
      _int64 = sv;
      designate(&_int64, 8);
      break;
    default:
      _uint64 = uv;
      designate(&_uint64, 8);
      break;
  }
  _type = type;
  _encodedType = 0;
  _blank = false;
  _encState = kUnencoded;
}

void DataBuffer::setFromString(const QMX_String& text, unsigned char type,
                               unsigned char encodedType) {
  if (type == DateTimeEnum || type == QualityOfServiceInfoEnum || type == RespStatusEnum)
    throwUsageErrorf(GeneralExceptionStatus::StateInvalidCall,
                     "Invalid data type (%u) passed to DataBuffer::setFromString().",
                     static_cast<unsigned>(type));
  XnlBuffer in{text.length(), const_cast<char*>(text.data())};
  switch (type) {
    case Int32Enum:
    case UInt32Enum:
    case Int64Enum:
    case UInt64Enum:
      setIntegerFromString(text, type, encodedType);
      return;
    case FloatEnum:
    case DoubleEnum: {
      float f = 0;
      double d = 0;
      int rc = type == FloatEnum ? lynxNumericStringToFloat(&f, &in)
                                 : lynxNumericStringToDouble(&d, &in);
      if (rc < 0) throwIn(lynxDataRetCodeString(rc), "setFromString()");
      releaseValue();
      if (type == FloatEnum) {
        _float = f;
        designate(&_float, 4);
      } else {
        _double = d;
        designate(&_double, 8);
      }
      _type = type;
      _encodedType = 0;
      _blank = false;
      _encState = kUnencoded;
      return;
    }
    case Real32Enum:
    case Real64Enum: {
      Real32 r32{};
      Real64 r64{};
      int rc = type == Real32Enum ? lynxNumericStringToReal32(&r32, &in)
                                  : lynxNumericStringToReal64(&r64, &in);
      if (rc < 0) throwIn(lynxDataRetCodeString(rc), "setFromString()");
      releaseValue();
      _type = type;
      _encodedType = 0;
      if (type == Real32Enum) {
        _real32 = r32;
        _blank = r32.isBlank == 1;
        if (!_blank) designate(&_real32, kReal32Length);
      } else {
        _real64 = r64;
        _blank = r64.isBlank == 1;
        if (!_blank) designate(&_real64, kReal64Length);
      }
      _encState = kUnencoded;
      return;
    }
    case DateEnum: {
      Date d{};
      if (lynxDateStringToDate(&d, &in) < 0)
        throwText("Invalid Date", GeneralExceptionStatus::StateNotAllowedNow);
      _date = d;
      setDate(_date, 0);
      return;
    }
    case TimeEnum: {
      Time t{};
      if (lynxTimeStringToTime(&t, &in) < 0)
        throwText("Invalid Time", GeneralExceptionStatus::StateNotAllowedNow);
      _time = t;
      setTime(_time, 0);
      return;
    }
    case EnumerationEnum: {
      unsigned long long v = 0;
      if (!parseUnsigned(text.c_str(), UINT32_MAX, &v) || v > 0xFFFF)
        throwIn(lynxDataRetCodeString(LYNX_RET_INVALID_NUMERIC_STRING), "setFromString()");
      _encodedType = encodedType;
      setEnumeration(static_cast<uint16_t>(v));
      return;
    }
    default:
      break;
  }
  if (isByteString(type)) {
    _encodedType = encodedType;
    common::Buffer view(reinterpret_cast<unsigned char*>(in.data), static_cast<int>(in.length),
                        static_cast<int>(in.length), false);
    setBuffer(view, type);
    return;
  }
  _encodedType = encodedType;
  if (text.length() == 0) _blank = true;
  throwIllegalType("setFromString()");
}

void DataBuffer::setBuffer(const common::Buffer& bytes, unsigned char type) {
  if (type < BufferEnum || type > ANSI_PageEnum)
    throwUsageErrorf(GeneralExceptionStatus::StateInvalidCall,
                     "Invalid data type (%u) passed to DataBuffer::setBuffer().",
                     static_cast<unsigned>(type));
  uint32_t n = static_cast<uint32_t>(bytes.getSize());
  // Copy or borrow before the old value goes: the bytes may be this
  // holder's own (its getBuffer() handed back).
  if (_ownsEncData)
    copyIntoOwnBlock(bytes.getData(), n);
  else
    designateBorrowed(bytes.getData(), n);
  _encState = kEncoded;
  _type = type;
  _blank = false;
}

void DataBuffer::setReal32FromFloat(float value, unsigned char hint) {
  if (hint > 30) {
    char reason[32];
    snprintf(reason, sizeof reason, "Invalid hint (%u)", static_cast<unsigned>(hint));
    throwIn(reason, "setReal32FromFloat()");
  }
  releaseValue();
  lynxFloatToReal(&_real32, &value, hint);
  _type = Real32Enum;
  _blank = _real32.isBlank != 0;
  _encState = kUnencoded;
  if (!_blank) designate(&_real32, kReal32Length);
}

void DataBuffer::setReal64FromDouble(double value, unsigned char hint) {
  if (hint > 30) {
    char reason[32];
    snprintf(reason, sizeof reason, "Invalid hint (%u)", static_cast<unsigned>(hint));
    throwIn(reason, "setReal64FromDouble()");
  }
  releaseValue();
  lynxDoubleToReal(&_real64, &value, hint);
  _type = Real64Enum;
  _blank = _real64.isBlank != 0;
  _encState = kUnencoded;
  if (!_blank) designate(&_real64, kReal64Length);
}

template <class T>
void DataBuffer::setValue(T* storage, const T& value, uint32_t length, unsigned char type,
                          unsigned char encodedType, int (*valid)(const T*),
                          const char* invalidText) {
  releaseValue();
  _type = type;
  _encodedType = encodedType;
  _blank = false;
  const T* use = &value;
  if (_ownsEncData) {
    if (storage != &value) *storage = value;
    use = storage;
  }
  if (!valid(use)) throwText(invalidText, GeneralExceptionStatus::StateNotAllowedNow);
  designate(use, length);
  _encState = kUnencoded;
}

void DataBuffer::setDate(const Date& value, unsigned char encodedType) {
  setValue<Date>(&_date, value, 4, DateEnum, encodedType, lynxIsValidDate, "Invalid Date");
}

void DataBuffer::setTime(const Time& value, unsigned char encodedType) {
  setValue<Time>(&_time, value, 6, TimeEnum, encodedType, lynxIsValidTime, "Invalid Time");
}

void DataBuffer::setDateTime(const DateTime& value, unsigned char encodedType) {
  setValue<DateTime>(&_dateTime, value, 10, DateTimeEnum, encodedType, lynxIsValidDateTime,
                     "Invalid DateTime");
}

void DataBuffer::setEnumeration(uint16_t value) {
  releaseValue();
  _type = EnumerationEnum;
  _blank = false;
  _enumValue = value;
  designate(&_enumValue, 2);
  _encState = kUnencoded;
}

void DataBuffer::setQualityOfServiceInfo(const common::QualityOfServiceInfo& info) {
  releaseValue();
  _type = QualityOfServiceInfoEnum;
  _blank = false;
  const int32_t t = info.getQualityOfService().getTimeliness();
  const int32_t r = info.getQualityOfService().getRate();
  _qos = XnlQos();
  _qos.dynamic = 0;
  if (t < 0) {
    _qos.timeliness = 0;
  } else if (t == common::QualityOfService::realTime) {
    _qos.timeliness = 1;
  } else if (t < common::QualityOfService::unspecifiedDelayedTimeliness) {
    _qos.timeliness = 3;
    _qos.timeInfo = static_cast<uint16_t>(t > 65535 ? 65535 : t);
  } else {
    _qos.timeliness = 2;
  }
  if (r < 0) {
    _qos.rate = 0;
  } else if (r == common::QualityOfService::tickByTick) {
    _qos.rate = 1;
  } else if (r < common::QualityOfService::justInTimeFilteredRate) {
    _qos.rate = 3;
    _qos.rateInfo = static_cast<uint16_t>(r > 65535 ? 65535 : r);
  } else if (r == common::QualityOfService::justInTimeFilteredRate) {
    _qos.rate = 2;
  } else {
    _qos.rate = 3;
    _qos.rateInfo = 65535;
  }
  designate(&_qos, kQosLength);
  _encState = kUnencoded;
}

void DataBuffer::setRespStatus(const common::RespStatus& status) {
  releaseValue();
  _type = RespStatusEnum;
  _blank = false;
  const QMX_String& text = status.getStatusText();
  uint32_t length = text.length();
  char* copy = nullptr;
  if (_ownsEncData) {
    copy = new char[length + 1];
    if (length != 0) memcpy(copy, text.data(), length);
    copy[length] = 0;
  }
  freeStateText();
  _state.streamState = static_cast<uint8_t>(status.getStreamState());
  _state.dataState = static_cast<uint8_t>(status.getDataState());
  _state.code = status.getStatusCode();
  _state.text.length = length;
  if (copy != nullptr) {
    _state.text.data = copy;
    _ownsStateText = true;
  } else {
    _state.text.data = length != 0 ? const_cast<char*>(text.data()) : nullptr;
  }
  designate(&_state, kStateLength);
  _encState = kUnencoded;
}

void DataBuffer::setDataBufferType(unsigned char type) {
  _type = type;
  _blank = true;
}

// ---------------------------------------------------------------------------
// Integer getters.

float DataBuffer::power(int base, int exponent) {
  if (base == 0) return 0.0f;
  float r = 1.0f;
  const float b = static_cast<float>(base);
  for (int i = 0; i < exponent; ++i) r = r * b;
  for (int i = 0; i > exponent; --i) r = r / b;
  return r;
}

// The real's value truncated toward zero, computed exactly: a hint below 14
// divides the mantissa by a power of ten, 14 to 21 multiplies by one, 22 and
// above divides by a power of two. *inRange is false when the result does not
// fit 64 bits (the value returned is then INT64_MIN).
int64_t DataBuffer::realToInteger(bool* inRange) const {
  int64_t mantissa;
  unsigned hint;
  if (_type == Real32Enum) {
    const Real32& r = getReal32();
    mantissa = r.value;
    hint = r.hint;
  } else {
    const Real64& r = getReal64();
    mantissa = r.value;
    hint = r.hint;
  }
  *inRange = true;
  if (hint < 14) {
    int64_t divisor = 1;
    for (unsigned i = hint; i < 14; ++i) divisor *= 10;
    return mantissa / divisor;
  }
  if (hint < 22) {
    __int128 v = mantissa;
    for (unsigned i = 14; i < hint; ++i) v *= 10;
    if (v > INT64_MAX || v < INT64_MIN) {
      *inRange = false;
      return INT64_MIN;
    }
    return static_cast<int64_t>(v);
  }
  unsigned shift = hint - 22;  // hints above 30 have no meaning; treat as 2^-shift
  if (shift >= 63) return 0;
  return mantissa / (int64_t(1) << shift);
}

int32_t DataBuffer::getInt32() const {
  switch (_type) {
    case Int32Enum:
      if (_encState == kEncoded) {
        int rc = lynxDecodeInt32(&_encData, &_int32);
        if (rc < 0) throwText("Data decoding failed in DataBuffer::getInt32()");
        if (rc == LYNX_RET_BLANK_DATA) _int32 = 0;
      }
      return _int32;
    case UInt32Enum:
      return _int32 = static_cast<int32_t>(getUInt32());
    case Int64Enum:
      return _int32 = static_cast<int32_t>(getInt64());
    case UInt64Enum:
      return _int32 = static_cast<int32_t>(getUInt64());
    case Real32Enum:
    case Real64Enum: {
      bool inRange;
      int64_t v = realToInteger(&inRange);
      // Out of range of 32 bits gives the lowest 32-bit value.
      return _int32 = (inRange && v >= INT32_MIN && v <= INT32_MAX) ? static_cast<int32_t>(v)
                                                                    : INT32_MIN;
    }
    default:
      throwIllegalType("getInt32()");
  }
}

uint32_t DataBuffer::getUInt32() const {
  switch (_type) {
    case UInt32Enum:
      if (_encState == kEncoded) {
        int rc = lynxDecodeUInt32(&_encData, &_uint32);
        if (rc < 0) throwText("Data decoding failed in getUInt32()");
        if (rc == LYNX_RET_BLANK_DATA) _uint32 = 0;
      }
      return _uint32;
    case Int32Enum:
      return _uint32 = static_cast<uint32_t>(getInt32());
    case Int64Enum:
      return _uint32 = static_cast<uint32_t>(getInt64());
    case UInt64Enum:
      return _uint32 = static_cast<uint32_t>(getUInt64());
    case Real32Enum:
    case Real64Enum: {
      bool inRange;
      // The low 32 bits of the 64-bit result (0 when that is out of range).
      int64_t v = realToInteger(&inRange);
      return _uint32 = inRange ? static_cast<uint32_t>(v) : 0;
    }
    default:
      throwIllegalType("getUInt32()");
  }
}

int64_t DataBuffer::getInt64() const {
  switch (_type) {
    case Int64Enum:
      if (_encState == kEncoded) {
        int rc = lynxDecodeInt64(&_encData, &_int64);
        if (rc < 0) throwText("Data decoding failed in DataBuffer::getInt64()");
        if (rc == LYNX_RET_BLANK_DATA) _int64 = 0;
      }
      return _int64;
    case Int32Enum:
      return _int64 = getInt32();
    case UInt32Enum:
      return _int64 = getUInt32();
    case UInt64Enum:
      return _int64 = static_cast<int64_t>(getUInt64());
    case Real32Enum:
    case Real64Enum: {
      bool inRange;
      return _int64 = realToInteger(&inRange);
    }
    default:
      throwIllegalType("getInt64()");
  }
}

uint64_t DataBuffer::getUInt64() const {
  switch (_type) {
    case UInt64Enum:
      if (_encState == kEncoded) {
        int rc = lynxDecodeUInt64(&_encData, &_uint64);
        if (rc < 0) throwText("Data decoding failed in DataBuffer::getUInt64()");
        if (rc == LYNX_RET_BLANK_DATA) _uint64 = 0;
      }
      return _uint64;
    case Int32Enum:
      return _uint64 = static_cast<uint64_t>(static_cast<int64_t>(getInt32()));
    case UInt32Enum:
      return _uint64 = getUInt32();
    case Int64Enum:
      return _uint64 = static_cast<uint64_t>(getInt64());
    case Real32Enum:
    case Real64Enum: {
      bool inRange;
      // Negative results wrap as the signed integer types do; beyond 64 bits
      // the result is 2^63.
      return _uint64 = static_cast<uint64_t>(realToInteger(&inRange));
    }
    default:
      throwIllegalType("getUInt64()");
  }
}

// ---------------------------------------------------------------------------
// Floating point, reals, dates, times, enumerations.

float DataBuffer::getFloat() const {
  if (_encState != kEncoded) {
    if (_type != FloatEnum) throwIllegalType("getFloat()");
    return _float;
  }
  int rc;
  if (_type == FloatEnum) {
    rc = lynxDecodeFloat(&_encData, &_float);
    if (rc == LYNX_RET_BLANK_DATA) _float = 0;
  } else if (_type == Real32Enum) {
    Real32 r{};
    rc = lynxDecodeReal32(&_encData, &r);
    if (rc >= 0 && lynxRealToFloat(&_float, r) < 0) _float = 0;  // a blank real reads as 0
  } else {
    throwText("Only DataBufferTypes of FloatEnum or Real32 can be decoded as a Float");
  }
  if (rc < 0) throwText("Data decoding failed in DataBuffer::getFloat()");
  return _float;
}

double DataBuffer::getDouble() const {
  if (_encState != kEncoded) {
    if (_type != DoubleEnum) throwIllegalType("getDouble()");
    return _double;
  }
  int rc;
  if (_type == DoubleEnum) {
    rc = lynxDecodeDouble(&_encData, &_double);
    if (rc == LYNX_RET_BLANK_DATA) _double = 0;
  } else if (_type == Real64Enum) {
    Real64 r{};
    rc = lynxDecodeReal64(&_encData, &r);
    if (rc >= 0 && lynxRealToDouble(&_double, r) < 0) _double = 0;
  } else {
    throwText("Only DataBufferTypes of DoubleEnum or Real64 can be decoded as a Double");
  }
  if (rc < 0) throwText("Data decoding failed in getDouble()");
  return _double;
}

const Real32& DataBuffer::getReal32() const {
  switch (_type) {
    case Real32Enum:
      if (_encState == kEncoded) {
        int rc = lynxDecodeReal32(&_encData, &_real32);
        if (rc < 0) throwText("Data decoding failed in DataBuffer::getReal32()");
        _blank = _real32.isBlank != 0;
      } else if (!_blank && designatesRecord(&_real32)) {
        _real32 = *reinterpret_cast<const Real32*>(_encData.data);
      }
      return _real32;
    case Real64Enum: {
      const Real64& r = getReal64();
      _real32.isBlank = r.isBlank;
      _real32.hint = r.hint;
      _real32.value = static_cast<int32_t>(static_cast<uint32_t>(r.value));
      return _real32;
    }
    case Int32Enum:
    case UInt32Enum:
    case Int64Enum:
    case UInt64Enum: {
      uint32_t low = _type == Int32Enum    ? static_cast<uint32_t>(getInt32())
                     : _type == UInt32Enum ? getUInt32()
                     : _type == Int64Enum  ? static_cast<uint32_t>(getInt64())
                                           : static_cast<uint32_t>(getUInt64());
      _real32.isBlank = _blank ? 1 : 0;
      _real32.hint = 14;
      _real32.value = static_cast<int32_t>(low);
      return _real32;
    }
    default:
      throwIllegalType("getReal32()");
  }
}

const Real64& DataBuffer::getReal64() const {
  switch (_type) {
    case Real64Enum:
      if (_encState == kEncoded) {
        int rc = lynxDecodeReal64(&_encData, &_real64);
        if (rc < 0) throwText("Data decoding failed in DataBuffer::getReal64()");
        _blank = _real64.isBlank != 0;
      } else if (!_blank && designatesRecord(&_real64)) {
        _real64 = *reinterpret_cast<const Real64*>(_encData.data);
      }
      return _real64;
    case Real32Enum: {
      const Real32& r = getReal32();
      _real64.isBlank = r.isBlank;
      _real64.hint = r.hint;
      _real64.value = r.value;
      return _real64;
    }
    case Int32Enum:
    case UInt32Enum:
    case Int64Enum:
    case UInt64Enum: {
      int64_t v = _type == Int32Enum    ? getInt32()
                  : _type == UInt32Enum ? static_cast<int64_t>(getUInt32())
                  : _type == Int64Enum  ? getInt64()
                                        : static_cast<int64_t>(getUInt64());
      _real64.isBlank = _blank ? 1 : 0;
      _real64.hint = 14;
      _real64.value = v;
      return _real64;
    }
    default:
      throwIllegalType("getReal64()");
  }
}

const Date& DataBuffer::getDate() const {
  if (_type != DateEnum) throwIllegalType("getDate()");
  if (_encState == kEncoded) {
    int rc = lynxDecodeDate(&_encData, &_date);
    if (rc < 0) throwText("Data decoding failed in DataBuffer::getDate()");
    if (_date.day == 0 && _date.year == 0 && (_date.month == 0 || _date.month == 228)) {
      _date.month = 0;
      _blank = true;
    }
  } else if (_encData.length != 0 && designatesRecord(&_date)) {
    _date = *reinterpret_cast<const Date*>(_encData.data);
  }
  return _date;
}

const Time& DataBuffer::getTime() const {
  if (_type != TimeEnum) throwIllegalType("getTime()");
  if (_encState == kEncoded) {
    int rc = lynxDecodeTime(&_encData, &_time);
    if (rc < 0) throwText("Data decoding failed in DataBuffer::getTime()");
    if (_time.millisecond == 52685) _time.millisecond = 0;
  } else if (_encData.length != 0 && designatesRecord(&_time)) {
    _time = *reinterpret_cast<const Time*>(_encData.data);
  }
  return _time;
}

const DateTime& DataBuffer::getDateTime() const {
  if (_type != DateTimeEnum) throwIllegalType("getDateTime()");
  if (_encState == kEncoded) {
    int rc = lynxDecodeDateTime(&_encData, &_dateTime);
    if (rc < 0) throwText("Data decoding failed in DataBuffer::getDateTime()");
  } else if (_encData.length != 0 && designatesRecord(&_dateTime)) {
    _dateTime = *reinterpret_cast<const DateTime*>(_encData.data);
  }
  return _dateTime;
}

uint16_t DataBuffer::getEnumeration() const {
  if (_type != EnumerationEnum) throwIllegalType("getEnumeration()");
  if (_encState == kEncoded) {
    int rc = lynxDecodeEnum(&_encData, &_enumValue);
    if (rc < 0) throwText("Data decoding failed in DataBuffer::getEnumeration()");
    if (rc == LYNX_RET_BLANK_DATA) _enumValue = 0;
  }
  return _enumValue;
}

// ---------------------------------------------------------------------------
// Quality of service and response status.

void LynxQos_To_QMXQOS(const XnlQos& wire, common::QualityOfService& out) {
  using Q = common::QualityOfService;
  switch (wire.timeliness) {
    case 1:
      out.setTimeliness(Q::realTime);
      break;
    case 2:
      out.setTimeliness(Q::unspecifiedDelayedTimeliness);
      break;
    case 3:
      out.setTimeliness(wire.timeInfo != 65535 ? wire.timeInfo : Q::unspecifiedTimeliness);
      break;
    default:
      out.setTimeliness(Q::unspecifiedTimeliness);
      break;
  }
  switch (wire.rate) {
    case 1:
      out.setRate(Q::tickByTick);
      break;
    case 2:
      out.setRate(Q::justInTimeFilteredRate);
      break;
    case 3:
      out.setRate(wire.rateInfo != 65535 ? wire.rateInfo : Q::unspecifiedRate);
      break;
    default:
      out.setRate(Q::unspecifiedRate);
      break;
  }
}

const common::QualityOfServiceInfo& DataBuffer::getQualityOfServiceInfo() const {
  if (_encState == kEncoded) {
    int rc = lynxDecodeQos(&_encData, &_qos);
    if (rc < 0) throwText("Data decoding failed in DataBuffer::getQualityOfServiceInfo()");
    if (rc == LYNX_RET_BLANK_DATA) _qos = XnlQos();  // blank: unspecified
  }
  common::QualityOfService q;
  LynxQos_To_QMXQOS(_qos, q);
  _qosInfo.setQualityOfService(q);
  _qosInfo.setCount(static_cast<int32_t>(static_cast<uint32_t>(_qosInfo.getCount()) + 1));
  return _qosInfo;
}

const common::RespStatus& DataBuffer::getRespStatus() const {
  if (_encState == kEncoded) {
    XnlState decoded{};
    int rc = lynxDecodeState(&_encData, &decoded);
    if (rc < 0) throwText("Data decoding failed in DataBuffer::getRespStatus()");
    // The decoded text points into the encoded bytes; this holder's own copy
    // of an earlier text goes. A blank status is all zeros without text.
    freeStateText();
    _state = rc == LYNX_RET_BLANK_DATA ? XnlState() : decoded;
  }
  _respStatus.setStreamState(_state.streamState);
  _respStatus.setDataState(_state.dataState);
  _respStatus.setStatusCode(_state.code);
  // A status without text shows no text, not the one of an earlier value.
  if (_state.text.data != nullptr)
    _respStatus.setStatusText(QMX_String(_state.text.data, static_cast<int>(_state.text.length)));
  else
    _respStatus.setStatusText(QMX_String());
  return _respStatus;
}

// ---------------------------------------------------------------------------
// Text.

// Makes the text area at least measure + 1 bytes (at least 32).
void DataBuffer::makeTextRoom(uint32_t measure) const {
  if (measure < _textCapacity) return;
  uint32_t capacity = measure + 1 < 32 ? 32 : measure + 1;
  char* area = new char[capacity];
  area[0] = 0;
  delete[] _textArea.data;
  _textArea.data = area;
  _textArea.length = 0;
  _textCapacity = capacity;
}

// The text area's first `length` characters become the text result,
// borrowed. A zero byte that follows them (or ends them) goes inside the
// borrowed length, so the result reads as a C string without a copy.
void DataBuffer::showAreaText(uint32_t length) const {
  const char* a = _textArea.data;
  if (length < _textCapacity && a[length] == 0 && (length == 0 || a[length - 1] != 0))
    _textResult.set(a, length + 1, false);
  else
    _textResult.set(a, length, false);
}

void DataBuffer::showEmptyText() const {
  makeTextRoom(0);
  _textArea.data[0] = 0;
  _textArea.length = 0;
  showAreaText(0);
}

// "%.*g" with the fewest digits that read back as the same value.
void DataBuffer::formatFloating(double value, bool single) const {
  makeTextRoom(kLongestFixedText);
  int lowest = single ? 6 : 15, highest = single ? 9 : 17;
  int n = 0;
  for (int precision = lowest; precision <= highest; ++precision) {
    n = snprintf(_textArea.data, _textCapacity, "%.*g", precision, value);
    if (single ? strtof(_textArea.data, nullptr) == static_cast<float>(value)
               : strtod(_textArea.data, nullptr) == value)
      break;
  }
  _textArea.length = static_cast<uint32_t>(n);
  showAreaText(_textArea.length);
}

void DataBuffer::convertToText(const XnlBuffer* encoded, unsigned char type,
                               const char* failureText) const {
  // Sized for the longest text of the type, so no value overruns the area.
  makeTextRoom(encoded->length > kLongestFixedText ? encoded->length : kLongestFixedText);
  if (type == FloatEnum || type == DoubleEnum) {
    float f = 0;
    double d = 0;
    int rc = type == FloatEnum ? lynxDecodeFloat(encoded, &f) : lynxDecodeDouble(encoded, &d);
    if (rc < 0) throwText(failureText);
    if (rc == LYNX_RET_BLANK_DATA) {
      showEmptyText();
      return;
    }
    formatFloating(type == FloatEnum ? static_cast<double>(f) : d, type == FloatEnum);
    return;
  }
  XnlBuffer out{_textCapacity, _textArea.data};
  int rc = lynxDataToString(&out, type, encoded);
  if (rc < 0) throwText(failureText);
  if (rc == LYNX_RET_BLANK_DATA) {
    _textArea.length = 0;
    showEmptyText();
    return;
  }
  _textArea.length = out.length;
  if (out.length == 0)
    showEmptyText();
  else
    showAreaText(out.length);
}

const QMX_String& DataBuffer::getAsString() const {
  if (_encState == kEncoded) {
    convertToText(&_encData, _type, "Data decoding failed in DataBuffer::getAsString()");
    return _textResult;
  }
  if (_encState != kUnencoded) throwIn("Unknown Data State.", "getAsString()");
  char temp[9];
  XnlBuffer encoded{sizeof temp, temp};
  int rc = 0;
  switch (_type) {
    case Int32Enum:
    case UInt32Enum:
    case Int64Enum:
    case UInt64Enum:
      if (_blank) {
        showEmptyText();
        return _textResult;
      }
      rc = _type == Int32Enum    ? lynxEncodeInt32_4(&encoded, _int32)
           : _type == UInt32Enum ? lynxEncodeUInt32_4(&encoded, _uint32)
           : _type == Int64Enum  ? lynxEncodeInt64_8(&encoded, _int64)
                                 : lynxEncodeUInt64_8(&encoded, _uint64);
      break;
    case Real32Enum:
    case Real64Enum:
      if (_blank || _encData.data == nullptr) {
        showEmptyText();
        return _textResult;
      }
      rc = _type == Real32Enum ? lynxEncodeReal32(&encoded, &getReal32())
                               : lynxEncodeReal64(&encoded, &getReal64());
      break;
    case StringAsciiEnum:
    case StringUTF8Enum:
    case StringNUVISEnum:
    case OpaqueEnum:
    case XMLEnum:
    case ANSI_PageEnum:
      // The current value's bytes (a byte string is unencoded only when blank).
      if (_encData.length == 0)
        showEmptyText();
      else
        _textResult.set(_encData.data, _encData.length, false);
      return _textResult;
    default:
      throwIn("Illegal DataBuffer Type while data is Unencoded.", "getAsString()");
  }
  if (rc < 0) throwText("Data decoding failed in DataBuffer::getAsStringInt()");
  convertToText(&encoded, _type, "Data decoding failed in DataBuffer::getAsStringInt()");
  return _textResult;
}

const common::Buffer& DataBuffer::getBuffer() const {
  _bufferView.setFrom(reinterpret_cast<unsigned char*>(_encData.data),
                      static_cast<int>(_encData.length), static_cast<int>(_encData.length), false);
  return _bufferView;
}

bool DataBuffer::isBlank() const {
  if (_encState == kEncoded) {
    switch (_type) {
      case Real32Enum:
        return getReal32().isBlank != 0;
      case Real64Enum:
        return getReal64().isBlank != 0;
      case DateEnum: {
        const Date& d = getDate();
        return d.day == 0 && d.month == 0 && d.year == 0;
      }
      case TimeEnum: {
        const Time& t = getTime();
        return t.hour == 255 && t.minute == 255 && t.second == 255 && t.millisecond == 65535;
      }
      case DateTimeEnum: {
        const DateTime& dt = getDateTime();
        return dt.date.day == 0 && dt.date.month == 0 && dt.date.year == 0 && dt.time.hour == 255 &&
               dt.time.minute == 255 && dt.time.second == 255 && dt.time.millisecond == 65535;
      }
      default:
        break;
    }
  }
  return _encData.length == 0;
}

bool DataBuffer::isPartialUpdates() const {
  if (_type != StringNUVISEnum) return false;
  if (_encState == kNoState) throwIn("Unknown Data State.", "hasPartialUpdates()");
  // The text form of a NUVIS string is its bytes; look at them in place.
  if (_encData.length == 0) return false;
  return common::PartialUpdateParser::puparserHasPartialUpdate(0, _encData.data, _encData.length);
}

}  // namespace data
}  // namespace qmx
