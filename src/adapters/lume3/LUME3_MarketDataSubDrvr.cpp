/*
 * Keeps item subscriptions on the bus and turns their updates into item events for the client. An
 * open request picks sector candidates, builds a subject and subscribes with the closure as
 * callback data; each update then passes the sector walk, the outage filter and the image and
 * stale corrections before processMarketData posts it. A final event, or a handle gone inactive,
 * ends the closure. A close while the connection is down is parked in deferred_ and finished
 * later. Since delivering can dispose the closure, callers test isActiveClosure before using it
 * again, and pendingRecovery must stay matched with the manager's recovery count.
 */
#include "adapters/lume3/LUME3_MarketDataSubDrvr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "adapters/lume3/LUME3_Adapter.h"
#include "adapters/lume3/LUME3_Connection.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/lume3/NoxSubject.h"
#include "bus/names/NoxNames.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxRecStatuses.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/AdapterUtils/HeadlinePermParser.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/AdapterUtils/PatternMatching.h"
#include "connections/Connection.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "foundation/Plat/ByteOrder.h"
#include "foundation/Support/Util/Time.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

namespace {

constexpr uint32_t kItemProblem = 0x80000FADu;
constexpr uint32_t kSettings = 0x40001079u;

// Item states and codes of item events.
constexpr int kOk = 1;
constexpr int kStale = 2;
constexpr int kClosed = 3;
constexpr int kClosedRecover = 4;
constexpr int kNone = 1;

support::Time now() {
  support::Time t;
  t.setCurrentTime(0);
  return t;
}

int64_t toMs(const support::Time& t) { return t.seconds * 1000 + t.milliseconds; }

// Inverse of toMs: 61250 ms becomes 61 seconds and 250 milliseconds.
support::Time fromMs(int64_t ms) {
  support::Time t;
  t.seconds = ms / 1000;
  t.milliseconds = static_cast<int32_t>(ms % 1000);
  return t;
}

// A zero deadline means that none is running; the next open request or connection loss sets a new
// one.
bool isZero(const support::Time& t) { return t.seconds == 0 && t.milliseconds == 0; }

// Statuses that tell an outage of a service, the bus or the bus link, and
// those that tell its end.
bool isOutageLoss(int status) {
  return status == nox::NOX_STATUS_DOV_DOWN || status == nox::NOX_STATUS_TMF_DOWN ||
         status == nox::NOX_STATUS_TRANSPORT_DISCONNECTED || status == nox::NOX_STATUS_DQA_SUSPECT;
}
bool isOutageReturn(int status) {
  return status == nox::NOX_STATUS_DQA_ACTIVE || status == nox::NOX_STATUS_DOV_UP ||
         status == nox::NOX_STATUS_TMF_UP || status == nox::NOX_STATUS_TRANSPORT_CONNECTED;
}

// Built on first use and never deleted, so it stays usable while other static objects are being
// destroyed at exit.
const headlinePermParser& headlineParser() {
  static const headlinePermParser* parser = new headlinePermParser;
  return *parser;
}

// Unpacks received record bytes with their length known.
bool unpackRecord(nox::NoxMsg& msg, const unsigned char* data, long size) {
  // The length field is 32 bits wide, so null, empty and oversized input is turned away before the
  // cast below could cut the size.
  if (data == nullptr || size <= 0 || size > 0x7fffffffL) return false;
  msg.given_length = static_cast<uint32_t>(size);
  return msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(const_cast<unsigned char*>(data)))
      .ok();
}

// Unchecked cast: the closure must have a handle, and its interest must be an item subscription.
const MarketDataItemSub& itemSubOf(const LUME3_AdapterClosure* closure) {
  return static_cast<const MarketDataItemSub&>(closure->handle->getInterestSpec());
}

}  // namespace

LUME3_MarketDataSubDrvr* LUME3_MarketDataSubDrvr::_pInstance = nullptr;

LUME3_MarketDataSubDrvr::LUME3_MarketDataSubDrvr(const config::ConfigTree* tree,
                                                 logger::ComponentLogger& logger,
                                                 LUME3_AdapterClosureMgr& closureMgr,
                                                 NOX_Converter* converter)
    : LUME3_AdapterDrvr(tree, logger, closureMgr), converter_(converter) {
  // The static bus callback reaches the driver through this pointer; the driver constructed last
  // gets the updates.
  _pInstance = this;
  helper_.loadSectorList();
}

LUME3_MarketDataSubDrvr::~LUME3_MarketDataSubDrvr() {
  // Left alone when a newer driver has taken the pointer over.
  if (_pInstance == this) _pInstance = nullptr;
}

// Sets the defaults first, then overlays what the two configuration sources hold. Whatever is
// missing or malformed leaves a usable setting, so the method has no failing path.
bool LUME3_MarketDataSubDrvr::readConfiguration() {
  fullDictionary_ = true;
  cbe_ = generateLocks_ = newsCbe_ = true;
  if (tree() != nullptr)
    fullDictionary_ = tree()->getChildAsBool(QMX_String("downloadFullTickerLineDataDict"), true);
  // The entitlement settings of the process; a node that is not a tree is a
  // configuration fault: logged, and the defaults stay.
  config::ConfigDatabase* db = config::ConfigDatabase::acquire(common::Context::getName());
  // A database without a tree is released here and dropped, so the release further down is not
  // reached for it and each acquire is matched by one release.
  if (db != nullptr && db->getConfigTree() == nullptr) {
    db->release();
    db = nullptr;
  }
  if (db != nullptr) {
    QMX_String path(common::Context::getDefaultNamespace());
    path.append("\\Control\\Entitlements");
    const config::ConfigNode* node = db->getConfigTree()->getNode(path);
    // The node type is checked before the static cast, which would not notice a node of another
    // kind.
    if (node != nullptr && node->getType() == config::treeNode) {
      const auto& t = *static_cast<const config::ConfigTree*>(node);
      cbe_ = t.getChildAsBool(QMX_String("vosk_CbeEnabled"), true);
      // The fallback differs from the default above: with no entitlement tree news permissioning
      // stays on, while a tree that lacks this key turns it off.
      newsCbe_ = t.getChildAsBool(QMX_String("vosk_NewsCbeEnabled"), false);
      generateLocks_ = t.getChildAsBool(QMX_String("vosk_GenerateLocks"), true);
    } else if (node != nullptr) {
      logger().log(kItemProblem, common::SeverityWarning, path.c_str(),
                   "Entitlement settings are not a configuration tree; the defaults stay");
    }
    db->release();
  }
  QMX_String line("downloadFullTickerLineDataDict = ");
  line.append(fullDictionary_ ? "true." : "false.").append("\n\n");
  logger().log(kSettings, common::SeverityInformation, line.c_str());
  return true;
}

// A missing connection, or one that is not a LUME3 connection, counts as down, so a closure on it
// is parked rather than unsubscribed by the ordinary close.
bool LUME3_MarketDataSubDrvr::connectionDown(const LUME3_AdapterClosure* closure) {
  const auto* c = dynamic_cast<const LUME3_ConnectionInt*>(closure->connection);
  return c == nullptr || c->getConnectionStatus().getState() == ConnectionStatus::Down;
}

bool LUME3_MarketDataSubDrvr::isDeferred(const LUME3_AdapterClosure* closure) const {
  return std::find(deferred_.begin(), deferred_.end(), closure) != deferred_.end();
}

// Keeps deferred_ free of duplicates; undefer erases a single entry and relies on that.
void LUME3_MarketDataSubDrvr::defer(LUME3_AdapterClosure* closure) {
  if (!isDeferred(closure)) deferred_.push_back(closure);
}

// Runs the statuses through the same converter as delivery does, so a parked item ends on the same
// statuses that would have closed it for the client.
bool LUME3_MarketDataSubDrvr::endsStream(int msgType, int recStatus) const {
  static const NOX_Converter* const plain = new NOX_Converter;
  const NOX_Converter& converter = converter_ != nullptr ? *converter_ : *plain;
  int32_t type = 0, state = 0, code = 0;
  converter.convertNOXMessageProperties(msgType, recStatus, type, state, code, true);
  return state == kClosed || state == kClosedRecover;
}

// Finishes a close that was waiting. The recovery count and the bus subscription are given back
// first, since the flag and the handle they depend on live in the closure that freeClosure
// disposes.
void LUME3_MarketDataSubDrvr::endParked(LUME3_AdapterClosure* closure) {
  undefer(closure);
  if (closure->pendingRecovery) {
    closure->pendingRecovery = false;
    closureMgr().addRecovery(-1);
  }
  unsubscribeNow(closure);
  freeClosure(closure);
}

bool LUME3_MarketDataSubDrvr::undefer(LUME3_AdapterClosure* closure) {
  auto it = std::find(deferred_.begin(), deferred_.end(), closure);
  if (it == deferred_.end()) return false;
  deferred_.erase(it);
  return true;
}

// ---------------------------------------------------------------------------
// Opening

void LUME3_MarketDataSubDrvr::chooseSectors(LUME3_ConnectionInt& connection,
                                            const ServiceInfo& service, const QMX_String& itemName,
                                            const QMX_String& requested,
                                            LUME3_AdapterClosure* closure) {
  // Fills the list of sectors to try, in order; the callback drops the first entry each time the
  // bus rejects one. Every path leaves at least one entry, which the open request relies on when
  // it reads element 0. An empty request takes the connection's default sector.
  QMX_String sector = requested.empty() ? connection.getDefaultSectorName() : requested;
  closure->sectorCandidates.clear();
  // An ODOV service gets one sector and sectorFixed, which keeps the callback from walking to
  // another.
  if (service.getInfrastructureType() == ODOV) {
    if (sector.empty() || connection.getMapToANYSector()) sector = "ANY";
    closure->sectorCandidates.push_back(sector);
    closure->sectorFixed = true;
    return;
  }
  closure->sectorFixed = false;
  // A named sector is the only candidate, so a rejection is reported instead of searched around.
  // "ANY" counts as a name unless the connection maps it to a real sector; then the search below
  // runs as for an empty one.
  if (!sector.empty() && !(connection.getMapANYToNoxSector() && sector == "ANY")) {
    closure->sectorCandidates.push_back(sector);
    return;
  }
  QMX_String configured;
  if (PatternMatching* pm = connection.getPatternMatchingBySerivceInfo(&service)) {
    const ConfigContext* ctx = pm->getConfigContext(itemName);
    // The configured value is a colon-separated list in order of preference. "REC::PAGE" gives REC
    // and PAGE: the empty part between the colons has length 0 and is skipped.
    if (ctx != nullptr && ctx->getVarValue(QMX_String("NOX_SECTOR"), configured)) {
      const char* p = configured.c_str();
      while (*p != '\0') {
        const char* colon = std::strchr(p, ':');
        const size_t n = colon != nullptr ? static_cast<size_t>(colon - p) : std::strlen(p);
        if (n > 0) closure->sectorCandidates.push_back(QMX_String(p, static_cast<int>(n)));
        p += n;
        if (*p == ':') ++p;
      }
      // A value with nothing but colons adds no candidate and falls through to the guess.
      if (!closure->sectorCandidates.empty()) return;
    }
  }
  // The guess is tried first, then the connection's list without it. With the built-in list and a
  // guess of PAGE the order is PAGE, REC, LINK, so no sector is asked twice on account of the
  // guess.
  const QMX_String guessed = DOVLume3Helper::guessSector(itemName.c_str(), true);
  closure->sectorCandidates.push_back(guessed);
  QMX_Vector<QMX_String> base = connection.getSectorList();
  if (base.empty()) {
    base.push_back(QMX_String("REC"));
    base.push_back(QMX_String("PAGE"));
    base.push_back(QMX_String("LINK"));
  }
  for (size_t i = 0; i < base.size(); ++i)
    if (!(base[i] == guessed)) closure->sectorCandidates.push_back(base[i]);
}

// Opens an item, or opens it again after an outage. False means that the refusal has been
// delivered as a closed status, which normally disposes the closure as well; the caller must then
// treat it as gone.
bool LUME3_MarketDataSubDrvr::processMarketDataItemSubOpenReq(
    Connection* connection, const common::InterestSpec& spec, const QMX_String& serviceName,
    const QMX_String& itemName, const QMX_String& sector, LUME3_AdapterClosure* closure) {
  int state = kClosed;
  const char* error = nullptr;
  closure->connection = connection;
  closure->itemName = itemName;
  auto* conn = dynamic_cast<LUME3_ConnectionInt*>(connection);
  const ServiceInfo* service = nullptr;
  // A connection that cannot serve the request, and a service it does not
  // know, are answered with a status the session can recover from.
  if (conn == nullptr || !conn->supportsSubscriptions() || conn->getNoxServiceTable() == nullptr) {
    error = "Connection does not support subscriptions";
    state = kClosedRecover;
  } else if (!conn->isUp()) {
    error = "Connection is not ready";
    state = kClosedRecover;
  } else if ((service = conn->getServiceInfoByName(serviceName)) == nullptr) {
    error = "Service unavailable";
    state = kClosedRecover;
  } else if (service->getStatus().getState() == MarketDataSvcStatus::Down &&
             !service->isStaleSubscriptionEnabled()) {
    error = "Service down";
    state = kClosedRecover;
  }
  closure->serviceInfo = service;
  if (error == nullptr) {
    // A deadline already running is kept, so opening again during a recovery does not lengthen the
    // wait. The first update that gets delivered clears it.
    if (isZero(closure->deadline))
      closure->deadline = fromMs(toMs(now()) + conn->getMarketDataItemSubTimeout());
    QMX_String item(itemName);
    closure->rename = DOVLume3Helper::isARenameItem(item, service, sector);
    chooseSectors(*conn, *service, item, sector, closure);
    const QMX_String& busService = service->getFeedName();
    const QMX_String subject = DOVLume3Helper::makeSubject(busService.c_str(), item.c_str(),
                                                           closure->sectorCandidates[0].c_str(),
                                                           "NaE", conn->getTranslateDelayData());
    if (subject.empty()) {
      error = "Failed to subscribe to the market data item";
    } else if (std::strlen(subject.c_str()) >= static_cast<size_t>(nox::NOX_SUBJECT_MAX_STORAGE)) {
      // The service table keeps a subject whole or refuses it: the item is
      // closed saying why rather than with the table's bare refusal.
      error = "Item name too long for a bus subject";
    } else {
      // Sector and exchange are read back from the finished subject, so the closure holds what was
      // really asked for even where makeSubject changed the parts.
      closure->sector = DOVLume3Helper::getSector(subject.c_str());
      closure->exchange = QMX_String(DOVLume3Helper::getExchangeForSymbol(subject.c_str()));
      // This is the bus-side feed name. Recovery asks by the service's own name, which it takes
      // from serviceInfo.
      closure->serviceName = busService;
      closure->itemName = item;
      // The item counts as a news item when its bare name occurs anywhere in the service's news
      // item name; an empty bare name never does.
      const QMX_String bare = DOVLume3Helper::removeNaE(item.c_str());
      closure->headlinePerm =
          newsCbe_ && !bare.empty() && service->getNewsItemName().find(bare, 0) >= 0;
      if (subscribe(*conn, static_cast<const MarketDataItemSub&>(spec), error, subject, closure))
        return true;
      // A subscription that failed because the connection dropped meanwhile is reported as
      // recoverable; on a connection still up it is a plain close.
      if (!conn->isUp()) state = kClosedRecover;
    }
  }
  logger().log(kItemProblem, common::SeverityWarning, itemName.c_str(), error);
  // The closed state makes this the last event of the stream, so the closure goes with it.
  processMarketData(closure, nullptr, error, nullptr, 0, nullptr, 0, kStatus, state, kNone);
  return false;
}

bool LUME3_MarketDataSubDrvr::subscribe(LUME3_ConnectionInt& connection,
                                        const MarketDataItemSub& sub, const char*& errorText,
                                        const QMX_String& subject, LUME3_AdapterClosure* closure) {
  const ServiceInfo* service = closure->serviceInfo;
  // A rename item in the PAGE sector of a service other than ODOV is asked for as a snapshot: its
  // image only supplies the new name, and the rename event made from it ends the stream.
  const bool snapshot = sub.isSnapshotReq() ||
                        (closure->rename && service != nullptr &&
                         service->getInfrastructureType() != ODOV && closure->sector == "PAGE");
  int64_t left = toMs(closure->deadline) - toMs(now());
  // The table takes whole seconds, at least one: 7500 ms left gives 7, while 900 ms left gives 0
  // and is raised to 1.
  int64_t timeout = left / 1000;
  if (timeout < 1) timeout = 1;
  nox::NoxServiceTable* table = connection.getNoxServiceTable();
  nox::NoxLume3SubHandle* handle = nullptr;
  if (table == nullptr ||
      !table
           ->Subscribe(&handle, subject.c_str(), &NOX_LUME3_SubCallback, closure,
                       nox::NOX_PROPERTY_REQUEST_TYPE, static_cast<intptr_t>(snapshot ? 1 : 0),
                       nox::NOX_PROPERTY_TIMEOUT, static_cast<intptr_t>(timeout),
                       nox::NOX_PROPERTY_FOLLOW_RENAME, intptr_t{0}, 0)
           .ok() ||
      handle == nullptr) {
    errorText = "Failed to subscribe to the market data item";
    return false;
  }
  closure->subHandle = handle;
  // Each new subscription starts with no image seen (1) and not stale (1). A caller that replaces
  // a subscription whose image was already delivered sets imageState to 2 afterwards.
  closure->imageState = 1;
  closure->staleState = 1;
  return true;
}

// ---------------------------------------------------------------------------
// Updates

void LUME3_MarketDataSubDrvr::NOX_LUME3_SubCallback(nox::NoxLume3SubHandle* handle,
                                                    nox::NoxLume3SubUpdate* update) {
  if (_pInstance != nullptr && handle != nullptr && update != nullptr)
    _pInstance->NOX_LUME3_SubCallbackImpl(handle, update);
}

// Settles whether a message goes out as a first image, a further image or as it came. imageState
// is 1 before any image, 2 when one is owed after a recovery and 3 once data has gone out. An
// update with 120 bytes in state 1 leaves as the first image and sets state 3; the next such
// update passes unchanged.
int LUME3_MarketDataSubDrvr::correctMarketDataImageType(int& imageState, int state, int msgType,
                                                        long dataSize, bool imageIndicator) {
  const bool x = imageIndicator && dataSize > 0;
  if (msgType == kImage) {
    if (imageState == 1) {
      // An empty image leaves state 1, so the next message with data still counts as the first
      // image.
      if (dataSize != 0) imageState = 3;
      return kImage;
    }
    // The first image after a recovery ends the recovery: later updates go
    // out as updates again.
    if (imageState == 2) imageState = 3;
    return kFurtherImage;
  }
  // Data flagged as an image goes out as one even under another message type: as the first image
  // in state 1, otherwise as a further image.
  if (x) {
    if (imageState == 3) return kFurtherImage;
    const int type = imageState == 2 ? kFurtherImage : kImage;
    imageState = 3;
    return type;
  }
  if (imageState == 1 || imageState == 2) {
    // A client must not get an update before an image, so the first data is promoted. A status is
    // promoted only when it carries data and does not close the item; a close must stay a status
    // to end the stream.
    const bool promote = msgType != kStatus
                             ? dataSize > 0
                             : dataSize > 0 && state != kClosed && state != kClosedRecover;
    if (promote) {
      // The state number itself is returned as the message type, so the numbering of states 1 and
      // 2 is tied to that of the image types.
      const int type = imageState;
      imageState = 3;
      return type;
    }
  }
  return msgType;
}

void LUME3_MarketDataSubDrvr::NOX_LUME3_SubCallbackImpl(nox::NoxLume3SubHandle* handle,
                                                        nox::NoxLume3SubUpdate* update) {
  if (isExiting()) return;
  auto* closure = static_cast<LUME3_AdapterClosure*>(handle->ClosureData());
  // The closure is checked as active before its fields are read. The handle comparison then drops
  // updates of a subscription that has since been replaced on the same closure.
  if (!closureMgr().isActiveClosure(closure) || closure->subHandle == nullptr ||
      closure->subHandle != handle)
    return;
  auto* conn = dynamic_cast<LUME3_ConnectionInt*>(closure->connection);
  const long size = static_cast<long>(update->DataSize());
  const int recStatus = update->MsgStatus();
  if (isDeferred(closure)) {
    // A close waited for the connection: once it is up, the item's own news
    // (its data, or a status that ends its stream) ends it, without
    // delivering. The statuses of the bus and its publishers leave it and
    // its subject in place: a bus found again with nobody serving the
    // items q holds still has them in use, and its silence is told.
    if (connectionDown(closure) || (size <= 0 && !endsStream(update->MsgType(), recStatus))) return;
    endParked(closure);
    return;
  }
  if (conn == nullptr) return;
  // The data status text is preferred; the message status text fills in when it is null or empty.
  const char* statusText = update->DataStatusStr();
  if (statusText == nullptr || *statusText == '\0') statusText = update->MsgStatusStr();

  // The record status table's walk column says which statuses move the
  // item on to its next sector.
  if (nox::Nox_RecStatusWalksSector(recStatus, conn->getNotFoundAsClosed())) {
    logger().log(kItemProblem, common::SeverityWarning, update->Subject(),
                 "Subscription bad name or bad access");
    if (!closure->sectorFixed && !closure->sectorCandidates.empty()) {
      // The rejected sector leaves the list and the next one is asked for. With PAGE, REC, LINK a
      // rejected PAGE leads to REC, and the client hears nothing. Once the list is empty, the
      // rejection itself is delivered below.
      closure->sectorCandidates.removePosition(0);
      if (!closure->sectorCandidates.empty()) {
        QMX_String item(closure->itemName);
        if (DOVLume3Helper::isARenameItem(item, closure->serviceInfo, closure->sectorCandidates[0]))
          closure->rename = true;
        nox::NoxServiceTable* table = conn->getNoxServiceTable();
        // The old subscription has to go first, as the closure can hold one handle only. If that
        // is refused, the walk stops and the status is delivered.
        if (table != nullptr && table->Unsubscribe(&closure->subHandle).ok()) {
          closure->subHandle = nullptr;
          const QMX_String subject = DOVLume3Helper::makeSubject(
              closure->serviceName.c_str(), closure->itemName.c_str(),
              closure->sectorCandidates[0].c_str(), "NaE", conn->getTranslateDelayData());
          closure->sector = DOVLume3Helper::getSector(subject.c_str());
          closure->exchange = QMX_String(DOVLume3Helper::getExchangeForSymbol(subject.c_str()));
          const char* error = nullptr;
          // Saved because subscribe sets imageState back to 1.
          const int image = closure->imageState;
          if (!subject.empty() && subscribe(*conn, itemSubOf(closure), error, subject, closure)) {
            // An item that had its image takes the next sector's as a
            // further one (a first image twice is not passed on).
            if (image == 3) closure->imageState = 2;
            return;
          }
        }
      }
    }
  }
  // One outage comes as several statuses (its service's, then its bus's or
  // its link's, each with its return): the item is told its first loss and
  // then its first return, once each. A record ends the outage whichever
  // status came before it (the return of a publisher goes to the subjects
  // it served, and an item asked for again meanwhile may not hear it), so
  // the next loss is a new outage.
  if (size == 0 && isOutageLoss(recStatus)) {
    if (closure->outageTold == 1) return;
    closure->outageTold = 1;
  } else if (size == 0 && isOutageReturn(recStatus)) {
    if (closure->outageTold != 1) return;
    closure->outageTold = 2;
  } else if (size > 0) {
    closure->outageTold = 0;
  }
  int32_t type = 0, state = 0, code = 0;
  // The adapter's converter; a driver made without one uses the plain
  // tables.
  static const NOX_Converter* const plain = new NOX_Converter;
  const NOX_Converter& converter = converter_ != nullptr ? *converter_ : *plain;
  converter.convertNOXMessageProperties(update->MsgType(), recStatus, type, state, code, true);
  // Once stale, an item stays so: an ok update or further image is sent as stale with "Stale
  // data", unless the connection lets updates clear the state.
  if (state == kStale) {
    closure->staleState = 2;
  } else if (state == kOk && (type == kFurtherImage || type == kUpdate) &&
             closure->staleState == 2) {
    if (conn->getUpdatesChangeStaleState()) {
      closure->staleState = 1;
    } else {
      state = kStale;
      statusText = "Stale data";
    }
  }
  // Runs after the stale test because that test needs the converter's own type, which may be
  // changed here.
  type = correctMarketDataImageType(closure->imageState, state, type, size,
                                    (update->IndicatorFlag() & 2) != 0);
  // A data message without data (a group's status comes as an update with
  // none) is a status: no empty record reaches the client. An empty image
  // that ends a snapshot still ends it.
  if (size <= 0 && type != kStatus && type != kRename &&
      !(type == kImage && itemSubOf(closure).isSnapshotReq()))
    type = kStatus;
  const unsigned char* data = nullptr;
  long dataSize = 0;
  const void* entitlement = nullptr;
  long entitlementSize = 0;
  // Statuses go out without data and entitlement, even if the update had some.
  if (type != kStatus) {
    data = static_cast<const unsigned char*>(update->UpdateData());
    dataSize = size;
    entitlement = update->EntitlementData();
    entitlementSize = static_cast<long>(update->EntitlementDataSize());
  }
  processMarketData(closure, update->Subject(), statusText, data, dataSize, entitlement,
                    entitlementSize, type, state, code);
  // Delivery may have disposed the closure, hence the check. The item has been answered, so its
  // deadline no longer applies and a later outage starts a new one.
  if (closureMgr().isActiveClosure(closure)) closure->deadline = support::Time();
}

// ---------------------------------------------------------------------------
// Item events

const char* LUME3_MarketDataSubDrvr::getRenameItemFromMessage(const unsigned char* data, long size,
                                                              char* buffer, int bufferSize) {
  // Takes the new name from the record's ROW_1 field. Null means that no name could be read, and
  // the caller then falls back to the subject or the old name.
  if (buffer == nullptr || bufferSize <= 0) return nullptr;
  nox::NoxMsg msg;
  if (!unpackRecord(msg, data, size)) return nullptr;
  nox::NoxField f;
  if (!msg.Get("ROW_1", f).ok()) return nullptr;
  if (f.value.type != nox::NOXMSG_STRING && f.value.type != nox::NOXMSG_OPAQUE) return nullptr;
  if (f.value.val.ptr == nullptr) return nullptr;
  // The field need not end in a zero byte, so the scan is bounded by its size, and a long name is
  // cut to leave room for the terminator: an 80-byte buffer takes at most 79 characters.
  size_t n = strnlen(f.value.val.ptr, f.value.size);
  if (n > static_cast<size_t>(bufferSize - 1)) n = static_cast<size_t>(bufferSize - 1);
  std::memcpy(buffer, f.value.val.ptr, n);
  buffer[n] = '\0';
  return buffer;
}

// Appends the numbers in the named field to `pes`. True means that the field was found, even if
// nothing was appended because its type or length did not fit.
bool LUME3_MarketDataSubDrvr::readPermissionField(const unsigned char* data, long size,
                                                  const char* fieldName,
                                                  QMX_Vector<unsigned long>& pes) {
  if (fieldName == nullptr || *fieldName == '\0') return false;
  nox::NoxMsg msg;
  if (!unpackRecord(msg, data, size)) return false;
  nox::NoxField f;
  if (!msg.Get(fieldName, f).ok()) return false;
  // Scalars are held in the slot; other values are bytes in the record.
  const char* bytes = nullptr;
  uint32_t length = f.value.size;
  if (f.value.type == nox::NOXMSG_INT || f.value.type == nox::NOXMSG_UINT) {
    // Only 4-byte integers are taken; another width adds nothing but still counts as found.
    if (length == 4) pes.push_back(static_cast<unsigned long>(f.value.val.u32));
    return true;
  }
  if (f.value.type == nox::NOXMSG_OPAQUE || f.value.type == nox::NOXMSG_ARRAY)
    bytes = f.value.val.ptr;
  if (bytes == nullptr) return true;
  // Reads big-endian 4-byte numbers and ignores an incomplete tail: 10 bytes give two numbers, and
  // the bytes 00 00 01 02 read as 258.
  for (uint32_t i = 0; i + 4 <= length; i += 4)
    pes.push_back(static_cast<unsigned long>(support::loadBe32(bytes + i)));
  return true;
}

// Builds a permission record from a headline. `record` is assigned only when `found` becomes true,
// and the caller then takes it over; every other outcome leaves the update to be delivered without
// headline permissions.
void LUME3_MarketDataSubDrvr::addHeadlinePermissions(LUME3_AdapterClosure* closure,
                                                     const unsigned char* data, long size,
                                                     const char* subject,
                                                     PermissionDataInfo*& record, bool& found) {
  found = false;
  const char* where = subject != nullptr ? subject : closure->itemName.c_str();
  if (data == nullptr || size <= 0) return;
  if (data[0] != 28) {
    QMX_String text("Unsupported format in message received for Service: ");
    text.append(closure->serviceName).append("  Item: ").append(closure->itemName);
    logger().log(kItemProblem, common::SeverityError, where, text.c_str());
    return;
  }
  int count = 0;
  bool truncated = false;
  QMX_String reason;
  // The PE table holds kMaxHeadlinePEs numbers; the parser never writes
  // past it, and a record naming more is delivered without them.
  if (!headlineParser().extractNewsFids(data, headlinePEs_, &count, reason, kMaxHeadlinePEs, size,
                                        &truncated)) {
    QMX_String text("Unable to extract headline permissioning information; Reason ==> ");
    text.append(reason);
    logger().log(kItemProblem, common::SeverityError, where, text.c_str());
    return;
  }
  // A partial list is not used: past the limit the update gets no permission record at all.
  if (truncated) {
    logger().log(kItemProblem, common::SeverityInformation, where,
                 "To many PEs  in the message received");
    return;
  }
  if (count == 0) {
    logger().log(kItemProblem, common::SeverityInformation, where,
                 "Headline permissioning information does not exist in the message received");
    return;
  }
  record = new PermissionDataInfo;
  // The record carries the service name the client knows; the closure's serviceName is the feed
  // name and serves only when there is no service information.
  record->serviceName =
      closure->serviceInfo != nullptr ? closure->serviceInfo->getName() : closure->serviceName;
  record->permissionOperator = '|';
  for (int i = 0; i < count; ++i) record->peList.push_back(headlinePEs_[i]);
  found = true;
}

// Builds and posts one item event, then ends the closure if the event was final or the handle is
// no longer active. After any call the closure may be gone. An inactive handle gets no event, only
// the cleanup.
void LUME3_MarketDataSubDrvr::processMarketData(LUME3_AdapterClosure* closure, const char* subject,
                                                const char* statusText, const unsigned char* data,
                                                long size, const void* entitlement,
                                                long entitlementSize, int msgType, int state,
                                                int code) {
  support::SmartPtr<common::HandleInt> handle = closure->handle;
  bool final = false;
  if (!handle.isNull() && handle->isActive()) {
    const ServiceInfo* service = closure->serviceInfo;
    const char* text = statusText != nullptr ? statusText : "";
    char renameBuffer[80];
    const char* newName = nullptr;
    if (msgType == kRename) {
      // The new name is the subject's item.
    } else if (msgType == kImage && !closure->sectorFixed && closure->rename) {
      msgType = kRename;
      newName = getRenameItemFromMessage(data, size, renameBuffer, sizeof renameBuffer);
    }
    QMX_String renamed;
    // The name from the record comes first, then the symbol in the subject, then the old name when
    // there is no subject either.
    if (msgType == kRename)
      renamed = newName != nullptr   ? QMX_String(newName)
                : subject != nullptr ? DOVLume3Helper::getSymbol(subject)
                                     : closure->itemName;
    // A rename carries no data, and clearing the pointer also makes dataSize 0 for everything
    // below.
    if (msgType == kRename || size <= 0) data = nullptr;
    const long dataSize = data != nullptr ? size : 0;
    const int serviceRoom =
        service != nullptr
            ? std::max<int>(closure->nameLengthHint, static_cast<int>(service->getName().length()))
            : 0;
    // The event is sized up front from these lengths, so they have to cover the strings set below;
    // the service name gets the larger of its own length and the closure's hint.
    MarketDataItemEventImplMsg* m = MarketDataItemEventImplMsg::create(
        static_cast<int>(dataSize), 0, serviceRoom, static_cast<int>(closure->itemName.length()),
        static_cast<int>(closure->sector.length()), static_cast<int>(std::strlen(text)), 0);
    if (m != nullptr) {
      m->setConnectionPtr(closure->connection);
      m->setHandleInt(handle);
      if (service != nullptr) {
        m->setDataFormat(service->getDataFormat());
        m->setServiceNameRaw(service->getName().c_str());
        m->setQualityOfService(service->getQualityOfService());
      }
      if (msgType == kRename)
        m->setNewItemName(renamed);
      else
        m->setItemNameRaw(closure->itemName.c_str());
      m->setSectorRaw(closure->sector.c_str());
      m->setStatusTextRaw(text);
      m->setMarketDataMsgType(static_cast<MarketDataItemEvent::MarketDataMessageType>(msgType));
      m->getStatusRef().setState(static_cast<MarketDataItemStatus::State>(state));
      m->getStatusRef().setStatusCode(static_cast<MarketDataItemStatus::StatusCode>(code));
      if (dataSize > 0) m->setData(data, dataSize);
      // Only images set the item's lock. Entitlement bytes from the bus take precedence; without
      // them a permission record is built from the connection's permission field, if generating
      // locks is enabled.
      if (msgType == kImage || msgType == kFurtherImage) {
        if (entitlement != nullptr && entitlementSize > 0 && entitlementSize <= 0x7fffffffL) {
          m->setAuthorizationLockBuffer(static_cast<const unsigned char*>(entitlement),
                                        entitlementSize, true, false);
        } else {
          auto* conn = dynamic_cast<LUME3_ConnectionInt*>(closure->connection);
          if (generateLocks_ && conn != nullptr) {
            QMX_Vector<unsigned long> pes;
            if (readPermissionField(data, dataSize, conn->getPermFidName().c_str(), pes)) {
              auto* record = new PermissionDataInfo;
              if (service != nullptr) record->serviceName = service->getName();
              record->permissionOperator = '|';
              record->peList = pes;
              m->addPermissionData(record);
            }
          }
          m->setAuthorizationLockBuffer(nullptr, 0, false, false);
        }
      }
      // News items bring their permissions with each headline update, so here the lock data comes
      // from the update and not from the image.
      if (msgType == kUpdate && closure->headlinePerm) {
        PermissionDataInfo* record = nullptr;
        bool found = false;
        addHeadlinePermissions(closure, data, dataSize, subject, record, found);
        if (found) {
          m->addPermissionData(record);
          m->setAuthorizationLockBuffer(nullptr, 0, false, true);
        }
      }
      // Three things end a stream: a rename, a closing status and the image of a snapshot request.
      // The flag on the event and the cleanup below use the same value, so the client and the
      // driver agree on the end.
      final = msgType == kRename ||
              (msgType == kStatus && (state == kClosed || state == kClosedRecover)) ||
              (msgType == kImage && itemSubOf(closure).isSnapshotReq());
      m->setLastEventFromEventStream(final);
      // With nobody to take the event it is destroyed here; otherwise putResponse takes it and it
      // is not touched again.
      if (isExiting() || closure->client == nullptr)
        m->destroy();
      else {
        ConnectionClient* client = closure->client;
        client->putResponse(m);
        LUME3_Adapter::noteItemEventHandedTo(client);
      }
    }
  }
  // The local handle is asked again, because it may have gone inactive during delivery.
  if (final || handle.isNull() || !handle->isActive())
    processMarketDataItemClosureDestroy(closure, false);
}

// ---------------------------------------------------------------------------
// Closing

bool LUME3_MarketDataSubDrvr::unsubscribeNow(LUME3_AdapterClosure* closure) {
  // After this call the closure has no subscription, whether the table agreed or not, and the
  // result is true in each case. Callers can therefore free the closure or subscribe again without
  // looking at the outcome.
  if (closure->subHandle == nullptr) return true;
  auto* conn = dynamic_cast<LUME3_ConnectionInt*>(closure->connection);
  nox::NoxServiceTable* table = conn != nullptr ? conn->getNoxServiceTable() : nullptr;
  // A refused unsubscription (a handle the table already let go) is
  // reported and the handle forgotten; the process goes on.
  if (table == nullptr || !table->Unsubscribe(&closure->subHandle).ok()) {
    logger().log(kItemProblem, common::SeverityWarning, closure->itemName.c_str(),
                 "Unsubscribe failed");
  }
  closure->subHandle = nullptr;
  return true;
}

// False means that the close was parked because the connection is down: the subscription and the
// closure stay until an update, a recovery or a cleanup ends them.
bool LUME3_MarketDataSubDrvr::unsubscribeMarketDataItem(LUME3_AdapterClosure* closure) {
  if (closure->subHandle == nullptr) return true;
  if (connectionDown(closure)) {
    defer(closure);
    return false;
  }
  return unsubscribeNow(closure);
}

// Does not look at the connection state, so nothing is parked.
bool LUME3_MarketDataSubDrvr::forceUnsubscribeMarketDataItem(LUME3_AdapterClosure* closure) {
  return unsubscribeNow(closure);
}

// Only handle sets keep an internal closure pointer; a null handle or one of another kind is left
// alone.
void LUME3_MarketDataSubDrvr::setInternalClosure(const support::SmartPtr<common::HandleInt>& handle,
                                                 void* closure) {
  if (handle.isNull()) return;
  if (auto* set = dynamic_cast<common::HandleSetInt*>(handle.get()))
    set->setInternalClosure(closure);
}

// Every pointer to the closure that the driver manages is removed before disposal: the entry in
// deferred_ and the one in the handle. Either would otherwise point to a disposed closure.
void LUME3_MarketDataSubDrvr::freeClosure(LUME3_AdapterClosure* closure) {
  undefer(closure);
  setInternalClosure(closure->handle, nullptr);
  closureMgr().disposeClosure(closure);
}

// Unforced, a closure with a subscription on a dead connection is parked, and one already parked
// keeps waiting. Forced, it is unsubscribed and freed whatever the connection's state.
void LUME3_MarketDataSubDrvr::processMarketDataItemClosureDestroy(LUME3_AdapterClosure* closure,
                                                                  bool force) {
  if (!closureMgr().isActiveClosure(closure)) return;
  if (force) {
    unsubscribeNow(closure);
  } else {
    if (isDeferred(closure)) return;
    if (closure->subHandle != nullptr && connectionDown(closure)) {
      defer(closure);
      return;
    }
    unsubscribeNow(closure);
  }
  freeClosure(closure);
}

void LUME3_MarketDataSubDrvr::endParked(Connection* connection) {
  if (deferred_.empty()) return;
  // Collected first, because ending a closure erases it from deferred_ and would invalidate the
  // loop over it.
  std::vector<LUME3_AdapterClosure*> ending;
  for (LUME3_AdapterClosure* c : deferred_)
    if (c->connection == connection && !connectionDown(c)) ending.push_back(c);
  for (LUME3_AdapterClosure* c : ending)
    if (closureMgr().isActiveClosure(c)) endParked(c);
}

// Ends the parked closures of one connection, or of all connections when given null, without
// waiting for the connection to return.
void LUME3_MarketDataSubDrvr::cleanup(Connection* connection) {
  std::vector<LUME3_AdapterClosure*> ending;
  for (LUME3_AdapterClosure* c : deferred_)
    if (connection == nullptr || c->connection == connection) ending.push_back(c);
  for (LUME3_AdapterClosure* c : ending) {
    // Taken out of deferred_ before the activity check, so an entry that is no longer active is
    // removed as well.
    undefer(c);
    if (!closureMgr().isActiveClosure(c)) continue;
    unsubscribeNow(c);
    // The handle outlives the closure, so its pointer to it is cleared before disposal.
    if (auto* set = dynamic_cast<common::HandleSetInt*>(c->handle.get())) set->setClosure(nullptr);
    freeClosure(c);
  }
}

// ---------------------------------------------------------------------------
// Outages

bool LUME3_MarketDataSubDrvr::processClosureConnectionDown(LUME3_AdapterClosure* closure) {
  // Marks a subscribed item for recovery. False means that the closure is not this driver's to
  // recover or has no subscription.
  if (closure->closureType != LUME3_AdapterClosure::MarketDataItemSubClosure) return false;
  if (closure->subHandle == nullptr) return false;
  auto* conn = dynamic_cast<LUME3_ConnectionInt*>(closure->connection);
  if (conn == nullptr) return false;
  // Counted once however often the loss is reported, since the flag gives back only one.
  if (!closure->pendingRecovery) closureMgr().addRecovery(1);
  closure->pendingRecovery = true;
  // An open request's own deadline is kept. Otherwise the item gets three retry intervals plus the
  // normal timeout: 3 × 5000 + 30000 ms makes 45 seconds.
  if (isZero(closure->deadline))
    closure->deadline =
        fromMs(toMs(now()) + 3 * static_cast<int64_t>(conn->getConnectRetryInterval()) +
               conn->getMarketDataItemSubTimeout());
  return true;
}

bool LUME3_MarketDataSubDrvr::processClosureConnectionLost(LUME3_AdapterClosure* closure,
                                                           bool recover) {
  if (closure->closureType != LUME3_AdapterClosure::MarketDataItemSubClosure ||
      closure->subHandle == nullptr)
    return false;
  // The item's data stops with its connection: it is told stale now, ahead
  // of the connection's Down, after which the session no longer takes its
  // stream's statuses. The same outage reported again (the bus link's loss
  // to each subject, the watch) is not told twice.
  if (closure->outageTold != 1) {
    // Set before the event goes out; the callback then drops the bus's loss statuses for the same
    // outage.
    closure->outageTold = 1;
    closure->staleState = 2;
    processMarketData(closure, nullptr, "LUME3 Connection status is Down", nullptr, 0, nullptr, 0,
                      kStatus, kStale, kNone);
    if (!closureMgr().isActiveClosure(closure)) return true;
  }
  // Without `recover` the item has only been told; with it, it is also marked for recovery.
  return !recover || processClosureConnectionDown(closure);
}

bool LUME3_MarketDataSubDrvr::processClosureConnectionUp(LUME3_AdapterClosure* closure) {
  if (closure->closureType != LUME3_AdapterClosure::MarketDataItemSubClosure) return false;
  // While the service is not up the item stays pending and nothing is lost: a later call, once the
  // service is back, recovers it.
  if (!closure->pendingRecovery || closure->serviceInfo == nullptr ||
      closure->serviceInfo->getStatus().getState() != MarketDataSvcStatus::Up)
    return true;
  if (isDeferred(closure)) {
    // Closed by the client while the connection was down: its item is
    // asked for again by the client, not recovered here.
    endParked(closure);
    return true;
  }
  // The old subscription is given up first, as a new one would overwrite its handle in the
  // closure.
  if (closure->subHandle != nullptr) unsubscribeMarketDataItem(closure);
  const int image = closure->imageState;
  closure->pendingRecovery = false;
  closureMgr().addRecovery(-1);
  // Copies are needed, since the open request writes the closure's item name and sector while it
  // still reads its arguments. The sector in use is passed on, so normally the same one is asked
  // for again.
  const QMX_String service = closure->serviceInfo->getName();
  const QMX_String item = closure->itemName;
  const QMX_String sector = closure->sector;
  if (processMarketDataItemSubOpenReq(closure->connection, closure->handle->getInterestSpec(),
                                      service, item, sector, closure) &&
      image == 3 && closureMgr().isActiveClosure(closure))
    closure->imageState = 2;
  return true;
}

bool LUME3_MarketDataSubDrvr::processClosureDataLost(LUME3_AdapterClosure* closure) {
  if (closure->closureType != LUME3_AdapterClosure::MarketDataItemSubClosure ||
      closure->subHandle == nullptr)
    return false;
  // The stale status goes out before the new image is asked for, so the client knows of the gap
  // before the data that closes it.
  processMarketData(closure, nullptr, "Updates lost: the bus daemon dropped data for this process",
                    nullptr, 0, nullptr, 0, kStatus, kStale, kNone);
  if (!closureMgr().isActiveClosure(closure)) return true;
  // The item is asked for an image again on the subscription it has. Ended
  // and made again, the subscription would leave its subject unheard between
  // the two (what the publisher sent then is lost), and an image still on
  // its way from an earlier ask would be taken for the new one's, whose own
  // image, the one that makes the gap good, is then withheld as a repeat.
  // Kept, nothing is unheard: whichever image comes first is newer than
  // every record the daemon dropped before its advisory, and the
  // subscription holds its updates back until it comes, so q hears ok and
  // then the image, as after a subscription made anew.
  auto* conn = dynamic_cast<LUME3_ConnectionInt*>(closure->connection);
  nox::NoxServiceTable* table = conn != nullptr ? conn->getNoxServiceTable() : nullptr;
  if (table != nullptr && table->Resync(closure->subHandle).ok()) {
    // Only an item that had its image is moved to 2; in state 1 the first image is still owed and
    // stays so.
    if (closure->imageState == 3) closure->imageState = 2;
    closure->staleState = 1;
    return true;
  }
  // Without a resync the item goes the way of a connection loss: it is marked pending and opened
  // again at once, or stays pending until its service is up.
  closure->staleState = 2;
  if (!closure->pendingRecovery) closureMgr().addRecovery(1);
  closure->pendingRecovery = true;
  return processClosureConnectionUp(closure);
}

// Ends an item that has no subscription and whose deadline has passed. One with a subscription is
// left to the timeout it was given on subscribing.
bool LUME3_MarketDataSubDrvr::processClosureConnectionStale(LUME3_AdapterClosure* closure) {
  if (closure->closureType != LUME3_AdapterClosure::MarketDataItemSubClosure) return false;
  if (closure->subHandle == nullptr && !isZero(closure->deadline) &&
      toMs(closure->deadline) <= toMs(now())) {
    // The recovery count is given back before the event, because the closing status disposes the
    // closure and its flag.
    if (closure->pendingRecovery) {
      closure->pendingRecovery = false;
      closureMgr().addRecovery(-1);
    }
    processMarketData(closure, nullptr, "Timeout", nullptr, 0, nullptr, 0, kStatus, kClosedRecover,
                      3);
  }
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
