// Value objects by data type code, for the summary data of maps, series and
// vectors.
#pragma once

#include "data/Data.h"

namespace qmx {
namespace data {
namespace internal {

// A new value of the class that `type` names (15 Array, 128 and 129 NoData,
// 132 FieldList, 133 ElementList, 135 FilterList, 136 Vector, 137 Map,
// 138 Series, 139 DataBuffer) in `copyMode`; null for any other code. The
// caller deletes it.
common::Data* makeValue(unsigned char type, bool copyMode);

}  // namespace internal
}  // namespace data
}  // namespace qmx
