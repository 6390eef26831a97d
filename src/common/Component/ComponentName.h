// ComponentName: the name of one configured component instance (a session, a
// connection, a logger, ...) as namespace "::" name, and the paths of its
// node in the configuration tree. "Default" fills a missing namespace or name.
//
//   ComponentName("N")      -> Default::N
//   ComponentName("S::N")   -> S::N      (name keeps further colons: A::B::C -> A / B::C)
//   ComponentName("::N")    -> Default::N
//   ComponentName("A:B")    -> all parts empty (a single colon is not a separator)
//   createConfigPath("R")   -> \S\R\N,  createDefaultConfigPath("R") -> \S\R\Default
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace common {

class ComponentName {
 public:
  ComponentName();
  ComponentName(const ComponentName& other);
  ComponentName(const QMX_String& text);
  // A name holding "::" is a full name by itself; the namespace is then unused.
  ComponentName(const QMX_String& nameSpace, const QMX_String& name);
  ComponentName& operator=(const ComponentName& other) = default;
  virtual ~ComponentName();

  const QMX_String& getFullName() const { return fullName_; }
  const QMX_String& getNameSpace() const { return nameSpace_; }
  const QMX_String& getName() const { return name_; }

  // \namespace\relPath\name. relPath must not hold ':' (an internal failure).
  const QMX_String createConfigPath(const QMX_String& relPath) const;
  // \namespace\relPath\Default: the namespace's shared fallback configuration.
  const QMX_String createDefaultConfigPath(const QMX_String& relPath) const;
  // Rebuilds the name from a configuration node's full path \S\...\N.
  void setFromConfigPath(const QMX_String& path);

  // Full names compared as NUL-terminated texts.
  bool operator==(const ComponentName& other) const;
  bool operator!=(const ComponentName& other) const { return !(*this == other); }
  bool operator<(const ComponentName& other) const;

 private:
  void DoubleColonsInString(int firstColon, int secondColon, const QMX_String& text);

  QMX_String fullName_;
  QMX_String nameSpace_;
  QMX_String name_;
};

}  // namespace common
}  // namespace qmx
