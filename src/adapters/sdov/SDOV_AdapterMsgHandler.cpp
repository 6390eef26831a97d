#include "adapters/sdov/SDOV_AdapterMsgHandler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "adapters/sdov/SDOV_Adapter.h"
#include "adapters/sdov/SDOV_Connection.h"
#include "adapters/sdov/SDOV_ReplyEvents.h"
#include "bus/sessions/NoxDovSock.h"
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

// What a request takes besides its subjects: the message header, "VERSION"
// and the "SUBJECTS" part's own header, with room to spare.
constexpr uint32_t kRequestEnvelopeBytes = 128;

support::RecyclableObject* noClosure() { return nullptr; }

SDOV_ConnectionInt* sdovConnectionOf(const Connection* c) {
  QMX_VERIFY_MSG(c != nullptr && c->getConnectionType() == Connection::SDOV,
                 "Invalid connection type was passed into processMarketDataSubOpenReq");
  return const_cast<SDOV_ConnectionInt*>(static_cast<const SDOV_ConnectionInt*>(c));
}

}  // namespace

uint32_t SDOV_AdapterMsgHandler::subjectBytes(size_t subjectLength) {
  // The subject's field: its name with the NUL, the 4 tag bytes and the
  // 4-byte hint, and a field header's worth to spare.
  const uint32_t name = static_cast<uint32_t>(subjectLength) + 1;
  return nox::NoxField::OneSize(name, nox::NOXMSG_OPAQUE, 4, nox::NOXMSG_UINT, 4) + 8;
}

const uint32_t SDOV_AdapterMsgHandler::kMostBytesOfOneSubject =
    SDOV_AdapterMsgHandler::subjectBytes(kMaxSubject);

SDOV_AdapterMsgHandler::SDOV_AdapterMsgHandler(const config::ConfigTree* tree,
                                               logger::ComponentLogger& logger)
    : AdapterMsgHandler(tree, logger),
      closures_(&noClosure, tree, logger, *this),
      askBytes_(kRequestEnvelopeBytes) {}

SDOV_AdapterMsgHandler::~SDOV_AdapterMsgHandler() = default;

void SDOV_AdapterMsgHandler::processMessage(SmartPtr<common::Message>& msg) {
  if (!msg) return;
  const int32_t type = msg->getMsgType();
  // Any other request comes after the items gathered before it have their
  // answers (a close-all or a client's close then finds them answered).
  if (type != MarketDataSubOpenReqMsgEnum) flushAsks();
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

bool SDOV_AdapterMsgHandler::needsNoLibraryCall(const common::Message& msg) const {
  return msg.getMsgType() == MarketDataSubOpenReqMsgEnum && !isExiting() &&
         askBytes_ + kMostBytesOfOneSubject <= kRequestBodyLimit;
}

void SDOV_AdapterMsgHandler::mainLoopIteration() {
  flushAsks();
  AdapterMsgHandler::mainLoopIteration();
}

void SDOV_AdapterMsgHandler::cleanup() {
  flushAsks();
  AdapterMsgHandler::cleanup();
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
  const ServiceInfo* service = connection->getServiceInfoByName(msg->getServiceName());
  const char* servicePart =
      service != nullptr ? service->getFeedName().c_str() : msg->getServiceName().c_str();
  const char* sector = !msg->getSector().empty() ? msg->getSector().c_str()
                                                 : connection->getDefaultSectorName().c_str();
  common::QMX_String subject = DOVLume3Helper::makeSubject(
      servicePart, msg->getItemName().c_str(), sector, "NaE", connection->getTranslateDelayData());
  // A longer subject would be cut, on its way or in the reply, into another
  // subject (another item's data): the item is closed saying why.
  if (subject.empty() || subject.length() > kMaxSubject) {
    componentLogger().log(kRequestFailed, common::SeverityError, msg->getItemName().c_str());
    deliverFailure(*connection, *msg,
                   service != nullptr ? service->getName().c_str() : msg->getServiceName().c_str(),
                   "Item name too long for a concentrator subject");
    connection->forgetItem(handle.get());
    return;
  }
  // One request goes to one concentrator, and holds what its body has room
  // for.
  const uint32_t bytes = subjectBytes(subject.length());
  if (!asks_.empty() &&
      (asks_.front().connection != connection || askBytes_ + bytes > kRequestBodyLimit))
    flushAsks();
  Ask ask;
  ask.connection = connection;
  ask.msg = msg;
  ask.service = service;
  ask.subject = subject;
  ask.again = again;
  asks_.push_back(std::move(ask));
  askBytes_ += bytes;
  inHand.held = true;
}

void SDOV_AdapterMsgHandler::flushAsks() {
  if (asks_.empty()) return;
  // The items are taken out first: nothing done below gathers into them.
  asking_.swap(asks_);
  askBytes_ = kRequestEnvelopeBytes;
  std::vector<Ask>& asks = asking_;
  struct Done {
    std::vector<Ask>& asks;
    std::vector<Ask>& gathering;
    ~Done() {
      for (Ask& a : asks) a.connection->endRequest(a.msg.get());
      asks.clear();
      // The storage is kept for the next request.
      if (gathering.empty()) gathering.swap(asks);
    }
  } done{asks, asks_};
  SDOV_ConnectionInt& connection = *asks.front().connection;
  // Q's exit: an item still to be asked for is not answered.
  if (isExiting()) return;
  bySubject_.clear();
  request_.ReUse();
  for (size_t i = 0; i < asks.size(); ++i) {
    const std::string_view key(asks[i].subject.c_str(), asks[i].subject.length());
    auto found = bySubject_.emplace(key, static_cast<int>(i));
    if (!found.second) {
      // Chained behind the last item of that subject.
      int last = found.first->second;
      while (asks[static_cast<size_t>(last)].next >= 0) last = asks[static_cast<size_t>(last)].next;
      asks[static_cast<size_t>(last)].next = static_cast<int>(i);
      continue;
    }
    connection.addSubjectToRequest(&request_, asks[i].subject);
  }
  nox::NoxMsg reply;
  ++requestsSent_;
  // Given up only once nobody waits for any of its answers.
  const std::function<bool()> abandoned = [&asks] {
    for (const Ask& a : asks)
      if (a.msg->getHandleInt()->isActive()) return false;
    return true;
  };
  const SDOV_ConnectionInt::RequestResult result =
      connection.doSDOV_Request(&request_, &reply, abandoned);
  if (result == SDOV_ConnectionInt::RequestResult::AwaitsReconnect) {
    // The concentrator was found gone, before the request went or while
    // it owed the answer: no failure for the items. The Down makes the
    // session ask for them again once the connection is back, with the
    // others it had open here; a kept item the connection asks for again
    // itself.
    for (Ask& a : asks) finish(a, a.again ? StreamAfter::Stale : StreamAfter::Ended);
    connection.reportLoss();
    return;
  }
  if (result != SDOV_ConnectionInt::RequestResult::Answered) {
    for (Ask& a : asks) finish(a, afterFailure(a));
    // Only now the connection's Down, if the socket was lost: the session
    // would otherwise park the items on their way to waiting for the
    // connection and drop these statuses, and they would be asked for again
    // on every reconnect without end.
    connection.reportLoss();
    return;
  }
  nox::NoxDovReply walk;
  const bool oneSubject = bySubject_.size() == 1;
  for (nox::NoxErr e = walk.First(&reply); e.ok(); e = walk.Next()) {
    if (oneSubject) {
      deliverEntry(walk, 0);
      continue;
    }
    auto found = bySubject_.find(std::string_view(walk.subject));
    if (found != bySubject_.end()) deliverEntry(walk, found->second);
  }
  bySubject_.clear();
  for (Ask& a : asks) finish(a, afterAnswer(a));
}
void SDOV_AdapterMsgHandler::deliverEntry(const nox::NoxDovReply& walk, int first) {
  const bool exiting = isExiting();
  for (int i = first; i >= 0; i = asking_[static_cast<size_t>(i)].next) {
    Ask& ask = asking_[static_cast<size_t>(i)];
    const MarketDataSubOpenReqMsg& msg = *ask.msg;
    // Closed while it was asked: nobody takes its events.
    if (!msg.getHandleInt()->isActive()) continue;
    SDOV_ReplyTarget target;
    target.connection = ask.connection;
    target.handle = msg.getHandleInt();
    target.service = ask.service;
    target.client = msg.getConnectionClientPtr();
    target.serviceName = serviceNameOf(ask);
    target.itemName = msg.getItemName().c_str();
    target.requestedServiceNameLength = msg.getRequestedServiceNameLength();
    const auto& spec = static_cast<const MarketDataItemSub&>(target.handle->getInterestSpec());
    target.finalAlways = spec.isSnapshotReq() || ask.connection->getSnapshotService();
    target.again = ask.again;
    target.exiting = exiting;
    const int ends = SDOV_deliverReplyEntry(walk, *SDOV_Adapter::getNoxConverter(), target);
    if (ends < 0) continue;
    ++ask.made;
    ask.finals += ends;
  }
}

SDOV_AdapterMsgHandler::StreamAfter SDOV_AdapterMsgHandler::afterAnswer(Ask& ask) {
  MarketDataSubOpenReqMsg& msg = *ask.msg;
  if (!msg.getHandleInt()->isActive()) return StreamAfter::Ended;
  if (ask.made > 0) return ask.finals == 0 && !isExiting() ? StreamAfter::Open : StreamAfter::Ended;
  // The concentrator answered without an entry for the subject: nothing else
  // would ever answer the item. It is closed as an item the concentrator
  // does not have is; asking again would only be answered the same way.
  componentLogger().log(kRequestFailed, common::SeverityError, ask.subject.c_str());
  const std::string text = std::string("The concentrator did not return ") + ask.subject.c_str();
  deliverFailure(*ask.connection, msg, serviceNameOf(ask), text.c_str(),
                 MarketDataItemStatus::Closed);
  return StreamAfter::Ended;
}

SDOV_AdapterMsgHandler::StreamAfter SDOV_AdapterMsgHandler::afterFailure(Ask& ask) {
  MarketDataSubOpenReqMsg& msg = *ask.msg;
  // Withdrawn while it waited (the request was given up): no status for
  // an item nobody has.
  if (!msg.getHandleInt()->isActive()) return StreamAfter::Ended;
  // A kept item asked for again on a connection lost meanwhile stays
  // stale, kept, and is asked again at the next connect.
  if (ask.again && !ask.connection->isReady()) return StreamAfter::Stale;
  componentLogger().log(kRequestFailed, common::SeverityError, ask.subject.c_str());
  const std::string text =
      std::string("Snapshot request to the concentrator failed for ") + ask.subject.c_str();
  deliverFailure(*ask.connection, msg, serviceNameOf(ask), text.c_str());
  return StreamAfter::Ended;
}

const char* SDOV_AdapterMsgHandler::serviceNameOf(const Ask& ask) {
  return ask.service != nullptr ? ask.service->getName().c_str()
                                : ask.msg->getServiceName().c_str();
}

void SDOV_AdapterMsgHandler::finish(Ask& ask, StreamAfter after) {
  switch (after) {
    case StreamAfter::Open:
      ask.connection->keepItemOpen(ask.msg);
      break;
    case StreamAfter::Ended:
      ask.connection->forgetItem(ask.msg->getHandleInt().get());
      break;
    case StreamAfter::Stale:
      break;
  }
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
