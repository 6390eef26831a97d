/*
 * Paces the adapter thread with a timer and a private notifier, and sets up the submit message
 * pool before the first adapter can exist. PEXED_MP_Adapter::acquire() first obtains the package
 * through initialize(), then hands the skeleton a factory for the adapter. On the thread,
 * waitForWork() arms the timer and enables the notifier; the tick sets _tickDue and disables the
 * notifier, which lets the turn run. _notifierEnabled is shared with whoever stops the adapter:
 * once it is cleared, waitForWork() no longer waits. Teardown depends on order, with the notifier
 * freed after the timer and the handler that use it.
 */
#include "adapters/pexedmp/PEXED_MP_Adapter.h"

#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>

#include "adapters/pexedmp/PEXED_MP_AdapterMsgHandler.h"
#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/PubSubmitMsg.h"
#include "foundation/MainLoop/Select/KVTSelectNotifier.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;
using support::Guard;
using support::Mutex;
using support::SmartPtr;

namespace {
// The skeleton's steps as PEXED_MP takes them: put() wakes nothing (the next
// tick takes the requests), a connection may be listed more than once, and
// requests queued after the final pass are dropped and counted.
const AdapterSkeleton::Traits kTraits = [] {
  AdapterSkeleton::Traits t;
  t.noConfigId = 0x400014D3u;
  t.threadStartedId = 0x400014D4u;
  t.startFailedId = 0xC00014D5u;
  t.turnFailedId = 0xC00014FBu;
  t.deletedId = 0x400014D8u;
  t.requestsDroppedId = 0x400014F3u;
  t.wakeOnPut = false;
  t.connectionsListedOnce = false;
  return t;
}();

// The cycle timer's period: one turn per tick.
constexpr int32_t kCycleMs = 50;

// Allocated once and never deleted, so the family can still be used by calls made while static
// objects are being destroyed.
AdapterFamily& family() {
  static auto* f = new AdapterFamily("PEXED_MP_Adapter");
  return *f;
}

std::atomic<int> gCriteriaID{0};

// The child of `node` named `lower` or, when that does not exist, its
// capitalised form, read as a long with `missing` as default.
int32_t poolKey(const config::ConfigTree& node, const char* lower, int32_t missing) {
  QMX_String key(lower);
  // The node is looked up before it is read, so a lower-case entry wins over the capitalised one
  // even when its value equals the default.
  if (node.getNode(key) != nullptr) return node.getChildAsLong(key, missing);
  std::string upper(lower);
  // Plain letter arithmetic, valid only for names that start with a to z: "initialSize" becomes
  // "InitialSize".
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  QMX_String capital(upper.c_str());
  if (node.getNode(capital) != nullptr) return node.getChildAsLong(capital, missing);
  return missing;
}
}  // namespace

// ---------------------------------------------------------------------------
// Package

const QMX_String& PEXED_MP_AdapterPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("PEXED_MP_Adapter Package");
  return *name;
}

PEXED_MP_AdapterPackageClass::PEXED_MP_AdapterPackageClass(const Resources& resources)
    : AdapterTypePackage(staticName(),
                         Slot{ContextInt::_pexedmpAdapterPackageClassPtr,
                              ContextInt::_pexedmpAdapterPackageClassMutex},
                         family(), resources) {}

void PEXED_MP_AdapterPackageClass::clearPool() { PubSubmitMsg::clearMsgPool(); }

PEXED_MP_AdapterPackageClass::PoolSettings PEXED_MP_AdapterPackageClass::readPoolSettings(
    const config::ConfigTree* node) {
  // No node and an empty node give different results. Without a node the initial size and
  // increment are 10000; with a node that sets only "increment" to 500, the increment is 500 and
  // the initial size is -1.
  if (node == nullptr) return PoolSettings{10000, 10000, -1, -1, 10000, 20000, 2};
  PoolSettings s{};
  s.initialSize = poolKey(*node, "initialSize", -1);
  s.increment = poolKey(*node, "increment", -1);
  s.extraSpace = poolKey(*node, "extraSpace", -1);
  s.resizeThreshold = poolKey(*node, "resizeThreshold", -1);
  s.minAvailable = poolKey(*node, "minAvailableMsg", 10000);
  s.maxAvailable = poolKey(*node, "maxAvailableMsg", 20000);
  s.factor = poolKey(*node, "msgAvailableFactor", 2);
  return s;
}

// extraSpace and resizeThreshold have no place in this record; initialize() passes them to
// initMsgPool() as separate arguments.
support::DynamicMessagePoolConfig PEXED_MP_AdapterPackageClass::poolConfig(const PoolSettings& s) {
  support::DynamicMessagePoolConfig pool;
  pool.initialSize = s.initialSize;
  pool.increment = s.increment;
  pool.minAvailable = s.minAvailable;
  pool.maxAvailable = s.maxAvailable;
  pool.availableFactor = s.factor;
  return pool;
}

PEXED_MP_AdapterPackageClass* PEXED_MP_AdapterPackageClass::initialize() {
  // Held over both the test and the creation, so two threads arriving together cannot set up the
  // pool twice or register two packages.
  ContextInt::PackageSlotLock lock(ContextInt::_pexedmpAdapterPackageClassMutex);
  if (ContextInt::_pexedmpAdapterPackageClassPtr == nullptr) {
    Resources r;
    // Failure here comes before anything is set up and leaves the slot null, so a later call tries
    // again from the start.
    if (!Resources::acquire(family().componentName(), &r)) return nullptr;
    // A "PubSubmitMsgPool" entry that is a value rather than a tree leaves
    // the start values in force.
    QMX_String path(common::Context::getDefaultNamespace());
    path.append("\\Control\\MessagePools\\PubSubmitMsgPool");
    const config::ConfigTree* root = r.database->getConfigTree();
    const config::ConfigNode* node = root != nullptr ? root->getNode(path) : nullptr;
    const config::ConfigTree* tree = nullptr;
    if (node != nullptr && node->getType() == config::treeNode)
      tree = static_cast<const config::ConfigTree*>(node);
    PoolSettings s = readPoolSettings(tree);
    // The pool is ready before the package is put in the slot, so nobody can obtain the package
    // without it.
    PubSubmitMsg::initMsgPool(poolConfig(s), s.extraSpace, s.resizeThreshold);

    auto* package = new PEXED_MP_AdapterPackageClass(r);
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_pexedmpAdapterPackageClassPtr = package;
  }
  // Reached by the creating call and by later ones alike: each success adds one reference on
  // behalf of its caller.
  auto* package =
      static_cast<PEXED_MP_AdapterPackageClass*>(ContextInt::_pexedmpAdapterPackageClassPtr);
  package->addReference();
  return package;
}

// ---------------------------------------------------------------------------
// Adapter: class-wide

const QMX_String& PEXED_MP_AdapterImpl::className() { return family().componentName(); }

PEXED_MP_Adapter* PEXED_MP_Adapter::acquire() {
  // initialize() may return null, and that null is passed on to acquireIn() without a test here.
  // The factory's downcast holds because the package it is given comes from initialize().
  return static_cast<PEXED_MP_Adapter*>(AdapterSkeleton::acquireIn(
      family(), PEXED_MP_AdapterPackageClass::initialize(),
      [](AdapterTypePackage& package, const config::ConfigTree* tree) -> AdapterSkeleton* {
        return new PEXED_MP_AdapterImpl(tree, *package.getComponentLogger(),
                                        static_cast<PEXED_MP_AdapterPackageClass*>(&package));
      }));
}

int PEXED_MP_Adapter::shutdownThreads() { return family().shutdownThreads(); }

void PEXED_MP_Adapter::packageShutdown() { family().packageShutdown(); }

// fetch_add() returns the value before the addition, so the first caller gets 0 + 1 = 1. The
// increment is atomic, so concurrent callers get different numbers.
int PEXED_MP_Adapter::generateCriteriaID() { return gCriteriaID.fetch_add(1) + 1; }

int PEXED_MP_Adapter::adapterCount() { return family().count(); }

// ---------------------------------------------------------------------------
// Adapter: settings

PEXED_MP_AdapterImpl::Settings PEXED_MP_AdapterImpl::readSettings(const config::ConfigTree* tree) {
  Settings s;
  if (tree == nullptr) return s;
  int32_t v = tree->getChildAsLong(QMX_String("initTimeout"), -1);
  // -1 passes through as a special value, while 0, 50 and -5 all become 100 and 250 stays 250.
  s.initTimeout = (v != -1 && v < 100) ? 100 : v;
  v = tree->getChildAsLong(QMX_String("mainLoopTimerInterval"), 0);
  s.mainLoopTimerInterval = v < 0 ? 0 : (v > 1000 ? 1000 : v);
  v = tree->getChildAsLong(QMX_String("requestQueueBatchSize"), 250000);
  s.requestQueueBatchSize = v < 1 ? 1 : v;
  return s;
}

bool PEXED_MP_AdapterImpl::wantsAccessLock(const config::ConfigTree* tree) {
  if (tree == nullptr) return false;
  QMX_String mode = tree->getChildAsString(QMX_String("MPPerfMode"), QMX_String("Throughput"));
  // "throughput" and a missing entry both mean no lock. A misspelt value such as "Thruput" counts
  // as different and turns the lock on.
  return strcasecmp(mode.c_str(), "Throughput") != 0;
}

void PEXED_MP_AdapterImpl::applySettings(const Settings& s) {
  _settings = s;
  initTimeout_ = s.initTimeout;
  batchSize_ = s.requestQueueBatchSize;
  // An interval of 200 gives a pause of 250 ms. Even with 0 the pause lasts 50 ms, one full cycle,
  // and it never exceeds 1050 ms.
  drainPauseMs_ = s.mainLoopTimerInterval + kCycleMs;
}

bool PEXED_MP_AdapterImpl::readTypeConfiguration() {
  // Only the numeric settings are read again. The access lock is decided in the constructor, so a
  // changed "MPPerfMode" does not affect a living adapter.
  applySettings(readSettings(tree()));
  return true;
}

// ---------------------------------------------------------------------------
// Adapter: object

PEXED_MP_AdapterImpl::PEXED_MP_AdapterImpl(const config::ConfigTree* tree,
                                           logger::ComponentLogger& logger,
                                           PEXED_MP_AdapterPackageClass* package)
    : PEXED_MP_Adapter(family(), kTraits, tree, logger, package,
                       std::make_unique<PEXED_MP_AdapterMsgHandler>(tree, logger)),
      KVTTimerCmd(nullptr) {
  if (wantsAccessLock(tree)) _pexAccessLock.reset(new Mutex);
  applySettings(readSettings(tree));
  _notifier.reset(new KVTSelectNotifier);
  // The bases are constructed before _notifier exists, so the timer base was given null. The real
  // pointer has to be in place before activate() below.
  eventNotifier = _notifier.get();
  setInterval(0, kCycleMs);
  activate();
  _notifierEnabled.store(true);
}

PEXED_MP_AdapterImpl::~PEXED_MP_AdapterImpl() {
  setPackage(nullptr);
  // The timer is stopped while its notifier still exists.
  deactivate();
  // The exchange skips disable() when stopWaiting() has already done it.
  if (_notifierEnabled.exchange(false)) _notifier->disable();
  eventNotifier = nullptr;
  // The handler's drivers may still speak to the notifier.
  destroyHandler();
  _notifier.reset();
}

PEXED_MP_AdapterMsgHandler& PEXED_MP_AdapterImpl::msgHandler() {
  // The cast holds because the constructor hands the skeleton exactly this handler type. It must
  // not be used once the destructor has called destroyHandler().
  return static_cast<PEXED_MP_AdapterMsgHandler&>(handler());
}

void PEXED_MP_AdapterImpl::addConnectionDescriptor(int fd) {
  QMX_VERIFY(fd >= 0);
  Guard<PEXED_MP_AdapterImpl> g(*this);
  // Duplicates are kept: a descriptor added twice needs two drops before it is gone.
  _descriptors.push_back(fd);
}

void PEXED_MP_AdapterImpl::dropConnectionDescriptor(int fd) {
  Guard<PEXED_MP_AdapterImpl> g(*this);
  // Removes the first match only; a descriptor that was never recorded is ignored.
  auto it = std::find(_descriptors.begin(), _descriptors.end(), fd);
  if (it != _descriptors.end()) _descriptors.erase(it);
}

int PEXED_MP_AdapterImpl::descriptorCount() {
  Guard<PEXED_MP_AdapterImpl> g(*this);
  return static_cast<int>(_descriptors.size());
}

KVTEventNotifier* PEXED_MP_AdapterImpl::getNotifier() const { return _notifier.get(); }

// ---------------------------------------------------------------------------
// The thread

void PEXED_MP_AdapterImpl::handleRequest(SmartPtr<common::Message>& msg) {
  // The type number alone decides the cast, so no other message may use kType. The callout runs
  // right here on the adapter thread, before the next request is taken.
  if (msg->getMsgType() == PEXED_MP_QueuedCalloutMsg::kType) {
    static_cast<PEXED_MP_QueuedCalloutMsg&>(*msg).run();
  } else {
    AdapterSkeleton::handleRequest(msg);
  }
}

bool PEXED_MP_AdapterImpl::waitForWork() {
  // The cycle timer is re-armed once the last turn's work is done, so a
  // tick comes 50 ms after it; until then the notifier serves the
  // connections' and sessions' descriptors and timers.
  if (_tickDue && _notifierEnabled.load()) activate();
  _tickDue = false;
  if (_notifierEnabled.load()) _notifier->enable();
  // Every turn takes a batch of requests: put() gives no signal.
  return true;
}

void PEXED_MP_AdapterImpl::processTimerEvent() {
  // The tick: the notifier's wait ends after this expiry pass and the
  // thread takes its turn.
  _tickDue = true;
  // _notifierEnabled stays true, so this ends one wait only and the next waitForWork() enables the
  // notifier again. stopWaiting() is the lasting form.
  _notifier->disable();
}

void PEXED_MP_AdapterImpl::processIORead(int) { turnWork(true); }

bool PEXED_MP_AdapterImpl::mainLoopProcedure() {
  turnWork(true);
  // While connections remain, an exiting adapter keeps taking turns so that they can still be
  // served; the final drain waits until the last one is gone.
  if (isExitingMainLoop() && connectionCount() == 0) {
    drain();
    return false;
  }
  return true;
}

void PEXED_MP_AdapterImpl::shutdownRequest() {
  // The request is made before the wait is ended, so the thread finds it in place when it wakes.
  support::Thread::shutdownRequest();
  stopWaiting();
}

void PEXED_MP_AdapterImpl::stopWaiting() {
  // Only the first caller, from any thread, reaches disable(). Nothing sets the flag again after
  // construction, so the stop is permanent.
  if (_notifierEnabled.exchange(false)) _notifier->disable();
}

}  // namespace sessionLayer
}  // namespace qmx
