// The SDOV adapter's request handler, on the adapter thread only. Types
// handled:
//   115 close all            nothing here: the adapter has the connections
//                            forget the subscriber's kept items (also while
//                            exiting)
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
// waited gets nothing. No closures: every open is answered at once. An
// answer that leaves the item's stream open has the connection keep the
// item, to tell it an outage and ask for it again after (SDOV_Connection.h).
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
  // What became of the item's stream: open after its answer (the
  // connection keeps the item), ended (final answer or failure, or nobody
  // wants it), or still stale (a kept item asked again on a connection lost
  // meanwhile: asked again at the next connect).
  enum class StreamAfter { Open, Ended, Stale };
  // Asks for the item (`again`: the connection's own request for an item it
  // keeps) and hands the answer or failure over.
  StreamAfter processItemSnapshot(SDOV_ConnectionInt& connection, MarketDataSubOpenReqMsg& msg,
                                  const ServiceInfo* service, bool again);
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
