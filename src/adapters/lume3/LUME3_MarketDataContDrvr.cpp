#include "adapters/lume3/LUME3_MarketDataContDrvr.h"

#include <cstring>

#include "adapters/lume3/LUME3_DriverSupport.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/names/NoxNames.h"
#include "bus/sessions/NoxSession.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketData/MarketDataStatuses.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

namespace {

constexpr uint32_t kContributing = 0x40001073u;
// A contribution callback update that is not a contribution reply.
constexpr uint32_t kNotAReply = 0x80001074u;

const char* const kFailed = "Failed to contribute the market data item";

MarketDataContSubmitMsg* submitOf(LUME3_AdapterClosure* closure) {
  return static_cast<MarketDataContSubmitMsg*>(closure->driverMessage.get());
}

const MarketDataItemCont* contributionOf(LUME3_AdapterClosure* closure) {
  MarketDataContSubmitMsg* msg = submitOf(closure);
  if (msg == nullptr || !msg->getContEnv()) return nullptr;
  return dynamic_cast<const MarketDataItemCont*>(&msg->getContEnv()->getContribution());
}

const unsigned char* bytesOf(const MarketDataItemCont* c) {
  return c != nullptr ? c->getBuffer().getData() : nullptr;
}
long sizeOf(const MarketDataItemCont* c) {
  return c != nullptr && c->getBuffer().getData() != nullptr ? c->getBuffer().getSize() : 0;
}

}  // namespace

LUME3_MarketDataContDrvr* LUME3_MarketDataContDrvr::_pInstance = nullptr;

LUME3_MarketDataContDrvr::LUME3_MarketDataContDrvr(const config::ConfigTree* tree,
                                                   logger::ComponentLogger& logger,
                                                   LUME3_AdapterClosureMgr& closureMgr)
    : LUME3_AdapterDrvr(tree, logger, closureMgr) {
  QMX_VERIFY(!_pInstance);
  _pInstance = this;
}

LUME3_MarketDataContDrvr::~LUME3_MarketDataContDrvr() {
  if (_pInstance == this) _pInstance = nullptr;
}

bool LUME3_MarketDataContDrvr::processMarketDataItemContSubmitReq(
    const support::SmartPtr<MarketDataContSubmitMsg>& msg, LUME3_AdapterClosure* closure) {
  QMX_VERIFY(closure->closureType == LUME3_AdapterClosure::MarketDataItemContClosure);
  // The submit carries the reply's contribution id and envelope.
  closure->driverMessage = support::SmartPtr<common::Message>(msg.get());

  LUME3_ConnectionInt* connection = lume3ConnectionOf(msg->getConnectionPtr());
  const ServiceInfo* service = nullptr;
  const char* errorText =
      lume3RefusalFor(connection, connection != nullptr && connection->supportsContributions(),
                      "Connection does not support contributions", msg->getServiceName(), service);
  if (errorText == nullptr) {
    const bool concentrator = service->getInfrastructureType() == ODOV;
    closure->sectorFixed = concentrator;
    const common::QMX_String sector =
        lume3OutgoingSector(*connection, *service, msg->getSector(), msg->getItemName(), true);
    const common::QMX_String subject = DOVLume3Helper::makeSubject(
        lume3BusServiceName(*service).c_str(), msg->getItemName().c_str(), sector.c_str(), "NaE",
        connection->getTranslateDelayData());
    closure->sector = DOVLume3Helper::getSector(subject.c_str());
    closure->exchange = DOVLume3Helper::getExchangeForSymbol(subject.c_str());
    if (subject.empty()) {
      errorText = kFailed;  // a name too long for a subject: refused, never cut
    } else if (contribute(*connection, contributionOf(closure), errorText, subject, closure,
                          concentrator)) {
      return true;
    }
  }
  if (closureMgr().isActiveClosure(closure))
    processContributionReply(closure, errorText, nullptr, 0, MarketDataItemContReplyStatus::Refused,
                             MarketDataItemContReplyStatus::None);
  return false;
}

bool LUME3_MarketDataContDrvr::contribute(LUME3_ConnectionInt& connection,
                                          const MarketDataItemCont* contribution,
                                          const char*& errorText, const common::QMX_String& subject,
                                          LUME3_AdapterClosure* closure, bool concentrator) {
  errorText = kFailed;
  nox::NoxServiceTable* table = connection.getNoxServiceTable();
  if (table == nullptr) return false;
  void* data = const_cast<unsigned char*>(bytesOf(contribution));
  const unsigned long size = static_cast<unsigned long>(sizeOf(contribution));

  if (!concentrator) {
    logger().log(kContributing, common::SeverityInformation, subject.c_str());
    if (!connection.supportsPublications()) {
      errorText = "Contribution failed due to publishing connection does not exist.";
      return false;
    }
    const nox::NoxErr result = table->Publish(
        subject.c_str(), nox::NOX_MSG_VERIFY, nox::NOX_STATUS_OK, data, size, nullptr, 0, nullptr,
        nox::NOX_PROPERTY_REQUEST_TYPE, static_cast<intptr_t>(nox::NOX_LUME3_PUBLISH_BATCHED),
        nox::NOX_PROPERTY_SEND_IDENTITY,
        static_cast<intptr_t>(connection.getPublishAccountingInformation() ? 1 : 0), 0);
    if (!result.ok()) return false;
    NOX_LUME3_DOV_ContribCallbackImpl(true, closure, contribution);
    return true;
  }

  nox::NoxLume3UpdateCallback current = nullptr;
  if (!table->GetProperty(nox::NOX_PROPERTY_CONTRIB_CALLBACK, &current, 0).ok()) return false;
  if (current == nullptr &&
      !table
           ->SetProperty(nox::NOX_PROPERTY_CONTRIB_CALLBACK,
                         reinterpret_cast<intptr_t>(&NOX_LUME3_ContribCallback), 0)
           .ok())
    return false;
  // The table's answer counts: a refused contribution is answered now, not
  // by the time-out.
  if (!table->Contribute(subject.c_str(), data, size, closure).ok()) return false;
  nox::NoxSession* session = timerSession(closure);
  const long timeout = connection.getMarketDataItemContTimeout();
  if (session == nullptr ||
      !session->AddTimer(&closure->contTimer, static_cast<uint32_t>(timeout < 0 ? 0 : timeout),
                         &contTimerProc, closure)) {
    closure->contTimer = nullptr;
    return false;
  }
  return true;
}

nox::NoxSession* LUME3_MarketDataContDrvr::timerSession(LUME3_AdapterClosure* closure) {
  LUME3_ConnectionInt* connection = lume3ConnectionOf(closure->connection);
  nox::NoxServiceTable* table = connection != nullptr ? connection->getNoxServiceTable() : nullptr;
  if (table != nullptr && table->Session() != nullptr) return table->Session();
  return LUME3_Adapter::getNoxSession();
}

void LUME3_MarketDataContDrvr::NOX_LUME3_DOV_ContribCallbackImpl(
    bool ok, LUME3_AdapterClosure* closure, const MarketDataItemCont* contribution) {
  if (!closureMgr().isActiveClosure(closure)) return;
  int32_t state = MarketDataItemContReplyStatus::Refused;
  int32_t code = MarketDataItemContReplyStatus::None;
  lume3Converter().convertRecStatus2ContReplyStatus(
      ok ? nox::NOX_STATUS_OK : nox::NOX_STATUS_NO_REPLY, state, code);
  processContributionReply(closure, ok ? "Ok" : "Contribution Failed", bytesOf(contribution),
                           sizeOf(contribution), state, code);
}

void LUME3_MarketDataContDrvr::NOX_LUME3_ContribCallback(nox::NoxLume3SubUpdate* update,
                                                         void* closure) {
  if (_pInstance != nullptr && update != nullptr)
    _pInstance->NOX_LUME3_ContribCallbackImpl(update, static_cast<LUME3_AdapterClosure*>(closure));
}

void LUME3_MarketDataContDrvr::NOX_LUME3_ContribCallbackImpl(nox::NoxLume3SubUpdate* update,
                                                             LUME3_AdapterClosure* closure) {
  if (!closureMgr().isActiveClosure(closure)) return;
  if (update->MsgType() != nox::NOX_MSG_CONTRIB_REPLY) {
    // Bus input: not worth ending the process over. The contribution keeps
    // waiting for its reply or its time-out.
    logger().log(kNotAReply, common::SeverityWarning, update->MsgTypeStr());
    return;
  }
  int32_t state = MarketDataItemContReplyStatus::Refused;
  int32_t code = MarketDataItemContReplyStatus::None;
  lume3Converter().convertRecStatus2ContReplyStatus(update->MsgStatus(), state, code);
  // The concentrator's text, or the record status's name without one.
  common::QMX_String text;
  const unsigned long size = update->DataSize();
  const char* data = static_cast<const char*>(update->UpdateData());
  if (size != 0 && data != nullptr) {
    text = common::QMX_String(data, static_cast<int>(strnlen(data, size)), true);
  } else {
    text = update->MsgStatusStr();
  }
  processContributionReply(closure, text.c_str(), nullptr, 0, state, code);
}

void LUME3_MarketDataContDrvr::contTimerProc(void* closure, nox::_NoxEventId*) {
  if (_pInstance != nullptr)
    _pInstance->contTimerProcImpl(static_cast<LUME3_AdapterClosure*>(closure));
}

void LUME3_MarketDataContDrvr::contTimerProcImpl(LUME3_AdapterClosure* closure) {
  if (!closureMgr().isActiveClosure(closure)) return;
  closure->contTimer = nullptr;  // it has fired
  processContributionReply(closure, "Contribution timed out", nullptr, 0,
                           MarketDataItemContReplyStatus::Refused,
                           MarketDataItemContReplyStatus::Timeout);
}

void LUME3_MarketDataContDrvr::processContributionReply(LUME3_AdapterClosure* closure,
                                                        const char* text, const unsigned char* data,
                                                        long size, int32_t state, int32_t code) {
  support::SmartPtr<common::HandleInt> handle = closure->handle;
  MarketDataContSubmitMsg* msg = submitOf(closure);
  ConnectionClient* client = closure->client;
  if (!handle.isNull() && handle->isActive() && !isExiting() && client != nullptr) {
    auto* reply = new MarketDataItemContReplyEventImplMsg;
    reply->setContID(msg != nullptr ? msg->getContributionID() : 0);
    reply->setConnectionPtr(closure->connection);
    if (msg != nullptr) reply->setContEnv(msg->getContEnv());
    reply->setEventSourceHandlerPtr(closure->eventSourceHandler);
    reply->setBuffer(common::Buffer(data, data != nullptr ? static_cast<int>(size) : 0));
    MarketDataItemContReplyStatus status;
    status.setState(static_cast<MarketDataItemContReplyStatus::State>(state));
    status.setStatusCode(code);
    status.setStatusText(common::QMX_String(text != nullptr ? text : ""));
    reply->setStatus(status);
    reply->setHandleInt(handle);
    client->putResponse(reply);
  }
  processMarketDataItemContClosureDestroy(closure);
}

void LUME3_MarketDataContDrvr::processMarketDataItemContClosureDestroy(
    LUME3_AdapterClosure* closure) {
  if (!closureMgr().isActiveClosure(closure)) return;
  if (closure->contTimer != nullptr) {
    if (nox::NoxSession* session = timerSession(closure)) session->RemoveTimer(closure->contTimer);
    closure->contTimer = nullptr;
  }
  closureMgr().disposeClosure(closure);
}

}  // namespace sessionLayer
}  // namespace qmx
