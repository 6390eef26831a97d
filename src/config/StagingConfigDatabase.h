// A scratch configuration tree that an application fills from a flat
// configuration file or node by node and then merges into a named
// configuration database (ConfigDatabase::merge copies it; the staging
// database stays as it is).
//
// Flat file: one "name = value" setting per line; "#" after leading blanks
// starts a comment line; values are "quoted strings", longs (a fraction is
// dropped), true/false, softlink: "target" and hardlink: "file". Loading stops
// at the first bad line with an InvalidUsageException; settings of earlier
// lines stay. A setting whose path already exists keeps its first value.
//
// A staging database belongs to one thread; nothing here locks.
#pragma once

#include <cstdint>

#include "config/ConfigNode.h"

namespace qmx {
namespace config {

enum ConfigRepositoryType : int32_t {
  flatFile = 1,
  registry = 3,
};

class StagingConfigDatabase {
 public:
  // A new empty database; end it with destroy().
  static StagingConfigDatabase* create();

  virtual void destroy() = 0;
  // Loads a repository. Flat file: true when the file held at least one line.
  // Throws InvalidUsageException for an empty location, an unsupported type,
  // a file that cannot be opened and the first bad line.
  virtual bool load(ConfigRepositoryType type, const QMX_String& location) = 0;
  // Each adds one leaf at the node path; false when the tree refuses it (the
  // name is taken, or a component on the way is a leaf).
  virtual bool setLong(const QMX_String& path, int64_t value) = 0;
  virtual bool setBool(const QMX_String& path, bool value) = 0;
  virtual bool setString(const QMX_String& path, const QMX_String& value) = 0;
  virtual bool setStringW(const QMX_String& path, const QMX_WString& value) = 0;
  virtual bool setSoftlink(const QMX_String& path, const QMX_String& targetNodename,
                           const QMX_String& targetNamespace) = 0;
  // The root (empty name), null while nothing was set.
  virtual const ConfigTree* getConfigTree() const = 0;
  virtual bool isEmpty() const = 0;
  virtual ~StagingConfigDatabase() = default;
};

}  // namespace config
}  // namespace qmx
