#include "data/DataSlot.h"

#include "data/DataBuffer.h"

namespace qmx {
namespace data {

// Every value class, so that one outgrowing the slot fails here even before
// anything constructs it in one.
static_assert(DataSlot::fits<NoData>(), "NoData does not fit a DataSlot");
static_assert(DataSlot::fits<DataBuffer>(), "DataBuffer does not fit a DataSlot");

}  // namespace data
}  // namespace qmx
