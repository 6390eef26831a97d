/*
 * Sets up the context's connections package through initializeSlot(), which gets the ContextInt
 * slot, its mutex and make(). The resources are acquired before the object is constructed, so a
 * failure there yields null and no half-built package.
 */
#include "connections/ConnectionsPackageClass.h"

#include "common/Context/ContextInt.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;

// Allocated once and never deleted, so the reference stays usable even while static objects are
// being destroyed; componentLoggerName() does the same.
const QMX_String& ConnectionsPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("Connections Package");
  return *name;
}

const QMX_String& ConnectionsPackageClass::componentLoggerName() {
  static const QMX_String* name = new QMX_String("Connections");
  return *name;
}

ConnectionsPackageClass::ConnectionsPackageClass(const Resources& resources)
    : LoggedPackageClass(ContextInt::_connectionsPackageClassPtr,
                         ContextInt::_connectionsPackageClassMutex, staticName(), 2, resources) {}

ConnectionsPackageClass* ConnectionsPackageClass::make() {
  Resources r;
  return Resources::acquire(componentLoggerName(), &r) ? new ConnectionsPackageClass(r) : nullptr;
}

ConnectionsPackageClass* ConnectionsPackageClass::initialize() {
  return initializeSlot(ContextInt::_connectionsPackageClassPtr,
                        ContextInt::_connectionsPackageClassMutex, &make);
}

}  // namespace sessionLayer
}  // namespace qmx
