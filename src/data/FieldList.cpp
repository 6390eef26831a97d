#include "data/FieldList.h"

#include <cstring>

#include "data/DataTypes.h"
#include "data/internal/ValueErrors.h"

namespace qmx {
namespace data {

const common::QMX_String FieldList::_className("FieldList");

FieldList::FieldList(bool copyMode) : Data(kFieldListType) {
  resetBase();
  resetHeader();
  _copyMode = copyMode;
  _ownsEncData = copyMode;
}

FieldList::~FieldList() = default;

void FieldList::resetHeader() {
  std::memset(&_header, 0, sizeof _header);
  _localSetDb = nullptr;
}

void FieldList::clear() {
  resetBase();
  resetHeader();
}

// The slices of the old bytes go; numbers a setter stored stay until a
// decode overwrites them.
void FieldList::dropDecodedState() {
  _header.setData = XnlBuffer{0, nullptr};
  _header.entriesData = XnlBuffer{0, nullptr};
  _header.setDef = nullptr;
}

void FieldList::startDecode(XnlLocalFieldListSetDb* localDb, const FieldListDef* def) const {
  auto* self = const_cast<FieldList*>(this);
  bool decode = (_encState == 2 && !_headerDecoded) || def != nullptr || localDb != nullptr;
  if (!decode) return;
  const XnlGlobalFieldListSetDb* globalDb = def != nullptr ? def->globalSetDb : nullptr;
  int rc = lynxDecodeFieldList(&self->_header, &self->_decIter, globalDb, localDb, &_encData);
  if (rc < 0) {
    self->_headerDecoded = false;
    throwValueError(lynxDataRetCodeString(rc), _className, "startDecodeFieldList");
  }
  if ((_header.flags & LYNX_FLF_HAS_SET_ID) != 0 && _header.setDef != nullptr)
    self->_header.setId = _header.setDef->setId;
  self->_headerDecoded = true;
}

unsigned char FieldList::getHintMask() const {
  startDecode(_localSetDb, nullptr);
  return (_header.flags & LYNX_FLF_HAS_FIELD_LIST_INFO) != 0 ? 0x01 : 0x00;
}

unsigned char FieldList::getContentMask() const {
  startDecode(_localSetDb, nullptr);
  unsigned char mask = _localSetDb != nullptr ? 0x01 : 0x00;
  if ((_header.flags & LYNX_FLF_HAS_SET_DATA) != 0) mask |= 0x02;
  return mask;
}

unsigned FieldList::getStandardDataCount() const {
  startDecode(_localSetDb, nullptr);
  return _header.count;
}

unsigned short FieldList::getDataDefID() const {
  startDecode(_localSetDb, nullptr);
  return _header.setId;
}

short FieldList::getInfoFieldListNum() const {
  startDecode(_localSetDb, nullptr);
  return _header.fieldListNumber;
}

short FieldList::getInfoDictID() const {
  startDecode(_localSetDb, nullptr);
  return _header.dictionaryId;
}

void FieldList::setDataDefID(unsigned short id) {
  _header.setId = id;
  _header.flags |= LYNX_FLF_HAS_SET_ID;
}

void FieldList::setInfo(short dictionaryId, short fieldListNumber) {
  _header.dictionaryId = dictionaryId;
  _header.fieldListNumber = fieldListNumber;
  _header.flags |= LYNX_FLF_HAS_FIELD_LIST_INFO;
}

}  // namespace data
}  // namespace qmx
