// The SDOV adapter's request handler, on the adapter thread only. Types
// handled:
//   118 client shutdown      answered with a shutdown reply (not while exiting)
//   120 capabilities open    the client registered with the connection (not
//                            while exiting)
//   121 capabilities close   the client unregistered (also while exiting)
//   132 market-data open     an item snapshot, or the dictionary refusal (not
//                            while exiting)
// Any other type is logged (0x800010D4) and dropped; so is an open whose
// interest is neither an item nor a dictionary (0x800010D5).
//
// An item open asks the concentrator for the item's subject (service feed
// name, sector or the connection's default, symbol, exchange "NaE") and
// answers with one event per reply entry (SDOV_ReplyEvents.h). An open that
// reaches a connection that is not ready (its socket was lost) waits with the
// connection's held requests for the next connect. A request that fails
// gets a final status CLOSED_RECOVER with the reason, so the session's
// recovery asks again; one given up because its item was closed while it
// waited gets nothing. No closures: every open is answered at once.
#pragma once

#include <memory>

#include "busmsg/msg/NoxMsg.h"
#include "connections/Adapter/AdapterMsgHandler.h"

namespace qmx {
namespace sessionLayer {

class SDOV_ConnectionInt;

class SDOV_AdapterMsgHandler : public AdapterMsgHandler {
 public:
  SDOV_AdapterMsgHandler(const config::ConfigTree* tree, logger::ComponentLogger& logger);
  ~SDOV_AdapterMsgHandler() override;

  void processMessage(support::SmartPtr<common::Message>& msg) override;
  AdapterClosureMgr& closureMgr() override { return closures_; }
  const AdapterClosureMgr& closureMgr() const override { return closures_; }
  void processClosureDestroy(AdapterClosure*) override {}

  void processMarketDataSubOpenReq(support::SmartPtr<MarketDataSubOpenReqMsg>& msg) override;
  void processClientShutdownReqMsg(support::SmartPtr<ClientShutdownReqMsg>& msg) override;

  // Snapshot requests sent so far (tests).
  long requestsSent() const { return requestsSent_; }

 private:
  void processItemSnapshot(SDOV_ConnectionInt& connection, MarketDataSubOpenReqMsg& msg,
                           const ServiceInfo* service);
  void processDictionary(SDOV_ConnectionInt& connection, MarketDataSubOpenReqMsg& msg);
  // A final status for the item; ClosedRecover lets the session ask again.
  void deliverFailure(SDOV_ConnectionInt& connection, MarketDataSubOpenReqMsg& msg,
                      const char* serviceName, const char* text,
                      MarketDataItemStatus::State state = MarketDataItemStatus::ClosedRecover);

  // Kept empty: SDOV answers every open at once.
  AdapterClosureMgr closures_;
  // The concentrator request, refilled for every item.
  nox::NoxMsg request_;
  long requestsSent_ = 0;
};

}  // namespace sessionLayer
}  // namespace qmx
