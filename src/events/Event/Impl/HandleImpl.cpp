#include "events/Event/Impl/HandleImpl.h"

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
  if (!handler_->isEventSourceActive()) return false;
  return !marketData_ || handler_->isSubscribed();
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
