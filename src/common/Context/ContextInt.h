// The context's face for packages: registration, lookup, exit shut-down, and
// the package slots (a pointer and a mutex per kind of package) that the
// packages' creation functions share.
//
// Lock order, everywhere: the context mutex first, then a slot mutex. (A
// last uninitialize() first takes a shut-down mutex of its own, which no
// other path takes, so shut-downs of the packages never overlap.)
//   - The last uninitialize() holds the context mutex while packages'
//     destroy() takes their slot mutexes (their shutdown() runs without it,
//     since it stops threads that may be creating or taking packages).
//   - So a package's creation takes both through PackageSlotLock, which
//     takes the context mutex before the slot mutex, and then calls
//     registerPackage() (the context mutex is recursive).
//   - Code that holds only a slot mutex must not call into the context.
//
// A creation function therefore reads:
//   ContextInt::PackageSlotLock lock(ContextInt::_configPackageClassMutex);
//   if (!ContextInt::_configPackageClassPtr) {
//     ContextInt::_configPackageClassPtr = new ConfigPackage;
//     ContextInt::registerPackage("...", ContextInt::_configPackageClassPtr);
//   }
//   ... count one more user ...
#pragma once

#include "common/Context/Context.h"
#include "common/Context/PackageClass.h"
#include "foundation/Support/OS/Mutex.h"

namespace qmx {
namespace common {

class ContextInt : public Context {
 public:
  ~ContextInt() override = default;

  // Adds the package in shutdown-rank order (before the first package of an
  // equal or higher rank). False when that object is already registered.
  // The name is not consulted: lookups use the package's own getName().
  static bool registerPackage(const QMX_String& name, PackageClass* package);
  static bool registerPackage(const char* name, PackageClass* package);
  // The first registered package whose getName() equals name, else null.
  static PackageClass* getPackage(const QMX_String& name);
  // At process exit: when the context still has users, uninitialises it
  // completely. Harmless to call more than once.
  static void atexitUninitialize();

  // Holds the context mutex and then `slotMutex`, released in reverse order.
  class PackageSlotLock {
   public:
    explicit PackageSlotLock(support::Mutex& slotMutex);
    ~PackageSlotLock();
    PackageSlotLock(const PackageSlotLock&) = delete;
    PackageSlotLock& operator=(const PackageSlotLock&) = delete;

   private:
    support::Mutex& slot_;
  };

  // Package slots: null until the package exists. The mutexes are never
  // destroyed, so packages may use them during exit tear-down.
  static PackageClass* _sessionLayerPackageClassPtr;
  static PackageClass* _connectionsPackageClassPtr;
  static PackageClass* _sdovAdapterPackageClassPtr;
  static PackageClass* _lume3AdapterPackageClassPtr;
  static PackageClass* _pexedmpAdapterPackageClassPtr;
  static PackageClass* _pexedAdapterPackageClassPtr;
  static PackageClass* _lynxmAdapterPackageClassPtr;  // reserved
  static PackageClass* _lynxprovAdapterPackageClassPtr;
  static PackageClass* _lynxconsAdapterPackageClassPtr;
  static PackageClass* _adapterPackageClassPtr;
  static PackageClass* _loggerPackageClassPtr;
  static PackageClass* _configPackageClassPtr;
  static support::Mutex& _sessionLayerPackageClassMutex;
  static support::Mutex& _connectionsPackageClassMutex;
  static support::Mutex& _sdovAdapterPackageClassMutex;
  static support::Mutex& _lume3AdapterPackageClassMutex;
  static support::Mutex& _pexedmpAdapterPackageClassMutex;
  static support::Mutex& _pexedAdapterPackageClassMutex;
  static support::Mutex& _lynxmAdapterPackageClassMutex;
  static support::Mutex& _lynxprovAdapterPackageClassMutex;
  static support::Mutex& _lynxconsAdapterPackageClassMutex;
  static support::Mutex& _adapterPackageClassMutex;
  static support::Mutex& _loggerPackageClassMutex;
  static support::Mutex& _configPackageClassMutex;
};

}  // namespace common
}  // namespace qmx
