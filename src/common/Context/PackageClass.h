// The abstract base of the toolkit's process-wide package singletons
// (configuration, logging, session layer, connection framework, adapter
// framework, one per connection type). A package registers itself with the
// context when it is first used; the context shuts packages down in rank
// order at the last uninitialisation and destroys those nobody uses.
//
// Ranks in use: session layer 1, connection framework 2, connection-type
// adapters 3, adapter framework and the front's redirection of the bus
// notices into the log 4, configuration and logging 5. All packages report
// the version "6.4".
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace common {

class PackageClass {
 public:
  virtual ~PackageClass() = default;

  // Called by the package's users to give up their use; true when none is left.
  virtual bool uninitialize() = 0;
  virtual const QMX_String& getVersion() = 0;
  // The key of ContextInt::getPackage and Context::getPackageVersion.
  virtual const QMX_String& getName() = 0;
  // The current number of users; the context destroys packages below 1.
  virtual int getRefCount() = 0;
  // Stops the package's activity (called under the context mutex).
  virtual bool shutdown() = 0;
  // Empties the package's slot (under its slot mutex) and deletes the
  // package; the context does not touch it afterwards.
  virtual void destroy() = 0;
  // Lower ranks shut down first.
  virtual unsigned getShutdownOrder() = 0;
  // Like destroy(), for process exit, without taking locks.
  virtual void atexitDestroy() = 0;
  // Stops the package's threads; not called by the context.
  virtual bool shutdownThreads() = 0;
};

}  // namespace common
}  // namespace qmx
