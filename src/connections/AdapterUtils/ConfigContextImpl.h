// One context of a service's sector-guessing configuration: named variables
// (in practice "NOX_SECTOR", the sectors to try) with the item names and item
// patterns that select it. Built by the configuration reader, read-only
// afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "connections/AdapterUtils/ItemRegexp.h"
#include "connections/AdapterUtils/PatternMatching.h"

namespace qmx {
namespace sessionLayer {

class ConfigContextImpl : public ConfigContext {
 public:
  ConfigContextImpl();
  ~ConfigContextImpl() override;
  ConfigContextImpl(const ConfigContextImpl&) = delete;
  // Replaces items, patterns and variables by copies of `other`'s (patterns
  // compiled again); nothing for the object itself.
  ConfigContextImpl& operator=(const ConfigContextImpl& other);
  ConfigContextImpl& operator=(const ConfigContext& other);

  bool hasVar(const common::QMX_String& name) const override;
  bool getVarValue(const common::QMX_String& name, common::QMX_String& value) const override;
  // "T"/"TRUE" and "F"/"FALSE" exactly; anything else is not a boolean.
  bool getVarValueAsBool(const common::QMX_String& name, bool& value) const override;
  void dump(common::QMX_String& text) const override;
  void dumpRegexps(common::QMX_String& text) const override;

  // Keeps the text; a pattern that does not compile matches nothing.
  void addRegexp(const common::QMX_String& text);
  // Adds a variable the context does not hold yet; false when it does.
  bool addVar(const common::QMX_String& name, const common::QMX_String& value);
  // Adds the item unless the context holds it (without regard to case).
  void addItem(const common::QMX_String& item);
  bool itemMatch(const common::QMX_String& item) const;
  bool regexpMatch(const common::QMX_String& item) const;
  bool changeVarValue(const common::QMX_String& name, const common::QMX_String& value);
  void clearItems();

  int itemCount() const { return static_cast<int>(items_.size()); }
  int regexpCount() const { return static_cast<int>(regexpTexts_.size()); }

  // The hash of the variable names: h = (h mod 8388593) * 256 + c over the
  // characters as signed bytes, in unsigned 32-bit arithmetic.
  static uint32_t strHashFunction(const common::QMX_String* name);

 private:
  void copyFrom(const ConfigContextImpl& other);

  std::vector<common::QMX_String> regexpTexts_;
  std::vector<std::unique_ptr<ItemRegexp>> regexps_;
  std::vector<common::QMX_String> items_;
  std::vector<std::pair<common::QMX_String, common::QMX_String>> variables_;
};

}  // namespace sessionLayer
}  // namespace qmx
