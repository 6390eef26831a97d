#include "events/Component/Component.h"

namespace qmx {
namespace common {

Component::~Component() = default;
ActiveComponent::~ActiveComponent() = default;
PassiveComponent::~PassiveComponent() = default;

}  // namespace common
}  // namespace qmx
