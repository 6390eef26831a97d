#include "connections/Statuses.h"

namespace qmx {
namespace sessionLayer {

// Raw null texts read back as empty and allocate nothing, so clearing a
// pooled item event's status costs no allocation.
void MarketDataItemStatus::clear() {
  setStatusTextRaw(nullptr);
  setStatusTextWRaw(nullptr);
}

}  // namespace sessionLayer
}  // namespace qmx
