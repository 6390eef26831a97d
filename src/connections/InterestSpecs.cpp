/*
 * Gives each dictionary subscription its own heap-held DataDictInfo, so copies, assignments and
 * clones share nothing with their source.
 */
#include "connections/InterestSpecs.h"

namespace qmx {
namespace sessionLayer {

MarketDataDictSub::MarketDataDictSub()
    : MarketDataSub(MarketDataDictSubEnum), _pImpl(new DataDictInfo) {}
MarketDataDictSub::MarketDataDictSub(const MarketDataDictSub& other)
    : MarketDataSub(MarketDataDictSubEnum), _pImpl(new DataDictInfo(*other._pImpl)) {}
MarketDataDictSub& MarketDataDictSub::operator=(const MarketDataDictSub& other) {
  // The copy is made before the old value is freed, so a throwing allocation leaves this object
  // unchanged.
  if (this != &other) _pImpl.reset(new DataDictInfo(*other._pImpl));
  return *this;
}
MarketDataDictSub::~MarketDataDictSub() = default;
common::InterestSpec* MarketDataDictSub::clone() const { return new MarketDataDictSub(*this); }

}  // namespace sessionLayer
}  // namespace qmx
