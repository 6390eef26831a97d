#include "events/Event/EventSourceHandler.h"

#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace common {
namespace {

bool raise(support::Mutex& lock, std::atomic<int32_t>& counter) {
  support::Guard<support::Mutex> g(lock);
  int32_t theVal = counter.load(std::memory_order_relaxed) + 1;
  counter.store(theVal, std::memory_order_release);
  return theVal == 0;
}

bool lower(support::Mutex& lock, std::atomic<int32_t>& counter) {
  support::Guard<support::Mutex> g(lock);
  int32_t theVal = counter.load(std::memory_order_relaxed) - 1;
  QMX_VERIFY(theVal >= 0);
  counter.store(theVal, std::memory_order_release);
  return theVal == 0;
}

}  // namespace

EventSourceHandler::~EventSourceHandler() = default;

bool EventSourceHandler::setEventSourceInactive() { return raise(activityLock_, inactive_); }
bool EventSourceHandler::setEventSourceActive() { return lower(activityLock_, inactive_); }
bool EventSourceHandler::setUnsubscribed() { return raise(subscriptionLock_, unsubscribed_); }
bool EventSourceHandler::setSubscribed() { return lower(subscriptionLock_, unsubscribed_); }

}  // namespace common
}  // namespace qmx
