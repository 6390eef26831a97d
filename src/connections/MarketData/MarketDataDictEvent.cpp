#include "connections/MarketData/MarketDataDictEvent.h"

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

MarketDataDictEventImplMsg::MarketDataDictEventImplMsg() : ConnectionReplyEventMsg(kMsgType) {
  setCreationTime();
}

common::Event* MarketDataDictEventImplMsg::clone() const {
  auto* self = const_cast<MarketDataDictEventImplMsg*>(this);
  self->incrementReference();
  return self;
}

void MarketDataDictEventImplMsg::destroy() {
  if (decrementReference() == 0) dispose();
}

EventSourceHandler* MarketDataDictEventImplMsg::getEventSourceHandlerPtr() const {
  return handle_.isNull() ? nullptr : handle_->getEventSourceHandler();
}

void MarketDataDictEventImplMsg::setHandleInt(SmartPtr<HandleInt>& handle) {
  handle_ = handle;
  setHandlePtr(handle_.get());
}

common::EventMsg* MarketDataDictEventImplMsg::cloneEventMsg() const {
  auto* retVal = new MarketDataDictEventImplMsg;
  QMX_VERIFY(retVal);
  SmartPtr<HandleInt> handle(handle_);
  retVal->setHandleInt(handle);
  retVal->setLastEventFromEventStream(isLastEventFromEventStream());
  retVal->dictInfo_ = dictInfo_;
  if (buffer_.getSize() > 0) {
    retVal->buffer_.setFrom(buffer_.getData(), buffer_.getSize(), buffer_.getSize());
  }
  retVal->status_.setState(status_.getState());
  retVal->status_.setStatusCode(status_.getStatusCode());
  retVal->status_.setStatusText(status_.getStatusText());
  retVal->status_.setStatusTextW(status_.getStatusTextW());
  retVal->setConnectionPtr(getConnectionPtr());
  return retVal;
}

}  // namespace sessionLayer
}  // namespace qmx
