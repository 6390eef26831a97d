// Dictionary subscriptions of the subscription driver. Until dictionary
// download is available, a dictionary subscription is answered at once with
// a closed status and its closure is given back.

#include "adapters/pexed/PEXED_AdapterMsgHandler.h"
#include "adapters/pexed/PEXED_MarketDataSubDrvr.h"
#include "connections/MarketData/MarketDataDictEvent.h"

namespace qmx {
namespace sessionLayer {

void PEXED_MarketDataSubDrvr::processMarketDataDictSubOpenReq(PEXED_ConnectionImpl*,
                                                              const common::InterestSpec&,
                                                              PEXED_AdapterClosure* closure) {
  processMarketDataDictClosureDestroy(closure);
}

void PEXED_MarketDataSubDrvr::processMarketDataDictClosureDestroy(PEXED_AdapterClosure* closure) {
  const support::SmartPtr<common::HandleInt>& h = closure->getHandleInt();
  if (!h.isNull()) {
    if (auto* set = dynamic_cast<common::HandleSetInt*>(h.get())) {
      if (set->getInternalClosure() == closure) set->setInternalClosure(nullptr);
    }
  }
  closureMgr().disposeRecyclableObject(closure);
}

void PEXED_MarketDataSubDrvr::PEXMarketDataDictionaryEventCallbackImpl(int, int, PEX_EVENT_INFO*) {}

}  // namespace sessionLayer
}  // namespace qmx
