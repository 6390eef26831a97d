// The managed publisher: the event source through which an application
// serves client sessions that connect over the session's "PEXED_MP"
// connection.
//
//   MarketDataManagedPublisher* mp =
//       session->createMarketDataManagedPublisher("MP", false, nullptr);
//   MarketDataManagedPublisherClientSessionListenerInterestSpec listen;
//   mp->registerClient(queue, listen, &client, nullptr);   // active client sessions
//   // on an active-client-session event: accept with a
//   // MarketDataManagedPublisherClientSessionInterestSpec carrying its handle
//   // (or refuse with a MarketDataManagedClientSessionPub), then publish a
//   // MarketDataManagedSvcPub to it before any status publication.
//   mp->destroy();
//
// Registrations by interest-spec type: 115 accepts one client session, 116
// makes the client the listener for arriving client sessions, 117
// entitlement events, 118 publication error events, 119 connection status.
// One managed publisher per session.
#pragma once

#include "connections/MarketData/MarketDataManagedPublisherInterestSpecs.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "events/Event/EventSource.h"

namespace qmx {
namespace common {
class Client;
class EventQueue;
class Handle;
}  // namespace common
namespace sessionLayer {

class Session;

class MarketDataManagedPublisher : public common::EventSource {
 public:
  MarketDataManagedPublisher() : EventSource(common::MARKET_DATA_MANAGED_PUBLISHER_TYPE) {}

  // Closes every registration and the publisher's use of the connection;
  // the publisher ends once every connection has let it go. A second call
  // does nothing.
  void destroy() override = 0;
  // Queues the publication (the publisher keeps its own copy) and returns
  // its id; every failure comes later as a publication error event (type
  // 106) carrying that id. Ids increase across the process.
  virtual long publish(const MarketDataManagedPub& pub) = 0;
  // Throws InvalidUsageException for a null queue or client. Null when a
  // client session cannot be accepted (its spec names no handle, or the
  // client session is gone).
  virtual common::Handle* registerClient(common::EventQueue* queue,
                                         const MarketDataManagedPublisherInterestSpec& spec,
                                         common::Client* client, void* closure) = 0;
  // Throws InvalidUsageException for a null handle. An accepted client
  // session's handle ends that client session's record at once.
  virtual void unregisterClient(common::Handle* handle) = 0;
  virtual Session& getSession() const = 0;
};

}  // namespace sessionLayer
}  // namespace qmx
