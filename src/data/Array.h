// Array: typed access to the header of one encoded array (items of one
// primitive type). The first getter after complete encoded bytes were set
// decodes the header once; an empty encoding is a blank array and raises
// nothing. A failed decode raises "<codec text> in class [Array] in method
// [startDecodeArray]" and leaves the value undecoded.
#pragma once

#include "common/QMX_String.h"
#include "data/Data.h"
#include "wire/Data/xnlContainers.h"

namespace qmx {
namespace data {

class ArrayInt;

class Array : public common::Data {
 public:
  static const common::QMX_String _className;  // "Array"

  explicit Array(bool copyMode);
  ~Array() override;

  void clear();

  // Fixed width of every item; 0 when each item carries its own length.
  unsigned short getWidth() const;
  // 0x01: the items have a fixed width.
  unsigned char getIndicationMask() const;
  unsigned getCount() const;

  void setWidth(unsigned short width);
  // No effect: the only indication follows from the width.
  void setIndicationMask(unsigned char mask);

 protected:
  void dropDecodedState() override;

 private:
  friend class ArrayInt;
  void startDecode() const;

  XnlArray _header;
};

class ArrayInt {
 public:
  explicit ArrayInt(const Array& array) : _array(array) {}
  void startDecodeArray() const { _array.startDecode(); }
  const XnlArray& header() const { return _array._header; }

 private:
  const Array& _array;
};

}  // namespace data
}  // namespace qmx
