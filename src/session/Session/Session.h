// Session: a named set of configured connections with a thread of its own,
// shared by name inside the process.
//
//   Session* s = Session::acquire("SessionPEXED", nullptr);
//   ... create event sources on it ...
//   s->release();
//
// acquire() reads Sessions\<name> (the namespace in front when the name
// carries one: "NS::Name"), starts the session thread, which creates the
// connections of "connectionList" and waits for each one's first reply, and
// returns once the thread runs. A second acquire of the same name (or of a
// name whose configuration is a softlink to it) returns the same session
// with one more reference; it must name the same principal identity as the
// first, or none when the first named none. Each successful acquire is
// given back with one release(); the release that leaves only the session's
// own event sources destroys them, waits for every connection to answer its
// close request, and destroys the session.
#pragma once

#include "common/Event/PrincipalIdentity.h"
#include "common/QMX_String.h"

namespace qmx {
namespace sessionLayer {

class MarketDataContributor;
class MarketDataManagedPublisher;
class MarketDataSubscriber;
class MarketDataUnmanagedPublisher;
class VELConsumer;
class VELProvider;

class Session {
 public:
  // Gives back the caller's reference (see above). Any application thread;
  // never from a callback running on the session's own thread.
  virtual void release() = 0;
  // The session's instance name, without namespace.
  virtual const common::QMX_String& getName() const = 0;

  // A new market-data subscriber on this session, named `name` followed by
  // its use number. `completionEvents`: its streams end with a completion
  // event. `identity`: whose entitlements it checks (null: the session's).
  // Null, with the reason logged, when no configured connection can serve
  // subscriptions or one of them is of a type a subscriber cannot share a
  // session with. End it with its destroy().
  virtual MarketDataSubscriber* createMarketDataSubscriber(
      const common::QMX_String& name, bool completionEvents,
      const common::PrincipalIdentity* identity) = 0;
  // A new unmanaged publisher on this session, named as a subscriber is.
  // Null, with the reason logged, when the session has no LUME3 connection
  // or one of a type a publisher cannot share a session with.
  virtual MarketDataUnmanagedPublisher* createMarketDataUnmanagedPublisher(
      const common::QMX_String& name, bool completionEvents,
      const common::PrincipalIdentity* identity) = 0;
  // A new contributor on this session, named as a subscriber is. Null, with
  // the reason logged, when the session has neither a LUME3 nor a PEXED
  // connection or one of a type a contributor cannot share a session with.
  virtual MarketDataContributor* createMarketDataContributor(
      const common::QMX_String& name, bool completionEvents,
      const common::PrincipalIdentity* identity) = 0;
  // A new VEL consumer on this session, named as a subscriber is. Null, with
  // the reason logged, when no "LYNX" connection is configured. End it with
  // its destroy().
  virtual VELConsumer* createVELConsumer(const common::QMX_String& name, bool completionEvents) = 0;
  // A new VEL provider on this session, named as a subscriber is. Null, with
  // the reason logged, when no "LYNX_PROV" or "LYNX_CPROV" connection is
  // configured, or when both kinds are. End it with its destroy().
  virtual VELProvider* createVELProvider(const common::QMX_String& name, bool completionEvents) = 0;

  // The session's managed publisher, named as a subscriber is. Null, with
  // the reason logged, when no "PEXED_MP" connection is configured or one of
  // a type it cannot share a session with is. Throws InvalidUsageException
  // when the session has one already (after waiting up to
  // "ManagedPublisherTimeout" ms for one being destroyed). End it with its
  // destroy().
  virtual MarketDataManagedPublisher* createMarketDataManagedPublisher(
      const common::QMX_String& name, bool completionEvents,
      const common::PrincipalIdentity* identity) = 0;

  // The session of that name, created and started on first use. Throws
  // InvalidConfigurationException when the session's configuration is
  // missing or refused, or when the identity differs from the one the
  // session was first acquired with; InvalidUsageException when the toolkit
  // context is not initialised. Null when the session could not be started.
  static Session* acquire(const common::QMX_String& name,
                          const common::PrincipalIdentity* principalIdentity);

 protected:
  virtual ~Session() = default;
};

}  // namespace sessionLayer
}  // namespace qmx
