// The subscriber's table of open data-dictionary requests, keyed by the
// request's handle. For each request it remembers the connection list the
// request walks, which connection was sent it last, and the adapter's route
// (closure) of the connection that confirmed it, so that a retry can move on
// to the next connection, a close reaches the connection holding the
// request, and every request can be ended at once.
//
// Item subscriptions are not kept here (the item request manager keeps
// them). One per subscriber; used under the subscriber's serialiser only.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "common/QMX_Vector.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace sessionLayer {

class Connection;
class ConnectionInfoExtended;

struct WatchListItem {
  // The dictionary request's handle; the item holds a reference.
  support::SmartPtr<common::HandleInt> handle;
  // The adapter's route of the connection that confirmed the request (the
  // closure a close request names); null until a confirmation arrives and
  // cleared at each new send.
  void* confirmedRoute = nullptr;
  // The connection that was sent the request last.
  Connection* connection = nullptr;
  // The service router's connection list the request walks (owned by the
  // router), the position in it of the connection used last, and the
  // router's group-change counter at that send: when the counter has moved
  // on, the next attempt starts the list again from the top.
  const common::QMX_Vector<ConnectionInfoExtended*>* routeList = nullptr;
  unsigned routeIndex = 0;
  long groupChangeValue = 0;
};

class WatchList {
 public:
  // Adds `item` under `handle` when the handle has none yet; an existing
  // entry stays and `item` is dropped. True in both cases.
  bool addItem(const common::HandleInt* handle, std::unique_ptr<WatchListItem> item);
  // The handle's item, or null.
  WatchListItem* findItem(const common::HandleInt* handle) const;
  // Takes the handle's item out (null when none).
  std::unique_ptr<WatchListItem> removeItem(const common::HandleInt* handle);
  // Takes some item out; null when the list is empty.
  std::unique_ptr<WatchListItem> removeFirstItem();
  // Drops every item.
  void destroy() { items_.clear(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::unordered_map<const common::HandleInt*, std::unique_ptr<WatchListItem>> items_;
};

}  // namespace sessionLayer
}  // namespace qmx
