// Payload morphing: a slot's value turned into a value of another class in
// place, or cleared when the class stays.
#include <typeinfo>

#include "common/QMX_String.h"
#include "data/Array.h"
#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/DataSlot.h"
#include "data/DataTypes.h"
#include "data/ElementList.h"
#include "data/FieldList.h"
#include "data/FilterList.h"
#include "data/Map.h"
#include "data/NoData.h"
#include "data/Series.h"
#include "data/Vector.h"
#include "data/internal/ValueErrors.h"

namespace qmx {
namespace data {

namespace {

// Clears the slot's value when it really is a T (copyEncMsgData can give a
// value another class's code), else builds a T in its place.
template <class T>
common::Data& clearOrBuild(DataSlot& slot, bool copyMode) {
  common::Data& current = slot.get();
  if (typeid(current) == typeid(T)) {  // exact class: cheaper than a dynamic_cast
    T& same = static_cast<T&>(current);
    same.clear();
    return same;
  }
  return slot.emplace<T>(copyMode);
}

template <class T>
common::Data& build(DataSlot& slot, bool copyMode) {
  return slot.emplace<T>(copyMode);
}

bool isMorphTarget(unsigned char code) {
  switch (code) {
    case kArrayType:
    case kNoDataType:
    case LYNX_DF_NOT_PROVIDED:
    case kFieldListType:
    case kElementListType:
    case kFilterListType:
    case kVectorType:
    case kMapType:
    case kSeriesType:
    case kDataBufferType:
      return true;
    default:
      return false;
  }
}

}  // namespace

common::Data& FieldListInt::shallowMorph(DataSlot& slot, unsigned char code) {
  if (!isMorphTarget(code))
    throwValueError("Unsupported functionality", FieldList::_className, "'shallowMorph'");
  common::Data& current = slot.get();
  DataInt now(current);
  bool copyMode = now.copyMode();
  bool same = now.dataType() == code;

  switch (code) {
    case kNoDataType:
      if (!same) {
        // Retag only; the value keeps its class until the next morph or the
        // slot's end destroys it by that class.
        now.setDataType(kNoDataType);
        return current;
      }
      if (NoData* empty = slot.as<NoData>()) {
        empty->clear();
        return *empty;
      }
      // Tagged empty but still another class: empty it for real.
      return slot.emplace<NoData>(copyMode);
    case LYNX_DF_NOT_PROVIDED:
      if (!same) now.setDataType(LYNX_DF_NOT_PROVIDED);
      return current;
    default:
      break;
  }

  switch (code) {
    case kArrayType:
      return same ? clearOrBuild<Array>(slot, copyMode) : build<Array>(slot, copyMode);
    case kFieldListType:
      return same ? clearOrBuild<FieldList>(slot, copyMode) : build<FieldList>(slot, copyMode);
    case kElementListType:
      return same ? clearOrBuild<ElementList>(slot, copyMode) : build<ElementList>(slot, copyMode);
    case kFilterListType:
      return same ? clearOrBuild<FilterList>(slot, copyMode) : build<FilterList>(slot, copyMode);
    case kVectorType:
      return same ? clearOrBuild<Vector>(slot, copyMode) : build<Vector>(slot, copyMode);
    case kMapType:
      return same ? clearOrBuild<Map>(slot, copyMode) : build<Map>(slot, copyMode);
    case kSeriesType:
      return same ? clearOrBuild<Series>(slot, copyMode) : build<Series>(slot, copyMode);
    default:  // kDataBufferType
      return same ? clearOrBuild<DataBuffer>(slot, copyMode) : build<DataBuffer>(slot, copyMode);
  }
}

static_assert(DataSlot::fits<Array>(), "Array does not fit a DataSlot");
static_assert(DataSlot::fits<FieldList>(), "FieldList does not fit a DataSlot");
static_assert(DataSlot::fits<ElementList>(), "ElementList does not fit a DataSlot");
static_assert(DataSlot::fits<FilterList>(), "FilterList does not fit a DataSlot");
static_assert(DataSlot::fits<Vector>(), "Vector does not fit a DataSlot");
static_assert(DataSlot::fits<Map>(), "Map does not fit a DataSlot");
static_assert(DataSlot::fits<Series>(), "Series does not fit a DataSlot");

}  // namespace data
}  // namespace qmx
