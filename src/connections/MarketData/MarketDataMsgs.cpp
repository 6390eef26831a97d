#include "connections/MarketData/MarketDataMsgs.h"

namespace qmx {
namespace sessionLayer {

SmartPtr<MarketDataSubOpenReqMsg> MarketDataSubOpenReqMsg::cloneMarketData() const {
  SmartPtr<MarketDataSubOpenReqMsg> copy(new MarketDataSubOpenReqMsg);
  copyInto(*copy);
  copy->service_ = service_;
  copy->item_ = item_;
  copy->sector_ = sector_;
  copy->requestedServiceNameLength_ = requestedServiceNameLength_;
  copy->qos_ = qos_;
  return copy;
}

}  // namespace sessionLayer
}  // namespace qmx
