/*
 * Carries item subscriptions between session and server: an open request becomes an image request
 * under the closure's tag, and item events find the closure by that tag and leave through
 * processMarketData. Lock and permission events are only parked on the closure until a later event
 * takes them along. Ending a stream goes through closeStream, which sends the close at once or
 * queues the closure in _delayedUnsubList for processCallout. While _inCallback is set, a finished
 * closure is queued rather than released, because the event code further up the stack may still be
 * using it.
 */
#include "adapters/pexed/PEXED_MarketDataSubDrvr.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "adapters/pexed/PEXED_Adapter.h"
#include "adapters/pexed/PEXED_AdapterMsgHandler.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/AdapterUtils/HeadlinePermParser.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Event/HandOverBatch.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using support::SmartPtr;

PEXED_MarketDataSubDrvr* PEXED_MarketDataSubDrvr::_pInstance = nullptr;

namespace {
constexpr uint32_t kRequestRefused = 0x800011C3u;

// The control bytes of a record: it begins and ends with a file separator,
// each field starts with a record separator and holds its decimal field
// number, a unit separator and the value.
constexpr unsigned char kFileSeparator = 0x1C;
constexpr unsigned char kRecordSeparator = 0x1E;
constexpr unsigned char kUnitSeparator = 0x1F;
// The record types a tickerline update names after its first file
// separator ("312" and "317").
constexpr unsigned char kTickerlineType[] = {'3', '1'};
// With tickerline types enabled, a record starting with the file separator and "312" is delivered
// as kUpdate312.
constexpr unsigned char kTickerline312 = '2';
constexpr unsigned char kTickerline317 = '7';
// The fields that carry an item's permission entity: the product PE, which
// names none when it is 511, and the PE proper, which wins over it.
constexpr long kProductPEField = 1;
constexpr long kPEField = 456;
constexpr long kNoProductPE = 511;
// A field value longer than this is no value of those fields.
constexpr long kLongestPEValue = 1023;
// The value of the release callout.
void* const kReleaseCallout = reinterpret_cast<void*>(4);

// These values are cast straight to MarketDataItemStatus::State, so the two must agree. kUnchanged
// marks an event that brings no state of its own; the event callback swaps it for the item's last
// state where it can.
enum ItemState { kOk = 1, kStale = 2, kClosed = 3, kClosedRecover = 4, kUnchanged = 5 };
// Cast straight to MarketDataItemEvent::MarketDataMessageType on delivery, so the numbers must not
// be changed on their own.
enum MsgType {
  kImage = 1,
  kUnsolicited = 2,
  kUpdate = 3,
  kUpdate317 = 4,
  kUpdate312 = 5,
  kStatus = 6,
  kRename = 7
};

// Cuts the link from the handle back to the closure, but only if the handle still points at this
// one; a link to another closure is left alone, as are handles that are no HandleSetInt.
void clearHandleClosure(PEXED_AdapterClosure* c) {
  const SmartPtr<common::HandleInt>& h = c->getHandleInt();
  if (h.isNull()) return;
  if (auto* set = dynamic_cast<common::HandleSetInt*>(h.get())) {
    if (set->getInternalClosure() == c) set->setInternalClosure(nullptr);
  }
}

// May return null; needsClose and the rename case test for that before using the connection.
PEXED_ConnectionImpl* connectionOf(const PEXED_AdapterClosure* c) {
  return const_cast<PEXED_ConnectionImpl*>(
      static_cast<const PEXED_ConnectionImpl*>(c->getConnection()));
}

// Guards the unchecked cast in itemSubOf: events whose tag leads to a closure of another kind are
// dropped on this test.
bool isItemClosure(const PEXED_AdapterClosure* c) {
  return c->getClosureType() == AdapterClosure::MarketDataItemSubClosure &&
         c->getInterestSpecType() == MarketDataItemSubEnum;
}

const MarketDataItemSub& itemSubOf(const PEXED_AdapterClosure* c) {
  return static_cast<const MarketDataItemSub&>(c->getInterestSpec());
}

// Name for log lines: the subscription's own subject or, when that is empty, service and item
// joined by a dot, so X and Y give "X.Y".
QMX_String subjectOf(const PEXED_AdapterClosure* c) {
  QMX_String s = itemSubOf(c).getSubject();
  if (!s.empty()) return s;
  QMX_String t(itemSubOf(c).getServiceName());
  t.append(".");
  t.append(c->_itemName);
  return t;
}

const char* orEmpty(const char* p) { return p != nullptr ? p : ""; }

// Under a stream over many items, what an item's event reads besides its
// closure (the handle it is delivered on, the item's name) was last touched
// a whole round of items ago and is rarely in the cache. Both are asked for
// as soon as the closure is known, so their loads overlap each other and the
// work before the event is built instead of stalling one after the other.
void prefetchDelivery(const PEXED_AdapterClosure* c) {
  const common::HandleInt* handle = c->getHandleInt().get();
  if (handle != nullptr) {
    __builtin_prefetch(handle);
    // Asks for the bytes 64 further on as well. A prefetch is only a hint and does not fault, so
    // the object need not be that long.
    __builtin_prefetch(reinterpret_cast<const char*>(handle) + 64);
  }
  if (const char* name = c->_itemName.data()) __builtin_prefetch(name);
}
}  // namespace

// _dictionary is built from *_dictHooks, so the class must declare _dictHooks first: members are
// initialised in declaration order, not in the order of this list.
PEXED_MarketDataSubDrvr::PEXED_MarketDataSubDrvr(const config::ConfigTree* tree,
                                                 logger::ComponentLogger& logger,
                                                 AdapterClosureMgr& closureMgr)
    : AdapterDrvr(tree, logger, closureMgr),
      _dictHooks(makeDictHooks(*this)),
      _dictionary(new PEXED_DataDictionary(*_dictHooks, &logger)) {
  QMX_VERIFY(_pInstance == nullptr);
  _pInstance = this;
}

PEXED_MarketDataSubDrvr::~PEXED_MarketDataSubDrvr() {
  if (_pAdapter != nullptr) {
    // The callouts refer to this driver and must be gone before it is, while the adapter is still
    // held.
    _pAdapter->dropThreadCalloutRequests(*this);
    _pAdapter->release();
  }
  if (_pInstance == this) _pInstance = nullptr;
}

bool PEXED_MarketDataSubDrvr::init() {
  if (!readConfiguration()) return false;
  _pAdapter = PEXED_Adapter::acquire();
  return _pAdapter != nullptr;
}

bool PEXED_MarketDataSubDrvr::readConfiguration() {
  if (const config::ConfigTree* tree = getConfigTree()) {
    _supportBroadcastMessage = tree->getChildAsBool(QMX_String("supportBroadcastMessage"), true);
    _useTickerlineUpdateType = tree->getChildAsBool(QMX_String("useTickerlineUpdateType"), false);
    _delayedReunsubscribe = tree->getChildAsLong(QMX_String("delayedReunsubscribe"), 1000);
  }
  // Zero is accepted as a delay; a negative setting falls back to 1000.
  if (_delayedReunsubscribe < 0) _delayedReunsubscribe = 1000;
  // Without a database the three entitlement switches keep their defaults. The nodes read below
  // belong to the database, so they are not used after its release.
  config::ConfigDatabase* db = config::ConfigDatabase::acquire(common::Context::getName());
  if (db != nullptr) {
    QMX_String path(common::Context::getDefaultNamespace());
    path.append("\\Control\\Entitlements");
    const config::ConfigNode* node = db->getConfigTree()->getNode(path);
    // A value where the node should be leaves the defaults.
    if (node != nullptr && node->getType() == config::treeNode) {
      auto* t = static_cast<const config::ConfigTree*>(node);
      _newsCbeEnabled = t->getChildAsBool(QMX_String("vosk_NewsCbeEnabled"), false);
      _generateLocks = t->getChildAsBool(QMX_String("vosk_GenerateLocks"), true);
      _cbeEnabled = t->getChildAsBool(QMX_String("vosk_CbeEnabled"), true);
    }
    db->release();
  }
  configVars_ = 3;
  // The dictionary keys, and the line that reports them.
  _dictionary->readConfiguration(getConfigTree());
  return true;
}

int PEXED_MarketDataSubDrvr::serviceSetSize(const QMX_String& feedName) const {
  auto it = _serviceClosureSets.find(feedName.c_str());
  return it == _serviceClosureSets.end() ? 0 : static_cast<int>(it->second.size());
}

// Rolling hash over the bytes; null and empty both give 0. "AB" gives 65, then 65 * 256 + 66 =
// 16706. Reducing h before the multiplication keeps the product below 2^31, so no high bits are
// lost. Bytes from 0x80 up count as negative and wrap in the unsigned sum.
uint32_t PEXED_MarketDataSubDrvr::strHashFunction(const QMX_String* s) {
  if (s == nullptr || s->empty()) return 0;
  uint32_t h = 0;
  for (const char* p = s->c_str(); *p != '\0'; ++p)
    h = (h % 8388593u) * 256u +
        static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  return h;
}

// Codes 1 to 3 move up by one; any other code becomes 1, which is also what events without a
// status code use.
int PEXED_MarketDataSubDrvr::convertPEX_StateInfoCode2QMX_StatusCode(int code) {
  switch (code) {
    case 1:
      return 2;
    case 2:
      return 3;
    case 3:
      return 4;
    default:
      return 1;
  }
}

// ---------------------------------------------------------------------------
// Service closure sets

void PEXED_MarketDataSubDrvr::addToServiceClosureSet(const QMX_String& feedName,
                                                     PEXED_AdapterClosure* closure) {
  // A closure stands in one set once: added again, it moves to the end of
  // the set named now.
  deleteFromServiceClosureSet(closure);
  ServiceClosureList& set = _serviceClosureSets[feedName.c_str()];
  set.push_back(closure);
  // The stored iterator lets a closure be removed without a search. It must stay valid while other
  // closures come and go, so the set type has to keep iterators stable, as std::list does.
  _serviceClosurePlaces[closure] = ServiceClosurePlace{feedName.c_str(), std::prev(set.end())};
}

// Does nothing for a closure that is in no set, so callers need not check. The place entry is
// erased last because the feed name and the iterator are read from it.
void PEXED_MarketDataSubDrvr::deleteFromServiceClosureSet(PEXED_AdapterClosure* closure) {
  auto place = _serviceClosurePlaces.find(closure);
  if (place == _serviceClosurePlaces.end()) return;
  auto set = _serviceClosureSets.find(place->second.feed);
  if (set != _serviceClosureSets.end()) {
    set->second.erase(place->second.at);
    // Empty sets are removed, so a broadcast for a feed without subscribers ends at the map
    // lookup.
    if (set->second.empty()) _serviceClosureSets.erase(set);
  }
  _serviceClosurePlaces.erase(place);
}

// Removes the driver's own pointers to a closure that is going away; no close is sent here. A
// callout already pending may then find the list empty, which processCallout accepts.
void PEXED_MarketDataSubDrvr::forgetClosure(PEXED_AdapterClosure* closure) {
  if (closure->getClosureType() == AdapterClosure::MarketDataDictSubClosure)
    _dictionary->forgetClosure(closure);
  if (closure->getClosureType() != AdapterClosure::MarketDataItemSubClosure) return;
  deleteFromServiceClosureSet(closure);
  auto at = std::find(_delayedUnsubList.begin(), _delayedUnsubList.end(), closure);
  if (at != _delayedUnsubList.end()) _delayedUnsubList.erase(at);
  // Must match the removal from the list: if it stayed set, processMarketDataItemClosureDestroy
  // would take the closure for queued and never end its next stream.
  closure->_pendingRelease = false;
}

// ---------------------------------------------------------------------------
// Requests

bool PEXED_MarketDataSubDrvr::makeMarketItemImageRequest(PEXED_ConnectionImpl* connection,
                                                         const QMX_String& service,
                                                         const QMX_String& item,
                                                         const MarketDataItemSub& sub,
                                                         PEXED_AdapterClosure* closure) {
  // Events are matched to closures by tag, so a request without one (0) is not sent and counts as
  // failed.
  int32_t tag = closure->getTag();
  if (tag == 0) return false;
  PEX_EVENT_INFO e{};
  e.ImageReq.ServiceName = service.c_str();
  e.ImageReq.ItemName = item.c_str();
  // A snapshot request is sent as 0, a continuing subscription as 2.
  e.ImageReq.OpenRequestType = sub.isSnapshotReq() ? 0 : 2;
  e.ImageReq.PriorityClass = _priorityClass;
  e.ImageReq.PriorityCount = _priorityCount;
  e.ImageReq.ClientItemTag = tag;
  e.ImageReq.Attributes = nullptr;
  return connection->sendPEXMessage(PEX_ET_IMAGE_REQ, &e);
}

bool PEXED_MarketDataSubDrvr::makeMarketItemCloseByClosureRequest(PEXED_ConnectionImpl* connection,
                                                                  const QMX_String& service,
                                                                  const QMX_String& item,
                                                                  PEXED_AdapterClosure* closure) {
  PEX_EVENT_INFO e{};
  e.CloseReq.ServiceName = service.c_str();
  e.CloseReq.ItemName = item.c_str();
  // The close names the stream by the same tag the image request used, not by the item name alone.
  e.CloseReq.ClientItemTag = closure->getTag();
  return connection->sendPEXMessage(PEX_ET_CLOSE_REQ_BY_TAG, &e);
}

// Returns true once the image request is out. Otherwise a closed status with the reason goes to
// the client, and since that ends the stream the closure may already be given back: the caller
// must not use it after false.
bool PEXED_MarketDataSubDrvr::processMarketDataItemSubOpenReq(
    PEXED_ConnectionImpl* connection, const common::InterestSpec& spec,
    PEXED_AdapterClosure* closure, const SmartPtr<MarketDataSubOpenReqMsg>& msg) {
  const auto& sub = static_cast<const MarketDataItemSub&>(spec);
  const QMX_String& serviceName = msg->getServiceName();
  const QMX_String& itemName = msg->getItemName();
  closure->_itemName = itemName;
  const char* reason = nullptr;
  const ServiceInfo* service = nullptr;
  if (serviceName.empty() || itemName.empty()) {
    reason = "Service and item names are required";
  } else {
    service = connection->getServiceInfoByName(serviceName);
    // A service the connection does not know is refused with a status (the
    // session routes by service, so this is a configuration mismatch).
    if (service == nullptr) reason = "Unknown service name requested";
  }
  // Set even when null, because processMarketData reads it for the refusal too. The closure joins
  // its broadcast set before the remaining checks; a refused one leaves the set again when its
  // stream is ended.
  closure->_serviceInfo = service;
  if (service != nullptr && _supportBroadcastMessage)
    addToServiceClosureSet(service->getFeedName(), closure);
  const bool serviceDown =
      service != nullptr && service->getStatus().getState() == MarketDataSvcStatus::Down;
  if (reason == nullptr) {
    if (!connection->supportsSubscriptions()) {
      reason = "PEX Connection does not support subscriptions";
    } else if (!connection->isUp()) {
      reason = "PEX Connection is not ready";
    } else if (serviceDown) {
      reason = "Market data service is down";
    } else {
      // News handling applies when the item name, as removeNaE returns it, occurs anywhere in the
      // service's news item name. An empty result is excluded before the search.
      QMX_String stripped = DOVLume3Helper::removeNaE(itemName.c_str());
      closure->_newsCbe =
          _newsCbeEnabled && !stripped.empty() && service->getNewsItemName().find(stripped, 0) >= 0;
      if (makeMarketItemImageRequest(connection, service->getFeedName(), itemName, sub, closure)) {
        // Set only after a successful send: _streamOpen tells needsClose that there is something
        // to close, and the cleared _imageReceived makes the first event with data count as the
        // image.
        closure->_marketDataItemSub._imageReceived = false;
        closure->_marketDataItemSub._streamOpen = true;
        return true;
      }
      reason = "Failed to subscribe to the market data item";
    }
  }
  // Refusals because of a service that is down are not logged, though the client still gets its
  // status.
  if (!serviceDown)
    componentLogger().log(kRequestRefused, common::SeverityWarning, subjectOf(closure).c_str(),
                          reason);
  // Status type with a closed state makes this a final event, so processMarketData also ends the
  // stream.
  processMarketData(closure, reason, nullptr, 0, kStatus, kClosed, 1, nullptr, 0, nullptr);
  return false;
}

// Says whether the server still has to be told: not when the stream never opened or the server
// closed it, not after a snapshot got its image, and not while the connection is in a state where
// no close is sent.
bool PEXED_MarketDataSubDrvr::needsClose(PEXED_AdapterClosure* closure) const {
  const auto& s = closure->_marketDataItemSub;
  if (!s._streamOpen) return false;
  if (itemSubOf(closure).isSnapshotReq() && s._imageReceived) return false;
  PEXED_ConnectionImpl* c = connectionOf(closure);
  if (c == nullptr) return false;
  const auto state = c->getConnectionStatus().getState();
  return state == ConnectionStatus::Up || (state == ConnectionStatus::Down && c->getSecondFlag());
}

// The handle is unlinked first, since disposal makes the closure available to other requests and
// an old handle would then lead to the wrong one.
void PEXED_MarketDataSubDrvr::release(PEXED_AdapterClosure* closure) {
  clearHandleClosure(closure);
  closureMgr().disposeRecyclableObject(closure);
}

// One callout serves the whole list. When one is already pending the new closure waits for it, and
// the delay given here is not used.
void PEXED_MarketDataSubDrvr::queueDelayed(PEXED_AdapterClosure* closure, int delay) {
  // Mirrors membership in _delayedUnsubList; the other methods test it to avoid queueing a closure
  // twice.
  closure->_pendingRelease = true;
  _delayedUnsubList.push_back(closure);
  if (!_isCalloutPending) {
    _pAdapter->addThreadCalloutRequest(*this, kReleaseCallout, delay, false, true);
    _isCalloutPending = true;
  }
}

// ReleaseNow leaves the release to the caller. Queued means processCallout will finish the job, so
// the caller must leave the closure alone.
PEXED_MarketDataSubDrvr::CloseOutcome PEXED_MarketDataSubDrvr::closeStream(
    PEXED_AdapterClosure* closure, bool fromCallout) {
  if (!needsClose(closure)) return ReleaseNow;
  // While a callout is pending, later closes line up behind the waiting ones instead of being sent
  // ahead of them.
  if (_isCalloutPending) {
    if (!closure->_pendingRelease) {
      closure->_pendingRelease = true;
      _delayedUnsubList.push_back(closure);
    }
    return Queued;
  }
  const QMX_String& feed =
      closure->_serviceInfo != nullptr ? closure->_serviceInfo->getFeedName() : closure->_itemName;
  if (makeMarketItemCloseByClosureRequest(connectionOf(closure), feed, closure->_itemName, closure))
    return ReleaseNow;
  (void)fromCallout;
  // The close could not be sent, so it is tried again after the configured delay. processCallout
  // clears _pendingRelease before it calls here, so this repeats until a send works or the adapter
  // leaves its main loop.
  if (!closure->_pendingRelease && _pAdapter != nullptr && !_pAdapter->isExitingMainLoop()) {
    // Stops the loop in processCallout. Once the new callout is pending, closeStream would put
    // each further open stream back in the list, and the loop would never empty it.
    _isCalloutRunning = false;
    queueDelayed(closure, static_cast<int>(_delayedReunsubscribe));
    return Queued;
  }
  return ReleaseNow;
}

void PEXED_MarketDataSubDrvr::processMarketDataItemClosureDestroy(PEXED_AdapterClosure* closure) {
  // Already waiting for its close: the callout ends it.
  if (closure->_pendingRelease) return;
  // Done before the close, so a closure that has to wait in the delay list gets no more
  // broadcasts.
  if (_supportBroadcastMessage) deleteFromServiceClosureSet(closure);
  if (closeStream(closure, false) == ReleaseNow) release(closure);
}

void PEXED_MarketDataSubDrvr::processCallout(void* value) {
  QMX_VERIFY_MSG(value == kReleaseCallout, "Invalid threadCallback for PEXED_MarketDataSubDrvr");
  // Must be cleared before the loop: closeStream only queues while it is set, so no close would
  // ever be sent.
  _isCalloutPending = false;
  if (_delayedUnsubList.empty()) return;
  _isCalloutRunning = true;
  while (_isCalloutRunning && !_delayedUnsubList.empty()) {
    PEXED_AdapterClosure* closure = _delayedUnsubList.front();
    // The closure leaves the list and loses its flag before the attempt, because a failed close
    // puts it in again.
    _delayedUnsubList.erase(_delayedUnsubList.begin());
    closure->_pendingRelease = false;
    // An entry that has no handle or is no longer in use is dropped without a close or a release.
    if (closure->getHandleInt().isNull() || !closure->isInUse()) continue;
    if (_supportBroadcastMessage) deleteFromServiceClosureSet(closure);
    if (closeStream(closure, true) == ReleaseNow) release(closure);
  }
}

// ---------------------------------------------------------------------------
// Events

void PEXED_MarketDataSubDrvr::calculatePE(int type, const PEX_EVENT_INFO* info, long* pe,
                                          bool* isProductPE) {
  // Without a usable PE neither *pe nor *isProductPE is written, so the caller must initialise
  // both; choosePermissions passes -1 and false.
  if (type != PEX_ET_ITEM_IMAGE && type != PEX_ET_ITEM_UPDATE) return;
  const unsigned char* data;
  int length;
  if (type == PEX_ET_ITEM_IMAGE) {
    data = static_cast<const unsigned char*>(info->ItemImage.Data);
    length = info->ItemImage.DataLength;
  } else {
    data = static_cast<const unsigned char*>(info->ItemUpdate.Data);
    length = info->ItemUpdate.DataLength;
  }
  // Records not framed by file separators are ignored. At least two bytes are needed so that the
  // first and the last are different ones.
  if (data == nullptr || length < 2 || data[0] != kFileSeparator ||
      data[length - 1] != kFileSeparator)
    return;
  long product = -1, field456 = -1;
  bool have456 = false;
  // Whatever stands between the opening separator and the first field, such as a record type, is
  // skipped.
  const unsigned char* p =
      static_cast<const unsigned char*>(std::memchr(data, kRecordSeparator, length));
  const unsigned char* end = data + length;
  while (p != nullptr && p < end && *p == kRecordSeparator) {
    ++p;
    const unsigned char* us = p;
    while (us < end && *us != kUnitSeparator && *us != kRecordSeparator && *us != kFileSeparator)
      ++us;
    // A field without a unit separator has no value. The loop goes on at the byte that ended the
    // scan, and stops there if that is no record separator.
    if (us >= end || *us != kUnitSeparator) {
      p = us;
      continue;
    }
    // Field numbers are short decimal texts; a longer one is no field of ours.
    char number[12] = {};
    size_t n = static_cast<size_t>(us - p);
    // At most 11 characters are accepted, which leaves the twelfth, zeroed byte as the end that
    // strtol needs.
    bool numeric = n > 0 && n < sizeof number;
    if (numeric) std::memcpy(number, p, n);
    const unsigned char* v = us + 1;
    const unsigned char* ve = v;
    while (ve < end && *ve != kRecordSeparator && *ve != kFileSeparator) ++ve;
    const long vlen = ve - v;
    if (numeric && vlen >= 1 && vlen <= kLongestPEValue) {
      long field = std::strtol(number, nullptr, 10);
      if (field == kProductPEField) {
        // The value in the record is followed by a separator, not a NUL, so it is copied into a
        // string before conversion. If the field occurs twice the last value counts.
        std::string value(reinterpret_cast<const char*>(v), static_cast<size_t>(vlen));
        product = std::strtol(value.c_str(), nullptr, 10);
      } else if (field == kPEField) {
        // Each byte counts as a signed character; the shifts are done on its
        // two's-complement bits, since shifting a negative value is undefined.
        auto b = [&](int i) -> unsigned long {
          return i < vlen
                     ? static_cast<unsigned long>(static_cast<long>(static_cast<signed char>(v[i])))
                     : 0;
        };
        // Six low bits of each of the first three bytes, first byte lowest. "ABC" (0x41, 0x42,
        // 0x43) gives 1 + 2 * 64 + 3 * 4096 = 12417. Missing bytes count as 0, and the largest
        // result is 0x3FFFF.
        field456 =
            static_cast<long>(((b(1) << 6) & 0xFFF) | (b(0) & 0x3F) | ((b(2) << 12) & 0x3FFFF));
        have456 = true;
      }
    }
    // Resumes at the separator that ended the value: a record separator starts the next field, a
    // file separator ends the loop.
    p = ve;
  }
  if (product != -1 && product != kNoProductPE) {
    *pe = product;
    *isProductPE = true;
  }
  if (have456) {
    *pe = field456;
    *isProductPE = false;
  }
}

// Picks what the next event carries: a pending lock, else pending permission data, else a PE
// calculated from the image. At most one of *lock and *perms is set. The pending flags are not
// cleared here but in processMarketData, once the data is attached to an event.
void PEXED_MarketDataSubDrvr::choosePermissions(
    PEXED_AdapterClosure* closure, int type, const PEX_EVENT_INFO* info, bool withPE,
    const unsigned char** lock, int* lockLength,
    const QMX_Vector<const PermissionDataInfo*>** perms) {
  auto& s = closure->_marketDataItemSub;
  *lock = nullptr;
  *lockLength = 0;
  *perms = nullptr;
  if (s._isLockAvailable && s._lockPending) {
    *lock = closure->_lockBuffer.getData();
    *lockLength = closure->_lockBuffer.getSize();
  } else if (s._isPermDataAvailable && s._permPending) {
    // Broadcasts (withPE false) take pending permission data regardless of the settings; item
    // events need lock generation or _cbeEnabled.
    if (!withPE || _generateLocks || _cbeEnabled) *perms = &closure->_permissionDataInfoList;
  } else if (withPE && !s._isLockAvailable && !s._isPermDataAvailable &&
             (type == PEX_ET_ITEM_IMAGE || type == PEX_ET_UNSOLICITED_IMAGE) && _generateLocks) {
    long pe = -1;
    bool product = false;
    calculatePE(type, info, &pe, &product);
    // Only a PE from the product field makes a record: 123 in field 1 gives a list holding just
    // 123. If field 456 is present too, the flag is false and nothing is built.
    if (pe != -1 && product) {
      auto* record = new PermissionDataInfo;
      record->serviceName = QMX_String(orEmpty(info->ItemImage.ServiceName));
      record->permissionOperator = '|';
      record->peList.push_back(static_cast<unsigned long>(pe));
      closure->cleanUpPermissionDataInfoList();
      closure->_permissionDataInfoList.push_back(record);
      // From now on the item counts as having permission data, so later images are not searched
      // again; the pending flag makes this event carry it.
      s._isPermDataAvailable = true;
      s._permPending = true;
      *perms = &closure->_permissionDataInfoList;
    }
  }
}

void PEXED_MarketDataSubDrvr::PEXMarketDataItemEventCallbackImpl(int type, PEX_EVENT_INFO* info,
                                                                 unsigned long sessionOptions) {
  if (isExiting() || info == nullptr) return;
  // Resets the flag on each way out of the function, including the early returns below; a flag
  // left set would make each later stream end wait for a callout.
  struct InCallback {
    bool& flag;
    explicit InCallback(bool& f) : flag(f) { flag = true; }
    ~InCallback() { flag = false; }
  } mark(_inCallback);

  int32_t tag;
  // The tag sits in a different member of the event info for each kind, so the type decides where
  // it is read before the closure can be looked up.
  switch (type) {
    case PEX_ET_ITEM_IMAGE:
      tag = info->ItemImage.ClientItemTag;
      break;
    case PEX_ET_ITEM_UPDATE:
      tag = info->ItemUpdate.ClientItemTag;
      break;
    case PEX_ET_UNSOLICITED_IMAGE:
      tag = info->UnsolicitedImage.ClientItemTag;
      break;
    case PEX_ET_RENAME:
      // Renames are ignored altogether on sessions opened without this option.
      if ((sessionOptions & PEXED_ConnectionImpl::kSessionRenameRecall) == 0) return;
      tag = info->Rename.ClientItemTag;
      break;
    default:
      tag = info->ItemStatus.ClientItemTag;
      break;
  }
  // An event for a closure that was given back, or for one that is no item subscription, ends
  // here.
  PEXED_AdapterClosure* closure = PEXED_AdapterClosure::closureForTag(tag);
  if (closure == nullptr || !isItemClosure(closure)) return;
  prefetchDelivery(closure);
  auto& s = closure->_marketDataItemSub;

  const char* text = "Ok";
  const unsigned char* data = nullptr;
  int length = 0;
  int state = kUnchanged;
  int code = 1;
  int msgType;
  switch (type) {
    case PEX_ET_ITEM_IMAGE:
    case PEX_ET_UNSOLICITED_IMAGE: {
      const PEX_ITEM_IMAGE_INFO& i =
          type == PEX_ET_ITEM_IMAGE ? info->ItemImage : info->UnsolicitedImage;
      msgType = type == PEX_ET_ITEM_IMAGE ? kImage : kUnsolicited;
      // Only a requested image brings its state along; an unsolicited one stays kUnchanged and
      // takes over the item's last state.
      if (type == PEX_ET_ITEM_IMAGE)
        state =
            i.ItemState == PEX_IS_OK ? kOk : (i.ItemState == PEX_IS_STALE ? kStale : kUnchanged);
      data = static_cast<const unsigned char*>(i.Data);
      // A null pointer or a length that is not positive becomes length 0, the form in which the
      // later steps expect "no data".
      length = data != nullptr && i.DataLength > 0 ? i.DataLength : 0;
      if (i.Text != nullptr) text = i.Text;
      break;
    }
    case PEX_ET_ITEM_UPDATE: {
      msgType = kUpdate;
      data = static_cast<const unsigned char*>(info->ItemUpdate.Data);
      length = data != nullptr && info->ItemUpdate.DataLength > 0 ? info->ItemUpdate.DataLength : 0;
      // The length test comes first so that bytes 1 to 3 exist when they are compared.
      if (_useTickerlineUpdateType && length > 4 && data[0] == kFileSeparator &&
          data[1] == kTickerlineType[0] && data[2] == kTickerlineType[1]) {
        if (data[3] == kTickerline312)
          msgType = kUpdate312;
        else if (data[3] == kTickerline317)
          msgType = kUpdate317;
      }
      break;
    }
    case PEX_ET_ITEM_STATUS_CLOSED:
    case PEX_ET_ITEM_STATUS_CLOSED_RECOVER:
    case PEX_ET_ITEM_STATUS_INFO:
    case PEX_ET_ITEM_STATUS_OK:
    case PEX_ET_ITEM_STATUS_STALE:
      msgType = kStatus;
      text = orEmpty(info->ItemStatus.Text);
      code = convertPEX_StateInfoCode2QMX_StatusCode(info->ItemStatus.StateInfoCode);
      state = type == PEX_ET_ITEM_STATUS_CLOSED           ? kClosed
              : type == PEX_ET_ITEM_STATUS_CLOSED_RECOVER ? kClosedRecover
              : type == PEX_ET_ITEM_STATUS_INFO           ? kUnchanged
              : type == PEX_ET_ITEM_STATUS_OK             ? kOk
                                                          : kStale;
      // The server has ended the stream itself, so needsClose must no longer ask for a close
      // message.
      if (state == kClosed || state == kClosedRecover) s._streamOpen = false;
      break;
    case PEX_ET_RENAME: {
      msgType = kRename;
      text = "Item is renamed";
      // Parked on the closure because processMarketData takes the new name from there, not from
      // its arguments.
      closure->_newItemName = QMX_String(orEmpty(info->Rename.NewName));
      PEXED_ConnectionImpl* c = connectionOf(closure);
      // With rename recall the stream goes on under the new name and keeps its state; without it
      // the rename ends the stream as closed.
      if (c != nullptr && c->isRenameRecallEnabled()) {
        state = s._lastState;
      } else {
        s._streamOpen = false;
        state = kClosed;
      }
      break;
    }
    default:
      return;
  }

  const unsigned char* lock;
  int lockLength;
  const QMX_Vector<const PermissionDataInfo*>* perms;
  // Called for each delivered event, so a lock or permission list that arrived earlier is taken
  // along by the next one.
  choosePermissions(closure, type, info, true, &lock, &lockLength, &perms);

  // An information status on a stale item, for instance, is delivered as stale. This has to happen
  // before _lastState is stored, or the marker would replace the real state.
  if (state == kUnchanged && (msgType == kUnsolicited || msgType == kUpdate || msgType == kStatus))
    state = s._lastState;
  s._lastState = state;
  // Needs the settled state, since a closed status is never turned into an image.
  correctMarketDataImageType(closure, state, msgType, length);
  processMarketData(closure, text, data, length, msgType, state, code, lock, lockLength, perms);
}

// Makes the first event with data the image and any further image an unsolicited one. If an update
// of 40 bytes comes first it is delivered as kImage, and the requested image after it becomes
// kUnsolicited. Events without data do not count as the first.
void PEXED_MarketDataSubDrvr::correctMarketDataImageType(PEXED_AdapterClosure* closure, int state,
                                                         int& msgType, int length) {
  auto& s = closure->_marketDataItemSub;
  if (msgType == kImage && s._imageReceived) {
    msgType = kUnsolicited;
  } else if (!s._imageReceived && length > 0 && !(msgType == kStatus && state == kClosed)) {
    msgType = kImage;
    s._imageReceived = true;
  }
}

void PEXED_MarketDataSubDrvr::PEXMarketDataAccessLockEventCallbackImpl(int, PEX_EVENT_INFO* info) {
  if (isExiting() || info == nullptr) return;
  // The tag comes from the server: one that names no live item is dropped.
  PEXED_AdapterClosure* closure =
      PEXED_AdapterClosure::closureForTag(info->AccessLock.ClientItemTag);
  if (closure == nullptr || !isItemClosure(closure)) return;
  closure->_marketDataItemSub._isLockAvailable = true;
  // A null pointer or negative length becomes an empty lock. It still marks the item as having a
  // lock, but processMarketData attaches only locks longer than 0.
  int n = info->AccessLock.LockLength;
  if (info->AccessLock.Lock == nullptr || n < 0) n = 0;
  closure->_lockBuffer.setFrom(static_cast<const unsigned char*>(info->AccessLock.Lock), n);
  // Nothing is delivered here: the lock waits for the item's next event, and a second lock
  // arriving before that replaces it.
  closure->_marketDataItemSub._lockPending = true;
}

void PEXED_MarketDataSubDrvr::PEXMarketDataPermissionDataEventCallbackImpl(int,
                                                                           PEX_EVENT_INFO* info) {
  if (isExiting() || info == nullptr) return;
  const PEX_PERMISSION_DATA_INFO& p = info->PermissionData;
  PEXED_AdapterClosure* closure = PEXED_AdapterClosure::closureForTag(p.ClientItemTag);
  if (closure == nullptr || !isItemClosure(closure)) return;
  // An empty list is ignored, so permission data received earlier stays in force.
  if (p.AcCount <= 0 || p.Acs == nullptr) return;
  auto& s = closure->_marketDataItemSub;
  s._isPermDataAvailable = true;
  // The new entries replace the old list instead of adding to it.
  closure->cleanUpPermissionDataInfoList();
  for (int i = 0; i < p.AcCount; ++i) {
    const PEX_AC_ENTRY& a = p.Acs[i];
    auto* record = new PermissionDataInfo;
    record->serviceName = QMX_String(orEmpty(a.Service));
    record->permissionOperator = a.Operator;
    // An entry without values still gives a record, with an empty PE list.
    for (int k = 0; a.Values != nullptr && k < a.ValueCount; ++k)
      record->peList.push_back(a.Values[k]);
    closure->_permissionDataInfoList.push_back(record);
  }
  s._permPending = true;
}

void PEXED_MarketDataSubDrvr::PEXMarketDataBroadcastDataEventCallbackImpl(int,
                                                                          PEX_EVENT_INFO* info) {
  if (isExiting() || info == nullptr || !_supportBroadcastMessage) return;
  const PEX_BROADCAST_INFO& b = info->Broadcast;
  if (b.Descriptor < 1 || b.Descriptor > 3 || b.ServiceName == nullptr) return;
  // The sets are keyed by feed name, which is how the server names a service.
  auto it = _serviceClosureSets.find(b.ServiceName);
  if (it == _serviceClosureSets.end()) return;
  struct InCallback {
    bool& flag;
    explicit InCallback(bool& f) : flag(f) { flag = true; }
    ~InCallback() { flag = false; }
  } mark(_inCallback);
  // A delivery may end a stream and change the set: walk a copy.
  std::vector<PEXED_AdapterClosure*> walk(it->second.begin(), it->second.end());
  const unsigned char* data = static_cast<const unsigned char*>(b.Data);
  int length = data != nullptr && b.DataLength > 0 ? b.DataLength : 0;
  for (PEXED_AdapterClosure* c : walk) {
    if (c == nullptr || !c->isInUse() || !c->_marketDataItemSub._imageReceived) break;
    const unsigned char* lock;
    int lockLength;
    const QMX_Vector<const PermissionDataInfo*>* perms;
    // No PE is calculated for a broadcast; only locks or permission data already waiting on the
    // item are attached.
    choosePermissions(c, PEX_ET_BROADCAST, info, false, &lock, &lockLength, &perms);
    // Delivered as an update in the item's last state, so a broadcast never changes what the
    // client knows about the item.
    processMarketData(c, "BroadcastMessage", data, length, kUpdate,
                      c->_marketDataItemSub._lastState, 1, lock, lockLength, perms);
  }
}

// ---------------------------------------------------------------------------
// Delivery

void PEXED_MarketDataSubDrvr::processMarketData(
    PEXED_AdapterClosure* closure, const char* statusText, const unsigned char* data, int length,
    int msgType, int state, int statusCode, const unsigned char* lock, int lockLength,
    const QMX_Vector<const PermissionDataInfo*>* permissions) {
  // Stays false for ordinary events, which return early below. The end of the function is reached
  // by a final event, or when there is no active handle, no client or no message.
  bool final = false;
  const SmartPtr<common::HandleInt>& handle = closure->getHandleInt();
  ConnectionClient* client = const_cast<ConnectionClient*>(closure->getConnectionClient());
  if (!handle.isNull() && handle->isActive() && !isExiting() && client != nullptr) {
    const ServiceInfo* service = closure->_serviceInfo;
    int serviceRoom = 0;
    if (service != nullptr)
      serviceRoom =
          std::max<int>(closure->_serviceNameLength, static_cast<int>(service->getName().length()));
    const char* text = statusText != nullptr ? statusText : "";
    const size_t textLength = std::strlen(text);
    int itemRoom = static_cast<int>(closure->_itemName.length());
    // Either name may become the event's item name, so the room is the longer of the two: names of
    // 4 and 9 characters need 9.
    if (msgType == kRename)
      itemRoom = std::max<int>(itemRoom, static_cast<int>(closure->_newItemName.length()));
    MarketDataItemEventImplMsg* m = MarketDataItemEventImplMsg::create(
        length, 0, serviceRoom, itemRoom, 0, static_cast<int>(textLength), 0,
        _pAdapter != nullptr ? _pAdapter->passArrivalNs() : 0);
    if (m != nullptr) {
      m->setConnectionPtr(closure->getConnection());
      // The event takes its own counted reference; the closure's is only
      // read (no local copy, which would count up and down once more).
      m->setHandleInt(const_cast<SmartPtr<common::HandleInt>&>(handle));
      // The lengths are known: the texts are copied without a scan for their end.
      m->setStatusTextRaw(text, textLength);
      m->setItemNameRaw(closure->_itemName.data(), closure->_itemName.length());
      if (service != nullptr) {
        m->setQualityOfService(service->getQualityOfService());
        m->setDataFormat(service->getDataFormat());
        m->setServiceNameRaw(service->getName().data(), service->getName().length());
      }
      m->setMarketDataMsgType(static_cast<MarketDataItemEvent::MarketDataMessageType>(msgType));
      m->getStatusRef().setState(static_cast<MarketDataItemStatus::State>(state));
      m->getStatusRef().setStatusCode(static_cast<MarketDataItemStatus::StatusCode>(statusCode));
      if (length > 0) m->setData(data, length);

      auto& s = closure->_marketDataItemSub;
      // For updates of news items the permissions come from the headline record itself. Pending
      // locks and permission data are neither used nor cleared, so the next ordinary event still
      // carries them.
      if (closure->_newsCbe && state != kClosed && msgType == kUpdate) {
        // The PEs go into a table of kMaxPEs that no record can write past;
        // a record naming more keeps the first ones and is reported.
        const PEXED_HeadlinePEs::Outcome outcome =
            _headline.extract(*PEXED_Adapter::getHeadlinePermParser(), data, length);
        if (outcome != PEXED_HeadlinePEs::Found) {
          componentLogger().log(
              PEXED_HeadlinePEs::kLogId,
              static_cast<common::CommonErrorSeverityType>(PEXED_HeadlinePEs::severityOf(outcome)),
              subjectOf(closure).c_str(), _headline.warningOf(outcome).c_str());
        }
        // Also true when the record named too many PEs: the update is then restricted to those
        // kept.
        if (_headline.count() > 0) {
          auto* record = new PermissionDataInfo;
          record->serviceName = service != nullptr ? service->getName() : QMX_String("");
          record->permissionOperator = '|';
          for (int i = 0; i < _headline.count(); ++i) record->peList.push_back(_headline.pes()[i]);
          m->addPermissionData(record);
        }
        m->setAuthorizationLockBuffer(nullptr, 0, false, true);
      } else {
        if (lock != nullptr && lockLength > 0 && s._isLockAvailable) {
          m->setAuthorizationLockBuffer(lock, lockLength, true, false);
          // Attached once: later events go without the lock until the server sends another.
          s._lockPending = false;
        } else if (permissions != nullptr && s._isPermDataAvailable) {
          // The event gets clones, because the closure's list can be emptied and refilled while
          // the event is still on its way.
          for (size_t i = 0; i < permissions->size(); ++i)
            m->addPermissionData((*permissions)[i]->clone());
          s._permPending = false;
        } else {
          m->setAuthorizationLockBuffer(nullptr, 0, true, false);
        }
        // When the stream goes on, the event already bears the new name as its item name. When it
        // is closed, the event keeps the old name, carries the new one separately and is the last.
        if (msgType == kRename) {
          if (state != kClosed) {
            m->setItemNameRaw(closure->_newItemName.c_str());
          } else {
            m->setNewItemName(closure->_newItemName);
            final = true;
          }
        }
        // The server has nothing more to send after a closed status, and a snapshot is complete
        // with its image, which may be any event correctMarketDataImageType relabelled.
        if ((msgType == kStatus && (state == kClosed || state == kClosedRecover)) ||
            (msgType == kImage && itemSubOf(closure).isSnapshotReq()))
          final = true;
      }
      // The session ends the client's stream on the event that carries it.
      m->setLastEventFromEventStream(final);
      // Kept with the others of the connection's turn when one is being
      // served, and handed over with them when it ends.
      common::HandOverBatch::put(client, m);
      // The message has been handed over and must not be touched from here on; only the client
      // pointer is still used.
      if (_pAdapter != nullptr) _pAdapter->noteResponsesHandedTo(client);
      if (!final) return;
    }
  }
  // A final event was delivered, or no event could be made: the stream ends.
  if (!_inCallback) {
    processMarketDataItemClosureDestroy(closure);
    return;
  }
  // An already queued closure must not be queued twice, and once the main loop is ending no new
  // callout is requested.
  if (closure->_pendingRelease || _pAdapter == nullptr || _pAdapter->isExitingMainLoop()) return;
  // Delay 0 asks for the callout without waiting; processCallout then closes the stream and
  // releases the closure.
  queueDelayed(closure, 0);
}

}  // namespace sessionLayer
}  // namespace qmx
