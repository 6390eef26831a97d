// What the LUME3 publication, contribution and dictionary drivers share: the
// LUME3 connection behind a request's connection pointer, the status
// converter, and the sector and subject a publication or contribution goes
// out on.
#pragma once

#include "adapters/lume3/LUME3_Connection.h"
#include "common/QMX_String.h"

namespace qmx {
namespace sessionLayer {

class Connection;
class NOX_Converter;
class ServiceInfo;

// The LUME3 connection, or null for any other connection.
LUME3_ConnectionInt* lume3ConnectionOf(const Connection* connection);

// The adapter's converter; while no adapter exists (tests), one with the
// built-in status map.
const NOX_Converter& lume3Converter();

// The first refusal of a publication or contribution to `service`, or null:
// the role missing ("Connection does not support <role>"), the connection
// Down, an empty service name, an unknown or Down service.
const char* lume3RefusalFor(const LUME3_ConnectionInt* connection, bool roleActive,
                            const char* roleRefusal, const common::QMX_String& serviceName,
                            const ServiceInfo*& service);

// The bus service name of a service record: its feed name, else its name.
const common::QMX_String& lume3BusServiceName(const ServiceInfo& service);

// The sector of an outgoing record: the requested one when not empty, else
// the connection's default; on a concentrator service (infrastructure 3)
// "ANY" when "mapToANYSector" is set (or, with `emptyToANY`, when the
// default is empty too); elsewhere an "ANY" sector guessed from the item
// when "mapANYToNoxSector" is set.
common::QMX_String lume3OutgoingSector(const LUME3_ConnectionInt& connection,
                                       const ServiceInfo& service,
                                       const common::QMX_String& requested,
                                       const common::QMX_String& itemName, bool emptyToANY);

}  // namespace sessionLayer
}  // namespace qmx
