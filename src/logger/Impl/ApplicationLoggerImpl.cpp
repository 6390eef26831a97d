#include "logger/Impl/ApplicationLoggerImpl.h"

#include <algorithm>

#include "common/Context/ContextInt.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"
#include "common/MessageTexts.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "config/ConfigWarnings.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/Impl/AppLoggerMonitorImpl.h"
#include "logger/Impl/ComponentLoggerImpl.h"
#include "logger/LogAction.h"

namespace qmx {
namespace logger {

using common::ContextInt;
using common::Exception;
using common::GeneralExceptionStatus;
using support::Guard;
using support::Mutex;
using support::NonReentrantMutex;

namespace {

// The process-wide list of live loggers, in creation order; never destroyed
// (the exit teardown below empties it).
ApplicationLoggerMap& loggerList() {
  static auto* list = new ApplicationLoggerMap;
  return *list;
}

const ApplicationLoggerImpl* qmxAppLogger = nullptr;  // under the package slot mutex

// A configuration key read in another type than it holds: warning severity,
// facility 0, code 0x3F2 of the default message file.
constexpr uint32_t kConfigKeyType = 0x800003F2u;
const char kConfigComponent[] = "Configuration";

[[noreturn]] void throwDatabaseUnavailable(const QMX_String& value) {
  common::InvalidConfigurationException::throwInvalidConfigurationException(
      Exception::InvalidConfigurationError, Exception::Error, Exception::ConfigurationError,
      GeneralExceptionStatus::StateInvalidCall, GeneralExceptionStatus::StatusCodeGeneral,
      common::CONFIG_DATABASE_NOT_AVAILABLE, QMX_String("name"), value);
}

// The database named like the logger, with one reference, or the
// configuration exception when it is missing or empty. `reportedValue` is
// the exception's parameter value: acquire names the database, a component
// logger's creation leaves it empty.
config::ConfigDatabase* acquireLoggerDatabase(const QMX_String& name,
                                              const QMX_String& reportedValue) {
  config::ConfigDatabase* database = config::ConfigDatabase::acquire(name);
  if (database == nullptr) throwDatabaseUnavailable(reportedValue);
  if (database->isEmpty()) {
    database->release();
    throwDatabaseUnavailable(reportedValue);
  }
  return database;
}

// Releases a database reference when the scope ends, also by exception.
struct DatabaseRef {
  explicit DatabaseRef(config::ConfigDatabase* db) : database(db) {}
  ~DatabaseRef() {
    if (database != nullptr) database->release();
  }
  DatabaseRef(const DatabaseRef&) = delete;
  DatabaseRef& operator=(const DatabaseRef&) = delete;
  config::ConfigDatabase* database;
};

}  // namespace

// At library unload or process exit: uninitialise the context if it is
// still in use (its packages' shutdown releases every logger), then destroy
// whatever logger is left without joining its thread.
struct LoggerListTeardown {
  ~LoggerListTeardown() {
    ContextInt::atexitUninitialize();
    Guard<Mutex> lock(ApplicationLoggerImpl::classLock());
    ApplicationLoggerMap& list = loggerList();
    while (!list.empty()) {
      ApplicationLoggerImpl* logger = list.front();
      logger->atexitCleanup();
      logger->release();
    }
  }
};

namespace {
LoggerListTeardown loggerListTeardown;
}  // namespace

// ---------------------------------------------------------------------------
// Names and statics

Mutex& ApplicationLoggerImpl::classLock() {
  static Mutex* lock = new Mutex;  // never destroyed
  return *lock;
}

const QMX_String& ApplicationLoggerImpl::getConfigRelPath() {
  static const QMX_String* path = new QMX_String("Logger");
  return *path;
}

const QMX_String& ApplicationLoggerImpl::getComponentLoggersName() {
  static const QMX_String* name = new QMX_String("ComponentLoggers");
  return *name;
}

const QMX_String& ApplicationLoggerImpl::getClassName() {
  static const QMX_String* name = new QMX_String("AppLogger");
  return *name;
}

unsigned ApplicationLoggerImpl::liveCount() {
  Guard<Mutex> lock(classLock());
  return static_cast<unsigned>(loggerList().size());
}

// ---------------------------------------------------------------------------
// The public statics

ApplicationLogger* ApplicationLogger::acquire(const QMX_String& name) {
  return ApplicationLoggerImpl::acquireImpl(name);
}

void ApplicationLogger::packageShutdown() { ApplicationLoggerImpl::packageShutdownImpl(); }

int ApplicationLogger::shutdownThreads() { return ApplicationLoggerImpl::shutdownThreadsImpl(); }

// ---------------------------------------------------------------------------
// Construction and lifetime

ApplicationLoggerImpl::ApplicationLoggerImpl(const common::ComponentName& name,
                                             const config::ConfigTree* tree)
    : ActiveComponent(name, tree), Thread("AppLogger") {
  if (tree != nullptr) {
    _maxLogFileSize = tree->getChildAsLong(QMX_String("maxLogFileSize"), 1048576);
    _fileLoggerEnabled = tree->getChildAsBool(QMX_String("fileLoggerEnabled"), true);
    _fileName = tree->getChildAsString(QMX_String("fileLoggerFilename"), QMX_String(""));
  }
  if (_fileLoggerEnabled) _fileLogAction = new FileLogAction(_fileName, _maxLogFileSize);
}

ApplicationLoggerImpl::~ApplicationLoggerImpl() {
  LoggerPackageClass::forgetQMX_AppLogger(this);
  delete _fileLogAction;
  _fileLogAction = nullptr;
  _package = nullptr;
}

ApplicationLogger* ApplicationLoggerImpl::acquireImpl(const QMX_String& name) {
  if (name.empty()) {
    common::InvalidUsageException::throwInvalidUsageException(
        common::Exception::InvalidUsageError, common::Exception::Error,
        common::Exception::IncorrectAPIUsage, common::GeneralExceptionStatus::StateInvalidCall,
        common::GeneralExceptionStatus::StatusCodeGeneral, common::LOGGER_NAME_EMPTY);
  }
  // The package and the database are taken before the class lock: both take
  // the context mutex, which comes first in the lock order.
  LoggerPackageClass* package = LoggerPackageClass::initialize();
  QMX_VERIFY_MSG(package != nullptr, "Failed to initialize LoggerPackageClass");
  config::ConfigDatabase* database = nullptr;
  try {
    database = acquireLoggerDatabase(name, name);
  } catch (...) {
    package->uninitialize();
    throw;
  }
  DatabaseRef databaseRef(database);

  ApplicationLoggerImpl* logger = nullptr;
  bool warnings = false;
  {
    Guard<Mutex> lock(classLock());
    ApplicationLoggerMap& list = loggerList();
    for (ApplicationLoggerImpl* live : list) {
      if (live->getName() == name) {
        logger = live;
        break;
      }
    }
    bool created = false;
    if (logger == nullptr) {
      const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
          common::ComponentName(getClassName()), *database, getConfigRelPath());
      logger = new ApplicationLoggerImpl(common::ComponentName(name), tree);
      QMX_VERIFY_MSG(logger != nullptr, "Can not create new object");
      list.push_back(logger);
      logger->_package = package;
      created = true;
      if (name.compareIgnoreCase("QMX") == 0) {
        package->setQMX_AppLogger(*logger);
        warnings = true;
      }
    }
    if (!logger->init()) {
      package->uninitialize();
      if (created) {
        list.erase(std::find(list.begin(), list.end(), logger));
        logger->dispose();
      }
      return nullptr;
    }
    logger->incrementReference();
  }
  // Its component logger is made without the class lock: making one takes
  // the context mutex, which comes first.
  if (warnings) logger->startConfigWarnings();
  return logger;
}

void ApplicationLoggerImpl::startConfigWarnings() {
  ComponentLogger* component = nullptr;
  try {
    component = createComponentLogger(QMX_String(kConfigComponent));
  } catch (...) {
    return;  // the database went meanwhile: the warnings wait
  }
  _configWarnings.store(component);
  config::setConfigWarningSink(&configWarning, this);
}

void ApplicationLoggerImpl::stopConfigWarnings() {
  // Once cleared, no warning is being written through the component logger,
  // which the release then destroys with the others.
  config::clearConfigWarningSink(&configWarning, this);
  _configWarnings.store(nullptr);
}

void ApplicationLoggerImpl::configWarning(void* closure, const char* text) {
  ComponentLogger* component = static_cast<ApplicationLoggerImpl*>(closure)->_configWarnings.load();
  if (component != nullptr) component->log(kConfigKeyType, common::SeverityWarning, text);
}

bool ApplicationLoggerImpl::init() {
  Guard<Mutex> lock(_instanceLock);
  if (_state == 1) {
    _state = 3;
    if (start()) _state = 2;
  }
  return _state == 2;
}

bool ApplicationLoggerImpl::isInitialized() const {
  Guard<Mutex> lock(const_cast<Mutex&>(_instanceLock));
  return _state == 2;
}

void ApplicationLoggerImpl::shutdown(long /*timeout*/) {
  bool join = false;
  {
    Guard<Mutex> lock(_instanceLock);
    if (_state == 2 && !_joined) {
      _joined = true;
      join = true;
    }
  }
  if (join) {
    shutdownRequest();
    Thread::join();
  }
}

void ApplicationLoggerImpl::dispose() {
  if (threadId() != 0 && threadId() == Thread::currentThreadId()) return;
  shutdown(-1);
  delete this;
}

void ApplicationLoggerImpl::release() {
  Guard<Mutex> lock(classLock());
  if (_package != nullptr) _package->uninitialize();
  if (decrementReference() != 0 && !_atExit) return;

  ApplicationLoggerMap& list = loggerList();
  auto self = std::find(list.begin(), list.end(), this);
  if (self != list.end()) list.erase(self);
  stopConfigWarnings();

  // Monitors first, under their class mutex: no fan-out can be running
  // through one of them, and none can start.
  {
    Guard<NonReentrantMutex> monitorLock(AppLoggerMonitorImpl::classMutex());
    while (!_monitors.empty()) _monitors.front()->destroyLocked();
  }
  // Then each component logger: unlinked here, then deleted once a log call
  // in progress on it has finished.
  for (;;) {
    ComponentLoggerImpl* logger = nullptr;
    {
      Guard<Mutex> instance(_instanceLock);
      if (_componentLoggers.empty()) break;
      logger = _componentLoggers.front();
      _componentLoggers.erase(_componentLoggers.begin());
    }
    logger->destroyDetached();
  }

  if (_atExit) {
    delete this;
  } else {
    dispose();
  }
}

void ApplicationLoggerImpl::packageShutdownImpl() {
  Guard<Mutex> lock(classLock());
  ApplicationLoggerMap& list = loggerList();
  while (!list.empty()) list.front()->release();
}

int ApplicationLoggerImpl::shutdownThreadsImpl() {
  Guard<Mutex> lock(classLock());
  ApplicationLoggerMap& list = loggerList();
  for (ApplicationLoggerImpl* logger : list) logger->shutdown(-1);
  return static_cast<int>(list.size());
}

// ---------------------------------------------------------------------------
// Component loggers and monitors

ComponentLogger* ApplicationLoggerImpl::createComponentLogger(const QMX_String& componentName) {
  // The database is acquired before any lock of ours (it takes the context
  // mutex); the new logger is built and initialised unlocked and only linked
  // in under the instance lock.
  DatabaseRef databaseRef(acquireLoggerDatabase(getName(), QMX_String()));
  const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
      common::ComponentName(getClassName()), *databaseRef.database, getConfigRelPath());
  auto* logger = new ComponentLoggerImpl(common::ComponentName(componentName), tree);
  if (logger == nullptr) {
    common::throwUsageError(GeneralExceptionStatus::StateNotAllowedNow,
                            common::CREATE_LOGGER_FAILED);
  }
  logger->init(componentName, this);
  Guard<Mutex> lock(_instanceLock);
  _componentLoggers.push_back(logger);
  return logger;
}

AppLoggerMonitor* ApplicationLoggerImpl::createApplicationLoggerMonitor(
    const QMX_String& monitorName, bool completionEvents) {
  common::ComponentName name(monitorName);
  auto* monitor = new AppLoggerMonitorImpl(name, nullptr);
  if (monitor == nullptr) {
    common::throwUsageError(GeneralExceptionStatus::StateNotAllowedNow,
                            common::CREATE_LOGGER_MONITOR_FAILED);
  }
  monitor->init(this, completionEvents);
  monitor->setEventSourceName(name.getFullName());
  Guard<NonReentrantMutex> monitorLock(AppLoggerMonitorImpl::classMutex());
  Guard<Mutex> lock(_instanceLock);
  _monitors.push_back(monitor);
  _monitorCount.store(static_cast<int32_t>(_monitors.size()), std::memory_order_release);
  return monitor;
}

bool ApplicationLoggerImpl::removeComponentLogger(const ComponentLoggerImpl* logger) {
  Guard<Mutex> lock(_instanceLock);
  auto it = std::find(_componentLoggers.begin(), _componentLoggers.end(), logger);
  if (it == _componentLoggers.end()) return false;
  _componentLoggers.erase(it);
  return true;
}

bool ApplicationLoggerImpl::removeApplicationLoggerMonitor(const AppLoggerMonitorImpl* monitor) {
  Guard<Mutex> lock(_instanceLock);
  auto it = std::find(_monitors.begin(), _monitors.end(), monitor);
  if (it == _monitors.end()) return false;
  _monitors.erase(it);
  _monitorCount.store(static_cast<int32_t>(_monitors.size()), std::memory_order_release);
  return true;
}

unsigned ApplicationLoggerImpl::componentLoggerCount() {
  Guard<Mutex> lock(_instanceLock);
  return static_cast<unsigned>(_componentLoggers.size());
}

// ---------------------------------------------------------------------------
// The logger package

const QMX_String& LoggerPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("Logger Package");
  return *name;
}

LoggerPackageClass::LoggerPackageClass() : _version("6.4"), _name(staticName()) {}

LoggerPackageClass* LoggerPackageClass::initialize() {
  ContextInt::PackageSlotLock lock(ContextInt::_loggerPackageClassMutex);
  if (ContextInt::_loggerPackageClassPtr == nullptr) {
    auto* package = new LoggerPackageClass;
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_loggerPackageClassPtr = package;
  }
  auto* package = static_cast<LoggerPackageClass*>(ContextInt::_loggerPackageClassPtr);
  ++package->_refCount;
  return package;
}

bool LoggerPackageClass::uninitialize() {
  Guard<Mutex> lock(ContextInt::_loggerPackageClassMutex);
  --_refCount;
  return _refCount <= 0;
}

int LoggerPackageClass::getRefCount() {
  Guard<Mutex> lock(ContextInt::_loggerPackageClassMutex);
  return _refCount;
}

bool LoggerPackageClass::shutdown() {
  ApplicationLogger::packageShutdown();
  return true;
}

bool LoggerPackageClass::shutdownThreads() { return ApplicationLogger::shutdownThreads() > 0; }

void LoggerPackageClass::destroy() {
  {
    Guard<Mutex> lock(ContextInt::_loggerPackageClassMutex);
    qmxAppLogger = nullptr;
    ContextInt::_loggerPackageClassPtr = nullptr;
  }
  delete this;
}

void LoggerPackageClass::atexitDestroy() {
  qmxAppLogger = nullptr;
  ContextInt::_loggerPackageClassPtr = nullptr;
  delete this;
}

void LoggerPackageClass::setQMX_AppLogger(const ApplicationLoggerImpl& logger) {
  Guard<Mutex> lock(ContextInt::_loggerPackageClassMutex);
  if (qmxAppLogger == nullptr) qmxAppLogger = &logger;
}

void LoggerPackageClass::forgetQMX_AppLogger(const ApplicationLoggerImpl* logger) {
  Guard<Mutex> lock(ContextInt::_loggerPackageClassMutex);
  if (qmxAppLogger == logger) qmxAppLogger = nullptr;
}

const ApplicationLoggerImpl* LoggerPackageClass::getQMX_AppLogger() {
  Guard<Mutex> lock(ContextInt::_loggerPackageClassMutex);
  return qmxAppLogger;
}

}  // namespace logger
}  // namespace qmx
