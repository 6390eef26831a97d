#include "adapters/lume3/LUME3_DriverSupport.h"

#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/Records.h"

namespace qmx {
namespace sessionLayer {

LUME3_ConnectionInt* lume3ConnectionOf(const Connection* connection) {
  if (connection == nullptr || connection->getConnectionType() != Connection::LUME3) return nullptr;
  return dynamic_cast<LUME3_ConnectionInt*>(const_cast<Connection*>(connection));
}

const NOX_Converter& lume3Converter() {
  if (const NOX_Converter* shared = LUME3_Adapter::getConverter()) return *shared;
  static const NOX_Converter builtIn;
  return builtIn;
}

const char* lume3RefusalFor(const LUME3_ConnectionInt* connection, bool roleActive,
                            const char* roleRefusal, const common::QMX_String& serviceName,
                            const ServiceInfo*& service) {
  service = nullptr;
  if (connection == nullptr || !roleActive) return roleRefusal;
  if (!connection->isUp()) return "Connection is not ready";
  if (serviceName.empty()) return "Servicename cannot be empty";
  service = connection->getServiceInfoByName(serviceName);
  if (service == nullptr) return "Service unavailable";
  if (service->getStatus().getState() == MarketDataSvcStatus::Down) return "Service down";
  return nullptr;
}

const common::QMX_String& lume3BusServiceName(const ServiceInfo& service) {
  return service.getFeedName().empty() ? service.getName() : service.getFeedName();
}

common::QMX_String lume3OutgoingSector(const LUME3_ConnectionInt& connection,
                                       const ServiceInfo& service,
                                       const common::QMX_String& requested,
                                       const common::QMX_String& itemName, bool emptyToANY) {
  if (!requested.empty()) return requested;
  common::QMX_String sector = connection.getDefaultSectorName();
  if (service.getInfrastructureType() == ODOV) {
    if (connection.getMapToANYSector() || (emptyToANY && sector.empty())) sector = "ANY";
  } else if (connection.getMapANYToNoxSector() && sector == "ANY") {
    sector = DOVLume3Helper::guessSector(itemName.c_str(), true);
  }
  return sector;
}

}  // namespace sessionLayer
}  // namespace qmx
