// AttribInfo: the item a message is about, the data-model side of the wire
// message key: name, name type, service name, identifier, filter and an
// attribute value.
//
// Hint mask: a setter sets its part's bit, clear() zeroes the mask; a part
// whose bit is clear has no defined value and the translators ignore it.
//
// Copy mode (constructor argument, taken over by assignment): setAttrib()
// copies the value into the embedded attribute container; in reference mode
// it keeps a pointer to the caller's value, which must outlive its use. The
// container is built in the same copy mode. What decoding sets (AttribInfoInt)
// follows the copy mode of the message decoded into.
//
// getAttrib() is const but makes the container the current attribute when
// none is set: one thread at a time, readers included.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "data/Data.h"
#include "data/DataSlot.h"

namespace qmx {
namespace message {

class AttribInfo {
 public:
  enum HintMask : unsigned char {
    FilterFlag = 0x01,
    NameFlag = 0x02,
    NameTypeFlag = 0x04,
    ServiceNameFlag = 0x08,
    IdentifierFlag = 0x10,
    AttribFlag = 0x20,
  };

  explicit AttribInfo(bool copyMode);
  // An empty attribute info in the source's copy mode, then assignment.
  AttribInfo(const AttribInfo& other);
  virtual ~AttribInfo();

  // Hint mask 0, strings emptied, name type 1, identifier and filter 0, no
  // current attribute; the container forgets its bytes and keeps its class.
  void clear();
  // A copy built by the copy constructor; the caller deletes it.
  AttribInfo* clone() const;

  // Takes the copy mode and hint mask, the name, name type, service name and
  // identifier whose bits are set, the filter whatever its bit says, and, with
  // AttribFlag, a copy of the attribute value that the container then owns.
  AttribInfo& operator=(const AttribInfo& other);

  // The current attribute; when none is set, the container becomes it.
  const common::Data& getAttrib() const;
  // Copy mode: the container takes a copy of the value's bytes and version
  // (and a DataBuffer's data buffer type). Reference mode: the value itself
  // becomes the current attribute. A value whose type (a DataBuffer's data
  // buffer type) is below 128 raises "Data passed in method
  // AttribInfo::setAttrib() has invalid data format." and changes nothing.
  void setAttrib(const common::Data& value);

  unsigned char getHintMask() const { return _hintMask; }
  const common::QMX_String& getName() const { return _name; }
  void setName(const common::QMX_String& name);
  unsigned char getNameType() const { return _nameType; }
  void setNameType(unsigned char nameType);
  const common::QMX_String& getServiceName() const { return _serviceName; }
  void setServiceName(const common::QMX_String& serviceName);
  int32_t getIdentifier() const { return _identifier; }
  void setIdentifier(int32_t identifier);
  uint32_t getFilter() const { return _filter; }
  void setFilter(uint32_t filter);

  bool getCopyMode() const { return _copyMode; }

 protected:
  friend class AttribInfoInt;

  unsigned char _hintMask;
  common::QMX_String _name;
  unsigned char _nameType;
  common::QMX_String _serviceName;
  int32_t _identifier;
  uint32_t _filter;
  mutable data::DataSlot _attrib;
  mutable const common::Data* _pCurrentAttrib;
  bool _copyMode;
};

// Internal face for the translators: decoded key parts set in place.
class AttribInfoInt {
 public:
  explicit AttribInfoInt(AttribInfo& info) : _info(info) {}

  // Decoded parts follow the copy mode of the message decoded into (`copy`),
  // which may differ from the info's own: a copying message owns copies, so
  // it outlives the wire bytes; otherwise the parts refer to those bytes.
  //
  // The name from wire bytes; sets NameFlag.
  void setNameFromWire(const char* bytes, uint32_t length, bool copy);
  // The service name; sets ServiceNameFlag.
  void setServiceNameFromWire(const common::QMX_String& name, bool copy);
  // The attribute container filled from wire bytes (see fillFromWire); it
  // becomes the current attribute and AttribFlag is set.
  void setAttribFromWire(unsigned char containerType, const char* bytes, uint32_t length,
                         unsigned char major, unsigned char minor, bool copy);
  void orHintMask(unsigned char bits) { _info._hintMask |= bits; }
  data::DataSlot& container() { return _info._attrib; }

 private:
  AttribInfo& _info;
};

}  // namespace message
}  // namespace qmx
