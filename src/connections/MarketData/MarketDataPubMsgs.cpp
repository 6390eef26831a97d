/*
 * Builds independent copies of the two publication submits. The envelope is shared between source
 * and clone, while the names or the client session id are copied, so a clone can be readdressed
 * without touching its source.
 */
#include "connections/MarketData/MarketDataPubMsgs.h"

#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

SmartPtr<MarketDataPubSubmitMsg> MarketDataPubSubmitMsg::clone() const {
  auto* pMsg = new MarketDataPubSubmitMsg;
  QMX_VERIFY(pMsg);
  // The smart pointer takes ownership before the fields are filled, so the message is released if
  // a later copy throws.
  SmartPtr<MarketDataPubSubmitMsg> copy(pMsg);
  pMsg->setEventSourceHandlerPtr(getEventSourceHandlerPtr());
  pMsg->setSubmitNumber(getSubmitNumber());
  pMsg->setPubEnv(getPubEnv());
  pMsg->service_ = service_.c_str();
  pMsg->item_ = item_.c_str();
  pMsg->sector_ = sector_.c_str();
  pMsg->setConnectionPtr(getConnectionPtr());
  pMsg->setConnectionClientPtr(getConnectionClientPtr());
  return copy;
}

SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>
MarketDataManagedClientSessionPubSubmitMsg::clone() const {
  auto* pMsg = new MarketDataManagedClientSessionPubSubmitMsg;
  QMX_VERIFY(pMsg);
  SmartPtr<MarketDataManagedClientSessionPubSubmitMsg> copy(pMsg);
  pMsg->setEventSourceHandlerPtr(getEventSourceHandlerPtr());
  pMsg->setSubmitNumber(getSubmitNumber());
  pMsg->setPubEnv(getPubEnv());
  // setPublication() takes a reference, so a source without a publication must skip it; the clone
  // then relies on the envelope alone.
  if (getPublication() != nullptr) pMsg->setPublication(*getPublication());
  pMsg->clientSessionID_ = clientSessionID_;
  pMsg->setConnectionPtr(getConnectionPtr());
  pMsg->setConnectionClientPtr(getConnectionClientPtr());
  return copy;
}

}  // namespace sessionLayer
}  // namespace qmx
