#include "events/Event/Impl/HandleImpl.h"

#include <thread>

#include "events/Event/EventSourceHandler.h"
#include "events/Event/Impl/HandleTableImpl.h"
#include "events/Event/InterestSpec.h"

namespace qmx {
namespace common {

HandleImpl::~HandleImpl() {
  cleanUp();
  if (table_ != nullptr) table_->forget(this);
  table_ = nullptr;
}

support::RecyclableObject* HandleImpl::createHandle() { return new HandleImpl(); }

bool HandleImpl::isActive() const {
  if (!active_.load(std::memory_order_acquire) || handler_ == nullptr) return false;
  // The handler may be on its way out on another thread: it switches this
  // handle off and then waits in setInactive for the checks counted here, so
  // a check that still finds the handle on reads a handler that is there.
  // Both sides are sequentially consistent: either the check sees the handle
  // off, or setInactive sees the check counted.
  readers_.fetch_add(1, std::memory_order_seq_cst);
  bool active = active_.load(std::memory_order_seq_cst) && handler_->isEventSourceActive() &&
                (!marketData_ || handler_->isSubscribed());
  readers_.fetch_sub(1, std::memory_order_release);
  return active;
}

void HandleImpl::setInactive() {
  active_.store(false, std::memory_order_seq_cst);
  while (readers_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

EventSource& HandleImpl::getEventSource() const { return *handler_->getAsEventSource(); }

Handle* HandleImpl::getApplicationHandle() const {
  return slot_ < 0 ? nullptr : HandleTableImpl::encode(slot_, generation_);
}

void HandleImpl::setEventQueueInt(const support::SmartPtr<EventQueueInt>& queue) {
  if (&queue != &queueRef_) queueRef_ = queue;
  queue_ = queueRef_.get();
  needsCopy_ = queue_ != nullptr || internal_;
}

void HandleImpl::setIsInternal(bool internal) {
  internal_ = internal;
  needsCopy_ = queue_ != nullptr || internal_;
}

void HandleImpl::setInterestSpec(const InterestSpec& spec) {
  // Clone first: `spec` may be the clone held now.
  InterestSpec* copy = spec.clone();
  delete spec_;
  spec_ = copy;
  specType_ = copy->getInterestSpecType();
}

void HandleImpl::dispose() {
  if (table_ != nullptr) table_->deallocateHandle(this);
}

void HandleImpl::cleanUp() {
  queue_ = nullptr;
  queueRef_.release();
  handler_ = nullptr;
  internalClosure_ = nullptr;
  internal_ = false;
  active_.store(false, std::memory_order_release);
  wantsCompletion_ = false;
  domainType_ = 0;
  requestFlags_ = 0;
  priorityClass_ = 1;
  priorityCount_ = 1;
  pauseRequested_ = false;
  needsCopy_ = false;
  if (spec_ != nullptr) {
    delete spec_;
    spec_ = nullptr;
    specType_ = 0;
  }
}

}  // namespace common
}  // namespace qmx
