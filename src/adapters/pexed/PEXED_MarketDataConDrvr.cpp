/*
 * Sends contributions as insert messages and turns the server's answer, an early refusal or an
 * expired timer into a reply for the session. The closure carries the request between these steps:
 * the submit method stores the contribution id and envelope in it, and the insert callback finds
 * it again by its tag. The three endings meet in processContributionReply, which gives the closure
 * back, so callers must not touch it afterwards. init has to succeed before anything is submitted,
 * because time-outs are registered with the adapter it acquires.
 */
#include "adapters/pexed/PEXED_MarketDataConDrvr.h"

#include <cstring>

#include "adapters/pexed/PEXED_Adapter.h"
#include "adapters/pexed/PEXED_AdapterMsgHandler.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataStatuses.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using support::SmartPtr;

// Set by the constructor and cleared by the destructor; the constructor verifies that no other
// driver is registered.
PEXED_MarketDataConDrvr* PEXED_MarketDataConDrvr::_pInstance = nullptr;

namespace {
constexpr uint32_t kContributionRefused = 0x800011C5u;
constexpr uint32_t kUnmatchedResponse = 0x800011C5u;

// Null when the closure has no envelope. The cast is unchecked, so callers first establish that
// the closure is a contribution closure.
const MarketDataItemCont* itemOf(const PEXED_AdapterClosure* c) {
  const SmartPtr<ContEnv>& env = c->getMarketDataItemContEnv();
  if (env.isNull()) return nullptr;
  return static_cast<const MarketDataItemCont*>(&env->getContribution());
}

// Maps the refusal code to the session's status code. Two denial codes share DeniedBySource, and a
// code without a case becomes None.
long nakStatusCode(int nak) {
  switch (nak) {
    case PEX_INS_ACCESS_DENIED:
    case PEX_INS_DENIED_BY_SRC:
      return MarketDataItemContReplyStatus::DeniedBySource;
    case PEX_INS_SRC_DOWN:
      return MarketDataItemContReplyStatus::SourceDown;
    case PEX_INS_SRC_UNKNOWN:
      return MarketDataItemContReplyStatus::SourceUnknown;
    case PEX_INS_NO_RESOURCES:
      return MarketDataItemContReplyStatus::TemporarilyUnavailable;
    case PEX_INS_NO_RESP:
      return MarketDataItemContReplyStatus::Timeout;
    case PEX_INS_GATEWAY_DOWN:
      return MarketDataItemContReplyStatus::GatewayDown;
    default:
      return MarketDataItemContReplyStatus::None;
  }
}
}  // namespace

PEXED_MarketDataConDrvr::PEXED_MarketDataConDrvr(const config::ConfigTree* tree,
                                                 logger::ComponentLogger& logger,
                                                 AdapterClosureMgr& closureMgr)
    : AdapterDrvr(tree, logger, closureMgr) {
  QMX_VERIFY(_pInstance == nullptr);
  _pInstance = this;
}

PEXED_MarketDataConDrvr::~PEXED_MarketDataConDrvr() {
  // Pending time-outs refer to this driver, so they are dropped while the adapter reference is
  // still held, and only then is the reference released.
  if (_pAdapter != nullptr) {
    _pAdapter->dropThreadCalloutRequests(*this);
    _pAdapter->release();
  }
  if (_pInstance == this) _pInstance = nullptr;
}

bool PEXED_MarketDataConDrvr::init() {
  // Configuration is read first, so a failure there leaves _pAdapter null, which cleanup,
  // forgetClosure and the destructor all allow for.
  if (!AdapterHelper::readConfiguration()) return false;
  _pAdapter = PEXED_Adapter::acquire();
  return _pAdapter != nullptr;
}

void PEXED_MarketDataConDrvr::cleanup() {
  if (_pAdapter != nullptr) _pAdapter->dropThreadCalloutRequests(*this);
}

void PEXED_MarketDataConDrvr::forgetClosure(PEXED_AdapterClosure* closure) {
  if (_pAdapter != nullptr) _pAdapter->dropThreadCalloutRequest(*this, closure);
}

bool PEXED_MarketDataConDrvr::processMarketDataItemContSubmitReq(
    SmartPtr<MarketDataContSubmitMsg>& msg, PEXED_AdapterClosure* closure) {
  auto* connection = const_cast<PEXED_ConnectionImpl*>(
      static_cast<const PEXED_ConnectionImpl*>(msg->getConnectionPtr()));
  QMX_VERIFY(closure->getClosureType() == AdapterClosure::MarketDataItemContClosure);
  // Stored before any check, because the refusal at the end also reads the id and the envelope
  // from the closure.
  closure->_contributionId = msg->getContributionID();
  closure->setMarketDataItemContEnv(msg->getContEnv());
  const MarketDataItemCont* item = itemOf(closure);
  const ServiceInfo* service = connection->getServiceInfoByName(msg->getServiceName());

  // The checks run in order and the first that fails supplies the reason. A failed send sets it
  // too, so the code after the chain is reached by refusals only.
  const char* reason = nullptr;
  if (!connection->supportsContributions()) {
    reason = "PEX Connection does not support contributions";
  } else if (!connection->isUp()) {
    reason = "PEX Connection is not ready";
  } else if (msg->getItemName().empty() || msg->getServiceName().empty()) {
    reason = "Subject cannot be empty";
  } else if (service == nullptr) {
    // The session routes contributions by service; a service this
    // connection does not know is refused rather than followed.
    reason = "Unknown service name requested";
  } else if (service->getStatus().getState() == MarketDataSvcStatus::Down) {
    reason = "Market data service is down";
  } else {
    PEX_EVENT_INFO e{};
    // Tag 0 is never sent: the response is matched by tag alone, so such a request is refused with
    // the general failure text.
    int32_t tag = closure->getTag();
    // The server knows the service by its feed name.
    e.Insert.ServiceName = service->getFeedName().c_str();
    e.Insert.InsertName = msg->getItemName().c_str();
    e.Insert.InsertTag = tag;
    e.Insert.DataLength = item != nullptr ? item->getBuffer().getSize() : 0;
    e.Insert.Data = item != nullptr ? item->getBuffer().getData() : nullptr;
    // The time-out is added only after the send has succeeded; a failed send falls through to the
    // refusal and leaves no timer behind.
    if (tag != 0 && connection->sendPEXMessage(PEX_ET_INSERT, &e)) {
      closure->_itemName = msg->getItemName();
      closure->_serviceInfo = service;
      // Every submitted contribution gets its time-out, so it is always
      // answered.
      _pAdapter->addThreadCalloutRequest(
          *this, closure, static_cast<int>(connection->getMarketDataItemContTimeout()), false,
          true);
      return true;
    }
    reason = "Failed to make market data item contribution";
  }
  componentLogger().log(kContributionRefused, common::SeverityWarning, msg->getItemName().c_str(),
                        reason);
  // Replying gives the closure back, so it is done only while the closure is in use. After false
  // the caller must treat the closure as gone.
  if (closure->isInUse())
    processContributionReply(closure, reason, static_cast<int>(std::strlen(reason)), nullptr, 0,
                             MarketDataItemContReplyStatus::Refused,
                             MarketDataItemContReplyStatus::None);
  return false;
}

void PEXED_MarketDataConDrvr::PEXInsertEventCallBackImpl(int type, PEX_EVENT_INFO* info,
                                                         unsigned long) {
  if (isExiting() || info == nullptr) return;
  if (type != PEX_ET_INSERT_ACK && type != PEX_ET_INSERT_NAK) return;
  const PEX_INSERT_RESPONSE_INFO& r = info->InsertResponse;
  PEXED_AdapterClosure* closure = PEXED_AdapterClosure::closureForTag(r.InsertTag);
  if (closure == nullptr ||
      closure->getClosureType() != AdapterClosure::MarketDataItemContClosure) {
    // Late (after the time-out), repeated or not ours.
    componentLogger().log(kUnmatchedResponse, common::SeverityInformation,
                          r.InsertName != nullptr ? r.InsertName : "",
                          "insert response for no pending contribution dropped");
    return;
  }
  const bool ack = type == PEX_ET_INSERT_ACK;
  const char* text = ack ? "OK" : "Contribution Failed";
  int textLength = static_cast<int>(std::strlen(text));
  // A response without bytes (some servers send an empty text) keeps the
  // default text.
  if (r.Data != nullptr && r.DataLength > 0) {
    text = static_cast<const char*>(r.Data);
    // The server's text is passed on with its length, so it needs no NUL at its end.
    textLength = r.DataLength;
  }
  const MarketDataItemCont* item = itemOf(closure);
  // The timer goes before the reply, since the reply recycles the closure. processCallout checks
  // only use and type, so a timer left behind could end a later contribution that was given the
  // same closure.
  if (_pAdapter != nullptr) _pAdapter->dropThreadCalloutRequest(*this, closure);
  processContributionReply(
      closure, text, textLength, item != nullptr ? item->getBuffer().getData() : nullptr,
      item != nullptr ? item->getBuffer().getSize() : 0,
      ack ? MarketDataItemContReplyStatus::Accepted : MarketDataItemContReplyStatus::Refused,
      ack ? static_cast<long>(MarketDataItemContReplyStatus::None) : nakStatusCode(r.NakCode));
}

void PEXED_MarketDataConDrvr::processCallout(void* value) {
  auto* closure = static_cast<PEXED_AdapterClosure*>(value);
  QMX_VERIFY(closure != nullptr);
  // A callout for a closure that was given back, or now serves another kind of request, is
  // ignored.
  if (!closure->isInUse() || closure->getClosureType() != AdapterClosure::MarketDataItemContClosure)
    return;
  const MarketDataItemCont* item = itemOf(closure);
  const char* text = "MarketData Contribution Timeout";
  // As with a server response, the contribution's own bytes go back with the reply; only the
  // refusal before sending leaves them out.
  processContributionReply(closure, text, static_cast<int>(std::strlen(text)),
                           item != nullptr ? item->getBuffer().getData() : nullptr,
                           item != nullptr ? item->getBuffer().getSize() : 0,
                           MarketDataItemContReplyStatus::Refused,
                           MarketDataItemContReplyStatus::Timeout);
}

void PEXED_MarketDataConDrvr::processContributionReply(PEXED_AdapterClosure* closure,
                                                       const char* text, int textLength,
                                                       const unsigned char* data, int length,
                                                       int state, long code) {
  QMX_VERIFY(closure->getClosureType() == AdapterClosure::MarketDataItemContClosure);
  auto* reply = new MarketDataItemContReplyEventImplMsg;
  reply->setContID(closure->_contributionId);
  reply->setConnectionPtr(closure->getConnection());
  reply->setContEnv(closure->getMarketDataItemContEnv());
  reply->setEventSourceHandlerPtr(
      const_cast<common::EventSourceHandler*>(closure->getEventSourceHandler()));
  // Without data the length is forced to 0, so the buffer never pairs a null pointer with a size.
  common::Buffer buffer(data, data != nullptr ? length : 0);
  reply->setBuffer(buffer);
  MarketDataItemContReplyStatus status;
  status.setState(static_cast<MarketDataItemContReplyStatus::State>(state));
  status.setStatusCode(code);
  QMX_String statusText;
  if (textLength > 0) statusText = QMX_String(text, textLength, true);
  status.setStatusText(statusText);
  reply->setStatus(status);

  SmartPtr<common::HandleInt> handle = closure->getHandleInt();
  if (!handle.isNull()) reply->setHandleInt(handle);
  auto* client = const_cast<ConnectionClient*>(closure->getConnectionClient());
  // The reply is already built at this point, so when nobody can receive it, it has to be
  // destroyed here instead of handed over.
  if (handle.isNull() || !handle->isActive() || isExiting() || client == nullptr) {
    SmartPtr<common::Message> drop(reply);  // the last reference goes here
  } else {
    client->putResponse(reply);
  }
  // Comes last and on both paths: the reply is filled from the closure, and an undeliverable reply
  // must still free the closure for reuse.
  closureMgr().disposeRecyclableObject(closure);
}

}  // namespace sessionLayer
}  // namespace qmx
