// The shape shared by the packages of the connection framework, the adapter
// framework and the session layer: one per toolkit context, kept in a slot
// of the context and shared by reference count, holding its
// PackageResources. A package of this shape derives from it and
// names its slot, its name, its rank and its component logger; the session
// layer adds what it alone keeps.
#pragma once

#include <cstdint>

#include "common/Context/ContextInt.h"
#include "common/Context/PackageClass.h"
#include "common/QMX_String.h"
#include "connections/PackageResources.h"
#include "foundation/Support/OS/Mutex.h"

namespace qmx {
namespace sessionLayer {

class LoggedPackageClass : public common::PackageClass {
 public:
  bool uninitialize() override;
  const common::QMX_String& getVersion() override { return version_; }
  const common::QMX_String& getName() override { return name_; }
  int getRefCount() override;
  // Destroys the component logger and releases the application logger and
  // the database; true when nobody uses the package.
  bool shutdown() override;
  void destroy() override;
  unsigned getShutdownOrder() override { return order_; }
  void atexitDestroy() override;
  bool shutdownThreads() override { return false; }
  ~LoggedPackageClass() override;

  config::ConfigDatabase* getConfigDatabase() const { return resources_.database; }
  // Null after shutdown().
  logger::ComponentLogger* getComponentLogger() const { return resources_.componentLogger; }

 protected:
  using Resources = PackageResources;

  // `slot` and `slotMutex`: the context's pointer to this kind of package
  // and the mutex that guards it.
  LoggedPackageClass(common::PackageClass*& slot, support::Mutex& slotMutex,
                     const common::QMX_String& name, unsigned order, const Resources& resources);

  // The package in `slot` with one more reference; on first use made by
  // `make` (null when it cannot be made) and registered with the context.
  // Null when none can be made.
  template <class P>
  static P* initializeSlot(common::PackageClass*& slot, support::Mutex& slotMutex, P* (*make)()) {
    common::ContextInt::PackageSlotLock lock(slotMutex);
    if (slot == nullptr) {
      P* made = make();
      if (made == nullptr) return nullptr;
      common::ContextInt::registerPackage(made->getName(), made);
      slot = made;
    }
    auto* package = static_cast<P*>(slot);
    ++static_cast<LoggedPackageClass*>(package)->refCount_;
    return package;
  }

  // Called under the slot mutex by destroy() (and by atexitDestroy(),
  // without it) before the slot is emptied: what a derived package lets go
  // of first.
  virtual void releaseBeforeDestroy() {}

  support::Mutex& slotMutex() const { return slotMutex_; }
  // Held around every use of the component logger that may race with
  // shutdown(), which destroys the logger under it. Taken after the slot
  // mutex, never before it.
  support::NonReentrantMutex& logMutex() { return logMutex_; }

 private:
  common::PackageClass*& slot_;
  support::Mutex& slotMutex_;
  common::QMX_String version_;
  common::QMX_String name_;
  unsigned order_;
  int32_t refCount_ = 0;
  Resources resources_;
  support::NonReentrantMutex logMutex_;
};

}  // namespace sessionLayer
}  // namespace qmx
