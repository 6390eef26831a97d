/*
 * Gives the client-session interest spec value semantics over a heap-allocated implementation.
 * Each spec owns its SpecImpl, so setting another handle in a copy leaves the source unchanged.
 * The handle itself is copied as a bare pointer: copies name the same client session and none of
 * them owns it. clone() goes through the copy constructor, and its caller owns the result.
 */
#include "connections/MarketData/MarketDataManagedPublisherInterestSpecs.h"

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

using Spec = MarketDataManagedPublisherClientSessionInterestSpec;
using SpecImpl = MarketDataManagedPublisherClientSessionInterestSpecImpl;

Spec::MarketDataManagedPublisherClientSessionInterestSpec()
    : MarketDataManagedPublisherInterestSpec(
          MarketDataManagedPublisherClientSessionInterestSpecEnum),
      _pImpl(new SpecImpl) {
  QMX_VERIFY(_pImpl);
}

Spec::MarketDataManagedPublisherClientSessionInterestSpec(const Spec& interestSpec)
    : MarketDataManagedPublisherInterestSpec(
          MarketDataManagedPublisherClientSessionInterestSpecEnum) {
  QMX_VERIFY(interestSpec.getInterestSpecType() ==
             MarketDataManagedPublisherClientSessionInterestSpecEnum);
  _pImpl.reset(new SpecImpl(*interestSpec._pImpl));
  QMX_VERIFY(_pImpl);
}

Spec& Spec::operator=(const Spec& interestSpec) {
  // Without this test, self-assignment would reset the very implementation that is copied from
  // below.
  if (this == &interestSpec) return *this;
  QMX_VERIFY(interestSpec.getInterestSpecType() ==
             MarketDataManagedPublisherClientSessionInterestSpecEnum);
  _pImpl.reset();
  _pImpl.reset(new SpecImpl(*interestSpec._pImpl));
  QMX_VERIFY(_pImpl);
  return *this;
}

Spec::~MarketDataManagedPublisherClientSessionInterestSpec() = default;

common::InterestSpec* Spec::clone() const { return new Spec(*this); }

}  // namespace sessionLayer
}  // namespace qmx
