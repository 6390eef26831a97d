#include "common/Context/Impl/ContextImpl.h"

#include <new>

#include "foundation/Support/OS/Guard.h"

namespace qmx {
namespace common {

namespace {

using support::Guard;
using support::Mutex;

struct ContextState {
  // Taken for a whole last uninitialise (and the exit tear-down), before
  // `mutex`: one shut-down of the packages at a time, so a second one cannot
  // destroy a package the first is still shutting down.
  Mutex shutdownMutex;
  Mutex mutex;  // guards everything below
  int32_t referenceCount = 0;
  QMX_String name;
  QMX_String nameSpace{"Default"};
  QMX_String emptyString{""};
  ContextPackageMap packageMap;
  QMX_Vector<QMX_String> packageNames{0};
};

// Made on first use (thread-safe) and never destroyed.
ContextState& state() {
  static ContextState* s = new ContextState;
  return *s;
}

// A mutex that is never destroyed. Its address is a constant, so the
// reference slots below are bound before any code runs.
union ImmortalMutex {
  ImmortalMutex() { new (&mutex) Mutex(); }
  ~ImmortalMutex() {}
  Mutex mutex;
};

ImmortalMutex slotMutexes[12];

// Runs the exit tear-down when this file's statics are destroyed.
struct ExitTeardown {
  ~ExitTeardown() { ContextImpl::atexitTeardown(); }
} exitTeardown;

}  // namespace

PackageClass* ContextInt::_sessionLayerPackageClassPtr = nullptr;
PackageClass* ContextInt::_connectionsPackageClassPtr = nullptr;
PackageClass* ContextInt::_sdovAdapterPackageClassPtr = nullptr;
PackageClass* ContextInt::_lume3AdapterPackageClassPtr = nullptr;
PackageClass* ContextInt::_pexedmpAdapterPackageClassPtr = nullptr;
PackageClass* ContextInt::_pexedAdapterPackageClassPtr = nullptr;
PackageClass* ContextInt::_lynxmAdapterPackageClassPtr = nullptr;
PackageClass* ContextInt::_lynxprovAdapterPackageClassPtr = nullptr;
PackageClass* ContextInt::_lynxconsAdapterPackageClassPtr = nullptr;
PackageClass* ContextInt::_adapterPackageClassPtr = nullptr;
PackageClass* ContextInt::_loggerPackageClassPtr = nullptr;
PackageClass* ContextInt::_configPackageClassPtr = nullptr;
Mutex& ContextInt::_sessionLayerPackageClassMutex = slotMutexes[0].mutex;
Mutex& ContextInt::_connectionsPackageClassMutex = slotMutexes[1].mutex;
Mutex& ContextInt::_sdovAdapterPackageClassMutex = slotMutexes[2].mutex;
Mutex& ContextInt::_lume3AdapterPackageClassMutex = slotMutexes[3].mutex;
Mutex& ContextInt::_pexedmpAdapterPackageClassMutex = slotMutexes[4].mutex;
Mutex& ContextInt::_pexedAdapterPackageClassMutex = slotMutexes[5].mutex;
Mutex& ContextInt::_lynxmAdapterPackageClassMutex = slotMutexes[6].mutex;
Mutex& ContextInt::_lynxprovAdapterPackageClassMutex = slotMutexes[7].mutex;
Mutex& ContextInt::_lynxconsAdapterPackageClassMutex = slotMutexes[8].mutex;
Mutex& ContextInt::_adapterPackageClassMutex = slotMutexes[9].mutex;
Mutex& ContextInt::_loggerPackageClassMutex = slotMutexes[10].mutex;
Mutex& ContextInt::_configPackageClassMutex = slotMutexes[11].mutex;

Mutex& ContextImpl::mutex() { return state().mutex; }

ContextInt::PackageSlotLock::PackageSlotLock(Mutex& slotMutex) : slot_(slotMutex) {
  ContextImpl::mutex().lock();
  slot_.lock();
}

ContextInt::PackageSlotLock::~PackageSlotLock() {
  slot_.unlock();
  ContextImpl::mutex().unlock();
}

void ContextPackageMap::destroyRemaining() {
  while (size() != 0) {
    PackageClass* first = (*this)[0];
    removePosition(0);
    first->atexitDestroy();
  }
}

bool ContextImpl::initialize() {
  ContextState& s = state();
  Guard<Mutex> lock(s.mutex);
  ++s.referenceCount;
  // Named once; later initialisations write nothing, so getName() readers
  // (who take no lock) never race with a write after the first one.
  if (s.referenceCount == 1 && s.name.length() == 0) s.name = "QMX";
  return true;
}

bool ContextImpl::uninitialize() {
  ContextState& s = state();
  Guard<Mutex> serial(s.shutdownMutex);
  {
    Guard<Mutex> lock(s.mutex);
    if (s.referenceCount <= 0) return false;  // no matching initialize()
    if (--s.referenceCount != 0) return false;
    if (s.packageMap.empty()) return true;
  }
  // The packages' shutdown() stops sessions, event sources and threads, and
  // those threads may meanwhile take package references (a creation function
  // takes the context mutex): so the context mutex is held only to read the
  // map, never across a shutdown(). Indexes, not a cached count: a package
  // may call back into the context.
  for (unsigned i = 0;; ++i) {
    PackageClass* package;
    {
      Guard<Mutex> lock(s.mutex);
      if (i >= s.packageMap.size()) break;
      package = s.packageMap[i];
    }
    package->shutdown();
  }
  // Reap packages without users; restart the scan after each removal. This
  // keeps the context mutex, so no creation function can hand out a package
  // between its count read as zero and its destruction.
  Guard<Mutex> lock(s.mutex);
  ContextPackageMap& map = s.packageMap;
  for (bool removed = true; removed;) {
    removed = false;
    for (unsigned i = 0; i < map.size(); ++i) {
      PackageClass* package = map[i];
      if (package->getRefCount() < 1) {
        map.removePosition(i);
        package->destroy();
        removed = true;
        break;
      }
    }
  }
  return map.empty();
}

const QMX_String& ContextImpl::getName() { return state().name; }

const QMX_String& ContextImpl::getDefaultNamespace() { return state().nameSpace; }

PackageClass* ContextImpl::getPackage(const QMX_String& name) {
  ContextState& s = state();
  Guard<Mutex> lock(s.mutex);
  for (unsigned i = 0; i < s.packageMap.size(); ++i) {
    if (s.packageMap[i]->getName() == name) return s.packageMap[i];
  }
  return nullptr;
}

const QMX_String& ContextImpl::getPackageVersion(const QMX_String& name) {
  ContextState& s = state();
  Guard<Mutex> lock(s.mutex);
  PackageClass* package = getPackage(name);
  return package != nullptr ? package->getVersion() : s.emptyString;
}

QMX_Vector<QMX_String> ContextImpl::getPackageNames() {
  ContextState& s = state();
  Guard<Mutex> lock(s.mutex);
  s.packageNames.clear();
  for (unsigned i = 0; i < s.packageMap.size(); ++i)
    s.packageNames.push_back(s.packageMap[i]->getName());
  return s.packageNames;
}

long ContextImpl::getInitializedCount() {
  ContextState& s = state();
  Guard<Mutex> lock(s.mutex);
  return s.referenceCount;
}

bool ContextImpl::registerPackage(const QMX_String& /*name*/, PackageClass* package) {
  ContextState& s = state();
  Guard<Mutex> lock(s.mutex);
  ContextPackageMap& map = s.packageMap;
  if (map.getPositionOf(package) >= 0) return false;
  unsigned rank = package->getShutdownOrder();
  unsigned at = 0;
  while (at < map.size() && map[at]->getShutdownOrder() < rank) ++at;
  map.push_back(package);
  for (unsigned i = map.size() - 1; i > at; --i) map[i] = map[i - 1];
  map[at] = package;
  return true;
}

void ContextImpl::atexitUninitialize() {
  ContextState& s = state();
  {
    Guard<Mutex> lock(s.mutex);
    if (s.referenceCount < 1) return;
    s.referenceCount = 1;
  }
  // Not under the context mutex: uninitialize() lets go of it around the
  // packages' shutdown().
  uninitialize();
}

void ContextImpl::atexitTeardown() {
  atexitUninitialize();
  ContextState& s = state();
  Guard<Mutex> serial(s.shutdownMutex);
  Guard<Mutex> lock(s.mutex);
  s.packageMap.destroyRemaining();
}

// The public and the package faces forward to the implementation.
bool Context::initialize() { return ContextImpl::initialize(); }
bool Context::uninitialize() { return ContextImpl::uninitialize(); }
const QMX_String& Context::getName() { return ContextImpl::getName(); }
const QMX_String& Context::getDefaultNamespace() { return ContextImpl::getDefaultNamespace(); }
const QMX_String& Context::getPackageVersion(const QMX_String& name) {
  return ContextImpl::getPackageVersion(name);
}
QMX_Vector<QMX_String> Context::getPackageNames() { return ContextImpl::getPackageNames(); }
long Context::getInitializedCount() { return ContextImpl::getInitializedCount(); }
bool ContextInt::registerPackage(const QMX_String& name, PackageClass* package) {
  return ContextImpl::registerPackage(name, package);
}
bool ContextInt::registerPackage(const char* name, PackageClass* package) {
  QMX_String borrowed(name, 0, false);
  return ContextImpl::registerPackage(borrowed, package);
}
PackageClass* ContextInt::getPackage(const QMX_String& name) {
  return ContextImpl::getPackage(name);
}
void ContextInt::atexitUninitialize() { ContextImpl::atexitUninitialize(); }

}  // namespace common
}  // namespace qmx
