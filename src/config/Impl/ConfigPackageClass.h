// The configuration package: registered with the context on first use, it
// owns the default namespace and shuts every configuration database down when
// the context ends. Its singleton pointer and lock live in ContextInt.
#pragma once

#include <cstdint>

#include "common/Context/PackageClass.h"
#include "common/QMX_String.h"

namespace qmx {
namespace config {

class ConfigDatabaseImpl;

class ConfigPackageClass : public common::PackageClass {
 public:
  // The package, created and registered on first use; counts one reference.
  static ConfigPackageClass* initialize();

  bool uninitialize() override;
  const common::QMX_String& getVersion() override { return _version; }
  const common::QMX_String& getName() override { return _name; }
  int getRefCount() override;
  bool shutdown() override;
  void destroy() override;
  unsigned getShutdownOrder() override { return _shutdownOrder; }
  void atexitDestroy() override;
  bool shutdownThreads() override { return false; }
  ~ConfigPackageClass() override = default;

  // Records the database named like the context, the first one only.
  void setQMX_Database(ConfigDatabaseImpl* database);
  // Forgets `database` if it is the recorded one (it is being deleted), so the
  // next database of that name is recorded instead of a dangling pointer kept.
  static void forgetQMX_Database(ConfigDatabaseImpl* database);

  static const common::QMX_String& getDefaultNamespace();
  static ConfigDatabaseImpl* getQMX_Database();
  static const common::QMX_String& staticName();

 private:
  ConfigPackageClass();

  int32_t _refCount = 0;
  common::QMX_String _version;
  common::QMX_String _name;
  uint32_t _shutdownOrder = 5;
};

}  // namespace config
}  // namespace qmx
