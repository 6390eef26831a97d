#include "session/Session/Impl/SessionLayerPackageClass.h"

#include "common/Context/ContextInt.h"
#include "common/Exception/Exception.h"
#include "config/ConfigDatabase.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "session/Session/Impl/SessionInt.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;
using support::Guard;
using support::Mutex;

const QMX_String& SessionLayerPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("SessionCore Package");
  return *name;
}

const QMX_String& SessionLayerPackageClass::componentLoggerName() {
  static const QMX_String* name = new QMX_String("SessionCore");
  return *name;
}

SessionLayerPackageClass::SessionLayerPackageClass(
    config::ConfigDatabase* database, logger::ApplicationLogger* appLogger,
    logger::ComponentLogger* componentLogger,
    const support::SmartPtr<common::HandleTable>& handleTable)
    : name_(staticName()),
      version_("6.4"),
      configDatabase_(database),
      componentLogger_(componentLogger),
      appLogger_(appLogger),
      handleTable_(handleTable) {}

SessionLayerPackageClass::~SessionLayerPackageClass() { handleTable_ = nullptr; }

SessionLayerPackageClass* SessionLayerPackageClass::initialize() {
  ContextInt::PackageSlotLock lock(ContextInt::_sessionLayerPackageClassMutex);
  if (ContextInt::_sessionLayerPackageClassPtr == nullptr) {
    const QMX_String& contextName = common::Context::getName();
    if (contextName.empty()) return nullptr;
    config::ConfigDatabase* database = config::ConfigDatabase::acquire(contextName);
    if (database == nullptr) return nullptr;
    logger::ApplicationLogger* appLogger = nullptr;
    logger::ComponentLogger* componentLogger = nullptr;
    try {
      appLogger = logger::ApplicationLogger::acquire(contextName);
      if (appLogger != nullptr)
        componentLogger = appLogger->createComponentLogger(componentLoggerName());
    } catch (const common::Exception&) {
      componentLogger = nullptr;
    }
    support::SmartPtr<common::HandleTable> table = common::HandleTable::acquire();
    if (componentLogger == nullptr || !table) {
      if (componentLogger != nullptr) componentLogger->destroy();
      if (appLogger != nullptr) appLogger->release();
      database->release();
      return nullptr;
    }
    auto* package = new SessionLayerPackageClass(database, appLogger, componentLogger, table);
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_sessionLayerPackageClassPtr = package;
  }
  auto* package = static_cast<SessionLayerPackageClass*>(ContextInt::_sessionLayerPackageClassPtr);
  ++package->refCount_;
  return package;
}

bool SessionLayerPackageClass::uninitialize() {
  Guard<Mutex> lock(ContextInt::_sessionLayerPackageClassMutex);
  --refCount_;
  return refCount_ <= 0;
}

int SessionLayerPackageClass::getRefCount() {
  Guard<Mutex> lock(ContextInt::_sessionLayerPackageClassMutex);
  return refCount_;
}

void SessionLayerPackageClass::logText(int severity, const char* text) {
  // Sessions and handlers that still hold references may log after the
  // context shut the package down: the logger is gone then, and the line is
  // dropped instead of reaching a destroyed logger.
  Guard<support::NonReentrantMutex> lock(logMutex_);
  if (componentLogger_ == nullptr) return;
  componentLogger_->log(kSessionTextMsgId, static_cast<common::CommonErrorSeverityType>(severity),
                        text);
}

void SessionLayerPackageClass::logId(uint32_t id, int severity, const char* insert1,
                                     const char* insert2) {
  Guard<support::NonReentrantMutex> lock(logMutex_);
  if (componentLogger_ == nullptr) return;
  componentLogger_->log(id, static_cast<common::CommonErrorSeverityType>(severity), insert1,
                        insert2);
}

void SessionLayerPackageClass::releaseResources() {
  {
    Guard<support::NonReentrantMutex> lock(logMutex_);
    if (componentLogger_ != nullptr) componentLogger_->destroy();
    componentLogger_ = nullptr;
  }
  if (appLogger_ != nullptr) appLogger_->release();
  appLogger_ = nullptr;
  if (configDatabase_ != nullptr) configDatabase_->release();
  configDatabase_ = nullptr;
}

bool SessionLayerPackageClass::shutdownThreads() { return SessionInt::shutdownThreads() > 0; }

bool SessionLayerPackageClass::shutdown() {
  // Releasing the sessions re-enters initialize()/uninitialize() through the
  // handlers and routers they destroy, so it runs without the slot mutex.
  SessionInt::packageShutdown();
  Guard<Mutex> lock(ContextInt::_sessionLayerPackageClassMutex);
  releaseResources();
  return refCount_ <= 0;
}

void SessionLayerPackageClass::destroy() {
  {
    Guard<Mutex> lock(ContextInt::_sessionLayerPackageClassMutex);
    handleTable_ = nullptr;
    if (ContextInt::_sessionLayerPackageClassPtr == this)
      ContextInt::_sessionLayerPackageClassPtr = nullptr;
  }
  delete this;
}

void SessionLayerPackageClass::atexitDestroy() {
  handleTable_ = nullptr;
  if (ContextInt::_sessionLayerPackageClassPtr == this)
    ContextInt::_sessionLayerPackageClassPtr = nullptr;
  delete this;
}

}  // namespace sessionLayer
}  // namespace qmx
