// Finding the one shared instance of a configured adapter connection. Each
// connection type keeps its own list of live instances; several names that
// resolve to the same shared component name get the same instance.
#pragma once

#include <cstdint>
#include <vector>

#include "common/QMX_String.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "events/Component/Component.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

// Whether a "connectionType" is the one asked for: a type text matches
// exactly, case included; a predicate (bool(const char*)) decides itself.
inline bool sharedConnectionTypeMatches(const char* type, const common::QMX_String& found) {
  return found == type;
}
template <class Predicate>
bool sharedConnectionTypeMatches(Predicate takes, const common::QMX_String& found) {
  return takes(found.c_str());
}

// Looks up the configuration of the connection `name` below "Connections",
// checks that its "connectionType" is `type` (see above), and returns the
// instance in `instances` that has its shared name, creating it with
// `create(sharedName, tree, logger)` (which also adds it to `instances`) if
// there is none. The instance gets a reference and is initialised. On a
// failure the message `noConfiguration` or `wrongType` is logged, the package
// reference the caller took is released and null is returned. The caller
// holds the lock over `instances`.
template <class Impl, class Type, class Package, class Create>
Impl* acquireSharedConnection(const common::QMX_String& name, Type type, Package* package,
                              const std::vector<Impl*>& instances, uint32_t noConfiguration,
                              uint32_t wrongType, Create create) {
  logger::ComponentLogger& log = *package->getComponentLogger();
  common::ComponentName componentName(name);
  const config::ConfigTree* tree = nullptr;
  if (package->getConfigDatabase() != nullptr)
    tree = common::Component::getInstanceConfigTree(componentName, *package->getConfigDatabase(),
                                                    common::QMX_String("Connections"));
  if (tree == nullptr) {
    log.log(noConfiguration, common::SeverityError, componentName.getFullName().c_str());
    package->uninitialize();
    return nullptr;
  }
  if (!sharedConnectionTypeMatches(
          type,
          tree->getChildAsString(common::QMX_String("connectionType"), common::QMX_String("")))) {
    log.log(wrongType, common::SeverityError, componentName.getFullName().c_str());
    package->uninitialize();
    return nullptr;
  }
  common::ComponentName shared = common::Component::getSharedComponentName(componentName, *tree);
  Impl* chosen = nullptr;
  for (Impl* c : instances) {
    if (c->getComponentName() == shared) {
      chosen = c;
      break;
    }
  }
  if (chosen == nullptr) chosen = create(shared, tree, log);
  chosen->incrementReference();
  if (!chosen->init()) {
    package->uninitialize();
    if (chosen->decrementReference() <= 0) chosen->dispose();
    return nullptr;
  }
  return chosen;
}

}  // namespace sessionLayer
}  // namespace qmx
