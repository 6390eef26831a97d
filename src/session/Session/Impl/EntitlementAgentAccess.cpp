#include "session/Session/Impl/EntitlementAgentAccess.h"

#include <atomic>

namespace qmx {
namespace sessionLayer {

namespace {
std::atomic<EntitlementAgentAccess::Factory> gFactory{nullptr};
}  // namespace

EntitlementAgentAccess::Factory EntitlementAgentAccess::setFactory(Factory factory) {
  return gFactory.exchange(factory);
}

std::unique_ptr<EntitlementAgentAccess> EntitlementAgentAccess::create() {
  Factory factory = gFactory.load();
  return factory != nullptr ? factory() : nullptr;
}

}  // namespace sessionLayer
}  // namespace qmx
