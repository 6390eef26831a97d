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

void LoggerNotifyEventImp::dispose() {
  AppLoggerMonitorImpl* monitor = _monitor;
  if (monitor == nullptr) {
    delete this;
    return;
  }
  // The thread letting go frees nothing: the handle reference is a count
  // (its last holder is the registration), the event goes back whole.
  handle_.release();
  setHandlePtr(nullptr);
  _monitor = nullptr;
  monitor->giveBack(this);
  // The pin goes last: the monitor's deletion also deletes what it keeps.
  monitor->unpin();
}

void LoggerNotifyEventImp::reuse(AppLoggerMonitorImpl* monitor) {
  _monitor = monitor;
  _monitor->pin();
  _nextIdle = nullptr;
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
