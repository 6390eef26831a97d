#include "data/ElementList.h"

#include <cstring>

#include "data/DataTypes.h"
#include "data/internal/ValueErrors.h"

namespace qmx {
namespace data {

const common::QMX_String ElementList::_className("ElementList");

ElementList::ElementList(bool copyMode) : Data(kElementListType) {
  resetBase();
  resetHeader();
  _copyMode = copyMode;
  _ownsEncData = copyMode;
}

ElementList::~ElementList() = default;

void ElementList::resetHeader() {
  std::memset(&_header, 0, sizeof _header);
  _localSetDb = nullptr;
}

void ElementList::clear() {
  resetBase();
  resetHeader();
}

// The slices of the old bytes go; numbers a setter stored stay until a
// decode overwrites them.
void ElementList::dropDecodedState() {
  _header.setData = XnlBuffer{0, nullptr};
  _header.entriesData = XnlBuffer{0, nullptr};
  _header.setDef = nullptr;
}

void ElementList::startDecode(XnlLocalElementListSetDb* localDb, const ElementListDef* def) const {
  auto* self = const_cast<ElementList*>(this);
  bool decode = (_encState == 2 && !_headerDecoded) || def != nullptr || localDb != nullptr;
  if (!decode) return;
  const XnlGlobalElementListSetDb* globalDb = def != nullptr ? def->globalSetDb : nullptr;
  int rc = lynxDecodeElementList(&self->_header, &self->_decIter, globalDb, localDb, &_encData);
  if (rc < 0) {
    self->_headerDecoded = false;
    throwValueError(lynxDataRetCodeString(rc), _className, "startDecodeElementList");
  }
  if ((_header.flags & LYNX_ELF_HAS_SET_ID) != 0 && _header.setDef != nullptr)
    self->_header.setId = _header.setDef->setId;
  self->_headerDecoded = true;
}

unsigned char ElementList::getHintMask() const {
  startDecode(_localSetDb, nullptr);
  return (_header.flags & LYNX_ELF_HAS_ELEMENT_LIST_INFO) != 0 ? 0x01 : 0x00;
}

unsigned char ElementList::getContentMask() const {
  startDecode(_localSetDb, nullptr);
  unsigned char mask = _localSetDb != nullptr ? 0x01 : 0x00;
  if ((_header.flags & LYNX_ELF_HAS_SET_DATA) != 0) mask |= 0x02;
  return mask;
}

unsigned ElementList::getStandardDataCount() const {
  startDecode(_localSetDb, nullptr);
  return _header.count;
}

unsigned short ElementList::getDataDefID() const {
  startDecode(_localSetDb, nullptr);
  return _header.setId;
}

short ElementList::getElementListNum() const {
  startDecode(_localSetDb, nullptr);
  return _header.elementListNumber;
}

void ElementList::setDataDefID(unsigned short id) {
  _header.setId = id;
  _header.flags |= LYNX_ELF_HAS_SET_ID;
}

void ElementList::setElementListNum(short number) {
  _header.elementListNumber = number;
  _header.flags |= LYNX_ELF_HAS_ELEMENT_LIST_INFO;
}

}  // namespace data
}  // namespace qmx
