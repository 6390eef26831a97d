// The adapter framework's package: one per toolkit context, registered as
// "Adapter Package" with shutdown rank 4. It keeps the configuration
// database named like the context, the application logger of that name and
// the component logger "Adapter" that every adapter connection base logs
// through; each adapter connection holds one reference for its lifetime.
#pragma once

#include "common/QMX_String.h"
#include "connections/LoggedPackageClass.h"

namespace qmx {
namespace sessionLayer {

class AdapterPackageClass : public LoggedPackageClass {
 public:
  // The context's package, created and registered on first use; counts one
  // reference. Null (nothing kept, nothing registered) when the
  // configuration database or the loggers named like the context cannot be
  // had.
  static AdapterPackageClass* initialize();

  static const common::QMX_String& staticName();
  static const common::QMX_String& componentLoggerName();

 private:
  explicit AdapterPackageClass(const Resources& resources);
  static AdapterPackageClass* make();
};

}  // namespace sessionLayer
}  // namespace qmx
