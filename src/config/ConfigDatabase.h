// Named, process-wide, reference-counted configuration databases. Each holds
// a tree whose root (empty name) has one child tree per namespace; staging
// databases are merged into it under a namespace. Components read the tree
// without locks, so merges are made before components start reading.
#pragma once

#include <cstdint>

#include "config/ConfigNode.h"

namespace qmx {
namespace config {

class StagingConfigDatabase;

class ConfigDatabase {
 public:
  // The database of that name (exact bytes), created on first use. Every call
  // counts one reference, returned by one release().
  static ConfigDatabase* acquire(const QMX_String& name);
  // Releases every database until all are gone, whatever references remain.
  // Pointers to them are invalid afterwards.
  static void packageShutdown();

  // Drops one reference; the last one deletes the database and its tree.
  virtual void release() = 0;
  // Merges a copy of the staging tree under the namespace (the default
  // namespace when empty). False for an empty staging database, a namespace
  // name taken by a leaf, or a softlink that cannot be verified; a softlink
  // whose target does not exist throws InvalidUsageException. A merge that
  // fails in any of these ways leaves the database exactly as it was.
  virtual bool merge(const StagingConfigDatabase& staging, const QMX_String& ns) = 0;
  virtual const ConfigTree* getConfigTree() const = 0;
  virtual const QMX_String& getName() const = 0;
  virtual bool isEmpty() const = 0;
  virtual ~ConfigDatabase() = default;
};

}  // namespace config
}  // namespace qmx
