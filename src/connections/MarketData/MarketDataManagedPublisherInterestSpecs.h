// What an application registers for with a managed publisher. The publisher
// reads only the interest-spec type:
//   115 accepts the one client session whose handle the spec names (a null
//       handle makes the registration fail);
//   116 makes the application the listener for client-session requests;
//   anything else is a plain registration with the publisher.
#pragma once

#include <memory>

#include "connections/InterestSpecs.h"
#include "events/Event/Handle.h"
#include "events/Event/InterestSpec.h"

namespace qmx {
namespace sessionLayer {

class MarketDataManagedPublisherInterestSpec : public common::InterestSpec {
 public:
  explicit MarketDataManagedPublisherInterestSpec(SessionLayerInterestSpecType type)
      : InterestSpec(type) {}
  ~MarketDataManagedPublisherInterestSpec() override = default;
};

struct MarketDataManagedPublisherClientSessionInterestSpecImpl {
  const common::Handle* clientSessionHandle = nullptr;
};

class MarketDataManagedPublisherClientSessionInterestSpec
    : public MarketDataManagedPublisherInterestSpec {
 public:
  MarketDataManagedPublisherClientSessionInterestSpec();
  MarketDataManagedPublisherClientSessionInterestSpec(
      const MarketDataManagedPublisherClientSessionInterestSpec& interestSpec);
  MarketDataManagedPublisherClientSessionInterestSpec& operator=(
      const MarketDataManagedPublisherClientSessionInterestSpec& interestSpec);
  ~MarketDataManagedPublisherClientSessionInterestSpec() override;
  common::InterestSpec* clone() const override;

  // The handle of the active client-session event; stored, never
  // dereferenced.
  const common::Handle* getClientSessionHandle() const { return _pImpl->clientSessionHandle; }
  void setClientSessionHandle(const common::Handle* handle) {
    _pImpl->clientSessionHandle = handle;
  }

 private:
  std::unique_ptr<MarketDataManagedPublisherClientSessionInterestSpecImpl> _pImpl;
};

class MarketDataManagedPublisherClientSessionListenerInterestSpec
    : public MarketDataManagedPublisherInterestSpec {
 public:
  MarketDataManagedPublisherClientSessionListenerInterestSpec()
      : MarketDataManagedPublisherInterestSpec(
            MarketDataManagedPublisherClientSessionListenerInterestSpecEnum) {}
  MarketDataManagedPublisherClientSessionListenerInterestSpec(
      const MarketDataManagedPublisherClientSessionListenerInterestSpec&)
      : MarketDataManagedPublisherClientSessionListenerInterestSpec() {}
  MarketDataManagedPublisherClientSessionListenerInterestSpec& operator=(
      const MarketDataManagedPublisherClientSessionListenerInterestSpec&) {
    return *this;
  }
  common::InterestSpec* clone() const override {
    return new MarketDataManagedPublisherClientSessionListenerInterestSpec;
  }
};

}  // namespace sessionLayer
}  // namespace qmx
