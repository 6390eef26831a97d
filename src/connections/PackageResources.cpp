#include "connections/PackageResources.h"

#include "common/Context/Context.h"
#include "common/Exception/Exception.h"
#include "config/ConfigDatabase.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

bool PackageResources::acquire(const common::QMX_String& componentName, PackageResources* out) {
  *out = PackageResources();
  const common::QMX_String& contextName = common::Context::getName();
  if (contextName.empty()) return false;
  PackageResources r;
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
    r.release();
    return false;
  }
  *out = r;
  return true;
}

void PackageResources::release() {
  if (componentLogger != nullptr) componentLogger->destroy();
  if (appLogger != nullptr) appLogger->release();
  if (database != nullptr) database->release();
  *this = PackageResources();
}

}  // namespace sessionLayer
}  // namespace qmx
