// The events of an entitlement login. Every outcome of a login, and every
// later change, reaches the client as an AuthorizationAgentEvent (event type
// 301) on the queue it logged in with. Its status holds a state, a status
// code and a text:
//
//   LoggedIn  / NoStatusCode                    the login was accepted
//   LoggedIn  / EntitlementsChanged             permissions were reloaded
//   LoggedOut / LoginDenied                     refused (or ended before
//                                               the first acceptance)
//   LoggedOut / LogoutForced                    an accepted login was ended
//   LoggedOut / EntitlementsSystemNotAvailable  the daemon was unreachable;
//                                               the text says why
//
// A LoggedOut event is the last of its login, and the login handle is
// inactive by the time the client sees it, with two exceptions, which stay
// open:
//   - a login refused because the daemon's connection was not up
//     (EntitlementsSystemNotAvailable) is made when that connection next
//     comes up;
//   - a login the daemon ended (LogoutForced: forced out, or refused when
//     it was logged in again after a reconnection) is made again when the
//     connection next comes up anew (not on the connection it was ended
//     on); refused again (LoginDenied, the daemon's reason), it waits for
//     the connection after that.
// Each is made once per connection, and its outcome then arrives as usual;
// logout() gives it up. The event's interest spec is the login's
// AuthorizationRequest.
#pragma once

#include <cstdint>

#include "common/Event/Status.h"
#include "events/Event/Message.h"

namespace qmx {
namespace vosk {

class AuthorizationAgentEventStatus : public common::Status {
 public:
  enum State : int32_t {
    LoggedIn = 1,
    LoggedOut = 2,
  };
  enum StatusCode : int32_t {
    NoStatusCode = 0,
    LoginDenied = 1,
    LogoutForced = 2,
    EntitlementsChanged = 3,
    EntitlementsSystemNotAvailable = 4,
  };

  AuthorizationAgentEventStatus() = default;
  AuthorizationAgentEventStatus(const AuthorizationAgentEventStatus&) = default;
  AuthorizationAgentEventStatus& operator=(const AuthorizationAgentEventStatus&) = default;
  ~AuthorizationAgentEventStatus() override;

  State getState() const { return state_; }
  StatusCode getStatusCode() const { return statusCode_; }
  void setState(State state) { state_ = state; }
  void setStatusCode(StatusCode code) { statusCode_ = code; }

 private:
  State state_ = LoggedIn;
  StatusCode statusCode_ = NoStatusCode;
};

class AuthorizationAgentEvent : public common::Event {
 public:
  AuthorizationAgentEvent() : common::Event(common::AUTHORIZATION_AGENT_EVENT_TYPE) {}
  AuthorizationAgentEvent(const AuthorizationAgentEvent&) = default;
  ~AuthorizationAgentEvent() override;

  const AuthorizationAgentEventStatus& getStatus() const { return status; }

 protected:
  AuthorizationAgentEventStatus status;
};

}  // namespace vosk
}  // namespace qmx
