// The interior node of a configuration tree: an ordered list of named
// children that it owns, path lookups, building by path, deep copies and the
// verified merge of a staging tree into a database namespace.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/ConfigNode.h"
#include "config/Impl/ConfigNodeImpl.h"
#include "foundation/Util/Struct/KVTSLinkList.h"

namespace qmx {
namespace config {

class ConfigTreeImpl : public ConfigTree, public ConfigNodeImpl {
 public:
  struct childrenPair : KVTSLink0 {
    QMX_String name;
    ConfigNodeImpl* node = nullptr;
  };

  explicit ConfigTreeImpl(const QMX_String& name);
  ~ConfigTreeImpl() override;
  ConfigTreeImpl(const ConfigTreeImpl&) = delete;
  ConfigTreeImpl& operator=(const ConfigTreeImpl&) = delete;

  // ConfigNode
  ConfigDatabaseNodeTypes getType() const override { return treeNode; }
  QMX_String getTypeAsString() const override;
  const QMX_String& getNodename() const override { return _nodeName; }
  QMX_String getFullName() const override;
  const QMX_String& getNamespace() const override { return _namespace; }
  const ConfigTree* getParent() const override { return _parent; }

  // ConfigTree
  const ConfigNode* getNode(const QMX_String& path) const override;
  const ConfigSoftlink* getChildAsSoftlink(const QMX_String& path,
                                           const ConfigSoftlink* defaultValue) const override;
  const ConfigTree* getChildAsTree(const QMX_String& path,
                                   const ConfigTree* defaultValue) const override;
  int32_t getChildAsLong(const QMX_String& path, int32_t defaultValue) const override;
  bool getChildAsBool(const QMX_String& path, bool defaultValue) const override;
  QMX_String getChildAsString(const QMX_String& path,
                              const QMX_String& defaultValue) const override;
  QMX_WString getChildAsStringW(const QMX_String& path,
                                const QMX_WString& defaultValue) const override;
  const QMX_Vector<QMX_String>* getChildAsStringList(const QMX_String& path,
                                                     const QMX_String& defaultValue,
                                                     const char* separators) const override;
  const QMX_Vector<QMX_WString>* getChildAsStringListW(const QMX_String& path,
                                                       const QMX_WString& defaultValue,
                                                       const wchar_t* separators) const override;
  ConfigNodeIterator* createIterator() const override;

  // ConfigNodeImpl
  ConfigNode* getConfigNode() override { return this; }
  void destroy() override { delete this; }
  ConfigNodeImpl* clone() const override;
  void setNamespace(const QMX_String& ns) override;

  // Adds a leaf at path, creating missing trees on the way. On true the tree
  // owns the node; on false (a name on the way or at the end is taken, or the
  // path does not parse) the caller keeps it.
  bool appendChildNode(const QMX_String& path, const ConfigNodeImpl* node);
  // Grafts a tree at path. The tree is taken in every case: linked in on true,
  // destroyed on false.
  bool appendChildTree(const QMX_String& path, ConfigTreeImpl* tree);
  ConfigTreeImpl* addNewTreeChild(const QMX_String& name);
  ConfigTreeImpl* addTreeChild(const QMX_String& name, ConfigTreeImpl* tree);
  void addLeafChild(const QMX_String& name, ConfigNodeImpl* node);
  // First entry whose name equals name without regard to case, or null.
  childrenPair* findChild(const QMX_String& name) const;
  const childrenPair* firstChild() const { return _children.first(); }
  const childrenPair* nextChild(const childrenPair* entry) const { return _children.next(entry); }
  int32_t childCount() const { return _children.count(); }

  QMX_String parseChildName(const QMX_String& path) const;
  QMX_String trimPath(const QMX_String& path, const QMX_String& childName) const;

  // Merges source under the namespace child ns of this root. Adds what the
  // namespace lacks and never overwrites. When the result is false, or when a
  // softlink resolution error is thrown, everything the merge added is
  // removed again: the tree is exactly as before and every node that existed
  // before keeps its address.
  bool mergeTreeWithVerfiy(const QMX_String& ns, const ConfigTreeImpl* source);
  // Adds source's nodes that this tree lacks (no verification, no undo).
  bool internalMergeTree(const QMX_String& ns, const ConfigTreeImpl* source);
  // Resolves every unverified softlink below; false at the first that cannot
  // be resolved. May throw the resolution errors of ConfigSoftlinkImpl.
  bool verifySoftlink() const;
  // True when a verified softlink below belongs to a chain that loops.
  bool hasRecursiveSL() const;

  void setName(const QMX_String& name) { _nodeName = name; }
  void setParent(const ConfigTree* parent) {
    if (parent != nullptr) _parent = parent;
  }
  // Skips leading spaces and cuts trailing ones in place.
  char* trim(char* text) const;

 private:
  // What a merge added, so that a failed merge can take it out again.
  using UndoLog = std::vector<std::pair<ConfigTreeImpl*, childrenPair*>>;
  bool internalMergeTree(const QMX_String& ns, const ConfigTreeImpl* source, UndoLog* undo);
  static void rollBack(UndoLog& undo);
  childrenPair* appendEntry(const QMX_String& name, ConfigNodeImpl* node);
  // Takes an entry off the list (and the name index).
  void removeEntry(childrenPair* entry);

  // Names folded to one letter case, for the index.
  static std::string foldedName(const QMX_String& name);
  // Case-folded child name -> the first entry of that name, kept once a tree
  // has more than kIndexAbove children: loading and merging look every name
  // up before adding it, which a list alone makes quadratic in the number of
  // children. Smaller trees, the great majority, stay a plain list.
  using NameIndex = std::unordered_map<std::string, childrenPair*>;
  static constexpr int32_t kIndexAbove = 16;
  void buildIndex();

  QMX_String _nodeName;
  QMX_String _namespace;
  ConfigDatabaseNodeTypes _type = treeNode;
  KVTSLinkList<childrenPair, KVTSLink0> _children;
  const ConfigTree* _parent = nullptr;
  std::unique_ptr<NameIndex> _index;  // null until the tree is large
};

class ConfigNodeIteratorImpl : public ConfigNodeIterator {
 public:
  explicit ConfigNodeIteratorImpl(const ConfigTreeImpl* tree) : _tree(tree) {}
  void start() override { _cursor = _tree->firstChild(); }
  void forth() override {
    if (_cursor != nullptr) _cursor = _tree->nextChild(_cursor);
  }
  bool off() const override { return _cursor == nullptr; }
  int32_t getCount() const override { return _tree->childCount(); }
  const ConfigNode* value() const override {
    return _cursor == nullptr ? nullptr : _cursor->node->getConfigNode();
  }
  void destroy() override { delete this; }

 private:
  const ConfigTreeImpl* _tree;
  const ConfigTreeImpl::childrenPair* _cursor = nullptr;
};

}  // namespace config
}  // namespace qmx
