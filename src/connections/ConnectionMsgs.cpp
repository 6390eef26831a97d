/*
 * Resolves the event source handler of the messages that carry a handle, and copies the
 * subscription open and close requests. A null handle gives a null handler, so callers must test
 * the result before they use it.
 */
#include "connections/ConnectionMsgs.h"

namespace qmx {
namespace sessionLayer {

namespace {
EventSourceHandler* handlerOf(const SmartPtr<HandleInt>& handle) {
  return handle.isNull() ? nullptr : handle->getEventSourceHandler();
}
}  // namespace

EventSourceHandler* SubOpenReqMsg::getEventSourceHandlerPtr() const { return handlerOf(handle_); }
EventSourceHandler* SubCloseReqMsg::getEventSourceHandlerPtr() const { return handlerOf(handle_); }
EventSourceHandler* ShutdownReqMsg::getEventSourceHandlerPtr() const { return handlerOf(handle_); }
EventSourceHandler* ConnectionStatusMsg::getEventSourceHandlerPtr() const {
  return handlerOf(handle_);
}

// The type number is not copied, as it comes from the target's own constructor:
// SubOpenReqMsg::clone() on a 132 request therefore gives a plain 111 message.
void SubOpenReqMsg::copyInto(SubOpenReqMsg& target) const {
  target.setConnectionPtr(getConnectionPtr());
  target.client_ = client_;
  target.handle_ = handle_;
  target.opaque_ = opaque_;
}

SmartPtr<SubOpenReqMsg> SubOpenReqMsg::clone() const {
  SmartPtr<SubOpenReqMsg> copy(new SubOpenReqMsg);
  copyInto(*copy);
  return copy;
}

SmartPtr<SubCloseReqMsg> SubCloseReqMsg::clone() const {
  SmartPtr<SubCloseReqMsg> copy(new SubCloseReqMsg);
  copy->setConnectionPtr(getConnectionPtr());
  copy->client_ = client_;
  copy->closure_ = closure_;
  copy->handle_ = handle_;
  return copy;
}

}  // namespace sessionLayer
}  // namespace qmx
