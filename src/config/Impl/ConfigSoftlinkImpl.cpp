/*
 * Resolves links in two stages. canResolveSoftlink climbs from the link's parent to the root, lets
 * getPhysicalNode look for the named node at the parent's position inside the target namespace,
 * and stores what it finds, which may be another link. After that, getTarget and isRecursiveLink
 * just follow the stored pointers, so their answers are final once the other links of the chain
 * are resolved as well. Parent, namespace and both target names must therefore be set before a
 * link is resolved.
 */
#include "config/Impl/ConfigSoftlinkImpl.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "common/Exception/InvalidUsageException.h"
#include "config/Impl/ConfigLeafImpl.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace config {

using common::GeneralExceptionStatus;
using common::throwUsageErrorf;

namespace {

// Casts down by way of ConfigSoftlink without a check, so the caller must already know that the
// node is a softlink.
const ConfigSoftlinkImpl* asLink(const ConfigNode* node) {
  return static_cast<const ConfigSoftlinkImpl*>(static_cast<const ConfigSoftlink*>(node));
}

}  // namespace

QMX_String ConfigSoftlinkImpl::getTypeAsString() const { return QMX_String(nodeTypeWord(_type)); }

QMX_String ConfigSoftlinkImpl::getFullName() const { return fullNameOf(_parent, _nodeName); }

void ConfigSoftlinkImpl::setTargetNodename(const QMX_String& name) {
  if (!name.empty()) _targetNodename = name;
}

void ConfigSoftlinkImpl::setTargetNamespace(const QMX_String& ns) {
  if (!ns.empty()) _targetNamespace = ns;
}

// Copies the names only. The copy starts without namespace, parent, target or verified mark: a
// copied target would still point into the source tree, so the link has to be resolved anew where
// it is placed.
ConfigNodeImpl* ConfigSoftlinkImpl::clone() const {
  auto* copy = new ConfigSoftlinkImpl(_nodeName);
  copy->_targetNodename = _targetNodename;
  copy->_targetNamespace = _targetNamespace;
  return copy;
}

const ConfigTree* ConfigSoftlinkImpl::getTarget() const {
  // Follows the chain with a second cursor at twice the speed: when the two
  // meet, the chain loops and no tree is ever reached.
  const ConfigSoftlinkImpl* slow = this;
  const ConfigSoftlinkImpl* fast = this;
  for (;;) {
    for (int step = 0; step < 2; ++step) {
      if (fast->_target == nullptr) return nullptr;
      if (fast->_targetType == treeNode) return static_cast<const ConfigTree*>(fast->_target);
      fast = asLink(fast->_target);
    }
    // The fast cursor has already passed this link, so its target is set and is a link. With A to
    // B and B to A, fast is back on A after each round while slow goes to B, then to A, where they
    // meet.
    slow = asLink(slow->_target);
    if (slow == fast) return nullptr;
  }
}

bool ConfigSoftlinkImpl::isRecursiveLink() const {
  if (_target == nullptr || _targetType == treeNode) return false;
  const QMX_String ownName = getFullName();
  std::unordered_set<const ConfigSoftlinkImpl*> seen;
  const ConfigSoftlinkImpl* n = asLink(_target);
  for (;;) {
    if (n == this) return true;
    QMX_String name = n->getFullName();
    // Comparing full names also catches a different object that carries this link's path in
    // whatever letter case.
    if (name.length() == ownName.length() && name.compareIgnoreCase(ownName) == 0) return true;
    // A chain that meets a link twice loops without passing through this one.
    if (!seen.insert(n).second) return true;
    if (n->_target == nullptr || n->_targetType == treeNode) return false;
    QMX_VERIFY_MSG(n->_targetType == softlinkNode, "ConfigNode should be Softlink type");
    n = asLink(n->_target);
  }
}

ConfigNode* ConfigSoftlinkImpl::getPhysicalNode(const ConfigTree* root,
                                                const QMX_String& parentFullName) const {
  QMX_String searchPath;
  if (_targetNamespace.length() == _namespace.length() &&
      _targetNamespace.compareIgnoreCase(_namespace) == 0) {
    searchPath = parentFullName;
  } else {
    // With parent \ns1\app and target namespace ns2 the search path becomes \ns2\app; a parent
    // \ns1 gives just \ns2.
    searchPath = "\\";
    searchPath.append(_targetNamespace);
    // The part of the parent's path below its namespace component.
    const char* text = parentFullName.c_str();
    if (*text == '\\') ++text;
    const char* below = std::strchr(text, '\\');
    if (below != nullptr && below[1] != '\0') {
      searchPath.append("\\");
      searchPath.append(below + 1);
    }
  }
  const ConfigNode* found = root->getNode(searchPath);
  if (found == nullptr || found->getType() != treeNode) return nullptr;
  const ConfigTree* parent = static_cast<const ConfigTree*>(found);
  // Walks the children instead of calling getNode, which would hand back the tree behind a link;
  // here the link itself is wanted. The first match in list order wins.
  ConfigNodeIterator* it = parent->createIterator();
  const ConfigNode* match = nullptr;
  for (it->start(); !it->off(); it->forth()) {
    const ConfigNode* child = it->value();
    const QMX_String& name = child->getNodename();
    if (name.length() == _targetNodename.length() && name.compareIgnoreCase(_targetNodename) == 0) {
      match = child;
      break;
    }
  }
  it->destroy();
  return const_cast<ConfigNode*>(match);
}

bool ConfigSoftlinkImpl::canResolveSoftlink() {
  if (_targetNodename.empty() || _targetNamespace.empty()) return false;
  if (_parent == nullptr) return false;
  const ConfigTree* root = _parent;
  while (!root->getNodename().empty()) {
    root = root->getParent();
    if (root == nullptr)
      throwUsageErrorf(GeneralExceptionStatus::StateNotAllowedNow,
                       "ConfigNode does not have parent node: %s", _nodeName.c_str());
  }
  const ConfigNode* space = root->getNode(_targetNamespace);
  if (space == nullptr || space->getType() != treeNode) return false;
  ConfigNode* node = getPhysicalNode(root, _parent->getFullName());
  if (node == nullptr) {
    throwUsageErrorf(GeneralExceptionStatus::StateNotAllowedNow,
                     "Can not resolve the softlink, no such named target node exists: %s",
                     _nodeName.c_str());
  }
  // A link is accepted as target even while it is unresolved or is this very link; such loops show
  // up in isRecursiveLink afterwards. A leaf gives false and leaves _target as it was.
  if (node->getType() == softlinkNode || node->getType() == treeNode) {
    _target = node;
    _targetType = node->getType();
    return true;
  }
  return false;
}

}  // namespace config
}  // namespace qmx
