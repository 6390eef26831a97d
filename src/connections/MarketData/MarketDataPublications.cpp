#include "connections/MarketData/MarketDataPublications.h"

#include <algorithm>

namespace qmx {
namespace sessionLayer {

unsigned MarketDataManagedItemsInfoPub::getEntryCount() const {
  return std::min({_pImpl->codes.size(), _pImpl->values.size(), _pImpl->text.size()});
}

}  // namespace sessionLayer
}  // namespace qmx
