// The LUME3 adapter's request handler: dispatches each request the adapter
// thread takes from its queue by type. While the adapter exits, opens,
// submits, client shutdowns and capability opens are ignored; closes,
// close-alls and capability closes still run. Opens and contributions take a
// closure from the LUME3 closure manager; the drivers that serve them are
// created on first use. One per adapter, used on the adapter thread only.
#pragma once

#include <memory>

#include "adapters/lume3/LUME3_AdapterClosure.h"
#include "connections/Adapter/AdapterMsgHandler.h"

namespace qmx {
namespace sessionLayer {

class LUME3_AdapterConnection;
class LUME3_MarketDataSubDrvr;
class LUME3_MarketDataPubDrvr;
class LUME3_MarketDataContDrvr;
class LUME3_MarketDataDictDrvr;

class LUME3_AdapterMsgHandler : public AdapterMsgHandler, public LUME3_AdapterClosureMgrClient {
 public:
  LUME3_AdapterMsgHandler(const config::ConfigTree* tree, logger::ComponentLogger& logger);
  ~LUME3_AdapterMsgHandler() override;

  // Types outside the LUME3 table are logged (0x80000FA8) and dropped; a
  // contribution submit of type 125 is dropped.
  void processMessage(support::SmartPtr<common::Message>& msg) override;

  void setExiting(bool exiting) override;
  bool readConfiguration() override { return lume3Closures_.readConfiguration(); }
  int numberOfConfigVars() const override { return lume3Closures_.numberOfConfigVars(); }
  void outputConfiguration(QMX_String& text) override { lume3Closures_.outputConfiguration(text); }
  bool init() override { return true; }
  bool active() const override { return lume3Closures_.active(); }
  void mainLoopIteration() override { lume3Closures_.mainLoopIteration(); }
  // Every closure ends (parked ones too), then the drivers that exist go.
  void cleanup() override;

  AdapterClosureMgr& closureMgr() override { return genericClosures_; }
  const AdapterClosureMgr& closureMgr() const override { return genericClosures_; }
  LUME3_AdapterClosureMgr& lume3ClosureMgr() { return lume3Closures_; }

  // Connection state of a LUME3 connection, to the closures of the drivers
  // that exist (no driver is created for it).
  void processConnectionUp(LUME3_AdapterConnection* c);
  void processConnectionDown(LUME3_AdapterConnection* c);
  void processConnectionLost(LUME3_AdapterConnection* c);
  void processConnectionStale(LUME3_AdapterConnection* c);
  // Data of the connection lost on the bus: its item subscriptions are
  // told stale and asked for again.
  void processDataLost(LUME3_AdapterConnection* c);
  // The item subscriptions of one service of the connection are parked.
  void processServiceDown(LUME3_AdapterConnection* c, const char* feed);

  // Parked item subscriptions of a connection that goes end now.
  void cleanupDelayedUnsubscription(Connection* c);
  // The item driver; made on the first item open.
  LUME3_MarketDataSubDrvr* subDriver() const { return subDriver_.get(); }

  void processClosureDestroy(LUME3_AdapterClosure* closure) override;
  // The generic manager hands out no closures.
  void processClosureDestroy(AdapterClosure*) override {}
  void setAtExit(bool atExit) { atExit_ = atExit; }

  void processSubOpenReq(support::SmartPtr<SubOpenReqMsg>& msg) override;
  void processMarketDataSubOpenReq(support::SmartPtr<MarketDataSubOpenReqMsg>& msg) override;
  void processSubCloseReq(support::SmartPtr<SubCloseReqMsg>& msg) override;
  void processSubCloseAllReq(support::SmartPtr<SubCloseAllReqMsg>& msg) override;
  void processPublicationSubmitReq(support::SmartPtr<PubSubmitMsg>& msg) override;
  void processMarketDataPublicationSubmitReq(support::SmartPtr<PubSubmitMsg>& msg) override;
  void processMarketDataContributionSubmitReq(
      support::SmartPtr<MarketDataContSubmitMsg>& msg) override;
  void processClientShutdownReqMsg(support::SmartPtr<ClientShutdownReqMsg>& msg) override;

  // The drivers, created on first use; null while exiting (no new driver
  // then: no closure of its kind can exist).
  LUME3_MarketDataPubDrvr* getLUME3_MarketDataPubDrvr();
  LUME3_MarketDataContDrvr* getLUME3_MarketDataContDrvr();
  LUME3_MarketDataDictDrvr* getLUME3_MarketDataDictDrvr();

 private:
  // A dictionary subscription open (interest 106).
  void processDictSubOpenReq(support::SmartPtr<MarketDataSubOpenReqMsg>& msg);
  // A closure for the request's handle, client and connection.
  LUME3_AdapterClosure* setUpClosure(const support::SmartPtr<common::HandleInt>& handle,
                                     ConnectionClient* client, Connection* connection,
                                     common::EventSourceHandler* handler);

  // A publication refused with a publication error event carrying `text`
  // (state 1, code 1) or `status`.
  void refusePublication(PubSubmitMsg& msg, const char* text);
  void sendPublicationError(PubSubmitMsg& msg, const PubErrorStatus& status);

  LUME3_MarketDataSubDrvr* getSubDriver();
  // Refuses an open with a final CLOSED_RECOVER status carrying `reason`.
  void refuseOpen(MarketDataSubOpenReqMsg& msg, const char* reason);

  AdapterClosureMgr genericClosures_;
  LUME3_AdapterClosureMgr lume3Closures_;
  std::unique_ptr<LUME3_MarketDataPubDrvr> pubDrvr_;
  std::unique_ptr<LUME3_MarketDataContDrvr> contDrvr_;
  std::unique_ptr<LUME3_MarketDataDictDrvr> dictDrvr_;
  bool atExit_ = false;
  std::unique_ptr<LUME3_MarketDataSubDrvr> subDriver_;
};

}  // namespace sessionLayer
}  // namespace qmx
