// FieldList: typed access to the header of one encoded field list, by the
// same rules as ElementList: the first getter after encoded bytes were set
// decodes the header (once; on every getter while a local set-definition
// database is attached); setters never decode; header slices are forgotten
// whenever the bytes are replaced.
//
// A failed decode raises InvalidUsageException "<codec text> in class
// [FieldList] in method [startDecodeFieldList]" and leaves the value
// undecoded.
#pragma once

#include "common/QMX_String.h"
#include "data/Data.h"
#include "wire/Data/xnlContainers.h"

namespace qmx {
namespace data {

struct FieldListDef {
  const XnlGlobalFieldListSetDb* globalSetDb = nullptr;
};

class DataSlot;
class FieldListInt;

class FieldList : public common::Data {
 public:
  static const common::QMX_String _className;  // "FieldList"

  explicit FieldList(bool copyMode);
  ~FieldList() override;

  void clear();

  // 0x01: dictionary id and field list number are present.
  unsigned char getHintMask() const;
  // 0x01: a local set-definition database is attached; 0x02: set data.
  unsigned char getContentMask() const;
  unsigned getStandardDataCount() const;
  short getInfoFieldListNum() const;
  short getInfoDictID() const;
  unsigned short getDataDefID() const;

  void setInfo(short dictionaryId, short fieldListNumber);
  void setDataDefID(unsigned short id);

 protected:
  void dropDecodedState() override;

 private:
  friend class FieldListInt;
  void startDecode(XnlLocalFieldListSetDb* localDb, const FieldListDef* def) const;
  void resetHeader();

  mutable XnlLocalFieldListSetDb* _localSetDb;
  mutable XnlFieldList _header;
};

// Internal face: a view over a field list that reaches its decode start, and
// the payload morphing of a slot.
class FieldListInt {
 public:
  explicit FieldListInt(const FieldList& list) : _list(list) {}
  void startDecodeFieldList(XnlLocalFieldListSetDb* localDb, FieldListDef* def) const {
    _list.startDecode(localDb, def);
  }
  const XnlFieldList& header() const { return _list._header; }

  // Turns the value in `slot` into a new value of the class that `code`
  // names, in place and without allocating, keeping the slot's copy mode:
  //   15, 132, 133, 135, 136, 137, 138, 139  the old value is destroyed (by
  //       its real class) and a new one built; the same class is only cleared;
  //   128  the value is only retagged (its real class, bytes and state stay
  //       until the next morph, which destroys it by its real class); a slot
  //       already tagged 128 is emptied into a real NoData;
  //   129  retagged likewise; a slot tagged 129 is left alone.
  // Any other code raises "Unsupported functionality in class [FieldList] in
  // method ['shallowMorph']" and changes nothing. Returns the value now in
  // the slot.
  static common::Data& shallowMorph(DataSlot& slot, unsigned char code);

 private:
  const FieldList& _list;
};

}  // namespace data
}  // namespace qmx
