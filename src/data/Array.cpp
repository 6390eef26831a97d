#include "data/Array.h"

#include <cstring>

#include "data/DataTypes.h"
#include "data/internal/ValueErrors.h"

namespace qmx {
namespace data {

const common::QMX_String Array::_className("Array");

Array::Array(bool copyMode) : Data(kArrayType) {
  resetBase();
  std::memset(&_header, 0, sizeof _header);
  _copyMode = copyMode;
  _ownsEncData = copyMode;
}

Array::~Array() = default;

void Array::clear() {
  resetBase();
  std::memset(&_header, 0, sizeof _header);
}

void Array::dropDecodedState() { _header.entriesData = XnlBuffer{0, nullptr}; }

void Array::startDecode() const {
  if (_headerDecoded || _encState != 2) return;
  auto* self = const_cast<Array*>(this);
  int rc = lynxDecodeArray(&self->_header, &self->_decIter, &_encData);
  if (rc < 0) throwValueError(lynxDataRetCodeString(rc), _className, "startDecodeArray");
  self->_headerDecoded = true;
}

unsigned short Array::getWidth() const {
  startDecode();
  return _header.itemLength;
}

unsigned char Array::getIndicationMask() const {
  startDecode();
  return _header.itemLength != 0 ? 0x01 : 0x00;
}

unsigned Array::getCount() const {
  startDecode();
  return _header.count;
}

void Array::setWidth(unsigned short width) { _header.itemLength = width; }

void Array::setIndicationMask(unsigned char) {}

}  // namespace data
}  // namespace qmx
