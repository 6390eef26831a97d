#include "connections/LoggedPackageClass.h"

#include "common/Context/Context.h"
#include "common/Exception/Exception.h"
#include "config/ConfigDatabase.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using support::Guard;
using support::Mutex;
using support::NonReentrantMutex;

LoggedPackageClass::LoggedPackageClass(common::PackageClass*& slot, Mutex& slotMutex,
                                       const QMX_String& name, unsigned order,
                                       const Resources& resources)
    : slot_(slot),
      slotMutex_(slotMutex),
      version_("6.4"),
      name_(name),
      order_(order),
      resources_(resources) {}

LoggedPackageClass::~LoggedPackageClass() = default;

bool LoggedPackageClass::acquireResources(const QMX_String& componentName, Resources* out) {
  *out = Resources();
  const QMX_String& contextName = common::Context::getName();
  if (contextName.empty()) return false;
  Resources r;
  r.database = config::ConfigDatabase::acquire(contextName);
  if (r.database == nullptr) return false;
  try {
    r.appLogger = logger::ApplicationLogger::acquire(contextName);
    if (r.appLogger != nullptr)
      r.componentLogger = r.appLogger->createComponentLogger(componentName);
  } catch (const common::Exception&) {
    r.componentLogger = nullptr;
  }
  if (r.componentLogger == nullptr) {
    releaseResources(r);
    return false;
  }
  *out = r;
  return true;
}

void LoggedPackageClass::releaseResources(Resources& resources) {
  if (resources.componentLogger != nullptr) resources.componentLogger->destroy();
  resources.componentLogger = nullptr;
  if (resources.appLogger != nullptr) resources.appLogger->release();
  resources.appLogger = nullptr;
  if (resources.database != nullptr) resources.database->release();
  resources.database = nullptr;
}

bool LoggedPackageClass::uninitialize() {
  Guard<Mutex> lock(slotMutex_);
  --refCount_;
  return refCount_ <= 0;
}

int LoggedPackageClass::getRefCount() {
  Guard<Mutex> lock(slotMutex_);
  return refCount_;
}

bool LoggedPackageClass::shutdown() {
  Guard<Mutex> lock(slotMutex_);
  {
    Guard<NonReentrantMutex> logging(logMutex_);
    if (resources_.componentLogger != nullptr) resources_.componentLogger->destroy();
    resources_.componentLogger = nullptr;
  }
  releaseResources(resources_);
  return refCount_ <= 0;
}

void LoggedPackageClass::destroy() {
  {
    Guard<Mutex> lock(slotMutex_);
    releaseBeforeDestroy();
    if (slot_ == this) slot_ = nullptr;
  }
  delete this;
}

void LoggedPackageClass::atexitDestroy() {
  releaseBeforeDestroy();
  if (slot_ == this) slot_ = nullptr;
  delete this;
}

}  // namespace sessionLayer
}  // namespace qmx
