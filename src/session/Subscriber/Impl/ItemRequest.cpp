#include "session/Subscriber/Impl/ItemRequest.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "events/Event/ComplEvent.h"
#include "events/Event/EventQueue.h"
#include "foundation/Plat/KvtTime.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

using common::Buffer;
using common::GeneralExceptionStatus;
using common::QMX_String;
using common::QualityOfService;
using common::QualityOfServiceRequest;
using support::SmartPtr;

namespace {

// A connection of the service other than `from` is up.
bool anotherConnectionUp(const ServiceInfoExtended& service, const Connection* from) {
  for (unsigned i = 0; i < service.connections.size(); ++i) {
    const ConnectionInfoExtended* c = service.connections[i];
    if (c != nullptr && c->connection != from &&
        c->getConnectionStatus().getState() == ConnectionStatusValues::Up)
      return true;
  }
  return false;
}

// A connection of the request's service other than `from` that serves the
// item (it answered with data and has not been lost since, or carries its
// live stream) is up.
bool anotherHolderUp(const ItemServiceRequest& request, const Connection* from) {
  const ServiceInfoExtended* service = request.getServiceInfoExtended();
  if (service == nullptr) return false;
  for (unsigned i = 0; i < service->connections.size(); ++i) {
    const ConnectionInfoExtended* c = service->connections[i];
    if (c == nullptr || c->connection == from ||
        c->getConnectionStatus().getState() != ConnectionStatusValues::Up)
      continue;
    if (request.servedBy(c->connection) ||
        (c->connection == request.streamConnection() && request.hasLiveStream()))
      return true;
  }
  return false;
}

bool sameName(const ServiceInfoExtended* service, const char* name) {
  if (service == nullptr || name == nullptr) return false;
  // A terminated name is read in place: c_str() would return the same text,
  // through a call made once per item event.
  const QMX_String& own = service->getName();
  return std::strcmp(own.isTerminated() ? own.data() : own.c_str(), name) == 0;
}

MarketDataItemStatus makeStatus(int32_t state, int32_t code, const char* text) {
  MarketDataItemStatus status;
  status.setState(static_cast<MarketDataItemStatus::State>(state));
  status.setStatusCode(static_cast<MarketDataItemStatus::StatusCode>(code));
  if (text != nullptr && text[0] != '\0') status.setStatusText(QMX_String(text));
  return status;
}

MarketDataItemEvent::MarketDataMessageType msgType(int32_t type) {
  return static_cast<MarketDataItemEvent::MarketDataMessageType>(type);
}

}  // namespace

// --- Construction ----------------------------------------------------------

ItemRequest* ItemRequest::open(MarketDataSubOpenReqMsg* request, ItemRequestMgr& mgr) {
  if (mgr.itemRequestContext() == nullptr)
    common::throwUsageError(GeneralExceptionStatus::StateNotAllowedNow,
                            "ItemRequest: the item request manager has no subscriber context");
  if (request == nullptr || request->getHandleInt().isNull())
    common::throwUsageError(GeneralExceptionStatus::StateInvalidCall,
                            "ItemRequest: an open request needs the client's handle");
  const common::HandleInt& handle = *request->getHandleInt();
  const MarketDataItemSub* subscription = nullptr;
  if (handle.getInterestSpecType() == MarketDataItemSubEnum)
    subscription = dynamic_cast<const MarketDataItemSub*>(&handle.getInterestSpec());
  if (subscription == nullptr)
    common::throwUsageError(GeneralExceptionStatus::StateInvalidCall,
                            "ItemRequest: the handle of an open request carries no item "
                            "subscription");

  ItemRequest* item = new ItemRequest(request, *subscription, mgr);
  auto* first = new ItemServiceRequest(*item);
  if (const ServiceInfoExtended* service = item->findSuitableQoS()) {
    // The client's own open request goes to the connections of the service.
    item->startRecovering(first, service, request);
    return item;
  }
  if (item->selector_.giveUp()) {
    delete first;
    item->closeWith(StateClosed, CodeNoService, item->selector_.refusalText().c_str(), true);
    return nullptr;
  }
  item->makeWaiting(first);
  return item;
}

ItemRequest::ItemRequest(MarketDataSubOpenReqMsg* request, const MarketDataItemSub& subscription,
                         ItemRequestMgr& mgr)
    : mgr_(mgr),
      handle_(request->getHandleInt()),
      subscription_(&subscription),
      requestedService_(request->getServiceName()),
      itemName_(request->getItemName()),
      sector_(request->getSector()),
      selector_(request->getServiceName()) {
  selector_.qosRequest() = subscription.getRequestedQualityOfService();
  selector_.setItemName(itemName_);
  mgr_.addItemRequest(this);
  applyAdminQoS(selector_.qosRequest(), context().adminQoS());
}

ItemRequest::~ItemRequest() = default;

ItemRequestContext& ItemRequest::context() const { return *mgr_.itemRequestContext(); }

ConnectionClient* ItemRequest::connectionClient() const { return &mgr_.connectionClient(); }

bool ItemRequest::isSnapshotSubscription() const { return subscription().isSnapshotReq(); }

bool ItemRequest::isValidConnectionType(Connection::ConnectionType type) const {
  return context().isValidConnectionType(type);
}

KVTEventNotifier* ItemRequest::timerNotifier() const { return mgr_.timerNotifier(); }

ItemServiceRequest* ItemRequest::recoveringRequest(const char* serviceName) const {
  for (unsigned i = 0; i < recovering_.size(); ++i)
    if (sameName(recovering_[i]->getServiceInfoExtended(), serviceName)) return recovering_[i];
  return nullptr;
}

// --- Selection and entitlement checks --------------------------------------

const ServiceInfoExtended* ItemRequest::findSuitableQoS() {
  ItemRequestContext& ctx = context();
  std::vector<const ServiceInfoExtended*> recovering;
  recovering.reserve(recovering_.size());
  for (unsigned i = 0; i < recovering_.size(); ++i)
    recovering.push_back(recovering_[i]->getServiceInfoExtended());

  ItemServiceSelector::Inputs in;
  in.findGroup = [&ctx](const QMX_String& name) { return ctx.getMDRoute(name); };
  in.groupChangeCounter = ctx.groupChangeCounter();
  if (watched_ != nullptr) {
    in.watched = watched_->getServiceInfoExtended();
    in.watchedStale = watched_->getState() == ItemServiceRequest::WatchedStale;
    in.watchedHolds = in.watchedStale && !lossHoldOver_;
  }
  in.held = imageReceived_;
  in.recovering = recovering.data();
  in.recoveringCount = static_cast<unsigned>(recovering.size());
  in.recoveryLimit = mgr_.recoveryQueueUpperLimit();
  in.managerRecoveringCount = mgr_.recoveringCount();
  in.checkSbe = [this](const ServiceInfoExtended& s, int usage) { return verifySBE(s, usage); };
  in.logAllDenied = ctx.entitlementSwitches().logAllDenied;
  in.refusedService = [this](const ServiceInfoExtended& s, QMX_String* text) {
    return serviceRefused(s, text);
  };
  return selector_.findSuitableQoS(in);
}

bool ItemRequest::serviceRefused(const ServiceInfoExtended& service, QMX_String* text) const {
  // Refused when every connection of the service is of a type the
  // subscriber does not send to (the snapshot concentrator while content
  // checks are on).
  ItemRequestContext& ctx = context();
  bool refused = false;
  for (unsigned i = 0; i < service.connections.size(); ++i) {
    const ConnectionInfoExtended* c = service.connections[i];
    if (c == nullptr || c->connection == nullptr) continue;
    const Connection::ConnectionType type = c->connection->getConnectionType();
    if (ctx.isValidConnectionType(type)) return false;
    if (!refused) *text = ctx.connectionTypeRefusalText(type);
    refused = true;
  }
  return refused;
}

bool ItemRequest::closeIfRefused() {
  if (watched_ != nullptr || recovering_.size() != 0) return true;
  const ServiceGroupInfo* group =
      selector_.group() != nullptr ? selector_.group() : context().getMDRoute(requestedService_);
  if (group == nullptr || group->members.size() == 0) return true;
  QMX_String text;
  for (unsigned i = 0; i < group->members.size(); ++i) {
    const ServiceInfoExtended* member = group->members[i];
    if (member == nullptr || !serviceRefused(*member, &text)) return true;
  }
  closeWith(StateClosed, CodeNoService, text.c_str(), true);
  return false;
}

bool ItemRequest::verifySBE(const ServiceInfoExtended& service, int usage) {
  QMX_String text;
  return context().checkEntitlements(service, itemName_, text, true, usage, nullptr, 0, false,
                                     false);
}

bool ItemRequest::verifyCBE(const ServiceInfoExtended& service, const unsigned char* lock,
                            int lockLength, bool lockFlag, int usage, QMX_String* text,
                            bool newsUpdate) {
  QMX_String local;
  return context().checkEntitlements(service, itemName_, text != nullptr ? *text : local, false,
                                     usage, lock, lockLength, lockFlag, newsUpdate);
}

bool ItemRequest::verifyEntitlements(const ServiceInfoExtended& service, const Buffer& lock,
                                     QMX_String* text) {
  ItemRequestContext& ctx = context();
  const ItemEntitlementSwitches& sw = ctx.entitlementSwitches();
  const int usage = sw.logAllDenied ? 2 : 0;
  QMX_String local;
  QMX_String& out = text != nullptr ? *text : local;
  if (sw.cbe && !ctx.checkEntitlements(service, itemName_, out, false, usage, lock.getData(),
                                       lock.getSize(), false, false)) {
    selector_.noteFailure(ItemServiceSelector::CbeFailure, service.getName(), itemName_, &lock);
    return false;
  }
  if (sw.sbe &&
      !ctx.checkEntitlements(service, itemName_, out, true, usage, nullptr, 0, false, false)) {
    selector_.noteFailure(ItemServiceSelector::SbeFailure, service.getName(), itemName_);
    return false;
  }
  selector_.clearFailure();
  return true;
}

const QMX_String& ItemRequest::generateSubject(const QMX_String& item, QMX_String* subject) const {
  const char* sector = !sector_.empty()         ? sector_.c_str()
                       : !statusSector_.empty() ? statusSector_.c_str()
                                                : "ANY";
  *subject =
      DOVLume3Helper::makeSubject(requestedService_.c_str(), item.c_str(), sector, "NaE", true);
  return *subject;
}

const QMX_String& ItemRequest::ensureSubject() {
  if (subject_.empty()) generateSubject(itemName_, &subject_);
  return subject_;
}

// --- Moving requests between roles -----------------------------------------

void ItemRequest::startRecovering(ItemServiceRequest* request, const ServiceInfoExtended* service,
                                  MarketDataSubOpenReqMsg* open) {
  // The selection never offers a service that already recovers.
  QMX_VERIFY(recoveringRequest(service->getName().c_str()) == nullptr);
  // A request that was watched may still run its member's loss time-out:
  // the recovery time-out takes its place.
  if (request->getState() == ItemServiceRequest::Watched ||
      request->getState() == ItemServiceRequest::WatchedStale)
    request->timer().deactivate();
  request->setServiceInfoExtended(const_cast<ServiceInfoExtended*>(service));
  request->setState(ItemServiceRequest::Recovering);
  if (selector_.chosenByOrder()) aheadByOrder_ = request;
  mgr_.addRecoveringItemServiceRequest(request);
  recovering_.push_back(request);
  request->subscribe(open);
}

void ItemRequest::makeWaiting(ItemServiceRequest* request) {
  request->clearService();
  request->setState(ItemServiceRequest::Waiting);
  waiting_ = request;
  // The wait ends waitTimeout after the item first waited: a service that
  // comes up, takes the request and goes down again before any image
  // arrives does not start the wait afresh, so an item never answered ends
  // with its time-out status however often its connection cycles.
  const long waitTimeout = mgr_.waitTimeout();
  if (waitTimeout <= 0) {
    mgr_.addWaitingItemServiceRequest(request);
    return;
  }
  const int64_t now = kvt_gettime_milli();
  if (waitEndsMs_ < 0) waitEndsMs_ = now + waitTimeout;
  // A time-out the request still runs from an earlier role would stand in
  // for the wait's end: the wait's own end replaces it.
  request->timer().deactivate();
  mgr_.addWaitingItemServiceRequest(request, static_cast<long>(waitEndsMs_ - now));
}

bool ItemRequest::waitOverdue() const {
  return waitEndsMs_ >= 0 && mgr_.waitTimeout() > 0 && kvt_gettime_milli() >= waitEndsMs_;
}

void ItemRequest::removeRecovering(ItemServiceRequest* request) {
  if (request == aheadByOrder_) aheadByOrder_ = nullptr;
  mgr_.removeRecoveringItemServiceRequest(request);
  recovering_.removeValue(request);
}

void ItemRequest::destroyRequest(ItemServiceRequest* request) {
  mgr_.retireItemServiceRequest(request);
}

void ItemRequest::closeWith(int32_t state, int32_t code, const char* text, bool completion) {
  const MarketDataItemStatus status = makeStatus(state, code, text);
  close(false, &status, nullptr, completion);
}

bool ItemRequest::recoverItem() {
  const ServiceInfoExtended* service = findSuitableQoS();
  if (service == nullptr) {
    // Giving up ends only an item nothing serves: one still watched keeps
    // its stream.
    if (!selector_.giveUp() || watched_ != nullptr) return true;
    closeWith(StateClosed, CodeNoService, selector_.refusalText().c_str(), true);
    return false;
  }
  ItemServiceRequest* request = waiting_;
  if (request != nullptr) {
    mgr_.removeWaitingItemServiceRequest(request);
    waiting_ = nullptr;
  } else {
    request = new ItemServiceRequest(*this);
  }
  startRecovering(request, service, nullptr);
  return true;
}

bool ItemRequest::rerequestItem(ItemServiceRequest* reuse, bool waitingAllowed) {
  if (const ServiceInfoExtended* service = findSuitableQoS()) {
    ItemServiceRequest* request = reuse;
    if (request != nullptr)
      request->clearService();
    else
      request = new ItemServiceRequest(*this);
    startRecovering(request, service, nullptr);
    return true;
  }
  if (selector_.giveUp() && watched_ == nullptr) {
    destroyRequest(reuse);
    if (selector_.retryLater())
      closeWith(StateClosedRecover, CodeNoService, kRetryLaterText, true);
    else
      closeWith(StateClosed, CodeNoService, selector_.refusalText().c_str(), true);
    return false;
  }
  if (waitingAllowed && recovering_.size() == 0 && waiting_ == nullptr) {
    makeWaiting(reuse != nullptr ? reuse : new ItemServiceRequest(*this));
    // The wait ran out while the item was with a service that has gone
    // again: its end comes now, not after another round.
    if (waitOverdue()) return endWait();
  } else {
    destroyRequest(reuse);
  }
  return true;
}

// --- Service and entitlement changes ---------------------------------------

void ItemRequest::processServiceUp(const ServiceInfo& service) {
  const char* name = service.getName().c_str();
  selector_.removeDisabledService(DisabledService::RecoveryTimedOut, service.getName());
  // A request of the service that has no live stream (asked of a connection
  // that never answered, or whose connection was lost) is asked of the
  // connections that came up since, whether or not the service went Down
  // meanwhile: another connection may have kept it Up all along.
  ItemServiceRequest* on = watched_ != nullptr && sameName(watched_->getServiceInfoExtended(), name)
                               ? watched_
                               : recoveringRequest(name);
  if (on != nullptr && !on->hasLiveStream()) on->askConnectionsUpSince();
  if (recoveringRequest(name) == nullptr) recoverItem();
}

void ItemRequest::processServiceDown(ItemServiceRequest& /*request*/, const ServiceInfo& service,
                                     bool reconnect) {
  const char* name = service.getName().c_str();
  const bool waitingAllowed = watched_ == nullptr;
  ItemServiceRequest* reuse = nullptr;
  if (watched_ != nullptr && sameName(watched_->getServiceInfoExtended(), name)) {
    if (reconnect) {
      // The member serving the item is lost: it holds the item for
      // recoveryTimeout from this loss (a member at least as good may take
      // it meanwhile); then any other member may (memberLossTimedOut). A
      // further report of the same loss changes nothing; a loss after the
      // member came back within its hold, its image still on the way,
      // starts a hold of its own. A single service keeps its claim.
      const bool backInHold = watched_->getState() == ItemServiceRequest::WatchedStale &&
                              !lossHoldOver_ && !watched_->timer().isActive();
      if (watched_->getState() == ItemServiceRequest::Watched || backInHold) {
        watched_->setState(ItemServiceRequest::WatchedStale);
        lossHoldOver_ = false;
        if (selector_.choosesAmongMembers() && mgr_.recoveryTimeout() > 0) {
          watched_->timer().setIntervalMs(static_cast<int32_t>(mgr_.recoveryTimeout()));
          watched_->timer().activate();
        }
      }
    } else {
      // The connection will not come back: the stream is given up, not
      // closed, and the item looks for another service.
      mgr_.removeWatchedItemServiceRequest(watched_);
      reuse = watched_;
      watched_ = nullptr;
    }
  }
  if (ItemServiceRequest* recovering = recoveringRequest(name)) {
    destroyRequest(reuse);
    removeRecovering(recovering);
    recovering->unsubscribe(nullptr);
    reuse = recovering;
  }
  rerequestItem(reuse, waitingAllowed);
}

void ItemRequest::processProfileChange() {
  selector_.removeDisabledServices(DisabledService::SbeDenied);
  selector_.removeDisabledServices(DisabledService::CbeDenied);

  QMX_String text;
  ItemServiceRequest* reuse = nullptr;
  bool watchedFailed = false;
  bool anyFailed = false;
  // An item that only waits for a service has nothing checked yet: it looks
  // for a service again (checking each one it may take) and, while none
  // can take it, goes on waiting.
  const bool onlyWaiting = watched_ == nullptr && recovering_.size() == 0 && waiting_ != nullptr;
  if (watched_ != nullptr) {
    const ServiceInfoExtended* service = watched_->getServiceInfoExtended();
    if (!verifyEntitlements(*service, watched_->permissionData(), &text)) {
      mgr_.removeWatchedItemServiceRequest(watched_);
      watched_->unsubscribe(nullptr);
      reuse = watched_;
      watched_ = nullptr;
      selector_.addDisabledService(DisabledService::CbeDenied, service->getName().c_str());
      watchedFailed = anyFailed = true;
    }
  }
  for (unsigned i = recovering_.size(); i-- > 0;) {
    ItemServiceRequest* request = recovering_[i];
    const ServiceInfoExtended* service = request->getServiceInfoExtended();
    if (verifyEntitlements(*service, request->permissionData(), text.empty() ? &text : nullptr))
      continue;
    request->unsubscribe(nullptr);
    removeRecovering(request);
    if (reuse == nullptr)
      reuse = request;
    else
      destroyRequest(request);
    selector_.addDisabledService(DisabledService::CbeDenied, service->getName().c_str());
    anyFailed = true;
  }
  if (waiting_ != nullptr) {
    mgr_.removeWaitingItemServiceRequest(waiting_);
    if (reuse == nullptr)
      reuse = waiting_;
    else
      destroyRequest(waiting_);
    waiting_ = nullptr;
  }
  if (!rerequestItem(reuse, onlyWaiting)) return;

  MarketDataItemStatus status;
  if (watched_ == nullptr && anyFailed)
    status.setStatusCode(static_cast<MarketDataItemStatus::StatusCode>(CodeNotEntitled));
  status.setStatusText(text.empty() ? QMX_String(kProfileChangedText) : text);
  if (watched_ != nullptr || recovering_.size() != 0 || waiting_ != nullptr) {
    status.setState(
        static_cast<MarketDataItemStatus::State>(watchedFailed ? StateStale : StateNoChange));
    sendMarketDataItemEvent(status);
  } else {
    status.setState(static_cast<MarketDataItemStatus::State>(StateClosed));
    close(false, &status, nullptr, false);
  }
}

void ItemRequest::processTimeout(ItemServiceRequest& request) {
  if (&request == watched_) {
    memberLossTimedOut();
    return;
  }
  if (&request != waiting_) {
    // A recovering request's time-out. When adapter threads hand events
    // over directly, a firing may have been on its way while the request
    // moved on (to Watched, say): such a firing finds the request in another
    // role and changes nothing.
    const ServiceInfoExtended* service = request.getServiceInfoExtended();
    if (request.getState() != ItemServiceRequest::Recovering || service == nullptr ||
        recoveringRequest(service->getName().c_str()) != &request)
      return;
    // The item's data is stale, or a connection of the service still holds
    // the request (it waits in a queue behind others, or its answer is on
    // its way): the service is not lost. Give it more time, and look at the
    // request again when the time-out passes next, so it never stays
    // recovering (and counted against the limit) without a timer. A
    // connection that holds it answers it or reports itself Down. A stale
    // told before the item's first image (a concentrator lost while it owed
    // the answer) leaves the client no data to keep: it holds nothing back.
    if ((stale_ && imageReceived_) || request.heldByConnection()) {
      if (mgr_.recoveryTimeout() > 0) {
        request.timer().setIntervalMs(static_cast<int32_t>(mgr_.recoveryTimeout()));
        request.timer().activate();
      }
      return;
    }
    removeRecovering(&request);
    request.unsubscribe(nullptr);
    selector_.addDisabledService(DisabledService::RecoveryTimedOut, service->getName().c_str());
    if (recovering_.size() == 0)
      makeWaiting(&request);
    else
      destroyRequest(&request);
    return;
  }
  endWait();
}

void ItemRequest::memberLossTimedOut() {
  // Back with data meanwhile: nothing to do.
  if (watched_->getState() != ItemServiceRequest::WatchedStale) return;
  // Back up, its image on the way: the member came back within its hold
  // and keeps the item. Lost again before the image, it holds the item
  // anew from that loss (processServiceDown).
  const ServiceInfoExtended* lost = watched_->getServiceInfoExtended();
  if (lost != nullptr && lost->getStatus().getState() == MarketDataSvcStatusValues::Up) return;
  // The lost member's hold ends: the best member up, of any quality, is
  // asked. The stale stream stays the item's until another member's image
  // replaces it, or its own member's data comes back first; when no member
  // can take it now, the next member to come up is asked.
  lossHoldOver_ = true;
  recoverItem();
}

bool ItemRequest::endWait() {
  // The waiting request's time-out: one more look for a service, then the
  // item ends.
  if (!recoverItem()) return false;
  if (waiting_ == nullptr) return true;
  if (watched_ != nullptr) {
    // The waiting request stood for a better service than the watched one
    // (its recovery had timed out). The client still gets its data: only
    // that look ends here, the item stays open.
    mgr_.removeWaitingItemServiceRequest(waiting_);
    destroyRequest(waiting_);
    waiting_ = nullptr;
    return true;
  }
  bool recoverable = false;
  const common::QMX_Vector<DisabledService>& disabled = selector_.disabledServices();
  for (unsigned i = 0; i < disabled.size(); ++i)
    if (disabled[i].reason == DisabledService::ClosedRecoverable ||
        disabled[i].reason == DisabledService::RecoveryTimedOut)
      recoverable = true;
  closeWith(recoverable ? StateClosedRecover : StateClosed, CodeNoService, kTimeoutText, true);
  return false;
}

void ItemRequest::processConfirmation(MarketDataSubOpenConfReplyMsg* reply) {
  const char* name = reply->getServiceName().c_str();
  const Connection* from = reply->getConnectionPtr();
  // The watched request takes one when its stream moved to another
  // connection of its service.
  ItemServiceRequest* request = watched_ != nullptr &&
                                        sameName(watched_->getServiceInfoExtended(), name) &&
                                        watched_->streamConnection() != nullptr
                                    ? watched_
                                    : recoveringRequest(name);
  if (request == nullptr || !request->takesConfirmationFrom(from)) {
    // Nobody asked that connection for this stream (any more): it is closed
    // with its own token.
    mgr_.unsubscribeFromConfReply(*reply, nullptr);
    return;
  }
  // A second confirmation from one connection: the older stream is closed.
  if (request->getAdapterToken() != nullptr &&
      (request->getTokenConnection() == from || request->getTokenConnection() == nullptr))
    mgr_.unsubscribeFromConfReply(*reply, request->getAdapterToken());
  request->setAdapterToken(reply->getClosure(), from);
}

// --- Item events from the adapters -----------------------------------------

void ItemRequest::processItemEvent(MarketDataItemEventImplMsg* event) {
  const bool closedOnArrival = event->isLastEventFromEventStream();
  const char* service = event->getServiceNameRaw();
  ItemServiceRequest* request = nullptr;
  ItemServiceRequest* recoveringMatch = nullptr;
  if (watched_ != nullptr && sameName(watched_->getServiceInfoExtended(), service)) {
    request = watched_;
  } else {
    recoveringMatch = recoveringRequest(service);
    request = recoveringMatch;
  }
  if (request == nullptr) return;
  const Connection* from = event->getConnectionPtr();
  // One stream per item: what a streaming connection sends for a stream
  // the request has left (or that came back with its connection) never
  // reaches the client.
  const int32_t state = event->getStatus().getState();
  const bool endsStream = closedOnArrival || state == StateClosed || state == StateClosedRecover ||
                          event->getMarketDataMsgType() == MsgRename;
  if (!request->carriesEventsFrom(from, endsStream)) return;

  const int32_t type = event->getMarketDataMsgType();
  // A connection that holds the item (a concentrator) refreshes it after
  // each outage of its own.
  const bool holderRefresh = type == MsgReImage && request->heldBy(from);
  if ((type == MsgImage || type == MsgReImage || type == MsgUpdate) && state != StateClosed &&
      state != StateClosedRecover)
    request->noteDataFrom(from);
  // An item asked of several connections (concentrators that may not all
  // hold it) ends on the first image, or on a closing answer only once
  // every connection asked has closed it: until then a closing answer
  // leaves the item to the others and the client does not see it. Before
  // the last one ends an item that has had no answer yet, a connection of
  // the service that came up since the item was asked is asked as well.
  if ((state == StateClosed || state == StateClosedRecover) &&
      event->getMarketDataMsgType() != MsgRename && request->waitsOn(from)) {
    if (request->closedBy(from)) return;
    if (request->getState() == ItemServiceRequest::Recovering && request->askConnectionsUpSince())
      return;
  }
  if (event->getMarketDataMsgType() == MsgRename) {
    processRename(event, recoveringMatch);
  } else if (state == StateClosed || state == StateClosedRecover) {
    statusSector_ = event->getSectorRaw();
    // False: not delivered, and the item may be gone.
    if (!processClosedStatus(event, request, recoveringMatch)) return;
  } else {
    if (type == MsgImage || type == MsgReImage || type == MsgUpdate) {
      const ItemEntitlementSwitches& sw = context().entitlementSwitches();
      const bool image = type != MsgUpdate;
      const bool checkImage = image && (sw.sbeSubscriptions || sw.cbe ||
                                        event->getAuthorizationLockBuffer().getSize() > 0 ||
                                        event->getPermissionData().size() > 0);
      if ((type == MsgUpdate && sw.newsCbe) || checkImage) {
        const char* news = request->getServiceInfoExtended()->getNewsItemName().c_str();
        const char* item = event->getItemNameRaw();
        const bool newsItem = item != nullptr && std::strstr(news, item) != nullptr;
        int usage = -1;
        if (newsItem)
          usage = 0;
        else if (image)
          usage = sw.logAllDenied ? 1 : 3;
        if (usage >= 0 && !processVOSK_Lock(event, request, recoveringMatch, usage)) return;
      }
    }
    // A refusal has turned the event into a status.
    switch (event->getMarketDataMsgType()) {
      case MsgImage:
        // An image dropped here (the client has one, and has not been told
        // stale since) leaves the item as it was: a stale told meanwhile is
        // ended only by an image that reaches the client.
        if (!processImage(event, request, recoveringMatch)) return;
        stale_ = false;
        break;
      case MsgReImage:
      case MsgUpdate:
        // After an outage they shared, every holder refreshes the item: the
        // first refresh ends its staleness, and the others bring the client
        // nothing it lacks. It gets one image, as it got one first answer.
        if (holderRefresh && !stale_) return;
        stale_ = false;
        if (request != watched_ || recoveringMatch != nullptr) {
          // Data of a member only asked never reaches the client; the end
          // of its stream does when no member serves the item.
          if (!closedOnArrival || endsAskedStream(recoveringMatch)) return;
          break;
        }
        processUpdate();
        break;
      case MsgStatus:
        // Only the member that serves the item speaks of it to the client.
        // A member that was only asked (no image from it yet) and is lost
        // tells its stale to a client whose data comes from elsewhere, or
        // from no member yet: in a group the client would hear an outage of
        // a stream it never had, then ok before data that never stopped.
        // The loss of such a member is the item's to handle as a service
        // change, without a word to the client. (A refused image made into
        // a status here speaks for the item itself.) A status that ends the
        // member's stream is its answer, never held back: see
        // endsAskedStream.
        if (type == MsgStatus && recoveringMatch != nullptr &&
            (watched_ != nullptr || selector_.choosesAmongMembers()) &&
            (!closedOnArrival || endsAskedStream(recoveringMatch)))
          return;
        // Likewise one connection of a service that several carry: lost
        // while it owed the item its first answer, its stale says nothing
        // while another connection of the service is up and the item waits
        // on it too. A service alone tells it.
        if (type == MsgStatus && recoveringMatch != nullptr && !closedOnArrival &&
            state == StateStale && anotherConnectionUp(*request->getServiceInfoExtended(), from))
          return;
        // And a connection lost while it owed an answer to an item, or
        // lost while it held it, beside another connection of the service
        // that serves the item and is up: the client's data is that one's
        // too, and nothing of it stopped. A holder lost serves the item
        // again only with its next data, so the loss of the last one that
        // serves it is told, and ended by the first image after it.
        if (type == MsgStatus && request == watched_ && !closedOnArrival && state == StateStale &&
            request->waitsOn(from) && from != request->streamConnection()) {
          request->noteHolderLost(from);
          if (anotherHolderUp(*request, from)) return;
        }
        statusSector_ = event->getSectorRaw();
        if (event->getStatus().getState() == StateStale) stale_ = true;
        break;
      default:
        stale_ = false;
        if (watched_ != nullptr && recoveringMatch != nullptr) {
          if (closedOnArrival) endsAskedStream(recoveringMatch);
          return;
        }
        break;
    }
  }

  populateMarketDataItemEventImplMsg(event, false);
  putOnQueue(event);
  // A stream the service closed is not closed again, but the others still
  // open for the item are; one the item itself ended (an entitlement
  // refusal) is closed with them.
  if (event->isLastEventFromEventStream()) {
    if (closedOnArrival) closeStreamsLeft(request);
    close(!closedOnArrival, nullptr, nullptr, false);
  }
}

bool ItemRequest::endsAskedStream(ItemServiceRequest* request) {
  // The stream of a member only asked for the item has ended (its event is
  // the stream's last) with something other than an image: that is the
  // member's answer, as a closing status would be. While another member
  // serves the item the client keeps its data and the member is not asked
  // again (as after its "try again" close); with none serving, the event
  // is the item's answer and ends it, as it ends an item of a service
  // alone.
  if (watched_ == nullptr) return false;
  selector_.addDisabledService(DisabledService::ClosedRecoverable,
                               request->getServiceInfoExtended()->getName().c_str());
  removeRecovering(request);
  destroyRequest(request);
  return true;
}

bool ItemRequest::processImage(MarketDataItemEventImplMsg* event, ItemServiceRequest* request,
                               ItemServiceRequest* /*recoveringMatch*/) {
  if (request == watched_) {
    // The client already has the image of a live stream and has not been
    // told stale since. Told stale (a concentrator that served it was
    // lost), the first image from any connection of the service ends the
    // outage: another concentrator's first answer, slower than the loss,
    // or the lost one's once back.
    if (watched_->getState() == ItemServiceRequest::WatchedStale)
      watchedLiveAgain();
    else if (!stale_)
      return false;
  } else {
    const QualityOfService& offered = request->getServiceInfoExtended()->getQualityOfService();
    const QualityOfService& serving =
        watched_ != nullptr ? watched_->getServiceInfoExtended()->getQualityOfService() : offered;
    if (watched_ != nullptr && watched_->getState() == ItemServiceRequest::Watched &&
        !(offered > serving) && !(request == aheadByOrder_ && offered == serving)) {
      // The service's quality of service changed while it recovered and it
      // is no longer better than the live watched one: keep the watched
      // service and give the other up.
      removeRecovering(request);
      request->unsubscribe(nullptr);
      destroyRequest(request);
      return false;
    }
    removeRecovering(request);
    request->setState(ItemServiceRequest::Watched);
    if (watched_ != nullptr) {
      if (offered != watched_->getServiceInfoExtended()->getQualityOfService())
        event->getStatusRef().setStatusCode(
            static_cast<MarketDataItemStatus::StatusCode>(CodeQoSChanged));
      mgr_.removeWatchedItemServiceRequest(watched_);
      watched_->unsubscribe(nullptr);
      destroyRequest(watched_);
    }
    watched_ = request;
    mgr_.addWatchedItemServiceRequest(request);
    dropExcessiveRecoveringRequests();

    if (!imageReceived_) selector_.noteFirstImage(offered);
  }
  if (imageReceived_)
    event->setMarketDataMsgType(msgType(MsgReImage));
  else
    imageReceived_ = true;
  // Answered: a later wait is a new one.
  waitEndsMs_ = -1;
  sector_ = event->getSectorRaw() != nullptr ? event->getSectorRaw() : "";
  subject_.clear();
  return true;
}

void ItemRequest::processUpdate() {
  if (watched_->getState() != ItemServiceRequest::WatchedStale) return;
  watchedLiveAgain();
}

void ItemRequest::watchedLiveAgain() {
  watched_->setState(ItemServiceRequest::Watched);
  watched_->timer().deactivate();
  dropExcessiveRecoveringRequests();
}

void ItemRequest::dropExcessiveRecoveringRequests() {
  const QualityOfService& watched = watched_->getServiceInfoExtended()->getQualityOfService();
  for (unsigned i = recovering_.size(); i-- > 0;) {
    ItemServiceRequest* request = recovering_[i];
    if (!(watched > request->getServiceInfoExtended()->getQualityOfService())) continue;
    request->unsubscribe(nullptr);
    removeRecovering(request);
    destroyRequest(request);
  }
}

bool ItemRequest::processClosedStatus(MarketDataItemEventImplMsg* event,
                                      ItemServiceRequest* request,
                                      ItemServiceRequest* recoveringMatch) {
  const int32_t state = event->getStatus().getState();
  const int32_t code = event->getStatus().getStatusCode();
  int reason = DisabledService::ClosedRecoverable;
  if (state == StateClosed)
    reason = code == CodeNotEntitled ? DisabledService::ClosedNotEntitled : DisabledService::Closed;
  selector_.addDisabledService(reason, request->getServiceInfoExtended()->getName().c_str());
  return processClosedStateChange(event, request, recoveringMatch, false);
}

bool ItemRequest::processClosedStateChange(MarketDataItemEventImplMsg* event,
                                           ItemServiceRequest* request,
                                           ItemServiceRequest* /*recoveringMatch*/,
                                           bool sendClose) {
  if (request == watched_) {
    mgr_.removeWatchedItemServiceRequest(request);
    if (sendClose) request->unsubscribe(nullptr);
    watched_ = nullptr;
  } else {
    removeRecovering(request);
    if (sendClose) request->unsubscribe(nullptr);
    if (watched_ != nullptr) {
      // The client keeps its data from the watched service.
      destroyRequest(request);
      return false;
    }
  }

  const ServiceGroupInfo* group = selector_.group();
  if (group != nullptr && group->singleService) {
    destroyRequest(request);
    return true;
  }
  const int32_t state = event->getStatus().getState();
  const int32_t code = event->getStatus().getStatusCode();
  const bool closing = state == StateClosed || state == StateClosedRecover;
  if (!(group != nullptr && group->members.size() == 1 && closing) &&
      (state != StateClosed || code == CodeNotEntitled)) {
    if (!rerequestItem(request, true)) return false;
    // The item goes on on another service.
    event->getStatusRef().setState(
        static_cast<MarketDataItemStatus::State>(imageReceived_ ? StateStale : StateNoChange));
    event->setLastEventFromEventStream(false);
    return true;
  }
  closeStreamsLeft(nullptr);
  destroyRequest(request);
  closeWith(state, code, event->getStatusTextRaw(), true);
  return false;
}

void ItemRequest::closeStreamsLeft(const ItemServiceRequest* except) {
  // A confirmation still to come names a stream of an item that is gone:
  // the manager closes it as it arrives.
  if (watched_ != nullptr && watched_ != except) watched_->unsubscribe(nullptr);
  for (unsigned i = 0; i < recovering_.size(); ++i)
    if (recovering_[i] != except) recovering_[i]->unsubscribe(nullptr);
}

bool ItemRequest::processVOSK_Lock(MarketDataItemEventImplMsg* event, ItemServiceRequest* request,
                                   ItemServiceRequest* recoveringMatch, int usage) {
  ItemRequestContext& ctx = context();
  const ItemEntitlementSwitches& sw = ctx.entitlementSwitches();
  const ServiceInfoExtended& service = *request->getServiceInfoExtended();
  const bool ready = event->getAuthorizationLockFirstFlag();
  const bool secondFlag = event->getAuthorizationLockSecondFlag();
  Buffer lock;
  if (ready)
    lock = event->getAuthorizationLockBuffer();
  else
    ctx.convertPermissionStructureToAccessLock(event->getPermissionData(), &lock);

  const bool newsUpdate =
      event->getMarketDataMsgType() == MsgUpdate && sw.newsCbe && !sw.newsCbeLog;
  QMX_String text;
  if (verifyCBE(service, lock.getData(), lock.getSize(), secondFlag, usage, &text, newsUpdate)) {
    selector_.clearFailure();
    if (ready || lock.getSize() > 0) {
      request->permissionData() = lock;
      sendPermissionDataEvent(lock.getData(), lock.getSize());
    }
    return true;
  }
  if (secondFlag) return false;

  // The refused data event becomes the item's closing status.
  if (text.length() > static_cast<uint32_t>(event->getStatusCapacity()) &&
      !ensureRoom(event, 0, 0, 0, text.length()))
    return false;
  event->setData(nullptr, 0);
  event->setMarketDataMsgType(msgType(MsgStatus));
  event->setStatusTextRaw(text.c_str());
  event->getStatusRef().setStatusCode(
      static_cast<MarketDataItemStatus::StatusCode>(CodeNotEntitled));
  event->getStatusRef().setState(static_cast<MarketDataItemStatus::State>(StateClosed));
  event->setLastEventFromEventStream(true);
  selector_.noteFailure(ItemServiceSelector::CbeFailure, service.getName(), itemName_, &lock);
  selector_.addDisabledService(DisabledService::CbeDenied, service.getName().c_str());
  return processClosedStateChange(event, request, recoveringMatch, true);
}

void ItemRequest::processRename(MarketDataItemEventImplMsg* event,
                                ItemServiceRequest* recoveringMatch) {
  const bool recall = mgr_.renameRecall();
  if (recall) {
    event->getStatusRef().setState(static_cast<MarketDataItemStatus::State>(StateNoChange));
    event->setLastEventFromEventStream(false);
  } else {
    event->getStatusRef().setState(static_cast<MarketDataItemStatus::State>(StateClosed));
  }
  const QMX_String& subject = ensureSubject();
  if (ensureRoom(event, subject.length(), 0, 0, 0)) event->setSubjectRaw(subject.c_str());
  const QMX_String newItem = event->getNewItemName();
  QMX_String newSubject;
  event->setNewSubject(generateSubject(newItem, &newSubject));
  if (!recall) return;
  itemName_ = newItem;
  selector_.setItemName(itemName_);
  subject_.clear();
  if (recoveringMatch != nullptr) recoveringMatch->subscribe(nullptr);
}

// --- Events to the client --------------------------------------------------

bool ItemRequest::ensureRoom(MarketDataItemEventImplMsg* event, uint32_t subject, uint32_t service,
                             uint32_t item, uint32_t status) {
  auto fits = [](uint32_t want, int have) { return want <= static_cast<uint32_t>(have); };
  if (fits(subject, event->getSubjectCapacity()) && fits(service, event->getServiceCapacity()) &&
      fits(item, event->getItemCapacity()) && fits(status, event->getStatusCapacity()))
    return true;
  // Laying the block out again clears every text in it: keep copies and
  // put them back.
  const std::string oldSubject = event->getSubjectRaw() ? event->getSubjectRaw() : "";
  const std::string oldService = event->getServiceNameRaw() ? event->getServiceNameRaw() : "";
  const std::string oldItem = event->getItemNameRaw() ? event->getItemNameRaw() : "";
  const std::string oldSector = event->getSectorRaw() ? event->getSectorRaw() : "";
  const std::string oldStatus = event->getStatusTextRaw() ? event->getStatusTextRaw() : "";
  const common::QMX_WString oldWide = event->getStatus().getStatusTextW();
  const Buffer& data = event->getBuffer();
  const std::string oldData = data.getData() != nullptr
                                  ? std::string(reinterpret_cast<const char*>(data.getData()),
                                                static_cast<size_t>(data.getSize()))
                                  : std::string();
  auto atLeast = [](uint32_t want, int have) {
    return static_cast<int>(want > static_cast<uint32_t>(have) ? want
                                                               : static_cast<uint32_t>(have));
  };
  if (event->set(static_cast<int>(oldData.size()), atLeast(subject, event->getSubjectCapacity()),
                 atLeast(service, event->getServiceCapacity()),
                 atLeast(item, event->getItemCapacity()), event->getSectorCapacity(),
                 atLeast(status, event->getStatusCapacity()),
                 static_cast<int>(oldWide.length())) == nullptr)
    return false;
  event->setData(reinterpret_cast<const unsigned char*>(oldData.data()),
                 static_cast<long>(oldData.size()));
  event->setSubjectRaw(oldSubject.c_str());
  event->setServiceNameRaw(oldService.c_str());
  event->setItemNameRaw(oldItem.c_str());
  event->setSectorRaw(oldSector.c_str());
  event->setStatusTextRaw(oldStatus.c_str());
  if (oldWide.length() > 0) event->setStatusTextWRaw(oldWide.c_str());
  return true;
}

void ItemRequest::populateMarketDataItemEventImplMsg(MarketDataItemEventImplMsg* event, bool own) {
  const QMX_String& subject = ensureSubject();
  ensureRoom(event, subject.length(), requestedService_.length(), own ? itemName_.length() : 0, 0);
  if (own) {
    SmartPtr<common::HandleInt> handle(handle_);
    event->setHandleInt(handle);
    event->setItemNameRaw(itemName_.data(), itemName_.length());
  }
  // The lengths are known: the texts are copied without a scan for their end.
  event->setSubjectRaw(subject.data(), subject.length());
  // The client sees the name it asked for, never the chosen service's.
  event->setServiceNameRaw(requestedService_.data(), requestedService_.length());

  QualityOfService qos = event->getQualityOfService();
  if (watched_ != nullptr) {
    const ServiceInfoExtended* service = watched_->getServiceInfoExtended();
    const QualityOfService& offered = service->getQualityOfService();
    if (offered.getTimeliness() != QualityOfService::unspecifiedTimeliness)
      qos.setTimeliness(offered.getTimeliness());
    if (offered.getRate() != QualityOfService::unspecifiedRate) qos.setRate(offered.getRate());
    if (own) event->setDataFormat(static_cast<long>(service->getDataFormat()));
  } else {
    qos.setTimeliness(QualityOfService::unspecifiedTimeliness);
    qos.setRate(QualityOfService::unspecifiedRate);
    if (own) event->setDataFormat(0);
  }
  event->setQualityOfService(qos);
}

void ItemRequest::putOnQueue(MarketDataItemEventImplMsg* event) {
  if (common::EventQueueInt* queue = handle_->getEventQueueInt()) queue->put(event);
}

void ItemRequest::sendMarketDataItemEvent(const MarketDataItemStatus& status) {
  const bool final = status.getState() == StateClosed || status.getState() == StateClosedRecover;
  if (!final && subscription().isSnapshotReq()) return;
  const QMX_String& subject = ensureSubject();
  const QMX_String& text = status.getStatusText();
  MarketDataItemEventImplMsg* event = MarketDataItemEventImplMsg::create(
      0, static_cast<int>(subject.length()), static_cast<int>(requestedService_.length()),
      static_cast<int>(itemName_.length()), static_cast<int>(sector_.length()),
      static_cast<int>(text.length()), 0);
  if (event == nullptr) return;  // out of memory: the status cannot be made
  SmartPtr<MarketDataItemEventImplMsg> hold(event);
  event->setMarketDataMsgType(msgType(MsgStatus));
  event->getStatusRef().setState(status.getState());
  event->getStatusRef().setStatusCode(status.getStatusCode());
  event->setStatusTextRaw(text.c_str());
  event->setLastEventFromEventStream(final);
  populateMarketDataItemEventImplMsg(event, true);
  putOnQueue(event);
}

void ItemRequest::sendPermissionDataEvent(const unsigned char* lock, int length) {
  if (!subscription().getPermissionDataInterest()) return;
  const QMX_String& subject = ensureSubject();
  MarketDataItemEventImplMsg* event = MarketDataItemEventImplMsg::create(
      length, static_cast<int>(subject.length()), static_cast<int>(requestedService_.length()),
      static_cast<int>(itemName_.length()), static_cast<int>(sector_.length()), 0, 0);
  if (event == nullptr) return;  // out of memory: the permission data cannot be sent
  SmartPtr<MarketDataItemEventImplMsg> hold(event);
  SmartPtr<common::HandleInt> handle(handle_);
  event->setHandleInt(handle);
  event->setSubjectRaw(subject.c_str());
  event->setServiceNameRaw(requestedService_.c_str());
  event->setItemNameRaw(itemName_.c_str());
  event->setMarketDataMsgType(msgType(MsgPermissionData));
  event->setData(lock, length);
  putOnQueue(event);
}

void ItemRequest::nakPauseResume(int32_t code, const char* text) {
  if (!subscription().getPauseResumeInterest()) return;
  sendMarketDataItemEvent(makeStatus(StateNoChange, code, text));
}

void ItemRequest::processPauseReq(MarketDataItemPauseReqMsg* request) {
  if (streamCanBePausedResumed() && watched_->pause(request)) return;
  nakPauseResume(CodePauseRefused, kPauseNakText);
}

void ItemRequest::processResumeReq(MarketDataItemResumeReqMsg* request) {
  if (streamCanBePausedResumed() && watched_->resume(request)) return;
  nakPauseResume(CodeResumeRefused, kResumeNakText);
}

// --- The end ---------------------------------------------------------------

void ItemRequest::close(bool sendClose, const MarketDataItemStatus* status, SubCloseReqMsg* request,
                        bool completion) {
  // The text of the last entitlement denial, asked again with usage 2.
  ItemRequestContext& ctx = context();
  const ItemEntitlementSwitches& sw = ctx.entitlementSwitches();
  bool denied = false;
  QMX_String denialText;
  if (!sw.logAllDenied && selector_.failureKind() != ItemServiceSelector::NoFailure &&
      ctx.hasEntitlementAgent()) {
    int result = -1;
    if (selector_.failureKind() == ItemServiceSelector::SbeFailure && sw.sbeSubscriptions)
      result =
          ctx.checkSBE(selector_.failedServiceName(), selector_.failedItemName(), denialText, 2);
    else if (sw.cbe || sw.newsCbe)
      result = ctx.checkCBE(selector_.failedServiceName(), selector_.failedItemName(), denialText,
                            2, selector_.failureLock());
    denied = result == 1;
  }

  bool used = false;
  if (watched_ != nullptr) {
    if (sendClose) {
      watched_->unsubscribe(request);
      used = request != nullptr;
    }
    mgr_.removeWatchedItemServiceRequest(watched_);
    destroyRequest(watched_);
    watched_ = nullptr;
  }
  for (unsigned i = 0; i < recovering_.size(); ++i) {
    ItemServiceRequest* r = recovering_[i];
    if (sendClose) {
      if (request != nullptr && used) {
        SmartPtr<SubCloseReqMsg> copy = request->clone();
        r->unsubscribe(copy.get());
      } else {
        r->unsubscribe(request);
        used = request != nullptr;
      }
    }
    mgr_.removeRecoveringItemServiceRequest(r);
    destroyRequest(r);
  }
  recovering_.clear();
  if (waiting_ != nullptr) {
    mgr_.removeWaitingItemServiceRequest(waiting_);
    destroyRequest(waiting_);
    waiting_ = nullptr;
  }
  mgr_.removeItemRequest(this);

  if (status != nullptr) {
    if (denied)
      sendMarketDataItemEvent(makeStatus(status->getState(), CodeNotEntitled, denialText.c_str()));
    else
      sendMarketDataItemEvent(*status);
  } else if (completion && handle_->wantsCompletionEvent()) {
    if (common::EventQueueInt* queue = handle_->getEventQueueInt()) {
      SmartPtr<common::ComplEventMsgImpl> done(new common::ComplEventMsgImpl);
      SmartPtr<common::HandleInt> handle(handle_);
      done->setHandleInt(handle);
      queue->put(done.get());
    }
  }
  delete this;
}

void ItemRequest::discard() {
  if (watched_ != nullptr) mgr_.removeWatchedItemServiceRequest(watched_);
  destroyRequest(watched_);
  watched_ = nullptr;
  for (unsigned i = 0; i < recovering_.size(); ++i) {
    mgr_.removeRecoveringItemServiceRequest(recovering_[i]);
    destroyRequest(recovering_[i]);
  }
  recovering_.clear();
  if (waiting_ != nullptr) mgr_.removeWaitingItemServiceRequest(waiting_);
  destroyRequest(waiting_);
  waiting_ = nullptr;
  mgr_.removeItemRequest(this);
  delete this;
}

// --- Debug dump ------------------------------------------------------------

QMX_String ItemRequest::convertRate(int32_t rate) {
  if (rate == QualityOfServiceRequest::tickByTick) return QMX_String("tickByick");
  if (rate == QualityOfServiceRequest::justInTimeFilteredRate)
    return QMX_String("justInTimeFilteredRate");
  if (rate == QualityOfServiceRequest::slowestRate) return QMX_String("slowestRate");
  if (rate == QualityOfServiceRequest::fastestFilteredRate)
    return QMX_String("fastestFilteredRate");
  QMX_String text;
  text.append(static_cast<unsigned>(rate));
  return text.append(" sec filtered rate");
}

QMX_String ItemRequest::convertTimeliness(int32_t timeliness) {
  if (timeliness == QualityOfServiceRequest::realTime) return QMX_String("realTime");
  if (timeliness == QualityOfServiceRequest::delayed) return QMX_String("delayed");
  QMX_String text;
  text.append(static_cast<int>(timeliness));
  return text.append(" min delayed");
}

QMX_String ItemRequest::toString() const {
  const QualityOfServiceRequest& qos = selector_.qosRequest();
  QMX_String out("Instance state\n");
  out.append("requested service name - ").append(requestedService_).append("\n");
  out.append("handle - ")
      .append(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle_.get())))
      .append("\n");
  out.append("item name - ").append(itemName_).append("\n");
  out.append("sector - ").append(sector_).append("\n");
  out.append("subject - ").append(subject_).append("\n");
  out.append("group synch index - ")
      .append(static_cast<unsigned>(static_cast<uint32_t>(selector_.groupSynchIndex())))
      .append("\n");
  out.append("image received - ").append(imageReceived_ ? "true" : "false").append("\n");
  out.append("effective QoS Request\n");
  out.append("\tbest rate - ").append(convertRate(qos.getBestRate())).append("\n");
  out.append("\tworst rate - ").append(convertRate(qos.getWorstRate())).append("\n");
  out.append("\tbest timeliness - ")
      .append(convertTimeliness(qos.getBestTimeliness()))
      .append("\n");
  out.append("\tworst timeliness - ")
      .append(convertTimeliness(qos.getWorstTimeliness()))
      .append("\n");
  return out;
}

}  // namespace sessionLayer
}  // namespace qmx
