#include "data/FilterList.h"

#include <cstring>

#include "data/DataTypes.h"
#include "data/internal/ValueErrors.h"

namespace qmx {
namespace data {

const common::QMX_String FilterList::_className("FilterList");

FilterList::FilterList(bool copyMode) : Data(kFilterListType) {
  resetBase();
  std::memset(&_header, 0, sizeof _header);
  _copyMode = copyMode;
  _ownsEncData = copyMode;
}

FilterList::~FilterList() = default;

void FilterList::clear() {
  resetBase();
  std::memset(&_header, 0, sizeof _header);
}

void FilterList::dropDecodedState() { _header.entriesData = XnlBuffer{0, nullptr}; }

void FilterList::startDecode() const {
  if (_encState != 2 || _headerDecoded) return;
  auto* self = const_cast<FilterList*>(this);
  int rc = lynxDecodeFilterList(&self->_header, &self->_decIter, &_encData);
  if (rc < 0) throwValueError(lynxDataRetCodeString(rc), _className, "startDecodeFilterList");
  self->_headerDecoded = true;
}

unsigned char FilterList::getIndicationMask() const {
  startDecode();
  return (_header.flags & LYNX_FTF_HAS_PER_ENTRY_PERM_DATA) != 0 ? 0x01 : 0x00;
}

unsigned char FilterList::getHintMask() const {
  startDecode();
  return (_header.flags & LYNX_FTF_HAS_TOTAL_COUNT_HINT) != 0 ? 0x01 : 0x00;
}

unsigned char FilterList::getCount() const {
  startDecode();
  return _header.count;
}

unsigned char FilterList::getTotalCountHint() const {
  startDecode();
  return _header.countHint;
}

unsigned char FilterList::getDefaultType() const {
  startDecode();
  return static_cast<unsigned char>(_header.dataFormat + 128);
}

void FilterList::setTotalCountHint(unsigned char hint) {
  _header.countHint = hint;
  _header.flags |= LYNX_FTF_HAS_TOTAL_COUNT_HINT;
}

void FilterList::setDefaultDataType(unsigned char type) {
  if (type <= 128)
    throwValueError("Primitive data type can not be the default data type for FilterList",
                    _className, "setDefaultDataType");
  _header.dataFormat = static_cast<uint8_t>(type - 128);
}

void FilterList::setIndicationMask(unsigned char mask) {
  if ((mask & 0x01) != 0) _header.flags |= LYNX_FTF_HAS_PER_ENTRY_PERM_DATA;
}

}  // namespace data
}  // namespace qmx
