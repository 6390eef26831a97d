// The application logger: the named, shared root of the toolkit's logging.
//
// acquire(name) gives the logger of that name (created on first use from the
// configuration database of the same name, which must exist and hold
// settings) and counts one reference; release() gives it back, and the last
// release destroys the logger with every component logger and monitor it
// created. The logger owns the log file that its component loggers write to
// and the list of monitors each logged line is handed to.
//
// Settings, read once at creation from \<namespace>\Logger\AppLogger (or the
// namespace's \Logger\Default): "maxLogFileSize" (1048576), "fileLoggerEnabled"
// (true), "fileLoggerFilename" (empty: qmx.log in the working directory).
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace logger {

using common::QMX_String;

class AppLoggerMonitor;
class ComponentLogger;

class ApplicationLogger {
 public:
  // Drops one reference; the last one destroys the logger, its monitors and
  // its component loggers (which must not be used afterwards).
  virtual void release() = 0;
  // A new component logger for `componentName`, even for a name already in
  // use. Throws InvalidConfigurationException when the configuration
  // database of the logger's name is missing or empty.
  virtual ComponentLogger* createComponentLogger(const QMX_String& componentName) = 0;
  // A new monitor; with `completionEvents` every client registration ends
  // with a completion event on the client's queue.
  virtual AppLoggerMonitor* createApplicationLoggerMonitor(const QMX_String& monitorName,
                                                           bool completionEvents) = 0;
  // The logger's name (the name part of its component name).
  virtual const QMX_String& getName() const = 0;

  // The logger named `name` (exact bytes), with one reference taken; null
  // when its (empty) thread cannot be started. Throws
  // InvalidConfigurationException when the configuration database of that
  // name is missing or empty. An empty name is a programming error.
  static ApplicationLogger* acquire(const QMX_String& name);
  // Releases every logger until none is left.
  static void packageShutdown();
  // Stops the thread of every logger; the number of loggers.
  static int shutdownThreads();

 protected:
  virtual ~ApplicationLogger() = default;
};

}  // namespace logger
}  // namespace qmx
