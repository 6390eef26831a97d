// MarketDataUnmanagedPublisher: publishes records addressed by a bus subject
// without keeping any item state. Made by
// Session::createMarketDataUnmanagedPublisher and ended by destroy().
//
// publish() checks the subject in the calling thread, queues one request
// and returns its id; the session's thread checks the publishing
// entitlement and sends the publication once, over the first Up connection
// that can publish. Only failures come back, as publication error events to
// the clients that asked for them.
//
//   long id = publisher->publish(pub);
//   ... a PubErrorEvent with getPubID() == id arrives only on failure ...
#pragma once

#include "events/Event/EventQueue.h"
#include "events/Event/EventSource.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {

class MarketDataUnmanagedPub;
class MarketDataUnmanagedPublisherInterestSpec;
class Session;

class MarketDataUnmanagedPublisher : public common::EventSource {
 public:
  MarketDataUnmanagedPublisher() : EventSource(common::MARKET_DATA_UNMANAGED_PUBLISHER_TYPE) {}

  // Closes every client registration, then ends the publisher once every
  // connection has let it go. A second call does nothing.
  void destroy() override = 0;

  // Queues one publication (an unmanaged item publication) and returns its
  // id. Raises InvalidUsageException, queueing nothing and taking no id,
  // for a subject over 255 characters, an invalid subject, or a
  // publication that is not an unmanaged item publication.
  virtual long publish(const MarketDataUnmanagedPub& pub) = 0;

  // Registers for entitlement, connection and publication error events (as
  // the interest spec asks). Null queue or client raise
  // InvalidUsageException.
  virtual common::Handle* registerClient(common::EventQueue* queue,
                                         const MarketDataUnmanagedPublisherInterestSpec& spec,
                                         common::Client* client, void* closure) = 0;
  virtual void unregisterClient(common::Handle* handle) = 0;

  virtual Session& getSession() const = 0;

 protected:
  ~MarketDataUnmanagedPublisher() = default;
};

}  // namespace sessionLayer
}  // namespace qmx
