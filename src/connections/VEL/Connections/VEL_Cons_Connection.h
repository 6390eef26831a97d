// The wire consumer connection ("LYNX") as the VEL consumer's source
// directory sees it: besides the Connection contract, the connection's
// configured "ServiceList", which decides under which alias its services
// are known and whether its directory refreshes may pass straight through.
#pragma once

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "connections/Connection.h"

namespace qmx {
namespace sessionLayer {

class VEL_Cons_Connection : public Connection {
 public:
  using Connection::Connection;
  // The configured "ServiceList", or null when the connection has none.
  // Owned by the connection; valid while it is held.
  virtual const common::QMX_Vector<common::QMX_String>* getServiceList() const { return nullptr; }

  // The list of `connection` when it is a wire consumer connection; null
  // for any other connection and for null.
  static const common::QMX_Vector<common::QMX_String>* serviceListOf(const Connection* connection) {
    auto* c = dynamic_cast<const VEL_Cons_Connection*>(connection);
    return c != nullptr ? c->getServiceList() : nullptr;
  }
};

}  // namespace sessionLayer
}  // namespace qmx
