/*
 * Hands the value of one DataBuffer to the wire codec's set and array encoders, and copies values
 * between holders. It works directly on the fields of the holder in _h, so the holder's type,
 * width, blank flag and state decide each path. Both encoders fetch the value's address through
 * one routine that first decodes wire bytes into typed storage; their range checks read that
 * storage and therefore come after it. A wrong pairing of type and width is reported either by an
 * exception or by a LYNX_RET code, depending on the method, so callers must handle both.
 */
#include "data/DataBufferInt.h"

#include <cstring>

#include "common/Exception/InvalidUsageException.h"
#include "wire/Data/xnl.h"

namespace qmx {
namespace data {

using common::GeneralExceptionStatus;
using common::QMX_String;

namespace {

using DB = DataBuffer;

// Marked noreturn so that value-returning functions can end in it without a return statement.
[[noreturn]] void throwText(const char* text) {
  common::throwUsageError(GeneralExceptionStatus::StateInvalidCall, QMX_String(text));
}

// Range of a signed number in the given count of bytes: for 1 byte lo is -128 and hi is 127, so
// 127 fits and 200 does not. The count must stay below 8, or the shift leaves the range of
// int64_t; the callers pass 1 or 2.
bool fitsSigned(int64_t v, unsigned bytes) {
  int64_t lo = -(int64_t(1) << (8 * bytes - 1)), hi = (int64_t(1) << (8 * bytes - 1)) - 1;
  return v >= lo && v <= hi;
}

// For 1 byte the limit is 256 - 1 = 255, for 2 bytes 65535. The count must stay below 8, since
// shifting a 64-bit value by 64 is undefined.
bool fitsUnsigned(uint64_t v, unsigned bytes) { return v <= (uint64_t(1) << (8 * bytes)) - 1; }

// The first test relies on types 16 to 19 being consecutive. These types go to the codec as a
// length and pointer together, because the bytes alone do not tell where they end.
bool isByteStringType(unsigned char t) {
  return (t >= DB::BufferEnum && t <= DB::StringNUVISEnum) || t == DB::OpaqueEnum ||
         t == DB::XMLEnum || t == DB::ANSI_PageEnum;
}

// Also stands in for an empty value in the array length check, where its nonzero second and
// millisecond rule out the shortened widths.
const Time kBlankTime = {255, 255, 255, 65535};

}  // namespace

// Maps a type and a fixed width to the codec's item type. Width 0 returns the type unchanged,
// without checking that it is a known one. A pair without an entry throws: UInt32Enum with
// Bit16ValueEnum gives LYNX_DT_UINT32_2, while Int64Enum with Bit32Value falls through to the
// final throw.
unsigned char DataBufferInt::getLynxPrimitiveDataType(unsigned char type,
                                                      unsigned char encodedType) {
  if (encodedType == 0) return type;
  switch (type) {
    case DB::Int32Enum:
    case DB::UInt32Enum: {
      bool u = type == DB::UInt32Enum;
      if (encodedType == DB::Bit8ValueEnum) return u ? LYNX_DT_UINT32_1 : LYNX_DT_INT32_1;
      if (encodedType == DB::Bit16ValueEnum) return u ? LYNX_DT_UINT32_2 : LYNX_DT_INT32_2;
      if (encodedType == DB::Bit32Value) return u ? LYNX_DT_UINT32_4 : LYNX_DT_INT32_4;
      throwText("Wrong combination");
    }
    case DB::Int64Enum:
      if (encodedType == DB::Bit64ValueEnum) return LYNX_DT_INT64_8;
      break;
    case DB::UInt64Enum:
      if (encodedType == DB::Bit64ValueEnum) return LYNX_DT_UINT64_8;
      break;
    case DB::FloatEnum:
      if (encodedType == DB::Bit32Value) return LYNX_DT_FLOAT_4;
      break;
    case DB::DoubleEnum:
      if (encodedType == DB::Bit64ValueEnum) return LYNX_DT_DOUBLE_8;
      break;
    case DB::Real32Enum:
      if (encodedType == DB::RealLength) return LYNX_DT_REAL32_RB;
      break;
    case DB::Real64Enum:
      if (encodedType == DB::RealLength) return LYNX_DT_REAL64_RB;
      break;
    case DB::DateEnum:
      if (encodedType == DB::Bit32Value) return LYNX_DT_DATE_4;
      break;
    case DB::TimeEnum:
      if (encodedType == DB::Bit24ValueEnum) return LYNX_DT_TIME_3;
      if (encodedType == DB::Bit40ValueEnum) return LYNX_DT_TIME_5;
      break;
    case DB::DateTimeEnum:
      if (encodedType == DB::Bit56ValueEnum) return LYNX_DT_DATETIME_7;
      if (encodedType == DB::Bit72ValueEnum) return LYNX_DT_DATETIME_9;
      break;
    default:
      break;
  }
  throwText("Wrong combination of Type and EncodedType");
}

// The value as the codec's encoders read it: typed storage (an encoded
// number decoded into it first), the wire QoS or state record, or for byte
// strings the holder's length-and-pointer record. Null when encoded bytes do
// not decode.
const void* DataBufferInt::valuePointer() {
  // The getters below are called for their side effect of refreshing typed storage; their results
  // are dropped. The pointer returned leads into the holder, so it must be used before the holder
  // changes.
  DataBuffer& h = _h;
  try {
    switch (h._type) {
      case DB::Int32Enum:
        h.getInt32();
        return &h._int32;
      case DB::UInt32Enum:
        h.getUInt32();
        return &h._uint32;
      case DB::Int64Enum:
        h.getInt64();
        return &h._int64;
      case DB::UInt64Enum:
        h.getUInt64();
        return &h._uint64;
      case DB::FloatEnum:
        h.getFloat();
        return &h._float;
      case DB::DoubleEnum:
        h.getDouble();
        return &h._double;
      case DB::Real32Enum:
        h.getReal32();
        return &h._real32;
      case DB::Real64Enum:
        h.getReal64();
        return &h._real64;
      case DB::DateEnum:
        h.getDate();
        return &h._date;
      case DB::TimeEnum:
        h.getTime();
        return &h._time;
      case DB::DateTimeEnum:
        h.getDateTime();
        return &h._dateTime;
      case DB::EnumerationEnum:
        h.getEnumeration();
        return &h._enumValue;
      case DB::QualityOfServiceInfoEnum:
        if (h._encState == DB::kEncoded) {
          // Decoded into a local first, so a failed decode leaves the record in _qos as it was.
          XnlQos q{};
          int rc = lynxDecodeQos(&h._encData, &q);
          if (rc < 0) return nullptr;
          h._qos = q;
        }
        return &h._qos;
      case DB::RespStatusEnum:
        if (h._encState == DB::kEncoded) h.getRespStatus();
        return &h._state;
      default:
        if (isByteStringType(h._type)) return &h._encData;
        // For the remaining types this is the raw data pointer. It is null when the holder has no
        // data, and the encoders then report incomplete data just as they do for a failed decode.
        return h._encData.data;
    }
  } catch (const common::InvalidUsageException&) {
    // A getter reports undecodable bytes by throwing; turning that into null lets the encoders
    // answer with a return code.
    return nullptr;
  }
}

// Encodes the value as the next item of a set. The item type is chosen before the value is
// fetched, so a type that does not match its width fails without any decoding. A blank value is
// handled first because it has no number to fetch or range-check.
int DataBufferInt::encodeSetPrimitiveData(XnlEncIterator* iter) {
  DataBuffer& h = _h;
  const unsigned char type = h._type, enc = h._encodedType;
  if (h.isBlank()) {
    // Without a fixed width the set can carry a true blank. With one, the item must keep its size,
    // so a reserved value has to mark the blank.
    if (enc == 0) return lynxSetEncodeBlank(iter);
    // A blank value in a fixed width is the type's blank form.
    switch (type) {
      case DB::Real32Enum:
        if (enc != DB::RealLength)
          throwText("Encoded Type can only be RealLength for defined Real32 data");
        h._real32 = Real32{1, 0, 0};
        return lynxSetEncodeItem(iter, LYNX_DT_REAL32_RB, &h._real32);
      case DB::Real64Enum:
        if (enc != DB::RealLength)
          throwText("Encoded Type can only be RealLength for defined Real64 data");
        h._real64 = Real64{1, 0, 0};
        return lynxSetEncodeItem(iter, LYNX_DT_REAL64_RB, &h._real64);
      case DB::DateEnum:
        if (enc != DB::Bit32Value)
          throwText("Encoded Type can only be Bit32Value for defined Date data");
        h._date = Date{0, 0, 0};
        return lynxSetEncodeItem(iter, LYNX_DT_DATE_4, &h._date);
      case DB::TimeEnum:
        if (enc != DB::Bit24ValueEnum && enc != DB::Bit40ValueEnum)
          throwText(
              "Encoded Type can only be Bit24ValueEnum or Bit40ValueEnum for defined Time data");
        h._time = kBlankTime;
        return lynxSetEncodeItem(iter, enc == DB::Bit24ValueEnum ? LYNX_DT_TIME_3 : LYNX_DT_TIME_5,
                                 &h._time);
      case DB::DateTimeEnum:
        if (enc != DB::Bit56ValueEnum && enc != DB::Bit72ValueEnum)
          throwText(
              "Encoded Type can only be Bit56ValueEnum or Bit72ValueEnum for defined DateTime "
              "data");
        h._dateTime = DateTime{{0, 0, 0}, kBlankTime};
        return lynxSetEncodeItem(
            iter, enc == DB::Bit56ValueEnum ? LYNX_DT_DATETIME_7 : LYNX_DT_DATETIME_9,
            &h._dateTime);
      // Integers, floats and doubles have no reserved blank value, so a blank in a fixed width
      // cannot be expressed.
      default:
        return LYNX_RET_FAILURE;
    }
  }

  // 0 means that no item type matches. Each case sets it only for the types that have that width,
  // so Int64Enum with Bit32Value leaves it 0 and ends in LYNX_RET_FAILURE.
  unsigned char item = 0;
  switch (enc) {
    case DB::Bit8ValueEnum:
    case DB::Bit16ValueEnum:
      if (type == DB::Int32Enum)
        item = enc == DB::Bit8ValueEnum ? LYNX_DT_INT32_1 : LYNX_DT_INT32_2;
      if (type == DB::UInt32Enum)
        item = enc == DB::Bit8ValueEnum ? LYNX_DT_UINT32_1 : LYNX_DT_UINT32_2;
      break;
    case DB::Bit24ValueEnum:
      if (type == DB::TimeEnum) item = LYNX_DT_TIME_3;
      break;
    case DB::Bit32Value:
      if (type == DB::Int32Enum) item = LYNX_DT_INT32_4;
      if (type == DB::UInt32Enum) item = LYNX_DT_UINT32_4;
      if (type == DB::FloatEnum) item = LYNX_DT_FLOAT_4;
      if (type == DB::DateEnum) item = LYNX_DT_DATE_4;
      break;
    case DB::Bit40ValueEnum:
      if (type == DB::TimeEnum) item = LYNX_DT_TIME_5;
      break;
    case DB::Bit56ValueEnum:
      if (type == DB::DateTimeEnum) item = LYNX_DT_DATETIME_7;
      break;
    case DB::Bit64ValueEnum:
      if (type == DB::Int64Enum) item = LYNX_DT_INT64_8;
      if (type == DB::UInt64Enum) item = LYNX_DT_UINT64_8;
      if (type == DB::DoubleEnum) item = LYNX_DT_DOUBLE_8;
      break;
    case DB::Bit72ValueEnum:
      if (type == DB::DateTimeEnum) item = LYNX_DT_DATETIME_9;
      break;
    case DB::RealLength:
      if (type == DB::Real32Enum) item = LYNX_DT_REAL32_RB;
      if (type == DB::Real64Enum) item = LYNX_DT_REAL64_RB;
      break;
    default:
      // Reached with width 0, where the holder's type number is itself the item type.
      item = type;
      break;
  }
  if (item == 0) return LYNX_RET_FAILURE;
  const void* value = valuePointer();
  if (value == nullptr) return LYNX_RET_INCOMPLETE_DATA;
  // A number too wide for a 1- or 2-byte item is refused, not cut.
  if (enc == DB::Bit8ValueEnum || enc == DB::Bit16ValueEnum) {
    // Must follow valuePointer(), which puts an encoded number into _int32 or _uint32. An
    // Int32Enum value of 200 in one byte is refused because the limit is 127; the same value as
    // UInt32Enum fits.
    unsigned width = enc == DB::Bit8ValueEnum ? 1 : 2;
    bool fits =
        type == DB::Int32Enum ? fitsSigned(h._int32, width) : fitsUnsigned(h._uint32, width);
    if (!fits) return LYNX_RET_INVALID_DATA;
  }
  return lynxSetEncodeItem(iter, item, value);
}

// Checks whether the value can be stored in array items of n bytes. It returns true or throws and
// never returns false, so the result needs no test but the exception must be expected. Types with
// a fixed size accept just that size, while 32-bit integers and enumerations may shrink if the
// value allows it.
bool DataBufferInt::isArrayItemLengthSufficient(uint16_t n) {
  DataBuffer& h = _h;
  const char* kInvalid = "Invalid data length for the data type in the fixed length array";
  bool ok = false;
  switch (h._type) {
    case DB::Int32Enum:
      if (n == 4) ok = true;
      if (n == 1 || n == 2) ok = fitsSigned(h.getInt32(), n);
      break;
    case DB::UInt32Enum:
      if (n == 4) ok = true;
      if (n == 1 || n == 2) ok = fitsUnsigned(h.getUInt32(), n);
      break;
    case DB::Int64Enum:
    case DB::UInt64Enum:
    case DB::DoubleEnum:
      ok = n == 8;
      break;
    case DB::FloatEnum:
    case DB::DateEnum:
      ok = n == 4;
      break;
    case DB::TimeEnum:
    case DB::DateTimeEnum: {
      const bool dateTime = h._type == DB::DateTimeEnum;
      Time t = kBlankTime;
      // An empty value is not decoded; it keeps the blank time, which is accepted in the full
      // width alone.
      if (h._encData.length != 0) t = dateTime ? h.getDateTime().time : h.getTime();
      const uint16_t full = dateTime ? 9 : 5;
      // A time takes 5, 3 or 2 bytes and a date-time 9, 7 or 6. Dropping two bytes loses the
      // milliseconds and dropping three loses the seconds too, so the lost parts must be zero.
      // 10:30:15.0 is accepted for 3 bytes but refused for 2; 10:30:00.0 is accepted for both.
      ok = n == full || (n == full - 2 && t.millisecond == 0) ||
           (n == full - 3 && t.second == 0 && t.millisecond == 0);
      break;
    }
    case DB::EnumerationEnum:
      if (n == 2) ok = true;
      if (n == 1) ok = fitsUnsigned(h.getEnumeration(), 1);
      break;
    case DB::BufferEnum:
    case DB::StringAsciiEnum:
    case DB::StringUTF8Enum:
    case DB::StringNUVISEnum:
      // Shorter values are padded with zeros; longer ones do not fit.
      ok = h._encData.length <= n;
      break;
    default:
      throwText("unsupported data type for the fixed length array");
  }
  if (!ok) throwText(kInvalid);
  return true;
}

// Encodes the value as the next array item. The length n is not passed on to the codec; it serves
// here to stop a number from being cut when items are 1 or 2 bytes wide. An enumeration of 300
// with n equal to 1 gives LYNX_RET_INVALID_DATA.
int DataBufferInt::encodeArrayItemWithLength(XnlEncIterator* iter, uint16_t n) {
  DataBuffer& h = _h;
  const unsigned char type = h._type;
  const void* value = valuePointer();
  if (value == nullptr) return LYNX_RET_INCOMPLETE_DATA;
  if ((n == 1 || n == 2) &&
      (type == DB::Int32Enum || type == DB::UInt32Enum || type == DB::EnumerationEnum)) {
    bool fits = type == DB::Int32Enum    ? fitsSigned(h._int32, n)
                : type == DB::UInt32Enum ? fitsUnsigned(h._uint32, n)
                                         : fitsUnsigned(h._enumValue, n);
    if (!fits) return LYNX_RET_INVALID_DATA;
  }
  return lynxEncodeArrayItem(iter, value);
}

// Stores the width without comparing it with the type; a mismatch surfaces when the value is
// encoded.
void DataBufferInt::setEncodedType(unsigned char encodedType) { _h._encodedType = encodedType; }

// Makes this holder carry the source's value in unencoded form, whichever form the source has. A
// blank source is settled before the switch on type, so blanks of every type can be copied, while
// a non-blank type without a case, such as a byte string, throws and leaves this holder untouched.
void DataBufferInt::copyPrimitiveDataType(const DataBuffer& source) {
  DataBuffer& h = _h;
  // Copying onto itself would release the value before it is read.
  if (&source == &h) return;
  // An encoded source (a decoded value) is copied by what its bytes hold: its
  // blank flag only says that bytes were attached, so its bytes decide, and
  // its typed storage is refreshed from them first.
  bool blank = source._blank;
  if (source._encState == DB::kEncoded) {
    // Decoding is skipped for a blank, since there is no value to bring into typed storage. Types
    // not listed in the switch are decoded later, in their own cases.
    blank = source.isBlank();
    if (!blank) {
      switch (source._type) {
        case DB::Int32Enum: source.getInt32(); break;
        case DB::UInt32Enum: source.getUInt32(); break;
        case DB::Int64Enum: source.getInt64(); break;
        case DB::UInt64Enum: source.getUInt64(); break;
        case DB::FloatEnum: source.getFloat(); break;
        case DB::DoubleEnum: source.getDouble(); break;
        case DB::Real32Enum: source.getReal32(); break;
        case DB::Real64Enum: source.getReal64(); break;
        case DB::EnumerationEnum: source.getEnumeration(); break;
        default: break;
      }
    }
  }
  // A blank copy still keeps the source's type and width, which the set encoder needs to choose
  // the right blank form.
  if (blank) {
    h.releaseValue();
    h._type = source._type;
    h._blank = true;
    h._encodedType = source._encodedType;
    h._encState = DB::kUnencoded;
    return;
  }
  const unsigned char type = source._type;
  switch (type) {
    case DB::Int32Enum:
    case DB::UInt32Enum:
    case DB::FloatEnum:
    case DB::Int64Enum:
    case DB::UInt64Enum:
    case DB::DoubleEnum: {
      // The old value is released before the new one is stored and designated. The holder is
      // pointed at its own storage, not the source's, so the copy stays valid after the source
      // changes.
      h.releaseValue();
      h._type = type;
      h._encodedType = source._encodedType;
      h._blank = false;
      switch (type) {
        case DB::Int32Enum:
          h._int32 = source._int32;
          h.designate(&h._int32, 4);
          break;
        case DB::UInt32Enum:
          h._uint32 = source._uint32;
          h.designate(&h._uint32, 4);
          break;
        case DB::FloatEnum:
          h._float = source._float;
          h.designate(&h._float, 4);
          break;
        case DB::Int64Enum:
          h._int64 = source._int64;
          h.designate(&h._int64, 8);
          break;
        case DB::UInt64Enum:
          h._uint64 = source._uint64;
          h.designate(&h._uint64, 8);
          break;
        default:
          h._double = source._double;
          h.designate(&h._double, 8);
          break;
      }
      h._encState = DB::kUnencoded;
      return;
    }
    case DB::Real32Enum:
    case DB::Real64Enum: {
      const bool r32 = type == DB::Real32Enum;
      h.releaseValue();
      h._type = type;
      h._encodedType = source._encodedType;
      // A real carries its own blank mark, so a record with isBlank 1 makes the copy blank and
      // nothing is designated for it.
      h._blank = (r32 ? source._real32.isBlank : source._real64.isBlank) == 1;
      const void* real;
      if (h._ownsEncData) {
        if (r32)
          h._real32 = source._real32;
        else
          h._real64 = source._real64;
        real = r32 ? static_cast<const void*>(&h._real32) : &h._real64;
      } else {
        // A holder that does not own its data points at the record inside the source, which must
        // then stay alive and unchanged for as long as this holder uses it.
        real = r32 ? static_cast<const void*>(&source._real32) : &source._real64;
      }
      if (!h._blank) h.designate(real, r32 ? 8 : 12);
      h._encState = DB::kUnencoded;
      return;
    }
    // The value the source holds: decoded when the source is encoded, so no
    // wire bytes are read as a record of another size.
    case DB::DateEnum:
      // An unencoded date may live in the caller's object rather than in the source's own storage,
      // so it is read through the data pointer. setDate validates it again and can throw. The time
      // and date-time cases work the same way.
      h.setDate(source._encState == DB::kEncoded || source._encData.data == nullptr
                    ? source.getDate()
                    : *reinterpret_cast<const Date*>(source._encData.data),
                source._encodedType);
      return;
    case DB::TimeEnum:
      h.setTime(source._encState == DB::kEncoded || source._encData.data == nullptr
                    ? source.getTime()
                    : *reinterpret_cast<const Time*>(source._encData.data),
                source._encodedType);
      return;
    case DB::DateTimeEnum:
      h.setDateTime(source._encState == DB::kEncoded || source._encData.data == nullptr
                        ? source.getDateTime()
                        : *reinterpret_cast<const DateTime*>(source._encData.data),
                    source._encodedType);
      return;
    case DB::QualityOfServiceInfoEnum: {
      // The wire QoS record is copied (decoded first from encoded bytes).
      XnlQos q = source._qos;
      if (source._encState == DB::kEncoded) {
        // Decoding comes before releaseValue(), so bytes that do not decode throw while this
        // holder still has its old value.
        q = XnlQos();
        if (lynxDecodeQos(&source._encData, &q) < 0)
          throwText("Data decoding failed in DataBuffer::getQualityOfServiceInfo()");
      }
      h.releaseValue();
      h._type = type;
      h._encodedType = source._encodedType;
      h._blank = false;
      h._qos = q;
      h.designate(&h._qos, 8);
      h._encState = DB::kUnencoded;
      return;
    }
    case DB::RespStatusEnum:
      h.setRespStatus(source.getRespStatus());
      return;
    case DB::EnumerationEnum:
      // An encoded source has already had _enumValue refreshed by the decoding switch above.
      h.setEnumeration(source._enumValue);
      return;
    default:
      common::throwUsageErrorf(GeneralExceptionStatus::StateInvalidCall,
                               "%s in class [%s] in method [%s]", "Illegal DataBuffer Type",
                               "DataBufferInt", "copyPrimitiveDataType()");
  }
}

// Translates a wire quality of service into the holder's info object and raises its count by one.
// The wire codes select a named constant, except code 3, which passes the accompanying number
// through: rate 3 with rateInfo 500 calls setRate(500). An unknown code leaves that part as a new
// QualityOfService has it.
void DataBufferInt::setQosInfoInt(const XnlQos& wire) {
  using Q = common::QualityOfService;
  Q q;
  switch (wire.rate) {
    case 0:
      q.setRate(Q::unspecifiedRate);
      break;
    case 1:
      q.setRate(Q::tickByTick);
      break;
    case 2:
      q.setRate(Q::justInTimeFilteredRate);
      break;
    case 3:
      q.setRate(wire.rateInfo);
      break;
    case 4:
      q.setRate(4000);
      break;
    default:
      break;
  }
  switch (wire.timeliness) {
    case 0:
      q.setTimeliness(Q::unspecifiedTimeliness);
      break;
    case 1:
      q.setTimeliness(Q::realTime);
      break;
    case 2:
      q.setTimeliness(Q::unspecifiedDelayedTimeliness);
      break;
    case 3:
      q.setTimeliness(wire.timeInfo);
      break;
    default:
      break;
  }
  _h._qosInfo.setQualityOfService(q);
  // The addition is done unsigned because a signed count at its maximum would overflow, which is
  // undefined; unsigned arithmetic wraps.
  _h._qosInfo.setCount(static_cast<int32_t>(static_cast<uint32_t>(_h._qosInfo.getCount()) + 1));
}

// Converts the bytes passed in, read as the type passed in, and not the holder's own value. The
// holder lends its text area and _textResult, so a text obtained earlier from getAsString() on the
// same holder is overwritten.
void DataBufferInt::getAsStringInt(const XnlBuffer* encoded, unsigned char type,
                                   QMX_String& result) {
  _h.convertToText(encoded, type, "Data decoding failed in DataBuffer::getAsStringInt()");
  if (_h._textResult.empty())
    result.clear();
  else
    result.set(_h._textResult.data(), _h._textResult.length(), false);
}

}  // namespace data
}  // namespace qmx
