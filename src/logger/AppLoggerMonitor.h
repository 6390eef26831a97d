// Logger monitors: log lines as events.
//
// An application asks its application logger for a monitor, registers
// clients with it (an event queue, a minimum severity and a client each) and
// then receives, for every line any component logger of that application
// logger writes at or above the client's minimum severity, a
// LoggerNotifyEvent (event type 201) on the client's queue.
#pragma once

#include "events/Event/EventSource.h"

namespace qmx {
namespace common {
class Client;
class EventQueue;
class Handle;
}  // namespace common

namespace logger {

class AppLoggerInterestSpec;

class AppLoggerMonitor : public common::EventSource {
 public:
  AppLoggerMonitor() : EventSource(common::APP_LOGGER_MONITOR_TYPE) {}

  // Ends every registration (with a completion event each, when the monitor
  // was created with them) and deletes the monitor.
  void destroy() override = 0;
  // Registers `client` for lines at or above the spec's minimum severity;
  // the monitor keeps its own copy of the spec. The queue and the client
  // must outlive the registration. A null queue or client reference throws
  // InvalidUsageException.
  virtual common::Handle* registerLoggerClient(common::EventQueue& queue,
                                               AppLoggerInterestSpec& interestSpec,
                                               common::Client& client, void* closure) = 0;
  // Ends one registration; events already queued are still delivered, then
  // the completion event (if any). An unknown handle changes nothing; null
  // throws InvalidUsageException.
  virtual void unregisterLoggerClient(common::Handle* handle) = 0;

 protected:
  virtual ~AppLoggerMonitor();
};

}  // namespace logger
}  // namespace qmx
