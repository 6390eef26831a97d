// FilterList: typed access to the header of one encoded filter list. The
// first getter after complete encoded bytes were set decodes the header once;
// setters never decode. A failed decode raises "<codec text> in class
// [FilterList] in method [startDecodeFilterList]" and leaves the value
// undecoded.
#pragma once

#include "common/QMX_String.h"
#include "data/Data.h"
#include "wire/Data/xnlContainers.h"

namespace qmx {
namespace data {

class FilterListInt;

class FilterList : public common::Data {
 public:
  static const common::QMX_String _className;  // "FilterList"

  explicit FilterList(bool copyMode);
  ~FilterList() override;

  void clear();

  // 0x01: entries may carry permission expressions.
  unsigned char getIndicationMask() const;
  // 0x01: the total count hint is present.
  unsigned char getHintMask() const;
  unsigned char getCount() const;
  unsigned char getTotalCountHint() const;
  // The entries' default data type: 128 for a new list.
  unsigned char getDefaultType() const;

  void setTotalCountHint(unsigned char hint);
  // A container type above 128; a lower type raises "Primitive data type can
  // not be the default data type for FilterList" and stores nothing.
  void setDefaultDataType(unsigned char type);
  // Bit 0x01 sets the permission flag; nothing is ever removed but by clear.
  void setIndicationMask(unsigned char mask);

 protected:
  void dropDecodedState() override;

 private:
  friend class FilterListInt;
  void startDecode() const;

  XnlFilterList _header;
};

class FilterListInt {
 public:
  explicit FilterListInt(const FilterList& list) : _list(list) {}
  void startDecodeFilterList() const { _list.startDecode(); }
  const XnlFilterList& header() const { return _list._header; }

 private:
  const FilterList& _list;
};

}  // namespace data
}  // namespace qmx
