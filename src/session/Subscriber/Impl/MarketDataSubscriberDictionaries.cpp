// The subscriber's data-dictionary requests: the open request, the walk
// over the router's dictionary connections, the connections' answers and
// confirmations, close, close-all and the loss of entitlements. Session
// thread, under the serialiser (adapter threads in latency mode for the
// answers).
#include <string>
#include <vector>

#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketData/MarketDataStatuses.h"
#include "events/Event/EventQueue.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "session/Session/Impl/ServiceRecords.h"
#include "session/Session/Impl/ServiceRouter.h"
#include "session/Session/Impl/SessionInt.h"
#include "session/Subscriber/Impl/MarketDataSubscriberImpl.h"

namespace qmx {
namespace sessionLayer {

using common::HandleInt;
using common::Message;
using common::QMX_Vector;
using support::Guard;
using support::SmartPtr;

namespace {

const char kNoConnectionText[] = "No connection available to process request";
const char kTriedAllText[] = "Tried all connections, cannot request data dictionary";
const char kEntitlementsLostText[] = "Entitlements lost.";

constexpr int32_t kClosing = MarketDataDictStatus::Failed;
constexpr int32_t kProblem = MarketDataDictStatus::ConnectionProblem;
constexpr int32_t kCodeNone = MarketDataDictStatus::None;
constexpr int32_t kCodeNotObtained = MarketDataDictStatus::NotObtained;

// Item status code of an item closed because entitlements were lost.
constexpr int32_t kNotEntitled = 4;

std::string connectionName(const ConnectionInfoExtended& entry) {
  if (entry.connection != nullptr) return entry.connection->getComponentName().getName().c_str();
  return entry.name.c_str();
}

}  // namespace

void MarketDataSubscriberImpl::processDictOpenRequest(SmartPtr<Message>& msg) {
  auto* request = static_cast<MarketDataSubOpenReqMsg*>(msg.get());
  SmartPtr<HandleInt> handle = request->getHandleInt();
  if (getEntitlementsState() == ENTITLEMENTS_LOGGED_OUT) {
    sendMarketDataDictStatusEvent(handle, kClosing, kCodeNone, deniedText().c_str());
    return;
  }
  ServiceRouter* router = getServiceRouter();
  const auto& sub = static_cast<const MarketDataDictSub&>(handle->getInterestSpec());
  const QMX_Vector<ConnectionInfoExtended*>* list = nullptr;
  switch (sub.getDictInfo().getDictType()) {
    case DataDictInfo::Tickerline:
      if (router != nullptr) list = &router->getTickerlineDictConnections();
      break;
    case DataDictInfo::Lume:
      if (router != nullptr) list = &router->getLumeDictConnections();
      break;
    default:
      log(3, "Invalid Dictionary Type.");
      break;
  }
  if (getSessionInt().isTimedOut()) {
    if (list == nullptr) {
      sendMarketDataDictStatusEvent(handle, kClosing, kCodeNone, kNoConnectionText);
    } else {
      internalProcessMarketDataDict(nullptr, request, list);
    }
    return;
  }
  if (list != nullptr && router->areAllRouteConnectionsUp(*list)) {
    internalProcessMarketDataDict(nullptr, request, list);
    return;
  }
  // Offered again from a timer while the connections come up: the session
  // thread keeps serving every other request meanwhile.
  dictWaiting_->hold(msg);
}

bool MarketDataSubscriberImpl::internalProcessMarketDataDict(
    WatchListItem* item, MarketDataSubOpenReqMsg* msg,
    const QMX_Vector<ConnectionInfoExtended*>* list) {
  QMX_VERIFY((!item && msg) || (item && !msg));
  QMX_VERIFY(!msg || (msg && list));
  if (list == nullptr) list = item->routeList;
  QMX_VERIFY(list);
  ServiceRouter* router = getServiceRouter();
  QMX_VERIFY(router);

  SmartPtr<HandleInt> handle = item != nullptr ? item->handle : msg->getHandleInt();
  std::vector<std::string> skipped;
  Connection* target = nullptr;
  unsigned index = 0;
  long groupChange = 0;
  {
    // The lists belong to the router; the session thread changes them, and
    // the lock keeps a reader on another thread (latency mode) safe too.
    Guard<support::Mutex> g(router->getMutex());
    groupChange = router->getGroupChangeCounter();
    unsigned start = 0;
    if (item != nullptr && item->groupChangeValue == groupChange) start = item->routeIndex + 1;
    for (unsigned i = start; i < list->size(); ++i) {
      const ConnectionInfoExtended* entry = (*list)[i];
      if (entry->connection == nullptr ||
          entry->getConnectionStatus().getState() != ConnectionStatus::Up) {
        skipped.push_back(connectionName(*entry));
        continue;
      }
      target = entry->connection;
      index = i;
      break;
    }
  }
  for (const std::string& name : skipped) {
    sendMarketDataDictStatusEvent(handle, kProblem, kCodeNotObtained,
                                  "Connection " + name + " is not Up, skipping the connection");
  }
  if (target == nullptr) {
    sendMarketDataDictStatusEvent(handle, kClosing, kCodeNotObtained, kTriedAllText);
    if (item != nullptr) watchList_.removeItem(handle.get());  // deletes the item
    return false;
  }
  if (item == nullptr) {
    std::unique_ptr<WatchListItem> fresh(new WatchListItem);
    fresh->handle = handle;
    fresh->routeList = list;
    watchList_.addItem(handle.get(), std::move(fresh));
    // A handle already in the list keeps its item.
    item = watchList_.findItem(handle.get());
  }
  SmartPtr<MarketDataSubOpenReqMsg> request(msg);
  if (request.isNull()) {
    // Each attempt sends an open request of its own.
    request = SmartPtr<MarketDataSubOpenReqMsg>(new MarketDataSubOpenReqMsg);
    request->setHandleInt(handle);
  }
  item->groupChangeValue = groupChange;
  item->routeIndex = index;
  item->connection = target;
  item->confirmedRoute = nullptr;
  request->setConnectionPtr(target);
  request->setConnectionClientPtr(&getSessionInt().getConnectionClient());
  SmartPtr<Message> out(request.get());
  target->put(out);
  return true;
}

void MarketDataSubscriberImpl::sendMarketDataDictStatusEvent(const SmartPtr<HandleInt>& handle,
                                                             int32_t state, int32_t code,
                                                             const std::string& text) {
  if (handle.isNull()) return;
  SmartPtr<MarketDataDictEventImplMsg> event(new MarketDataDictEventImplMsg);
  SmartPtr<HandleInt> h(handle);
  event->setHandleInt(h);
  if (handle->getInterestSpecType() == MarketDataDictSubEnum) {
    event->dictInfo() =
        static_cast<const MarketDataDictSub&>(handle->getInterestSpec()).getDictInfo();
  }
  event->status().setState(static_cast<MarketDataDictStatus::State>(state));
  event->status().setStatusCode(static_cast<MarketDataDictStatus::StatusCode>(code));
  event->status().setStatusText(common::QMX_String(text.c_str()));
  event->setLastEventFromEventStream(state == kClosing);
  if (common::EventQueueInt* queue = handle->getEventQueueInt()) queue->put(event.get());
}

void MarketDataSubscriberImpl::processDictEvent(SmartPtr<Message>& msg) {
  auto* event = static_cast<MarketDataDictEventImplMsg*>(msg.get());
  SmartPtr<HandleInt> handle(event->getHandleInt());
  if (handle.isNull()) return;
  WatchListItem* item = watchList_.findItem(handle.get());
  if (item == nullptr) return;  // closed meanwhile
  common::EventQueueInt* queue = handle->getEventQueueInt();
  if (event->getStatus().getState() == kClosing) {
    // This connection could not deliver: the application hears of it as a
    // problem while the next connection of the list is tried.
    event->status().setState(static_cast<MarketDataDictStatus::State>(kProblem));
    event->setLastEventFromEventStream(false);
    if (queue != nullptr) queue->put(event);
    internalProcessMarketDataDict(item, nullptr, nullptr);
    return;
  }
  const bool last = event->isLastEventFromEventStream();
  if (queue != nullptr) queue->put(event);
  if (last) watchList_.removeItem(handle.get());
}

void MarketDataSubscriberImpl::processDictConfirmation(const SubOpenConfReplyMsg& reply) {
  const SmartPtr<HandleInt>& handle = reply.getHandleInt();
  auto* connection = const_cast<Connection*>(reply.getConnectionPtr());
  WatchListItem* item = watchList_.findItem(handle.get());
  if (item != nullptr && item->connection == connection) {
    // A later close goes to this route.
    item->confirmedRoute = reply.getClosure();
    return;
  }
  // The request was closed meanwhile, or has moved on from the connection
  // that confirmed it: that connection drops the request it still holds.
  if (connection != nullptr) sendDictClose(handle, reply.getClosure(), connection);
}

void MarketDataSubscriberImpl::processDictCloseRequest(SubCloseReqMsg& request) {
  SmartPtr<HandleInt> handle = request.getHandleInt();
  std::unique_ptr<WatchListItem> item = watchList_.removeItem(handle.get());
  if (item != nullptr && item->confirmedRoute != nullptr && item->connection != nullptr) {
    request.setClosure(item->confirmedRoute);
    request.setConnectionPtr(item->connection);
    request.setConnectionClientPtr(&getSessionInt().getConnectionClient());
    SmartPtr<Message> out(&request);
    item->connection->put(out);
  }
  // Also when the request had ended already: the handle is done with.
  deactivateHandle(handle);
}

void MarketDataSubscriberImpl::closeAllDictRequests() {
  // Requests still waiting for their connections end with the others.
  for (auto& held : dictWaiting_->takeAll()) {
    const SmartPtr<HandleInt>& handle = static_cast<MarketDataSubOpenReqMsg&>(*held).getHandleInt();
    if (handle) deactivateHandle(handle);
  }
  while (std::unique_ptr<WatchListItem> item = watchList_.removeFirstItem()) {
    deactivateHandle(item->handle);
  }
}

void MarketDataSubscriberImpl::sendDictClose(const SmartPtr<HandleInt>& handle, void* route,
                                             Connection* connection) {
  SmartPtr<SubCloseReqMsg> close(new SubCloseReqMsg);
  close->setHandleInt(handle);
  close->setClosure(route);
  close->setConnectionPtr(connection);
  close->setConnectionClientPtr(&getSessionInt().getConnectionClient());
  SmartPtr<Message> out(close.get());
  connection->put(out);
}

void MarketDataSubscriberImpl::processClearWatchlist(int controlType) {
  if (controlType != 1) {
    log(3, "Unknown control type");
    return;
  }
  Guard<support::Mutex> serial(serialiser_);
  MarketDataItemStatus closed;
  closed.setState(MarketDataItemStatusValues::Closed);
  closed.setStatusCode(static_cast<MarketDataItemStatus::StatusCode>(kNotEntitled));
  // The clients learn why, as a request refused now would.
  closed.setStatusText(deniedText());
  mgr_->closeAllItemRequests(&closed);
  while (std::unique_ptr<WatchListItem> item = watchList_.removeFirstItem()) {
    sendMarketDataDictStatusEvent(item->handle, kClosing, kCodeNone, kEntitlementsLostText);
    if (item->confirmedRoute != nullptr && item->connection != nullptr) {
      sendDictClose(item->handle, item->confirmedRoute, item->connection);
    }
  }
}

}  // namespace sessionLayer
}  // namespace qmx
