// Components: long-lived objects configured by name.
//
// A component carries its ComponentName (its identity and the key of its
// node in the configuration tree) and a borrowed pointer to the configuration
// tree of its instance, which belongs to the configuration database and
// outlives the component. A component with no configuration holds null and
// uses its built-in defaults.
//
// An active component has a run phase of its own (as a rule a thread) that can
// be shut down and waited for; a passive component is only initialised.
// Creators call init() and, for an active component, waitForInitialized()
// before handing it out. The bases take no lock; implementers guard their own
// state.
#pragma once

#include "common/Component/ComponentName.h"
#include "common/QMX_String.h"
#include "foundation/Support/OS/ReferenceCounted.h"

namespace qmx {
namespace config {
class ConfigDatabase;
class ConfigTree;
}  // namespace config

namespace common {

class Component : public support::ReferenceCounted {
 public:
  Component(const ComponentName& name, const config::ConfigTree* tree)
      : componentName_(name), configTree_(tree) {}
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;
  ~Component() override;

  // Brings the component into service; true when it is in service (also when
  // it already was).
  virtual bool init() = 0;
  // True once init() has succeeded.
  virtual bool isInitialized() const = 0;

  const ComponentName& getComponentName() const { return componentName_; }
  // Null when the instance has no configuration.
  const config::ConfigTree* getConfigTree() const { return configTree_; }

  // The configuration tree of instance `name` of the kind kept under
  // `configRelPath`: the node \namespace\configRelPath\name (softlinks
  // followed), else the kind's default node \namespace\configRelPath\Default,
  // else null. Takes no lock: the tree is not changed once merged.
  static const config::ConfigTree* getInstanceConfigTree(const ComponentName& name,
                                                         const config::ConfigDatabase& database,
                                                         const QMX_String& configRelPath);
  // The name under which instance `name` with the tree `tree` (as found by
  // getInstanceConfigTree) is created and shared. An instance with a node of
  // its own keeps its name. One reached through a softlink or the default node
  // shares the tree's instance, unless that tree sets
  // "SoftLinkInstanceSharing" to false.
  static ComponentName getSharedComponentName(const ComponentName& name,
                                              const config::ConfigTree& tree);

 private:
  ComponentName componentName_;
  const config::ConfigTree* configTree_;
};

class ActiveComponent : public Component {
 public:
  ActiveComponent(const ComponentName& name, const config::ConfigTree* tree)
      : Component(name, tree) {}
  ~ActiveComponent() override;

  // Ends the run phase; a thread-owning component asks its thread to stop and
  // joins it when it was started.
  virtual void shutdown(long timeout) = 0;
  // Waits up to `timeout` milliseconds (-1: no limit) for the run phase to
  // report that it is initialised.
  virtual bool waitForInitialized(long timeout) = 0;
};

class PassiveComponent : public Component {
 public:
  PassiveComponent(const ComponentName& name, const config::ConfigTree* tree)
      : Component(name, tree) {}
  ~PassiveComponent() override;
};

}  // namespace common
}  // namespace qmx
