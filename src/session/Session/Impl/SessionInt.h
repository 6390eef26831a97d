// The session's internal face: what event sources, the service router and
// the package reach a session through. An event-source factory (the thread
// that serves the event sources' requests) and the public Session at once,
// plus the session's entitlement switches.
#pragma once

#include <cstdint>

#include "common/Event/PrincipalIdentity.h"
#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "session/Session/Session.h"

namespace qmx {
namespace common {
class EventSource;
}
namespace sessionLayer {

class Connection;
class ConnectionClient;
class ServiceRouter;

// The switches the Entitlements configuration sets (all default as below
// when the configuration has none); the entitlement-enabled event sources
// copy them when they are created.
struct EntitlementSwitches {
  bool sbe = true;
  bool sbeSub = true;
  bool sbePub = true;
  bool cbe = true;
  bool newsCbe = false;
  bool newsCbeLog = false;
  bool usageLoggingOnlyOnPublishDenial = true;
  bool logAllDenied = false;
  common::QMX_String usagePath{"./"};
  unsigned usageSize = 512;
};

class SessionInt : public common::EventSourceFactory, public Session {
 public:
  SessionInt(const common::ComponentName& name, const config::ConfigTree* tree)
      : EventSourceFactory(name, tree) {}
  ~SessionInt() override = default;

  virtual ServiceRouter* getServiceRouter() const = 0;
  // True once "connectionTimeout" has passed since the connection start-up
  // ended; stays true.
  virtual bool isTimedOut() = 0;
  virtual ConnectionClient& getConnectionClient() = 0;
  virtual const common::QMX_Vector<common::QMX_String>* getServiceGroupList() const = 0;
  // The session's "PEXED_MP" connection, or null.
  virtual Connection* getMPConnection() = 0;
  virtual void destroyManPubEventSource() = 0;
  virtual void resetManPubEventSource() = 0;
  // An event source of this session ends: drops its reference.
  virtual void removeFromEventSources(common::EventSource* source) = 0;
  // Sends a client-shutdown request for the request's handler to every
  // connection; returns how many were sent (one reply each is due).
  virtual int processClientShutdownReq(support::SmartPtr<common::Message>& request) = 0;
  virtual const common::PrincipalIdentity* getPrincipalIdentity() const = 0;
  // The session was acquired with a tokenized identity.
  virtual bool isZEW_or_Tokenized() const = 0;

  const EntitlementSwitches& getEntitlementSwitches() const { return switches_; }

  // For the package: release every session / stop every session's thread
  // (returns the number of sessions).
  static void packageShutdown();
  static int shutdownThreads();
  // At library unload: `cleanup` runs once the context is shut down and
  // before any session still alive is deleted, so event sources left alive
  // can take themselves off their sessions first. Registered once per kind
  // of event source, while the library loads.
  static void addAtexitCleanup(void (*cleanup)());

 protected:
  EntitlementSwitches switches_;
};

}  // namespace sessionLayer
}  // namespace qmx
