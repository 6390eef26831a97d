// The LUME3 contribution driver: carries the market-data contributor's
// contributions over a "LUME3" connection and answers each with exactly one
// contribution reply event. Two roads, by the service's infrastructure type:
//   - a concentrator service (type 3) takes the contribution through
//     NoxServiceTable::Contribute; the concentrator's CONTRIB_REPLY reaches
//     the contribution callback, and a timer on the table's bus session
//     ("marketDataItemContTimeout") answers "Contribution timed out" when no
//     reply comes;
//   - every other service takes it as a publication on the publisher
//     transport, answered "Ok" at once with the contributed bytes.
// A contribution the table refuses is answered at once with "Failed to
// contribute the market data item". A callback update of another type than
// CONTRIB_REPLY is logged and dropped; the contribution keeps waiting.
//
// The closure (type 4) keeps the submit message (its contribution id and
// envelope), the concentrator flag (sectorFixed), the subject's sector and
// exchange, and the reply timer (contTimer). One driver per process; the
// static callbacks reach it through _pInstance. Adapter thread only.
#pragma once

#include <cstdint>

#include "adapters/lume3/LUME3_AdapterClosure.h"
#include "common/QMX_String.h"

namespace qmx {
namespace nox {
class NoxLume3SubUpdate;
class NoxSession;
class _NoxEventId;
}  // namespace nox

namespace sessionLayer {

class LUME3_ConnectionInt;
class MarketDataContSubmitMsg;
class MarketDataItemCont;

class LUME3_MarketDataContDrvr : public LUME3_AdapterDrvr {
 public:
  LUME3_MarketDataContDrvr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                           LUME3_AdapterClosureMgr& closureMgr);
  ~LUME3_MarketDataContDrvr() override;

  // True when the contribution went out (its reply comes later or has been
  // given already); false when it was refused (the refusal was answered).
  bool processMarketDataItemContSubmitReq(const support::SmartPtr<MarketDataContSubmitMsg>& msg,
                                          LUME3_AdapterClosure* closure);
  // Cancels the closure's timer and gives the closure back.
  void processMarketDataItemContClosureDestroy(LUME3_AdapterClosure* closure);

  // The concentrator's answer for the closure (called by the table).
  static void NOX_LUME3_ContribCallback(nox::NoxLume3SubUpdate* update, void* closure);
  void NOX_LUME3_ContribCallbackImpl(nox::NoxLume3SubUpdate* update, LUME3_AdapterClosure* closure);
  static void contTimerProc(void* closure, nox::_NoxEventId* id);
  void contTimerProcImpl(LUME3_AdapterClosure* closure);

  static LUME3_MarketDataContDrvr* _pInstance;

 private:
  bool contribute(LUME3_ConnectionInt& connection, const MarketDataItemCont* contribution,
                  const char*& errorText, const common::QMX_String& subject,
                  LUME3_AdapterClosure* closure, bool concentrator);
  void NOX_LUME3_DOV_ContribCallbackImpl(bool ok, LUME3_AdapterClosure* closure,
                                         const MarketDataItemCont* contribution);
  // One reply event to the contributor (unless its handle went), then the
  // closure is destroyed.
  void processContributionReply(LUME3_AdapterClosure* closure, const char* text,
                                const unsigned char* data, long size, int32_t state, int32_t code);
  // The session the closure's timer runs on: the table's, else the
  // process bus session.
  static nox::NoxSession* timerSession(LUME3_AdapterClosure* closure);
};

}  // namespace sessionLayer
}  // namespace qmx
