#include "connections/MarketData/MarketDataItemContReplyEvent.h"

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

common::Event* MarketDataItemContReplyEventImplMsg::clone() const {
  auto* self = const_cast<MarketDataItemContReplyEventImplMsg*>(this);
  self->incrementReference();
  return self;
}

void MarketDataItemContReplyEventImplMsg::destroy() {
  if (decrementReference() == 0) dispose();
}

const Contribution& MarketDataItemContReplyEventImplMsg::getContribution() const {
  QMX_VERIFY(_contEnvPtr);
  return _contEnvPtr->getContribution();
}

void MarketDataItemContReplyEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  handle_ = handle;
  setHandlePtr(handle_.get());
}

common::EventMsg* MarketDataItemContReplyEventImplMsg::cloneEventMsg() const {
  auto* retVal = new MarketDataItemContReplyEventImplMsg;
  QMX_VERIFY(retVal);
  SmartPtr<HandleInt> handle(handle_);
  retVal->setHandleInt(handle);
  retVal->setLastEventFromEventStream(isLastEventFromEventStream());
  retVal->handler_ = getEventSourceHandlerPtr();
  retVal->_contEnvPtr = _contEnvPtr;
  retVal->contID_ = contID_;
  retVal->buffer_ = buffer_;
  retVal->status_ = status_;
  retVal->setConnectionPtr(getConnectionPtr());
  return retVal;
}

}  // namespace sessionLayer
}  // namespace qmx
