#include "events/Event/EventSourceFactory.h"

#include "events/Event/EventSource.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace common {

EventSource::~EventSource() = default;

EventSourceFactory::~EventSourceFactory() {
  bool bEmptyList;
  {
    support::Guard<support::Mutex> g(listMutex_);
    bEmptyList = handlers_.empty();
  }
  QMX_VERIFY_MSG(bEmptyList, "EventSourceHandler List is not empty");
}

void EventSourceFactory::registerEventSourceHandler(EventSourceHandler* handler) {
  support::Guard<support::Mutex> g(listMutex_);
  if (handlers_.getPositionOf(handler) >= 0) return;
  handlers_.push_back(handler);
}

void EventSourceFactory::unregisterEventSourceHandler(EventSourceHandler* handler) {
  support::Guard<support::Mutex> g(listMutex_);
  handlers_.removeValue(handler);
}

QMX_Vector<EventSourceHandler*> EventSourceFactory::getEventSourceHandlers() const {
  support::Guard<support::Mutex> g(listMutex_);
  return handlers_;
}

unsigned EventSourceFactory::getEventSourceHandlerCount() const {
  support::Guard<support::Mutex> g(listMutex_);
  return handlers_.size();
}

unsigned EventSourceFactory::getExternalReferenceCount() const {
  support::Guard<support::Mutex> g(referenceMutex_);
  return externalReferences_;
}

void EventSourceFactory::incrementExternalReferenceCount() {
  support::Guard<support::Mutex> g(referenceMutex_);
  ++externalReferences_;
}

void EventSourceFactory::decrementExternalReferenceCount() {
  bool last;
  {
    support::Guard<support::Mutex> g(referenceMutex_);
    // A release without a reference finds nothing to lower: the count stays
    // at 0 and shutdown is not prepared a second time.
    if (externalReferences_ == 0) return;
    last = --externalReferences_ == 0;
  }
  if (!last) return;
  prepareToShutdown();
  // Wait out anyone still inside a counting call before returning.
  support::Guard<support::Mutex> g(referenceMutex_);
}

}  // namespace common
}  // namespace qmx
