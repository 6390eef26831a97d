#include "connections/ConnectionsPackageClass.h"

#include "common/Context/ContextInt.h"
#include "common/Exception/Exception.h"
#include "config/ConfigDatabase.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;
using support::Guard;
using support::Mutex;

const QMX_String& ConnectionsPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("Connections Package");
  return *name;
}

const QMX_String& ConnectionsPackageClass::componentLoggerName() {
  static const QMX_String* name = new QMX_String("Connections");
  return *name;
}

ConnectionsPackageClass::ConnectionsPackageClass(config::ConfigDatabase* database,
                                                 logger::ApplicationLogger* appLogger,
                                                 logger::ComponentLogger* componentLogger)
    : _version("6.4"),
      _name(staticName()),
      _configDatabase(database),
      _componentLogger(componentLogger),
      _appLogger(appLogger) {}

ConnectionsPackageClass::~ConnectionsPackageClass() = default;

ConnectionsPackageClass* ConnectionsPackageClass::initialize() {
  ContextInt::PackageSlotLock lock(ContextInt::_connectionsPackageClassMutex);
  if (ContextInt::_connectionsPackageClassPtr == nullptr) {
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
    if (componentLogger == nullptr) {
      if (appLogger != nullptr) appLogger->release();
      database->release();
      return nullptr;
    }
    auto* package = new ConnectionsPackageClass(database, appLogger, componentLogger);
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_connectionsPackageClassPtr = package;
  }
  auto* package = static_cast<ConnectionsPackageClass*>(ContextInt::_connectionsPackageClassPtr);
  ++package->_refCount;
  return package;
}

bool ConnectionsPackageClass::uninitialize() {
  Guard<Mutex> lock(ContextInt::_connectionsPackageClassMutex);
  --_refCount;
  return _refCount <= 0;
}

int ConnectionsPackageClass::getRefCount() {
  Guard<Mutex> lock(ContextInt::_connectionsPackageClassMutex);
  return _refCount;
}

void ConnectionsPackageClass::releaseResources() {
  if (_componentLogger != nullptr) _componentLogger->destroy();
  _componentLogger = nullptr;
  if (_appLogger != nullptr) _appLogger->release();
  _appLogger = nullptr;
  if (_configDatabase != nullptr) _configDatabase->release();
  _configDatabase = nullptr;
}

bool ConnectionsPackageClass::shutdown() {
  Guard<Mutex> lock(ContextInt::_connectionsPackageClassMutex);
  releaseResources();
  return _refCount <= 0;
}

void ConnectionsPackageClass::destroy() {
  {
    Guard<Mutex> lock(ContextInt::_connectionsPackageClassMutex);
    if (ContextInt::_connectionsPackageClassPtr == this)
      ContextInt::_connectionsPackageClassPtr = nullptr;
  }
  delete this;
}

void ConnectionsPackageClass::atexitDestroy() {
  if (ContextInt::_connectionsPackageClassPtr == this)
    ContextInt::_connectionsPackageClassPtr = nullptr;
  delete this;
}

}  // namespace sessionLayer
}  // namespace qmx
