// MarketDataSubscriber: the event source through which an application asks
// for market-data items and learns the state of connections, services and
// its entitlements. Made by Session::createMarketDataSubscriber and ended by
// destroy().
//
// Every operation runs in the calling thread: it checks its arguments,
// returns what the caller needs at once (a handle) and queues the request
// for the session's thread, which chooses the service and connections, checks
// entitlements and delivers the item's events to the caller's queue. Wrong
// arguments raise InvalidUsageException and queue nothing.
//
//   Handle* h = subscriber->subscribe(queue, sub, client, closure);
//   ... item events for `h` arrive on `queue` for `client` ...
//   subscriber->unsubscribe(h);
#pragma once

#include "events/Event/EventQueue.h"
#include "events/Event/EventSource.h"
#include "events/Event/Handle.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

class MarketDataSub;
class MarketDataSubscriberInterestSpec;
class Session;

class MarketDataSubscriber : public common::EventSource {
 public:
  MarketDataSubscriber() : EventSource(common::MARKET_DATA_SUBSCRIBER_TYPE) {}

  // Closes every item and client registration, then ends the subscriber
  // once every connection has let the subscriber go. A second call does
  // nothing.
  void destroy() override = 0;

  // Opens one item (an item subscription: a subject, or a service or group
  // name and an item name) or one data dictionary. The handle names the
  // stream until unsubscribe(). Null, with an Error line logged, for an item
  // subscription that has neither a subject nor both names. Raises
  // InvalidUsageException for a null queue or client, an invalid quality of
  // service request, names that are too long, or an invalid or conflicting
  // subject.
  virtual common::Handle* subscribe(common::EventQueue* queue, const MarketDataSub& sub,
                                    common::Client* client, void* closure) = 0;
  // The blocking form of subscribe(): opens the item or dictionary on a
  // queue of the call's own, waits until an image, a final or
  // stream-closing item event, or a dictionary event arrived, hands that one
  // event to `client` (in the calling thread), closes the stream and returns
  // true. False, with the stream closed, when the subscription is refused,
  // the queue fails, or nothing ending came within `timeoutMs` milliseconds
  // (negative: no limit). The argument checks are subscribe()'s.
  static constexpr long kDefaultSyncTimeoutMs = 30000;
  virtual bool subscribeSync(const MarketDataSub& sub, common::Client* client, void* closure,
                             long timeoutMs = kDefaultSyncTimeoutMs) = 0;
  // Ends the stream: no event reaches the client from now on. A handle the
  // subscriber does not know is ignored; null raises InvalidUsageException.
  virtual void unsubscribe(common::Handle* handle) = 0;
  virtual void unsubscribeAll() = 0;

  // Registers for connection, service and entitlement events (as the
  // interest spec asks). Null when the registration is refused.
  virtual common::Handle* registerClient(common::EventQueue* queue,
                                         const MarketDataSubscriberInterestSpec& spec,
                                         common::Client* client, void* closure) = 0;
  virtual void unregisterClient(common::Handle* handle) = 0;

  virtual Session& getSession() const = 0;

  // Pause or resume one item stream (nothing for a stream that has ended);
  // a dictionary stream raises InvalidUsageException. A connection that
  // cannot pause answers with a status event.
  virtual void pause(common::Handle* handle) = 0;
  virtual void pauseAll() = 0;
  virtual void resume(common::Handle* handle) = 0;
  virtual void resumeAll() = 0;

 protected:
  ~MarketDataSubscriber() = default;
};

}  // namespace sessionLayer
}  // namespace qmx
