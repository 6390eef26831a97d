#include "connections/Adapter/AdapterPackageClass.h"

#include "common/Context/ContextInt.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;

const QMX_String& AdapterPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("Adapter Package");
  return *name;
}

const QMX_String& AdapterPackageClass::componentLoggerName() {
  static const QMX_String* name = new QMX_String("Adapter");
  return *name;
}

AdapterPackageClass::AdapterPackageClass(const Resources& resources)
    : LoggedPackageClass(ContextInt::_adapterPackageClassPtr, ContextInt::_adapterPackageClassMutex,
                         staticName(), 4, resources) {}

AdapterPackageClass* AdapterPackageClass::make() {
  Resources r;
  return Resources::acquire(componentLoggerName(), &r) ? new AdapterPackageClass(r) : nullptr;
}

AdapterPackageClass* AdapterPackageClass::initialize() {
  return initializeSlot(ContextInt::_adapterPackageClassPtr, ContextInt::_adapterPackageClassMutex,
                        &make);
}

}  // namespace sessionLayer
}  // namespace qmx
