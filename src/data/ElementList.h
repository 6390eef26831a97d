// ElementList: typed access to the header of one encoded element list. The
// first getter after encoded bytes were set decodes the header through the
// wire codec (once; again on every getter while a local set-definition
// database is attached); setters write header fields and never decode.
// Entries are not read here.
//
// All header slices point into the value's encoded bytes and are forgotten
// whenever those bytes are replaced.
//
// A failed decode raises InvalidUsageException "<codec text> in class
// [ElementList] in method [startDecodeElementList]" and leaves the value
// undecoded, so the next getter tries again.
#pragma once

#include "common/QMX_String.h"
#include "data/Data.h"
#include "wire/Data/xnlContainers.h"

namespace qmx {
namespace data {

// Definitions an application may hand a decode: only the database that
// serves set ids 16 and above is used.
struct ElementListDef {
  const XnlGlobalElementListSetDb* globalSetDb = nullptr;
};

class ElementListInt;

class ElementList : public common::Data {
 public:
  static const common::QMX_String _className;  // "ElementList"

  explicit ElementList(bool copyMode);
  ~ElementList() override;

  // Back to a new list; the mode and an own block (emptied) stay.
  void clear();

  // 0x01: the list number is present.
  unsigned char getHintMask() const;
  // 0x01: a local set-definition database is attached; 0x02: set data.
  unsigned char getContentMask() const;
  unsigned getStandardDataCount() const;
  unsigned short getDataDefID() const;
  short getElementListNum() const;

  void setDataDefID(unsigned short id);
  void setElementListNum(short number);

 protected:
  void dropDecodedState() override;

 private:
  friend class ElementListInt;
  void startDecode(XnlLocalElementListSetDb* localDb, const ElementListDef* def) const;
  void resetHeader();

  mutable XnlLocalElementListSetDb* _localSetDb;
  mutable XnlElementList _header;
};

// Internal faces: a view over a list that reaches its decode start.
class ElementListInt {
 public:
  explicit ElementListInt(const ElementList& list) : _list(list) {}
  // Decodes when complete bytes are held and not yet decoded, and always when
  // a database or a definition is given (either may be null). Raises on a
  // codec failure.
  void startDecodeElementList(XnlLocalElementListSetDb* localDb, ElementListDef* def) const {
    _list.startDecode(localDb, def);
  }
  const XnlElementList& header() const { return _list._header; }

 private:
  const ElementList& _list;
};

}  // namespace data
}  // namespace qmx
