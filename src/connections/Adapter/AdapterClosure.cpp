#include "connections/Adapter/AdapterClosure.h"

#include <cstdio>
#include <vector>

#include "config/ConfigNode.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

namespace {
constexpr uint32_t kClosuresStillInUse = 0x40004E29u;

constexpr int kDefaultKeepAlive = 60000;
constexpr int kDefaultAvailabilityDelta = 10000;
constexpr int kDefaultCleanUpInterval = 5000;
constexpr int kDefaultFreeListSize = 500;
constexpr int kDefaultWatchListSize = 10007;
}  // namespace

AdapterClosure::~AdapterClosure() = default;

void AdapterClosure::cleanUp() {
  _closureType = NoClosureType;
  handle_.release();
  contEnv_.release();
  client_ = nullptr;
  connection_ = nullptr;
  handler_ = nullptr;
  spec_ = nullptr;
  specType_ = -1;
}

void AdapterClosure::setHandleInt(const support::SmartPtr<common::HandleInt>& handle) {
  QMX_VERIFY(handle);
  handle_ = handle;
  handler_ = handle->getEventSourceHandler();
}

void AdapterClosure::setMarketDataItemContEnv(const support::SmartPtr<ContEnv>& env) {
  QMX_VERIFY(_closureType == MarketDataItemContClosure);
  contEnv_ = env;
}

const support::SmartPtr<ContEnv>& AdapterClosure::getMarketDataItemContEnv() const {
  QMX_VERIFY(_closureType == MarketDataItemContClosure);
  return contEnv_;
}

void AdapterClosure::setConnectionClient(const ConnectionClient* client) {
  QMX_VERIFY(client != nullptr);
  client_ = client;
}

void AdapterClosure::setConnection(const Connection* connection) {
  QMX_VERIFY(connection != nullptr);
  connection_ = connection;
}

const Connection* AdapterClosure::getConnection() const {
  QMX_VERIFY(connection_ != nullptr);
  return connection_;
}

void AdapterClosure::setEventSourceHandler(const common::EventSourceHandler* handler) {
  QMX_VERIFY(handler != nullptr);
  handler_ = handler;
}

const common::InterestSpec& AdapterClosure::getInterestSpec() const {
  if (spec_ == nullptr) {
    QMX_VERIFY(handle_);
    spec_ = &handle_->getInterestSpec();
  }
  return *spec_;
}

int32_t AdapterClosure::getInterestSpecType() const {
  if (specType_ == -1) specType_ = getInterestSpec().getInterestSpecType();
  return specType_;
}

DataDictInfo::DictType AdapterClosure::getMarketDataDictType() const {
  QMX_VERIFY(_closureType == MarketDataDictSubClosure &&
             getInterestSpecType() == MarketDataDictSubEnum);
  return static_cast<const MarketDataDictSub&>(getInterestSpec()).getDictInfo().getDictType();
}

// --- AdapterClosureMgr ---

AdapterClosureMgr::AdapterClosureMgr(support::RecyclableObject* (*create)(),
                                     const config::ConfigTree* tree,
                                     logger::ComponentLogger& logger,
                                     AdapterClosureMgrClient& client)
    : AdapterHelper(tree, logger),
      RecyclableMgr(create, kDefaultKeepAlive, kDefaultAvailabilityDelta, kDefaultCleanUpInterval,
                    kDefaultFreeListSize, kDefaultWatchListSize),
      client_(client) {}

bool AdapterClosureMgr::readConfiguration() {
  const config::ConfigTree* tree = getConfigTree();
  if (tree != nullptr) {
    auto read = [tree](const char* key, int fallback) {
      int32_t v = tree->getChildAsLong(QMX_String(key), fallback);
      return v < 1 ? fallback : v;
    };
    _timeToKeepAlive = read("timeToKeepAlive", kDefaultKeepAlive);
    _availabilityDelta = read("availabilityDelta", kDefaultAvailabilityDelta);
    _cleanUpInterval = read("cleanUpInterval", kDefaultCleanUpInterval);
    _sizeOfFreeList = read("sizeOfFreeList", kDefaultFreeListSize);
    _sizeOfWatchList = read("watchListTableSize", kDefaultWatchListSize);
  }
  configVars_ = 4;
  return true;
}

void AdapterClosureMgr::outputConfiguration(QMX_String& text) {
  char line[256];
  std::snprintf(line, sizeof line, "%s = %d , %s = %d , %s = %d , %s = %d , %s = %d\n",
                "cleanUpInterval", _cleanUpInterval, "availabilityDelta", _availabilityDelta,
                "timeToKeepAlive", _timeToKeepAlive, "watchListTableSize", _sizeOfWatchList,
                "sizeOfFreeList", _sizeOfFreeList);
  text.append(line);
}

bool AdapterClosureMgr::active() const { return inUseCount() > 0 || freeCount() > 0; }

void AdapterClosureMgr::collectGarbage(bool force) {
  if (force) {
    // Each closure is offered to the client once: a client that keeps one in
    // use must not make shutdown loop for ever.
    std::vector<support::RecyclableObject*> inUse;
    getObjectsInUse(inUse);
    for (support::RecyclableObject* o : inUse) {
      if (isInUse(o)) client_.processClosureDestroy(static_cast<AdapterClosure*>(o));
    }
    if (inUseCount() > 0) {
      char count[16];
      std::snprintf(count, sizeof count, "%d", inUseCount());
      componentLogger().log(kClosuresStillInUse, common::SeverityWarning, count);
    }
  }
  RecyclableMgr::collectGarbage(force);
}

void AdapterClosureMgr::destroyClosures(const common::EventSourceHandler* handler) {
  std::vector<support::RecyclableObject*> inUse;
  getObjectsInUse(inUse);
  for (support::RecyclableObject* o : inUse) {
    auto* c = static_cast<AdapterClosure*>(o);
    // The client may have disposed of later closures meanwhile.
    if (isInUse(o) && c->getEventSourceHandler() == handler) client_.processClosureDestroy(c);
  }
}

bool AdapterClosureMgr::hasClosuresOf(const common::EventSourceHandler* handler) const {
  if (inUseCount() == 0) return false;
  std::vector<support::RecyclableObject*> inUse;
  getObjectsInUse(inUse);
  for (support::RecyclableObject* o : inUse) {
    if (static_cast<AdapterClosure*>(o)->getEventSourceHandler() == handler) return true;
  }
  return false;
}

void AdapterClosureMgr::getConnectionClosures(Connection* connection,
                                              KVTDLinkList<AdapterClosure, KVTDLink4>& out) const {
  std::vector<support::RecyclableObject*> inUse;
  getObjectsInUse(inUse);
  for (support::RecyclableObject* o : inUse) {
    auto* c = static_cast<AdapterClosure*>(o);
    if (c->getConnection() == connection) out.appendItem(c);
  }
}

void AdapterClosureMgr::getEventSourceHandlerClosures(
    common::EventSourceHandler* handler, KVTDLinkList<AdapterClosure, KVTDLink4>& out) const {
  std::vector<support::RecyclableObject*> inUse;
  getObjectsInUse(inUse);
  for (support::RecyclableObject* o : inUse) {
    auto* c = static_cast<AdapterClosure*>(o);
    if (c->getEventSourceHandler() == handler) out.appendItem(c);
  }
}

}  // namespace sessionLayer
}  // namespace qmx
