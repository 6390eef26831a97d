// MarketDataContributor: sends contributions to a named service (or service
// group), or to a bus subject, and hands the service's reply to each one to
// its clients. Made by Session::createMarketDataContributor and ended by
// destroy().
//
// contribute() checks its arguments in the calling thread, queues one
// request and returns its id; the session's thread checks the publishing
// entitlement, resolves the group to its contribution service and sends the
// contribution over the first Up connection of that service that accepts
// contributions. Replies, and failures found on the way, reach the clients
// that asked for them as contribution reply events carrying the id.
#pragma once

#include "events/Event/EventQueue.h"
#include "events/Event/EventSource.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {

class MarketDataItemCont;
class MarketDataContributorInterestSpec;
class Session;

class MarketDataContributor : public common::EventSource {
 public:
  MarketDataContributor() : EventSource(common::MARKET_DATA_CONTRIBUTOR_TYPE) {}

  // Closes every client registration, then ends the contributor once every
  // connection has let it go. A second call does nothing.
  void destroy() override = 0;

  // Queues one contribution and returns its id. 0, with an Error line
  // logged, when it names neither a subject nor both a service and an item.
  // Raises InvalidUsageException (nothing queued) for a subject over 1023
  // characters, an invalid subject, a subject together with a service or
  // item name, or a service or item name over 255 characters.
  virtual long contribute(const MarketDataItemCont& cont) = 0;

  virtual common::Handle* registerClient(common::EventQueue* queue,
                                         const MarketDataContributorInterestSpec& spec,
                                         common::Client* client, void* closure) = 0;
  virtual void unregisterClient(common::Handle* handle) = 0;

  virtual Session& getSession() const = 0;

 protected:
  ~MarketDataContributor() = default;
};

}  // namespace sessionLayer
}  // namespace qmx
