#include "connections/Adapter/AdapterPackageClass.h"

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

const QMX_String& AdapterPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("Adapter Package");
  return *name;
}

const QMX_String& AdapterPackageClass::componentLoggerName() {
  static const QMX_String* name = new QMX_String("Adapter");
  return *name;
}

AdapterPackageClass::AdapterPackageClass(config::ConfigDatabase* database,
                                         logger::ApplicationLogger* appLogger,
                                         logger::ComponentLogger* componentLogger)
    : _version("6.4"),
      _name(staticName()),
      _configDatabase(database),
      _componentLogger(componentLogger),
      _appLogger(appLogger) {}

AdapterPackageClass::~AdapterPackageClass() = default;

AdapterPackageClass* AdapterPackageClass::initialize() {
  ContextInt::PackageSlotLock lock(ContextInt::_adapterPackageClassMutex);
  if (ContextInt::_adapterPackageClassPtr == nullptr) {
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
    auto* package = new AdapterPackageClass(database, appLogger, componentLogger);
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_adapterPackageClassPtr = package;
  }
  auto* package = static_cast<AdapterPackageClass*>(ContextInt::_adapterPackageClassPtr);
  ++package->_refCount;
  return package;
}

bool AdapterPackageClass::uninitialize() {
  Guard<Mutex> lock(ContextInt::_adapterPackageClassMutex);
  --_refCount;
  return _refCount <= 0;
}

int AdapterPackageClass::getRefCount() {
  Guard<Mutex> lock(ContextInt::_adapterPackageClassMutex);
  return _refCount;
}

void AdapterPackageClass::releaseResources() {
  if (_componentLogger != nullptr) _componentLogger->destroy();
  _componentLogger = nullptr;
  if (_appLogger != nullptr) _appLogger->release();
  _appLogger = nullptr;
  if (_configDatabase != nullptr) _configDatabase->release();
  _configDatabase = nullptr;
}

bool AdapterPackageClass::shutdown() {
  Guard<Mutex> lock(ContextInt::_adapterPackageClassMutex);
  releaseResources();
  return _refCount <= 0;
}

void AdapterPackageClass::destroy() {
  {
    Guard<Mutex> lock(ContextInt::_adapterPackageClassMutex);
    if (ContextInt::_adapterPackageClassPtr == this) ContextInt::_adapterPackageClassPtr = nullptr;
  }
  delete this;
}

void AdapterPackageClass::atexitDestroy() {
  if (ContextInt::_adapterPackageClassPtr == this) ContextInt::_adapterPackageClassPtr = nullptr;
  delete this;
}

}  // namespace sessionLayer
}  // namespace qmx
