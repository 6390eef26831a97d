// The read-only view of a configuration tree: every node kind, the interior
// node with its path lookups and typed getters, and the child iterator.
//
// Paths name nodes by their names joined with single backslashes; names
// compare without regard to ASCII case. At a root (a tree without parent) one
// leading backslash is skipped. Lookups never fail and never throw: a missing
// node or one of another kind gives null or the caller's default. A lookup that
// reaches a softlink continues in the tree the link stands for.
//
// Readers take no lock: a tree handed out by a configuration database must not
// be merged into while it is read.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "common/QMX_WString.h"

namespace qmx {
namespace config {

using common::QMX_String;
using common::QMX_Vector;
using common::QMX_WString;

enum ConfigDatabaseNodeTypes : int32_t {
  treeNode = 0,
  longNode = 1,
  boolNode = 2,
  stringNode = 3,
  stringWNode = 4,
  stringListNode = 5,
  stringListWNode = 6,
  softlinkNode = 7,
};

class ConfigTree;
class ConfigSoftlink;

class ConfigNode {
 public:
  virtual ConfigDatabaseNodeTypes getType() const = 0;
  // "tree", "long", "bool", "string", "wide string", "string list",
  // "wide string list" or "softlink".
  virtual QMX_String getTypeAsString() const = 0;
  virtual const QMX_String& getNodename() const = 0;
  // Built at each call: the node name for a node without parent, otherwise the
  // parent's full name, a backslash and the node name.
  virtual QMX_String getFullName() const = 0;
  virtual const QMX_String& getNamespace() const = 0;
  virtual const ConfigTree* getParent() const = 0;
  virtual ~ConfigNode() = default;
};

// Walks the children of one tree in the order they were added. Release with
// destroy(); it must not outlive its tree.
class ConfigNodeIterator {
 public:
  virtual void start() = 0;
  virtual void forth() = 0;
  virtual bool off() const = 0;
  virtual int32_t getCount() const = 0;
  // The child under the cursor as stored (a softlink is not resolved); null
  // when off.
  virtual const ConfigNode* value() const = 0;
  virtual void destroy() = 0;
  virtual ~ConfigNodeIterator() = default;
};

class ConfigTree : public ConfigNode {
 public:
  // The node at path (softlinks on the way followed; a path that continues
  // below a leaf gives the leaf), or null.
  virtual const ConfigNode* getNode(const QMX_String& path) const = 0;
  virtual const ConfigSoftlink* getChildAsSoftlink(const QMX_String& path,
                                                   const ConfigSoftlink* defaultValue) const = 0;
  virtual const ConfigTree* getChildAsTree(const QMX_String& path,
                                           const ConfigTree* defaultValue) const = 0;
  // A number out of the 32-bit range gives the default (and one warning).
  virtual int32_t getChildAsLong(const QMX_String& path, int32_t defaultValue) const = 0;
  virtual bool getChildAsBool(const QMX_String& path, bool defaultValue) const = 0;
  virtual QMX_String getChildAsString(const QMX_String& path,
                                      const QMX_String& defaultValue) const = 0;
  virtual QMX_WString getChildAsStringW(const QMX_String& path,
                                        const QMX_WString& defaultValue) const = 0;
  // Splits a string leaf (or else the default) at any character of separators;
  // elements are trimmed of spaces. Null when the node is no string leaf and
  // the default is empty. The caller deletes the vector.
  virtual const QMX_Vector<QMX_String>* getChildAsStringList(const QMX_String& path,
                                                             const QMX_String& defaultValue,
                                                             const char* separators) const = 0;
  // The same for a wide-string leaf, elements untrimmed.
  virtual const QMX_Vector<QMX_WString>* getChildAsStringListW(const QMX_String& path,
                                                               const QMX_WString& defaultValue,
                                                               const wchar_t* separators) const = 0;
  // A new iterator over the children, cursor off; release with destroy().
  virtual ConfigNodeIterator* createIterator() const = 0;
};

}  // namespace config
}  // namespace qmx
