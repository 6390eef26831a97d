// A service's sector-guessing configuration: which context (its variables,
// above all "NOX_SECTOR") applies to an item name. Reference counted.
#pragma once

#include "common/QMX_String.h"
#include "foundation/Support/OS/ReferenceCounted.h"

namespace qmx {
namespace sessionLayer {

// One context of a configuration: named variables for the items it selects.
class ConfigContext {
 public:
  virtual ~ConfigContext() = default;
  virtual bool hasVar(const common::QMX_String& name) const = 0;
  // False (value unchanged) when there is no such variable.
  virtual bool getVarValue(const common::QMX_String& name, common::QMX_String& value) const = 0;
  virtual bool getVarValueAsBool(const common::QMX_String& name, bool& value) const = 0;
  virtual void dump(common::QMX_String& text) const = 0;
  virtual void dumpRegexps(common::QMX_String& text) const = 0;
};

class PatternMatching : public support::ReferenceCounted {
 public:
  // The context that applies to the item, or null; owned by this object.
  virtual ConfigContext* getConfigContext(const common::QMX_String& itemName) const = 0;
  virtual void dump() const = 0;
  // True when reading the configuration failed.
  virtual bool error() const = 0;
};

}  // namespace sessionLayer
}  // namespace qmx
