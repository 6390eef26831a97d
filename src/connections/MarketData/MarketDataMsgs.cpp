#include "connections/MarketData/MarketDataMsgs.h"

namespace qmx {
namespace sessionLayer {

SmartPtr<MarketDataSubOpenReqMsg> MarketDataSubOpenReqMsg::cloneMarketData() const {
  SmartPtr<MarketDataSubOpenReqMsg> copy(new MarketDataSubOpenReqMsg);
  copyInto(*copy);
  copy->service_ = service_;
  copy->item_ = item_;
  copy->subject_ = subject_;
  copy->qos_ = qos_;
  return copy;
}

}  // namespace sessionLayer
}  // namespace qmx
