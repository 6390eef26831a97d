// Finding a component instance's configuration and the name it is shared
// under. Lookups follow softlinks (an instance node may link to another
// instance's tree) and ignore letter case; component names compare exactly.
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "events/Component/Component.h"

namespace qmx {
namespace common {

namespace {
const char kSharingKey[] = "SoftLinkInstanceSharing";
}  // namespace

const config::ConfigTree* Component::getInstanceConfigTree(const ComponentName& name,
                                                           const config::ConfigDatabase& database,
                                                           const QMX_String& configRelPath) {
  const config::ConfigTree* root = database.getConfigTree();
  if (root == nullptr) return nullptr;
  const config::ConfigTree* tree = root->getChildAsTree(name.createConfigPath(configRelPath), nullptr);
  if (tree == nullptr) {
    tree = root->getChildAsTree(name.createDefaultConfigPath(configRelPath), nullptr);
  }
  return tree;
}

ComponentName Component::getSharedComponentName(const ComponentName& name,
                                                 const config::ConfigTree& tree) {
  ComponentName treeName;
  treeName.setFromConfigPath(tree.getFullName());
  if (treeName == name) return name;
  return tree.getChildAsBool(kSharingKey, true) ? treeName : name;
}

}  // namespace common
}  // namespace qmx
