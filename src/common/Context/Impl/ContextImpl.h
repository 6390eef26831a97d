// The context's state and logic. The state lives in storage that is never
// destroyed, so the exit-time calls of other files' registry destructors
// find it intact whatever the order of static destruction.
#pragma once

#include <cstdint>

#include "common/Context/ContextInt.h"
#include "common/QMX_Vector.h"

namespace qmx {
namespace common {

// The registered packages, ordered by ascending shutdown rank.
class ContextPackageMap : public QMX_Vector<PackageClass*> {
 public:
  ContextPackageMap() : QMX_Vector<PackageClass*>(0) {}
  // Exit tear-down: atexitDestroy() on the first remaining package and
  // removal, until the map is empty.
  void destroyRemaining();
};

class ContextImpl : public ContextInt {
 public:
  ~ContextImpl() override = default;

  static bool initialize();
  static bool uninitialize();
  static const QMX_String& getName();
  static const QMX_String& getDefaultNamespace();
  static const QMX_String& getPackageVersion(const QMX_String& name);
  static PackageClass* getPackage(const QMX_String& name);
  static QMX_Vector<QMX_String> getPackageNames();
  static long getInitializedCount();
  static bool registerPackage(const QMX_String& name, PackageClass* package);
  static void atexitUninitialize();

  // The whole exit sequence: atexitUninitialize(), then atexitDestroy() of
  // every package still registered. Runs once at process exit.
  static void atexitTeardown();

  // The context mutex (recursive); see ContextInt.h for the lock order.
  static support::Mutex& mutex();
};

}  // namespace common
}  // namespace qmx
