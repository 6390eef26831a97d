#include "adapters/pexed/PEXED_Adapter.h"

#include <poll.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "adapters/pexed/PEXED_AdapterMsgHandler.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/AdapterUtils/HeadlinePermParser.h"
#include "connections/GiveBackGate.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "foundation/Plat/Clock.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexApi.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;
using support::Guard;
using support::Mutex;

namespace {
constexpr uint32_t kReadingPaused = 0x800011C8u;
constexpr uint32_t kReadingResumed = 0x400011C9u;
constexpr uint32_t kWrongPoolSetting = 0x800011CAu;

// The skeleton's steps as PEXED takes them: put() wakes the thread through
// the pipe, a connection is listed once, and requests left at disposal are a
// broken invariant (the drain takes the whole queue).
const AdapterSkeleton::Traits kTraits = [] {
  AdapterSkeleton::Traits t;
  t.noConfigId = 0x400011B3u;
  t.threadStartedId = 0x400011B4u;
  t.startFailedId = 0xC00011B5u;
  t.turnFailedId = 0xC00011CCu;
  t.wakeOnPut = true;
  t.connectionsListedOnce = true;
  return t;
}();

// While reading is paused, the longest wait for a request before the count
// of item events out is looked at again.
constexpr int kPausedPollMs = 10;
// The longest wait of a turn; shorter while a channel lingers.
constexpr int kMaxWaitMs = 1000;
constexpr int kLingeringWaitMs = 10;
// A channel whose server never closes lingers at most this many turns of
// waiting for it.
constexpr int kLingeringPasses = 200;

AdapterFamily& family() {
  static auto* f = new AdapterFamily("PEXED_Adapter");
  return *f;
}

headlinePermParser* gHeadlineParser = nullptr;

// A key read in its lower-case form first, then with a capital first letter.
long poolKey(const config::ConfigTree& node, const char* lower, long missing) {
  // Read with the default that applies, so a warning about a value of
  // another type names it.
  QMX_String key(lower);
  if (node.getNode(key) != nullptr) return node.getChildAsLong(key, static_cast<int32_t>(missing));
  std::string upper(lower);
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  QMX_String capital(upper.c_str());
  if (node.getNode(capital) != nullptr)
    return node.getChildAsLong(capital, static_cast<int32_t>(missing));
  return missing;
}

}  // namespace

// ---------------------------------------------------------------------------
// Package

const QMX_String& PEXED_AdapterPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("PEXED_Adapter Package");
  return *name;
}

PEXED_AdapterPackageClass::PEXED_AdapterPackageClass(const Resources& resources)
    : AdapterTypePackage(staticName(),
                         Slot{ContextInt::_pexedAdapterPackageClassPtr,
                              ContextInt::_pexedAdapterPackageClassMutex},
                         family(), resources) {}

void PEXED_AdapterPackageClass::clearPool() {
  MarketDataItemEventImplMsg::pool().deferTrimming(false);
  MarketDataItemEventImplMsg::clearMsgPool();
}

PEXED_AdapterPackageClass::PoolSettings PEXED_AdapterPackageClass::readPoolSettings(
    const config::ConfigTree* node) {
  if (node == nullptr) return PoolSettings{{}, 10000, 10000, -1, -1, 10000, 20000, 2};
  PoolSettings s{};
  s.initialSize = poolKey(*node, "initialSize", -1);
  s.increment = poolKey(*node, "increment", -1);
  s.extraSpace = poolKey(*node, "extraSpace", -1);
  s.resizeThreshold = poolKey(*node, "resizeThreshold", -1);
  s.minAvailable = poolKey(*node, "minAvailableMsg", 10000);
  s.maxAvailable = poolKey(*node, "maxAvailableMsg", 20000);
  s.factor = poolKey(*node, "msgAvailableFactor", 2);
  static_cast<ItemEventBound::Settings&>(s) = ItemEventBound::read(node);
  return s;
}

PEXED_AdapterPackageClass* PEXED_AdapterPackageClass::initialize() {
  ContextInt::PackageSlotLock lock(ContextInt::_pexedAdapterPackageClassMutex);
  if (ContextInt::_pexedAdapterPackageClassPtr == nullptr) {
    Resources r;
    if (!Resources::acquire(family().componentName(), &r)) return nullptr;
    // The pool node, when present, must be a tree; a value in its place is
    // a configuration fault that leaves the defaults in force.
    QMX_String path(common::Context::getDefaultNamespace());
    path.append("\\Control\\MessagePools\\MarketDataItemEventPool");
    const config::ConfigNode* node = r.database->getConfigTree()->getNode(path);
    const config::ConfigTree* tree = nullptr;
    if (node != nullptr && node->getType() == config::treeNode)
      tree = static_cast<const config::ConfigTree*>(node);
    PoolSettings s = readPoolSettings(tree);
    support::DynamicMessagePoolConfig pool;
    pool.initialSize = s.initialSize;
    pool.increment = s.increment;
    pool.minAvailable = s.minAvailable;
    pool.maxAvailable = s.maxAvailable;
    pool.availableFactor = s.factor;
    MarketDataItemEventImplMsg::initMsgPool(pool, s.extraSpace, s.resizeThreshold);
    // Item events come back on q's thread: the adapter thread, which made
    // them, deletes those the pool does not keep.
    MarketDataItemEventImplMsg::pool().deferTrimming(true);
    ItemEventBound::warnInvalid(s, path.c_str(), *r.componentLogger, kWrongPoolSetting);

    auto* package = new PEXED_AdapterPackageClass(r);
    package->_maxOutstanding = s.maxOutstanding;
    package->_maxOutstandingBytes = s.maxOutstandingBytes;
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_pexedAdapterPackageClassPtr = package;
  }
  auto* package = static_cast<PEXED_AdapterPackageClass*>(ContextInt::_pexedAdapterPackageClassPtr);
  package->addReference();
  return package;
}

// ---------------------------------------------------------------------------
// Adapter: class-wide

const QMX_String& PEXED_AdapterImpl::className() { return family().componentName(); }

PEXED_Adapter* PEXED_Adapter::acquire() {
  return static_cast<PEXED_Adapter*>(AdapterSkeleton::acquireIn(
      family(), PEXED_AdapterPackageClass::initialize(),
      [](AdapterTypePackage& package, const config::ConfigTree* tree) -> AdapterSkeleton* {
        return new PEXED_AdapterImpl(tree, *package.getComponentLogger(),
                                     static_cast<PEXED_AdapterPackageClass*>(&package));
      }));
}

void PEXED_Adapter::packageShutdown() { family().packageShutdown(); }

void PEXED_Adapter::atexitCleanupAll() { family().unloadCleanup(); }

int PEXED_Adapter::adapterCount() { return family().count(); }

int PEXED_Adapter::shutdownThreads() { return family().shutdownThreads(); }

headlinePermParser* PEXED_Adapter::getHeadlinePermParser() {
  Guard<Mutex> g(family().classLock());
  if (gHeadlineParser == nullptr) gHeadlineParser = new headlinePermParser;
  return gHeadlineParser;
}

// ---------------------------------------------------------------------------
// Adapter: object

PEXED_AdapterImpl::PEXED_AdapterImpl(const config::ConfigTree* tree,
                                     logger::ComponentLogger& logger,
                                     PEXED_AdapterPackageClass* package)
    : PEXED_Adapter(family(), kTraits, tree, logger, package,
                    std::make_unique<PEXED_AdapterMsgHandler>(tree, logger)) {}

PEXED_AdapterImpl::~PEXED_AdapterImpl() {
  Guard<Mutex> g(family().classLock());
  delete gHeadlineParser;
  gHeadlineParser = nullptr;
}

PEXED_AdapterMsgHandler& PEXED_AdapterImpl::msgHandler() {
  return static_cast<PEXED_AdapterMsgHandler&>(handler());
}

bool PEXED_AdapterImpl::readTypeConfiguration() {
  if (tree() != nullptr) {
    initTimeout_ = readInitTimeout(tree());
    int32_t v = tree()->getChildAsLong(QMX_String("requestQueueReadThreshold"), 1);
    batchSize_ = v < 1 ? 1 : v;
    v = tree()->getChildAsLong(QMX_String("mainLoopTimerInterval"), 100);
    drainPauseMs_ = v < 50 ? 50 : (v > 100000 ? 100000 : v);
  }
  const auto* typePackage = static_cast<PEXED_AdapterPackageClass*>(package());
  bound_.setBounds(typePackage != nullptr ? typePackage->maxOutstanding() : 0,
                   typePackage != nullptr ? typePackage->maxOutstandingBytes() : 0);
  trim_ = BacklogTrim(bound_.maxOutstandingBytes());
  return true;
}

void PEXED_AdapterImpl::cleanUpAdapterClosuresForConnection(PEXED_ConnectionImpl* c) {
  msgHandler().processCleanUpAdapterClosuresForConnection(c);
}

PolledConnection* PEXED_AdapterImpl::polled(AdapterConnection* c) {
  return static_cast<PEXED_ConnectionImpl*>(c);
}

void PEXED_AdapterImpl::lingerChannel(int channel) {
  lingering_.emplace_back(channel, kLingeringPasses);
}

long PEXED_AdapterImpl::outstandingItemEvents() { return ItemEventBound::outstandingItemEvents(); }

long PEXED_AdapterImpl::outstandingItemEventBytes() {
  return ItemEventBound::outstandingItemEventBytes();
}

bool PEXED_AdapterImpl::holdBackReading() {
  static const ItemEventBound::Notices kNotices{kReadingPaused, kReadingResumed,
                                                "the PEXED adapter stops reading its connections",
                                                "the PEXED adapter reads its connections again"};
  return bound_.holdBack(componentLogger(), kNotices);
}

BacklogTrim::BacklogTrim(long maxBytes) : quietNs_(kQuietNs) {
  // A backlog of a few MB is worth giving back; below 1 MB it has drained.
  // A small bound scales both down.
  constexpr long kWorth = 4L * 1024 * 1024;
  constexpr long kDrained = 1L * 1024 * 1024;
  worth_ = maxBytes > 0 ? std::min(kWorth, maxBytes / 2) : kWorth;
  drained_ = maxBytes > 0 ? std::min(kDrained, maxBytes / 8) : kDrained;
}

bool BacklogTrim::due(long bytesOut, int64_t nowNs) {
  if (bytesOut >= worth_) backlog_ = true;
  if (bytesOut >= drained_) {
    quiet_ = false;
    return false;
  }
  if (!quiet_) {
    quiet_ = true;
    quietSince_ = nowNs;
  }
  if (!backlog_ || nowNs - quietSince_ < quietNs_) return false;
  backlog_ = false;
  return true;
}

long SettledPoolTrim::due(long surplus, int64_t nowNs) {
  if (surplus <= 0) {
    open_ = false;
    return 0;
  }
  if (!open_) {
    open_ = true;
    since_ = nowNs;
    least_ = surplus;
    return 0;
  }
  least_ = std::min(least_, surplus);
  if (nowNs - since_ < settleNs_) return 0;
  open_ = false;
  return least_;
}

void PEXED_AdapterImpl::giveBackMemory() {
  MarketDataItemEventImplMsg::Pool& pool = MarketDataItemEventImplMsg::pool();
  const int64_t now = support::monotonicNs();
  // The rule's surplus only once it has held: see SettledPoolTrim.
  if (const long n = poolTrim_.due(pool.surplusByRule(), now)) pool.trimIdle(pool.idleCount() - n);
  if (trim_.due(outstandingItemEventBytes(), now)) {
    const long keep = std::max(pool.config().initialSize, 0L);
    // Idle messages keep the buffers they grew while in use: the reserve is
    // built afresh, without them.
    pool.renewIdle(keep);
    allocatorTrimDue_ = true;
  }
  // Free pages of every arena go back to the system, under each arena's
  // lock in turn: not while q's thread dispatches (and allocates q objects).
  if (!allocatorTrimDue_ || !GiveBackGate::beginGiveBack()) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  GiveBackGate::endGiveBack();
  allocatorTrimDue_ = false;
  givenBack_.fetch_add(1, std::memory_order_relaxed);
}

void PEXED_AdapterImpl::shutdownRequest() {
  support::Thread::shutdownRequest();
  wakeThroughPipe();
}

bool PEXED_AdapterImpl::waitForWork() {
  giveBackMemory();
  // Back-pressure: nothing is read from the connections, only requests are
  // served.
  if (holdBackReading()) return waitForRequests(std::min(kPausedPollMs, pollTimeoutMs(kMaxWaitMs)));
  const bool requestsWait = serveConnections(lingering_.empty() ? kMaxWaitMs : kLingeringWaitMs);
  serveLingeringChannels();
  return requestsWait;
}

void PEXED_AdapterImpl::serveLingeringChannels() {
  for (size_t i = 0; i < lingering_.size();) {
    int result =
        PEXED_ConnectionImpl::pexInterface().pexDispatchEvent(lingering_[i].first, kDispatchBudget);
    // 1: more of what the server sent before its answer waits, and is read
    // in the next pass without a wait; the passes counted are those that
    // wait for the server.
    if (result == 1) {
      noteMorePending();
      ++i;
      continue;
    }
    // -2: the channel no longer exists.
    if (result == -2) {
      lingering_.erase(lingering_.begin() + static_cast<long>(i));
    } else if (--lingering_[i].second <= 0) {
      // The server did not answer in time: the channel ends here without
      // the answer. Nothing dispatches it after this, so left to wait it
      // would keep its record and socket for the life of the process.
      pex_EndChannel(lingering_[i].first);
      lingering_.erase(lingering_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void PEXED_AdapterImpl::forgetConnectionsAtExit() {
  for (AdapterConnection* c : connectionsLocked())
    static_cast<PEXED_ConnectionImpl*>(c)->atexitForgetAdapter();
}

void PEXED_AdapterImpl::verifyDisposable() {
  QMX_VERIFY_MSG(!msgHandler().active(), "msgHandler is still active");
  QMX_VERIFY_MSG(pendingCount() == 0, "_callbacks list is not empty");
}

}  // namespace sessionLayer
}  // namespace qmx
