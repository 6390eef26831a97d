// The six typed leaves. They differ only in the value they hold, their kind
// and how the value is read, so one template carries the common part and each
// named class adds its value reader.
#pragma once

#include <cstdint>

#include "config/ConfigLeafNodes.h"
#include "config/Impl/ConfigNodeImpl.h"

namespace qmx {
namespace config {

const char* nodeTypeWord(ConfigDatabaseNodeTypes type);
QMX_String fullNameOf(const ConfigTree* parent, const QMX_String& nodeName);

template <class Derived, class Facade, class Value, ConfigDatabaseNodeTypes Kind>
class ConfigLeafImpl : public Facade, public ConfigNodeImpl {
 public:
  explicit ConfigLeafImpl(const QMX_String& name) : _nodeName(name) {}

  ConfigDatabaseNodeTypes getType() const override { return _type; }
  QMX_String getTypeAsString() const override { return QMX_String(nodeTypeWord(_type)); }
  const QMX_String& getNodename() const override { return _nodeName; }
  QMX_String getFullName() const override { return fullNameOf(_parent, _nodeName); }
  const QMX_String& getNamespace() const override { return _namespace; }
  const ConfigTree* getParent() const override { return _parent; }

  ConfigNodeImpl* clone() const override {
    Derived* copy = new Derived(_nodeName);
    copy->_value = _value;
    return copy;
  }
  void destroy() override { delete this; }
  void setNamespace(const QMX_String& ns) override { _namespace = ns; }
  ConfigNode* getConfigNode() override { return this; }

  void setValue(const Value& value) { _value = value; }
  // Only the first parent is kept.
  void setParent(const ConfigTree* parent) {
    if (_parent == nullptr) _parent = parent;
  }

 protected:
  Value _value{};
  ConfigDatabaseNodeTypes _type = Kind;
  QMX_String _nodeName;
  QMX_String _namespace;
  const ConfigTree* _parent = nullptr;
};

class ConfigLongImpl : public ConfigLeafImpl<ConfigLongImpl, ConfigLong, int64_t, longNode> {
 public:
  using ConfigLeafImpl::ConfigLeafImpl;
  int64_t getValue() const override { return _value; }
};

class ConfigBoolImpl : public ConfigLeafImpl<ConfigBoolImpl, ConfigBool, bool, boolNode> {
 public:
  using ConfigLeafImpl::ConfigLeafImpl;
  bool getValue() const override { return _value; }
};

class ConfigStringImpl
    : public ConfigLeafImpl<ConfigStringImpl, ConfigString, QMX_String, stringNode> {
 public:
  using ConfigLeafImpl::ConfigLeafImpl;
  const QMX_String& getValue() const override { return _value; }
};

class ConfigStringWImpl
    : public ConfigLeafImpl<ConfigStringWImpl, ConfigStringW, QMX_WString, stringWNode> {
 public:
  using ConfigLeafImpl::ConfigLeafImpl;
  const QMX_WString& getValue() const override { return _value; }
};

class ConfigStringListImpl
    : public ConfigLeafImpl<ConfigStringListImpl, ConfigStringList, QMX_String, stringListNode> {
 public:
  using ConfigLeafImpl::ConfigLeafImpl;
  QMX_Vector<QMX_String>* getValue(const char* separators) const override;
  const QMX_String& getString() const { return _value; }
};

class ConfigStringListWImpl : public ConfigLeafImpl<ConfigStringListWImpl, ConfigStringListW,
                                                    QMX_WString, stringListWNode> {
 public:
  using ConfigLeafImpl::ConfigLeafImpl;
  // Resumes the scan one character after the start of each match.
  QMX_Vector<QMX_WString>* getValue(const wchar_t* separator) const override;
  const QMX_WString& getStringW() const { return _value; }
};

// Narrow split shared by the list leaf and the tree's list getter: tokens at
// any character of separators; `trimBlanks` trims spaces off each token.
QMX_Vector<QMX_String>* splitNarrow(const QMX_String& text, const char* separators,
                                    bool trimBlanks);

}  // namespace config
}  // namespace qmx
