#include "adapters/lume3/LUME3_AdapterMsgHandler.h"

#include <cstdio>
#include <cstring>

#include "adapters/lume3/LUME3_Adapter.h"
#include "adapters/lume3/LUME3_MarketDataContDrvr.h"
#include "adapters/lume3/LUME3_MarketDataDictDrvr.h"
#include "adapters/lume3/LUME3_MarketDataPubDrvr.h"
#include "adapters/lume3/LUME3_MarketDataSubDrvr.h"
#include "connections/Events.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/MarketDataStatuses.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

namespace {

constexpr uint32_t kUnknownRequest = 0x80000FA8u;
constexpr uint32_t kUnsupportedInterest = 0x80000FA9u;

// The generic closure manager of the skeleton's dispatcher is kept empty:
// LUME3 closures live in their own manager.
support::RecyclableObject* noClosure() { return nullptr; }

// Closure type of a subscription interest.
constexpr int32_t kItemSubInterest = 101;
constexpr int32_t kDictSubInterest = 106;

}  // namespace

LUME3_AdapterMsgHandler::LUME3_AdapterMsgHandler(const config::ConfigTree* tree,
                                                 logger::ComponentLogger& logger)
    : AdapterMsgHandler(tree, logger),
      genericClosures_(&noClosure, tree, logger, *this),
      lume3Closures_(tree, logger, this) {}

LUME3_AdapterMsgHandler::~LUME3_AdapterMsgHandler() = default;

void LUME3_AdapterMsgHandler::setExiting(bool exiting) {
  AdapterMsgHandler::setExiting(exiting);
  lume3Closures_.setExiting(exiting);
  if (subDriver_) subDriver_->setExiting(exiting);
  if (pubDrvr_) pubDrvr_->setExiting(exiting);
  if (contDrvr_) contDrvr_->setExiting(exiting);
  if (dictDrvr_) dictDrvr_->setExiting(exiting);
}

void LUME3_AdapterMsgHandler::processMessage(support::SmartPtr<common::Message>& msg) {
  if (!msg) return;
  const int32_t type = msg->getMsgType();
  switch (type) {
    case SubOpenReqMsgEnum:
    case SubCloseReqMsgEnum:
    case SubCloseAllReqMsgEnum:
    case ClientShutdownReqMsgEnum:
    case ConnectionCapabilitiesOpenReqMsgEnum:
    case ConnectionCapabilitiesCloseReqMsgEnum:
    case PubSubmitMsgEnum:
    case MarketDataSubOpenReqMsgEnum:
    case MarketDataPubSubmitMsgEnum:
    case MarketDataContSubmitMsgEnum:
      AdapterMsgHandler::processMessage(msg);
      return;
    case ContSubmitMsgEnum:
      return;  // dropped: contributions come as type 134
    default: {
      char text[24];
      std::snprintf(text, sizeof text, "%d\n\n", static_cast<int>(type));
      componentLogger().log(kUnknownRequest, common::SeverityWarning, text);
      return;
    }
  }
}

void LUME3_AdapterMsgHandler::processSubOpenReq(support::SmartPtr<SubOpenReqMsg>& msg) {
  const support::SmartPtr<common::HandleInt>& handle = msg->getHandleInt();
  if (!handle || !handle->isActive()) return;
  // Plain subscription opens are not served: logged, and no closure is kept.
  char text[24];
  std::snprintf(text, sizeof text, "%d\n\n", static_cast<int>(handle->getInterestSpecType()));
  componentLogger().log(kUnsupportedInterest, common::SeverityWarning, text);
}

void LUME3_AdapterMsgHandler::processMarketDataSubOpenReq(
    support::SmartPtr<MarketDataSubOpenReqMsg>& msg) {
  const support::SmartPtr<common::HandleInt>& handle = msg->getHandleInt();
  Connection* connection = const_cast<Connection*>(msg->getConnectionPtr());
  ConnectionClient* client = msg->getConnectionClientPtr();
  if (!handle || connection == nullptr || client == nullptr || !handle->isActive()) return;
  const int32_t specType = handle->getInterestSpecType();
  if (specType != kItemSubInterest && specType != kDictSubInterest) {
    // No closure is left behind for an interest this adapter does not serve.
    char text[24];
    std::snprintf(text, sizeof text, "%d\n\n", static_cast<int>(specType));
    componentLogger().log(kUnsupportedInterest, common::SeverityWarning, text);
    return;
  }
  if (specType == kDictSubInterest) {
    processDictSubOpenReq(msg);
    return;
  }
  if (specType == kItemSubInterest && connection->getConnectionType() == Connection::LUME3) {
    LUME3_MarketDataSubDrvr* driver = getSubDriver();
    LUME3_AdapterClosure* closure = lume3Closures_.allocateClosure();
    closure->closureType = LUME3_AdapterClosure::MarketDataItemSubClosure;
    closure->handle = handle;
    closure->client = client;
    closure->connection = connection;
    closure->eventSourceHandler = msg->getEventSourceHandlerPtr();
    closure->nameLengthHint = msg->getRequestedServiceNameLength();
    LUME3_MarketDataSubDrvr::setInternalClosure(handle, closure);
    if (driver->processMarketDataItemSubOpenReq(connection, handle->getInterestSpec(),
                                                msg->getServiceName(), msg->getItemName(),
                                                msg->getSector(), closure)) {
      if (isExiting()) return;
      auto* reply = new MarketDataSubOpenConfReplyMsg;
      reply->setConnectionPtr(connection);
      reply->setClosure(closure);
      reply->setHandleInt(handle);
      reply->setServiceName(msg->getServiceName());
      reply->setItemName(msg->getItemName());
      client->putResponse(reply);
    }
    return;
  }
  // Opens on connections without an item road end at once with a status
  // the session can recover from.
  refuseOpen(*msg, "Connection does not support subscriptions");
}

void LUME3_AdapterMsgHandler::refuseOpen(MarketDataSubOpenReqMsg& req, const char* reason) {
  const support::SmartPtr<common::HandleInt>& handle = req.getHandleInt();
  Connection* connection = const_cast<Connection*>(req.getConnectionPtr());
  ConnectionClient* client = req.getConnectionClientPtr();
  MarketDataItemEventImplMsg* m = MarketDataItemEventImplMsg::create(
      0, 0, static_cast<int>(req.getServiceName().length()),
      static_cast<int>(req.getItemName().length()), 0, static_cast<int>(std::strlen(reason)), 0);
  if (m == nullptr || isExiting()) {
    if (m != nullptr) m->destroy();
    return;
  }
  m->setConnectionPtr(connection);
  m->setHandleInt(const_cast<support::SmartPtr<common::HandleInt>&>(handle));
  m->setStatusTextRaw(reason);
  m->setServiceNameRaw(req.getServiceName().c_str());
  m->setItemNameRaw(req.getItemName().c_str());
  m->setMarketDataMsgType(MarketDataItemEvent::MarketDataMessageType(6));
  m->getStatusRef().setState(MarketDataItemStatus::ClosedRecover);
  m->getStatusRef().setStatusCode(MarketDataItemStatus::None);
  m->setLastEventFromEventStream(true);
  client->putResponse(m);
}

LUME3_MarketDataSubDrvr* LUME3_AdapterMsgHandler::getSubDriver() {
  if (!subDriver_) {
    subDriver_ = std::make_unique<LUME3_MarketDataSubDrvr>(
        getConfigTree(), componentLogger(), lume3Closures_, LUME3_Adapter::getConverter());
    subDriver_->setExiting(isExiting());
    subDriver_->init();
  }
  return subDriver_.get();
}

LUME3_AdapterClosure* LUME3_AdapterMsgHandler::setUpClosure(
    const support::SmartPtr<common::HandleInt>& handle, ConnectionClient* client,
    Connection* connection, common::EventSourceHandler* handler) {
  LUME3_AdapterClosure* closure = lume3Closures_.allocateClosure();
  closure->handle = handle;
  closure->eventSourceHandler = handler;
  closure->client = client;
  closure->connection = connection;
  return closure;
}

void LUME3_AdapterMsgHandler::processDictSubOpenReq(
    support::SmartPtr<MarketDataSubOpenReqMsg>& msg) {
  const support::SmartPtr<common::HandleInt>& handle = msg->getHandleInt();
  Connection* connection = const_cast<Connection*>(msg->getConnectionPtr());
  ConnectionClient* client = msg->getConnectionClientPtr();
  LUME3_MarketDataDictDrvr* driver = getLUME3_MarketDataDictDrvr();
  if (driver == nullptr) return;
  LUME3_AdapterClosure* closure =
      setUpClosure(handle, client, connection, handle->getEventSourceHandler());
  // A close request finds the closure through the handle.
  LUME3_MarketDataSubDrvr::setInternalClosure(handle, closure);
  closure->closureType = LUME3_AdapterClosure::MarketDataDictSubClosure;
  bool replied = false;
  if (!driver->processMarketDataDictSubOpenReq(connection, handle->getInterestSpec(), closure,
                                               replied) ||
      replied || isExiting())
    return;
  auto* reply = new MarketDataSubOpenConfReplyMsg;
  reply->setConnectionPtr(connection);
  reply->setClosure(closure);
  reply->setHandleInt(handle);
  reply->setServiceName(msg->getServiceName());
  reply->setItemName(msg->getItemName());
  client->putResponse(reply);
}

void LUME3_AdapterMsgHandler::processSubCloseReq(support::SmartPtr<SubCloseReqMsg>& msg) {
  const support::SmartPtr<common::HandleInt>& handle = msg->getHandleInt();
  if (!handle || handle->getInternalClosure() == nullptr) return;
  auto* closure = static_cast<LUME3_AdapterClosure*>(msg->getClosure());
  if (!lume3Closures_.isActiveClosure(closure)) return;
  if (closure->handle.get() != handle.get()) return;
  processClosureDestroy(closure);
}

void LUME3_AdapterMsgHandler::processSubCloseAllReq(support::SmartPtr<SubCloseAllReqMsg>& msg) {
  lume3Closures_.destroyClosures(msg->getEventSourceHandlerPtr());
}

void LUME3_AdapterMsgHandler::refusePublication(PubSubmitMsg& msg, const char* text) {
  PubErrorStatus status;
  status.setState(PubErrorStatus::Error);
  status.setStatusCode(PubErrorStatus::None);
  status.setStatusText(common::QMX_String(text));
  sendPublicationError(msg, status);
}

void LUME3_AdapterMsgHandler::sendPublicationError(PubSubmitMsg& msg,
                                                   const PubErrorStatus& status) {
  ConnectionClient* client = msg.getConnectionClientPtr();
  if (client == nullptr || isExiting() || !msg.getPubEnv()) return;
  auto* event = new PubErrorEventImplMsg;
  event->setPubID(msg.getSubmitNumber());
  event->setConnectionPtr(msg.getConnectionPtr());
  event->setPubEnv(msg.getPubEnv());
  event->setStatus(status);
  event->setEventSourceHandlerPtr(msg.getEventSourceHandlerPtr());
  client->putResponse(event);
}

void LUME3_AdapterMsgHandler::processPublicationSubmitReq(support::SmartPtr<PubSubmitMsg>& msg) {
  // Only market-data publications (type 133) are served; a plain submit is
  // refused rather than ending the process.
  refusePublication(*msg, "Invalid publication type");
}

void LUME3_AdapterMsgHandler::processMarketDataPublicationSubmitReq(
    support::SmartPtr<PubSubmitMsg>& msg) {
  if (!msg->getPubEnv()) return;
  auto* submit = dynamic_cast<MarketDataPubSubmitMsg*>(msg.get());
  if (submit == nullptr || msg->getPubEnv()->getPublication().getPublicationType() !=
                               Publication::MarketDataUnmanagedItem) {
    refusePublication(*msg, "Invalid publication type");
    return;
  }
  LUME3_MarketDataPubDrvr* driver = getLUME3_MarketDataPubDrvr();
  if (driver == nullptr) return;
  PubErrorStatus status;
  if (driver->processMarketDataUnmanagedItemPubSubmitReq(*submit, status)) return;
  sendPublicationError(*msg, status);
}

void LUME3_AdapterMsgHandler::processMarketDataContributionSubmitReq(
    support::SmartPtr<MarketDataContSubmitMsg>& msg) {
  support::SmartPtr<common::HandleInt> handle = msg->getHandleInt();
  ConnectionClient* client = msg->getConnectionClientPtr();
  Connection* connection = const_cast<Connection*>(msg->getConnectionPtr());
  // Nobody to answer: dropped. Anything else gets its one reply from the
  // driver, a refusal for a missing or foreign connection too.
  if (handle.isNull() || !handle->isActive() || client == nullptr ||
      msg->getEventSourceHandlerPtr() == nullptr)
    return;
  LUME3_MarketDataContDrvr* driver = getLUME3_MarketDataContDrvr();
  if (driver == nullptr) return;
  LUME3_AdapterClosure* closure =
      setUpClosure(handle, client, connection, msg->getEventSourceHandlerPtr());
  closure->closureType = LUME3_AdapterClosure::MarketDataItemContClosure;
  driver->processMarketDataItemContSubmitReq(msg, closure);
}

void LUME3_AdapterMsgHandler::processClientShutdownReqMsg(
    support::SmartPtr<ClientShutdownReqMsg>& msg) {
  if (msg->getEventSourceHandlerPtr() == nullptr || msg->getConnectionClientPtr() == nullptr)
    return;
  auto* reply = new ClientShutdownReplyMsg;
  reply->setEventSourceHandlerPtr(msg->getEventSourceHandlerPtr());
  msg->getConnectionClientPtr()->putResponse(reply);
}

void LUME3_AdapterMsgHandler::processClosureDestroy(LUME3_AdapterClosure* closure) {
  if (!lume3Closures_.isActiveClosure(closure)) return;
  switch (closure->closureType) {
    case LUME3_AdapterClosure::MarketDataItemSubClosure:
      if (subDriver_) {
        subDriver_->processMarketDataItemClosureDestroy(closure, atExit_);
        return;
      }
      break;
    case LUME3_AdapterClosure::MarketDataDictSubClosure:
      if (dictDrvr_) {
        dictDrvr_->processMarketDataDictClosureDestroy(closure);
        return;
      }
      break;
    case LUME3_AdapterClosure::MarketDataItemContClosure:
      if (contDrvr_) {
        contDrvr_->processMarketDataItemContClosureDestroy(closure);
        return;
      }
      break;
    default:
      break;
  }
  // Every other closure ends here; none is ever left active for the
  // clean-up to trip over.
  lume3Closures_.disposeClosure(closure);
}

LUME3_MarketDataPubDrvr* LUME3_AdapterMsgHandler::getLUME3_MarketDataPubDrvr() {
  if (!pubDrvr_ && !isExiting()) {
    pubDrvr_.reset(new LUME3_MarketDataPubDrvr(getConfigTree(), componentLogger(), lume3Closures_));
    pubDrvr_->init();
  }
  return pubDrvr_.get();
}

LUME3_MarketDataContDrvr* LUME3_AdapterMsgHandler::getLUME3_MarketDataContDrvr() {
  if (!contDrvr_ && !isExiting()) {
    contDrvr_.reset(
        new LUME3_MarketDataContDrvr(getConfigTree(), componentLogger(), lume3Closures_));
    contDrvr_->init();
  }
  return contDrvr_.get();
}

LUME3_MarketDataDictDrvr* LUME3_AdapterMsgHandler::getLUME3_MarketDataDictDrvr() {
  if (!dictDrvr_ && !isExiting()) {
    dictDrvr_.reset(
        new LUME3_MarketDataDictDrvr(getConfigTree(), componentLogger(), lume3Closures_));
    dictDrvr_->init();
  }
  return dictDrvr_.get();
}

void LUME3_AdapterMsgHandler::processConnectionUp(LUME3_AdapterConnection* c) {
  if (subDriver_) subDriver_->endParked(c);
  if (subDriver_) lume3Closures_.processConnectionUp(subDriver_.get(), c);
  if (dictDrvr_) lume3Closures_.processConnectionUp(dictDrvr_.get(), c);
  if (pubDrvr_) lume3Closures_.processConnectionUp(pubDrvr_.get(), c);
  if (contDrvr_) lume3Closures_.processConnectionUp(contDrvr_.get(), c);
}

void LUME3_AdapterMsgHandler::processConnectionDown(LUME3_AdapterConnection* c) {
  if (subDriver_) lume3Closures_.processConnectionDown(subDriver_.get(), c);
  if (dictDrvr_) lume3Closures_.processConnectionDown(dictDrvr_.get(), c);
  if (pubDrvr_) lume3Closures_.processConnectionDown(pubDrvr_.get(), c);
  if (contDrvr_) lume3Closures_.processConnectionDown(contDrvr_.get(), c);
}

void LUME3_AdapterMsgHandler::processConnectionLost(LUME3_AdapterConnection* c) {
  if (subDriver_) lume3Closures_.processConnectionLost(subDriver_.get(), c);
}

void LUME3_AdapterMsgHandler::processServiceDown(LUME3_AdapterConnection* c, const char* feed) {
  if (subDriver_) lume3Closures_.processServiceDown(subDriver_.get(), c, feed);
}

void LUME3_AdapterMsgHandler::processConnectionStale(LUME3_AdapterConnection* c) {
  if (subDriver_) lume3Closures_.processConnectionStale(subDriver_.get(), c);
  if (dictDrvr_) lume3Closures_.processConnectionStale(dictDrvr_.get(), c);
  if (pubDrvr_) lume3Closures_.processConnectionStale(pubDrvr_.get(), c);
  if (contDrvr_) lume3Closures_.processConnectionStale(contDrvr_.get(), c);
}

void LUME3_AdapterMsgHandler::processDataLost(LUME3_AdapterConnection* c) {
  if (subDriver_) lume3Closures_.processDataLost(subDriver_.get(), c);
}

void LUME3_AdapterMsgHandler::cleanupDelayedUnsubscription(Connection* c) {
  if (subDriver_) subDriver_->cleanup(c);
}

void LUME3_AdapterMsgHandler::cleanup() {
  // Parked closures end first; then every closure is unsubscribed without
  // waiting for its connection, so the clean-up always ends.
  if (subDriver_) subDriver_->cleanup(nullptr);
  const bool atExit = atExit_;
  atExit_ = true;
  lume3Closures_.cleanup();
  atExit_ = atExit;
  subDriver_.reset();
  dictDrvr_.reset();
  pubDrvr_.reset();
  contDrvr_.reset();
}

}  // namespace sessionLayer
}  // namespace qmx
