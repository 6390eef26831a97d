// The process-wide toolkit context. An application initialises it before it
// uses the toolkit and uninitialises it when done; the last uninitialisation
// shuts the registered packages down in rank order and destroys those that
// nobody uses any more. All operations are static.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"

namespace qmx {
namespace common {

class Context {
 public:
  virtual ~Context() = default;

  // Counts one more user; always true. The first one names the context "QMX".
  static bool initialize();
  // Counts one user less. At the last one the packages are shut down and
  // reaped; true when none remains registered. False while users remain,
  // when registered packages still have users, and for an uninitialisation
  // without a matching initialisation (the count never goes below 0).
  static bool uninitialize();
  // "QMX" once initialised, the empty text before.
  static const QMX_String& getName();
  // "Default".
  static const QMX_String& getDefaultNamespace();
  // Version of the registered package of that name, else an empty text.
  static const QMX_String& getPackageVersion(const QMX_String& name);
  // Names of the registered packages, in shutdown order.
  static QMX_Vector<QMX_String> getPackageNames();
  static long getInitializedCount();
};

}  // namespace common
}  // namespace qmx
