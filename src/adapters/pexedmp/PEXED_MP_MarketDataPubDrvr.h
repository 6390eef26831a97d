// The publishing side of the managed publisher: one handler per kind of
// managed publication, each checking the connection and the client session,
// finding the request the publication answers and posting one event on the
// client session's channel. A refusal fills the publication error status
// and returns false; the message handler answers the submitter with it.
#pragma once

#include "connections/Adapter/AdapterMsgHandler.h"

namespace qmx {
namespace sessionLayer {

class MarketDataManagedActiveClientSessionMsg;
class MarketDataManagedClientSessionPubSubmitMsg;
class PEXED_MP_AdapterClosure;
class PEXED_MP_AdapterClosureMgr;
class PubErrorStatus;

class PEXED_MP_MarketDataPubDrvr : public AdapterDrvr {
 public:
  PEXED_MP_MarketDataPubDrvr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                             PEXED_MP_AdapterClosureMgr& closureMgr);
  ~PEXED_MP_MarketDataPubDrvr() override;

  bool readConfiguration() override;
  bool init() override;

  // Gives the closure back to the closure manager.
  void processMarketDataPubItemClosureDestroy(PEXED_MP_AdapterClosure* closure);

  // Type 133 submits (publication types 2, 7, 8, 9, 11).
  bool processMarketDataManagedItemPubReq(support::SmartPtr<PubSubmitMsg>& msg,
                                          PubErrorStatus* status);
  bool processMarketDataManagedItemsReplyPubReq(support::SmartPtr<PubSubmitMsg>& msg,
                                                PubErrorStatus* status);
  bool processMarketDataManagedItemNamesPubReq(support::SmartPtr<PubSubmitMsg>& msg,
                                               PubErrorStatus* status);
  bool processMarketDataManagedItemsInfoPubReq(support::SmartPtr<PubSubmitMsg>& msg,
                                               PubErrorStatus* status);
  bool processMarketDataManagedItemContReplyPubReq(support::SmartPtr<PubSubmitMsg>& msg,
                                                   PubErrorStatus* status);
  // Type 148 submits (publication types 3, 5, 10, 12).
  bool processMarketDataManagedGroupStatusPubReq(
      support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status);
  bool processMarketDataManagedSvcPubReq(
      support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status);
  bool processMarketDataManagedSvcLoadPubReq(
      support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status);
  bool processMarketDataManagedClientSessionPubReq(
      support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status);
  // Type 147: posts the acceptance to the sink.
  bool processMarketDataManagedActiveClientSessionMsg(
      support::SmartPtr<MarketDataManagedActiveClientSessionMsg>& msg, PubErrorStatus* status);

  static PEXED_MP_MarketDataPubDrvr* _pInstance;
};

}  // namespace sessionLayer
}  // namespace qmx
