// Common base of the PEX and bus adapters' connections: the sessions
// registered with the connection and the fan-out of connection, service and
// entitlement status to them; the connection's services read from
// configuration and merged with what the network reports; the static-service
// mode of "LUME3" connections; per-service sector-guessing configurations;
// an ordered sector list.
//
// No lock: the services are read once while the connection is initialised,
// and every later call comes on the adapter's own thread (registrations
// arrive as requests through the adapter's dispatcher). Messages reach the
// sessions through ConnectionClient::putResponse, which is safe from any
// thread.
//
// Log ids on the "Adapter" logger: 0x40004E23 connection status sent,
// 0x40004E24 service status sent (information); 0x40004E25 to 0x40004E28 a
// bad "infrastructureType", "dataFormat", "timeliness" or "rate" value
// (warning; the default stays).
#pragma once

#include <memory>

#include "connections/AdapterUtils/PatternMatching.h"
#include "connections/Connection.h"
#include "connections/Records.h"
#include "connections/Statuses.h"

namespace qmx {
namespace logger {
class ComponentLogger;
}

namespace sessionLayer {

class AdapterConnectionImpl;

class AdapterConnection : public Connection, public ConnectionInfo {
 public:
  // The status starts Down with the text "Connection is being initialized".
  AdapterConnection(const common::ComponentName& name, const config::ConfigTree* tree,
                    logger::ComponentLogger& logger, ConnectionType type,
                    const common::EventSourceFactory* factory);
  // Every client must have been unregistered first (or atexitCleanup()).
  ~AdapterConnection() override;

  // Appends the client (registering one twice is a programming error) and
  // hands it the connection status, the entitlements status when one was
  // ever given, and one service status per configured service.
  virtual void registerConnectionClient(const ConnectionClient* client);
  // Removes the client (an unknown one changes nothing) and hands it the
  // capability close reply in every case.
  virtual void unregisterConnectionClient(const ConnectionClient* client);
  virtual bool hasConnectionClient(const ConnectionClient* client) const;
  // The sector-guessing configuration of that service record, if any.
  virtual bool getPatternMatchingBySerivceInfo(const ServiceInfo* service, PatternMatching*);
  virtual PatternMatching* getPatternMatchingBySerivceInfo(const ServiceInfo* service);

  // Reads "ServiceList" (and "StaticServiceList" for "LUME3") and each
  // service's settings; always true.
  bool readServiceConfiguration();
  void outputServiceConfiguration(QMX_String& text) const;
  void outputConnectionCapabilities(QMX_String& text) const;
  // Stores the status and hands it to every client that is not exiting;
  // with `applyToServices` the configured services follow it.
  void sendConnectionStatus(const ConnectionStatus& status, bool applyToServices);
  // A service record the network reports (empty name, feed name set).
  void sendServiceStatus(const ServiceInfo& networkService, bool apply);
  void sendEntitlementsAuthentication(const EntitlementsAuthenticationStatus& status);
  const ServiceInfo* getServiceInfoByName(const QMX_String& name) const;
  void pushSector(const QMX_String& sector);
  bool popSector(QMX_String& out);
  QMX_Vector<QMX_String>& getSectorList();
  bool isStaticServiceMode() const;
  void notifyStaticServicesStatus(const ConnectionClient* client,
                                  const MarketDataSvcStatus& status);
  // Empties the client list without telling the clients (process exit).
  void atexitCleanup();

  logger::ComponentLogger& getAdapterLogger() const { return logger_; }
  int getConnectionClientCount() const;

 private:
  logger::ComponentLogger& logger_;
  std::unique_ptr<AdapterConnectionImpl> _pAdapterConnectionImpl;
};

}  // namespace sessionLayer
}  // namespace qmx
