// The logger event and its event message in one object (message type 201).
// Made by the monitor; when its last reference goes it is given back to its
// monitor for a later line (an event without a monitor is deleted). clone()
// is the same object with one more reference; release it with destroy().
//
// Each event keeps the monitor that made it from being deleted (a pin): the
// queue reads the event's handle, and the handle its monitor, when it
// dispatches the event, which may be after the monitor was destroyed. An
// event given back holds no pin and no handle; the monitor deletes the
// events it keeps when it goes.
#pragma once

#include "logger/LoggerNotifyEvent.h"

namespace qmx {
namespace logger {

class AppLoggerMonitorImpl;

class LoggerNotifyEventImp final : public LoggerNotifyEvent, public common::EventMsg {
 public:
  // `monitor` may be null (an event not made by a monitor).
  explicit LoggerNotifyEventImp(AppLoggerMonitorImpl* monitor);
  ~LoggerNotifyEventImp() override;

  // Gives the event back to its monitor (see above), or deletes it.
  void dispose() override;
  // An event given back, taken again by `monitor` for a new line: pins it.
  void reuse(AppLoggerMonitorImpl* monitor);
  // The link of the monitor's events given back.
  LoggerNotifyEventImp* nextIdle() const { return _nextIdle; }
  void setNextIdle(LoggerNotifyEventImp* next) { _nextIdle = next; }

  Event* clone() const override;
  void destroy() override;

  const QMX_String& getComponentName() const override { return _componentName; }
  const QMX_String& getAppLoggerName() const override { return _appLoggerName; }
  int32_t getLogID() const override { return _logID; }
  int32_t getSeverity() const override { return _severity; }
  const QMX_String& getMessageText() const override { return _messageText; }
  const QMX_WString& getMessageTextW() const override { return _messageTextW; }

  void setComponentName(const QMX_String& name) { _componentName = name; }
  void setAppLoggerName(const QMX_String& name) { _appLoggerName = name; }
  // Keeps the message number only: the low 16 bits, zero-extended.
  void setLogID(uint32_t id) { _logID = static_cast<int32_t>(id & 0xFFFFu); }
  void setSeverity(int32_t severity) { _severity = severity; }
  void setMessageText(const QMX_String& text) { _messageText = text; }
  void setMessageTextW(const QMX_WString& text) { _messageTextW = text; }

  bool hasEventSource() const override { return true; }
  // The handle's handler; only after setHandleInt().
  common::EventSourceHandler* getEventSourceHandlerPtr() const override;
  const Event* getAsEvent() const override { return this; }
  void setHandleInt(support::SmartPtr<common::HandleInt>& handle) override;
  // A separate message with the same content and handle, no reference yet.
  common::EventMsg* cloneEventMsg() const override;
  common::Client* getClient() const { return nullptr; }
  bool processEventStreamClosed() { return false; }

 private:
  AppLoggerMonitorImpl* _monitor;
  LoggerNotifyEventImp* _nextIdle = nullptr;
  QMX_String _componentName;
  int32_t _logID = 0;
  int32_t _severity = 0;
  QMX_String _messageText;
  QMX_WString _messageTextW;
  QMX_String _appLoggerName;
};

}  // namespace logger
}  // namespace qmx
