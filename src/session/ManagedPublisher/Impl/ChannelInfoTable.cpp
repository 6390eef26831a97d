/*
 * Keeps one record per channel id and turns each report, acceptance, timer expiry or publication
 * into a verdict that the caller acts on. A record starts with a connection and an offered handle,
 * gains its real handle through bindHandle(), and can then be marked inactive and later erased.
 * The routing methods only read these marks; markServicePublished() is separate so that the caller
 * can set its mark after a send has succeeded.
 */
#include "session/ManagedPublisher/Impl/ChannelInfoTable.h"

#include <cctype>

namespace qmx {
namespace sessionLayer {

using common::HandleInt;
using support::SmartPtr;

// The pointer goes into a vector, so an append or an erase makes it stale; use it before the next
// change to the table.
const ChannelInfoTable::Entry* ChannelInfoTable::find(int32_t channelId) const {
  for (const Entry& e : entries_) {
    if (e.channelId == channelId) return &e;
  }
  return nullptr;
}

ChannelInfoTable::Entry* ChannelInfoTable::findMutable(int32_t channelId) {
  return const_cast<Entry*>(find(channelId));
}

void ChannelInfoTable::reportActive(int32_t channelId, Connection* connection,
                                    const SmartPtr<HandleInt>& offered) {
  if (Entry* e = findMutable(channelId)) {
    e->connection = connection;
    e->offered = offered;
    e->inactive = false;
    e->servicePublished = false;
    return;
  }
  Entry e;
  e.channelId = channelId;
  e.connection = connection;
  e.offered = offered;
  entries_.push_back(e);
}

Connection* ChannelInfoTable::bindHandle(int32_t channelId, const SmartPtr<HandleInt>& handle) {
  Entry* e = findMutable(channelId);
  if (e == nullptr) return nullptr;
  e->handle = handle;
  // From here the bound handle keeps the object alive, so the offer is let go.
  e->offered = SmartPtr<HandleInt>();
  return e->connection;
}

ChannelInfoTable::AcceptAction ChannelInfoTable::acceptRequest(int32_t channelId,
                                                               Connection** connection,
                                                               SmartPtr<HandleInt>* handle) const {
  const Entry* e = find(channelId);
  if (e == nullptr) return AcceptAction::Drop;
  if (!e->inactive) {
    *connection = e->connection;
    return AcceptAction::Send;
  }
  // An entry that went inactive before it had a handle did not get destroyPending, so an
  // application accepting late ends up below with NotifyInactive and is told then.
  if (e->destroyPending) return AcceptAction::AlreadyTold;
  *connection = e->connection;
  *handle = e->handle;
  return AcceptAction::NotifyInactive;
}

bool ChannelInfoTable::reportInactive(int32_t channelId, SmartPtr<HandleInt>* handle) {
  Entry* e = findMutable(channelId);
  if (e == nullptr) return false;
  e->inactive = true;
  e->servicePublished = false;
  if (e->handle.isNull()) return false;
  *handle = e->handle;
  e->destroyPending = true;
  return true;
}

ChannelInfoTable::DestroyResult ChannelInfoTable::destroyExpired(int32_t channelId) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->channelId != channelId) continue;
    // Both marks are needed: a client session that came back before the timer ran out has
    // `inactive` cleared and keeps its entry.
    if (it->inactive && it->destroyPending) {
      entries_.erase(it);
      return DestroyResult::Removed;
    }
    return DestroyResult::StillActive;
  }
  return DestroyResult::Missing;
}

bool ChannelInfoTable::remove(int32_t channelId, SmartPtr<HandleInt>* handle) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->channelId != channelId) continue;
    *handle = it->handle;
    entries_.erase(it);
    return true;
  }
  return false;
}

ChannelInfoTable::Route ChannelInfoTable::routeItem(int32_t channelId,
                                                    Connection** connection) const {
  const Entry* e = find(channelId);
  if (e == nullptr) return Route::Missing;
  if (e->inactive) return Route::Inactive;
  *connection = e->connection;
  return Route::Send;
}

ChannelInfoTable::Route ChannelInfoTable::routeToSession(int32_t channelId, bool isService,
                                                         bool isClientSession,
                                                         Connection** connection) const {
  const Entry* e = find(channelId);
  if (e == nullptr) return Route::Missing;
  if (e->inactive) return Route::Inactive;
  // A status publication on a fresh entry stops here; after a service publication was sent and
  // marked, the same call reaches Send. A new active report clears the mark and the rule starts
  // over.
  if (!e->servicePublished && !isService && !isClientSession) return Route::NeedsService;
  *connection = e->connection;
  return Route::Send;
}

void ChannelInfoTable::markServicePublished(int32_t channelId) {
  if (Entry* e = findMutable(channelId)) e->servicePublished = true;
}

std::vector<ChannelInfoTable::Target> ChannelInfoTable::broadcastTargets() const {
  std::vector<Target> out;
  for (const Entry& e : entries_) {
    if (e.inactive || e.handle.isNull()) continue;
    out.push_back(Target{e.channelId, e.connection, e.handle, e.servicePublished});
  }
  return out;
}

bool ChannelInfoTable::activeHandle(int32_t channelId, SmartPtr<HandleInt>* handle) const {
  const Entry* e = find(channelId);
  if (e == nullptr || e->inactive || e->handle.isNull()) return false;
  *handle = e->handle;
  return true;
}

std::vector<SmartPtr<HandleInt>> ChannelInfoTable::clear() {
  std::vector<SmartPtr<HandleInt>> handles;
  for (Entry& e : entries_) {
    if (!e.handle.isNull()) handles.push_back(e.handle);
  }
  entries_.clear();
  return handles;
}

// 0 and -5 both give 600000, while 1 stays 1.
long channelDestroyInterval(long configured) { return configured < 1 ? 600000 : configured; }

bool isLatencyPerfMode(const char* value) {
  static const char kLatency[] = "latency";
  if (value == nullptr) return false;
  size_t i = 0;
  // The walk ends at the first terminator of either string: "LATENCY" ends both at 7 and matches,
  // "lat" ends at 3 while the word goes on, and "latency2" has a character left at 7, so both
  // fail.
  for (; value[i] != '\0' && kLatency[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kLatency[i]) return false;
  }
  return value[i] == '\0' && kLatency[i] == '\0';
}

}  // namespace sessionLayer
}  // namespace qmx
