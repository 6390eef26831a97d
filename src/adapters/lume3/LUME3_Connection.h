// The "LUME3" connection as the LUME3 drivers see it.
//
// LUME3_Connection is the public handle the connection-type factory hands
// out; LUME3_ConnectionInt adds what the subscription, publication,
// contribution and dictionary drivers read on the adapter thread: the roles
// that are active on the connection's service table, the settings of its
// configuration and the service table itself (null until the adapter thread
// created it). The implementation keeps the fields; every getter is called
// on the adapter thread, after the connection was initialised.
#pragma once

#include "adapters/lume3/LUME3_Adapter.h"
#include "common/Event/Buffer.h"
#include "common/QMX_String.h"

namespace qmx {
namespace nox {
class NoxServiceTable;
}

namespace sessionLayer {

class LUME3_Connection : public LUME3_AdapterConnection {
 public:
  using LUME3_AdapterConnection::LUME3_AdapterConnection;
};

class LUME3_ConnectionInt : public LUME3_Connection {
 public:
  using LUME3_Connection::LUME3_Connection;

  // Roles active on the service table (not merely configured).
  virtual bool supportsSubscriptions() const = 0;
  virtual bool supportsPublications() const = 0;
  virtual bool supportsContributions() const = 0;

  virtual const common::QMX_String& getSubscriberQZ5_ConnectionName() const = 0;
  virtual const common::QMX_String& getListenerQZ5_ConnectionName() const = 0;
  virtual const common::QMX_String& getPublisherQZ5_ConnectionName() const = 0;
  virtual const common::QMX_String& getContributorQZ5_ConnectionName() const = 0;

  // "allowUpdatesToChangeStaleToOk", "translateDelayData",
  // "mapANYToNoxSector", "mapToANYSector".
  virtual bool getUpdatesChangeStaleState() const = 0;
  virtual bool getTranslateDelayData() const = 0;
  virtual bool getMapANYToNoxSector() const = 0;
  virtual bool getMapToANYSector() const = 0;
  // "marketDataItemSubTimeout" and "marketDataDictSubTimeout", ms.
  virtual long getMarketDataItemSubTimeout() const = 0;
  virtual long getMarketDataDictSubTimeout() const = 0;
  virtual bool getDQAgetHeartbeats() const = 0;
  virtual long getPublisherId() const = 0;
  // "marketDataItemContTimeout", ms.
  virtual long getMarketDataItemContTimeout() const = 0;
  virtual int getGroupId() const = 0;
  virtual bool isODOVInfrastructure(const common::QMX_String& service) const = 0;
  virtual const common::QMX_String& getDefaultSectorName() const = 0;
  // The raw bytes of the last LUME dictionary received.
  virtual const common::Buffer& getBuffer() const = 0;
  virtual void setBuffer(const common::Buffer& buffer) = 0;
  virtual const common::QMX_String& getPermFidName() const = 0;
  virtual nox::NoxServiceTable* getNoxServiceTable() const = 0;
  virtual bool getNotFoundAsClosed() const = 0;
  virtual bool getPublishAccountingInformation() const = 0;

  // The connection status is Up.
  bool isUp() const { return getConnectionStatus().getState() == ConnectionStatus::Up; }
};

}  // namespace sessionLayer
}  // namespace qmx
