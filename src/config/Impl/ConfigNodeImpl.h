// The internal face of every node implementation: how a tree copies,
// re-namespaces and destroys its children.
#pragma once

#include <atomic>

#include "config/ConfigNode.h"

namespace qmx {
namespace config {

class ConfigNodeImpl {
 public:
  // Deletes the node (and a tree's whole subtree).
  virtual void destroy() = 0;
  // A new deep copy owned by the caller: same names and values, empty
  // namespace, no parent, softlinks unresolved.
  virtual ConfigNodeImpl* clone() const = 0;
  virtual void setNamespace(const QMX_String& ns) = 0;
  virtual ConfigNode* getConfigNode() = 0;
  virtual ~ConfigNodeImpl() = default;

  const ConfigNode* getConfigNode() const {
    return const_cast<ConfigNodeImpl*>(this)->getConfigNode();
  }

  // True the first time only: a key read in another type than it holds is
  // warned about once for this node, however often it is read. A copy
  // starts afresh.
  bool claimTypeWarning() const { return !_typeWarned.exchange(true, std::memory_order_relaxed); }

 private:
  mutable std::atomic<bool> _typeWarned{false};
};

// The parent of a leaf is set once, by the tree that adds it; a tree takes a
// new parent at any time. Chooses the class by the node's kind.
void setNodeParent(ConfigNodeImpl* node, const ConfigTree* parent);

}  // namespace config
}  // namespace qmx
