#include "adapters/sdov/SDOV_AdapterMsgHandler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "adapters/sdov/SDOV_Adapter.h"
#include "adapters/sdov/SDOV_Connection.h"
#include "adapters/sdov/SDOV_ReplyEvents.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using support::SmartPtr;

namespace {

constexpr uint32_t kUnsupportedType = 0x800010D4u;
constexpr uint32_t kUnsupportedInterest = 0x800010D5u;
constexpr uint32_t kRequestFailed = 0xC00010E5u;
// The longest subject asked for. It goes to the concentrator as a field name
// (at most 254 characters), and its record comes back in a field named
// "<status>.<substatus>.<subject>": with the shortest prefix, "0.0.", 250
// characters are left for the subject.
constexpr size_t kMaxSubject = nox::NOXMSG_MAX_NAME_LENGTH - 1 - 4;

support::RecyclableObject* noClosure() { return nullptr; }

SDOV_ConnectionInt* sdovConnectionOf(const Connection* c) {
  QMX_VERIFY_MSG(c != nullptr && c->getConnectionType() == Connection::SDOV,
                 "Invalid connection type was passed into processMarketDataSubOpenReq");
  return const_cast<SDOV_ConnectionInt*>(static_cast<const SDOV_ConnectionInt*>(c));
}

}  // namespace

SDOV_AdapterMsgHandler::SDOV_AdapterMsgHandler(const config::ConfigTree* tree,
                                               logger::ComponentLogger& logger)
    : AdapterMsgHandler(tree, logger), closures_(&noClosure, tree, logger, *this) {}

SDOV_AdapterMsgHandler::~SDOV_AdapterMsgHandler() = default;

void SDOV_AdapterMsgHandler::processMessage(SmartPtr<common::Message>& msg) {
  if (!msg) return;
  const int32_t type = msg->getMsgType();
  switch (type) {
    case SubCloseAllReqMsgEnum:
    case ClientShutdownReqMsgEnum:
    case ConnectionCapabilitiesOpenReqMsgEnum:
    case ConnectionCapabilitiesCloseReqMsgEnum:
    case MarketDataSubOpenReqMsgEnum:
      AdapterMsgHandler::processMessage(msg);
      return;
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "%d", static_cast<int>(type));
      componentLogger().log(kUnsupportedType, common::SeverityWarning, text);
      return;
    }
  }
}

void SDOV_AdapterMsgHandler::processClientShutdownReqMsg(SmartPtr<ClientShutdownReqMsg>& msg) {
  QMX_VERIFY(msg->getEventSourceHandlerPtr() != nullptr);
  if (msg->getConnectionClientPtr() == nullptr) return;
  auto* reply = new ClientShutdownReplyMsg;
  reply->setEventSourceHandlerPtr(msg->getEventSourceHandlerPtr());
  msg->getConnectionClientPtr()->putResponse(reply);
}

void SDOV_AdapterMsgHandler::processMarketDataSubOpenReq(SmartPtr<MarketDataSubOpenReqMsg>& msg) {
  SDOV_ConnectionInt* connection = sdovConnectionOf(msg->getConnectionPtr());
  const SmartPtr<common::HandleInt>& handle = msg->getHandleInt();
  QMX_VERIFY(!handle.isNull());
  // Withdrawn by the connection when its socket was lost: the session asks
  // for the item again once the connection is back.
  if (!connection->beginRequest(msg.get())) return;
  // The request stays the connection's until its answer or failure is
  // handed over (or it is held for the next connect), whatever ends it.
  struct InHand {
    SDOV_ConnectionInt* connection;
    const common::Message* msg;
    bool held = false;
    ~InHand() {
      if (!held) connection->endRequest(msg);
    }
  } inHand{connection, msg.get()};
  const SDOV_ConnectionInt::AskedAs asked = connection->askedAs(*msg);
  // Asked again for an item the connection no longer keeps (its subscriber
  // closed everything here since): nobody waits for the answer.
  if (asked == SDOV_ConnectionInt::AskedAs::NoLongerWanted) return;
  const bool again = asked == SDOV_ConnectionInt::AskedAs::Again;
  // The subscriber has withdrawn the request already.
  if (!handle->isActive()) {
    connection->forgetItem(handle.get());
    return;
  }
  const int32_t specType = handle->getInterestSpecType();
  if (specType != MarketDataItemSubEnum && specType != MarketDataDictSubEnum) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(specType));
    componentLogger().log(kUnsupportedInterest, common::SeverityWarning, text);
    return;
  }
  if (specType == MarketDataDictSubEnum) {
    processDictionary(*connection, *msg);
    return;
  }
  // The socket was lost since the request was queued: it waits for the
  // next connect with the connection's other held requests (a kept item's
  // is made anew at that connect).
  if (again && !connection->isReady()) return;
  SmartPtr<common::Message> whole(msg.get());
  if (connection->holdIfNotReady(whole)) {
    inHand.held = true;
    return;
  }
  switch (processItemSnapshot(*connection, *msg,
                              connection->getServiceInfoByName(msg->getServiceName()), again)) {
    case StreamAfter::Open:
      connection->keepItemOpen(msg);
      break;
    case StreamAfter::Ended:
      connection->forgetItem(handle.get());
      break;
    case StreamAfter::Stale:
      break;
  }
}

SDOV_AdapterMsgHandler::StreamAfter SDOV_AdapterMsgHandler::processItemSnapshot(
    SDOV_ConnectionInt& connection, MarketDataSubOpenReqMsg& msg, const ServiceInfo* service,
    bool again) {
  const char* servicePart =
      service != nullptr ? service->getFeedName().c_str() : msg.getServiceName().c_str();
  const char* serviceName =
      service != nullptr ? service->getName().c_str() : msg.getServiceName().c_str();
  const char* sector = !msg.getSector().empty() ? msg.getSector().c_str()
                                                : connection.getDefaultSectorName().c_str();
  const common::QMX_String subject = DOVLume3Helper::makeSubject(
      servicePart, msg.getItemName().c_str(), sector, "NaE", connection.getTranslateDelayData());
  // A longer subject would be cut, on its way or in the reply, into another
  // subject (another item's data): the item is closed saying why.
  if (subject.empty() || subject.length() > kMaxSubject) {
    componentLogger().log(kRequestFailed, common::SeverityError, msg.getItemName().c_str());
    deliverFailure(connection, msg, serviceName, "Item name too long for a concentrator subject");
    return StreamAfter::Ended;
  }
  request_.ReUse();
  connection.addSubjectToRequest(&request_, subject);
  nox::NoxMsg reply;
  ++requestsSent_;
  const SmartPtr<common::HandleInt>& handle = msg.getHandleInt();
  const SDOV_ConnectionInt::RequestResult result =
      connection.doSDOV_Request(&request_, &reply, [&handle] { return !handle->isActive(); });
  if (result == SDOV_ConnectionInt::RequestResult::AwaitsReconnect) {
    // The concentrator was found gone, before the request went or while
    // it owed the answer: no failure for the item. The Down makes the
    // session ask for it again once the connection is back, with the
    // others it had open here; a kept item the connection asks for again
    // itself.
    connection.reportLoss();
    return again ? StreamAfter::Stale : StreamAfter::Ended;
  }
  if (result != SDOV_ConnectionInt::RequestResult::Answered) {
    // Withdrawn while it waited (the request was given up): no status for
    // an item nobody has.
    if (!handle->isActive()) {
      connection.reportLoss();
      return StreamAfter::Ended;
    }
    // A kept item asked for again on a connection lost meanwhile stays
    // stale, kept, and is asked again at the next connect.
    if (again && !connection.isReady()) {
      connection.reportLoss();
      return StreamAfter::Stale;
    }
    componentLogger().log(kRequestFailed, common::SeverityError, subject.c_str());
    const std::string text =
        std::string("Snapshot request to the concentrator failed for ") + subject.c_str();
    deliverFailure(connection, msg, serviceName, text.c_str());
    // Only now the connection's Down, if the socket was lost: the session
    // would otherwise park the item on its way to waiting for the connection
    // and drop this status, and the item would be asked for again on every
    // reconnect without end.
    connection.reportLoss();
    return StreamAfter::Ended;
  }
  SDOV_ReplyTarget target;
  target.connection = &connection;
  target.handle = msg.getHandleInt();
  target.service = service;
  target.client = msg.getConnectionClientPtr();
  target.serviceName = serviceName;
  target.itemName = msg.getItemName().c_str();
  target.requestedServiceNameLength = msg.getRequestedServiceNameLength();
  const auto& spec = static_cast<const MarketDataItemSub&>(target.handle->getInterestSpec());
  target.finalAlways = spec.isSnapshotReq() || connection.getSnapshotService();
  target.again = again;
  target.exiting = isExiting();
  int finals = 0;
  if (SDOV_processMarketDataReply(reply, *SDOV_Adapter::getNoxConverter(), target, &finals) > 0)
    return finals == 0 && !target.exiting ? StreamAfter::Open : StreamAfter::Ended;
  // The concentrator answered without an entry for the subject: nothing else
  // would ever answer the item. It is closed as an item the concentrator
  // does not have is; asking again would only be answered the same way.
  componentLogger().log(kRequestFailed, common::SeverityError, subject.c_str());
  const std::string text = std::string("The concentrator did not return ") + subject.c_str();
  deliverFailure(connection, msg, serviceName, text.c_str(), MarketDataItemStatus::Closed);
  return StreamAfter::Ended;
}

void SDOV_AdapterMsgHandler::deliverFailure(SDOV_ConnectionInt& connection,
                                            MarketDataSubOpenReqMsg& msg, const char* serviceName,
                                            const char* text, MarketDataItemStatus::State state) {
  // The request would otherwise wait for an answer that never comes: a
  // final status (recoverable unless told otherwise: the session asks again).
  SDOV_ReplyTarget target;
  target.connection = &connection;
  target.handle = msg.getHandleInt();
  target.client = msg.getConnectionClientPtr();
  target.serviceName = serviceName;
  target.itemName = msg.getItemName().c_str();
  target.requestedServiceNameLength = msg.getRequestedServiceNameLength();
  target.exiting = isExiting();
  SDOV_deliverItemStatus(target, state, text, true);
}

void SDOV_AdapterMsgHandler::processDictionary(SDOV_ConnectionInt& connection,
                                               MarketDataSubOpenReqMsg& msg) {
  QMX_VERIFY(msg.getHandleInt()->getInterestSpecType() == MarketDataDictSubEnum);
  auto* event = new MarketDataDictEventImplMsg;
  event->setHandleInt(const_cast<SmartPtr<common::HandleInt>&>(msg.getHandleInt()));
  event->status().setState(MarketDataDictStatus::Failed);
  event->status().setStatusCode(MarketDataDictStatus::NotObtained);
  event->status().setStatusText(common::QMX_String("Data Dictionary not available through SDOV."));
  event->setConnectionPtr(&connection);
  event->setLastEventFromEventStream(true);
  ConnectionClient* client = msg.getConnectionClientPtr();
  if (client != nullptr && !isExiting()) {
    client->putResponse(event);
  } else {
    SmartPtr<common::Message> drop(event);  // nobody takes it: gone with this reference
  }
}

}  // namespace sessionLayer
}  // namespace qmx
