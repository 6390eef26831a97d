// A "LUME3" connection: the session layer's connection to the bus through
// the LUME3 subscription protocol. Its configuration names up to four bus
// transports ("QZ" entries), one per role: subscriber, listener, publisher,
// contributor. On the adapter thread it makes one LUME3 service table,
// activates each configured role on its transport, reports Up or Down and
// retries every "connectRetryInterval" until every role is active. From then
// on it holds the settings and the service table that the item,
// publication, contribution and dictionary drivers use (all on the adapter
// thread), and follows the service lists and data-quality updates the table
// hands it: which feeds each publisher carries and whether they, their
// concentrators and the bus link are up.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "adapters/lume3/LUME3_Adapter.h"
#include "adapters/lume3/LUME3_StatusHelper.h"
#include "common/Event/Buffer.h"
#include "common/QMX_Vector.h"
#include "config/ConfigKeys.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"

namespace qmx {
namespace nox {
class NoxServiceTable;
class NoxLume3SubUpdate;
class NoxLume3ServiceList;
}  // namespace nox
namespace sessionLayer {

class LUME3_TransportImpl;

class LUME3_Connection : public LUME3_AdapterConnection {
 public:
  // The shared connection of that name with one more reference, or null
  // (the reason is logged).
  static LUME3_Connection* acquire(const common::QMX_String& name,
                                   const common::EventSourceFactory* factory);
  // Registers acquire() with the connection factory for type "LUME3".
  static void registerWithConnectionFactory();

  using LUME3_AdapterConnection::LUME3_AdapterConnection;
};

// What the drivers read of a LUME3 connection; adapter thread.
class LUME3_ConnectionInt : public LUME3_Connection {
 public:
  // Roles active on the service table.
  virtual bool supportsSubscriptions() const = 0;
  virtual bool supportsPublications() const = 0;
  virtual bool supportsContributions() const = 0;
  virtual const common::QMX_String& getSubscriberQZ5_ConnectionName() const = 0;
  virtual const common::QMX_String& getListenerQZ5_ConnectionName() const = 0;
  virtual const common::QMX_String& getPublisherQZ5_ConnectionName() const = 0;
  virtual const common::QMX_String& getContributorQZ5_ConnectionName() const = 0;
  virtual bool getUpdatesChangeStaleState() const = 0;
  virtual bool getTranslateDelayData() const = 0;
  virtual bool getMapANYToNoxSector() const = 0;
  virtual bool getMapToANYSector() const = 0;
  // Milliseconds.
  virtual long getMarketDataItemSubTimeout() const = 0;
  virtual long getMarketDataDictSubTimeout() const = 0;
  virtual bool getDQAgetHeartbeats() const = 0;
  virtual long getPublisherId() const = 0;
  virtual long getMarketDataItemContTimeout() const = 0;
  virtual int getGroupId() const = 0;
  virtual bool isODOVInfrastructure(const common::QMX_String& service) const = 0;
  virtual const common::QMX_String& getDefaultSectorName() const = 0;
  // The raw bytes of the last LUME dictionary received.
  virtual const common::Buffer& getBuffer() const = 0;
  virtual void setBuffer(const common::Buffer& buffer) = 0;
  virtual const common::QMX_String& getPermFidName() const = 0;
  // Null until the adapter thread made it.
  virtual nox::NoxServiceTable* getNoxServiceTable() const = 0;
  virtual bool getNotFoundAsClosed() const = 0;
  virtual bool getPublishAccountingInformation() const = 0;

  // The connection status is Up.
  bool isUp() const { return getConnectionStatus().getState() == ConnectionStatus::Up; }

  using LUME3_Connection::LUME3_Connection;
};

class LUME3_ConnectionImpl : public LUME3_ConnectionInt,
                             public support::CalloutClient,
                             public LUME3_StatusHelperClient {
 public:
  enum Callout : intptr_t { DeleteCallout = 0, InitCallout = 1, CheckCallout = 2 };

  // Capability flags (the ConnectionInfo flags word).
  enum : long {
    kSubStream = 1,
    kSubSnapshot = 2,
    kUnmanagedPub = 4,
    kContributorCap = 16,
    kBaseCapabilities = 0x380,
  };

  struct FeedStatus {
    common::QMX_String feedName;
    MarketDataSvcStatus status;
  };
  struct ServiceMapContainer {
    long publisherId = 0;
    common::QMX_Vector<FeedStatus>* feeds = nullptr;
  };
  struct DovHMapContainer {
    long publisherId = 0;
    long state = 1;
  };

  static LUME3_ConnectionImpl* acquireImpl(const common::QMX_String& name,
                                           const common::EventSourceFactory* factory);
  static long generateUniquePublisherId();
  // Connections alive in the process (tests).
  static int connectionCount();
  // `transport` reached its bus daemon: each initialized connection over
  // it that is not up yet tries to come up now. Adapter thread.
  static void processTransportUp(const LUME3_TransportImpl* transport);

  bool init() override;
  bool isInitialized() const override { return state_ == 2 && referenceCount() > 0; }
  void release() override;
  void dispose() override;
  void put(support::SmartPtr<common::Message>& msg) override;
  void processCallout(void* closure) override;

  bool supportsSubscriptions() const override { return subscriberActivated_; }
  bool supportsPublications() const override { return publisherActivated_; }
  bool supportsContributions() const override { return contributorActivated_; }
  const common::QMX_String& getSubscriberQZ5_ConnectionName() const override {
    return transportName_[kSubscriber];
  }
  const common::QMX_String& getListenerQZ5_ConnectionName() const override {
    return transportName_[kListener];
  }
  const common::QMX_String& getPublisherQZ5_ConnectionName() const override {
    return transportName_[kPublisher];
  }
  const common::QMX_String& getContributorQZ5_ConnectionName() const override {
    return transportName_[kContributor];
  }
  bool getUpdatesChangeStaleState() const override { return updatesChangeStaleState_; }
  bool getTranslateDelayData() const override { return translateDelayData_; }
  bool getMapANYToNoxSector() const override { return mapANYToNoxSector_; }
  bool getMapToANYSector() const override { return mapToANYSector_; }
  long getMarketDataItemSubTimeout() const override { return itemSubTimeout_; }
  long getMarketDataDictSubTimeout() const override { return dictSubTimeout_; }
  bool getDQAgetHeartbeats() const override { return dqaHeartbeats_; }
  long getPublisherId() const override { return publisherId_; }
  long getMarketDataItemContTimeout() const override { return itemContTimeout_; }
  int getGroupId() const override { return groupId_; }
  bool isODOVInfrastructure(const common::QMX_String&) const override { return false; }
  const common::QMX_String& getDefaultSectorName() const override { return defaultSectorName_; }
  const common::Buffer& getBuffer() const override { return dictBuffer_; }
  void setBuffer(const common::Buffer& buffer) override { dictBuffer_ = buffer; }
  const common::QMX_String& getPermFidName() const override { return permFid_; }
  nox::NoxServiceTable* getNoxServiceTable() const override { return table_; }
  bool getNotFoundAsClosed() const override { return notFoundAsClosed_; }
  bool getPublishAccountingInformation() const override { return publishAccounting_; }

  bool getFullRecovery() const { return fullRecovery_; }
  // The period of the watch of every service until a monitor announces
  // one (full recovery): beat interval (milliseconds) and missed-beat count,
  // "DQA_HeartbeatInterval" and "DQA_MissedBeats".
  long getDQAHeartbeatInterval() const { return dqaHbIntervalMs_; }
  long getDQAMissedBeats() const { return dqaMissedBeats_; }
  bool isDovBasedConnection() const { return dovBased_; }
  bool getDisconnectOnDataLoss() const { return disconnectOnDataLoss_; }
  bool getDisconnectOnSlowConsumer() const { return disconnectOnSlowConsumer_; }
  int channelBits() const;
  bool isConfigured(int role) const { return configured_[role]; }

  // Status helpers' calls; adapter thread.
  void LUME3_StatusHelper_processConnectionForceDown(const common::QMX_String& text) override;
  void LUME3_StatusHelper_processConnectionInfo(const common::QMX_String& text) override;
  void LUME3_StatusHelper_processDataLost() override;

  // Service-table callbacks.
  static void DQACallback(nox::NoxLume3SubUpdate* update, void* closure);
  static void ServiceCallback(nox::NoxLume3ServiceList* list, void* closure);
  static int DictCallback(nox::NoxLume3SubUpdate* update, unsigned long kind, void* closure);

  // One service of a service list as the bus describes it.
  struct ServiceListEntry {
    common::QMX_String feedName;
    MarketDataSvcStatus::State state = MarketDataSvcStatus::Down;
    InfrastructureType infrastructure = UnknownInfrastructureType;
    bool hasDataFormat = false;
    MarketDataEnums::DataFormat dataFormat = MarketDataEnums::UnknownDataFormat;
  };
  // Decodes a packed service list (outside bytes: nothing is read beyond
  // `size`); false when it does not unpack. Records without the expected
  // fields keep the defaults.
  static bool decodeServiceList(const void* data, unsigned long size,
                                std::vector<ServiceListEntry>& out);
  // The feed a data-quality update's subject names: its first "."-separated
  // token (leading dots skipped), at most 64 characters; false for none.
  static bool feedOfSubject(const char* subject, char (&out)[65]);
  // Unpacks dictionary reply bytes and, with `install`, makes them the
  // process dictionary. 0, 13 (already loaded), or another code.
  static int unpackDictionary(common::Buffer& bytes, bool install);

  // Feed status and the service maps; adapter thread.
  void processServiceCallback(long publisherId, const void* data, unsigned long size);
  void processDQACallback(nox::NoxLume3SubUpdate* update);
  void processDictCallback(nox::NoxLume3SubUpdate* update);
  void processFeedStatus(const char* feedName, int state);
  void processDOVStatus(long publisherId, int state);
  bool isAllParitionedServiceDown(long publisherId, const char* feedName) const;
  bool isAllDOVDown() const;
  void retryServiceList();
  const common::QMX_Vector<ServiceMapContainer>& serviceMap() const { return serviceMap_; }
  const common::QMX_Vector<DovHMapContainer>& dovMap() const { return dovMap_; }

  // To the adapter's request handling when full recovery is on.
  void processConnectionUp();
  void processConnectionStale();
  void processConnectionDown();

  enum Role { kSubscriber = 0, kListener = 1, kPublisher = 2, kContributor = 3 };
  // The keys of a connection's node after its transports, in the order
  // they are read ("publisherId" and "defaultSectorList" are read after
  // "groupId").
  static const config::KeyTable<LUME3_ConnectionImpl>& keys();

 private:
  LUME3_ConnectionImpl(const common::ComponentName& name, const config::ConfigTree* tree,
                       logger::ComponentLogger& logger, const common::EventSourceFactory* factory);
  ~LUME3_ConnectionImpl() override;
  bool readConfiguration();
  void initOnAdapterThread();
  bool allActivated() const;
  void createStatusHelpers();
  void sendStatus(ConnectionStatus::State state, ConnectionStatus::StatusCode code,
                  const char* text, bool applyToServices);
  bool isDown() const { return getConnectionStatus().getState() == ConnectionStatus::Down; }

  common::QMX_Vector<ServiceMapContainer> serviceMap_;
  common::QMX_Vector<DovHMapContainer> dovMap_;
  bool dovUpReported_ = true;
  common::Buffer dictBuffer_;
  common::QMX_String defaultSectorName_;
  LUME3_AdapterPackageClass* package_ = nullptr;
  logger::ComponentLogger& logger_;
  support::Mutex mutex_;
  LUME3_Adapter* adapter_ = nullptr;
  nox::NoxServiceTable* table_ = nullptr;
  LUME3_TransportImpl* transport_[4] = {nullptr, nullptr, nullptr, nullptr};
  LUME3_StatusHelper* subscriptionHelper_ = nullptr;
  LUME3_StatusHelper* listenerHelper_ = nullptr;
  LUME3_StatusHelper* publicationHelper_ = nullptr;
  bool subscriberActivated_ = false;
  bool publisherActivated_ = false;
  bool contributorActivated_ = false;
  bool configured_[4] = {false, false, false, false};
  std::atomic<long> state_{1};
  common::QMX_String transportName_[4];
  common::QMX_String permFid_;
  bool translateDelayData_ = true;
  bool mapANYToNoxSector_ = false;
  bool mapToANYSector_ = false;
  bool notFoundAsClosed_ = true;
  bool dovBased_ = false;
  bool disconnectOnDataLoss_ = false;
  bool disconnectOnSlowConsumer_ = false;
  bool fullRecovery_ = false;
  bool publishAccounting_ = false;
  long itemSubTimeout_ = -1;
  long dictSubTimeout_ = -1;
  bool updatesChangeStaleState_ = false;
  bool dqaHeartbeats_ = false;
  long publisherId_ = -1;
  long itemContTimeout_ = -1;
  int groupId_ = 0;
  long dqaHbIntervalMs_ = 10000;
  long dqaMissedBeats_ = 3;
};

}  // namespace sessionLayer
}  // namespace qmx
