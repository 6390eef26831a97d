// DataBufferInt: the internal face of the primitive holder for the data
// model's encoders: the wire type of a value, a value as an item of a
// set-defined entry or of a fixed-length array, the fit of a value in such an
// item, copies of an unencoded value between holders, and the QoS info from a
// wire QoS record.
//
// It is a view over a holder, made where it is needed
// (DataBufferInt(holder)); it holds nothing of its own.
//
// The encode operations read the value as the holder stores it (an encoded
// number is decoded first, so no item reads past the wire bytes). They return
// the wire codec's results: 0, a negative code of the codec, -1 for an encoded
// type that does not apply to the type, and -28 (LYNX_RET_INVALID_DATA) for a
// number too wide for a 1- or 2-byte item. They throw only for a blank value
// whose encoded type does not apply.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "data/DataBuffer.h"
#include "wire/Data/xnlTypes.h"

namespace qmx {
namespace data {

class DataBufferInt {
 public:
  explicit DataBufferInt(DataBuffer& holder) : _h(holder) {}

  // The wire type of a data buffer type in an encoded type (the table of
  // set-defined types); "Wrong combination" (types 1, 2) or "Wrong
  // combination of Type and EncodedType" for a pair without one.
  static unsigned char getLynxPrimitiveDataType(unsigned char type, unsigned char encodedType);

  // Encodes the value as the next item of a set-defined entry.
  int encodeSetPrimitiveData(XnlEncIterator* iter);

  // True when the value can be written as a fixed-length array item of
  // `itemLength` bytes; otherwise throws "Invalid data length for the data
  // type in the fixed length array", or "unsupported data type for the fixed
  // length array" for a type without fixed items.
  bool isArrayItemLengthSufficient(uint16_t itemLength);

  // Encodes the value as an item of a fixed-length array (item length and
  // type given to the array encoder before).
  int encodeArrayItemWithLength(XnlEncIterator* iter, uint16_t itemLength);

  // The width in which a container encodes the value (EncodedType); the
  // public setters give it only to dates, times and blank integers.
  void setEncodedType(unsigned char encodedType);

  // Makes this holder an unencoded copy of the source's value. Throws
  // "Illegal DataBuffer Type" in class "DataBufferInt" for a type that does
  // not copy (byte strings, the empty type), and the date and time texts for
  // invalid values.
  void copyPrimitiveDataType(const DataBuffer& source);

  // The holder's QoS info from a wire QoS record (its own table: an info of
  // 65535 is a number, rate code 4 is 4000); the value does not change.
  void setQosInfoInt(const XnlQos& wire);
  // The QoS info as it stands (getQualityOfServiceInfo() converts anew).
  const common::QualityOfServiceInfo& qosInfo() const { return _h._qosInfo; }

  // Text of an encoded value of `type` in the holder's text area into
  // `result` (empty for a blank value); "Data decoding failed in
  // DataBuffer::getAsStringInt()" when it has none.
  void getAsStringInt(const XnlBuffer* encoded, unsigned char type, common::QMX_String& result);

 private:
  const void* valuePointer();

  DataBuffer& _h;
};

}  // namespace data
}  // namespace qmx
