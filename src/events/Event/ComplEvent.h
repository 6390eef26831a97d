// Completion events: the last event a client receives for a registration.
// Through its handle the client can still read the queue, event source,
// interest spec and closure of the finished registration.
#pragma once

#include "events/Event/Message.h"

namespace qmx {
namespace common {

class ComplEvent : public Event {
 public:
  ComplEvent() : Event(COMPL_EVENT_TYPE) {}
};

// The completion event and its event message in one object (message type 2,
// marked as the last event of its stream). Create with new; it is deleted
// when its last reference goes. clone() is the same object with one more
// reference; release it with destroy().
class ComplEventMsgImpl final : public ComplEvent, public EventMsg {
 public:
  ComplEventMsgImpl();
  ~ComplEventMsgImpl() override;

  Event* clone() const override;
  void destroy() override;

  const Event* getAsEvent() const override { return this; }
  void setHandleInt(support::SmartPtr<HandleInt>& handle) override;
  // A separate message for the same handle, with no reference yet.
  EventMsg* cloneEventMsg() const override;
  bool hasEventSource() const override { return true; }
  // The handle's handler; only after setHandleInt().
  EventSourceHandler* getEventSourceHandlerPtr() const override;
};

}  // namespace common
}  // namespace qmx
