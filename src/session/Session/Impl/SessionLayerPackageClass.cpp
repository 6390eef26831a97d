#include "session/Session/Impl/SessionLayerPackageClass.h"

#include "common/Context/ContextInt.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "session/Session/Impl/SessionInt.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;
using support::Guard;

const QMX_String& SessionLayerPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("SessionCore Package");
  return *name;
}

const QMX_String& SessionLayerPackageClass::componentLoggerName() {
  static const QMX_String* name = new QMX_String("SessionCore");
  return *name;
}

SessionLayerPackageClass::SessionLayerPackageClass(
    const Resources& resources, const support::SmartPtr<common::HandleTable>& handleTable)
    : LoggedPackageClass(ContextInt::_sessionLayerPackageClassPtr,
                         ContextInt::_sessionLayerPackageClassMutex, staticName(), 1, resources),
      handleTable_(handleTable) {}

SessionLayerPackageClass::~SessionLayerPackageClass() { handleTable_ = nullptr; }

SessionLayerPackageClass* SessionLayerPackageClass::make() {
  Resources r;
  if (!Resources::acquire(componentLoggerName(), &r)) return nullptr;
  support::SmartPtr<common::HandleTable> table = common::HandleTable::acquire();
  if (!table) {
    r.release();
    return nullptr;
  }
  return new SessionLayerPackageClass(r, table);
}

SessionLayerPackageClass* SessionLayerPackageClass::initialize() {
  return initializeSlot(ContextInt::_sessionLayerPackageClassPtr,
                        ContextInt::_sessionLayerPackageClassMutex, &make);
}

void SessionLayerPackageClass::logText(int severity, const char* text) {
  // Sessions and handlers that still hold references may log after the
  // context shut the package down: the logger is gone then, and the line is
  // dropped instead of reaching a destroyed logger.
  Guard<support::NonReentrantMutex> lock(logMutex());
  if (getComponentLogger() == nullptr) return;
  getComponentLogger()->log(kSessionTextMsgId,
                            static_cast<common::CommonErrorSeverityType>(severity), text);
}

void SessionLayerPackageClass::logId(uint32_t id, int severity, const char* insert1,
                                     const char* insert2) {
  Guard<support::NonReentrantMutex> lock(logMutex());
  if (getComponentLogger() == nullptr) return;
  getComponentLogger()->log(id, static_cast<common::CommonErrorSeverityType>(severity), insert1,
                            insert2);
}

bool SessionLayerPackageClass::shutdownThreads() { return SessionInt::shutdownThreads() > 0; }

bool SessionLayerPackageClass::shutdown() {
  // Releasing the sessions re-enters initialize()/uninitialize() through the
  // handlers and routers they destroy, so it runs without the slot mutex.
  SessionInt::packageShutdown();
  return LoggedPackageClass::shutdown();
}

}  // namespace sessionLayer
}  // namespace qmx
