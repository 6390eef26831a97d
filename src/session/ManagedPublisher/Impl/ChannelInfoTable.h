// The managed publisher's table of client sessions, keyed by the channel id
// the managed-publisher connection gave each one, and the decisions the
// publisher takes on it: a client session reported active or inactive, the
// application's acceptance, the removal of an entry one destroy interval
// after the session went away, and where a publication goes (one client
// session, or every accepted one, with the rule that status publications
// need a delivered service publication first).
//
// The table does no locking of its own: the publisher holds its table lock
// around every call and every use of what a call returns. It never touches
// a connection or a handle; it hands back what the publisher has to send,
// deliver or deactivate.
#pragma once

#include <cstdint>
#include <vector>

#include "events/Event/Handle.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace sessionLayer {

class Connection;

class ChannelInfoTable {
 public:
  struct Entry {
    int32_t channelId = 0;
    Connection* connection = nullptr;
    // Null until the application accepts the client session.
    support::SmartPtr<common::HandleInt> handle;
    // The handle offered to the application with the latest active report,
    // kept alive here until the application accepts with it.
    support::SmartPtr<common::HandleInt> offered;
    bool inactive = false;
    // A service publication was delivered to this client session.
    bool servicePublished = false;
    // A destroy timer is armed for this entry.
    bool destroyPending = false;
  };

  // The connection reports a client session. A known channel id takes the
  // new connection and is active again without its service mark (handle and
  // armed timer stay); a new one is appended. `offered`: the handle the
  // application is given to accept with.
  void reportActive(
      int32_t channelId, Connection* connection,
      const support::SmartPtr<common::HandleInt>& offered = support::SmartPtr<common::HandleInt>());

  // The application accepts: the entry gets the handle. The entry's
  // connection, or null when the table has no such entry.
  Connection* bindHandle(int32_t channelId, const support::SmartPtr<common::HandleInt>& handle);

  // What the acceptance request does when it is processed.
  enum class AcceptAction {
    Drop,            // no entry: the session was closed meanwhile
    Send,            // active: the acceptance goes to `connection`
    AlreadyTold,     // went away after acceptance: the client heard it then
    NotifyInactive,  // went away before acceptance: tell the client now
  };
  AcceptAction acceptRequest(int32_t channelId, Connection** connection,
                             support::SmartPtr<common::HandleInt>* handle) const;

  // The connection reports the client session gone. Marks the entry
  // inactive without its service mark. True when the entry has a handle:
  // `handle` gets it (the client is to be told), the entry is now destroy
  // pending and the caller arms a destroy timer. False for an unknown
  // channel id or an entry never accepted (it stays, without a timer).
  bool reportInactive(int32_t channelId, support::SmartPtr<common::HandleInt>* handle);

  // A destroy timer ran out.
  enum class DestroyResult { Removed, StillActive, Missing };
  DestroyResult destroyExpired(int32_t channelId);

  // Removes the entry at once (unregistration, or a client-session
  // publication); `handle` gets its handle for deactivation. False when
  // there is no such entry.
  bool remove(int32_t channelId, support::SmartPtr<common::HandleInt>* handle);

  // Where a publication for one client session goes.
  enum class Route {
    Missing,       // no entry
    Inactive,      // dropped without an event
    NeedsService,  // a status publication before any service publication
    Send,          // to `connection`
  };
  // Item-level publications (addressed by request token): no service rule.
  Route routeItem(int32_t channelId, Connection** connection) const;
  // Publications addressed by client-session handle. `isService`: a service
  // publication; `isClientSession`: a client-session publication (both pass
  // the service rule).
  Route routeToSession(int32_t channelId, bool isService, bool isClientSession,
                       Connection** connection) const;
  void markServicePublished(int32_t channelId);

  // One client session of a broadcast: every active, accepted entry in
  // table order; `served` says whether a status publication may go to it.
  struct Target {
    int32_t channelId;
    Connection* connection;
    support::SmartPtr<common::HandleInt> handle;
    bool served;
  };
  std::vector<Target> broadcastTargets() const;

  // The handle of an active entry, or false.
  bool activeHandle(int32_t channelId, support::SmartPtr<common::HandleInt>* handle) const;

  // Empties the table; the handles of the removed entries, in table order,
  // for deactivation.
  std::vector<support::SmartPtr<common::HandleInt>> clear();

  const Entry* find(int32_t channelId) const;
  size_t size() const { return entries_.size(); }

 private:
  Entry* findMutable(int32_t channelId);

  // In order of first report; lookups scan linearly (one entry per client
  // session of one connection).
  std::vector<Entry> entries_;
};

// Milliseconds from a client session going away to the removal of its
// entry: the configured value, or 600000 when it is below 1.
long channelDestroyInterval(long configured);

// "MPPerfMode": latency mode when the value is "Latency" in any case;
// anything else is throughput.
bool isLatencyPerfMode(const char* value);

}  // namespace sessionLayer
}  // namespace qmx
