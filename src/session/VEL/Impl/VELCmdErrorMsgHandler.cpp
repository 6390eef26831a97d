#include "session/VEL/Impl/VELCmdErrorMsgHandler.h"

#include "connections/VEL/EventsAndMessages/VELCmdErrorEvent.h"
#include "session/VEL/Impl/VELConsumerImpl.h"

namespace qmx {
namespace sessionLayer {

VELCmdErrorMsgHandler::VELCmdErrorMsgHandler(VELConsumerImpl& consumer,
                                             VELLoginStatusProvider& loginStatusProvider)
    : _loginStatusProvider(loginStatusProvider), _consumer(consumer) {
  _loginStatusProvider.addLoginStatusClient(this);
}

VELCmdErrorMsgHandler::~VELCmdErrorMsgHandler() {
  _loginStatusProvider.removeLoginStatusClient(this);
}

void VELCmdErrorMsgHandler::processResponseMsg(support::SmartPtr<common::Message>& msg) {
  auto* error = dynamic_cast<VELCmdErrorEventImplMsg*>(msg.get());
  if (error == nullptr) return;
  // An error for a stream that is closed, or no longer bound to its entry,
  // reaches nobody.
  const support::SmartPtr<common::HandleInt>& handle = error->getHandleIntPtr();
  if (handle.isNull() || !handle->isActive() || handle->getInternalClosure() == nullptr) return;
  support::SmartPtr<common::EventMsg> event(error);
  _consumer.notifyClients(event, error->getSubmitClosure());
}

}  // namespace sessionLayer
}  // namespace qmx
