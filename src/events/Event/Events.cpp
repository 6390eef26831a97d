// Out-of-line parts of the small event-model classes.
#include "events/Event/Cmd.h"
#include "events/Event/ComplEvent.h"
#include "events/Event/EventQueue.h"
#include "events/Event/InterestSpec.h"
#include "events/Event/InterestSpecReqMsg.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace common {

Cmd::~Cmd() = default;
InterestSpec::~InterestSpec() = default;
Dispatchable::~Dispatchable() = default;
DispatchableNotificationClient::~DispatchableNotificationClient() = default;
EventQueue::~EventQueue() = default;

EventSourceHandler* InterestSpecHandleReqMsg::getEventSourceHandlerPtr() const {
  return handle_->getEventSourceHandler();
}

ComplEventMsgImpl::ComplEventMsgImpl() : EventMsg(COMPL_EVENT_MSG_TYPE) {
  setLastEventFromEventStream(true);
}

ComplEventMsgImpl::~ComplEventMsgImpl() = default;

Event* ComplEventMsgImpl::clone() const {
  const_cast<ComplEventMsgImpl*>(this)->incrementReference();
  return const_cast<ComplEventMsgImpl*>(this);
}

void ComplEventMsgImpl::destroy() {
  if (decrementReference() == 0) dispose();
}

void ComplEventMsgImpl::setHandleInt(support::SmartPtr<HandleInt>& handle) {
  handle_ = handle;  // takes the new reference before dropping the old one
  setHandlePtr(handle_.get());
}

EventMsg* ComplEventMsgImpl::cloneEventMsg() const {
  ComplEventMsgImpl* retVal = new ComplEventMsgImpl();
  QMX_VERIFY(retVal);
  support::SmartPtr<HandleInt> handle(handle_);
  retVal->setHandleInt(handle);
  return retVal;
}

EventSourceHandler* ComplEventMsgImpl::getEventSourceHandlerPtr() const {
  return handle_->getEventSourceHandler();
}

// Makes the handle inactive and, when it asked for one, sends the completion
// event: through its queue, or straight to its client without one.
void HandleInt::deactivate() {
  static_cast<HandleSetInt*>(this)->setInactive();
  if (!wantsCompletionEvent()) return;

  ComplEventMsgImpl* pMessage = new ComplEventMsgImpl();
  QMX_VERIFY(pMessage);
  // Our reference: a client may clone() the event, so the message is released,
  // not deleted, when we are done with it (also if processEvent throws).
  support::SmartPtr<EventMsg> held(pMessage);
  support::SmartPtr<HandleInt> self(this);
  pMessage->setHandleInt(self);
  if (EventQueueInt* queue = getEventQueueInt()) {
    queue->put(pMessage);
  } else {
    getClient().processEvent(*pMessage->getAsEvent());
  }
}

}  // namespace common
}  // namespace qmx
