#include "adapters/pexedmp/PEXED_MP_MarketDataPubDrvr.h"

#include "adapters/pexedmp/PEXED_MP_AdapterClosure.h"
#include "adapters/pexedmp/PEXED_MP_Connection.h"
#include "adapters/pexedmp/PEXED_MP_Session.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "connections/Statuses.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {

PEXED_MP_MarketDataPubDrvr* PEXED_MP_MarketDataPubDrvr::_pInstance = nullptr;

namespace {
const char kNotImplemented[] = "Publication not supported yet";
const char kPostFailed[] = "Failed to publish the market data event to PXAPI";

bool fail(PubErrorStatus* status, const char* text) {
  if (status != nullptr) {
    status->setState(PubErrorStatus::Error);
    status->setStatusCode(PubErrorStatus::None);
    status->setStatusText(QMX_String(text));
  }
  return false;
}

// The connection's checks; the session, or null after filling the status.
PEXED_MP_Session* checkedSession(const Connection* c, int32_t id, PubErrorStatus* status) {
  auto* conn = const_cast<PEXED_MP_ConnectionInt*>(dynamic_cast<const PEXED_MP_ConnectionInt*>(c));
  if (conn == nullptr) return fail(status, "PEX_MP Connection does not support publications"), nullptr;
  PEXED_MP_Session* session = conn->getPEXED_MP_Session(id);
  if (!conn->supportsPublications())
    return fail(status, "PEX_MP Connection does not support publications"), nullptr;
  if (conn->getConnectionStatus().getState() != ConnectionStatus::Up)
    return fail(status, "PEX_MP Connection is not ready"), nullptr;
  if (session == nullptr)
    return fail(status,
                "PEX_MP does not have such client session or client session has been disconnected"),
           nullptr;
  return session;
}
}  // namespace

PEXED_MP_MarketDataPubDrvr::PEXED_MP_MarketDataPubDrvr(const config::ConfigTree* tree,
                                                       logger::ComponentLogger& logger,
                                                       PEXED_MP_AdapterClosureMgr& closureMgr)
    : AdapterDrvr(tree, logger, closureMgr) {
  QMX_VERIFY(!_pInstance);
  _pInstance = this;
}

PEXED_MP_MarketDataPubDrvr::~PEXED_MP_MarketDataPubDrvr() { _pInstance = nullptr; }

bool PEXED_MP_MarketDataPubDrvr::readConfiguration() { return true; }
bool PEXED_MP_MarketDataPubDrvr::init() { return readConfiguration(); }

void PEXED_MP_MarketDataPubDrvr::processMarketDataPubItemClosureDestroy(
    PEXED_MP_AdapterClosure* closure) {
  closureMgr().disposeRecyclableObject(closure);
}

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedItemPubReq(
    support::SmartPtr<PubSubmitMsg>&, PubErrorStatus* status) {
  return fail(status, kNotImplemented);
}
bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedItemsReplyPubReq(
    support::SmartPtr<PubSubmitMsg>&, PubErrorStatus* status) {
  return fail(status, kNotImplemented);
}
bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedItemNamesPubReq(
    support::SmartPtr<PubSubmitMsg>&, PubErrorStatus* status) {
  return fail(status, kNotImplemented);
}
bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedItemsInfoPubReq(
    support::SmartPtr<PubSubmitMsg>&, PubErrorStatus* status) {
  return fail(status, kNotImplemented);
}
bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedItemContReplyPubReq(
    support::SmartPtr<PubSubmitMsg>&, PubErrorStatus* status) {
  return fail(status, kNotImplemented);
}
bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedGroupStatusPubReq(
    support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>&, PubErrorStatus* status) {
  return fail(status, kNotImplemented);
}
bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedSvcPubReq(
    support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>&, PubErrorStatus* status) {
  return fail(status, kNotImplemented);
}
bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedSvcLoadPubReq(
    support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>&, PubErrorStatus* status) {
  return fail(status, kNotImplemented);
}

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedClientSessionPubReq(
    support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status) {
  PEXED_MP_Session* session =
      checkedSession(msg->getConnectionPtr(), msg->getClientSessionID(), status);
  if (session == nullptr) return false;
  auto* pub = dynamic_cast<const MarketDataManagedClientSessionPub*>(msg->getPublication());
  PEX_EVENT_INFO info{};
  info.SessionRejected.InfoCode = 2;
  info.SessionRejected.Text = pub != nullptr ? pub->getStatus().getStatusText().c_str() : "";
  bool ok = session->getConnection().sendPEXMessage(session->getSessionChannel(),
                                                    PEX_ET_SESSION_REJECTED, &info);
  session->processQMXSessionRejected();
  return ok || fail(status, kPostFailed);
}

bool PEXED_MP_MarketDataPubDrvr::processMarketDataManagedActiveClientSessionMsg(
    support::SmartPtr<MarketDataManagedActiveClientSessionMsg>& msg, PubErrorStatus* status) {
  PEXED_MP_Session* session =
      checkedSession(msg->getConnection(), msg->getClientSessionID(), status);
  if (session == nullptr) return false;
  PEXED_MP_ConnectionImpl& conn = session->getConnection();
  int32_t flags = 0;
  if (session->isSrcLoadRequested() && conn.isSrcLoadEnabled()) flags = 4;
  if (session->isEntitlementsDataRequested() && conn.isEntitlementsDataEnabled()) flags |= 1;
  PEX_EVENT_INFO info{};
  info.SessionAccepted.OpenLimit = static_cast<uint32_t>(conn.getOpenLimit());
  info.SessionAccepted.SessionQuality = PEX_SQ_NORMAL;
  info.SessionAccepted.SessionOptions = flags;
  bool ok = conn.sendPEXMessage(session->getSessionChannel(), PEX_ET_SESSION_ACCEPTED, &info);
  session->processQMXSessionAccepted();
  return ok || fail(status, kPostFailed);
}

}  // namespace sessionLayer
}  // namespace qmx
