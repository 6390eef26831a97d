// The event a logger monitor client receives for each logged line (event
// type 201): the component logger's name, the application logger's name, the
// message number (the low 16 bits of the id), the severity and the line.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "common/QMX_WString.h"
#include "events/Event/Message.h"

namespace qmx {
namespace logger {

using common::QMX_String;
using common::QMX_WString;

class LoggerNotifyEvent : public common::Event {
 public:
  LoggerNotifyEvent() : Event(common::LOGGER_NOTIFY_EVENT_TYPE) {}
  ~LoggerNotifyEvent() override = default;

  virtual const QMX_String& getComponentName() const = 0;
  virtual const QMX_String& getAppLoggerName() const = 0;
  virtual int32_t getLogID() const = 0;
  virtual int32_t getSeverity() const = 0;
  virtual const QMX_String& getMessageText() const = 0;
  // Always empty for the events a monitor makes.
  virtual const QMX_WString& getMessageTextW() const = 0;
};

}  // namespace logger
}  // namespace qmx
