/*
 * Answers an event's queries about its stream by reading through the attached handle, and derives
 * its age from a monotonic clock stamp.
 */
#include "events/Event/Message.h"

#include "events/Event/EventQueue.h"
#include "events/Event/InterestSpec.h"
#include "foundation/Plat/Clock.h"

namespace qmx {
namespace common {

Message::~Message() = default;
EventMsg::~EventMsg() = default;
Event::~Event() = default;
Client::~Client() = default;
Handle::~Handle() = default;

// Needs an attached handle whose queue is set, since neither pointer is checked.
EventQueue& Event::getEventQueue() const { return *eventHandle_->getEventQueueInt(); }
EventSource& Event::getEventSource() const { return eventHandle_->getEventSource(); }
const InterestSpec& Event::getInterestSpec() const { return eventHandle_->getInterestSpec(); }
void* Event::getClosure() const { return eventHandle_->getClosure(); }

void Event::setCreationTime() {
  creationTimeNs_ = support::monotonicNs();
  stamped_ = true;
}

void Event::setCreationTime(int64_t monotonicNs) {
  creationTimeNs_ = monotonicNs;
  stamped_ = true;
}

int32_t Event::getEventAge() const {
  if (!stamped_) return 0;
  // Nanoseconds become whole milliseconds: 2,999,999 ns after the stamp gives 2.
  return int32_t((support::monotonicNs() - creationTimeNs_) / 1000000);
}

}  // namespace common
}  // namespace qmx
