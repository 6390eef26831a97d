// The LUME3 publication driver: publishes the unmanaged market-data
// publisher's records on a "LUME3" connection, one NoxServiceTable::Publish
// per submitted publication on the item's subject. Fire and forget: only a
// refusal comes back, through the publication error status the caller
// passes in (state 1, code 1 and the reason); nothing is logged.
//
// Adapter thread only; no state of its own.
#pragma once

#include "adapters/lume3/LUME3_AdapterClosure.h"
#include "connections/PubSubmitMsg.h"
#include "connections/Statuses.h"

namespace qmx {
namespace sessionLayer {

class MarketDataPubSubmitMsg;

class LUME3_MarketDataPubDrvr : public LUME3_AdapterDrvr {
 public:
  using LUME3_AdapterDrvr::LUME3_AdapterDrvr;

  // True when the record was handed to the service table; otherwise
  // `error` holds the refusal.
  bool processMarketDataUnmanagedItemPubSubmitReq(const MarketDataPubSubmitMsg& msg,
                                                  PubErrorStatus& error);
};

}  // namespace sessionLayer
}  // namespace qmx
