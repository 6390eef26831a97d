#include "adapters/pexedmp/PEXED_MP_Service.h"

#include "config/ConfigNode.h"

namespace qmx {
namespace sessionLayer {

PEXED_MP_Service::PEXED_MP_Service(const config::ConfigTree* node, logger::ComponentLogger&,
                                   const QMX_String& serviceName, PEXED_MP_Session&,
                                   AdapterClosureMgr&)
    : _serviceName(serviceName), _feedName(serviceName) {
  if (node != nullptr) _feedName = node->getChildAsString(QMX_String("feedName"), serviceName);
}

PEXED_MP_Service::~PEXED_MP_Service() = default;

}  // namespace sessionLayer
}  // namespace qmx
