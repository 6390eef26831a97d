#include "adapters/pexedmp/PEXED_MP_MarketDataPubDrvr.h"

#include <cstring>

#include "adapters/pexedmp/PEXED_MP_AdapterClosure.h"
#include "adapters/pexedmp/PEXED_MP_Connection.h"
#include "adapters/pexedmp/PEXED_MP_Service.h"
#include "adapters/pexedmp/PEXED_MP_Session.h"
#include "config/ConfigNode.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "connections/MarketData/RequestTokens.h"
#include "connections/Statuses.h"
#include "entitlement/Authorization/AuthorizationAgent.h"
#include "entitlement/Authorization/AuthorizationSystem.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

PEXED_MP_MarketDataPubDrvr* PEXED_MP_MarketDataPubDrvr::_pInstance = nullptr;

const char* const PEXED_MP_MarketDataPubDrvr::kNoPublications =
    "PEX_MP Connection does not support publications";
const char* const PEXED_MP_MarketDataPubDrvr::kNotReady = "PEX_MP Connection is not ready";
const char* const PEXED_MP_MarketDataPubDrvr::kNoClientSession =
    "PEX_MP does not have such client session or client session has been disconnected";
const char* const PEXED_MP_MarketDataPubDrvr::kPostFailed =
    "Failed to publish the market data event to PXAPI";
const char* const PEXED_MP_MarketDataPubDrvr::kRenameAfterImage =
    "Rename item was not sent to PXAPI because the image has been published already.";
const char* const PEXED_MP_MarketDataPubDrvr::kOldToken = "Invalid token from old connection.";

namespace {

const char kServiceMissingTail[] =
    " publication failed. Possibly due to MarketDataManagedSvcPub not being sent prior to this "
    "publication. Please check to try to send a MarketDataManagedSvcPub for the client session "
    "handle for this pub ID.";

// The refusal when the service of a publication is missing, named after the
// publication kind.
QMX_String serviceMissing(const char* kind) { return QMX_String(QMX_String(kind), kServiceMissingTail); }

PEXED_MP_ConnectionInt* connectionOf(const Connection* c) {
  return static_cast<PEXED_MP_ConnectionInt*>(const_cast<Connection*>(c));
}

// The publication of a submit: its own copy, else the envelope's.
const Publication* publicationOf(const PubSubmitMsg& msg) {
  if (msg.getPublication() != nullptr) return msg.getPublication();
  return msg.getPubEnv() ? &msg.getPubEnv()->getPublication() : nullptr;
}

template <class P>
const P* publicationAs(const PubSubmitMsg& msg, Publication::PublicationType type) {
  const Publication* p = publicationOf(msg);
  if (p == nullptr || p->getPublicationType() != type) return nullptr;
  return static_cast<const P*>(p);
}

}  // namespace

PEXED_MP_MarketDataPubDrvr::PEXED_MP_MarketDataPubDrvr(const config::ConfigTree* tree,
                                                       logger::ComponentLogger& logger,
                                                       PEXED_MP_AdapterClosureMgr& closureMgr)
    : AdapterDrvr(tree, logger, closureMgr) {
  QMX_VERIFY(!_pInstance);
  _pInstance = this;
  std::memset(&_postInfo, 0, sizeof _postInfo);
}

PEXED_MP_MarketDataPubDrvr::~PEXED_MP_MarketDataPubDrvr() {
  if (_pAuthorizationAgent != nullptr) _pAuthorizationAgent->destroy();
  if (_pAuthorizationSystem != nullptr) _pAuthorizationSystem->release();
  _pAuthorizationAgent = nullptr;
  _pAuthorizationSystem = nullptr;
  if (_pInstance == this) _pInstance = nullptr;
}

bool PEXED_MP_MarketDataPubDrvr::readConfiguration() {
  _serviceTableDownloadInterval = 2000;
  if (const config::ConfigTree* tree = getConfigTree()) {
    int32_t v = tree->getChildAsLong("VOSKServiceTableDownloadInterval", 2000);
    _serviceTableDownloadInterval = v < 0 ? 0 : v > 10000 ? 10000 : v;
  }
  return true;
}

void PEXED_MP_MarketDataPubDrvr::processMarketDataPubItemClosureDestroy(
    PEXED_MP_AdapterClosure* closure) {
  if (closure == nullptr) return;
  if (closure->_owner != nullptr) closure->_owner->withdrawClosure(closure);
  closureMgr().disposeRecyclableObject(closure);
}

bool PEXED_MP_MarketDataPubDrvr::fail(PubErrorStatus* status, const char* text) {
  if (status != nullptr) {
    status->setState(PubErrorStatus::Error);
    status->setStatusCode(PubErrorStatus::None);
    status->setStatusText(QMX_String(text));
  }
  return false;
}

PEXED_MP_Session* PEXED_MP_MarketDataPubDrvr::check(PEXED_MP_ConnectionInt* connection,
                                                    int32_t clientSessionID,
                                                    PubErrorStatus* status) {
  if (connection == nullptr) {
    fail(status, kNotReady);
    return nullptr;
  }
  PEXED_MP_Session* session = connection->getPEXED_MP_Session(clientSessionID);
  if (!connection->supportsPublications()) {
    fail(status, kNoPublications);
    return nullptr;
  }
  if (connection->getConnectionStatus().getState() != ConnectionStatus::Up) {
    fail(status, kNotReady);
    return nullptr;
  }
  if (session == nullptr) fail(status, kNoClientSession);
  return session;
}

bool PEXED_MP_MarketDataPubDrvr::post(PEXED_MP_ConnectionInt* connection, int channel,
                                      int eventType) {
  if (eventType < 0) return false;
  return connection->sendPEXMessage(channel, eventType, &_postInfo);
}

// --- Item publications.

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedItemPubReq(
    support::SmartPtr<PubSubmitMsg>& msg, PubErrorStatus* status) {
  static const QMX_String kNoService = serviceMissing("MarketDataManagedItemPub");
  const auto* pub =
      publicationAs<MarketDataManagedItemPub>(*msg, Publication::MarketDataManagedItem);
  if (pub == nullptr) return fail(status, kPostFailed);
  PEXED_MP_ConnectionInt* conn = connectionOf(msg->getConnectionPtr());
  CommonInfoRequestToken* token = RequestTokenTable::find(pub->getRequestToken());
  int32_t clientSessionID = token != nullptr ? token->_clientSessionID : -1;
  PEXED_MP_Session* session = check(conn, clientSessionID, status);
  if (session == nullptr) return false;
  int channel = session->getSessionChannel();
  int32_t count = ++session->_publicationCount;

  ItemRequestToken* itemToken = nullptr;
  CriteriaRequestToken* criteriaToken = nullptr;
  if (token != nullptr && token->getRequestTokenType() == CommonInfoRequestToken::ItemRequest)
    itemToken = static_cast<ItemRequestToken*>(token);
  else if (token != nullptr &&
           token->getRequestTokenType() == CommonInfoRequestToken::CriteriaRequest)
    criteriaToken = static_cast<CriteriaRequestToken*>(token);
  else
    return fail(status, kNoService.c_str());

  const QMX_String& name =
      itemToken != nullptr ? itemToken->_feedServiceName : criteriaToken->_feedServiceName;
  PEXED_MP_Service* service = session->getPEX_MP_ServiceByFeedServiceName(name);
  if (service == nullptr) return fail(status, kNoService.c_str());

  const int32_t format = pub->getDataFormat();
  const QMX_String& text = pub->getStatus().getStatusText();
  const QMX_String& item = pub->getItemName();
  const common::Buffer& buffer = pub->getBuffer();
  const uint32_t group = static_cast<uint32_t>(pub->getItemGroupID());
  const int32_t state = pub->getStatus().getState();
  bool ok = false;
  switch (pub->getMarketDataMsgType()) {
    case MarketDataManagedItemPub::ImageMsg:
      if (itemToken != nullptr) {
        // An image answers a request the client made for this item.
        if (service->getAdapterClosure(item) == nullptr) return fail(status, kPostFailed);
        if (service->isImageSendingNeeded(item)) {
          int32_t tag = service->processItemImageReceivedByItemNamenToken(item, itemToken);
          ok = post(conn, channel,
                    mppost::fillItemImage(_postInfo, false, name.c_str(), item.c_str(), format,
                                          buffer, tag, group, state, text.c_str()));
        } else {
          ok = true;
        }
      } else {
        ok = post(conn, channel,
                  mppost::fillItemImage(_postInfo, true, name.c_str(), item.c_str(), format,
                                        buffer, 0, group, state, text.c_str()));
      }
      break;
    case MarketDataManagedItemPub::UnsolicitedImageMsg: {
      int32_t tag = itemToken != nullptr ? itemToken->_clientItemTag : 0;
      ok = post(conn, channel,
                mppost::fillItemImage(_postInfo, true, name.c_str(), item.c_str(), format, buffer,
                                      tag, group, state, text.c_str()));
      break;
    }
    case MarketDataManagedItemPub::UpdateMsg:
    case MarketDataManagedItemPub::SecondUpdateMsg:
    case MarketDataManagedItemPub::ThirdUpdateMsg:
      ok = post(conn, channel,
                mppost::fillItemUpdate(_postInfo, name.c_str(), item.c_str(), format, buffer, 0));
      break;
    case MarketDataManagedItemPub::StatusMsg: {
      int32_t tag = 0;
      if (itemToken != nullptr && state >= 2 && state <= 5)
        tag = service->getCloseItemTagByNamenToken(item, itemToken);
      ok = post(conn, channel,
                mppost::fillItemStatus(_postInfo, state, pub->getStatus().getStatusCode(),
                                       name.c_str(), item.c_str(), tag, text.c_str()));
      if (itemToken != nullptr && (state == 3 || state == 4) &&
          service->getAdapterClosure(item) != nullptr)
        service->processItemClosedByName(item);
      break;
    }
    case MarketDataManagedItemPub::RenameMsg: {
      PEXED_MP_AdapterClosure* closure = service->getAdapterClosure(item);
      if (closure != nullptr && closure->_imagePublished) return fail(status, kRenameAfterImage);
      int32_t tag = service->getCurrentTagByNameToken(item, itemToken);
      ok = post(conn, channel,
                mppost::fillItemRename(_postInfo, name.c_str(), item.c_str(),
                                       pub->getNewItemName().c_str(), tag, false));
      if (itemToken != nullptr && closure != nullptr) service->processItemClosedByName(item);
      break;
    }
    case MarketDataManagedItemPub::PermissionDataMsg: {
      int32_t tag = itemToken != nullptr ? itemToken->_clientItemTag : 0;
      ok = postItemPermissionData(conn, clientSessionID, name, item, tag, buffer);
      break;
    }
    case MarketDataManagedItemPub::ItemGroupMsg:
      ok = post(conn, channel,
                mppost::fillItemGroupID(_postInfo, name.c_str(), item.c_str(), group));
      break;
    default:
      ok = false;
  }
  if (!ok) return fail(status, kPostFailed);

  // The session is still there: nothing above ends it.
  if (conn->getEnableBufferedIO() && conn->getFlushPXAPIDataRate() > 0 &&
      count > conn->getFlushPXAPIDataRate()) {
    conn->flushClientSession(channel);
    session->_publicationCount = 0;
  }
  return true;
}

// --- Client-session publications.

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedGroupStatusPubReq(
    support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status) {
  const auto* pub = publicationAs<MarketDataManagedItemGroupStatusPub>(
      *msg, Publication::MarketDataManagedGroupStatus);
  if (pub == nullptr) return fail(status, kPostFailed);
  PEXED_MP_ConnectionInt* conn = connectionOf(msg->getConnectionPtr());
  PEXED_MP_Session* session = check(conn, msg->getClientSessionID(), status);
  if (session == nullptr) return false;
  const QMX_String& service = pub->getServiceName();
  const uint32_t group = static_cast<uint32_t>(pub->getItemGroupID());
  int eventType = -1;
  switch (pub->getStatus().getStatusCode()) {
    case MarketDataItemGroupStatus::Merge:
      eventType = mppost::fillGroupMerge(_postInfo, service.c_str(), group,
                                         static_cast<uint32_t>(pub->getNewItemGroupID()));
      break;
    case MarketDataItemGroupStatus::GroupStatus:
      eventType = mppost::fillGroupStatus(_postInfo, service.c_str(), group,
                                          pub->getStatus().getState(),
                                          pub->getStatus().getStatusText().c_str());
      break;
    default:
      break;
  }
  if (!post(conn, session->getSessionChannel(), eventType)) return fail(status, kPostFailed);
  return true;
}

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedActiveClientSessionMsg(
    support::SmartPtr<MarketDataManagedActiveClientSessionMsg>& msg, PubErrorStatus* status) {
  PEXED_MP_ConnectionInt* conn = connectionOf(msg->getConnection());
  PEXED_MP_Session* session = check(conn, msg->getClientSessionID(), status);
  if (session == nullptr) return false;
  int32_t flags = 0;
  if (session->isSrcLoadRequested()) {
    if (conn->isSrcLoadEnabled())
      flags = 4;
    else
      componentLogger().log(kSrcLoadNotEnabled, common::SeverityInformation, "");
  }
  bool entitlementData = false;
  if (session->isEntitlementsDataRequested()) {
    if (conn->isEntitlementsDataEnabled()) {
      flags |= 1;
      entitlementData = true;
    } else {
      componentLogger().log(kEntitlementDataNotEnabledAtAccept, common::SeverityInformation, "");
    }
  }
  const bool decodedLocks = entitlementData && session->getEntitlements() == 2;
  bool ok = post(conn, session->getSessionChannel(),
                 mppost::fillSessionAccepted(_postInfo, static_cast<uint32_t>(conn->getOpenLimit()),
                                             flags));
  session->processQMXSessionAccepted();
  // The agent's service table downloads while the client starts asking;
  // the first permission data then find it without waiting here.
  if (decodedLocks) ensureAuthorizationAgent();
  if (!ok) return fail(status, kPostFailed);
  return true;
}

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedClientSessionPubReq(
    support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status) {
  const auto* pub = publicationAs<MarketDataManagedClientSessionPub>(
      *msg, Publication::MarketDataManagedClientSession);
  if (pub == nullptr) return fail(status, kPostFailed);
  PEXED_MP_ConnectionInt* conn = connectionOf(msg->getConnectionPtr());
  PEXED_MP_Session* session = check(conn, msg->getClientSessionID(), status);
  if (session == nullptr) return false;
  QMX_String text = pub->getStatus().getStatusText();
  bool ok = post(conn, session->getSessionChannel(),
                 mppost::fillSessionRejected(_postInfo, text.c_str()));
  session->processQMXSessionRejected();  // the session may be gone from here on
  if (!ok) return fail(status, kPostFailed);
  return true;
}

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedSvcPubReq(
    support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status) {
  const auto* pub =
      publicationAs<MarketDataManagedSvcPub>(*msg, Publication::MarketDataManagedSvc);
  if (pub == nullptr) return fail(status, kPostFailed);
  PEXED_MP_ConnectionInt* conn = connectionOf(msg->getConnectionPtr());
  PEXED_MP_Session* session = check(conn, msg->getClientSessionID(), status);
  if (session == nullptr) return false;
  PEXED_MP_Service* service = session->getPEX_MP_ServiceByServiceName(pub->getServiceName());
  if (service == nullptr)
    service = const_cast<PEXED_MP_Service*>(
        session->addPEXED_MP_ServiceByServiceName(pub->getServiceName(), closureMgr()));
  QMX_VERIFY(service);
  const int32_t state = pub->getStatus().getState();
  bool ok = post(conn, session->getSessionChannel(),
                 mppost::fillServiceInfo(_postInfo, service->_feedName.c_str(), state,
                                         service->_dataFormat,
                                         static_cast<uint32_t>(conn->getOpenLimit()),
                                         service->_lastSourceStatus));
  int32_t sent = mppost::sourceStatus(state);
  if (ok && sent >= 0) service->_lastSourceStatus = sent;
  if (!ok) return fail(status, kPostFailed);
  return true;
}

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedSvcLoadPubReq(
    support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status) {
  static const QMX_String kNoService = serviceMissing("MarketDataManagedSvcLoadPub");
  PEXED_MP_ConnectionInt* conn = connectionOf(msg->getConnectionPtr());
  if (conn != nullptr && !conn->isSrcLoadEnabled()) {
    componentLogger().log(kSrcLoadPubNotEnabled, common::SeverityInformation, "");
    return true;
  }
  const auto* pub =
      publicationAs<MarketDataManagedSvcLoadPub>(*msg, Publication::MarketDataManagedSvcLoad);
  if (pub == nullptr) return fail(status, kPostFailed);
  PEXED_MP_Session* session = check(conn, msg->getClientSessionID(), status);
  if (session == nullptr) return false;
  PEXED_MP_Service* service = session->getPEX_MP_ServiceByFeedServiceName(pub->getServiceName());
  if (service == nullptr) return fail(status, kNoService.c_str());
  if (!post(conn, session->getSessionChannel(),
            mppost::fillSrcLoad(_postInfo, service->_feedName.c_str(), pub->getLoadFactor())))
    return fail(status, kPostFailed);
  return true;
}

// --- Criteria publications.

namespace {

// The open criteria request a criteria publication answers, with its
// client session and service; null with the status filled.
struct CriteriaTarget {
  CriteriaRequestToken* token = nullptr;
  PEXED_MP_Session* session = nullptr;
  PEXED_MP_Service* service = nullptr;
};

}  // namespace

#define PEXED_MP_CRITERIA_TARGET(target, pub, kind)                                            \
  CriteriaTarget target;                                                                       \
  do {                                                                                         \
    static const QMX_String kNoService = serviceMissing(kind);                                 \
    target.token = static_cast<CriteriaRequestToken*>(RequestTokenTable::find(                 \
        (pub)->getRequestToken(), CommonInfoRequestToken::CriteriaRequest));                   \
    if (target.token == nullptr) return fail(status, kOldToken);                               \
    target.session = check(conn, target.token->_clientSessionID, status);                      \
    if (target.session == nullptr) return false;                                               \
    target.service =                                                                           \
        target.session->getPEX_MP_ServiceByFeedServiceName(target.token->_feedServiceName);    \
    if (target.service == nullptr) return fail(status, kNoService.c_str());                    \
    /* A request already closed (its token awaits destruction) takes no more answers. */       \
    if (target.service->findCriteriaToken(target.token->_criteriaID) != target.token)          \
      return fail(status, kOldToken);                                                          \
  } while (0)

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedItemNamesPubReq(
    support::SmartPtr<PubSubmitMsg>& msg, PubErrorStatus* status) {
  const auto* pub = publicationAs<MarketDataManagedItemsNamesPub>(
      *msg, Publication::MarketDataManagedItemsNames);
  if (pub == nullptr) return fail(status, kPostFailed);
  PEXED_MP_ConnectionInt* conn = connectionOf(msg->getConnectionPtr());
  PEXED_MP_CRITERIA_TARGET(t, pub, "MarketDataManagedItemNamesPub");
  const char* feed = t.token->_feedServiceName.c_str();
  const int32_t state = pub->getStatus().getState();
  int eventType = -1;
  if (state == MarketDataItemsNamesStatus::Remove)
    eventType = mppost::fillCriteriaDeleteItems(_postInfo, feed, t.token->_criteriaID,
                                                pub->getItemsNames(), namesStorage_);
  else if (state == MarketDataItemsNamesStatus::Add ||
           state == MarketDataItemsNamesStatus::AddWithInfo)
    eventType = mppost::fillCriteriaAddItems(_postInfo, feed, t.token->_criteriaID, state,
                                             pub->getItemsNames(), namesStorage_);
  bool ok = post(conn, t.session->getSessionChannel(), eventType);
  namesStorage_.clear();
  if (!ok) return fail(status, kPostFailed);
  return true;
}

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedItemsInfoPubReq(
    support::SmartPtr<PubSubmitMsg>& msg, PubErrorStatus* status) {
  const auto* pub = publicationAs<MarketDataManagedItemsInfoPub>(
      *msg, Publication::MarketDataManagedItemsInfo);
  if (pub == nullptr) return fail(status, kPostFailed);
  PEXED_MP_ConnectionInt* conn = connectionOf(msg->getConnectionPtr());
  PEXED_MP_CRITERIA_TARGET(t, pub, "MarketDataManagedItemsInfoPub");
  bool ok = post(conn, t.session->getSessionChannel(),
                 mppost::fillCriteriaInfo(_postInfo, t.token->_feedServiceName.c_str(),
                                          t.token->_criteriaID, pub->getCodes(), pub->getValues(),
                                          pub->getText(), infoStorage_));
  infoStorage_.clear();
  if (!ok) return fail(status, kPostFailed);
  return true;
}

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedItemsReplyPubReq(
    support::SmartPtr<PubSubmitMsg>& msg, PubErrorStatus* status) {
  const auto* pub = publicationAs<MarketDataManagedItemsReplyPub>(
      *msg, Publication::MarketDataManagedItemsReply);
  if (pub == nullptr) return fail(status, kPostFailed);
  PEXED_MP_ConnectionInt* conn = connectionOf(msg->getConnectionPtr());
  PEXED_MP_CRITERIA_TARGET(t, pub, "MarketDataManagedItemsReplyPub");
  CriteriaRequestToken* token = t.token;
  const char* feed = token->_feedServiceName.c_str();
  const int channel = t.session->getSessionChannel();
  bool ok = false;
  switch (pub->getStatus().getState()) {
    case MarketDataItemsReplyStatus::Accepted:
      ok = post(conn, channel,
                mppost::fillCriteriaAck(_postInfo, feed, token->_criteria.c_str(),
                                        token->_criteriaID, token->_requestTag));
      token->_ackSent = true;
      break;
    case MarketDataItemsReplyStatus::Refused:
      if (token->_ackSent)
        ok = post(conn, channel, mppost::fillCriteriaClose(_postInfo, feed, token->_criteriaID));
      else
        ok = post(conn, channel,
                  mppost::fillCriteriaNak(_postInfo, feed, token->_criteria.c_str(),
                                          token->_requestTag));
      t.service->processCriteriaClosedByID(token->_criteriaID);
      break;
    default:
      return fail(status, kPostFailed);
  }
  if (!ok) return fail(status, kPostFailed);
  return true;
}

#undef PEXED_MP_CRITERIA_TARGET

// --- Contribution replies.

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedItemContReplyPubReq(
    support::SmartPtr<PubSubmitMsg>& msg, PubErrorStatus* status) {
  static const QMX_String kNoService = serviceMissing("MarketDataManagedItemContReplyPub");
  const auto* pub = publicationAs<MarketDataManagedItemContReplyPub>(
      *msg, Publication::MarketDataManagedItemContReply);
  if (pub == nullptr) return fail(status, kPostFailed);
  auto* token = static_cast<ContributionRequestToken*>(RequestTokenTable::find(
      pub->getRequestToken(), CommonInfoRequestToken::ContributionRequest));
  if (token == nullptr) return fail(status, kOldToken);
  PEXED_MP_ConnectionInt* conn = connectionOf(msg->getConnectionPtr());
  PEXED_MP_Session* session = check(conn, token->_clientSessionID, status);
  if (session == nullptr) return false;
  PEXED_MP_Service* service = session->getPEX_MP_ServiceByFeedServiceName(token->_feedServiceName);
  if (service == nullptr) return fail(status, kNoService.c_str());
  if (!service->hasContributionItemByToken(token)) return fail(status, kPostFailed);
  const char* feed = token->_feedServiceName.c_str();
  int eventType = -1;
  switch (pub->getStatus().getState()) {
    case MarketDataItemContReplyStatus::Accepted:
      eventType = mppost::fillInsertAck(_postInfo, feed, token->_itemName.c_str(),
                                        token->_insertTag, pub->getBuffer());
      break;
    case MarketDataItemContReplyStatus::Refused:
      eventType = mppost::fillInsertNak(_postInfo, feed, token->_itemName.c_str(),
                                        token->_insertTag, pub->getBuffer(),
                                        pub->getStatus().getStatusCode());
      break;
    default:
      break;
  }
  if (!post(conn, session->getSessionChannel(), eventType)) return fail(status, kPostFailed);
  service->deleteContItemToken(token);
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
