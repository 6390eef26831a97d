#include "events/Event/EventSourceHandler.h"

#include "common/Exception/InvalidUsageException.h"
#include "events/Event/EventQueue.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/InterestSpec.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace common {
namespace {

using support::Guard;
using support::SmartPtr;

bool raise(support::Mutex& lock, std::atomic<int32_t>& counter) {
  Guard<support::Mutex> g(lock);
  int32_t theVal = counter.load(std::memory_order_relaxed) + 1;
  counter.store(theVal, std::memory_order_release);
  return theVal == 0;
}

bool lower(support::Mutex& lock, std::atomic<int32_t>& counter) {
  Guard<support::Mutex> g(lock);
  int32_t theVal = counter.load(std::memory_order_relaxed) - 1;
  QMX_VERIFY(theVal >= 0);
  counter.store(theVal, std::memory_order_release);
  return theVal == 0;
}

// Takes over the one reference a queue held on `msg`: the returned pointer
// holds it, and releasing that pointer disposes of the message when nobody
// else holds it.
SmartPtr<Message> adopt(Message* msg) {
  SmartPtr<Message> held(msg);
  msg->decrementReference();
  return held;
}

// The handle an open or close request carries; null for any other message.
HandleInt* requestHandle(Message* msg) {
  auto* req = dynamic_cast<InterestSpecHandleReqMsg*>(msg);
  return req != nullptr ? req->getHandleIntPtr().get() : nullptr;
}

}  // namespace

EventSourceHandler::EventSourceHandler(const ComponentName& name, const config::ConfigTree* tree)
    : PassiveComponent(name, tree),
      pendingQueue_(new RequestQueue(&pendingLock_)),
      requestQueue_(new RequestQueue(&requestLock_)),
      handleTable_(HandleTable::acquire()) {
  // No size limit; every access holds priorityLock_.
  priorityQueue_.init(0, true);
}

EventSourceHandler::~EventSourceHandler() {
  // Streams still open, or still waiting for their open or close request,
  // are switched off first: their handles may outlive this handler (events on
  // client queues hold them) and must not reach it any more.
  for (unsigned i = 0; i < handleList_.size(); ++i) {
    static_cast<HandleSetInt*>(handleList_[i].get())->setInactive();
  }
  // So are handles the concrete event source handed out itself (item
  // streams of a subscriber).
  handleTable_->setAllInactive();
  // The queues unlink without releasing: release what is left in them here.
  while (Message* msg = requestQueue_->get()) {
    if (HandleInt* h = requestHandle(msg)) static_cast<HandleSetInt*>(h)->setInactive();
    adopt(msg);
  }
  clearPendingQueue();
  {
    Guard<support::Mutex> g(priorityLock_);
    priorityQueue_.clear();
  }
  for (unsigned i = handleList_.size(); i > 0; --i) removeHandleAt(i - 1);
}

void EventSourceHandler::notifyClients(SmartPtr<EventMsg>&) {}
void EventSourceHandler::processShutdown() {}
void EventSourceHandler::sendClientCurrentState(const SmartPtr<HandleInt>&) {}
void EventSourceHandler::requestQueueNotify() {}

// ---------------------------------------------------------------------------
// Client registration

Handle* EventSourceHandler::registerClientImpl(EventQueue* queue, const InterestSpec& spec,
                                               Client& client, void* closure) {
  EventQueueInt* queueInt = nullptr;
  if (queue != nullptr) {
    queueInt = dynamic_cast<EventQueueInt*>(queue);
    if (queueInt == nullptr) {
      throwUsageError(GeneralExceptionStatus::StateNotAllowedNow,
                      QMX_String("Invalid queue specified in class [EventSourceHandler] in method "
                                 "[registerClientImpl(...)]"));
    }
  }

  SmartPtr<HandleSetInt> handleSetIntPtr = handleTable_->acquireHandle();
  QMX_VERIFY(handleSetIntPtr);
  handleSetIntPtr->setClient(client);
  handleSetIntPtr->setClosure(closure);
  if (queueInt != nullptr) handleSetIntPtr->setEventQueueInt(SmartPtr<EventQueueInt>(queueInt));
  handleSetIntPtr->setEventSourceHandler(this);
  handleSetIntPtr->setInterestSpec(spec);
  if (generatesCompletionEvents()) handleSetIntPtr->setWantsCompletionEvents();

  Handle* applicationHandle = handleSetIntPtr->getApplicationHandle();
  auto* req = new InterestSpecOpenReqMsg();
  req->setHandleIntPtr(SmartPtr<HandleInt>(handleSetIntPtr));
  put(req);
  return applicationHandle;
}

void EventSourceHandler::unregisterClientImpl(Handle& handle) {
  SmartPtr<HandleInt> handleInt = handleTable_->validateHandle(&handle);
  if (!handleInt) return;
  static_cast<HandleSetInt*>(handleInt.get())->setInactive();
  auto* req = new InterestSpecCloseReqMsg();
  req->setHandleIntPtr(handleInt);
  put(req);
}

void EventSourceHandler::unregisterAllClientsImpl() {
  setEventSourceInactive();
  auto* req = new InterestSpecCloseAllReqMsg();
  req->setEventSourceHandlerPtr(this);
  put(req);
}

// ---------------------------------------------------------------------------
// Request queuing

void EventSourceHandler::notifyFactory(int count) {
  if (EventSourceFactory* factory = getEventSourceFactoryPtr()) {
    factory->notifyFromEventSourceHandler(count);
  }
}

void EventSourceHandler::put(Message* msg) {
  msg->incrementReference();
  requestQueue_->put(msg);
  notifyFactory(1);
}

void EventSourceHandler::putPending(Message* msg) {
  msg->incrementReference();
  pendingQueue_->put(msg);
  parked_.fetch_add(1, std::memory_order_acq_rel);
}

void EventSourceHandler::clearPendingQueue() {
  Guard<support::NonReentrantMutex> g(replayLock_);
  while (Message* msg = pendingQueue_->get()) {
    parked_.fetch_sub(1, std::memory_order_acq_rel);
    adopt(msg);
  }
}

Message* EventSourceHandler::takeParkedRequest() {
  Guard<support::NonReentrantMutex> g(replayLock_);
  if (!replay_.load(std::memory_order_acquire)) return nullptr;
  Message* msg = pendingQueue_->get();
  if (msg == nullptr) {
    replay_.store(false, std::memory_order_release);
  } else {
    parked_.fetch_sub(1, std::memory_order_acq_rel);
  }
  return msg;
}

void EventSourceHandler::releaseParkedRequests() {
  int32_t count = parked_.load(std::memory_order_acquire);
  if (count <= 0) return;
  // The flag is set before the factory hears of the work, so a dispatch
  // woken by the notification finds the replay under way.
  {
    Guard<support::NonReentrantMutex> g(replayLock_);
    replay_.store(true, std::memory_order_release);
  }
  notifyFactory(count);
}

void EventSourceHandler::setEntitlementsState(ControlState state) {
  int32_t previous = entitlementsState_.exchange(state, std::memory_order_acq_rel);
  if (state == ENTITLEMENTS_LOGGED_OUT && previous == ENTITLEMENTS_PENDING) {
    releaseParkedRequests();
  } else if (state == ENTITLEMENTS_LOGGED_IN) {
    releaseParkedRequests();
  }
}

// ---------------------------------------------------------------------------
// Processing

long EventSourceHandler::dispatch(long) {
  if (controlQueue_ != nullptr && controlQueue_->dispatch(0) >= 0) return 1;

  SmartPtr<Message> request;
  if (Message* parked = takeParkedRequest()) {
    request = adopt(parked);
  } else {
    // The count is read without the lock first, so an idle priority queue
    // costs no lock per call.
    if (!priorityQueue_.empty()) {
      Guard<support::Mutex> g(priorityLock_);
      if (!priorityQueue_.empty()) request = priorityQueue_.get();
    }
    if (!request) {
      Message* msg = requestQueue_->get();
      if (msg == nullptr) return 0;
      request = adopt(msg);
    }
  }
  // The request is released when `request` goes, also when processing
  // throws.
  processReqMsg(request);
  return 1;
}

bool EventSourceHandler::processInterestSpecReq(SmartPtr<Message>& msg) {
  switch (msg->getMsgType()) {
    case INTEREST_SPEC_OPEN_REQ_MSG_TYPE: {
      SmartPtr<InterestSpecOpenReqMsg> m(static_cast<InterestSpecOpenReqMsg*>(msg.get()));
      processInterestSpecOpenReq(m);
      return true;
    }
    case INTEREST_SPEC_CLOSE_REQ_MSG_TYPE: {
      SmartPtr<InterestSpecCloseReqMsg> m(static_cast<InterestSpecCloseReqMsg*>(msg.get()));
      processInterestSpecCloseReq(m);
      return true;
    }
    case INTEREST_SPEC_CLOSE_ALL_REQ_MSG_TYPE: {
      SmartPtr<InterestSpecCloseAllReqMsg> m(static_cast<InterestSpecCloseAllReqMsg*>(msg.get()));
      processInterestSpecCloseAllReq(m);
      return true;
    }
    default:
      return false;
  }
}

void EventSourceHandler::processInterestSpecOpenReq(SmartPtr<InterestSpecOpenReqMsg>& msg) {
  SmartPtr<HandleInt> handle = msg->getHandleIntPtr();
  if (!handle) return;
  if (!handle->isActive()) {
    // Closed, or the source switched off, before the open was processed.
    deactivateHandle(handle);
    return;
  }
  handleList_.push_back(handle);
  sendClientCurrentState(handle);
}

void EventSourceHandler::processInterestSpecCloseReq(SmartPtr<InterestSpecCloseReqMsg>& msg) {
  SmartPtr<HandleInt> handle = msg->getHandleIntPtr();
  if (!handle) return;
  for (unsigned i = 0; i < handleList_.size(); ++i) {
    if (handleList_[i].get() == handle.get()) {
      removeHandleAt(i);
      deactivateHandle(handle);
      return;
    }
  }
  // Not in the list: its open request already deactivated it.
}

void EventSourceHandler::processInterestSpecCloseAllReq(SmartPtr<InterestSpecCloseAllReqMsg>&) {
  // Newest first.
  while (!handleList_.empty()) {
    unsigned last = handleList_.size() - 1;
    SmartPtr<HandleInt> handle = handleList_[last];
    deactivateHandle(handle);
    removeHandleAt(last);
  }
  setEventSourceActive();
}

bool EventSourceHandler::processShutdownReqMsgEnum(SmartPtr<Message>&) {
  if (EventSourceFactory* factory = getEventSourceFactoryPtr()) {
    factory->unregisterEventSourceHandler(this);
  }
  Guard<support::Mutex> g(priorityLock_);
  priorityQueue_.clear();
  return true;
}

void EventSourceHandler::removeHandleAt(unsigned position) {
  handleList_.removePosition(position);
  // The vector keeps a copy in the slot it vacated: drop that reference now,
  // or the handle (and its queue's stream count) stays held until the slot
  // is reused.
  handleList_[handleList_.size()].release();
}

int32_t EventSourceHandler::fanOutToClients(const EventMsg& event) {
  int32_t reached = 0;
  for (unsigned i = 0; i < handleList_.size(); ++i) {
    SmartPtr<HandleInt> handle = handleList_[i];
    if (!handle->isActive()) continue;
    SmartPtr<EventMsg> copy(event.cloneEventMsg());
    copy->setHandleInt(handle);
    if (EventQueueInt* queue = handle->getEventQueueInt()) {
      queue->put(copy.get());
    } else {
      handle->getClient().processEvent(*copy->getAsEvent());
    }
    ++reached;
  }
  return reached;
}

// ---------------------------------------------------------------------------
// State

bool EventSourceHandler::setEventSourceInactive() { return raise(activityLock_, inactive_); }
bool EventSourceHandler::setEventSourceActive() { return lower(activityLock_, inactive_); }
bool EventSourceHandler::setUnsubscribed() { return raise(subscriptionLock_, unsubscribed_); }
bool EventSourceHandler::setSubscribed() { return lower(subscriptionLock_, unsubscribed_); }

void EventSourceHandler::deactivateHandle(const SmartPtr<HandleInt>& handle) {
  handle->deactivate();
}

}  // namespace common
}  // namespace qmx
