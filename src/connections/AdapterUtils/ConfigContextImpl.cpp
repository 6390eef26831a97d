#include "connections/AdapterUtils/ConfigContextImpl.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

ConfigContextImpl::ConfigContextImpl() = default;
ConfigContextImpl::~ConfigContextImpl() = default;

uint32_t ConfigContextImpl::strHashFunction(const QMX_String* name) {
  uint32_t h = 0;
  for (uint32_t i = 0; i < name->length(); ++i) {
    const int32_t c = static_cast<signed char>(name->c_str()[i]);
    h = (h % 8388593u) * 256u + static_cast<uint32_t>(c);
  }
  return h;
}

void ConfigContextImpl::copyFrom(const ConfigContextImpl& other) {
  clearItems();
  items_ = other.items_;
  variables_ = other.variables_;
  for (const QMX_String& text : other.regexpTexts_) addRegexp(text);
}

ConfigContextImpl& ConfigContextImpl::operator=(const ConfigContextImpl& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

ConfigContextImpl& ConfigContextImpl::operator=(const ConfigContext& other) {
  if (const auto* impl = dynamic_cast<const ConfigContextImpl*>(&other)) {
    if (impl != this) copyFrom(*impl);
  }
  return *this;
}

bool ConfigContextImpl::hasVar(const QMX_String& name) const {
  for (const auto& v : variables_)
    if (v.first == name) return true;
  return false;
}

bool ConfigContextImpl::getVarValue(const QMX_String& name, QMX_String& value) const {
  for (const auto& v : variables_) {
    if (v.first == name) {
      value = v.second;
      return true;
    }
  }
  return false;
}

bool ConfigContextImpl::getVarValueAsBool(const QMX_String& name, bool& value) const {
  QMX_String text;
  if (!getVarValue(name, text)) return false;
  if (text == "T" || text == "TRUE") {
    value = true;
    return true;
  }
  if (text == "F" || text == "FALSE") {
    value = false;
    return true;
  }
  return false;
}

void ConfigContextImpl::addRegexp(const QMX_String& text) {
  regexpTexts_.push_back(text);
  regexps_.push_back(ItemRegexp::compile(text.c_str()));
}

bool ConfigContextImpl::addVar(const QMX_String& name, const QMX_String& value) {
  if (hasVar(name)) return false;
  variables_.emplace_back(name, value);
  return true;
}

void ConfigContextImpl::addItem(const QMX_String& item) {
  if (!itemMatch(item)) items_.push_back(item);
}

bool ConfigContextImpl::itemMatch(const QMX_String& item) const {
  for (const QMX_String& i : items_)
    if (i.compareIgnoreCase(item) == 0) return true;
  return false;
}

bool ConfigContextImpl::regexpMatch(const QMX_String& item) const {
  for (const auto& r : regexps_)
    if (r && r->match(item.c_str())) return true;
  return false;
}

bool ConfigContextImpl::changeVarValue(const QMX_String& name, const QMX_String& value) {
  for (auto& v : variables_) {
    if (v.first == name) {
      v.second = value;
      return true;
    }
  }
  return false;
}

void ConfigContextImpl::clearItems() {
  items_.clear();
  regexpTexts_.clear();
  regexps_.clear();
}

void ConfigContextImpl::dump(QMX_String& text) const {
  text.append("-----Item Regexps:\n");
  for (const QMX_String& r : regexpTexts_) text.append(r).append("\n");
  text.append("\n-----Items:\n");
  for (const QMX_String& i : items_) text.append(i).append("\n");
  text.append("\n-----Variables : \n");
  for (const auto& v : variables_) text.append(v.first).append(" ").append(v.second).append("\n");
  text.append("\n");
}

void ConfigContextImpl::dumpRegexps(QMX_String& text) const {
  text.append("-----Variables : \n");
  for (const auto& v : variables_) text.append(v.first).append(" ").append(v.second).append("\n");
  text.append("\n-----Item Regexps:\n");
  for (const QMX_String& r : regexpTexts_) text.append(r).append("\n");
  text.append("\n-----Items:\n");
  for (const QMX_String& i : items_) text.append(i).append("\n");
  text.append("\n");
}

}  // namespace sessionLayer
}  // namespace qmx
