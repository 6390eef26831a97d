// The application logger's implementation and the logger package.
//
// Lock order of the logging library. A thread takes these only in this
// order and never takes an earlier one while it holds a later one:
//   1. the context mutex (package creation and the context's last
//      uninitialize, which shuts the logger package down);
//   2. ApplicationLoggerImpl::classLock(): the list of application loggers
//      (acquire, release, packageShutdown, shutdownThreads);
//   3. ComponentLoggerImpl::_lock: one component logger (log, destroy);
//   4. AppLoggerMonitorImpl::classMutex(): every monitor's clients and the
//      membership of every logger's monitor list; log lines fan out to the
//      monitors while it is held;
//   5. the logger's instance lock: its state and both lists; nothing else is
//      taken while it is held;
//   6. locks of event queues and handle tables (a monitor puts events and
//      takes handles under 4);
//   7. FileLogAction::fileLogLock(): the log file; taken under 2 (creating a
//      file log action) or 3 (writing a line), nothing under it.
// Configuration databases are acquired while none of 2-7 is held (acquiring
// one takes the context mutex).
//
// Teardown follows the same order: the last release removes the logger from
// the list (2), destroys its monitors holding 4, so no fan-out runs through a
// monitor being deleted, then destroys each component logger, which first
// takes that logger's lock (3) and so waits for a log call in progress.
// Component loggers and monitors are unlinked from their list under the
// instance lock by whoever deletes them, so each is deleted exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/Context/PackageClass.h"
#include "events/Component/Component.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/Thread.h"
#include "logger/ApplicationLogger.h"

namespace qmx {
namespace config {
class ConfigTree;
}  // namespace config

namespace logger {

class AppLoggerMonitorImpl;
class ComponentLoggerImpl;
class FileLogAction;
class LoggerPackageClass;
class ApplicationLoggerImpl;

// The lists of the logging library, each in creation order.
using ApplicationLoggerMap = std::vector<ApplicationLoggerImpl*>;
using ApplicationLoggerMonitorMap = std::vector<AppLoggerMonitorImpl*>;
using ComponentLoggerMap = std::vector<ComponentLoggerImpl*>;

class ApplicationLoggerImpl final : public ApplicationLogger,
                                    public common::ActiveComponent,
                                    public support::Thread {
 public:
  // Reads the settings from `tree` (null: the defaults) and opens the log
  // file when file logging is enabled.
  ApplicationLoggerImpl(const common::ComponentName& name, const config::ConfigTree* tree);

  void release() override;
  ComponentLogger* createComponentLogger(const QMX_String& componentName) override;
  AppLoggerMonitor* createApplicationLoggerMonitor(const QMX_String& monitorName,
                                                   bool completionEvents) override;
  const QMX_String& getName() const override { return getComponentName().getName(); }

  // Starts the (empty) thread once; true in the initialised state.
  bool init() override;
  bool isInitialized() const override;
  bool isReady() const { return isInitialized(); }
  // Joins the thread once, when it was started.
  void shutdown(long timeout) override;
  bool waitForInitialized(long) override { return true; }
  // Shuts the thread down and deletes the logger, unless called on the
  // logger's own thread.
  void dispose() override;

  static ApplicationLogger* acquireImpl(const QMX_String& name);
  static void packageShutdownImpl();
  static int shutdownThreadsImpl();

  // Null when file logging is disabled.
  FileLogAction* getFileLogAction() const { return _fileLogAction; }
  bool isFileLoggerEnabled() const { return _fileLoggerEnabled; }
  // Unlink the first entry equal to the pointer; false when it is absent.
  // Monitors are unlinked only with the monitor class mutex held.
  bool removeComponentLogger(const ComponentLoggerImpl* logger);
  bool removeApplicationLoggerMonitor(const AppLoggerMonitorImpl* monitor);
  // The monitor list, for callers that hold the monitor class mutex.
  const ApplicationLoggerMonitorMap& monitorsLocked() const { return _monitors; }
  // Monitors in the list; read without a lock to skip the fan-out when 0.
  int32_t monitorCount() const { return _monitorCount.load(std::memory_order_acquire); }
  unsigned componentLoggerCount();
  void atexitCleanup() { _atExit = true; }

  static const QMX_String& getConfigRelPath();
  static const QMX_String& getComponentLoggersName();
  static const QMX_String& getClassName();
  // Live loggers (for tests and diagnostics).
  static unsigned liveCount();

 protected:
  void runThread() override {}

 private:
  ~ApplicationLoggerImpl() override;
  static support::Mutex& classLock();
  // The logger "QMX" writes the configuration's warnings (keys read in
  // another type than they hold) to its log, through a component logger of
  // its own; from its creation to its release.
  void startConfigWarnings();
  void stopConfigWarnings();
  static void configWarning(void* closure, const char* text);

  ApplicationLoggerMonitorMap _monitors;
  ComponentLoggerMap _componentLoggers;
  int32_t _state = 1;  // 1 created, 2 initialised, 3 thread start failed
  support::Mutex _instanceLock;
  LoggerPackageClass* _package = nullptr;
  int32_t _maxLogFileSize = 1048576;
  QMX_String _fileName;
  FileLogAction* _fileLogAction = nullptr;
  bool _fileLoggerEnabled = true;
  bool _atExit = false;
  bool _joined = false;
  std::atomic<int32_t> _monitorCount{0};
  std::atomic<ComponentLogger*> _configWarnings{nullptr};

  friend struct LoggerListTeardown;
};

// The logger library's registration with the toolkit context, counted by the
// application loggers.
class LoggerPackageClass : public common::PackageClass {
 public:
  // Creates and registers the package on first use; counts one reference.
  static LoggerPackageClass* initialize();

  bool uninitialize() override;
  const QMX_String& getVersion() override { return _version; }
  const QMX_String& getName() override { return _name; }
  int getRefCount() override;
  bool shutdown() override;
  void destroy() override;
  unsigned getShutdownOrder() override { return _shutdownOrder; }
  void atexitDestroy() override;
  bool shutdownThreads() override;
  ~LoggerPackageClass() override = default;

  // Records the toolkit's own logger ("QMX"), the first one only.
  void setQMX_AppLogger(const ApplicationLoggerImpl& logger);
  static const ApplicationLoggerImpl* getQMX_AppLogger();
  // Clears the record when it names `logger` (which is being deleted).
  static void forgetQMX_AppLogger(const ApplicationLoggerImpl* logger);
  static const QMX_String& staticName();

 private:
  LoggerPackageClass();

  QMX_String _version;
  QMX_String _name;
  int32_t _refCount = 0;
  uint32_t _shutdownOrder = 5;
};

}  // namespace logger
}  // namespace qmx
