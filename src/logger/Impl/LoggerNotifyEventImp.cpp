#include "logger/Impl/LoggerNotifyEventImp.h"

#include "events/Event/Handle.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/Impl/AppLoggerMonitorImpl.h"

namespace qmx {
namespace logger {

LoggerNotifyEventImp::LoggerNotifyEventImp(AppLoggerMonitorImpl* monitor)
    : EventMsg(common::LOGGER_NOTIFY_EVENT_MSG_TYPE), _monitor(monitor) {
  if (_monitor != nullptr) _monitor->pin();
}

LoggerNotifyEventImp::~LoggerNotifyEventImp() {
  // The handle goes first: it names the monitor, which the unpin may delete.
  handle_.release();
  setHandlePtr(nullptr);
  if (_monitor != nullptr) _monitor->unpin();
}

common::Event* LoggerNotifyEventImp::clone() const {
  const_cast<LoggerNotifyEventImp*>(this)->incrementReference();
  return const_cast<LoggerNotifyEventImp*>(this);
}

void LoggerNotifyEventImp::destroy() {
  if (decrementReference() == 0) dispose();
}

common::EventSourceHandler* LoggerNotifyEventImp::getEventSourceHandlerPtr() const {
  return handle_->getEventSourceHandler();
}

void LoggerNotifyEventImp::setHandleInt(support::SmartPtr<common::HandleInt>& handle) {
  handle_ = handle;
  setHandlePtr(handle_.get());
}

common::EventMsg* LoggerNotifyEventImp::cloneEventMsg() const {
  auto* retVal = new LoggerNotifyEventImp(_monitor);
  QMX_VERIFY(retVal);
  retVal->_componentName = _componentName;
  retVal->_appLoggerName = _appLoggerName;
  retVal->_severity = _severity;
  retVal->_logID = _logID;
  retVal->_messageText = _messageText;
  retVal->_messageTextW = _messageTextW;
  support::SmartPtr<common::HandleInt> handle(handle_);
  retVal->setHandleInt(handle);
  return retVal;
}

}  // namespace logger
}  // namespace qmx
