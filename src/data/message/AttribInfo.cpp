#include "data/message/AttribInfo.h"

#include "common/Exception/InvalidUsageException.h"
#include "data/message/MsgInt.h"

namespace qmx {
namespace message {

AttribInfo::AttribInfo(bool copyMode)
    : _hintMask(0),
      _nameType(1),
      _identifier(0),
      _filter(0),
      _attrib(copyMode),
      _pCurrentAttrib(nullptr),
      _copyMode(copyMode) {}

AttribInfo::AttribInfo(const AttribInfo& other) : AttribInfo(other._copyMode) { *this = other; }

AttribInfo::~AttribInfo() { clear(); }

void AttribInfo::clear() {
  _hintMask = 0;
  _name.clear();
  _nameType = 1;
  _serviceName.clear();
  _identifier = 0;
  _filter = 0;
  _pCurrentAttrib = nullptr;
  releasePart(_attrib);
}

AttribInfo* AttribInfo::clone() const { return new AttribInfo(*this); }

AttribInfo& AttribInfo::operator=(const AttribInfo& other) {
  if (&other == this) return *this;
  _copyMode = other._copyMode;
  _hintMask = other._hintMask;
  if (other._hintMask & NameFlag) _name = other._name;
  if (other._hintMask & NameTypeFlag) _nameType = other._nameType;
  if (other._hintMask & ServiceNameFlag) _serviceName = other._serviceName;
  if (other._hintMask & IdentifierFlag) _identifier = other._identifier;
  if (other._hintMask & AttribFlag) {
    const common::Data& source = other.getAttrib();
    _pCurrentAttrib = &copyPartInto(_attrib, source);
  }
  _filter = other._filter;
  return *this;
}

const common::Data& AttribInfo::getAttrib() const {
  if (_pCurrentAttrib == nullptr) _pCurrentAttrib = &_attrib.get();
  return *_pCurrentAttrib;
}

void AttribInfo::setAttrib(const common::Data& value) {
  if (partTypeOf(value) < 128)
    common::throwUsageError(
        common::GeneralExceptionStatus::StateNotAllowedNow,
        "Data passed in method AttribInfo::setAttrib() has invalid data format.");
  if (_copyMode)
    _pCurrentAttrib = &setPartCopy(_attrib, value);
  else
    _pCurrentAttrib = &value;
  _hintMask |= AttribFlag;
}

void AttribInfo::setName(const common::QMX_String& name) {
  _name = name;
  _hintMask |= NameFlag;
}

void AttribInfo::setNameType(unsigned char nameType) {
  _nameType = nameType;
  _hintMask |= NameTypeFlag;
}

void AttribInfo::setServiceName(const common::QMX_String& serviceName) {
  _serviceName = serviceName;
  _hintMask |= ServiceNameFlag;
}

void AttribInfo::setIdentifier(int32_t identifier) {
  _identifier = identifier;
  _hintMask |= IdentifierFlag;
}

void AttribInfo::setFilter(uint32_t filter) {
  _filter = filter;
  _hintMask |= FilterFlag;
}

void AttribInfoInt::setNameFromWire(const char* bytes, uint32_t length, bool copy) {
  if (length == 0 || bytes == nullptr)
    _info._name.clear();
  else
    _info._name.set(bytes, length, copy);
  _info._hintMask |= AttribInfo::NameFlag;
}

void AttribInfoInt::setServiceNameFromWire(const common::QMX_String& name, bool copy) {
  if (name.empty())
    _info._serviceName.clear();
  else
    _info._serviceName.set(name.data(), name.length(), copy);
  _info._hintMask |= AttribInfo::ServiceNameFlag;
}

void AttribInfoInt::setAttribFromWire(unsigned char containerType, const char* bytes,
                                      uint32_t length, unsigned char major, unsigned char minor,
                                      bool copy) {
  _info._pCurrentAttrib =
      &fillFromWire(_info._attrib, containerType, bytes, length, major, minor, copy);
  _info._hintMask |= AttribInfo::AttribFlag;
}

}  // namespace message
}  // namespace qmx
