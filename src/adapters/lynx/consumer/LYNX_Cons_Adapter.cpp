/*
 * Hands consumer sessions an adapter, new or shared, and runs that adapter's timer, waiting and
 * event pools. acquire brings up the package, picks a family by type and gives AdapterSkeleton
 * three callbacks: one creates an adapter, one chooses among those listed, one records the session
 * and mode in a new one. The constructor makes the adapter's own notifier, and
 * readTypeConfiguration sets up the pools and starts the timer. waitForWork then waits in the
 * notifier until processTimerEvent or a stop request ends the wait. Events leave the pool in
 * batches held in taken_, with takenNext_ marking the next one to hand out.
 */
#include "adapters/lynx/consumer/LYNX_Cons_Adapter.h"

#include <algorithm>
#include <string>

#include "adapters/lynx/channel/LYNX_AdapterParts.h"
#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "foundation/MainLoop/Select/KVTSelectNotifier.h"
#include "foundation/Support/Util/Prefetch.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;

namespace {

// Built by a lambda that runs once, so the table can be const although its fields are set one by
// one.
const AdapterSkeleton::Traits kTraits = [] {
  AdapterSkeleton::Traits t;
  t.noConfigId = 0x40001770u;
  t.threadStartedId = 0x40001771u;
  t.startFailedId = 0xC0001772u;
  t.turnFailedId = 0xC0001786u;
  t.wakeOnPut = false;
  t.connectionsListedOnce = true;
  return t;
}();

constexpr uint32_t kPoolNodeNotTreeId = 0x80001785u;
constexpr uint32_t kDeprecatedId = 0xC0001787u;
constexpr uint32_t kSingletonConflictId = 0xC0001773u;

// What acquire() hands the skeleton's choice and set-up.
struct AcquireContext {
  // The callbacks capture nothing, so what they need travels in this struct behind a void pointer.
  // It lives on the stack of acquire.
  const common::EventSourceFactory* session;
  bool latency;
  logger::ComponentLogger* logger;
};

// Two separate lists of adapters, chosen by the flag. Both are created on first use and never
// deleted, so they can still be used while the process destroys its statics.
AdapterFamily& family(bool cprov) {
  static auto* lynx = new AdapterFamily("LYNX_Cons_Adapter");
  static auto* ex = new AdapterFamily("LYNX_Cons_AdapterEx");
  return cprov ? *ex : *lynx;
}

}  // namespace

// ---------------------------------------------------------------------------
// Package

const QMX_String& LYNX_Cons_AdapterPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("LYNX_Cons_Adapter Package");
  return *name;
}

LYNX_Cons_AdapterPackageClass::LYNX_Cons_AdapterPackageClass(const Resources& resources)
    : AdapterTypePackage(staticName(),
                         Slot{ContextInt::_lynxconsAdapterPackageClassPtr,
                              ContextInt::_lynxconsAdapterPackageClassMutex},
                         family(false), resources) {}

LYNX_Cons_AdapterPackageClass* LYNX_Cons_AdapterPackageClass::initialize() {
  // Held over the test and the creation together, so that two threads cannot each create a
  // package.
  ContextInt::PackageSlotLock lock(ContextInt::_lynxconsAdapterPackageClassMutex);
  if (ContextInt::_lynxconsAdapterPackageClassPtr == nullptr) {
    Resources r;
    // On failure the slot stays null, and a later call tries again.
    if (!Resources::acquire(family(false).componentName(), &r)) return nullptr;
    auto* package = new LYNX_Cons_AdapterPackageClass(r);
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_lynxconsAdapterPackageClassPtr = package;
  }
  // Each successful call adds a reference, the one that creates the package included.
  auto* package =
      static_cast<LYNX_Cons_AdapterPackageClass*>(ContextInt::_lynxconsAdapterPackageClassPtr);
  package->addReference();
  return package;
}

bool LYNX_Cons_AdapterPackageClass::shutdown() {
  // The "LYNX_CPROV" adapters go with the package as well.
  family(true).packageShutdown();
  return AdapterTypePackage::shutdown();
}

bool LYNX_Cons_AdapterPackageClass::shutdownThreads() {
  // Run first and kept in a variable: placed to the right of the || it would be skipped whenever
  // the base call returned true, and the threads of this family would not be shut down.
  const int ex = family(true).shutdownThreads();
  return AdapterTypePackage::shutdownThreads() || ex > 0;
}

// ---------------------------------------------------------------------------
// Class-wide

const char* const LYNX_Cons_Adapter::kSingletonConflictText =
    "LYNX_Cons_Adapter set as the Singleton, does NOT support\n\tmultiple sessions if any session "
    "is set in Latency mode.";

int LYNX_Cons_Adapter::chooseAdapter(const std::vector<Listed>& listed, bool singleton,
                                     const common::EventSourceFactory* session, bool latency) {
  // Without the singleton setting each session has its own adapter: the index of the one listed
  // for it, or kNewAdapter.
  if (!singleton) {
    for (size_t i = 0; i < listed.size(); ++i)
      if (listed[i].session == session) return static_cast<int>(i);
    return kNewAdapter;
  }
  if (listed.empty()) return kNewAdapter;
  const Listed& first = listed.front();
  // Only the first adapter counts for a singleton. The same session gets it back in either mode;
  // another session shares it only when neither side is in latency mode. If the first was made for
  // session 1 without latency, session 2 without latency gets index 0, and session 2 with latency
  // is refused.
  if (first.session == session || (!latency && !first.latency)) return 0;
  return kRefuseAdapter;
}

LYNX_Cons_Adapter* LYNX_Cons_Adapter::acquire(
    int type, const common::EventSourceFactory* session,
    common::EventSourceFactory::VELPerfOptimizationEnum mode) {
  // Type 6 selects the plain family; any other value selects the other one.
  const bool cprov = type != 6;
  LYNX_Cons_AdapterPackageClass* package = LYNX_Cons_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  // The two callbacks differ only in the last constructor argument, which must agree with the
  // family passed to acquireIn below.
  AdapterSkeleton::Create create =
      cprov ? [](AdapterTypePackage& p, const config::ConfigTree* tree) -> AdapterSkeleton* {
    return new LYNX_Cons_Adapter(tree, *p.getComponentLogger(),
                                 static_cast<LYNX_Cons_AdapterPackageClass*>(&p), true);
  }
  : [](AdapterTypePackage& p, const config::ConfigTree* tree) -> AdapterSkeleton* {
      return new LYNX_Cons_Adapter(tree, *p.getComponentLogger(),
                                   static_cast<LYNX_Cons_AdapterPackageClass*>(&p), false);
    };
  AdapterSkeleton::Choose choose = [](const std::vector<AdapterSkeleton*>& adapters,
                                      const config::ConfigTree* tree, void* context) {
    auto* c = static_cast<AcquireContext*>(context);
    // Singleton is the default, both when there is no tree and when the key is missing.
    const bool singleton = tree == nullptr || tree->getChildAsBool(QMX_String("singleton"), true);
    std::vector<Listed> listed;
    for (AdapterSkeleton* a : adapters) {
      // The downcast holds because both create callbacks make this class.
      auto* lynx = static_cast<LYNX_Cons_Adapter*>(a);
      listed.push_back(Listed{lynx->esf_, lynx->latency_});
    }
    const int pick = chooseAdapter(listed, singleton, c->session, c->latency);
    // Logged here and not in chooseAdapter, which works on plain values and has no logger.
    if (pick == kRefuseAdapter && c->logger != nullptr)
      c->logger->log(kSingletonConflictId, common::SeverityError, kSingletonConflictText);
    return pick;
  };
  AdapterSkeleton::SetUp setUp = [](AdapterSkeleton& created, void* context) {
    auto* c = static_cast<AcquireContext*>(context);
    auto& a = static_cast<LYNX_Cons_Adapter&>(created);
    // The constructor does not receive these two values. Later calls compare them in
    // chooseAdapter, and getNotifier depends on them.
    a.esf_ = c->session;
    a.latency_ = c->latency;
  };
  AcquireContext context{session, mode == common::EventSourceFactory::Latency,
                         package->getComponentLogger()};
  return static_cast<LYNX_Cons_Adapter*>(
      AdapterSkeleton::acquireIn(family(cprov), package, create, choose, setUp, &context));
}

void LYNX_Cons_Adapter::packageShutdown() {
  family(true).packageShutdown();
  family(false).packageShutdown();
}

// Counts the one family the type selects, not the sum of both.
int LYNX_Cons_Adapter::adapterCount(int type) { return family(type != 6).count(); }

LYNX_Cons_PoolSettings LYNX_Cons_Adapter::readPoolSettings(const config::ConfigTree* node,
                                                           long initial, long increment,
                                                           bool eventPool) {
  return readLynxPoolSettings(node, initial, increment, eventPool);
}

// ---------------------------------------------------------------------------
// Adapter

LYNX_Cons_Adapter::LYNX_Cons_Adapter(const config::ConfigTree* tree,
                                     logger::ComponentLogger& logger,
                                     LYNX_Cons_AdapterPackageClass* package, bool cprov)
    : AdapterSkeleton(family(cprov), kTraits, tree, logger, package,
                      std::make_unique<LYNX_TurnOnlyMsgHandler>(tree, logger)),
      KVTTimerCmd(nullptr),
      cprov_(cprov) {
  // The timer base was constructed with a null notifier because bases come before members.
  // eventNotifier is filled in here, before anything activates the timer.
  notifier_.reset(new KVTSelectNotifier);
  eventNotifier = notifier_.get();
  notifierEnabled_.store(true);
  // Receives references to the notifier and the flag, so it is made after them, and the destructor
  // resets it before the notifier.
  wake_ = std::make_unique<LYNX_AdapterWake>(*notifier_, notifierEnabled_);
}

LYNX_Cons_Adapter::~LYNX_Cons_Adapter() {
  setPackage(nullptr);
  // The timer is stopped while its notifier still exists; eventNotifier is cleared only
  // afterwards.
  deactivate();
  // The exchange shows whether the flag was still set, so the notifier is not disabled here if the
  // flag was cleared earlier.
  if (notifierEnabled_.exchange(false)) notifier_->disable();
  wake_.reset();
  eventNotifier = nullptr;
  destroyHandler();
  while (takenNext_ < takenCount_) eventPool_.returnMessage(taken_[takenNext_++]);
  // The loop above has returned the events of the current batch that were never handed out, so
  // they are back in the pool before it is cleared.
  eventPool_.clearAll();
  respPool_.clearMsgPool();
  genericPool_.clearMsgPool();
  notifier_.reset();
}

bool LYNX_Cons_Adapter::readTypeConfiguration() {
  initTimeout_ = readInitTimeout(tree());
  int32_t v =
      tree() == nullptr ? 100 : tree()->getChildAsLong(QMX_String("mainLoopTimerInterval"), 100);
  // Held within 50 and 100000: a configured 10 becomes 50. The same value serves as timer interval
  // and as drain pause.
  mainLoopTimerInterval_ = v < 50 ? 50 : (v > 100000 ? 100000 : v);
  setIntervalMs(mainLoopTimerInterval_);
  drainPauseMs_ = mainLoopTimerInterval_;
  // The presence of the key is enough for the message; its value is not read.
  if (tree() != nullptr && tree()->getNode(QMX_String("sessionThread")) != nullptr) {
    componentLogger().log(kDeprecatedId, common::SeverityError,
                          "sessionThread configuration parameter is deprecated.\n\tPlease use "
                          "VELPerfMode in Session instead and remove sessionThread configuration "
                          "parameter.");
  }
  // A cprov_ adapter creates its events directly and takes none from the pools, so it leaves them
  // unconfigured.
  if (!cprov_) configurePools();
  // Follows setIntervalMs, so the first tick already uses the configured interval.
  activate();
  return true;
}

void LYNX_Cons_Adapter::configurePools() {
  const config::ConfigTree* root = nullptr;
  // Without a package or a database root stays null, each lookup below gives null, and the pools
  // get the default sizes passed to readPoolSettings.
  if (package() != nullptr && package()->getConfigDatabase() != nullptr)
    root = package()->getConfigDatabase()->getConfigTree();
  auto node = [&](const char* name) -> const config::ConfigTree* {
    if (root == nullptr) return nullptr;
    // The path is the default namespace followed by the fixed part and the pool name, for example
    // "\\Control\\MessagePools\\RespMsgPool" after the namespace.
    QMX_String path(common::Context::getDefaultNamespace());
    path.append("\\Control\\MessagePools\\");
    path.append(name);
    const config::ConfigNode* n = root->getNode(path);
    // A missing node is normal and passes silently; only a node of the wrong type is logged.
    if (n == nullptr) return nullptr;
    if (n->getType() != config::treeNode) {
      // A configuration mistake: the pool keeps its defaults.
      componentLogger().log(kPoolNodeNotTreeId, common::SeverityWarning, path.c_str());
      return nullptr;
    }
    return static_cast<const config::ConfigTree*>(n);
  };
  LYNX_Cons_PoolSettings ev = readPoolSettings(node("VELItemEventPool"), 10000, 10000, true);
  eventPool_.initMsgPool(ev.initialSize, ev.increment, ev.maximumSize, ev.reset);
  resetCreationTime_ = ev.reset;
  LYNX_Cons_PoolSettings rs = readPoolSettings(node("RespMsgPool"), 10, 1, false);
  respPool_.initMsgPool(rs.initialSize, rs.increment, rs.maximumSize);
  LYNX_Cons_PoolSettings gn = readPoolSettings(node("GenericMsgPool"), 10, 1, false);
  genericPool_.initMsgPool(gn.initialSize, gn.increment, gn.maximumSize);
}

KVTEventNotifier* LYNX_Cons_Adapter::getNotifier() const {
  // In latency mode the session's notifier is handed out, or null without a session, although the
  // adapter has one of its own.
  if (latency_) return esf_ != nullptr ? esf_->getNotifier() : nullptr;
  return notifier_.get();
}

void LYNX_Cons_Adapter::addConsConnection(VEL_Cons_Connection* c) {
  lock();
  // A connection is listed once however often it is added, so a single drop removes it.
  if (std::find(consConnections_.begin(), consConnections_.end(), c) == consConnections_.end())
    consConnections_.push_back(c);
  unlock();
}

void LYNX_Cons_Adapter::dropConsConnection(VEL_Cons_Connection* c) {
  lock();
  auto it = std::find(consConnections_.begin(), consConnections_.end(), c);
  // Dropping a connection that is not listed changes nothing.
  if (it != consConnections_.end()) consConnections_.erase(it);
  unlock();
}

VELItemEventImplMsg* LYNX_Cons_Adapter::getVELItemEventImplMsg() {
  // The usual case is an index step within the batch. takeEvents is called only when the batch is
  // used up or the adapter does not use the pool.
  if (cprov_ || takenNext_ == takenCount_) return takeEvents();
  VELItemEventImplMsg* m = taken_[takenNext_++];
  // The event was filled into the batch earlier, so the time is set as it is handed out, if the
  // pool asks for that.
  if (eventPool_.getResetEventCreationTime()) m->setCreationTime();
  return m;
}

// Kept out of line: the common case above then saves no registers.
VELItemEventImplMsg* LYNX_Cons_Adapter::takeEvents() {
  if (cprov_) return VELItemEventImplMsg::create();
  takenNext_ = 0;
  takenCount_ = eventPool_.getMessages(taken_, kTakeBatch, &respPool_, &genericPool_);
  // An empty pool is no failure: a single event is created instead. Index and count are both 0
  // then, so the next call asks the pool again.
  if (takenCount_ == 0) return VELItemEventImplMsg::create();
  VELItemEventImplMsg* m = taken_[takenNext_++];
  if (eventPool_.getResetEventCreationTime()) m->setCreationTime();
  return m;
}

void LYNX_Cons_Adapter::prefetchEvents(uint32_t nextLength) const {
  if (cprov_) return;
  // The event the next message takes is the one after the current message's.
  const int32_t next = takenNext_ + 1;
  if (next + 2 < takenCount_)
    support::prefetchWriteRange(taken_[next + 2], sizeof(VELItemEventImplMsg));
  if (next + 1 < takenCount_) {
    if (const message::LynxEncodedMsg* w = taken_[next + 1]->getEncodedMsg())
      support::prefetchWriteRange(w, sizeof(*w));
  }
  if (next < takenCount_) {
    const message::LynxEncodedMsg* w = taken_[next]->getEncodedMsg();
    const unsigned char* block = w != nullptr ? w->copyBlock() : nullptr;
    if (block != nullptr) {
      // The copy lays the record, then the whole message, which the payload
      // points into.
      size_t n = sizeof(XnlMsg) + size_t(nextLength);
      // Limited by the size of the block, so nothing beyond it is fetched, and by 12 * 64 = 768
      // bytes, so a long message does not flood the cache.
      n = std::min(n, std::min(size_t(w->getCopyBufferSize()), size_t(12 * 64)));
      support::prefetchWriteRange(block, n);
    }
  }
}

bool LYNX_Cons_Adapter::waitForWork() {
  // The timer is started again here and not in its callback, so the next interval begins when the
  // adapter is ready to wait and not while it still works.
  if (tickDue_ && notifierEnabled_.load()) activate();
  tickDue_ = false;
  // The flag is read again because a stop may have come since the test above.
  if (notifierEnabled_.load()) notifier_->enable();
  return false;
}

void LYNX_Cons_Adapter::processTimerEvent() {
  tickDue_ = true;
  // Once the loop is ending the timer must not stay active, or it could fire again with nobody
  // waiting.
  if (isExitingMainLoop() && isActive()) deactivate();
  // Ends the wait that waitForWork began.
  notifier_->disable();
}

void LYNX_Cons_Adapter::shutdownRequest() {
  // The request is recorded before the wait is broken, so that the thread finds it when it wakes
  // instead of going back to waiting.
  support::Thread::shutdownRequest();
  stopWaiting();
}

void LYNX_Cons_Adapter::stopWaiting() { wake_->stop(); }

}  // namespace sessionLayer
}  // namespace qmx
