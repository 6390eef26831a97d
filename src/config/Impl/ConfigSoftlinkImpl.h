// A softlink node: names its target by node name and namespace, and is
// resolved to a sibling tree (or a sibling link) when a merge verifies it.
// Chains of links are followed with cycle detection: a chain that loops never
// hangs a lookup; it yields no target and counts as recursive.
#pragma once

#include "config/ConfigSoftlink.h"
#include "config/Impl/ConfigNodeImpl.h"

namespace qmx {
namespace config {

class ConfigSoftlinkImpl : public ConfigSoftlink, public ConfigNodeImpl {
 public:
  explicit ConfigSoftlinkImpl(const QMX_String& name) : _nodeName(name) {}

  ConfigDatabaseNodeTypes getType() const override { return _type; }
  QMX_String getTypeAsString() const override;
  const QMX_String& getNodename() const override { return _nodeName; }
  QMX_String getFullName() const override;
  const QMX_String& getNamespace() const override { return _namespace; }
  const ConfigTree* getParent() const override { return _parent; }

  const ConfigTree* getTarget() const override;
  const QMX_String& getTargetNodename() const override { return _targetNodename; }
  const QMX_String& getTargetNamespace() const override { return _targetNamespace; }

  ConfigNode* getConfigNode() override { return this; }
  ConfigNodeImpl* clone() const override;
  void destroy() override { delete this; }
  void setNamespace(const QMX_String& ns) override { _namespace = ns; }

  // An empty argument changes nothing.
  void setTargetNodename(const QMX_String& name);
  void setTargetNamespace(const QMX_String& ns);
  bool getVerified() const { return _verified; }
  void setVerified() { _verified = true; }
  void setParent(const ConfigTree* parent) {
    if (_parent == nullptr) _parent = parent;
  }
  // Finds and stores the target. False when a name is missing, the link has
  // no parent, the target namespace is missing or not a tree, or the target
  // is a leaf. Throws InvalidUsageException when the target does not exist in
  // the target namespace, or when no ancestor is a root.
  bool canResolveSoftlink();
  ConfigNode* getPhysicalNode(const ConfigTree* root, const QMX_String& parentFullName) const;
  // True when the chain of targets comes back to this link or runs into a
  // loop anywhere.
  bool isRecursiveLink() const;

  // The stored target (a tree or a link) and its kind; null while unresolved.
  const ConfigNode* getTargetNode() const { return _target; }

 private:
  bool _verified = false;
  QMX_String _targetNodename;
  QMX_String _targetNamespace;
  ConfigDatabaseNodeTypes _type = softlinkNode;
  const ConfigNode* _target = nullptr;
  ConfigDatabaseNodeTypes _targetType = treeNode;
  QMX_String _nodeName;
  QMX_String _namespace;
  const ConfigTree* _parent = nullptr;
};

}  // namespace config
}  // namespace qmx
