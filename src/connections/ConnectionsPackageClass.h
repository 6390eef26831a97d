// The connection framework's package: one per toolkit context, registered as
// "Connections Package" with shutdown rank 2. It keeps the configuration
// database named like the context, the application logger of that name and
// the component logger "Connections" that the factory logs through. The
// factory takes one reference for the length of each acquire.
#pragma once

#include "common/QMX_String.h"
#include "connections/LoggedPackageClass.h"

namespace qmx {
namespace sessionLayer {

class ConnectionsPackageClass : public LoggedPackageClass {
 public:
  // The context's package, created and registered on first use; counts one
  // reference. Null (nothing kept, nothing registered) when the
  // configuration database or the loggers named like the context cannot be
  // had.
  static ConnectionsPackageClass* initialize();

  static const common::QMX_String& staticName();
  static const common::QMX_String& componentLoggerName();

 private:
  explicit ConnectionsPackageClass(const Resources& resources);
  static ConnectionsPackageClass* make();
};

}  // namespace sessionLayer
}  // namespace qmx
