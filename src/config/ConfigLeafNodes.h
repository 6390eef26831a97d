// The public faces of the typed leaves of a configuration tree. Components
// normally read leaves through the tree's typed getters; these faces are what
// an iterator or getNode hands out, told apart by getType().
#pragma once

#include <cstdint>

#include "config/ConfigNode.h"

namespace qmx {
namespace config {

// A whole number as the file writes it, 64 bits wide. The tree's
// getChildAsLong reads it as a 32-bit value: one out of that range gives the
// default there, with a warning (see ConfigWarnings.h).
class ConfigLong : public ConfigNode {
 public:
  virtual int64_t getValue() const = 0;
};

class ConfigBool : public ConfigNode {
 public:
  virtual bool getValue() const = 0;
};

class ConfigString : public ConfigNode {
 public:
  virtual const QMX_String& getValue() const = 0;
};

class ConfigStringW : public ConfigNode {
 public:
  virtual const QMX_WString& getValue() const = 0;
};

// Splits the stored text at every character of `separators` (runs count as
// one break, no empty elements, nothing trimmed). The caller deletes the
// vector.
class ConfigStringList : public ConfigNode {
 public:
  virtual QMX_Vector<QMX_String>* getValue(const char* separators) const = 0;
};

// Splits the stored text at every occurrence of the whole `separator`; text
// without one gives one element holding all of it.
class ConfigStringListW : public ConfigNode {
 public:
  virtual QMX_Vector<QMX_WString>* getValue(const wchar_t* separator) const = 0;
};

}  // namespace config
}  // namespace qmx
