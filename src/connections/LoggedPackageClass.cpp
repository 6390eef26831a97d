/*
 * Counts a package's users and takes it down in separate steps: uninitialize() only drops a
 * reference and reports whether any is left, shutdown() releases the resources, and destroy()
 * empties the slot and deletes the object.
 */
#include "connections/LoggedPackageClass.h"

#include "foundation/Support/OS/Guard.h"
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
    // Cleared under the same lock, so a repeated shutdown() does not destroy the logger twice.
    resources_.componentLogger = nullptr;
  }
  resources_.release();
  return refCount_ <= 0;
}

void LoggedPackageClass::destroy() {
  {
    // This scope ends before the delete, so the destructor runs without the slot mutex held.
    Guard<Mutex> lock(slotMutex_);
    releaseBeforeDestroy();
    // A slot that holds another package is left alone.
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
