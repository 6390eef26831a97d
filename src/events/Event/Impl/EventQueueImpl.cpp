#include "events/Event/Impl/EventQueueImpl.h"

#include "common/Exception/InvalidUsageException.h"
#include "events/Event/DeliveryRun.h"
#include "events/Event/Impl/HandleImpl.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/Util/ActiveNaming.h"

namespace qmx {
namespace common {
namespace {

using support::ConditionVariable;
using support::Guard;
using support::NonReentrantMutex;

// Names of live queues with their running numbers. Built on first use so no
// static initialisation order matters; never destroyed, so a queue released
// during process exit still finds it.
support::ActiveNaming& activeNames() {
  static support::ActiveNaming* names = new support::ActiveNaming();
  return *names;
}

// The calling thread's delivery runs (see DeliveryRun): the ends enlisted
// and whether the thread is dropping a delivered event's reference.
struct DeliveryRuns {
  DeliveryRun::End ends[DeliveryRun::kClasses] = {};
  int count = 0;
  bool dropping = false;
};
thread_local DeliveryRuns t_deliveryRuns;

void endDeliveryRuns() {
  DeliveryRuns& runs = t_deliveryRuns;
  while (runs.count > 0) runs.ends[--runs.count]();
}

// The queue's reference on a message taken off its lists, dropped when the
// scope ends, also when a client's processEvent() throws; a pooled event
// whose last reference this is may join its class's delivery run.
class QueuedRef {
 public:
  explicit QueuedRef(EventMsg* msg) : msg_(msg) {}
  ~QueuedRef() {
    if (msg_->decrementReference() != 0) return;
    DeliveryRuns& runs = t_deliveryRuns;
    runs.dropping = true;
    msg_->dispose();
    runs.dropping = false;
  }
  QueuedRef(const QueuedRef&) = delete;
  QueuedRef& operator=(const QueuedRef&) = delete;

 private:
  EventMsg* msg_;
};

void dropReference(EventMsg* msg) {
  if (msg->decrementReference() == 0) msg->dispose();
}

// The calling thread's open put batch, if any.
thread_local EventPutBatch* t_putBatch = nullptr;

bool streamAllows(const EventMsg* msg) {
  const HandleInt* handle = msg->getHandleIntPtr().get();
  return (handle != nullptr && handle->isActive()) || msg->getMsgType() == COMPL_EVENT_MSG_TYPE;
}

}  // namespace

bool DeliveryRun::dropping() { return t_deliveryRuns.dropping; }

bool DeliveryRun::enlist(End end) {
  DeliveryRuns& runs = t_deliveryRuns;
  for (int i = 0; i < runs.count; ++i) {
    if (runs.ends[i] == end) return true;
  }
  if (runs.count == kClasses) return false;
  runs.ends[runs.count++] = end;
  return true;
}

void DeliveryRun::endAll() { endDeliveryRuns(); }

EventQueue* EventQueue::create(const QMX_String& name) { return new EventQueueImpl(name); }

EventQueueImpl::EventQueueImpl(const QMX_String& name)
    : EventQueueInt(name), store_(&cond_, this), baseName_(name) {
  uint32_t number = activeNames().setName(baseName_.c_str());
  name_.append(number);
  incrementReference();  // the creator's
}

EventQueueImpl::~EventQueueImpl() {
  // Messages that arrived after the last drain (a group member destroyed
  // without deactivation) are released rather than leaked.
  releaseAll();
}

bool EventQueueImpl::hasActiveEventStreams() const { return referenceCount() > 1; }

int32_t EventQueueImpl::size() {
  handOverOwnBatch();
  Guard<ConditionVariable> g(cond_);
  return static_cast<int32_t>(stored_.load(std::memory_order_relaxed) -
                              taken_.load(std::memory_order_relaxed));
}

EventMsg* EventQueueImpl::take() {
  EventMsg* msg = store_.get();
  if (msg != nullptr)
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return msg;
}

bool EventQueueImpl::append(EventMsg* const* msgs, uint32_t count, bool* producerListWasEmpty) {
  // The flag is tested and the events stored under the store's lock, under
  // which deactivation sets the flag: once it is set, nothing more lands in
  // the lists. A dispatcher tests the producer list under the same lock
  // before it waits, so it is either waiting now or will find the events.
  Guard<ConditionVariable> g(cond_);
  if (deactivated_.load(std::memory_order_relaxed)) return false;
  const uint32_t first = stored_.load(std::memory_order_relaxed);
  *producerListWasEmpty = store_.producerCount() == 0;
  for (uint32_t i = 0; i < count; ++i) {
    store_.putLocked(msgs[i]);
    if (appendWatch_ != nullptr) appendWatch_->appended(*msgs[i], first + i);
  }
  // Release: a thread that reads the count finds these events stored.
  stored_.store(first + count, std::memory_order_release);
  if (*producerListWasEmpty) cond_.signal();
  return true;
}

void EventQueueImpl::put(EventMsg* msg) {
  msg->incrementReference();
  if (!streamAllows(msg)) {
    dropReference(msg);
    return;
  }
  if (EventPutBatch* batch = t_putBatch) {
    batch->add(*this, msg);
    return;
  }
  handOver(&msg, 1);
}

void EventQueueImpl::putAdopting(EventMsg* msg) {
  EventPutBatch* batch = t_putBatch;
  if (batch == nullptr) {
    // Once the event is in the lists its client may take it, close its
    // stream and let this queue go before the hand-over has notified: the
    // caller's reference (its handle holds the queue) is kept across it, as
    // put()'s caller keeps its own.
    put(msg);
    dropReference(msg);
    return;
  }
  if (!streamAllows(msg)) {
    dropReference(msg);
    return;
  }
  // The batch holds this queue from here on.
  batch->add(*this, msg);
}

void EventQueueImpl::handOver(EventMsg* const* msgs, uint32_t count) {
  bool wasEmpty = false;
  if (!append(msgs, count, &wasEmpty)) {
    for (uint32_t i = 0; i < count; ++i) dropReference(msgs[i]);
    return;
  }
  // As many notifications as puts one by one would give: only the first
  // event can have found the producer list empty.
  Guard<NonReentrantMutex> g(lock_);
  for (uint32_t i = 0; i < count; ++i) notifyLocked(wasEmpty && i == 0);
}

bool EventQueueImpl::handOverOwnBatch() {
  EventPutBatch* batch = t_putBatch;
  if (batch == nullptr || batch->queue_ != this || batch->count_ == 0) return false;
  batch->handOver();
  return true;
}

void EventQueueImpl::notifyLocked(bool producerListWasEmpty) {
  if (group_ != nullptr && producerListWasEmpty) group_->notifyFromEventQueue();
  if (client_ != nullptr) {
    Dispatchable& who = group_ != nullptr ? static_cast<Dispatchable&>(*group_) : *this;
    client_->notify(who, closure_);
  }
}

EventMsg* EventQueueImpl::next(int32_t timeout) {
  if (timeout != 0) {
    // The first pop found nothing. Wait once, unless something arrived, the
    // queue was deactivated, or an endless wait could never end because the
    // last stream closed meanwhile (decrementCount() signals under this lock
    // after lowering the count, so that wake-up cannot be lost either).
    Guard<ConditionVariable> g(cond_);
    bool endless = timeout < 0;
    if (isActive() && store_.producerCount() == 0 && !(timeout == -1 && referenceCount() <= 1)) {
      cond_.wait(0, endless ? -1 : timeout);
      ++waits_;
    }
  }
  return take();
}

int32_t EventQueueImpl::dispatch(int32_t timeout) {
  if (groupMember_.load(std::memory_order_acquire) != 0) return DISPATCH_GROUP_MEMBER;
  for (;;) {
    EventMsg* msg = next(0);
    if (msg == nullptr) {
      // This thread's own gathered events come after all it found.
      if (handOverOwnBatch()) continue;
      endDeliveryRuns();
      {
        Guard<NonReentrantMutex> g(lock_);
        if (!isActive()) return DISPATCH_DEACTIVATED;
        if (timeout == -1 && referenceCount() <= 1) return DISPATCH_NO_STREAMS;
      }
      if (timeout == 0) return DISPATCH_NO_EVENT;
      msg = next(timeout);
      if (msg == nullptr) return DISPATCH_NO_EVENT;
    }

    if (deliver(msg)) return leftAfterDelivery();
    // A stale event (or one without a handle to deliver to) is dropped
    // silently; go on to the next one.
  }
}

int32_t EventQueueImpl::leftAfterDelivery() {
  const int32_t left = store_.consumerCount();
  if (left == 0) endDeliveryRuns();
  return left;
}

int32_t EventQueueImpl::dispatchIfFree() {
  if (groupMember_.load(std::memory_order_acquire) != 0) return DISPATCH_GROUP_MEMBER;
  for (int32_t dropped = 0;; ++dropped) {
    // A closed stream's backlog (thousands of events after an unsubscribe)
    // is dropped a run at a time, so a caller bounding its time looks at
    // its clock between runs.
    if (dropped == kStaleDropsPerCall) return leftAfterDelivery();
    bool busy = false;
    EventMsg* msg = store_.tryGet(&busy);
    if (msg == nullptr) {
      if (!busy && handOverOwnBatch()) continue;
      endDeliveryRuns();
      if (busy) return DISPATCH_BUSY;
      return isActive() ? DISPATCH_NO_EVENT : DISPATCH_DEACTIVATED;
    }
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (deliver(msg)) return leftAfterDelivery();
  }
}

bool EventQueueImpl::deliver(EventMsg* msg) {
  // Lines the deliveries will wait for are asked for ahead, so that their
  // transfers from the producers' processors overlap this delivery: this
  // event's handle count (last changed by the thread that made the event);
  // the next event's handle, its count and the fields every check reads
  // (found through the next event's lines, asked for one delivery ago); and
  // the lines of the event after it (its link, count and handle, which the
  // session's thread wrote as it queued it).
  if (const HandleInt* handle = msg->getHandleIntPtr().get()) handle->prefetchCount();
  if (const EventMsg* following = store_.peek()) {
    if (const HandleInt* handle = following->getHandleIntPtr().get())
      HandleImpl::prefetchForDelivery(handle);
    if (const EventMsg* after = store_.peekAfter(following)) {
      __builtin_prefetch(after, 1, 3);
      __builtin_prefetch(reinterpret_cast<const char*>(after) + sizeof(EventMsg) - 1, 1, 3);
    }
  }
  QueuedRef ref(msg);
  const Event* event = msg->getAsEvent();
  if (streamAllows(msg) || (event != nullptr && event->isLastEventFromEventStream())) {
    HandleInt* handle = msg->getHandleIntPtr().get();
    if (handle != nullptr && event != nullptr) {
      // No lock held: the client may put, register or close streams. If it
      // throws, the reference above is still dropped and the lists are
      // already consistent; the exception reaches the dispatch caller.
      handle->getClient().processEvent(*event);
      return true;
    }
  }
  return false;
}

int32_t EventQueueImpl::dispatchFromGroup() {
  groupMember_.store(0, std::memory_order_release);
  int32_t result;
  try {
    result = dispatch(0);
  } catch (...) {
    groupMember_.store(1, std::memory_order_release);
    throw;
  }
  groupMember_.store(1, std::memory_order_release);
  return result;
}

void EventQueueImpl::setDeactivatedLocked() {
  Guard<ConditionVariable> g(cond_);
  deactivated_.store(true, std::memory_order_seq_cst);
  cond_.signal();
}

void EventQueueImpl::deactivate() {
  // What this thread put before comes in before the queue closes.
  handOverOwnBatch();
  endDeliveryRuns();
  Guard<NonReentrantMutex> g(lock_);
  if (group_ != nullptr) return;
  setDeactivatedLocked();
  if (client_ != nullptr) client_->notify(*this, closure_);
}

void EventQueueImpl::decrementCount() {
  int32_t count;
  {
    Guard<NonReentrantMutex> g(lock_);
    count = decrementReference();
    if (count == 1) {
      {
        Guard<ConditionVariable> c(cond_);
        cond_.signal();
      }
      if (group_ != nullptr) group_->notifyFromEventQueue();
      if (client_ != nullptr) {
        Dispatchable& who = group_ != nullptr ? static_cast<Dispatchable&>(*group_) : *this;
        client_->notify(who, closure_);
      }
    }
  }
  if (count == 0) dispose();
}

void EventQueueImpl::setAppendWatch(EventAppendWatch* watch) {
  Guard<ConditionVariable> g(cond_);
  appendWatch_ = watch;
}

void EventQueueImpl::releaseAll() {
  while (EventMsg* msg = take()) dropReference(msg);
}

void EventQueueImpl::destroy(bool fromGroup) {
  handOverOwnBatch();
  endDeliveryRuns();
  {
    lock_.lock();
    if (!fromGroup && group_ != nullptr) {
      lock_.unlock();
      throwUsageError(
          GeneralExceptionStatus::StateNotAllowedNow,
          "Invalid attempt to call destroy() on a queue which is part of a queue group.");
    }
    // A destroyed queue accepts nothing more, also when its group destroys it
    // without letting it go first; only a queue without a group says so.
    setDeactivatedLocked();
    if (group_ == nullptr && client_ != nullptr) client_->notify(*this, closure_);
    lock_.unlock();
  }
  releaseAll();
  activeNames().releaseName(baseName_.c_str());
  decrementCount();  // the creator's reference; may delete this queue
}

void EventQueueImpl::registerNotificationClient(DispatchableNotificationClient& client,
                                                void* closure) {
  lock_.lock();
  if (group_ != nullptr) {
    lock_.unlock();
    throwUsageError(
        GeneralExceptionStatus::StateNotAllowedNow,
        "Invalid attempt to call registerNotificationClient() on a queue which is part of a "
        "queue group.");
  }
  if (client_ != nullptr) savedClient_ = client_;
  client_ = &client;
  closure_ = closure;
  lock_.unlock();
}

void EventQueueImpl::unregisterNotificationClient(DispatchableNotificationClient& client) {
  lock_.lock();
  if (group_ != nullptr) {
    lock_.unlock();
    throwUsageError(
        GeneralExceptionStatus::StateNotAllowedNow,
        "Invalid attempt to call unregisterNotifcationClient() on a queue which is part of a "
        "queue group.");
  }
  if (client_ == &client) {
    client_ = nullptr;
    closure_ = nullptr;
  }
  lock_.unlock();
}

void EventQueueImpl::registerNotificationClientFromGroup(DispatchableNotificationClient& client,
                                                         void* closure) {
  Guard<NonReentrantMutex> g(lock_);
  if (client_ != nullptr) savedClient_ = client_;
  client_ = &client;
  closure_ = closure;
}

void EventQueueImpl::unregisterNotificationClientFromGroup(DispatchableNotificationClient& client) {
  Guard<NonReentrantMutex> g(lock_);
  if (client_ == &client) {
    client_ = savedClient_;
    closure_ = nullptr;
    savedClient_ = nullptr;
  }
}

void EventQueueImpl::setEventQueueGroup(EventQueueGroup* group) {
  Guard<NonReentrantMutex> g(lock_);
  group_ = group;
  groupMember_.store(1, std::memory_order_release);
}

void EventQueueImpl::deactivateFromGroup() {
  Guard<NonReentrantMutex> g(lock_);
  group_ = nullptr;
  client_ = savedClient_;
  savedClient_ = nullptr;
  setDeactivatedLocked();
}

EventPutBatch::EventPutBatch() {
  if (t_putBatch != nullptr) {
    joined_ = true;
    return;
  }
  t_putBatch = this;
}

EventPutBatch::~EventPutBatch() {
  if (joined_) return;
  // Closed first: what the hand-over's notifications cause on this thread
  // is put at once.
  t_putBatch = nullptr;
  handOver();
  releaseQueue();
}

void EventPutBatch::add(EventQueueImpl& queue, EventMsg* msg) {
  if (queue_ != &queue) {
    handOver();
    releaseQueue();
    queue.incrementReference();
    queue_ = &queue;
  }
  msgs_[count_++] = msg;
  if (count_ == kCapacity) handOver();
}

void EventPutBatch::handOver() {
  if (count_ == 0) return;
  const uint32_t n = count_;
  count_ = 0;
  queue_->handOver(msgs_, n);
}

void EventPutBatch::releaseQueue() {
  if (queue_ == nullptr) return;
  EventQueueImpl* queue = queue_;
  queue_ = nullptr;
  queue->decrementCount();  // may delete the queue
}

}  // namespace common
}  // namespace qmx
