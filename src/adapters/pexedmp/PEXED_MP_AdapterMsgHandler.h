// The request side of the managed-publisher adapter: the dispatcher the
// adapter hands every queued request to (and a latency-mode publisher hands
// its submits to directly, under the adapter's access lock).
//
//   118 client shutdown           answered with a client shutdown reply
//   120 / 121 client (un)registration on the connection (the base's rules)
//   133 publication submit        routed by publication type to the driver
//   147 client session accepted   the driver posts the acceptance
//   148 client-session submit     routed by publication type to the driver
//   149 managed-publisher request the connection's processMPConnectionReqMsg
// Once the adapter thread has left its loop, 118, 120, 133, 147 and 148 are
// dropped without an answer; 121 and 149 are still carried out.
//
// A publication the driver refuses is answered with one publication error
// event carrying the driver's status (not while exiting). A publication type
// the route does not know, or a submit that names no PEXED_MP connection,
// is refused the same way instead of stopping the process.
//
// No lock of its own (see PEXED_MP_Adapter.h for who may call it when).
#pragma once

#include <memory>

#include "adapters/pexedmp/PEXED_MP_AdapterClosure.h"
#include "connections/Adapter/AdapterMsgHandler.h"

namespace qmx {
namespace sessionLayer {

class MarketDataManagedActiveClientSessionMsg;
class MarketDataManagedClientSessionPubSubmitMsg;
class PEXED_MP_MarketDataPubDrvr;
class PubErrorStatus;

class PEXED_MP_AdapterMsgHandler : public AdapterMsgHandler {
 public:
  // There is at most one handler at a time.
  PEXED_MP_AdapterMsgHandler(const config::ConfigTree* tree, logger::ComponentLogger& logger);
  ~PEXED_MP_AdapterMsgHandler() override;

  void setExiting(bool exiting) override;
  // The closure manager's full collection, then the driver's clean-up; the
  // driver is deleted (the next request that needs one makes a new one).
  void cleanup() override;
  void processClosureDestroy(AdapterClosure* closure) override;
  void processMessage(support::SmartPtr<common::Message>& msg) override;
  AdapterClosureMgr& closureMgr() override { return _closureMgr; }
  const AdapterClosureMgr& closureMgr() const override { return _closureMgr; }

  void processMarketDataPublicationSubmitReq(support::SmartPtr<PubSubmitMsg>& msg) override;
  void processClientShutdownReqMsg(support::SmartPtr<ClientShutdownReqMsg>& msg) override;
  void processMarketDataBroadcastPublication(
      support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg);

  // The driver, created (and initialised) on first use.
  PEXED_MP_MarketDataPubDrvr* getPEXED_MP_MarketDataPubDrvr();
  bool hasDriver() const { return _pPEXED_MP_MarketDataPubDrvr != nullptr; }

  // Publication error texts of the refusals the handler makes itself.
  static const char* const kUnknownPublicationText;
  static const char* const kNotThisConnectionText;

 private:
  // Hands the submitter a publication error event with `status`.
  void answerFailure(PubSubmitMsg& msg, const PubErrorStatus& status);

  PEXED_MP_AdapterClosureMgr _closureMgr;
  PEXED_MP_MarketDataPubDrvr* _pPEXED_MP_MarketDataPubDrvr = nullptr;
  static PEXED_MP_AdapterMsgHandler* _pInstance;
};

}  // namespace sessionLayer
}  // namespace qmx
