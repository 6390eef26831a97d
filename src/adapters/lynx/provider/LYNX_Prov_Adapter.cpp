#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"

#include <algorithm>
#include <string>

#include "adapters/lynx/channel/LYNX_AdapterParts.h"
#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "foundation/MainLoop/Select/KVTSelectNotifier.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;
using support::Guard;
using support::Mutex;

namespace {

const AdapterSkeleton::Traits kTraits = [] {
  AdapterSkeleton::Traits t;
  t.noConfigId = 0x40001B58u;
  t.threadStartedId = 0x40001B59u;
  t.startFailedId = 0xC0001B5Au;
  t.turnFailedId = 0xC0001B6Eu;
  t.wakeOnPut = false;
  t.connectionsListedOnce = true;
  return t;
}();

constexpr uint32_t kPoolNodeNotTreeId = 0x80001B6Fu;
constexpr uint32_t kTimerStillActiveId = 0x80001B6Du;

AdapterFamily& family() {
  static auto* f = new AdapterFamily("LYNX_Prov_Adapter");
  return *f;
}

}  // namespace

// ---------------------------------------------------------------------------
// Package

const QMX_String& LYNX_Prov_AdapterPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("LYNX_Prov_Adapter Package");
  return *name;
}

LYNX_Prov_AdapterPackageClass::LYNX_Prov_AdapterPackageClass(const Resources& resources)
    : AdapterTypePackage(staticName(),
                         Slot{ContextInt::_lynxprovAdapterPackageClassPtr,
                              ContextInt::_lynxprovAdapterPackageClassMutex},
                         family(), resources) {}

LYNX_Prov_AdapterPackageClass* LYNX_Prov_AdapterPackageClass::initialize() {
  ContextInt::PackageSlotLock lock(ContextInt::_lynxprovAdapterPackageClassMutex);
  if (ContextInt::_lynxprovAdapterPackageClassPtr == nullptr) {
    Resources r;
    if (!Resources::acquire(family().componentName(), &r)) return nullptr;
    auto* package = new LYNX_Prov_AdapterPackageClass(r);
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_lynxprovAdapterPackageClassPtr = package;
  }
  auto* package =
      static_cast<LYNX_Prov_AdapterPackageClass*>(ContextInt::_lynxprovAdapterPackageClassPtr);
  package->addReference();
  return package;
}

// ---------------------------------------------------------------------------
// Class-wide

LYNX_Prov_Adapter* LYNX_Prov_Adapter::acquire() {
  return static_cast<LYNX_Prov_Adapter*>(AdapterSkeleton::acquireIn(
      family(), LYNX_Prov_AdapterPackageClass::initialize(),
      [](AdapterTypePackage& package, const config::ConfigTree* tree) -> AdapterSkeleton* {
        return new LYNX_Prov_AdapterImpl(tree, *package.getComponentLogger(),
                                         static_cast<LYNX_Prov_AdapterPackageClass*>(&package));
      }));
}

void LYNX_Prov_Adapter::packageShutdown() { family().packageShutdown(); }
int LYNX_Prov_Adapter::shutdownThreads() { return family().shutdownThreads(); }
int LYNX_Prov_Adapter::adapterCount() { return family().count(); }

bool LYNX_Prov_Adapter::isSingleton() {
  LYNX_Prov_AdapterPackageClass* package = LYNX_Prov_AdapterPackageClass::initialize();
  if (package == nullptr) return true;
  bool singleton = true;
  if (package->getConfigDatabase() != nullptr) {
    const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
        common::ComponentName(family().componentName()), *package->getConfigDatabase(),
        QMX_String("Adapters"));
    if (tree != nullptr) singleton = tree->getChildAsBool(QMX_String("singleton"), true);
  }
  package->uninitialize();
  return singleton;
}

LYNX_Prov_PoolSettings LYNX_Prov_Adapter::readPoolSettings(const config::ConfigTree* node,
                                                           long initial, long increment,
                                                           logger::ComponentLogger*, const char*,
                                                           bool eventPool) {
  return readLynxPoolSettings(node, initial, increment, eventPool);
}

// ---------------------------------------------------------------------------
// Adapter

LYNX_Prov_AdapterImpl::LYNX_Prov_AdapterImpl(const config::ConfigTree* tree,
                                             logger::ComponentLogger& logger,
                                             LYNX_Prov_AdapterPackageClass* package)
    : LYNX_Prov_Adapter(family(), kTraits, tree, logger, package,
                        std::make_unique<LYNX_TurnOnlyMsgHandler>(tree, logger)),
      KVTTimerCmd(nullptr) {
  notifier_.reset(new KVTSelectNotifier);
  eventNotifier = notifier_.get();
  notifierEnabled_.store(true);
  wake_ = std::make_unique<LYNX_AdapterWake>(*notifier_, notifierEnabled_);
}

LYNX_Prov_AdapterImpl::~LYNX_Prov_AdapterImpl() {
  setPackage(nullptr);
  deactivate();
  if (notifierEnabled_.exchange(false)) notifier_->disable();
  wake_.reset();
  eventNotifier = nullptr;
  destroyHandler();
  eventPool_.clearAll();
  reqPool_.clearMsgPool();
  genericPool_.clearMsgPool();
  notifier_.reset();
}

bool LYNX_Prov_AdapterImpl::readTypeConfiguration() {
  initTimeout_ = readInitTimeout(tree());
  int32_t v =
      tree() == nullptr ? 100 : tree()->getChildAsLong(QMX_String("mainLoopTimerInterval"), 100);
  mainLoopTimerInterval_ = v < 50 ? 50 : (v > 100000 ? 100000 : v);
  setIntervalMs(mainLoopTimerInterval_);
  drainPauseMs_ = mainLoopTimerInterval_;
  configurePools();
  activate();
  return true;
}

void LYNX_Prov_AdapterImpl::configurePools() {
  const config::ConfigTree* root = nullptr;
  if (package() != nullptr && package()->getConfigDatabase() != nullptr)
    root = package()->getConfigDatabase()->getConfigTree();
  auto node = [&](const char* name) -> const config::ConfigTree* {
    if (root == nullptr) return nullptr;
    QMX_String path(common::Context::getDefaultNamespace());
    path.append("\\Control\\MessagePools\\");
    path.append(name);
    const config::ConfigNode* n = root->getNode(path);
    if (n == nullptr) return nullptr;
    if (n->getType() != config::treeNode) {
      // A configuration mistake: the pool keeps its defaults.
      componentLogger().log(kPoolNodeNotTreeId, common::SeverityWarning, path.c_str());
      return nullptr;
    }
    return static_cast<const config::ConfigTree*>(n);
  };
  LYNX_Prov_PoolSettings ev =
      readPoolSettings(node("VELSolicitedItemEventPool"), 10000, 10000, nullptr, nullptr, true);
  eventPool_.initMsgPool(ev.initialSize, ev.increment, ev.maximumSize, ev.reset);
  LYNX_Prov_PoolSettings rq = readPoolSettings(node("ReqMsgPool"), 10, 1, nullptr, nullptr, false);
  reqPool_.initMsgPool(rq.initialSize, rq.increment, rq.maximumSize);
  LYNX_Prov_PoolSettings gn =
      readPoolSettings(node("GenericMsgPool"), 10, 1, nullptr, nullptr, false);
  genericPool_.initMsgPool(gn.initialSize, gn.increment, gn.maximumSize);
}

KVTEventNotifier* LYNX_Prov_AdapterImpl::getNotifier() const { return notifier_.get(); }

void LYNX_Prov_AdapterImpl::addConnection(LYNX_Prov_Connection* c) {
  lock();
  if (std::find(provConnections_.begin(), provConnections_.end(), c) == provConnections_.end())
    provConnections_.push_back(c);
  unlock();
}

void LYNX_Prov_AdapterImpl::dropConnection(LYNX_Prov_Connection* c) {
  lock();
  provConnections_.erase(std::remove(provConnections_.begin(), provConnections_.end(), c),
                         provConnections_.end());
  unlock();
}

VELSolicitedItemEventImplMsg* LYNX_Prov_AdapterImpl::getVELSolicitedItemEventImplMsg() {
  return eventPool_.getMessage(&reqPool_, &genericPool_);
}

void LYNX_Prov_AdapterImpl::returnUnusedEvent(VELSolicitedItemEventImplMsg* event) {
  if (event == nullptr) return;
  // Its one reference taken and given back: the message's own disposal
  // returns it to its pool (or deletes one of no pool).
  event->incrementReference();
  event->destroy();
}

bool LYNX_Prov_AdapterImpl::waitForWork() {
  if (tickDue_ && notifierEnabled_.load()) activate();
  tickDue_ = false;
  if (notifierEnabled_.load()) notifier_->enable();
  return false;
}

void LYNX_Prov_AdapterImpl::processTimerEvent() {
  tickDue_ = true;
  if (isExitingMainLoop()) {
    if (isActive()) {
      deactivate();
      if (isActive()) componentLogger().log(kTimerStillActiveId, common::SeverityWarning, "");
    }
  }
  notifier_->disable();
}

void LYNX_Prov_AdapterImpl::shutdownRequest() {
  support::Thread::shutdownRequest();
  stopWaiting();
}

void LYNX_Prov_AdapterImpl::stopWaiting() { wake_->stop(); }

}  // namespace sessionLayer
}  // namespace qmx
