// The request state of one service for one client session: the item
// closures of the service's open requests, its criteria and contribution
// tokens, and the configuration of the service ("Services\<name>").
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace config {
class ConfigTree;
}
namespace logger {
class ComponentLogger;
}
namespace sessionLayer {

using common::QMX_String;

class AdapterClosureMgr;
class PEXED_MP_Session;

class PEXED_MP_Service {
 public:
  // `node` is the service's configuration node (null: the defaults).
  PEXED_MP_Service(const config::ConfigTree* node, logger::ComponentLogger& logger,
                   const QMX_String& serviceName, PEXED_MP_Session& session,
                   AdapterClosureMgr& closureMgr);
  virtual ~PEXED_MP_Service();

  // The configured service name, and the name the sink uses for it
  // ("feedName", defaulting to the service name).
  const QMX_String& getServiceName() const { return _serviceName; }
  const QMX_String& getFeedName() const { return _feedName; }

 protected:
  QMX_String _serviceName;
  QMX_String _feedName;
};

}  // namespace sessionLayer
}  // namespace qmx
