// What the market-data event sources use of the entitlement client: the
// entitlement system "VOSK", one agent "qmx::vosk" per event source, one
// login of one user, and the agent's events that report its outcome.
//
// The session layer reaches the entitlement client only through this
// interface, so an event source can be built and tested with any agent
// behind it. The entitlement client's own implementation is installed from
// the start; setFactory() replaces it (null: none, and create() gives null,
// which the event sources report as the entitlement system not available).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Event/Buffer.h"
#include "common/Event/StandardPrincipalIdentity.h"
#include "common/QMX_String.h"
#include "common/QMX_Vector.h"

namespace qmx {
namespace common {
class Client;
class Event;
class EventQueue;
class Handle;
}  // namespace common
namespace vosk {
class AuthorizationLock;
}

namespace sessionLayer {

class EntitlementAgentAccess {
 public:
  // The outcome an agent event carries: state 1 logged in, 2 logged out;
  // status code 0 none, 1 login denied, 2 logout forced, 3 entitlements
  // changed, 4 entitlement system not available.
  struct AgentEventStatus {
    int32_t state = 1;
    int32_t statusCode = 0;
    common::QMX_String text;
  };

  // A step of the login that failed, with the entitlement client's status.
  struct Failure {
    const char* label;  // the step: "AuthorizationSystem::acquire()", ...
    int32_t state;
    int32_t statusCode;
    std::string text;
  };

  virtual ~EntitlementAgentAccess() = default;

  // Sets the directory and size limit of the entitlement usage log.
  virtual void initAuthorizationUsageLogging(const common::QMX_String& directory,
                                             unsigned size) = 0;
  // Seconds the entitlement client waits for its daemon's connection to come
  // up, and between attempts to connect it (0: the client's default). Takes
  // effect when it is called before the first login() of the process, which
  // makes the entitlement system.
  virtual void setConnectTimeout(int32_t seconds) { (void)seconds; }
  // Acquires the entitlement system "VOSK", creates the agent "qmx::vosk"
  // and logs `user` in with usage logging on. The results arrive later as
  // agent events on `queue` for `client`, from the entitlement client's own
  // thread. Throws Failure naming the step that failed.
  virtual common::Handle* login(common::EventQueue& queue,
                                const common::StandardPrincipalIdentity& user,
                                common::Client& client) = 0;
  // Reads an agent event (type 301): its status and the user of its login.
  // False for any other event.
  virtual bool readAgentEvent(const common::Event& event, AgentEventStatus& status,
                              common::StandardPrincipalIdentity& user) const = 0;

  // The checks of the user logged in as `login` (the handle login()
  // returned). Each answers 0 (allowed) only when the entitlement client
  // explicitly allows, and 1 (denied) otherwise, also when there is no
  // agent; statusText receives the client's reason. `usage` selects the
  // usage records (0 none, 1 all, 2 denied, 3 granted). A lock is checked
  // with the item when lockLength > 0. Session thread.
  virtual int32_t checkSubscription(common::Handle* login, int usage,
                                    const common::QMX_String& service,
                                    const common::QMX_String& item, int lockLength,
                                    const unsigned char* lock, common::QMX_String& statusText);
  virtual int32_t checkPublication(common::Handle* login, int usage,
                                   const common::QMX_String& service,
                                   const common::QMX_String& item, common::QMX_String& statusText);
  // A lock description of the service with the operator ('&' or '|') and
  // the permission entities; null (statusText says why) when the service is
  // unknown to the entitlement client or there is no agent.
  virtual std::unique_ptr<vosk::AuthorizationLock> createAuthorizationLock(
      const common::QMX_String& service, int op, const common::QMX_Vector<unsigned long>& entities,
      common::QMX_String& statusText);
  // Re-targets the encoded lock from one service to another, in place;
  // false (the lock unchanged) when it cannot.
  virtual bool changeLock(const common::QMX_String& fromService,
                          const common::QMX_String& toService, common::Buffer& lock,
                          common::QMX_String& statusText);

  // The oldest line the entitlement client keeps for the log (a daemon's
  // dictionary entry it could not read), taken from it; false when it
  // keeps none. Any thread.
  virtual bool takeNotice(std::string* line) {
    (void)line;
    return false;
  }

  using Factory = std::unique_ptr<EntitlementAgentAccess> (*)();
  // Installs `factory` (null: none) and returns the one it replaces. Any
  // thread.
  static Factory setFactory(Factory factory);
  // A new access object, or null when no factory is installed.
  static std::unique_ptr<EntitlementAgentAccess> create();
};

}  // namespace sessionLayer
}  // namespace qmx
