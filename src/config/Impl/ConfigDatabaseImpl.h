// Lock order: _factoryLock, then the context's package locks (taken by the
// configuration package), never the other way. A database's own mutex is
// never held together with either. acquire() takes its package reference
// before _factoryLock, because the package's creation takes the context lock,
// which the context's shut-down holds while it calls packageShutdown().
#pragma once

#include "common/QMX_Vector.h"
#include "config/ConfigDatabase.h"
#include "config/Impl/ConfigTreeImpl.h"
#include "foundation/Support/OS/Mutex.h"

namespace qmx {
namespace config {

class ConfigDatabaseImpl;
class ConfigPackageClass;

// Every live database in creation order. At library unload its destructor
// deletes the databases still alive.
class ConfigDatabaseList : public common::QMX_Vector<ConfigDatabaseImpl*> {
 public:
  ConfigDatabaseList() = default;
  ~ConfigDatabaseList();
};

class ConfigDatabaseImpl : public ConfigDatabase {
 public:
  ConfigDatabaseImpl() = default;
  ~ConfigDatabaseImpl() override;
  ConfigDatabaseImpl(const ConfigDatabaseImpl&) = delete;
  ConfigDatabaseImpl& operator=(const ConfigDatabaseImpl&) = delete;

  void release() override;
  bool merge(const StagingConfigDatabase& staging, const QMX_String& ns) override;
  const ConfigTree* getConfigTree() const override;
  const QMX_String& getName() const override { return _name; }
  bool isEmpty() const override;

  virtual void setName(const QMX_String& name);
  // Destroys the tree without locking (process exit only).
  virtual void atexitCleanup();

  static ConfigDatabase* acquireImpl(const QMX_String& name);
  static void packageShutdownImpl();
  // Number of live databases (for diagnostics and tests).
  static unsigned liveCount();
  int32_t getRefCount() const { return _refCount; }
  // See locateConfiguredFile (config/ConfigFiles.h).
  QMX_String locate(const QMX_String& path) const;

 private:
  static support::Mutex& factoryLock();
  static ConfigDatabaseList& objectList();

  ConfigTreeImpl* _pConfigTreeRoot = nullptr;
  QMX_String _name;
  mutable support::NonReentrantMutex _mutex;
  ConfigPackageClass* _package = nullptr;
  int32_t _refCount = 0;
  // Directories of the configuration files merged in, in merge order.
  common::QMX_Vector<QMX_String> _fileDirectories;
};

}  // namespace config
}  // namespace qmx
