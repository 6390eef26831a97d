#include <algorithm>
#include <cstring>
#include <utility>

#include "adapters/lynx/velutils/LYNX_Cons_Delivery.h"
#include "adapters/lynx/velutils/LYNX_Cons_WatchList.h"
#include "connections/VEL/Connections/VEL_Cons_Connection.h"
#include "events/Event/EventSourceHandler.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/Util/Prefetch.h"

namespace qmx {
namespace sessionLayer {

namespace {

constexpr uint16_t kFlag100 = 0x100;
constexpr uint16_t kStreamNoRefresh = LYNX_REQUEST_STREAMING | LYNX_REQUEST_NO_REFRESH;

bool sameQos(const XnlQos& a, const XnlQos& b) {
  return a.timeliness == b.timeliness && a.rate == b.rate && a.timeInfo == b.timeInfo &&
         a.rateInfo == b.rateInfo;
}

void priorityOf(const XnlMsg* r, unsigned& cls, unsigned& count) {
  if (r->requestMsg.requestFlags & LYNX_REQUEST_HAS_PRIORITY) {
    cls = r->requestMsg.priorityClass;
    count = r->requestMsg.priorityCount;
  } else {
    cls = 1;
    count = 1;
  }
}

bool findIn(const HandleList& l, common::HandleInt* h) {
  for (const HandleRef& x : l)
    if (x.get() == h) return true;
  return false;
}

bool takeOut(HandleList& l, common::HandleInt* h) {
  for (auto it = l.begin(); it != l.end(); ++it) {
    if (it->get() == h) {
      l.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Base

LYNX_Cons_RequestEntry::~LYNX_Cons_RequestEntry() = default;

void LYNX_Cons_RequestEntry::deliver(common::HandleInt* h, const XnlMsg* msg, bool final) {
  deliverLynxMsg(connection(), h, nullptr, msg, final);
}

void LYNX_Cons_RequestEntry::create(LYNX_Cons_WatchList* wl, common::HandleInt* h,
                                    XnlMsg* request) {
  VEL_Cons_Connection& c = wl->connection();
  LYNX_Cons_RequestEntry* e;
  const uint8_t domain = request->msgBase.mType;
  if (domain == XNL_MT_LOGIN) {
    // Login requests belong to the login handler; the watch list never
    // passes one (a broken invariant, not outside input).
    QMX_VERIFY(false && "Unexpected message type of XNL_MT_LOGIN");
  }
  if (c.getSimpleWatchList() || domain == XNL_MT_DICTIONARY) {
    e = new LYNX_Cons_SingleRequestEntry;
  } else {
    e = new LYNX_Cons_MultiRequestEntry;
  }
  e->wl_ = wl;
  e->streamId_ = c.getNextStreamId();
  request->msgBase.streamId = e->streamId_;
  e->domainType_ = domain;
  const XnlKey& key = request->requestMsg.requestKey;
  if (key.flags & LYNX_KEY_HAS_SERVICE_ID) e->serviceId_ = key.serviceId;
  if (!c.requestAttribInfoInUpdates() &&
      (request->requestMsg.requestFlags & LYNX_REQUEST_UPDATE_KEY)) {
    e->keyInUpdatesWanted_ = true;
    request->requestMsg.requestFlags &= static_cast<uint16_t>(~LYNX_REQUEST_UPDATE_KEY);
  }
  e->major_ = request->msgBase.xnlMajorVer;
  e->minor_ = request->msgBase.xnlMinorVer;
  e->init(h, request);
}

void LYNX_Cons_RequestEntry::notifyTimeoutExpired(common::HandleInt* h) {
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_STATUS;
  m.msgBase.mType = domainType_;
  m.msgBase.streamId = streamId_;
  m.msgBase.xnlMajorVer = connection().getMajorVersion();
  m.msgBase.xnlMinorVer = connection().getMinorVersion();
  m.statusMsg.statusFlags = LYNX_STATUS_HAS_KEY | LYNX_STATUS_HAS_STATE;
  if (isMultiRequestEntry() &&
      (static_cast<LYNX_Cons_MultiRequestEntry*>(this)->requestFlags() & kFlag100))
    m.statusMsg.statusFlags |= 0x80;
  XnlKey& k = m.statusMsg.statusKey;
  k.flags = LYNX_KEY_HAS_SERVICE_ID;
  k.serviceId = serviceId_;
  if (const XnlKey* own = getKey()) {
    if (own->flags & LYNX_KEY_HAS_NAME_TYPE) {
      k.flags |= LYNX_KEY_HAS_NAME_TYPE;
      k.nameType = own->nameType;
    }
    if (own->flags & LYNX_KEY_HAS_NAME) {
      k.flags |= LYNX_KEY_HAS_NAME;
      k.name = own->name;
    }
  }
  static const char kText[] = "Item Request Timeout";
  m.statusMsg.state.streamState = LYNX_STREAM_CLOSED_RECOVER;
  m.statusMsg.state.dataState = LYNX_DATA_SUSPECT;
  m.statusMsg.state.code = LYNX_SC_TIMEOUT;
  m.statusMsg.state.text = XnlBuffer{sizeof kText - 1, const_cast<char*>(kText)};
  deliver(h, &m, true);
}

void LYNX_Cons_RequestEntry::closeRequest(XnlMsg* msg, bool sendClose) {
  connection().cancelLynxMsg(static_cast<unsigned>(streamId_));
  if (sendClose) {
    XnlMsg close{};
    close.msgBase.mClass = LYNX_MC_CLOSE;
    close.msgBase.mType = domainType_;
    close.msgBase.streamId = streamId_;
    close.msgBase.xnlMajorVer = connection().getMajorVersion();
    close.msgBase.xnlMinorVer = connection().getMinorVersion();
    if (msg != nullptr) {
      if (const XnlBuffer* ext = lynxExtractExtendedHeader(msg)) {
        uint16_t* flags = lynxExtractFlags(msg);
        if (flags != nullptr && (*flags & 0x01) && ext->length != 0) {
          close.closeMsg.closeFlags |= LYNX_CLOSE_HAS_EXTENDED_HEADER;
          close.closeMsg.extendedHeader = *ext;
        }
      }
    }
    connection().sendMsg(&close, true, this);
  }
  delete this;
}

// ---------------------------------------------------------------------------
// Single entry

LYNX_Cons_SingleRequestEntry::~LYNX_Cons_SingleRequestEntry() {
  wl_->unregisterHandle(this, handle_.get());
  wl_->unregisterRequestEntry(this);
  stop();
}

void LYNX_Cons_SingleRequestEntry::prefetchDelivery(bool handles) const {
  if (handles) prefetchHandle(handle_.get());
}

void LYNX_Cons_SingleRequestEntry::init(common::HandleInt* h, XnlMsg* request) {
  eventNotifier = connection().getNotifier();
  handle_ = HandleRef(h);
  wl_->registerRequestEntry(this, h);
  connection().sendMsg(request, false, this);
  startMs(connection().getRequestTimeout());
}

void LYNX_Cons_SingleRequestEntry::processLynxResponse(XnlMsg* msg, unsigned) {
  stop();
  const bool final = isFinalLynxMsg(msg);
  deliverLynxMsg(connection(), handle_, nullptr, msg, final);
  if (final) {
    connection().cancelLynxMsg(static_cast<unsigned>(streamId_));
    delete this;
  }
}

void LYNX_Cons_SingleRequestEntry::processCloseRequest(common::HandleInt*, bool, XnlMsg* msg) {
  closeRequest(msg, true);
}

void LYNX_Cons_SingleRequestEntry::processCloseRequest(common::EventSourceHandler* esh, bool,
                                                       XnlMsg* msg) {
  if (handle_.isNull() || handle_->isInternalHandle()) return;
  if (handle_->getEventSourceHandler() == esh) closeRequest(msg, true);
}

void LYNX_Cons_SingleRequestEntry::processTimerEvent() {
  notifyTimeoutExpired(handle_.get());
  closeRequest(nullptr, true);
}

// ---------------------------------------------------------------------------
// Pending handle entry

LYNX_Cons_PendingHandleEntry::LYNX_Cons_PendingHandleEntry(LYNX_Cons_MultiRequestEntry& owner)
    : LYNX_Cons_ResponseTimerCmd(owner.connection().getNotifier()),
      owner_(owner),
      bufferDepth_(owner.connection().getBufferDepthConfig()) {}

LYNX_Cons_PendingHandleEntry::~LYNX_Cons_PendingHandleEntry() {
  stop();
  dropBuffered();
  leaveThrottle();
  for (HandleRef& h : clients_) owner_.watchList().unregisterHandle(&owner_, h.get());
  clients_.clear();
}

void LYNX_Cons_PendingHandleEntry::leaveThrottle() {
  common::ThrottleEventQueue* q = owner_.watchList().throttleQueue();
  if (q == nullptr || counted_) return;
  // Each request counts once: a sent one as answered (which lets the next
  // waiting one go), one never sent is only taken out of the waiting list.
  counted_ = true;
  if (sent_) {
    q->indicateReceived();
  } else {
    q->dequeue(this, false);
  }
}

bool LYNX_Cons_PendingHandleEntry::hasHandle(common::HandleInt* h) const {
  return findIn(clients_, h);
}

bool LYNX_Cons_PendingHandleEntry::addHandle(HandleRef h) {
  if (findIn(clients_, h.get())) return true;
  clients_.push_back(std::move(h));
  return false;
}

bool LYNX_Cons_PendingHandleEntry::removeHandle(common::HandleInt* h) {
  return takeOut(clients_, h);
}

bool LYNX_Cons_PendingHandleEntry::processCloseRequest(common::EventSourceHandler* esh,
                                                       bool& removePriority) {
  const bool withPriority = removePriority;
  removePriority = false;
  bool any = false;
  for (auto it = clients_.begin(); it != clients_.end();) {
    common::HandleInt* h = it->get();
    if (h->isInternalHandle() || h->getEventSourceHandler() != esh) {
      ++it;
      continue;
    }
    owner_.watchList().unregisterHandle(&owner_, h);
    if (withPriority &&
        owner_.priorities().removePriorityInfo(h, h->getPriorityClass(), h->getPriorityCount()))
      removePriority = true;
    it = clients_.erase(it);
    any = true;
  }
  return any;
}

int LYNX_Cons_PendingHandleEntry::setStreamStateAtSent() {
  streamStateAtSent_ = 0;
  for (const HandleRef& h : clients_) {
    if (h->getRequestFlags() & LYNX_REQUEST_STREAMING) {
      streamStateAtSent_ = 1;
    } else if (streamStateAtSent_ == 0) {
      streamStateAtSent_ = 2;
    }
  }
  return streamStateAtSent_;
}

void LYNX_Cons_PendingHandleEntry::startTimer() {
  startMs(owner_.connection().getRequestTimeout());
}

bool LYNX_Cons_PendingHandleEntry::processThrottleTask() {
  if (setStreamStateAtSent() == 1) owner_.addRequestFlags(LYNX_REQUEST_STREAMING);
  uint16_t flags = owner_.requestFlags() | LYNX_REQUEST_HAS_PRIORITY;
  if (streamStateAtSent_ == 2 && owner_.pausedOnWire())
    flags &= static_cast<uint16_t>(~LYNX_REQUEST_STREAMING);
  const bool ok = owner_.sendEntryRequest(flags);
  // A request that did not go out is not counted as outstanding.
  sent_ = ok;
  startTimer();
  return ok;
}

void LYNX_Cons_PendingHandleEntry::processTimerEvent() {
  LYNX_Cons_MultiRequestEntry& owner = owner_;
  HandleList timedOut;
  timedOut.swap(clients_);
  for (HandleRef& h : timedOut) {
    owner.notifyTimeoutExpired(h.get());
    owner.watchList().unregisterHandle(&owner, h.get());
    owner.removeHandle(h.get());
    owner.priorities().removePriorityInfo(h.get(), h->getPriorityClass(), h->getPriorityCount());
  }
  if (owner.noClientLeft()) {
    owner.closeRequest(nullptr, true);
    return;
  }
  owner.sendPriorityChange(nullptr);
  owner.setState(3);
  owner.removePendingEntry(this);
}

void LYNX_Cons_PendingHandleEntry::processLynxUpdate(XnlMsg* msg, unsigned n) {
  if (owner_.state() == 2 || owner_.state() == 4) {
    owner_.fanoutMsg(clients_, msg, false, true, false);
  } else if (owner_.state() == 1 && bufferDepth_ > 0) {
    bufferUpdate(msg, n);
  }
}

// Before any part of the refresh has come, the clients would miss the
// stream's updates: they are kept (the newest `bufferDepth_` of them) and
// handed on after the refresh.
void LYNX_Cons_PendingHandleEntry::bufferUpdate(const XnlMsg* msg, unsigned n) {
  const int size = lynxSizeOfMsg(msg, LynxBufferedMsg::kCopyMask);
  if (size <= 0) return;
  LynxBufferedMsg* b = nullptr;
  if (static_cast<unsigned>(buffered_.count()) >= bufferDepth_) {
    // Full: the oldest makes room, its buffer reused.
    b = buffered_.first();
    buffered_.removeItem(b);
  } else {
    b = owner_.watchList().bufferPool().getMessage(size);
    if (b == nullptr) return;
  }
  if (!b->setLynxMsg(msg, static_cast<unsigned>(size))) {
    owner_.watchList().bufferPool().returnMessage(b);
    return;
  }
  b->setReceived(n);
  b->setFinal(false);
  buffered_.appendItem(b);
}

// After the first part of the refresh numbered `n`: each kept update goes,
// in order, to the waiting clients; one the refresh already covers (both
// numbered and not newer than it) is dropped.
void LYNX_Cons_PendingHandleEntry::replayBuffered(unsigned n) {
  while (LynxBufferedMsg* b = buffered_.first()) {
    buffered_.removeItem(b);
    const bool covered =
        n != 0 && b->received() != 0 && static_cast<int32_t>(b->received() - n) <= 0;
    if (!covered && b->getLynxMsg() != nullptr)
      owner_.fanoutMsg(clients_, b->getLynxMsg(), false, true, false);
    owner_.watchList().bufferPool().returnMessage(b);
  }
}

void LYNX_Cons_PendingHandleEntry::dropBuffered() {
  while (LynxBufferedMsg* b = buffered_.first()) {
    buffered_.removeItem(b);
    owner_.watchList().bufferPool().returnMessage(b);
  }
}

void LYNX_Cons_PendingHandleEntry::processLynxUnSolicitedRefresh(XnlMsg* msg, bool final) {
  if (owner_.state() != 2 && owner_.state() != 4) return;
  owner_.fanoutMsg(clients_, msg, final, false,
                   (msg->refreshMsg.refreshFlags & LYNX_REFRESH_COMPLETE) != 0);
  if (final) owner_.removePendingEntry(this);
}

void LYNX_Cons_PendingHandleEntry::processLynxStatus(XnlMsg* msg, bool final) {
  stop();
  owner_.fanoutMsg(clients_, msg, final, false, false);
  if (final) owner_.removePendingEntry(this);
}

void LYNX_Cons_PendingHandleEntry::processLynxSolicitedRefresh(XnlMsg* msg, bool final,
                                                               unsigned n) {
  stop();
  LYNX_Cons_MultiRequestEntry& owner = owner_;
  if (owner.state() == 4 && msg->refreshMsg.state.dataState != LYNX_DATA_SUSPECT) {
    msg->refreshMsg.state.dataState = LYNX_DATA_SUSPECT;
    msg->refreshMsg.state.code = LYNX_SC_GAP_DETECTED;
  }
  const bool complete = (msg->refreshMsg.refreshFlags & LYNX_REFRESH_COMPLETE) != 0;
  owner.fanoutMsg(clients_, msg, final, false, complete);
  // The first part of the refresh is out: the updates kept before it follow
  // it (later ones reach the waiting clients as they come).
  if (final) {
    dropBuffered();
  } else {
    replayBuffered(n);
  }
  if (complete) {
    // The request is answered: the count throttle lets the next one go.
    leaveThrottle();
    LYNX_Cons_PendingHandleEntry* next = owner.nextPending();
    if (!final || (next != nullptr && !next->empty())) {
      HandleList waiting;
      waiting.swap(clients_);
      if (owner.state() == 4) {
        LYNX_Cons_PendingHandleEntry* target = next;
        for (HandleRef& h : waiting) {
          if (!(h->getRequestFlags() & LYNX_REQUEST_STREAMING) || target == nullptr) {
            owner.watchList().unregisterHandle(&owner, h.get());
          } else {
            target->addHandle(std::move(h));
          }
        }
        owner.setState(3);
      } else {
        for (HandleRef& h : waiting) {
          // A finished snapshot client gives its priority share back.
          if (!(h->getRequestFlags() & kStreamNoRefresh) && !h->getPauseRequested())
            owner.priorities().removePriorityInfo(h.get(), h->getPriorityClass(),
                                                  h->getPriorityCount());
          owner.activateHandle(h);
        }
      }
      owner.promoteOtherPendingEntry(this);
      return;
    }
    owner.removePendingEntry(this);
    return;
  }
  if (!final && owner.state() == 1) {
    owner.setState(2);
    return;
  }
  if (final) owner.removePendingEntry(this);
}

// ---------------------------------------------------------------------------
// Aggregated entry

LYNX_Cons_MultiRequestEntry::~LYNX_Cons_MultiRequestEntry() {
  for (HandleRef& h : active_) wl_->unregisterHandle(this, h.get());
  active_.clear();
  delete current_;
  current_ = nullptr;
  delete next_;
  next_ = nullptr;
  wl_->unregisterRequestEntry(this);
}

bool LYNX_Cons_MultiRequestEntry::pauseSupported() const {
  return connection().serverPauseResume() == 1;
}

void LYNX_Cons_MultiRequestEntry::prefetchDelivery(bool handles) const {
  if (active_.empty()) return;
  if (!handles) {
    support::prefetchRead(&active_.front());
    return;
  }
  // The first two clients: a longer list's later cells are not in yet.
  auto it = active_.begin();
  prefetchHandle(it->get());
  if (++it != active_.end()) prefetchHandle(it->get());
}

void LYNX_Cons_MultiRequestEntry::init(common::HandleInt* h, XnlMsg* request) {
  unsigned cls, count;
  priorityOf(request, cls, count);
  setHandlePriority(h, cls, count);
  priorities_.addPriorityInfo(h, cls, count);
  requestFlags_ = request->requestMsg.requestFlags;
  major_ = request->msgBase.xnlMajorVer;
  minor_ = request->msgBase.xnlMinorVer;
  XnlKey k = request->requestMsg.requestKey;
  if (k.opaque.length == 0) {
    k.opaque = XnlBuffer{};
  }
  key_.assign(k);
  if (requestFlags_ & LYNX_REQUEST_HAS_QOS) qos_ = request->requestMsg.qos;
  if (requestFlags_ & LYNX_REQUEST_HAS_WORST_QOS) worstQos_ = request->requestMsg.worstQos;
  state_ = 1;
  addNewPendingHandleEntry(h, request);
  lynxReleaseCopiedMsg(request);
}

bool LYNX_Cons_MultiRequestEntry::sendEntryRequest(uint16_t flags, bool withPriority) {
  XnlMsg r{};
  r.msgBase.mClass = LYNX_MC_REQUEST;
  r.msgBase.mType = domainType_;
  r.msgBase.streamId = streamId_;
  r.msgBase.xnlMajorVer = major_;
  r.msgBase.xnlMinorVer = minor_;
  r.requestMsg.requestFlags = flags;
  r.requestMsg.requestKey = key_.key;
  if (flags & LYNX_REQUEST_HAS_QOS) r.requestMsg.qos = qos_;
  if (flags & LYNX_REQUEST_HAS_WORST_QOS) r.requestMsg.worstQos = worstQos_;
  if (withPriority && (flags & LYNX_REQUEST_HAS_PRIORITY)) {
    r.requestMsg.priorityClass = priorities_.topClass();
    r.requestMsg.priorityCount = priorities_.topCount();
  }
  return connection().sendMsg(&r, true, this);
}

void LYNX_Cons_MultiRequestEntry::addNewPendingHandleEntry(common::HandleInt* h, XnlMsg* request) {
  wl_->registerRequestEntry(this, h);
  auto* p = new LYNX_Cons_PendingHandleEntry(*this);
  if (state_ == 2 || state_ == 4) {
    delete next_;
    next_ = p;
  } else {
    delete current_;
    current_ = p;
  }
  p->addHandle(HandleRef(h));
  if (common::ThrottleEventQueue* q = wl_->throttleQueue()) {
    q->enqueue(p);
    return;
  }
  request->msgBase.streamId = streamId_;
  request->requestMsg.requestFlags |= LYNX_REQUEST_HAS_PRIORITY;
  request->requestMsg.priorityClass = priorities_.topClass();
  request->requestMsg.priorityCount = priorities_.topCount();
  connection().sendMsg(request, true, this);
  p->startTimer();
}

void LYNX_Cons_MultiRequestEntry::addPendingEntry(common::HandleInt* h) {
  auto* p = new LYNX_Cons_PendingHandleEntry(*this);
  if (state_ == 2 || state_ == 4) {
    delete next_;
    next_ = p;
  } else {
    delete current_;
    current_ = p;
  }
  p->addHandle(HandleRef(h));
}

LYNX_Cons_PendingHandleEntry* LYNX_Cons_MultiRequestEntry::nextOrNew() {
  if (next_ == nullptr) next_ = new LYNX_Cons_PendingHandleEntry(*this);
  return next_;
}

void LYNX_Cons_MultiRequestEntry::moveActiveTo(LYNX_Cons_PendingHandleEntry* p) {
  if (p == nullptr) return;
  while (!active_.empty()) {
    p->addHandle(std::move(active_.front()));
    active_.pop_front();
  }
  if (p == next_) state_ = 4;
}

bool LYNX_Cons_MultiRequestEntry::isTheSameRequest(const XnlMsg* r) const {
  const uint16_t f = r->requestMsg.requestFlags;
  if (r->msgBase.mType != domainType_ || domainType_ == XNL_MT_SOURCE) return false;
  if ((requestFlags_ & kFlag100) || (f & kFlag100)) return false;
  if ((requestFlags_ & LYNX_REQUEST_HAS_QOS) != (f & LYNX_REQUEST_HAS_QOS)) return false;
  if ((requestFlags_ & LYNX_REQUEST_HAS_WORST_QOS) != (f & LYNX_REQUEST_HAS_WORST_QOS))
    return false;
  if ((f & LYNX_REQUEST_HAS_QOS) && !sameQos(qos_, r->requestMsg.qos)) return false;
  if ((f & LYNX_REQUEST_HAS_WORST_QOS) && !sameQos(worstQos_, r->requestMsg.worstQos)) return false;
  return lynxCompareKeys(&key_.key, &r->requestMsg.requestKey) == 0;
}

bool LYNX_Cons_MultiRequestEntry::canReissue(const XnlMsg* r) const {
  const uint16_t f = r->requestMsg.requestFlags;
  const uint16_t allowed = LYNX_REQUEST_HAS_PRIORITY | kStreamNoRefresh;
  if (((requestFlags_ ^ f) & static_cast<uint16_t>(~allowed)) != 0) return false;
  if (r->msgBase.mType != domainType_) return false;
  if ((f & LYNX_REQUEST_HAS_QOS) && !sameQos(qos_, r->requestMsg.qos)) return false;
  if ((f & LYNX_REQUEST_HAS_WORST_QOS) && !sameQos(worstQos_, r->requestMsg.worstQos)) return false;
  return lynxCompareKeys(&key_.key, &r->requestMsg.requestKey) == 0;
}

bool LYNX_Cons_MultiRequestEntry::throttleLets(common::HandleInt* h) const {
  if (wl_->throttleQueue() == nullptr) return true;
  return hasHandle(h) || (current_ != nullptr && current_->hasHandle(h) && current_->sent());
}

bool LYNX_Cons_MultiRequestEntry::tryAddRequest(common::HandleInt* h, XnlMsg* request,
                                                bool refreshAll, bool reissueAll) {
  major_ = request->msgBase.xnlMajorVer;
  minor_ = request->msgBase.xnlMinorVer;
  auto release = [&]() {
    if (!refreshAll && !reissueAll) lynxReleaseCopiedMsg(request);
  };
  uint16_t& f = request->requestMsg.requestFlags;
  if (wl_->isHandleWatched(h)) {
    // A reissue of a client of this entry.
    if (!hasHandle(h) && (current_ == nullptr || !current_->hasHandle(h)) &&
        (next_ == nullptr || !next_->hasHandle(h)))
      return false;
    if ((f & LYNX_REQUEST_UPDATE_KEY) && keyInUpdatesWanted_) {
      setHandleRequestFlags(h,
                            static_cast<uint16_t>(h->getRequestFlags() & ~LYNX_REQUEST_UPDATE_KEY));
      f &= static_cast<uint16_t>(~LYNX_REQUEST_UPDATE_KEY);
    }
    if (!canReissue(request)) {
      release();
      return true;
    }
    const unsigned oldCls = h->getPriorityClass();
    const unsigned oldCount = h->getPriorityCount();
    bool changed = false;
    if (!reissueAll) {
      unsigned cls, count;
      priorityOf(request, cls, count);
      if (cls != oldCls || count != oldCount) {
        setHandlePriority(h, cls, count);
        changed = priorities_.updatePriorityInfo(h, oldCls, oldCount, cls, count);
      }
    }
    request->msgBase.streamId = streamId_;
    if (tryToSendPauseOrResume(h, request, changed, reissueAll)) {
      release();
      return true;
    }
    const bool noRefresh = (f & LYNX_REQUEST_NO_REFRESH) != 0;
    auto priorityChange = [&](bool throttled) {
      if (!changed) return;
      if (throttled && wl_->throttleQueue() != nullptr && !noRefresh &&
          !(current_ != nullptr && current_->sent()))
        return;
      sendPriorityChange(nullptr);
    };
    const bool inCurrent = current_ != nullptr && current_->hasHandle(h);
    if (state_ == 1 && (inCurrent || !noRefresh)) {
      if (!inCurrent && current_ != nullptr) current_->addHandle(HandleRef(h));
      if (refreshAll) moveActiveTo(current_);
      priorityChange(true);
    } else if ((state_ == 1 || state_ == 0 || state_ == 2 || state_ == 4) && noRefresh) {
      if (!refreshAll) {
        priorityChange(false);
      } else {
        moveActiveTo(current_);
        priorityChange(true);
      }
    } else if (state_ == 3 && noRefresh) {
      priorityChange(false);
      if (refreshAll) moveActiveTo(current_);
    } else if (state_ == 2 || state_ == 4) {
      nextOrNew()->addHandle(HandleRef(h));
      if (refreshAll) moveActiveTo(next_);
    } else {  // states 0 and 3 with a refresh
      state_ = 1;
      addNewPendingHandleEntry(h, request);
      if (refreshAll) moveActiveTo(current_);
    }
    release();
    return true;
  }
  // A new client.
  if (!isTheSameRequest(request)) return false;
  request->msgBase.streamId = streamId_;
  if (f & LYNX_REQUEST_STREAMING) pausedOnWire_ = false;
  unsigned cls, count;
  priorityOf(request, cls, count);
  setHandlePriority(h, cls, count);
  setHandleRequestFlags(h, f);
  if (connection().requestAttribInfoInUpdates()) {
    keyInUpdatesWanted_ = false;
  } else if (f & LYNX_REQUEST_UPDATE_KEY) {
    keyInUpdatesWanted_ = true;
  }
  f &= static_cast<uint16_t>(~LYNX_REQUEST_UPDATE_KEY);
  const bool streaming = (f & LYNX_REQUEST_STREAMING) != 0;
  switch (state_) {
    case 1:
      wl_->registerRequestEntry(this, h);
      if (streaming && !(requestFlags_ & LYNX_REQUEST_STREAMING)) {
        // It cannot share the outstanding snapshot request: it waits for
        // the next one.
        nextOrNew()->addHandle(HandleRef(h));
      } else {
        if (current_ != nullptr) current_->addHandle(HandleRef(h));
        bool top = false;
        if (streaming) top = priorities_.addPriorityInfo(h, cls, count);
        if (refreshAll) moveActiveTo(current_);
        if (streaming && top &&
            (wl_->throttleQueue() == nullptr || (current_ != nullptr && current_->sent())))
          sendPriorityChange(nullptr);
      }
      break;
    case 2:
    case 4:
      wl_->registerRequestEntry(this, h);
      nextOrNew()->addHandle(HandleRef(h));
      if (refreshAll) moveActiveTo(next_);
      break;
    default:  // 0 and 3
      priorities_.addPriorityInfo(h, cls, count);
      if (!(h->getRequestFlags() & LYNX_REQUEST_STREAMING) && !pausedOnWire_ &&
          (requestFlags_ & LYNX_REQUEST_STREAMING))
        f |= LYNX_REQUEST_STREAMING;  // the stream stays streaming for the others
      state_ = 1;
      addNewPendingHandleEntry(h, request);
      if (refreshAll) moveActiveTo(current_);
      break;
  }
  if (!refreshAll) lynxReleaseCopiedMsg(request);
  return true;
}

void LYNX_Cons_MultiRequestEntry::priorityMsgWhileTQenabled(uint16_t flags, common::HandleInt* h,
                                                            bool priorityChanged) {
  if (!(flags & LYNX_REQUEST_HAS_PRIORITY) || !priorityChanged) return;
  flags |= LYNX_REQUEST_HAS_PRIORITY | LYNX_REQUEST_STREAMING;
  if (!throttleLets(h)) return;
  sendEntryRequest(flags);
}

bool LYNX_Cons_MultiRequestEntry::tryToSendPauseOrResume(common::HandleInt* h, XnlMsg* request,
                                                         bool priorityChanged, bool reissueAll) {
  uint16_t f = request->requestMsg.requestFlags;
  const bool streaming = (f & LYNX_REQUEST_STREAMING) != 0;
  if (!(f & LYNX_REQUEST_NO_REFRESH)) {
    if (!streaming) return false;
    if (pausedOnWire_) {
      pausedOnWire_ = false;
      setHandlePauseRequested(h, false);
      return false;
    }
    return reissueAll;
  }
  if (streaming) {  // a resume
    if (!pauseSupported()) return false;
    setHandlePauseRequested(h, false);
    if (!pausedOnWire_) return false;
    pausedOnWire_ = false;
    if (state_ == 3) {
      if (priorityChanged) {
        f |= LYNX_REQUEST_HAS_PRIORITY;
      } else {
        f &= static_cast<uint16_t>(~LYNX_REQUEST_HAS_PRIORITY);
      }
      sendEntryRequest(f);
    } else {
      priorityMsgWhileTQenabled(f, h, priorityChanged);
    }
    return true;
  }
  // A pause.
  if (pauseSupported()) {
    setHandlePauseRequested(h, true);
    if (state_ != 3) {
      priorityMsgWhileTQenabled(f, h, priorityChanged);
      pausedOnWire_ = false;
    } else if (!pausedOnWire_) {
      if (allHandlesPaused()) {
        if (priorityChanged) {
          f |= LYNX_REQUEST_HAS_PRIORITY;
        } else {
          f &= static_cast<uint16_t>(~LYNX_REQUEST_HAS_PRIORITY);
        }
        sendEntryRequest(f);
        pausedOnWire_ = true;
      } else if ((f & LYNX_REQUEST_HAS_PRIORITY) && priorityChanged) {
        sendEntryRequest(f | LYNX_REQUEST_STREAMING);
      }
    } else if ((f & LYNX_REQUEST_HAS_PRIORITY) && priorityChanged) {
      sendEntryRequest(f);
    }
    return true;
  }
  if (state_ != 3 && (requestFlags_ & LYNX_REQUEST_STREAMING)) setHandlePauseRequested(h, true);
  if ((f & LYNX_REQUEST_HAS_PRIORITY) && priorityChanged && throttleLets(h))
    sendEntryRequest(f | LYNX_REQUEST_HAS_PRIORITY | LYNX_REQUEST_STREAMING);
  return true;
}

bool LYNX_Cons_MultiRequestEntry::allHandlesPaused() const {
  if (active_.empty()) return false;
  for (const HandleRef& h : active_)
    if (!h->getPauseRequested()) return false;
  return true;
}

bool LYNX_Cons_MultiRequestEntry::sendPriorityChange(const XnlMsg* msg) {
  XnlMsg r{};
  r.msgBase.mClass = LYNX_MC_REQUEST;
  r.msgBase.mType = domainType_;
  r.msgBase.streamId = streamId_;
  uint16_t flags = 0;
  if (msg != nullptr) {
    r.msgBase.xnlMajorVer = msg->msgBase.xnlMajorVer;
    r.msgBase.xnlMinorVer = msg->msgBase.xnlMinorVer;
    if (msg->msgBase.mClass == LYNX_MC_REQUEST) {
      flags = msg->requestMsg.requestFlags;
      r.requestMsg.requestKey = msg->requestMsg.requestKey;
      if (flags & LYNX_REQUEST_HAS_QOS) r.requestMsg.qos = msg->requestMsg.qos;
      if (flags & LYNX_REQUEST_HAS_WORST_QOS) r.requestMsg.worstQos = msg->requestMsg.worstQos;
    } else {
      r.requestMsg.requestKey = key_.key;
      if (msg->msgBase.mClass == LYNX_MC_CLOSE &&
          (msg->closeMsg.closeFlags & LYNX_CLOSE_HAS_EXTENDED_HEADER)) {
        flags |= LYNX_REQUEST_HAS_EXTENDED_HEADER;
        r.requestMsg.extendedHeader = msg->closeMsg.extendedHeader;
      }
    }
  } else {
    r.msgBase.xnlMajorVer = major_;
    r.msgBase.xnlMinorVer = minor_;
    r.requestMsg.requestKey = key_.key;
    if (domainType_ != XNL_MT_SOURCE) flags |= kStreamNoRefresh;
    if (requestFlags_ & LYNX_REQUEST_HAS_QOS) {
      flags |= LYNX_REQUEST_HAS_QOS;
      r.requestMsg.qos = qos_;
    }
    if (requestFlags_ & LYNX_REQUEST_HAS_WORST_QOS) {
      flags |= LYNX_REQUEST_HAS_WORST_QOS;
      r.requestMsg.worstQos = worstQos_;
    }
    flags |= requestFlags_ & kFlag100;
  }
  r.requestMsg.requestFlags = flags | LYNX_REQUEST_HAS_PRIORITY;
  r.requestMsg.priorityClass = priorities_.topClass();
  r.requestMsg.priorityCount = priorities_.topCount();
  return connection().sendMsg(&r, true, this);
}

bool LYNX_Cons_MultiRequestEntry::hasHandle(common::HandleInt* h) const {
  return findIn(active_, h);
}

bool LYNX_Cons_MultiRequestEntry::removeHandle(common::HandleInt* h) { return takeOut(active_, h); }

bool LYNX_Cons_MultiRequestEntry::noClientLeft() const {
  return active_.empty() && (current_ == nullptr || current_->empty()) &&
         (next_ == nullptr || next_->empty());
}

void LYNX_Cons_MultiRequestEntry::processCloseRequest(common::HandleInt* h, bool closeWire,
                                                      XnlMsg* msg) {
  const bool wasActive = removeHandle(h);
  bool inCurrent = false;
  bool sendClose = true;
  if (current_ != nullptr && current_->removeHandle(h)) {
    inCurrent = true;
    if (current_->empty()) {
      sendClose = wl_->throttleQueue() == nullptr || current_->sent();
      delete current_;  // takes its task out of the throttle once
      current_ = nullptr;
    }
  }
  bool changed = false;
  if (wasActive || inCurrent) {
    changed = priorities_.removePriorityInfo(h, h->getPriorityClass(), h->getPriorityCount());
    if (next_ != nullptr && next_->removeHandle(h) && next_->empty()) {
      delete next_;
      next_ = nullptr;
    }
    wl_->unregisterHandle(this, h);
  } else if (next_ != nullptr && next_->removeHandle(h)) {
    if (next_->empty()) {
      delete next_;
      next_ = nullptr;
    }
    wl_->unregisterHandle(this, h);
  }
  if (closeWire && noClientLeft()) {
    closeRequest(msg, sendClose);
    return;
  }
  if (pausedOnWire_ && changed) {
    uint16_t f = static_cast<uint16_t>((requestFlags_ & ~kStreamNoRefresh) |
                                       LYNX_REQUEST_NO_REFRESH | LYNX_REQUEST_HAS_PRIORITY);
    sendEntryRequest(f);
  } else if (!pausedOnWire_ && changed) {
    sendPriorityChange(msg);
  }
  setMreState();
}

void LYNX_Cons_MultiRequestEntry::processCloseRequest(common::EventSourceHandler* esh,
                                                      bool closeWire, XnlMsg* msg) {
  bool changed = false;
  for (auto it = active_.begin(); it != active_.end();) {
    common::HandleInt* h = it->get();
    if (h->isInternalHandle() || h->getEventSourceHandler() != esh) {
      ++it;
      continue;
    }
    HandleRef keep = *it;
    it = active_.erase(it);
    wl_->unregisterHandle(this, h);
    if (current_ != nullptr) current_->removeHandle(h);
    if (priorities_.removePriorityInfo(h, h->getPriorityClass(), h->getPriorityCount()))
      changed = true;
  }
  bool sendClose = true;
  if (current_ != nullptr) {
    bool removePriority = true;
    current_->processCloseRequest(esh, removePriority);
    if (removePriority) changed = true;
    if (current_->empty()) {
      sendClose = wl_->throttleQueue() == nullptr || current_->sent();
      delete current_;
      current_ = nullptr;
    }
  }
  if (next_ != nullptr) {
    bool removePriority = false;
    next_->processCloseRequest(esh, removePriority);
    if (next_->empty()) {
      delete next_;
      next_ = nullptr;
    }
  }
  if (closeWire && noClientLeft()) {
    closeRequest(msg, sendClose);
    return;
  }
  if (pausedOnWire_ && changed) {
    sendEntryRequest(static_cast<uint16_t>((requestFlags_ & ~kStreamNoRefresh) |
                                           LYNX_REQUEST_NO_REFRESH | LYNX_REQUEST_HAS_PRIORITY));
  } else if (!pausedOnWire_ && changed) {
    sendPriorityChange(msg);
  }
  setMreState();
}

void LYNX_Cons_MultiRequestEntry::setMreState() {
  if (((state_ == 1 && current_ == nullptr) || state_ == 2) && next_ == nullptr) state_ = 3;
}

void LYNX_Cons_MultiRequestEntry::removePendingEntry(LYNX_Cons_PendingHandleEntry* p) {
  if (p == current_) current_ = nullptr;
  if (p == next_) next_ = nullptr;
  delete p;
}

void LYNX_Cons_MultiRequestEntry::promoteOtherPendingEntry(LYNX_Cons_PendingHandleEntry* p) {
  LYNX_Cons_PendingHandleEntry* promoted = next_;
  next_ = nullptr;
  if (p == current_) current_ = nullptr;
  current_ = promoted;
  if (promoted != nullptr) {
    for (HandleRef& h : promoted->clients())
      if (!hasHandle(h.get()))
        priorities_.addPriorityInfo(h.get(), h->getPriorityClass(), h->getPriorityCount());
  }
  delete p;
}

void LYNX_Cons_MultiRequestEntry::activateHandle(const HandleRef& h) {
  if (hasHandle(h.get())) {
    if (state_ == 1 || state_ == 2) state_ = 3;
    return;
  }
  state_ = 3;
  if (!(h->getRequestFlags() & LYNX_REQUEST_STREAMING) && !h->getPauseRequested()) {
    // A snapshot client has what it asked for.
    wl_->unregisterHandle(this, h.get());
    return;
  }
  active_.push_back(h);
}

void LYNX_Cons_MultiRequestEntry::cleanActiveList() {
  HandleList gone;
  gone.swap(active_);
  for (HandleRef& h : gone) wl_->unregisterHandle(this, h.get());
}

void LYNX_Cons_MultiRequestEntry::fanoutMsg(HandleList& list, XnlMsg* msg, bool final,
                                            bool asUpdate, bool snapshotAdjust) {
  // Only a snapshot's refresh or status has its stream state changed per
  // client; an update (every message of a stream once open) goes out as it is.
  XnlState* state = !asUpdate && snapshotAdjust ? lynxExtractState(msg) : nullptr;
  if (state != nullptr && msg->msgBase.mClass == LYNX_MC_STATUS &&
      !(msg->statusMsg.statusFlags & LYNX_STATUS_HAS_STATE))
    state = nullptr;
  if (state == nullptr) {
    deliverToAll(list, msg, final);
    return;
  }
  const uint8_t original = state->streamState;
  for (HandleRef& h : list) {
    bool f = final;
    if (original == LYNX_STREAM_OPEN && !(h->getRequestFlags() & kStreamNoRefresh)) {
      f = true;
      state->streamState = LYNX_STREAM_NON_STREAMING;
    }
    deliverLynxMsg(connection(), h, nullptr, msg, f);
    state->streamState = original;
  }
}

void LYNX_Cons_MultiRequestEntry::deliverToAll(HandleList& list, const XnlMsg* msg, bool final) {
  // Served straight from the list: a delivery only hands an event to the
  // session (putResponse), never changes the list, and the list holds a
  // reference to every handle. Each event takes its reference from the
  // list's stock, so the adapter changes a client's handle count only once
  // per batch of events; the client's thread, which drops each event's
  // reference, keeps the count's line.
  VEL_Cons_Connection& c = connection();
  for (HandleRef& h : list) deliverLynxMsg(c, h, nullptr, msg, final);
}

void LYNX_Cons_MultiRequestEntry::processLynxResponse(XnlMsg* msg, unsigned n) {
  // An update that goes out as it came (every message of an open stream but
  // when the clients want the key put in): fanned out straight away.
  if (msg->msgBase.mClass == LYNX_MC_UPDATE &&
      (!keyInUpdatesWanted_ || (msg->updateMsg.updateFlags & LYNX_UPDATE_HAS_KEY))) {
    deliverToAll(active_, msg);
    if (current_ != nullptr) current_->processLynxUpdate(msg, n);
    return;
  }
  processOtherResponse(msg, n);
}

void LYNX_Cons_MultiRequestEntry::processOtherResponse(XnlMsg* msg, unsigned n) {
  switch (msg->msgBase.mClass) {
    case LYNX_MC_REFRESH: {
      if (keyInUpdatesWanted_ && (msg->refreshMsg.refreshFlags & LYNX_REFRESH_HAS_KEY))
        lastRefreshKey_.assign(msg->refreshMsg.refreshKey);
      const bool final = isFinalLynxMsg(msg);
      if (current_ == nullptr && next_ == nullptr && state_ == 3)
        msg->refreshMsg.refreshFlags &= static_cast<uint16_t>(~LYNX_REFRESH_SOLICITED);
      if (msg->refreshMsg.refreshFlags & LYNX_REFRESH_SOLICITED) {
        processSolicitedRefresh(msg, final, n);
      } else {
        fanoutMsg(active_, msg, final, false, false);
        if (current_ != nullptr) current_->processLynxUnSolicitedRefresh(msg, final);
        if (final) cleanActiveList();
      }
      if (final && noClientLeft()) {
        connection().cancelLynxMsg(static_cast<unsigned>(streamId_));
        delete this;
      }
      return;
    }
    case LYNX_MC_STATUS: {
      const bool final = isFinalLynxMsg(msg);
      XnlMsg keyed = *msg;
      if (!(keyed.statusMsg.statusFlags & LYNX_STATUS_HAS_KEY) && keyInUpdatesWanted_) {
        keyed.statusMsg.statusKey = lastRefreshKey_.key;
        keyed.statusMsg.statusFlags |= LYNX_STATUS_HAS_KEY;
      }
      fanoutMsg(active_, &keyed, final, false, false);
      if (final) {
        cleanActiveList();
        state_ = 0;
      }
      if (current_ != nullptr) current_->processLynxStatus(&keyed, final);
      if (next_ != nullptr) next_->processLynxStatus(&keyed, final);
      if (final) {
        connection().cancelLynxMsg(static_cast<unsigned>(streamId_));
        delete this;
      }
      return;
    }
    case LYNX_MC_UPDATE: {
      // The message record is copied only when the key goes into it.
      XnlMsg keyed;
      XnlMsg* out = msg;
      if (!(msg->updateMsg.updateFlags & LYNX_UPDATE_HAS_KEY) && keyInUpdatesWanted_) {
        keyed = *msg;
        keyed.updateMsg.updateKey = lastRefreshKey_.key;
        keyed.updateMsg.updateFlags |= LYNX_UPDATE_HAS_KEY;
        out = &keyed;
      }
      fanoutMsg(active_, out, false, true, false);
      if (current_ != nullptr) current_->processLynxUpdate(out, n);
      return;
    }
    case LYNX_MC_GENERIC:
      fanoutMsg(active_, msg, false, true, false);
      if (current_ != nullptr && state_ == 2)
        fanoutMsg(current_->clients(), msg, false, true, false);
      return;
    case LYNX_MC_CLOSE: {
      // The server ended the stream: every client learns of it and the
      // entry ends without a close of its own.
      XnlMsg status{};
      status.msgBase = msg->msgBase;
      status.msgBase.mClass = LYNX_MC_STATUS;
      status.msgBase.dataFormat = LYNX_DF_FMT_NO_DATA;
      status.msgBase.dataBody = XnlBuffer{};
      status.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
      static const char kText[] = "Stream closed by the server";
      status.statusMsg.state.streamState = LYNX_STREAM_CLOSED;
      status.statusMsg.state.dataState = LYNX_DATA_SUSPECT;
      status.statusMsg.state.text = XnlBuffer{sizeof kText - 1, const_cast<char*>(kText)};
      processLynxResponse(&status, 0);
      return;
    }
    default:
      // Acknowledgements and requests on an item stream reach no client.
      return;
  }
}

void LYNX_Cons_MultiRequestEntry::processSolicitedRefresh(XnlMsg* msg, bool final, unsigned n) {
  if (final) {
    fanoutMsg(active_, msg, final, false, false);
    cleanActiveList();
    state_ = 0;
    if (current_ == nullptr) return;
  }
  if (current_ != nullptr) current_->processLynxSolicitedRefresh(msg, final, n);
  if (current_ == nullptr) {
    if (state_ == 3 && pauseSupported() && !pausedOnWire_ && allHandlesPaused()) {
      sendEntryRequest(static_cast<uint16_t>((requestFlags_ & ~kStreamNoRefresh) |
                                             LYNX_REQUEST_NO_REFRESH | LYNX_REQUEST_HAS_PRIORITY));
      pausedOnWire_ = true;
    }
    return;
  }
  if (state_ == 3) sendPromotedRequest();
}

void LYNX_Cons_MultiRequestEntry::sendPromotedRequest() {
  state_ = 1;
  if (common::ThrottleEventQueue* q = wl_->throttleQueue()) {
    q->enqueue(current_);
    return;
  }
  if (current_->setStreamStateAtSent() == 1) requestFlags_ |= LYNX_REQUEST_STREAMING;
  uint16_t flags = requestFlags_ | LYNX_REQUEST_HAS_PRIORITY;
  if (requestFlags_ & LYNX_REQUEST_STREAMING) {
    pausedOnWire_ = false;
  } else {
    flags &= static_cast<uint16_t>(~LYNX_REQUEST_STREAMING);
  }
  sendEntryRequest(flags);
  current_->startTimer();
}

bool LYNX_Cons_MultiRequestEntry::trySendGenericMsg(common::HandleInt* h, XnlMsg* msg) {
  if (!wl_->isHandleWatched(h)) return false;
  if (hasHandle(h) ||
      (current_ != nullptr && current_->hasHandle(h) && (state_ == 2 || !current_->isActive()))) {
    XnlMsg out = *msg;
    out.msgBase.streamId = streamId_;
    connection().sendMsg(&out, true, this);
    return true;
  }
  return false;
}

void LYNX_Cons_MultiRequestEntry::fanoutReissueMsg(common::EventSourceHandler* esh,
                                                   const XnlMsg* reissue) {
  if (domainType_ == XNL_MT_SOURCE) return;
  XnlMsg r{};
  r.msgBase.mClass = LYNX_MC_REQUEST;
  r.msgBase.mType = domainType_;
  r.msgBase.streamId = streamId_;
  r.msgBase.xnlMajorVer = reissue->msgBase.xnlMajorVer;
  r.msgBase.xnlMinorVer = reissue->msgBase.xnlMinorVer;
  uint16_t flags =
      reissue->msgBase.mClass == LYNX_MC_REQUEST ? reissue->requestMsg.requestFlags : 0;
  flags &= static_cast<uint16_t>(
      ~(LYNX_REQUEST_HAS_PRIORITY | LYNX_REQUEST_HAS_QOS | LYNX_REQUEST_HAS_WORST_QOS));
  if (requestFlags_ & LYNX_REQUEST_HAS_QOS) {
    flags |= LYNX_REQUEST_HAS_QOS;
    r.requestMsg.qos = qos_;
  }
  if (requestFlags_ & LYNX_REQUEST_HAS_WORST_QOS) {
    flags |= LYNX_REQUEST_HAS_WORST_QOS;
    r.requestMsg.worstQos = worstQos_;
  }
  r.requestMsg.requestFlags = flags;
  r.requestMsg.requestKey = key_.key;
  std::vector<HandleRef> clients;
  if (current_ != nullptr)
    clients.insert(clients.end(), current_->clients().begin(), current_->clients().end());
  clients.insert(clients.end(), active_.begin(), active_.end());
  // Handles of this event source; the entry may end on the way (a reissue
  // never closes it, but the list is walked from a copy all the same).
  for (HandleRef& h : clients) {
    if (h->getEventSourceHandler() != esh) continue;
    XnlMsg copy = r;
    tryAddRequest(h.get(), &copy, false, true);
  }
}

void LYNX_Cons_MultiRequestEntry::processLynxRequest(unsigned n) {
  if (n == 0) return;
  common::HandleInt* first = nullptr;
  if (!active_.empty()) {
    first = active_.front().get();
  } else if (current_ != nullptr && !current_->clients().empty()) {
    first = current_->clients().front().get();
  }
  if (first == nullptr) return;
  XnlMsg r{};
  r.msgBase.mClass = LYNX_MC_REQUEST;
  r.msgBase.mType = domainType_;
  r.msgBase.streamId = streamId_;
  // The entry's own wire version: the offer stores the request's version in
  // the entry, and a request without one would leave every later request of
  // the stream at 0.0.
  r.msgBase.xnlMajorVer = major_;
  r.msgBase.xnlMinorVer = minor_;
  const uint16_t flags = requestFlags_ | LYNX_REQUEST_HAS_PRIORITY;
  r.requestMsg.requestFlags = flags;
  // The offer takes the request as that client's reissue and gives the
  // client the request's priority: it carries the client's own, so the
  // merged priority stays as it is (the top would count the others twice);
  // what goes on the wire carries the top.
  r.requestMsg.priorityClass = static_cast<uint8_t>(first->getPriorityClass());
  r.requestMsg.priorityCount = static_cast<uint16_t>(first->getPriorityCount());
  if (flags & LYNX_REQUEST_HAS_QOS) r.requestMsg.qos = qos_;
  if (flags & LYNX_REQUEST_HAS_WORST_QOS) r.requestMsg.worstQos = worstQos_;
  // The entry's whole key: the offer matches keys in full, so a key cut
  // down to service id and name would not match an entry whose key has more
  // (or no service id) and the re-request would be dropped.
  r.requestMsg.requestKey = key_.key;
  // Taken as a reissue of that client with refreshAll: every client waits
  // for the new refresh. The request is not freed by the offer.
  HandleRef keep(first);
  tryAddRequest(first, &r, true, false);
}

}  // namespace sessionLayer
}  // namespace qmx
