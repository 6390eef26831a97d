// DataBuffer: the holder of one primitive value (data type 139): an integer,
// a float or double, a real, a date, a time, a date and time, a quality of
// service, a response status, an enumeration, or a byte string.
//
// Two forms. Unencoded (state 1): a setter stored a typed value in the
// holder's storage (or, for dates, times and borrowed status texts in a
// borrowing holder, in the caller's object, which must outlive its use).
// Encoded (state 2): the holder carries wire bytes of the value with its type,
// as a decoder or a byte-string setter left them. Every getter serves both
// forms, decoding on each call in state 2; several also convert between types.
//
// Ownership follows the copy mode given at construction: a copying holder
// copies byte strings, dates, times and status texts into memory of its own;
// a borrowing one points at the caller's. The holder frees only what it
// allocated.
//
// Getters are const but refresh internal storage (typed values, the text
// area, the text result, the QoS info, the response status, the buffer view):
// a reference they return stays valid until the holder changes, and one
// holder is used by one thread at a time.
//
// Every refusal is an InvalidUsageException with the texts listed in
// DataBuffer.cpp; a refused setter leaves the holder as it was, except for the
// cases documented at each setter.
#pragma once

#include <cstdint>

#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "common/QualityOfService/QualityOfService.h"
#include "common/QualityOfService/QualityOfServiceInfo.h"
#include "data/Data.h"
#include "data/RespStatus.h"
#include "wire/Data/xnlTypes.h"

namespace qmx {
namespace data {

class DataBufferInt;

// Value records; their layouts are the wire codec's, so they pass to it as
// they are. Blank forms: a real with isBlank 1; the date 0/0/0; the time
// 255:255:255.65535; a date-time whose two parts are blank.
using Real32 = XnlReal32;  // isBlank, hint, value (the mantissa)
using Real64 = XnlReal;
using Date = XnlDate;  // day, month, year
using Time = XnlTime;  // hour, minute, second, millisecond
using DateTime = XnlDateTime;

class DataBuffer : public common::Data {
 public:
  // The values are the wire type numbers.
  enum DataBufferType : unsigned char {
    Int32Enum = 1,
    UInt32Enum = 2,
    Int64Enum = 3,
    UInt64Enum = 4,
    FloatEnum = 5,
    DoubleEnum = 6,
    Real32Enum = 7,
    Real64Enum = 8,
    DateEnum = 9,
    TimeEnum = 10,
    DateTimeEnum = 11,
    QualityOfServiceInfoEnum = 12,
    RespStatusEnum = 13,
    EnumerationEnum = 14,
    BufferEnum = 16,
    StringAsciiEnum = 17,
    StringUTF8Enum = 18,
    StringNUVISEnum = 19,
    NoTypeEnum = 129,
    OpaqueEnum = 130,
    XMLEnum = 131,
    ANSI_PageEnum = 134,
  };

  // Width of the value when a set definition or a fixed-length array fixes
  // the item's wire type; 0 is the type's own form.
  enum EncodedType : unsigned char {
    DefaultEncodedTypeEnum = 0,
    Bit8ValueEnum = 1,
    Bit16ValueEnum = 2,
    Bit24ValueEnum = 3,
    Bit32Value = 4,
    Bit40ValueEnum = 5,
    Bit56ValueEnum = 6,
    Bit64ValueEnum = 7,
    Bit72ValueEnum = 8,
    RealLength = 9,
  };

  static const common::QMX_String _className;

  // An empty holder (state 0, type 129). The first construction checks the
  // wire codec's version.
  explicit DataBuffer(bool copyMode);
  ~DataBuffer() override;

  // Back to empty; ownership back to the copy mode. The text area and the
  // typed storage keep their memory.
  void clear();
  // Releases the current value without changing the type or the state.
  void clearComBuffer();

  // Setters. Each first releases the previous value.
  //
  // setFromString: the text form of `type` (integers, floats, doubles, reals,
  // dates, times, enumerations, byte strings). An empty text, and "+0" for an
  // integer, gives a blank value. Refused, with the holder unchanged: types
  // 11, 12, 13 ("Invalid data type (n) passed to DataBuffer::setFromString()."),
  // a text that holds no number of the type or one outside its range, a date
  // or time text that does not parse. Types without a text form throw "Illegal
  // DataBuffer Type" after storing the encoded type.
  void setFromString(const common::QMX_String& text, unsigned char type, unsigned char encodedType);
  // Bytes of type 16 to 134 (state 2); refused outside that range.
  void setBuffer(const common::Buffer& bytes, unsigned char type);
  // A real from a float or double with a hint of 0 to 30; a larger hint is
  // refused with the holder unchanged.
  void setReal32FromFloat(float value, unsigned char hint);
  void setReal64FromDouble(double value, unsigned char hint);
  // An invalid value throws "Invalid Date" ("Invalid Time", "Invalid
  // DateTime") and leaves the type set with an empty value.
  void setDate(const Date& value, unsigned char encodedType);
  void setTime(const Time& value, unsigned char encodedType);
  void setDateTime(const DateTime& value, unsigned char encodedType);
  void setEnumeration(uint16_t value);
  void setQualityOfServiceInfo(const common::QualityOfServiceInfo& info);
  void setRespStatus(const common::RespStatus& status);
  // Stores the type and marks the value blank; nothing else changes. The
  // translators follow it with DataInt::setDecRawBuffer.
  void setDataBufferType(unsigned char type);

  unsigned char getDataBufferType() const { return _type; }
  unsigned char getEncodedType() const { return _encodedType; }

  // Getters; a blank encoded number reads as 0.
  int32_t getInt32() const;
  uint32_t getUInt32() const;
  int64_t getInt64() const;
  uint64_t getUInt64() const;
  float getFloat() const;
  double getDouble() const;
  uint16_t getEnumeration() const;
  const Real32& getReal32() const;
  const Real64& getReal64() const;
  const Date& getDate() const;
  const Time& getTime() const;
  const DateTime& getDateTime() const;
  const common::QualityOfServiceInfo& getQualityOfServiceInfo() const;
  const common::RespStatus& getRespStatus() const;
  // The value as text; valid until the next conversion on this holder.
  const common::QMX_String& getAsString() const;
  // A view of the current value's bytes: the wire bytes in state 2, the
  // in-memory bytes of the typed value in state 1.
  const common::Buffer& getBuffer() const;
  bool isBlank() const override;
  // Whether a NUVIS string value carries partial-update escapes.
  bool isPartialUpdates() const;

  // base raised to exponent in single precision, by repeated multiplication
  // or division; 0 for base 0.
  static float power(int base, int exponent);

 private:
  friend class DataBufferInt;

  enum { kNoState = 0, kUnencoded = 1, kEncoded = 2 };

  void releaseValue();
  bool designatesRecord(const void* ownStorage) const;
  void designate(const void* value, uint32_t length);
  void freeStateText() const;
  void makeTextRoom(uint32_t measure) const;
  void convertToText(const XnlBuffer* encoded, unsigned char type, const char* failureText) const;
  void formatFloating(double value, bool single) const;
  void showAreaText(uint32_t length) const;
  void showEmptyText() const;
  int64_t realToInteger(bool* inRange) const;
  void setIntegerFromString(const common::QMX_String& text, unsigned char type,
                            unsigned char encodedType);
  template <class T>
  void setValue(T* storage, const T& value, uint32_t length, unsigned char type,
                unsigned char encodedType, int (*valid)(const T*), const char* invalidText);

  mutable uint32_t _textCapacity;
  mutable uint16_t _enumValue;
  unsigned char _type;
  unsigned char _encodedType;
  mutable int32_t _int32;
  mutable uint32_t _uint32;
  mutable int64_t _int64;
  mutable uint64_t _uint64;
  mutable float _float;
  mutable double _double;
  mutable common::QualityOfServiceInfo _qosInfo;
  mutable Date _date;
  mutable Time _time;
  mutable DateTime _dateTime;
  mutable Real32 _real32;
  mutable Real64 _real64;
  mutable XnlState _state;
  mutable XnlQos _qos;
  mutable common::RespStatus _respStatus;
  mutable common::Buffer _bufferView;
  mutable common::QMX_String _textResult;
  mutable XnlBuffer _textArea;
  mutable bool _blank;
  mutable bool _ownsStateText;  // _state.text is a copy this holder made
};

// Wire quality of service to the toolkit's: codes 1 and 2 to their constants,
// code 3 to the info (65535: unspecified), anything else unspecified.
void LynxQos_To_QMXQOS(const XnlQos& wire, common::QualityOfService& out);

}  // namespace data
}  // namespace qmx
