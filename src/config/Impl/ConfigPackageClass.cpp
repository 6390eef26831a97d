#include "config/Impl/ConfigPackageClass.h"

#include "common/Context/ContextInt.h"
#include "config/ConfigDatabase.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace config {

using common::ContextInt;
using common::QMX_String;
using support::Guard;
using support::Mutex;

namespace {
// The namespace copied from the context when the package is first created,
// and the first database named like the context. Both under the package lock.
QMX_String& defaultNS() {
  static QMX_String ns;
  return ns;
}
ConfigDatabaseImpl* qmxDatabase = nullptr;
}  // namespace

const QMX_String& ConfigPackageClass::staticName() {
  static const QMX_String name("Config Package");
  return name;
}

ConfigPackageClass::ConfigPackageClass() : _version("6.4"), _name(staticName()) {}

ConfigPackageClass* ConfigPackageClass::initialize() {
  ContextInt::PackageSlotLock lock(ContextInt::_configPackageClassMutex);
  if (ContextInt::_configPackageClassPtr == nullptr) {
    auto* package = new ConfigPackageClass;
    QMX_VERIFY_MSG(package != nullptr, "Can not create new object");
    defaultNS() = common::Context::getDefaultNamespace();
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_configPackageClassPtr = package;
  }
  auto* package = static_cast<ConfigPackageClass*>(ContextInt::_configPackageClassPtr);
  ++package->_refCount;
  return package;
}

bool ConfigPackageClass::uninitialize() {
  Guard<Mutex> lock(ContextInt::_configPackageClassMutex);
  --_refCount;
  return _refCount <= 0;
}

int ConfigPackageClass::getRefCount() {
  Guard<Mutex> lock(ContextInt::_configPackageClassMutex);
  return _refCount;
}

bool ConfigPackageClass::shutdown() {
  ConfigDatabase::packageShutdown();
  Guard<Mutex> lock(ContextInt::_configPackageClassMutex);
  return true;
}

void ConfigPackageClass::destroy() {
  {
    Guard<Mutex> lock(ContextInt::_configPackageClassMutex);
    qmxDatabase = nullptr;
    ContextInt::_configPackageClassPtr = nullptr;
  }
  delete this;
}

void ConfigPackageClass::atexitDestroy() {
  qmxDatabase = nullptr;
  ContextInt::_configPackageClassPtr = nullptr;
  delete this;
}

void ConfigPackageClass::setQMX_Database(ConfigDatabaseImpl* database) {
  Guard<Mutex> lock(ContextInt::_configPackageClassMutex);
  if (qmxDatabase == nullptr) qmxDatabase = database;
}

void ConfigPackageClass::forgetQMX_Database(ConfigDatabaseImpl* database) {
  Guard<Mutex> lock(ContextInt::_configPackageClassMutex);
  if (qmxDatabase == database) qmxDatabase = nullptr;
}

const QMX_String& ConfigPackageClass::getDefaultNamespace() {
  Guard<Mutex> lock(ContextInt::_configPackageClassMutex);
  return defaultNS();
}

ConfigDatabaseImpl* ConfigPackageClass::getQMX_Database() {
  Guard<Mutex> lock(ContextInt::_configPackageClassMutex);
  return qmxDatabase;
}

}  // namespace config
}  // namespace qmx
