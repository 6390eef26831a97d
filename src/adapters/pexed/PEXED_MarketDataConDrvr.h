// The contribution driver of the PEXED adapter: each contribution request is
// posted as one insert on the connection's sink channel and ends with
// exactly one contribution reply to the session: the server's
// acknowledgement (state 1), its refusal (state 2, the refusal code mapped
// to a status code), a refusal before sending (state 2, code 1), or the
// time-out "MarketData Contribution Timeout" (state 2, code 7) after the
// connection's "marketDataItemContTimeout" milliseconds. No reply goes to a
// request whose handle was released meanwhile; its closure is still given
// back.
//
// The insert tag the server echoes is the closure's generation-checked tag,
// so a response that arrives after the time-out, or for a closure handed
// out again since, finds nothing and is dropped.
//
// One driver per process; everything runs on the adapter thread.
#pragma once

#include <cstdint>

#include "connections/Adapter/AdapterMsgHandler.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"

struct PEX_EVENT_INFO;

namespace qmx {
namespace sessionLayer {

class PEXED_Adapter;
class PEXED_AdapterClosure;

class PEXED_MarketDataConDrvr : public AdapterDrvr, public support::CalloutClient {
 public:
  PEXED_MarketDataConDrvr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                          AdapterClosureMgr& closureMgr);
  ~PEXED_MarketDataConDrvr() override;

  bool init() override;
  // Drops every pending time-out.
  void cleanup() override;
  // The time-out of the contribution whose closure is given.
  void processCallout(void* closure) override;

  // Posts the contribution; true when it was sent.
  bool processMarketDataItemContSubmitReq(support::SmartPtr<MarketDataContSubmitMsg>& msg,
                                          PEXED_AdapterClosure* closure);
  void PEXInsertEventCallBackImpl(int type, PEX_EVENT_INFO* info, unsigned long sessionOptions);
  // Builds and delivers one reply, then gives the closure back.
  void processContributionReply(PEXED_AdapterClosure* closure, const char* text, int textLength,
                                const unsigned char* data, int length, int state, long code);
  // Drops the closure's time-out (its closure is being given back).
  void forgetClosure(PEXED_AdapterClosure* closure);

  static PEXED_MarketDataConDrvr* _pInstance;

 private:
  PEXED_Adapter* _pAdapter = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
