// A configuration node that stands for another tree: its target is named by
// one node name and a namespace and is found when the link is merged into a
// configuration database.
#pragma once

#include "config/ConfigNode.h"

namespace qmx {
namespace config {

class ConfigSoftlink : public ConfigNode {
 public:
  // The tree at the end of the chain of links, or null while the link is
  // unresolved or when the chain never reaches a tree.
  virtual const ConfigTree* getTarget() const = 0;
  virtual const QMX_String& getTargetNodename() const = 0;
  virtual const QMX_String& getTargetNamespace() const = 0;
};

}  // namespace config
}  // namespace qmx
