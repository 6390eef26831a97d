#include "config/Impl/ConfigLeafImpl.h"

#include <cstring>
#include <memory>

#include "config/Impl/ConfigSoftlinkImpl.h"
#include "config/Impl/ConfigTreeImpl.h"
#include "foundation/Support/Util/OSHelpers.h"

namespace qmx {
namespace config {

const char* nodeTypeWord(ConfigDatabaseNodeTypes type) {
  switch (type) {
    case treeNode:
      return "tree";
    case longNode:
      return "long";
    case boolNode:
      return "bool";
    case stringNode:
      return "string";
    case stringWNode:
      return "wide string";
    case stringListNode:
      return "string list";
    case stringListWNode:
      return "wide string list";
    case softlinkNode:
      return "softlink";
  }
  return "";
}

QMX_String fullNameOf(const ConfigTree* parent, const QMX_String& nodeName) {
  if (parent == nullptr) return nodeName;
  QMX_String full = parent->getFullName();
  full.append("\\");
  full.append(nodeName);
  return full;
}

void setNodeParent(ConfigNodeImpl* node, const ConfigTree* parent) {
  if (node == nullptr) return;
  switch (node->getConfigNode()->getType()) {
    case treeNode:
      static_cast<ConfigTreeImpl*>(node)->setParent(parent);
      break;
    case longNode:
      static_cast<ConfigLongImpl*>(node)->setParent(parent);
      break;
    case boolNode:
      static_cast<ConfigBoolImpl*>(node)->setParent(parent);
      break;
    case stringNode:
      static_cast<ConfigStringImpl*>(node)->setParent(parent);
      break;
    case stringWNode:
      static_cast<ConfigStringWImpl*>(node)->setParent(parent);
      break;
    case stringListNode:
      static_cast<ConfigStringListImpl*>(node)->setParent(parent);
      break;
    case stringListWNode:
      static_cast<ConfigStringListWImpl*>(node)->setParent(parent);
      break;
    case softlinkNode:
      static_cast<ConfigSoftlinkImpl*>(node)->setParent(parent);
      break;
  }
}

QMX_Vector<QMX_String>* splitNarrow(const QMX_String& text, const char* separators,
                                    bool trimBlanks) {
  if (separators == nullptr) separators = "";
  // The text counts up to its first NUL.
  const char* source = text.c_str();
  size_t length = std::strlen(source);
  std::unique_ptr<char[]> buffer(new char[length + 1]);
  std::memcpy(buffer.get(), source, length + 1);

  auto* result = new QMX_Vector<QMX_String>(0);
  char* next = nullptr;
  for (char* token = support::QMX_STRTOK(buffer.get(), separators, next); token != nullptr;
       token = support::QMX_STRTOK(next, separators, next)) {
    if (trimBlanks) {
      while (*token == ' ') ++token;
      size_t n = std::strlen(token);
      while (n > 0 && token[n - 1] == ' ') token[--n] = '\0';
    }
    result->push_back(QMX_String(token));
    if (next == nullptr) break;
  }
  return result;
}

QMX_Vector<QMX_String>* ConfigStringListImpl::getValue(const char* separators) const {
  return splitNarrow(_value, separators, false);
}

namespace {
QMX_WString wideSlice(const QMX_WString& text, unsigned from, unsigned count) {
  QMX_WString part;
  if (count > 0) part.set(text.c_str() + from, count, true);
  return part;
}
}  // namespace

QMX_Vector<QMX_WString>* ConfigStringListWImpl::getValue(const wchar_t* separator) const {
  auto* result = new QMX_Vector<QMX_WString>(0);
  QMX_WString whole(_value);
  const unsigned n = whole.length();
  int p = whole.find(separator, 0);
  if (p < 0) {
    result->push_back(whole);
    return result;
  }
  unsigned c = 0;
  while (p >= 0) {
    unsigned at = static_cast<unsigned>(p);
    if (at > c) result->push_back(wideSlice(whole, c, at - c));
    c = at + 1;
    p = c < n ? whole.find(separator, c) : -1;
  }
  if (c < n) result->push_back(wideSlice(whole, c, n - c));
  return result;
}

}  // namespace config
}  // namespace qmx
