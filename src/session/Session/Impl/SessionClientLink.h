// What a session's connections hold of it: the ConnectionClient the session
// hands them (in its open, close and client shut-down requests, and through
// getConnectionClient() in every request of its event sources).
//
// While the session lives, putResponse() passes each message on to it. The
// session's destruction detaches the link first: from then on nothing
// reaches the session, and a hand-over under way on another thread is waited
// for. A connection that has not answered its close request by then (its
// adapter was slower than the session's bounded wait) still holds the link;
// whatever it hands over later is dropped with a log line, and once every
// such connection has given its close reply the link deletes itself. So an
// adapter may answer late, but never hands a client anything after its
// close reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "connections/Connection.h"

namespace qmx {
namespace sessionLayer {

class SessionImpl;

class SessionClientLink final : public ConnectionClient {
 public:
  explicit SessionClientLink(SessionImpl& session) : session_(&session) {}
  SessionClientLink(const SessionClientLink&) = delete;
  SessionClientLink& operator=(const SessionClientLink&) = delete;

  void incrementCount() override {}
  void decrementCount() override {}
  // To the session while attached; dropped (and logged) afterwards.
  void putResponse(common::Message* msg) override;
  // The same for several, with one count of the hand-over for all of them.
  void putResponses(common::Message* const* msgs, size_t count) override;
  // True once detached.
  bool isConnectionClientExiting() override;
  // To the session while attached.
  void responsesIdle() override;

  // The session is going. Afterwards no message reaches it; returns once no
  // other thread is handing one over. `unanswered`: the connections whose
  // close reply has not come. The link deletes itself when that list is
  // empty, now or when the last of their late close replies comes; the
  // caller must not use it after this call, except through answered().
  void detach(const std::vector<const Connection*>& unanswered);
  // The close reply of `connection` was found after detach() (in the
  // session's own queue): it no longer holds the link. May delete the link.
  void answered(const Connection* connection);

  // Links kept alive by connections that never answered (tests).
  static int orphanCount();

 private:
  ~SessionClientLink() override = default;
  // Removes `connection` from the unanswered list under mutex_; true when
  // the list became empty (the caller deletes the link).
  bool forgetLocked(const Connection* connection);
  void deleteIfDone(bool done);
  // Releases a message handed over after the detach (logged). True when it
  // was the last close reply awaited and the link deleted itself.
  bool drop(common::Message* msg);

  std::mutex mutex_;
  std::condition_variable idle_;
  SessionImpl* session_;  // null once detached; guarded by mutex_
  int inFlight_ = 0;      // hand-overs to the session under way
  std::vector<const Connection*> unanswered_;
};

}  // namespace sessionLayer
}  // namespace qmx
