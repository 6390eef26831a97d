/*
 * Reports a failed command to the application, together with a status, a command id and the
 * closure given at submit. The event owns a clone of the command, so the submitter's object may go
 * away first. clone() adds a reference to the same event, while cloneEventMsg() builds a separate
 * one with its own command clone.
 */
#include "connections/VEL/EventsAndMessages/VELCmdErrorEvent.h"

#include <memory>

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

VELErrorStatus::~VELErrorStatus() = default;

VELCmdErrorEvent::~VELCmdErrorEvent() = default;

void* VELCmdErrorEvent::getSubmitClosure() const {
  HandleInt* h = getHandleInt();
  return h != nullptr ? h->getInternalClosure() : nullptr;
}

VELCmdErrorEventImplMsg::VELCmdErrorEventImplMsg(VELCmdErrorEventType type)
    : ConnectionReplyEventMsg(VELCmdErrorEventImplMsgEnum), _errorEventType(type) {
  setCreationTime();
}

VELCmdErrorEventImplMsg::~VELCmdErrorEventImplMsg() {
  delete _pCmd;
  _pCmd = nullptr;
}

const common::Cmd& VELCmdErrorEventImplMsg::getCmd() const {
  // setCmd() must have run before this; the reference lasts until the next setCmd() or the event's
  // end.
  QMX_VERIFY(_pCmd);
  return *_pCmd;
}

void* VELCmdErrorEventImplMsg::getSubmitClosure() const {
  switch (_errorEventType) {
    case VELProviderCmdErrorEnum:
    case VELConsumerCmdErrorEnum:
      return _submitClosure;
    default:
      return nullptr;
  }
}

void VELCmdErrorEventImplMsg::setCmd(const common::Cmd& cmd) {
  // Cloned before the old command is deleted, so a clone that throws leaves the event unchanged,
  // and passing the event's own command works.
  common::Cmd* copy = cmd.clone();
  delete _pCmd;
  _pCmd = copy;
}

common::Event* VELCmdErrorEventImplMsg::clone() const {
  auto* self = const_cast<VELCmdErrorEventImplMsg*>(this);
  self->incrementReference();
  return self;
}

void VELCmdErrorEventImplMsg::destroy() {
  if (decrementReference() == 0) dispose();
}

void VELCmdErrorEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  if (&handle != &handle_) handle_ = handle;
  setHandlePtr(handle_.get());
}

common::EventMsg* VELCmdErrorEventImplMsg::cloneEventMsg() const {
  // Held until complete: a command clone that throws leaves nothing behind.
  std::unique_ptr<VELCmdErrorEventImplMsg> retVal(new VELCmdErrorEventImplMsg(_errorEventType));
  QMX_VERIFY(retVal != nullptr);
  SmartPtr<HandleInt> handle(handle_);
  retVal->setHandleInt(handle);
  retVal->setLastEventFromEventStream(isLastEventFromEventStream());
  retVal->_pEventSourceHandler = getEventSourceHandlerPtr();
  // Goes through getCmd(), so an event can be copied only after it has been given a command.
  retVal->setCmd(getCmd());
  retVal->_cmdID = getCmdID();
  retVal->_status = _status;
  // The getter filters by error type: for a type other than the provider and consumer ones the
  // copy stores null.
  retVal->_submitClosure = getSubmitClosure();
  retVal->setConnectionPtr(getConnectionPtr());
  return retVal.release();
}

}  // namespace sessionLayer
}  // namespace qmx
