/*
 * Duplicates subscription open requests and contribution submits field by field. For
 * contributions, cloneMarketData() does the work: it fills the part common to both classes through
 * copyInto(), then adds the names, and the virtual clone() only forwards to it.
 */
#include "connections/MarketData/MarketDataMsgs.h"

#include "foundation/Support/OS/ProblemReport.h"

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

// handle_ is left out on purpose of the copied set: a clone reports a null handle until
// setHandleInt() is called on it.
void ContSubmitMsg::copyInto(ContSubmitMsg& target) const {
  target.handler_ = handler_;
  target.contributionID_ = contributionID_;
  target.env_ = env_;
  target.setConnectionPtr(getConnectionPtr());
  target.client_ = client_;
}

SmartPtr<ContSubmitMsg> ContSubmitMsg::clone() const {
  auto* pMsg = new ContSubmitMsg;
  QMX_VERIFY(pMsg);
  copyInto(*pMsg);
  return SmartPtr<ContSubmitMsg>(pMsg);
}

SmartPtr<ContSubmitMsg> MarketDataContSubmitMsg::clone() const { return cloneMarketData(); }

SmartPtr<MarketDataContSubmitMsg> MarketDataContSubmitMsg::cloneMarketData() const {
  auto* pMsg = new MarketDataContSubmitMsg;
  QMX_VERIFY(pMsg);
  copyInto(*pMsg);
  // Going through c_str() ends each name at its first NUL.
  pMsg->service_ = service_.c_str();
  pMsg->item_ = item_.c_str();
  pMsg->sector_ = sector_.c_str();
  return SmartPtr<MarketDataContSubmitMsg>(pMsg);
}

}  // namespace sessionLayer
}  // namespace qmx
