#include "data/internal/ValueFactory.h"

#include "data/Array.h"
#include "data/DataBuffer.h"
#include "data/ElementList.h"
#include "data/FieldList.h"
#include "data/FilterList.h"
#include "data/Map.h"
#include "data/NoData.h"
#include "data/Series.h"
#include "data/Vector.h"

namespace qmx {
namespace data {
namespace internal {

common::Data* makeValue(unsigned char type, bool copyMode) {
  switch (type) {
    case kArrayType:
      return new Array(copyMode);
    case kNoDataType:
    case LYNX_DF_NOT_PROVIDED:
      return new NoData(copyMode);
    case kFieldListType:
      return new FieldList(copyMode);
    case kElementListType:
      return new ElementList(copyMode);
    case kFilterListType:
      return new FilterList(copyMode);
    case kVectorType:
      return new Vector(copyMode);
    case kMapType:
      return new Map(copyMode);
    case kSeriesType:
      return new Series(copyMode);
    case kDataBufferType:
      return new DataBuffer(copyMode);
    default:
      return nullptr;
  }
}

}  // namespace internal
}  // namespace data
}  // namespace qmx
