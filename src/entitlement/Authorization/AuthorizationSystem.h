// The entry to the entitlement client's object layer.
//
//   AuthorizationSystem* sys = AuthorizationSystem::acquire("VOSK", nullptr);
//   AuthorizationAgent* agent = sys->createAuthorizationAgent("qmx::vosk", false);
//   Handle* h = agent->login(queue, *request, client, nullptr);
//   ... events on `queue`; agent->checkSubscription(*h, ...) ...
//   sys->release();
//
// "VOSK" is one system shared by the process and counted by acquire and
// release; "VOSKMC" makes a separate system, with its own options and its own
// daemon connection, at every acquire (released once). Any other name
// throws AuthorizationException. The first acquire starts the library thread
// "VOSK_LIB", which serves every system of the process and runs until the
// process ends.
//
// Options (keys and values compared exactly; anything else is ignored):
//   "hosts"           daemon host list ("localhost:8211"; a host without a
//                     port gets ":8211")
//   "ping"            "true" / "false": keep-alives (true)
//   "connecttimeout"  seconds between connection attempts, 1..86400 (30)
//   "forcecase"       "lower" / "upper": force the case of user names
// The "VOSK" system takes only the options of the acquire that creates it,
// and reaches its daemon through the service "vosk_lib" (VOSKMUXNAME).
#pragma once

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "entitlement/Authorization/AuthorizationAgent.h"

namespace qmx {
namespace vosk {

class AuthorizationSystem {
 public:
  struct _AA {
    common::QMX_String name;
    common::QMX_String value;
    bool operator==(const _AA& o) const {
      return this == &o || (name == o.name && value == o.value);
    }
  };

  // `options` may be null. Throws AuthorizationException for an unknown name
  // or when the library thread cannot be started.
  static AuthorizationSystem* acquire(const common::QMX_String& name,
                                      const common::QMX_Vector<_AA>* options);
  // Usage files go to `path` (nothing for an empty path), each kept below
  // `size` KiB (at most 2097150).
  static void initAuthorizationUsageLogging(const common::QMX_String path, const unsigned int size);

  // Ends this reference; the last one destroys the system and its agents
  // and returns once the library thread has closed the system's daemon
  // connection (waiting at most a few seconds). Call it holding no lock of
  // this package.
  virtual void release() = 0;
  // The name is not used: every agent is named "::AuthorizationAgent".
  virtual AuthorizationAgent* createAuthorizationAgent(const common::QMX_String& name,
                                                       const bool completionEvents) = 0;
  virtual const common::QMX_String& getName() const = 0;

 protected:
  virtual ~AuthorizationSystem();
};

}  // namespace vosk
}  // namespace qmx
