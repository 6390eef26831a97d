// The adapter framework's package: one per toolkit context, registered as
// "Adapter Package" with shutdown rank 4. It keeps the configuration
// database named like the context, the application logger of that name and
// the component logger "Adapter" that every adapter connection base logs
// through; each adapter connection holds one reference for its lifetime.
#pragma once

#include <cstdint>

#include "common/Context/PackageClass.h"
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

class AdapterPackageClass : public common::PackageClass {
 public:
  // The context's package, created and registered on first use; counts one
  // reference. Null (nothing kept, nothing registered) when the
  // configuration database or the loggers named like the context cannot be
  // had.
  static AdapterPackageClass* initialize();

  bool uninitialize() override;
  const common::QMX_String& getVersion() override { return _version; }
  const common::QMX_String& getName() override { return _name; }
  int getRefCount() override;
  // Destroys the component logger and releases the application logger and
  // the database; true when nobody uses the package.
  bool shutdown() override;
  void destroy() override;
  unsigned getShutdownOrder() override { return 4; }
  void atexitDestroy() override;
  bool shutdownThreads() override { return false; }
  ~AdapterPackageClass() override;

  config::ConfigDatabase* getConfigDatabase() const { return _configDatabase; }
  // Null after shutdown().
  logger::ComponentLogger* getComponentLogger() const { return _componentLogger; }

  static const common::QMX_String& staticName();
  static const common::QMX_String& componentLoggerName();

 private:
  AdapterPackageClass(config::ConfigDatabase* database, logger::ApplicationLogger* appLogger,
                      logger::ComponentLogger* componentLogger);
  void releaseResources();

  common::QMX_String _version;
  common::QMX_String _name;
  int32_t _refCount = 0;
  config::ConfigDatabase* _configDatabase;
  logger::ComponentLogger* _componentLogger;
  logger::ApplicationLogger* _appLogger;
};

}  // namespace sessionLayer
}  // namespace qmx
