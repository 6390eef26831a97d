/*
 * Turns the session's market data and contribution requests into work for two drivers, one for
 * subscriptions and one for contributions. An accepted request takes a closure from the closure
 * manager; it is filled with handle, client and connection, given a type, and passed to a driver
 * that is created on first demand. Closing runs the other way: the closure is found from the
 * request, checked to be in use and sent by its type to the driver holding its stream, or given
 * back here. Closures are recycled, so a handle's pointer to one is cleared before the closure is
 * disposed.
 */
#include "adapters/pexed/PEXED_AdapterMsgHandler.h"

#include <cstdio>
#include <vector>

#include "adapters/pexed/PEXED_Connection.h"
#include "adapters/pexed/PEXED_MarketDataConDrvr.h"
#include "adapters/pexed/PEXED_MarketDataSubDrvr.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexApi.h"
#include "pex/PexTagTable.h"

namespace qmx {
namespace sessionLayer {

using support::SmartPtr;

namespace {
constexpr uint32_t kUnknownInterestSpec = 0x800011B9u;
constexpr uint32_t kPublicationRefused = 0x800011B9u;

// Only a HandleSetInt can be given the pointer, so a null handle or one of another kind is passed
// over in silence. A null closure unhooks the handle; that has to come before the closure is
// disposed, or a later close request could reach a recycled object through the handle.
void setHandleClosure(const SmartPtr<common::HandleInt>& handle, void* closure) {
  if (handle.isNull()) return;
  if (auto* set = dynamic_cast<common::HandleSetInt*>(handle.get()))
    set->setInternalClosure(closure);
}
}  // namespace

// ---------------------------------------------------------------------------
// Closures

support::RecyclableObject* PEXED_AdapterClosure::createPEXED_AdapterClosure() {
  return new PEXED_AdapterClosure;
}

// Runs renew() so that a new closure and a recycled one start from the same state. Inside a
// constructor the virtual call reaches this class's own renew(), not an override in a class
// derived from it.
PEXED_AdapterClosure::PEXED_AdapterClosure() { renew(); }

// Covers a closure deleted without a cleanUp() before it, whose tag would go on naming freed
// memory. After cleanUp() tag_ is 0 and nothing is released twice.
PEXED_AdapterClosure::~PEXED_AdapterClosure() {
  cleanUpPermissionDataInfoList();
  if (tag_ != 0) {
    pex_lock();
    pex_tag_release(tag_);
    pex_unlock();
  }
}

// tag_ is left alone on purpose of the table: zeroing it here would lose the entry without
// releasing it, so that is left to cleanUp() and the destructor.
void PEXED_AdapterClosure::renew() {
  // Assigning a fresh ItemSub brings back the defaults in its declaration, _lastState 1 and the
  // flags false, so a field added there with an initializer is reset here too.
  _marketDataItemSub = ItemSub();
  _contributionId = -1;
  _lockBuffer.setFrom(static_cast<const unsigned char*>(nullptr), 0);
  _itemName.clear();
  _newItemName.clear();
  _fieldDictionaryFile.clear();
  _enumDictionaryFile.clear();
  _serviceInfo = nullptr;
  _newsCbe = false;
  _pendingRelease = false;
  cleanUpPermissionDataInfoList();
}

// The tag goes before the base class cleans up, so an echo from the server finds no closure from
// here on. Zeroing tag_ makes a second call skip the release and lets getTag() take a new tag when
// the closure is used again.
void PEXED_AdapterClosure::cleanUp() {
  if (tag_ != 0) {
    pex_lock();
    pex_tag_release(tag_);
    pex_unlock();
    tag_ = 0;
  }
  AdapterClosure::cleanUp();
}

// When the table is full tag_ stays 0, so the next call tries to register again. The cast keeps
// the bits: a tag of 0x80000001 travels as a negative number, and closureForTag() casts it back
// before the lookup.
int32_t PEXED_AdapterClosure::getTag() {
  if (tag_ == 0) {
    pex_lock();
    tag_ = pex_tag_register(this);
    pex_unlock();
  }
  return static_cast<int32_t>(tag_);
}

// The table hands back the void* that getTag() registered, so the cast holds only as long as the
// objects in the table are PEXED_AdapterClosure. The in-use test turns away one that is marked as
// given back while its tag still resolves.
PEXED_AdapterClosure* PEXED_AdapterClosure::closureForTag(int32_t tag) {
  if (tag == 0) return nullptr;
  pex_lock();
  void* object = pex_tag_lookup(static_cast<uint32_t>(tag));
  pex_unlock();
  auto* c = static_cast<PEXED_AdapterClosure*>(object);
  return (c != nullptr && c->isInUse()) ? c : nullptr;
}

// The closure owns the infos its list points to. Clearing the list after the deletes lets renew()
// and the destructor both call this without deleting an info twice.
void PEXED_AdapterClosure::cleanUpPermissionDataInfoList() {
  for (size_t i = 0; i < _permissionDataInfoList.size(); ++i) delete _permissionDataInfoList[i];
  _permissionDataInfoList.clear();
}

PEXED_AdapterClosureMgr::PEXED_AdapterClosureMgr(const config::ConfigTree* tree,
                                                 logger::ComponentLogger& logger,
                                                 AdapterClosureMgrClient& client)
    : AdapterClosureMgr(&PEXED_AdapterClosure::createPEXED_AdapterClosure, tree, logger, client) {}

// ---------------------------------------------------------------------------
// Handler

PEXED_AdapterMsgHandler::PEXED_AdapterMsgHandler(const config::ConfigTree* tree,
                                                 logger::ComponentLogger& logger)
    : AdapterMsgHandler(tree, logger), closureMgr_(tree, logger, *this) {}

// After cleanup() both pointers are null and the deletes do nothing. Without it the drivers still
// go before closureMgr_, which they were created with, because this body runs before the members
// are destroyed.
PEXED_AdapterMsgHandler::~PEXED_AdapterMsgHandler() {
  delete _pPEXED_MarketDataSubDrvr;
  delete _pPEXED_MarketDataConDrvr;
}

// Reads the driver class's own instance pointer instead of the member, so it works without a
// handler object. It never creates a driver: callers have to test for null.
PEXED_MarketDataSubDrvr* PEXED_AdapterMsgHandler::subDrvr() {
  return PEXED_MarketDataSubDrvr::_pInstance;
}
PEXED_MarketDataConDrvr* PEXED_AdapterMsgHandler::conDrvr() {
  return PEXED_MarketDataConDrvr::_pInstance;
}

// The member is set only once init() has succeeded. A driver that cannot start is deleted and the
// member stays null, so the next request that needs it tries again.
PEXED_MarketDataSubDrvr* PEXED_AdapterMsgHandler::getPEXED_MarketDataSubDrvr() {
  if (_pPEXED_MarketDataSubDrvr == nullptr) {
    auto* d = new PEXED_MarketDataSubDrvr(getConfigTree(), componentLogger(), closureMgr_);
    if (!d->init()) {
      delete d;
      return nullptr;
    }
    // A driver made after setExiting() was called has missed that call and takes the current state
    // from here.
    d->setExiting(isExiting());
    _pPEXED_MarketDataSubDrvr = d;
  }
  return _pPEXED_MarketDataSubDrvr;
}

PEXED_MarketDataConDrvr* PEXED_AdapterMsgHandler::getPEXED_MarketDataConDrvr() {
  if (_pPEXED_MarketDataConDrvr == nullptr) {
    auto* d = new PEXED_MarketDataConDrvr(getConfigTree(), componentLogger(), closureMgr_);
    if (!d->init()) {
      delete d;
      return nullptr;
    }
    d->setExiting(isExiting());
    _pPEXED_MarketDataConDrvr = d;
  }
  return _pPEXED_MarketDataConDrvr;
}

void PEXED_AdapterMsgHandler::setExiting(bool exiting) {
  AdapterMsgHandler::setExiting(exiting);
  if (_pPEXED_MarketDataSubDrvr != nullptr) _pPEXED_MarketDataSubDrvr->setExiting(exiting);
  if (_pPEXED_MarketDataConDrvr != nullptr) _pPEXED_MarketDataConDrvr->setExiting(exiting);
}

// The closure manager goes first, while both drivers still exist, so that a closure it ends
// through processClosureDestroy() can reach the driver that holds its stream. The pointers are
// nulled after the deletes because the getters and the destructor go by them.
void PEXED_AdapterMsgHandler::cleanup() {
  closureMgr_.cleanup();
  if (_pPEXED_MarketDataSubDrvr != nullptr) {
    _pPEXED_MarketDataSubDrvr->cleanup();
    delete _pPEXED_MarketDataSubDrvr;
    _pPEXED_MarketDataSubDrvr = nullptr;
  }
  if (_pPEXED_MarketDataConDrvr != nullptr) {
    _pPEXED_MarketDataConDrvr->cleanup();
    delete _pPEXED_MarketDataConDrvr;
    _pPEXED_MarketDataConDrvr = nullptr;
  }
}

// Hooks a closure to the handle, where a later close request looks for it, then picks the driver
// call by the interest spec type. An accepted item request is confirmed from here; a dictionary
// request gets no reply from this method. When a driver exists, the closure is its responsibility,
// even if it refuses the request.
void PEXED_AdapterMsgHandler::processMarketDataSubOpenReq(SmartPtr<MarketDataSubOpenReqMsg>& msg) {
  const Connection* connection = msg->getConnectionPtr();
  QMX_VERIFY(connection != nullptr && connection->getConnectionType() == Connection::PEXED);
  const SmartPtr<common::HandleInt>& handle = msg->getHandleInt();
  QMX_VERIFY(!handle.isNull());
  // The subscriber has withdrawn the request already.
  if (!handle->isActive()) return;

  auto* closure = static_cast<PEXED_AdapterClosure*>(closureMgr_.allocateClosure());
  setHandleClosure(handle, closure);
  closure->setHandleInt(handle);
  closure->setConnectionClient(msg->getConnectionClientPtr());
  closure->setConnection(connection);
  auto* pexConnection =
      const_cast<PEXED_ConnectionImpl*>(static_cast<const PEXED_ConnectionImpl*>(connection));

  MarketDataSubOpenConfReplyMsg* reply = nullptr;
  const int32_t specType = closure->getInterestSpecType();
  if (specType == MarketDataItemSubEnum) {
    closure->_serviceNameLength = msg->getRequestedServiceNameLength();
    closure->setClosureType(AdapterClosure::MarketDataItemSubClosure);
    PEXED_MarketDataSubDrvr* d = getPEXED_MarketDataSubDrvr();
    if (d != nullptr && d->processMarketDataItemSubOpenReq(
                            pexConnection, closure->getInterestSpec(), closure, msg)) {
      // The reply is built from the closure after the driver call, so a driver may return true
      // only while the closure is still in use.
      reply = new MarketDataSubOpenConfReplyMsg;
      reply->setConnectionPtr(connection);
      reply->setClosure(closure);
      reply->setHandleInt(closure->getHandleInt());
      reply->setServiceName(msg->getServiceName());
      reply->setItemName(msg->getItemName());
    } else if (d == nullptr) {
      setHandleClosure(handle, nullptr);
      closureMgr_.disposeRecyclableObject(closure);
    }
  } else if (specType == MarketDataDictSubEnum) {
    closure->setClosureType(AdapterClosure::MarketDataDictSubClosure);
    PEXED_MarketDataSubDrvr* d = getPEXED_MarketDataSubDrvr();
    if (d != nullptr) {
      d->processMarketDataDictSubOpenReq(pexConnection, closure->getInterestSpec(), closure);
    } else {
      setHandleClosure(handle, nullptr);
      closureMgr_.disposeRecyclableObject(closure);
    }
  } else {
    // The longest text is "-2147483648" with its newline and NUL, 13 of the 24 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "%d\n", static_cast<int>(specType));
    componentLogger().log(kUnknownInterestSpec, common::SeverityWarning, text);
    // Nothing will ever end this request: the closure goes back at once
    // instead of staying with the handle for good.
    setHandleClosure(handle, nullptr);
    closureMgr_.disposeRecyclableObject(closure);
  }
  if (reply != nullptr) {
    // The reply has one owner: it passes to the client, or is deleted here when the adapter is
    // exiting or the request names no client.
    if (isExiting() || msg->getConnectionClientPtr() == nullptr) {
      delete reply;
    } else {
      msg->getConnectionClientPtr()->putResponse(reply);
    }
  }
}

bool PEXED_AdapterMsgHandler::needsNoLibraryCall(const common::Message& msg) const {
  switch (msg.getMsgType()) {
    case ConnectionCapabilitiesOpenReqMsgEnum:
    case ClientShutdownReqMsgEnum:
    case ConnectionCapabilitiesCloseReqMsgEnum:
      return true;
    case SubCloseAllReqMsgEnum:
      return !closureMgr_.hasClosuresOf(msg.getEventSourceHandlerPtr());
    default:
      return false;
  }
}

// Until a match is found the token is only compared as an address, never followed. A request whose
// token is null or names no closure in use is dropped without a reply.
void PEXED_AdapterMsgHandler::processSubCloseReq(SmartPtr<SubCloseReqMsg>& msg) {
  const Connection* connection = msg->getConnectionPtr();
  QMX_VERIFY(connection != nullptr && connection->getConnectionType() == Connection::PEXED);
  const SmartPtr<common::HandleInt>& handle = msg->getHandleInt();
  QMX_VERIFY(!handle.isNull());
  void* internal = handle->getInternalClosure();
  void* token = msg->getClosure();
  if (token == nullptr) return;
  // The closure named in the request is looked at only when the handle still
  // names it, or when it is among the closures in use on the request's
  // connection (the handle names the newest stream of the item: an older
  // one on another connection is found so): a closure given back and
  // perhaps freed since is never touched.
  PEXED_AdapterClosure* closure = nullptr;
  if (internal == token) {
    closure = static_cast<PEXED_AdapterClosure*>(internal);
  } else {
    std::vector<support::RecyclableObject*> inUse;
    closureMgr_.getObjectsInUse(inUse);
    for (support::RecyclableObject* o : inUse) {
      // The token is the address of a PEXED_AdapterClosure, so each object is cast down to that
      // type before the comparison; the address of a base part could differ.
      auto* c = static_cast<PEXED_AdapterClosure*>(static_cast<AdapterClosure*>(o));
      if (static_cast<void*>(c) == token && c->getConnection() == connection) {
        closure = c;
        break;
      }
    }
  }
  if (closure == nullptr) return;
  // An address can match although the closure has since been handed out for another request, so
  // its handle has to be the request's handle as well.
  if (!closure->isInUse() || closure->getHandleInt().get() != handle.get()) return;
  QMX_VERIFY(closure->getInterestSpecType() == handle->getInterestSpecType());
  processClosureDestroy(closure);
}

void PEXED_AdapterMsgHandler::processSubCloseAllReq(SmartPtr<SubCloseAllReqMsg>& msg) {
  closureMgr_.destroyClosures(msg->getEventSourceHandlerPtr());
}

// For item and dictionary closures an existing driver takes over completely, disposal included,
// hence the returns that skip the last two lines. A closure already given back is ignored, so
// ending one twice does no harm.
void PEXED_AdapterMsgHandler::processClosureDestroy(AdapterClosure* base) {
  auto* closure = static_cast<PEXED_AdapterClosure*>(base);
  if (closure == nullptr || !closure->isInUse()) return;
  // Only a driver that exists can hold the stream: an item or dictionary
  // closure is typed just before its driver is asked to open it, and given
  // back at once when the driver cannot be had. Creating a driver here could
  // also wait for the adapter's class lock while the adapter shuts down.
  switch (closure->getClosureType()) {
    case AdapterClosure::MarketDataItemSubClosure:
      if (PEXED_MarketDataSubDrvr* d = _pPEXED_MarketDataSubDrvr) {
        d->processMarketDataItemClosureDestroy(closure);
        return;
      }
      break;
    case AdapterClosure::MarketDataDictSubClosure:
      if (PEXED_MarketDataSubDrvr* d = _pPEXED_MarketDataSubDrvr) {
        d->processMarketDataDictClosureDestroy(closure);
        return;
      }
      break;
    case AdapterClosure::MarketDataItemContClosure:
      // The contribution driver only drops the closure from its lists; unlike the cases above, the
      // closure is then given back below.
      if (PEXED_MarketDataConDrvr* d = conDrvr()) d->forgetClosure(closure);
      break;
    default:
      break;
  }
  setHandleClosure(closure->getHandleInt(), nullptr);
  closureMgr_.disposeRecyclableObject(closure);
}

// The closure's address is not put into the handle here, so the path without a driver disposes of
// the closure with no unhooking. The type is set before the driver is called because
// processClosureDestroy() chooses by it.
void PEXED_AdapterMsgHandler::processMarketDataContributionSubmitReq(
    SmartPtr<MarketDataContSubmitMsg>& msg) {
  const Connection* connection = msg->getConnectionPtr();
  QMX_VERIFY(connection != nullptr && connection->getConnectionType() == Connection::PEXED);
  const SmartPtr<common::HandleInt>& handle = msg->getHandleInt();
  QMX_VERIFY(!handle.isNull());
  if (!handle->isActive()) return;
  QMX_VERIFY(!msg->getContEnv().isNull());
  QMX_VERIFY_MSG(
      msg->getContEnv()->getContribution().getContributionType() == Contribution::MarketDataItem,
      "Invalid contribution type was passed in processContributionSubmitReq");

  auto* closure = static_cast<PEXED_AdapterClosure*>(closureMgr_.allocateClosure());
  closure->setHandleInt(handle);
  if (msg->getEventSourceHandlerPtr() != nullptr)
    closure->setEventSourceHandler(msg->getEventSourceHandlerPtr());
  closure->setConnectionClient(msg->getConnectionClientPtr());
  closure->setConnection(connection);
  closure->setClosureType(AdapterClosure::MarketDataItemContClosure);
  PEXED_MarketDataConDrvr* d = getPEXED_MarketDataConDrvr();
  if (d == nullptr) {
    closureMgr_.disposeRecyclableObject(closure);
    return;
  }
  d->processMarketDataItemContSubmitReq(msg, closure);
}

void PEXED_AdapterMsgHandler::processClientShutdownReqMsg(SmartPtr<ClientShutdownReqMsg>& msg) {
  QMX_VERIFY(msg->getEventSourceHandlerPtr() != nullptr);
  if (msg->getConnectionClientPtr() == nullptr) return;
  auto* reply = new ClientShutdownReplyMsg;
  reply->setEventSourceHandlerPtr(msg->getEventSourceHandlerPtr());
  msg->getConnectionClientPtr()->putResponse(reply);
}

// Both publication refusals log under the same id; the text, "124" here and "133" for market data,
// tells which method was reached.
void PEXED_AdapterMsgHandler::processPublicationSubmitReq(SmartPtr<PubSubmitMsg>&) {
  componentLogger().log(kPublicationRefused, common::SeverityWarning, "124\n");
}

void PEXED_AdapterMsgHandler::processMarketDataPublicationSubmitReq(SmartPtr<PubSubmitMsg>&) {
  componentLogger().log(kPublicationRefused, common::SeverityWarning, "133\n");
}

void PEXED_AdapterMsgHandler::processCleanUpAdapterClosuresForConnection(
    PEXED_ConnectionImpl* connection) {
  KVTDLinkList<AdapterClosure, KVTDLink4> list;
  closureMgr_.getConnectionClosures(connection, list);
  while (!list.empty()) {
    auto* closure = static_cast<PEXED_AdapterClosure*>(list.first());
    // Off the local list before it is disposed, so that the list never holds a closure that may
    // already serve another request.
    list.removeItem(closure);
    // The drivers keep closures in lists of their own (service sets, the
    // delayed close list, contribution time-outs): they forget this one
    // before it can be handed out again.
    if (PEXED_MarketDataSubDrvr* d = subDrvr()) d->forgetClosure(closure);
    if (PEXED_MarketDataConDrvr* d = conDrvr()) d->forgetClosure(closure);
    setHandleClosure(closure->getHandleInt(), nullptr);
    closureMgr_.disposeRecyclableObject(closure);
  }
}

}  // namespace sessionLayer
}  // namespace qmx
