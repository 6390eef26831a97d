/*
 * Stores, finds and merges the named children of a tree. Lookups and path building peel one
 * component at a time off a backslash-separated path with parseChildName and trimPath, then search
 * the children through findChild. Additions go through appendEntry and removals during a rollback
 * through removeEntry, which keep the child list and the optional name index in step. A merge
 * copies nodes from the source, then resolves the links, then looks for loops, and logs its
 * additions so that rollBack can remove them if a step fails.
 */
#include "config/Impl/ConfigTreeImpl.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "config/Impl/ConfigLeafImpl.h"
#include "config/Impl/ConfigSoftlinkImpl.h"
#include "config/Impl/ConfigWarningsImpl.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/Util/OSHelpers.h"

namespace qmx {
namespace config {

namespace {

QMX_String slice(const QMX_String& text, unsigned from, unsigned count) {
  if (count == 0) return QMX_String();
  return QMX_String(text.c_str() + from, static_cast<int>(count), true);
}

// Gives null for a null node or one of another kind, so the result can be passed straight to
// internalMergeTree, which rejects a null source.
const ConfigTreeImpl* asTreeImpl(const ConfigNode* node) {
  if (node == nullptr || node->getType() != treeNode) return nullptr;
  return static_cast<const ConfigTreeImpl*>(static_cast<const ConfigTree*>(node));
}

}  // namespace

ConfigTreeImpl::ConfigTreeImpl(const QMX_String& name) : _nodeName(name) {}

ConfigTreeImpl::~ConfigTreeImpl() {
  // The index holds plain pointers to the entries freed below, so it goes first.
  _index.reset();
  while (childrenPair* entry = _children.first()) {
    // Unlinked before it is freed, so that first() moves on to the next entry. Destroying a child
    // tree runs this destructor for its own children.
    _children.removeItem(entry);
    QMX_VERIFY(entry->node != nullptr);
    entry->node->destroy();
    delete entry;
  }
}

QMX_String ConfigTreeImpl::getTypeAsString() const { return QMX_String(nodeTypeWord(_type)); }

QMX_String ConfigTreeImpl::getFullName() const { return fullNameOf(_parent, _nodeName); }

// Returns the first component of the path, or an empty name when there is none. A leading
// backslash marks an absolute path and is accepted only by a tree without a parent: there \a\b
// gives a, while a tree that has a parent rejects it.
QMX_String ConfigTreeImpl::parseChildName(const QMX_String& path) const {
  int p = path.find("\\", 0);
  unsigned start = 0;
  if (p == 0) {
    if (_parent != nullptr) return QMX_String();
    start = 1;
  }
  const char* text = path.c_str();
  unsigned end = start;
  while (end < path.length() && text[end] != '\\') ++end;
  return slice(path, start, end - start);
}

// Returns what follows the first component and one backslash: \a\b with child name a is found at
// 1, continues at 2, skips the separator and yields b. It relies on childName coming from
// parseChildName for the same path, so that the first occurrence is the component itself.
QMX_String ConfigTreeImpl::trimPath(const QMX_String& path, const QMX_String& childName) const {
  int at = path.find(childName, 0);
  if (at < 0) return QMX_String();
  unsigned from = static_cast<unsigned>(at) + childName.length();
  if (from < path.length() && path.c_str()[from] == '\\') ++from;
  return slice(path, from, path.length() - from);
}

std::string ConfigTreeImpl::foldedName(const QMX_String& name) {
  // The folding of the case-insensitive comparison (strncasecmp) it stands for.
  std::string folded(name.c_str(), name.length());
  // The cast to unsigned char matters, since tolower is undefined for negative char values other
  // than EOF.
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

void ConfigTreeImpl::buildIndex() {
  _index.reset(new NameIndex);
  _index->reserve(static_cast<size_t>(_children.count()) * 2);
  // In list order, so that each name maps to its first entry.
  for (childrenPair* entry = _children.first(); entry != nullptr; entry = _children.next(entry)) {
    // emplace leaves an existing key alone, which is what keeps the first entry of a repeated
    // name.
    _index->emplace(foldedName(entry->name), entry);
  }
}

// Both branches must agree on which entry a name gives, the first in list order, because a tree
// switches from the list to the index as it grows. A change to the name comparison has to be made
// in foldedName too.
ConfigTreeImpl::childrenPair* ConfigTreeImpl::findChild(const QMX_String& name) const {
  if (_index != nullptr) {
    auto found = _index->find(foldedName(name));
    return found == _index->end() ? nullptr : found->second;
  }
  for (childrenPair* entry = _children.first(); entry != nullptr; entry = _children.next(entry)) {
    if (entry->name.length() == name.length() && entry->name.compareIgnoreCase(name) == 0) {
      return entry;
    }
  }
  return nullptr;
}

const ConfigNode* ConfigTreeImpl::getNode(const QMX_String& path) const {
  QMX_String name = parseChildName(path);
  if (name.empty()) return nullptr;
  QMX_String rest = trimPath(path, name);
  const childrenPair* entry = findChild(name);
  if (entry == nullptr) return nullptr;
  const ConfigNode* child = entry->node->getConfigNode();
  if (!rest.empty() && child->getType() == treeNode) {
    // The remainder has lost its separator, so the child reads it as a relative path.
    return static_cast<const ConfigTree*>(child)->getNode(rest);
  }
  if (child->getType() == softlinkNode) {
    // An unresolved link, or a chain of links that loops, leads nowhere.
    const ConfigTree* target = static_cast<const ConfigSoftlink*>(child)->getTarget();
    if (target == nullptr) return nullptr;
    // Each step hands on a shorter remainder, so a lookup that passes through links still ends,
    // even if a link leads back to a tree higher up. A path that ends at a link gives the link's
    // final tree, not the link.
    return rest.empty() ? target : target->getNode(rest);
  }
  return child;
}

const ConfigSoftlink* ConfigTreeImpl::getChildAsSoftlink(const QMX_String& path,
                                                         const ConfigSoftlink* defaultValue) const {
  const ConfigNode* node = getNode(path);
  if (node != nullptr && node->getType() == softlinkNode) {
    return static_cast<const ConfigSoftlink*>(node);
  }
  // No type warning here: the lookup gives the tree a link stands for, so a
  // link read as a link finds a tree.
  return defaultValue;
}

const ConfigTree* ConfigTreeImpl::getChildAsTree(const QMX_String& path,
                                                 const ConfigTree* defaultValue) const {
  const ConfigNode* node = getNode(path);
  if (node != nullptr && node->getType() == treeNode) return static_cast<const ConfigTree*>(node);
  warnOtherType(node, path, treeNode, std::string());
  return defaultValue;
}

int32_t ConfigTreeImpl::getChildAsLong(const QMX_String& path, int32_t defaultValue) const {
  const ConfigNode* node = getNode(path);
  if (node != nullptr && node->getType() == longNode) {
    // Numbers load 64 bits wide; one that does not fit the reader's 32 bits
    // is a bad value like one of another type: the default, and one warning.
    const int64_t value = static_cast<const ConfigLong*>(node)->getValue();
    // 2147483647 is returned as it is; 2147483648 no longer fits and gives the default.
    if (value >= INT32_MIN && value <= INT32_MAX) return static_cast<int32_t>(value);
    warnOutOfRange(node, path, value, defaultValue);
    return defaultValue;
  }
  warnOtherType(node, path, longNode, defaultWords(defaultValue));
  return defaultValue;
}

bool ConfigTreeImpl::getChildAsBool(const QMX_String& path, bool defaultValue) const {
  const ConfigNode* node = getNode(path);
  if (node != nullptr && node->getType() == boolNode) {
    return static_cast<const ConfigBool*>(node)->getValue();
  }
  warnOtherType(node, path, boolNode, defaultWords(defaultValue));
  return defaultValue;
}

QMX_String ConfigTreeImpl::getChildAsString(const QMX_String& path,
                                            const QMX_String& defaultValue) const {
  const ConfigNode* node = getNode(path);
  if (node != nullptr && node->getType() == stringNode) {
    return static_cast<const ConfigString*>(node)->getValue();
  }
  warnOtherType(node, path, stringNode, defaultWords(defaultValue));
  return defaultValue;
}

QMX_WString ConfigTreeImpl::getChildAsStringW(const QMX_String& path,
                                              const QMX_WString& defaultValue) const {
  const ConfigNode* node = getNode(path);
  if (node != nullptr && node->getType() == stringWNode) {
    return static_cast<const ConfigStringW*>(node)->getValue();
  }
  warnOtherType(node, path, stringWNode, std::string());
  return defaultValue;
}

const QMX_Vector<QMX_String>* ConfigTreeImpl::getChildAsStringList(const QMX_String& path,
                                                                   const QMX_String& defaultValue,
                                                                   const char* separators) const {
  const ConfigNode* node = getNode(path);
  if (node != nullptr && node->getType() == stringNode) {
    return splitNarrow(static_cast<const ConfigString*>(node)->getValue(), separators, true);
  }
  warnOtherType(node, path, stringNode, defaultWords(defaultValue));
  // An empty default means no list at all, so callers must be ready for null.
  if (defaultValue.empty()) return nullptr;
  return splitNarrow(defaultValue, separators, true);
}

// Builds a new list that the caller receives and has to free. It is null only when the node is
// absent or of another type and the default is empty; a wide string node always gives a list,
// possibly without elements.
const QMX_Vector<QMX_WString>* ConfigTreeImpl::getChildAsStringListW(
    const QMX_String& path, const QMX_WString& defaultValue, const wchar_t* separators) const {
  const ConfigNode* node = getNode(path);
  QMX_WString text;
  if (node != nullptr && node->getType() == stringWNode) {
    text = static_cast<const ConfigStringW*>(node)->getValue();
  } else {
    warnOtherType(node, path, stringWNode, std::string());
    if (defaultValue.empty()) return nullptr;
    text = defaultValue;
  }
  if (separators == nullptr) separators = L"";
  size_t length = text.length();
  std::unique_ptr<wchar_t[]> buffer(new wchar_t[length + 1]);
  // The tokenizer works on a writable copy, so the stored value stays intact; the extra element
  // carries the terminator.
  std::wmemcpy(buffer.get(), text.c_str(), length + 1);
  auto* result = new QMX_Vector<QMX_WString>(0);
  wchar_t* next = nullptr;
  for (wchar_t* token = support::QMX_WCSTOK(buffer.get(), separators, next); token != nullptr;
       token = support::QMX_WCSTOK(next, separators, next)) {
    QMX_WString element;
    element = token;
    result->push_back(element);
    // Stops here because the loop step would otherwise pass the null pointer to the tokenizer as
    // its text.
    if (next == nullptr) break;
  }
  return result;
}

// The caller ends the iterator with destroy(). It walks the live list and yields links as links,
// so the entry it stands on must not be removed meanwhile.
ConfigNodeIterator* ConfigTreeImpl::createIterator() const {
  return new ConfigNodeIteratorImpl(this);
}

// The result points into the given buffer, past its leading spaces, so it is not the pointer to
// free. Text made up of spaces ends as an empty string; tabs and other white space are kept.
char* ConfigTreeImpl::trim(char* text) const {
  if (text == nullptr || *text == '\0') return text;
  while (*text == ' ') ++text;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
  return text;
}

// Does not look for an existing entry of the name and does not set the node's parent; both are up
// to the callers.
ConfigTreeImpl::childrenPair* ConfigTreeImpl::appendEntry(const QMX_String& name,
                                                          ConfigNodeImpl* node) {
  auto* entry = new childrenPair;
  entry->name = name;
  entry->node = node;
  _children.appendItem(entry);
  if (_index != nullptr) {
    _index->emplace(foldedName(name), entry);  // an earlier entry of the name stays first
  } else if (_children.count() > kIndexAbove) {
    // Reached with the 17th child. That entry is already in the list, so buildIndex picks it up
    // with the others.
    buildIndex();
  }
  return entry;
}

// Only unlinks: the entry and its node stay alive for the caller to free. The index is kept even
// if the tree shrinks below the limit again.
void ConfigTreeImpl::removeEntry(childrenPair* entry) {
  _children.removeItem(entry);
  if (_index == nullptr) return;
  auto found = _index->find(foldedName(entry->name));
  // A repeated name that is not the indexed one needs no index change.
  if (found == _index->end() || found->second != entry) return;
  _index->erase(found);
  // A later entry of the same name, if any, is now the first.
  for (childrenPair* other = _children.first(); other != nullptr; other = _children.next(other)) {
    if (other->name.length() == entry->name.length() &&
        other->name.compareIgnoreCase(entry->name) == 0) {
      _index->emplace(foldedName(other->name), other);
      break;
    }
  }
}

ConfigTreeImpl* ConfigTreeImpl::addNewTreeChild(const QMX_String& name) {
  return addTreeChild(name, new ConfigTreeImpl(name));
}

// The entry's name and the tree's own name are stored separately, so callers pass a tree that
// already bears this name.
ConfigTreeImpl* ConfigTreeImpl::addTreeChild(const QMX_String& name, ConfigTreeImpl* tree) {
  if (tree == nullptr) return nullptr;
  tree->setParent(this);
  appendEntry(name, tree);
  return tree;
}

void ConfigTreeImpl::addLeafChild(const QMX_String& name, ConfigNodeImpl* node) {
  if (node == nullptr) return;
  setNodeParent(node, this);
  appendEntry(name, node);
}

// On an empty root, a\b\c creates the trees a and b and puts the leaf c into b.
bool ConfigTreeImpl::appendChildNode(const QMX_String& path, const ConfigNodeImpl* node) {
  // Iterative, so a path of many levels cannot deepen the stack.
  ConfigTreeImpl* at = this;
  QMX_String rest = path;
  for (;;) {
    QMX_String name = at->parseChildName(rest);
    if (name.empty()) return false;
    QMX_String next = at->trimPath(rest, name);
    childrenPair* entry = at->findChild(name);
    if (entry != nullptr) {
      // A link on the way is refused here, not followed as getNode would.
      if (entry->node->getConfigNode()->getType() != treeNode) return false;
      // If this was the last component, the remainder is empty, the next round parses no name and
      // the call returns false: an existing tree is not replaced.
      at = static_cast<ConfigTreeImpl*>(entry->node);
    } else if (next.empty()) {
      at->addLeafChild(name, const_cast<ConfigNodeImpl*>(node));
      return true;
    } else {
      at = at->addNewTreeChild(name);
    }
    rest = next;
  }
}

// Walks the path as appendChildNode does, but since the tree is taken in every case, each failing
// exit must destroy it before returning. A null tree is refused up front.
bool ConfigTreeImpl::appendChildTree(const QMX_String& path, ConfigTreeImpl* tree) {
  if (tree == nullptr) return false;
  ConfigTreeImpl* at = this;
  QMX_String rest = path;
  for (;;) {
    if (rest.empty()) {
      tree->destroy();
      return false;
    }
    QMX_String name = at->parseChildName(rest);
    if (name.empty()) {
      tree->destroy();
      return false;
    }
    QMX_String next = at->trimPath(rest, name);
    childrenPair* entry = at->findChild(name);
    if (entry != nullptr) {
      if (entry->node->getConfigNode()->getType() != treeNode || next.empty()) {
        tree->destroy();
        return false;
      }
      at = static_cast<ConfigTreeImpl*>(entry->node);
    } else if (next.empty()) {
      // The tree takes the last path component as its name, so that its own name matches the entry
      // it is found under.
      tree->setName(name);
      at->addTreeChild(name, tree);
      return true;
    } else {
      at = at->addNewTreeChild(name);
    }
    rest = next;
  }
}

// Copies the subtree recursively in list order; large copies get their own index through
// appendEntry. The result has no parent and no namespace of its own, and its links are unresolved,
// so the caller must place it and set those before verifying.
ConfigNodeImpl* ConfigTreeImpl::clone() const {
  auto* copy = new ConfigTreeImpl(_nodeName);
  for (const childrenPair* entry = _children.first(); entry != nullptr;
       entry = _children.next(entry)) {
    const ConfigNode* child = entry->node->getConfigNode();
    ConfigNodeImpl* childCopy = entry->node->clone();
    QMX_VERIFY_MSG(childCopy != nullptr, "Clone ConfigTree failed");
    if (child->getType() == treeNode) {
      copy->addTreeChild(child->getNodename(), static_cast<ConfigTreeImpl*>(childCopy));
    } else {
      copy->addLeafChild(child->getNodename(), childCopy);
    }
  }
  return copy;
}

void ConfigTreeImpl::setNamespace(const QMX_String& ns) {
  _namespace = ns;
  for (childrenPair* entry = _children.first(); entry != nullptr; entry = _children.next(entry)) {
    entry->node->setNamespace(ns);
    // A link that names no target namespace points into the one it is placed in; an explicit one
    // is kept.
    if (entry->node->getConfigNode()->getType() == softlinkNode) {
      auto* link = static_cast<ConfigSoftlinkImpl*>(entry->node);
      if (link->getTargetNamespace().empty()) link->setTargetNamespace(ns);
    }
  }
}

bool ConfigTreeImpl::internalMergeTree(const QMX_String& ns, const ConfigTreeImpl* source) {
  return internalMergeTree(ns, source, nullptr);
}

// Adds copies, never the source's own nodes, so the source stays unchanged and can be freed
// afterwards. A clash of kinds, such as a leaf against a tree, is no failure: the existing node
// stays and the merge goes on.
bool ConfigTreeImpl::internalMergeTree(const QMX_String& ns, const ConfigTreeImpl* source,
                                       UndoLog* undo) {
  if (ns.empty() || source == nullptr) return false;
  for (const childrenPair* entry = source->_children.first(); entry != nullptr;
       entry = source->_children.next(entry)) {
    const ConfigNode* c = entry->node->getConfigNode();
    // getNode looks through a resolved link, so a source tree of that name is merged into the tree
    // the link stands for.
    const ConfigNode* existing = getNode(c->getNodename());
    if (existing != nullptr) {
      if (existing->getType() == treeNode && c->getType() == treeNode) {
        auto* target = const_cast<ConfigTreeImpl*>(asTreeImpl(existing));
        if (!target->internalMergeTree(ns, asTreeImpl(c), undo)) return false;
      }
      continue;
    }
    ConfigNodeImpl* copy = entry->node->clone();
    QMX_VERIFY_MSG(copy != nullptr, "Clone ConfigTree failed");
    copy->setNamespace(ns);
    if (c->getType() == softlinkNode) {
      auto* link = static_cast<ConfigSoftlinkImpl*>(copy);
      // Needed for a link directly below source, as its own setNamespace leaves the target
      // namespace alone; links deeper in a copied tree were handled by the tree's setNamespace.
      if (link->getTargetNamespace().empty()) link->setTargetNamespace(ns);
    }
    setNodeParent(copy, this);
    childrenPair* added = appendEntry(c->getNodename(), copy);
    // A copied subtree needs just this one record, since destroying its top node frees everything
    // below it. The parent is logged because nested merges add to different trees.
    if (undo != nullptr) undo->emplace_back(this, added);
  }
  return true;
}

void ConfigTreeImpl::rollBack(UndoLog& undo) {
  // Newest first: every addition sits at the end of its parent's list.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    // Must come before the entry is freed, because the index is searched by the entry's name.
    it->first->removeEntry(it->second);
    it->second->node->destroy();
    delete it->second;
  }
  undo.clear();
}

bool ConfigTreeImpl::mergeTreeWithVerfiy(const QMX_String& ns, const ConfigTreeImpl* source) {
  if (ns.empty() || source == nullptr) return false;
  // findChild sees the entry itself, so a link named like the namespace is refused instead of
  // followed.
  childrenPair* entry = findChild(ns);
  if (entry != nullptr) {
    if (entry->node->getConfigNode()->getType() != treeNode) return false;
    auto* space = static_cast<ConfigTreeImpl*>(entry->node);
    UndoLog undo;
    try {
      // The order matters: links can point to any node just added, so all additions come first,
      // and the loop check considers only links that verifySoftlink has marked.
      if (space->internalMergeTree(ns, source, &undo) && space->verifySoftlink() &&
          !space->hasRecursiveSL()) {
        return true;
      }
    } catch (...) {
      rollBack(undo);
      throw;
    }
    rollBack(undo);
    return false;
  }

  ConfigNodeImpl* copy = source->clone();
  QMX_VERIFY_MSG(copy != nullptr, "Clone ConfigTree failed");
  auto* space = static_cast<ConfigTreeImpl*>(copy);
  space->setName(ns);
  space->setNamespace(ns);
  // Linked under the root before verification, because resolving a link climbs through the parents
  // to the root and looks its namespace up there.
  space->setParent(this);
  childrenPair* added = appendEntry(ns, space);
  // The new namespace is a single addition, so undoing it frees the whole copy.
  UndoLog undo{{this, added}};
  try {
    if (space->verifySoftlink() && !space->hasRecursiveSL()) return true;
  } catch (...) {
    rollBack(undo);
    throw;
  }
  rollBack(undo);
  return false;
}

// Const for the tree only: the links below it receive their target and verified mark. A failure
// leaves the links resolved so far as they are.
bool ConfigTreeImpl::verifySoftlink() const {
  for (const childrenPair* entry = _children.first(); entry != nullptr;
       entry = _children.next(entry)) {
    ConfigDatabaseNodeTypes type = entry->node->getConfigNode()->getType();
    if (type == treeNode) {
      if (!static_cast<const ConfigTreeImpl*>(entry->node)->verifySoftlink()) return false;
    } else if (type == softlinkNode) {
      auto* link = static_cast<ConfigSoftlinkImpl*>(entry->node);
      // Links settled by an earlier merge keep their target and are not searched for again.
      if (link->getVerified()) continue;
      if (!link->canResolveSoftlink()) return false;
      link->setVerified();
    }
  }
  return true;
}

// Runs as a separate pass after verifySoftlink, since a loop may be closed by the link resolved
// last: A can be tied to B while B has no target yet, and only B's resolution back to A completes
// the circle.
bool ConfigTreeImpl::hasRecursiveSL() const {
  for (const childrenPair* entry = _children.first(); entry != nullptr;
       entry = _children.next(entry)) {
    ConfigDatabaseNodeTypes type = entry->node->getConfigNode()->getType();
    if (type == treeNode) {
      if (static_cast<const ConfigTreeImpl*>(entry->node)->hasRecursiveSL()) return true;
    } else if (type == softlinkNode) {
      auto* link = static_cast<const ConfigSoftlinkImpl*>(entry->node);
      if (link->getVerified() && link->isRecursiveLink()) return true;
    }
  }
  return false;
}

}  // namespace config
}  // namespace qmx
