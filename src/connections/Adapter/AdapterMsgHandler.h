// The request side of an adapter: the dispatcher that the adapter thread
// hands every queued request to, and the base of its per-kind drivers.
//
// AdapterMsgHandler::processMessage chooses the handler by the message type.
// Once the adapter is exiting, new work (subscriptions, submissions,
// registrations, client shutdowns, pause and resume) is dropped while close
// requests and unregistrations still get through. A type the dispatcher does
// not serve is logged (0x40004E2A on the adapter's logger) and dropped.
//
// No locks: one dispatcher per adapter, used on the adapter's thread.
#pragma once

#include "connections/Adapter/AdapterClosure.h"
#include "connections/Adapter/AdapterHelper.h"
#include "connections/ConnectionMsgs.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/PubSubmitMsg.h"

namespace qmx {
namespace sessionLayer {

class AdapterDrvr : public AdapterHelper {
 public:
  AdapterDrvr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
              AdapterClosureMgr& closureMgr)
      : AdapterHelper(tree, logger), closureMgr_(closureMgr) {}
  AdapterClosureMgr& closureMgr() { return closureMgr_; }
  const AdapterClosureMgr& closureMgr() const { return closureMgr_; }

 private:
  AdapterClosureMgr& closureMgr_;
};

class AdapterMsgHandler : public AdapterHelper, public AdapterClosureMgrClient {
 public:
  AdapterMsgHandler(const config::ConfigTree* tree, logger::ComponentLogger& logger)
      : AdapterHelper(tree, logger) {}

  // Sets its own flag and the closure manager's.
  void setExiting(bool exiting) override;
  bool readConfiguration() override { return closureMgr().readConfiguration(); }
  int numberOfConfigVars() const override { return closureMgr().numberOfConfigVars(); }
  void outputConfiguration(QMX_String& text) override { closureMgr().outputConfiguration(text); }
  bool init() override { return closureMgr().init(); }
  bool active() const override { return closureMgr().active(); }
  void mainLoopIteration() override { closureMgr().mainLoopIteration(); }

  // Dispatches one request (see the top of this file). The handler gets a
  // pointer of the message's own class that shares the caller's message.
  virtual void processMessage(support::SmartPtr<common::Message>& msg);

  // True when serving `msg` now would call no library function (it only
  // answers the session, or finds nothing to do): the adapter serves such a
  // request beyond its batch, with no pass of dispatch before it. Adapter
  // thread only, before the request is handed to processMessage. None by
  // default.
  virtual bool needsNoLibraryCall(const common::Message&) const { return false; }

  virtual AdapterClosureMgr& closureMgr() = 0;
  virtual const AdapterClosureMgr& closureMgr() const = 0;

  virtual void processSubOpenReq(support::SmartPtr<SubOpenReqMsg>&) {}
  virtual void processMarketDataSubOpenReq(support::SmartPtr<MarketDataSubOpenReqMsg>&) {}
  virtual void processSubCloseReq(support::SmartPtr<SubCloseReqMsg>&) {}
  virtual void processSubCloseAllReq(support::SmartPtr<SubCloseAllReqMsg>&) {}
  virtual void processPublicationSubmitReq(support::SmartPtr<PubSubmitMsg>&) {}
  // Type 133: pooled submits are PubSubmitMsg objects of that type, so the
  // handler receives the common class.
  virtual void processMarketDataPublicationSubmitReq(support::SmartPtr<PubSubmitMsg>&) {}
  virtual void processContributionSubmitReq(support::SmartPtr<ContSubmitMsg>&) {}
  virtual void processMarketDataContributionSubmitReq(support::SmartPtr<MarketDataContSubmitMsg>&) {
  }
  virtual void processClientShutdownReqMsg(support::SmartPtr<ClientShutdownReqMsg>&) {}
  // Types 137 to 140 (pause and resume of items), for the adapters that
  // advertise the capability; the base does nothing.
  virtual void processPauseResumeReq(support::SmartPtr<common::Message>&) {}
};

}  // namespace sessionLayer
}  // namespace qmx
