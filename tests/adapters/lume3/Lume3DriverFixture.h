// A LUME3 connection of the tests' own for the LUME3 drivers (and their
// benchmarks): the settings each case needs, the services of its
// configuration tree, and the service table the test made.
#pragma once

#include "adapters/lume3/LUME3_Connection.h"
#include "common/Event/Buffer.h"
#include "connections/Records.h"
#include "connections/Statuses.h"

namespace qmx {
namespace sessionLayer {
namespace lume3drv {

// A LUME3 connection whose settings the test sets. Its owner deletes it: a
// last release does not.
class TestLume3Connection : public LUME3_ConnectionInt {
 public:
  TestLume3Connection(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                      const char* name = "LUME3Test")
      : LUME3_ConnectionInt(common::ComponentName(name), tree, logger, Connection::LUME3, nullptr) {
    readServiceConfiguration();
    connectRetryInterval_ = 100;
  }
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
  void dispose() override {}

  bool supportsSubscriptions() const override { return subscriber; }
  bool supportsPublications() const override { return publisher; }
  bool supportsContributions() const override { return contributor; }
  const common::QMX_String& getSubscriberQZ5_ConnectionName() const override { return empty_; }
  const common::QMX_String& getListenerQZ5_ConnectionName() const override { return empty_; }
  const common::QMX_String& getPublisherQZ5_ConnectionName() const override { return empty_; }
  const common::QMX_String& getContributorQZ5_ConnectionName() const override { return empty_; }
  bool getUpdatesChangeStaleState() const override { return staleToOk; }
  bool getTranslateDelayData() const override { return true; }
  bool getMapANYToNoxSector() const override { return mapANYToNoxSector; }
  bool getMapToANYSector() const override { return mapToANYSector; }
  long getMarketDataItemSubTimeout() const override { return 45000; }
  long getMarketDataDictSubTimeout() const override { return dictTimeout; }
  bool getDQAgetHeartbeats() const override { return false; }
  long getPublisherId() const override { return publisherId; }
  long getMarketDataItemContTimeout() const override { return contTimeout; }
  int getGroupId() const override { return groupId; }
  bool isODOVInfrastructure(const common::QMX_String&) const override { return false; }
  const common::QMX_String& getDefaultSectorName() const override { return defaultSector; }
  const common::Buffer& getBuffer() const override { return buffer_; }
  void setBuffer(const common::Buffer& buffer) override { buffer_ = buffer; }
  const common::QMX_String& getPermFidName() const override { return permFid; }
  nox::NoxServiceTable* getNoxServiceTable() const override { return table; }
  bool getNotFoundAsClosed() const override { return notFoundAsClosed; }
  bool getPublishAccountingInformation() const override { return accounting; }

  void setUp(bool up) {
    ConnectionStatus s;
    s.setState(up ? ConnectionStatus::Up : ConnectionStatus::Down);
    sendConnectionStatus(s, true);
  }
  // The settings of a connection that only subscribes: no publisher or
  // contributor role, no publisher or group id, no retry interval, no
  // default sector, permissions in "PROD_PERM".
  void setSubscriberOnly() {
    connectRetryInterval_ = -1;
    publisher = contributor = false;
    publisherId = -1;
    groupId = 0;
    defaultSector = common::QMX_String();
    permFid = common::QMX_String("PROD_PERM");
  }
  // Sets the connection's own state without telling its clients, and
  // reports the feed "SVC" up or down as the network would, in `format`;
  // with `apply` the services that carry it follow at once.
  void setFeedUp(bool up, bool apply = false,
                 MarketDataEnums::DataFormat format = MarketDataEnums::UnknownDataFormat) {
    ConnectionStatus s;
    s.setState(up ? ConnectionStatus::Up : ConnectionStatus::Down);
    setConnectionStatus(s);
    ServiceInfo info;
    info.setFeedName(common::QMX_String("SVC"));
    MarketDataSvcStatus st;
    st.setState(up ? MarketDataSvcStatus::Up : MarketDataSvcStatus::Down);
    info.setStatus(st);
    info.setDataFormat(format);
    sendServiceStatus(info, apply);
  }

  bool subscriber = true, publisher = true, contributor = true;
  bool mapANYToNoxSector = false, mapToANYSector = false, accounting = false;
  bool staleToOk = true, notFoundAsClosed = true;
  long dictTimeout = 60000, contTimeout = 15000, publisherId = 77;
  int groupId = 5;
  common::QMX_String defaultSector{"REC"};
  common::QMX_String permFid;
  nox::NoxServiceTable* table = nullptr;

 private:
  common::QMX_String empty_;
  common::Buffer buffer_;
};

}  // namespace lume3drv
}  // namespace sessionLayer
}  // namespace qmx
