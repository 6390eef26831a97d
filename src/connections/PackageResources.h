// What a package of the toolkit keeps of its context: the configuration
// database and the application logger named like the context, and one
// component logger of its own from that logger. Acquired together, released
// together.
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace config {
class ConfigDatabase;
}
namespace logger {
class ApplicationLogger;
class ComponentLogger;
}  // namespace logger

namespace sessionLayer {

struct PackageResources {
  config::ConfigDatabase* database = nullptr;
  logger::ApplicationLogger* appLogger = nullptr;
  logger::ComponentLogger* componentLogger = nullptr;

  // The database and the application logger named like the context, and the
  // component logger `componentName` of that logger; false, with nothing
  // held, when one of them cannot be had (no context).
  static bool acquire(const common::QMX_String& componentName, PackageResources* out);
  // Destroys the component logger and releases the application logger and
  // the database; nothing is held afterwards.
  void release();
};

}  // namespace sessionLayer
}  // namespace qmx
