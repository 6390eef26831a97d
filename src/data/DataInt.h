// DataInt: the internal face of a value, for the messages, translators and
// containers of the data model: deep copies of another value's encoding,
// attaching decoded payload bytes, and read access to the bookkeeping.
//
// It is a view over the value, made where it is needed (DataInt(value)); it
// adds nothing to the value and holds nothing of its own.
#pragma once

#include <cstdint>

#include "data/Data.h"

namespace qmx {
namespace data {

class DataInt {
 public:
  explicit DataInt(common::Data& data) : _data(data) {}

  // Copies the source's copy mode, data type, parent, state and version, and
  // deep-copies its encoded bytes into an own block (the value then owns its
  // memory). A source without bytes (null data) leaves this value's bytes and
  // their ownership as they were. The header is decoded again on next use.
  void copyEncMsgData(const common::Data& source);

  // Attaches decoded payload bytes: copied in copy mode, borrowed otherwise.
  // Null with length 0 gives a blank value. State 2 afterwards.
  void setDecRawBuffer(char* bytes, unsigned length);

  // Complete encoded bytes: an own copy (copy, the value then owns its
  // memory) or the caller's bytes (borrowed). State 2 afterwards; the header
  // is decoded again on next use. The summary objects of maps, series and
  // vectors are filled this way.
  void setEncodedBytes(const char* bytes, uint32_t length, bool copy);
  // The container a summary value is linked to while both are encoded.
  void setParent(common::Data* parent) { _data._pParent = parent; }
  // The wire version in the value and both cursors.
  void setVersion(unsigned char major, unsigned char minor) { _data.setVersion(major, minor); }
  // Retags the value (the payload morphing's 128/129); its class stays.
  void setDataType(unsigned char code) { _data._dataType = code; }

  // Forgets the encoded bytes: frees an own block, drops borrowed bytes
  // without freeing them, and no longer owns; the value keeps its class,
  // type and version, and decodes its header again on next use. A message
  // clears its embedded attribute and payload containers this way.
  void releaseEncData();

  // The data type, and the wire version, of any value (read only).
  static unsigned char dataTypeOf(const common::Data& d) { return d._dataType; }
  static unsigned char majorVersionOf(const common::Data& d) { return d._majorVersion; }
  static unsigned char minorVersionOf(const common::Data& d) { return d._minorVersion; }

  // Read access for internal callers and tests.
  unsigned char dataType() const { return _data._dataType; }
  unsigned char encState() const { return _data._encState; }
  bool ownsEncData() const { return _data._ownsEncData; }
  bool copyMode() const { return _data._copyMode; }
  bool headerDecoded() const { return _data._headerDecoded; }
  unsigned char majorVersion() const { return _data._majorVersion; }
  unsigned char minorVersion() const { return _data._minorVersion; }
  const XnlDecIterator& decIter() const { return _data._decIter; }
  const XnlEncIterator& encIter() const { return _data._encIter; }
  const XnlBuffer& encData() const { return _data._encData; }
  uint32_t encCapacity() const { return _data._encCapacity; }
  common::Data* parent() const { return _data._pParent; }

 private:
  common::Data& _data;
};

}  // namespace data
}  // namespace qmx
