/*
 * Takes the managed-publisher requests of the adapter and passes each to the market data driver,
 * to the connection it names or to the base class. Two submit routes share one pattern: check the
 * connection, find the publication, switch on its type, and send an error event if nothing
 * accepted it. The driver is made when a request first needs it and is deleted by cleanup(), so
 * code here reaches it through the getter and keeps no pointer. The driver and the handler work on
 * the same closure manager, which therefore has to outlive the driver.
 */
#include "adapters/pexedmp/PEXED_MP_AdapterMsgHandler.h"

#include "adapters/pexedmp/PEXED_MP_Connection.h"
#include "adapters/pexedmp/PEXED_MP_MarketDataPubDrvr.h"
#include "connections/Events.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/Statuses.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace sessionLayer {

using support::SmartPtr;

// Set by the constructor and cleared by the destructor, so a new handler can be made once the old
// one is gone.
PEXED_MP_AdapterMsgHandler* PEXED_MP_AdapterMsgHandler::_pInstance = nullptr;

const char* const PEXED_MP_AdapterMsgHandler::kUnknownPublicationText =
    "Invalid publication type was passed in processPublicationSubmitReq";
const char* const PEXED_MP_AdapterMsgHandler::kNotThisConnectionText =
    "PEX_MP Connection does not support publications";

namespace {
// The cast is unchecked: M has to be the class that belongs to the getMsgType() value the caller
// has just tested.
template <class M>
SmartPtr<M> as(SmartPtr<common::Message>& msg) {
  return SmartPtr<M>(static_cast<M*>(msg.get()));
}

// The managed-publisher connection a request names, or null.
PEXED_MP_ConnectionInt* mpConnectionOf(const Connection* c) {
  // The type code is tested first, so the dynamic_cast is only tried on connections that claim to
  // be PEXED_MP; it still gives null if the object is of another class.
  if (c == nullptr || c->getConnectionType() != Connection::PEXED_MP) return nullptr;
  return const_cast<PEXED_MP_ConnectionInt*>(dynamic_cast<const PEXED_MP_ConnectionInt*>(c));
}

// Only fills the status; nothing is sent here. The caller leaves its done flag false, and that
// leads to answerFailure(). The state is Error while the code stays None, so the text alone
// carries the reason.
void refuse(PubErrorStatus& status, const char* text) {
  status.setState(PubErrorStatus::Error);
  status.setStatusCode(PubErrorStatus::None);
  status.setStatusText(QMX_String(text));
}
}  // namespace

PEXED_MP_AdapterMsgHandler::PEXED_MP_AdapterMsgHandler(const config::ConfigTree* tree,
                                                       logger::ComponentLogger& logger)
    : AdapterMsgHandler(tree, logger), _closureMgr(tree, logger, *this) {
  // A second handler made while the first is alive fails here, before it could replace the
  // pointer.
  QMX_VERIFY(!_pInstance);
  _pInstance = this;
}

PEXED_MP_AdapterMsgHandler::~PEXED_MP_AdapterMsgHandler() {
  // The driver holds a reference to _closureMgr, which as a member is destroyed only after this
  // body, so the driver has to go here. After cleanup() the pointer is null and the delete does
  // nothing.
  delete _pPEXED_MP_MarketDataPubDrvr;
  _pPEXED_MP_MarketDataPubDrvr = nullptr;
  _pInstance = nullptr;
}

void PEXED_MP_AdapterMsgHandler::setExiting(bool exiting) {
  AdapterHelper::setExiting(exiting);
  // The closure manager keeps its own exiting flag, so both have to be told.
  _closureMgr.setExiting(exiting);
}

void PEXED_MP_AdapterMsgHandler::cleanup() {
  // Closures go before the driver: processClosureDestroy() hands item closures to the driver and
  // would create a new one if the old were already deleted.
  _closureMgr.cleanup();
  if (_pPEXED_MP_MarketDataPubDrvr != nullptr) {
    _pPEXED_MP_MarketDataPubDrvr->cleanup();
    delete _pPEXED_MP_MarketDataPubDrvr;
    _pPEXED_MP_MarketDataPubDrvr = nullptr;
  }
}

PEXED_MP_MarketDataPubDrvr* PEXED_MP_AdapterMsgHandler::getPEXED_MP_MarketDataPubDrvr() {
  if (_pPEXED_MP_MarketDataPubDrvr == nullptr) {
    _pPEXED_MP_MarketDataPubDrvr =
        new PEXED_MP_MarketDataPubDrvr(getConfigTree(), componentLogger(), _closureMgr);
    // Runs once per driver object, right after creation. A driver made again after cleanup() is
    // initialised again.
    bool initVal = _pPEXED_MP_MarketDataPubDrvr->init();
    QMX_VERIFY(initVal);
  }
  return _pPEXED_MP_MarketDataPubDrvr;
}

void PEXED_MP_AdapterMsgHandler::processClosureDestroy(AdapterClosure* closure) {
  if (closure == nullptr) return;
  // A delete time of 0 s and 0 ms marks a closure still in use. With 0 s and 5 ms it has been
  // returned before, and a second return would dispose of it twice.
  const support::Time& t = closure->getDeleteTime();
  if (t.seconds != 0 || t.milliseconds != 0) return;  // already given back
  if (closure->getClosureType() == PEXED_MP_AdapterClosure::kManagedPubItemClosure) {
    getPEXED_MP_MarketDataPubDrvr()->processMarketDataPubItemClosureDestroy(
        static_cast<PEXED_MP_AdapterClosure*>(closure));
    return;
  }
  // Only the services of this adapter lend closures, all of the one type;
  // anything else goes back to the pool as it is.
  _closureMgr.disposeRecyclableObject(closure);
}

void PEXED_MP_AdapterMsgHandler::processMessage(SmartPtr<common::Message>& msg) {
  if (!msg) return;
  switch (msg->getMsgType()) {
    case MarketDataManagedActiveClientSessionMsgEnum: {
      // Tested ahead of the driver getter, so a late message cannot bring a driver back to life
      // during shutdown.
      if (isExiting()) return;
      auto m = as<MarketDataManagedActiveClientSessionMsg>(msg);
      PubErrorStatus status;
      if (mpConnectionOf(m->getConnection()) != nullptr)
        getPEXED_MP_MarketDataPubDrvr()->processMarketDataManagedActiveClientSessionMsg(m,
                                                                                        &status);
      return;
    }
    case MarketDataManagedClientSessionPubSubmitMsgEnum: {
      if (isExiting()) return;
      auto m = as<MarketDataManagedClientSessionPubSubmitMsg>(msg);
      processMarketDataBroadcastPublication(m);
      return;
    }
    case MPConnectionReqMsgEnum: {
      auto m = as<MPConnectionReqMsg>(msg);
      auto* c = const_cast<Connection*>(m->getConnectionPtr());
      // The type code is what justifies the static_cast below; a request with no connection or one
      // of another type is dropped without an answer.
      if (c != nullptr && c->getConnectionType() == Connection::PEXED_MP)
        static_cast<PEXED_MP_Connection*>(c)->processMPConnectionReqMsg(m);
      return;
    }
    default:
      // Ordinary publication submits and client shutdown requests have no case above; the base
      // class takes them, and its virtual methods are overridden below.
      AdapterMsgHandler::processMessage(msg);
      return;
  }
}

void PEXED_MP_AdapterMsgHandler::processClientShutdownReqMsg(
    SmartPtr<ClientShutdownReqMsg>& msg) {
  ConnectionClient* client = msg->getConnectionClientPtr();
  // A reply needs both the client to post it on and the handler it is meant for; with either
  // missing the request ends silently.
  if (msg->getEventSourceHandlerPtr() == nullptr || client == nullptr) return;
  auto* reply = new ClientShutdownReplyMsg;
  reply->setEventSourceHandlerPtr(msg->getEventSourceHandlerPtr());
  client->putResponse(reply);
}

void PEXED_MP_AdapterMsgHandler::answerFailure(PubSubmitMsg& msg, const PubErrorStatus& status) {
  if (isExiting()) return;
  ConnectionClient* client = msg.getConnectionClientPtr();
  if (client == nullptr) return;
  SmartPtr<PubEnv> env = msg.getPubEnv();
  // The event carries the publication in an envelope. A submit that came with a bare publication
  // gets a new envelope built from it; with neither there is nothing to report on and no event
  // goes out.
  if (!env && msg.getPublication() != nullptr) env = new PubEnv(*msg.getPublication());
  if (!env) return;
  auto* event = new PubErrorEventImplMsg;
  // The submit number goes back as the publication id, which lets the submitter match the error to
  // its own call.
  event->setPubID(msg.getSubmitNumber());
  event->setConnectionPtr(msg.getConnectionPtr());
  event->setPubEnv(env);
  event->setStatus(status);
  event->setEventSourceHandlerPtr(msg.getEventSourceHandlerPtr());
  client->putResponse(event);
}

namespace {
// A directly attached publication wins over the one in the envelope; null means the message has
// neither.
const Publication* publicationOf(const PubSubmitMsg& msg) {
  if (const Publication* p = msg.getPublication()) return p;
  const SmartPtr<PubEnv>& env = msg.getPubEnv();
  return env ? &env->getPublication() : nullptr;
}
}  // namespace

void PEXED_MP_AdapterMsgHandler::processMarketDataPublicationSubmitReq(
    SmartPtr<PubSubmitMsg>& msg) {
  PubErrorStatus status;
  const Publication* pub = publicationOf(*msg);
  // Becomes true only when the driver accepts the request. On false, status was filled either by
  // refuse() or by the driver call.
  bool done = false;
  // The connection is tested first, so a submit with a wrong connection and no publication is
  // refused with the connection text. Neither of these two refusals creates the driver.
  if (mpConnectionOf(msg->getConnectionPtr()) == nullptr) {
    refuse(status, kNotThisConnectionText);
  } else if (pub == nullptr) {
    refuse(status, kUnknownPublicationText);
  } else {
    PEXED_MP_MarketDataPubDrvr* drvr = getPEXED_MP_MarketDataPubDrvr();
    switch (pub->getPublicationType()) {
      case Publication::ManagedItemPub:
        done = drvr->processMarketDataManagedItemPubReq(msg, &status);
        break;
      case Publication::ManagedItemsReplyPub:
        done = drvr->processMarketDataManagedItemsReplyPubReq(msg, &status);
        break;
      case Publication::ManagedItemsNamesPub:
        done = drvr->processMarketDataManagedItemNamesPubReq(msg, &status);
        break;
      case Publication::ManagedItemsInfoPub:
        done = drvr->processMarketDataManagedItemsInfoPubReq(msg, &status);
        break;
      case Publication::ManagedItemContReplyPub:
        done = drvr->processMarketDataManagedItemContReplyPubReq(msg, &status);
        break;
      default:
        refuse(status, kUnknownPublicationText);
        break;
    }
  }
  if (!done) answerFailure(*msg, status);
}

// Same steps as the ordinary submit but with its own set of types. A ManagedItemPub arriving here
// is refused as unknown, just as a ManagedSvcPub is on the other route, so a new type must be
// added to the right switch.
void PEXED_MP_AdapterMsgHandler::processMarketDataBroadcastPublication(
    SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg) {
  PubErrorStatus status;
  const Publication* pub = publicationOf(*msg);
  bool done = false;
  if (mpConnectionOf(msg->getConnectionPtr()) == nullptr) {
    refuse(status, kNotThisConnectionText);
  } else if (pub == nullptr) {
    refuse(status, kUnknownPublicationText);
  } else {
    PEXED_MP_MarketDataPubDrvr* drvr = getPEXED_MP_MarketDataPubDrvr();
    switch (pub->getPublicationType()) {
      case Publication::ManagedItemGroupStatusPub:
        done = drvr->processMarketDataManagedGroupStatusPubReq(msg, &status);
        break;
      case Publication::ManagedSvcPub:
        done = drvr->processMarketDataManagedSvcPubReq(msg, &status);
        break;
      case Publication::ManagedSvcLoadPub:
        done = drvr->processMarketDataManagedSvcLoadPubReq(msg, &status);
        break;
      case Publication::ManagedClientSessionPub:
        done = drvr->processMarketDataManagedClientSessionPubReq(msg, &status);
        break;
      default:
        refuse(status, kUnknownPublicationText);
        break;
    }
  }
  if (!done) answerFailure(*msg, status);
}

}  // namespace sessionLayer
}  // namespace qmx
