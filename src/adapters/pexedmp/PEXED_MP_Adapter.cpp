#include "adapters/pexedmp/PEXED_MP_Adapter.h"

#include <strings.h>

#include <algorithm>
#include <string>

#include "adapters/pexedmp/PEXED_MP_AdapterMsgHandler.h"
#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "common/Exception/Exception.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/PubSubmitMsg.h"
#include "events/Component/Component.h"
#include "foundation/MainLoop/Select/KVTSelectNotifier.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;
using support::Guard;
using support::Mutex;
using support::SmartPtr;

namespace {
constexpr uint32_t kNoAdapterConfig = 0x400014D3u;
constexpr uint32_t kThreadStarted = 0x400014D4u;
constexpr uint32_t kStartFailed = 0xC00014D5u;
constexpr uint32_t kAdapterDeleted = 0x400014D8u;
// Requests still queued when a stopped adapter is disposed (dropped).
constexpr uint32_t kRequestsDropped = 0x400014F3u;

constexpr int32_t kCycleMs = 50;

Mutex& classLock() {
  static Mutex* m = new Mutex;
  return *m;
}

std::vector<PEXED_MP_AdapterImpl*>& adapterList() {
  static auto* list = new std::vector<PEXED_MP_AdapterImpl*>;
  return *list;
}

std::atomic<int> gCriteriaID{0};

// Set at library unload: a drain no longer waits for connections nobody
// will release.
std::atomic<bool> gAtExit{false};

// At library unload the context is shut down while the adapter still
// serves; adapters left after that are stopped and deleted. Made with the
// first adapter, after the databases and loggers it uses, so it goes first.
struct AdapterUnloadCleanup {
  ~AdapterUnloadCleanup();
};
void armUnloadCleanup() { static AdapterUnloadCleanup cleanup; }

const QMX_String& componentLoggerName() {
  static const QMX_String* name = new QMX_String("PEXED_MP_Adapter");
  return *name;
}

// The child of `node` named `lower` or, when that does not exist, its
// capitalised form, read as a long with `missing` as default.
int32_t poolKey(const config::ConfigTree& node, const char* lower, int32_t missing) {
  QMX_String key(lower);
  if (node.getNode(key) != nullptr) return node.getChildAsLong(key, missing);
  std::string upper(lower);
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

PEXED_MP_AdapterPackageClass::PEXED_MP_AdapterPackageClass(
    config::ConfigDatabase* database, logger::ApplicationLogger* appLogger,
    logger::ComponentLogger* componentLogger)
    : _version("6.4"),
      _name(staticName()),
      _configDatabase(database),
      _componentLogger(componentLogger),
      _appLogger(appLogger) {}

PEXED_MP_AdapterPackageClass::~PEXED_MP_AdapterPackageClass() = default;

PEXED_MP_AdapterPackageClass::PoolSettings PEXED_MP_AdapterPackageClass::readPoolSettings(
    const config::ConfigTree* node) {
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
  ContextInt::PackageSlotLock lock(ContextInt::_pexedmpAdapterPackageClassMutex);
  if (ContextInt::_pexedmpAdapterPackageClassPtr == nullptr) {
    const QMX_String& contextName = common::Context::getName();
    if (contextName.empty()) return nullptr;
    config::ConfigDatabase* database = config::ConfigDatabase::acquire(contextName);
    if (database == nullptr) return nullptr;
    logger::ApplicationLogger* appLogger = nullptr;
    logger::ComponentLogger* componentLogger = nullptr;
    try {
      appLogger = logger::ApplicationLogger::acquire(contextName);
      if (appLogger != nullptr)
        componentLogger = appLogger->createComponentLogger(componentLoggerName());
    } catch (const common::Exception&) {
      componentLogger = nullptr;
    }
    if (componentLogger == nullptr) {
      if (appLogger != nullptr) appLogger->release();
      database->release();
      return nullptr;
    }
    // A "PubSubmitMsgPool" entry that is a value rather than a tree leaves
    // the start values in force.
    QMX_String path(common::Context::getDefaultNamespace());
    path.append("\\Control\\MessagePools\\PubSubmitMsgPool");
    const config::ConfigTree* root = database->getConfigTree();
    const config::ConfigNode* node = root != nullptr ? root->getNode(path) : nullptr;
    const config::ConfigTree* tree = nullptr;
    if (node != nullptr && node->getType() == config::treeNode)
      tree = static_cast<const config::ConfigTree*>(node);
    PoolSettings s = readPoolSettings(tree);
    PubSubmitMsg::initMsgPool(poolConfig(s), s.extraSpace, s.resizeThreshold);

    auto* package = new PEXED_MP_AdapterPackageClass(database, appLogger, componentLogger);
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_pexedmpAdapterPackageClassPtr = package;
  }
  auto* package =
      static_cast<PEXED_MP_AdapterPackageClass*>(ContextInt::_pexedmpAdapterPackageClassPtr);
  ++package->_refCount;
  return package;
}

bool PEXED_MP_AdapterPackageClass::uninitialize() {
  Guard<Mutex> lock(ContextInt::_pexedmpAdapterPackageClassMutex);
  --_refCount;
  return _refCount <= 0;
}

int PEXED_MP_AdapterPackageClass::getRefCount() {
  Guard<Mutex> lock(ContextInt::_pexedmpAdapterPackageClassMutex);
  return _refCount;
}

void PEXED_MP_AdapterPackageClass::releaseResources() {
  if (_componentLogger != nullptr) _componentLogger->destroy();
  _componentLogger = nullptr;
  if (_appLogger != nullptr) _appLogger->release();
  _appLogger = nullptr;
  if (_configDatabase != nullptr) _configDatabase->release();
  _configDatabase = nullptr;
}

bool PEXED_MP_AdapterPackageClass::shutdown() {
  PEXED_MP_Adapter::packageShutdown();
  Guard<Mutex> lock(ContextInt::_pexedmpAdapterPackageClassMutex);
  releaseResources();
  return true;
}

bool PEXED_MP_AdapterPackageClass::shutdownThreads() {
  return PEXED_MP_Adapter::shutdownThreads() > 0;
}

void PEXED_MP_AdapterPackageClass::destroy() {
  {
    Guard<Mutex> lock(ContextInt::_pexedmpAdapterPackageClassMutex);
    PubSubmitMsg::clearMsgPool();
    if (ContextInt::_pexedmpAdapterPackageClassPtr == this)
      ContextInt::_pexedmpAdapterPackageClassPtr = nullptr;
  }
  delete this;
}

void PEXED_MP_AdapterPackageClass::atexitDestroy() {
  if (ContextInt::_pexedmpAdapterPackageClassPtr == this)
    ContextInt::_pexedmpAdapterPackageClassPtr = nullptr;
  delete this;
}

// ---------------------------------------------------------------------------
// Adapter: class-wide

const QMX_String& PEXED_MP_AdapterImpl::className() { return componentLoggerName(); }

PEXED_MP_Adapter* PEXED_MP_Adapter::acquire() {
  // The package reference is taken before the class lock: the context's
  // shut-down holds the package slot while it takes the class lock.
  PEXED_MP_AdapterPackageClass* package = PEXED_MP_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  Guard<Mutex> g(classLock());
  std::vector<PEXED_MP_AdapterImpl*>& list = adapterList();
  PEXED_MP_AdapterImpl* adapter = nullptr;
  bool created = false;
  if (!list.empty()) {
    adapter = list.front();
  } else {
    const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
        common::ComponentName(componentLoggerName()), package->getConfigDatabase(),
        QMX_String("Adapters"));
    if (tree == nullptr)
      package->getComponentLogger().log(kNoAdapterConfig, common::SeverityInformation, "");
    adapter = new PEXED_MP_AdapterImpl(tree, package->getComponentLogger(), package);
    created = true;
  }
  if (!adapter->init() || !adapter->waitForInitialized(adapter->settings().initTimeout)) {
    package->uninitialize();
    if (created) {
      adapter->shutdownRequest();
      adapter->join();
      delete adapter;
    }
    return nullptr;
  }
  if (created) list.push_back(adapter);
  adapter->_refCount.fetch_add(1);
  return adapter;
}

int PEXED_MP_Adapter::shutdownThreads() {
  Guard<Mutex> g(classLock());
  for (PEXED_MP_AdapterImpl* a : adapterList()) {
    a->shutdownRequest();
    a->join();
  }
  return static_cast<int>(adapterList().size());
}

void PEXED_MP_Adapter::packageShutdown() {
  Guard<Mutex> g(classLock());
  while (!adapterList().empty()) {
    PEXED_MP_AdapterImpl* a = adapterList().front();
    if (gAtExit.load()) {
      a->atexitCleanup();
    } else {
      a->prepareForShutdown();
    }
  }
}

int PEXED_MP_Adapter::generateCriteriaID() { return gCriteriaID.fetch_add(1) + 1; }

int PEXED_MP_Adapter::adapterCount() {
  Guard<Mutex> g(classLock());
  return static_cast<int>(adapterList().size());
}

AdapterUnloadCleanup::~AdapterUnloadCleanup() {
  {
    Guard<Mutex> g(classLock());
    if (adapterList().empty()) return;
  }
  gAtExit.store(true);
  ContextInt::atexitUninitialize();
  Guard<Mutex> g(classLock());
  while (!adapterList().empty()) adapterList().front()->atexitCleanup();
}

// ---------------------------------------------------------------------------
// Adapter: settings

PEXED_MP_AdapterImpl::Settings PEXED_MP_AdapterImpl::readSettings(
    const config::ConfigTree* tree) {
  Settings s;
  if (tree == nullptr) return s;
  int32_t v = tree->getChildAsLong(QMX_String("initTimeout"), -1);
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
  return strcasecmp(mode.c_str(), "Throughput") != 0;
}

// ---------------------------------------------------------------------------
// Adapter: object

PEXED_MP_AdapterImpl::PEXED_MP_AdapterImpl(const config::ConfigTree* tree,
                                           logger::ComponentLogger& logger,
                                           PEXED_MP_AdapterPackageClass* package)
    : support::Thread(componentLoggerName().c_str()),
      KVTTimerCmd(nullptr),
      _package(package),
      _logger(logger),
      _tree(tree),
      _msgHandler(new PEXED_MP_AdapterMsgHandler(tree, logger)) {
  armUnloadCleanup();
  if (wantsAccessLock(tree)) _pexAccessLock.reset(new Mutex);
  _settings = readSettings(tree);
  _notifier.reset(new KVTSelectNotifier);
  eventNotifier = _notifier.get();
  setInterval(0, kCycleMs);
  activate();
  _notifierEnabled.store(true);
  _batch.reserve(64);
}

PEXED_MP_AdapterImpl::~PEXED_MP_AdapterImpl() {
  {
    Guard<Mutex> g(classLock());
    std::vector<PEXED_MP_AdapterImpl*>& list = adapterList();
    auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end()) list.erase(it);
  }
  _package = nullptr;
  deactivate();
  if (_notifierEnabled.exchange(false)) _notifier->disable();
  eventNotifier = nullptr;
  _msgHandler.reset();
  _notifier.reset();
  _requestQueue.clear();
}

bool PEXED_MP_AdapterImpl::readConfiguration() {
  _settings = readSettings(_tree);
  return _msgHandler->readConfiguration();
}

bool PEXED_MP_AdapterImpl::init() {
  Guard<Mutex> g(_mutex);
  if (_state.load() == 1) {
    _state.store(3);
    if (!_requestQueue.isInitialized()) _requestQueue.init(0, true);
    // The handler is set up before the thread exists: afterwards only the
    // thread touches it.
    _msgHandler->setExiting(false);
    if (readConfiguration() && _msgHandler->init() && start()) {
      _state.store(2);
      _logger.log(kThreadStarted, common::SeverityInformation, "");
    } else {
      _logger.log(kStartFailed, common::SeverityError, "");
    }
  }
  return isInitialized();
}

bool PEXED_MP_AdapterImpl::waitForInitialized(int32_t ms) {
  return isInitialized() && waitOnInitialized(ms);
}

void PEXED_MP_AdapterImpl::release() {
  {
    Guard<Mutex> g(_mutex);
    if (_refCount.load() > 0) {
      if (_package != nullptr) _package->uninitialize();
      _refCount.fetch_sub(1);
    }
  }
  _stateSignal.lock();
  _stateSignal.signal();
  _stateSignal.unlock();
}

void PEXED_MP_AdapterImpl::addConnection(PEXED_MP_Connection* c) {
  Guard<Mutex> g(_mutex);
  _connections.push_back(c);
}

void PEXED_MP_AdapterImpl::dropConnection(PEXED_MP_Connection* c) {
  Guard<Mutex> g(_mutex);
  auto it = std::find(_connections.begin(), _connections.end(), c);
  if (it != _connections.end()) _connections.erase(it);
}

int PEXED_MP_AdapterImpl::connectionCount() {
  Guard<Mutex> g(_mutex);
  return static_cast<int>(_connections.size());
}

void PEXED_MP_AdapterImpl::addConnectionDescriptor(int fd) {
  QMX_VERIFY(fd >= 0);
  Guard<Mutex> g(_mutex);
  _descriptors.push_back(fd);
}

void PEXED_MP_AdapterImpl::dropConnectionDescriptor(int fd) {
  Guard<Mutex> g(_mutex);
  auto it = std::find(_descriptors.begin(), _descriptors.end(), fd);
  if (it != _descriptors.end()) _descriptors.erase(it);
}

int PEXED_MP_AdapterImpl::descriptorCount() {
  Guard<Mutex> g(_mutex);
  return static_cast<int>(_descriptors.size());
}

uint32_t PEXED_MP_AdapterImpl::queuedRequests() {
  Guard<Mutex> g(_mutex);
  return _requestQueue.isInitialized() ? _requestQueue.getCount() : 0;
}

void PEXED_MP_AdapterImpl::put(SmartPtr<common::Message>& msg) {
  Guard<Mutex> g(_mutex);
  if (!_requestQueue.isInitialized()) _requestQueue.init(0, true);
  _requestQueue.put(msg);
}

void PEXED_MP_AdapterImpl::put(support::Queue<SmartPtr<common::Message>>& queue) {
  Guard<Mutex> g(_mutex);
  if (!_requestQueue.isInitialized()) _requestQueue.init(0, true);
  while (!queue.empty()) _requestQueue.put(queue.get());
}

KVTEventNotifier* PEXED_MP_AdapterImpl::getNotifier() const { return _notifier.get(); }

bool PEXED_MP_AdapterImpl::isExitingMainLoop() const {
  return isShutdownRequested() || _exiting.load(std::memory_order_acquire);
}

bool PEXED_MP_AdapterImpl::isThreadContext() const { return threadId() == currentThreadId(); }

// ---------------------------------------------------------------------------
// The thread

void PEXED_MP_AdapterImpl::processMessages(bool all) {
  {
    Guard<Mutex> g(_mutex);
    if (!_requestQueue.isInitialized() || _requestQueue.empty()) return;
    uint32_t n = _requestQueue.getCount();
    if (!all && n > static_cast<uint32_t>(_settings.requestQueueBatchSize))
      n = static_cast<uint32_t>(_settings.requestQueueBatchSize);
    for (uint32_t i = 0; i < n && !_requestQueue.empty(); ++i) _batch.push_back(_requestQueue.get());
  }
  for (SmartPtr<common::Message>& m : _batch) {
    QMX_VERIFY(!m.isNull());
    if (m->getMsgType() == PEXED_MP_QueuedCalloutMsg::kType) {
      static_cast<PEXED_MP_QueuedCalloutMsg&>(*m).run();
    } else {
      _msgHandler->processMessage(m);
    }
    m = SmartPtr<common::Message>();
  }
  _batch.clear();
}

bool PEXED_MP_AdapterImpl::cycle() {
  {
    // Outside "Throughput" mode a publisher's thread may run the handler;
    // the whole cycle (callouts included: they touch connections, sessions
    // and services) excludes it.
    PexAccessGuard access(_pexAccessLock.get());
    processThreadCallouts();
    processMessages(false);
    _msgHandler->mainLoopIteration();
  }
  if (isExitingMainLoop() && connectionCount() == 0) {
    drain();
    return true;
  }
  return false;
}

void PEXED_MP_AdapterImpl::drain() {
  if (_drained) return;
  _msgHandler->setExiting(true);
  for (;;) {
    {
      // While exiting each pass takes the whole queue: a connection's
      // deletion waits behind the requests queued before it.
      PexAccessGuard access(_pexAccessLock.get());
      processThreadCallouts();
      processMessages(true);
      _msgHandler->cleanup();
    }
    if (connectionCount() == 0 || gAtExit.load()) break;
    support::Thread::Sleep(static_cast<uint32_t>(_settings.mainLoopTimerInterval + kCycleMs));
  }
  // The last pass takes the whole queue: nothing is left behind for
  // disposal to trip over.
  PexAccessGuard access(_pexAccessLock.get());
  processThreadCallouts();
  processMessages(true);
  _msgHandler->cleanup();
  _drained = true;
}

void PEXED_MP_AdapterImpl::processTimerEvent() {
  if (cycle()) return;  // the final drain ran: the timer stays idle
  if (_notifierEnabled.load()) activate();
}

void PEXED_MP_AdapterImpl::processIORead(int) { cycle(); }

bool PEXED_MP_AdapterImpl::mainLoopProcedure() { return !cycle(); }

void PEXED_MP_AdapterImpl::runThread() {
  setInitialized();
  _notifier->enable();
  drain();
}

void PEXED_MP_AdapterImpl::privateThreadStop() {
  {
    Guard<Mutex> g(_mutex);
    support::Thread::privateThreadStop();
  }
  _stateSignal.lock();
  _stateSignal.signal();
  _stateSignal.unlock();
}

void PEXED_MP_AdapterImpl::shutdownRequest() {
  support::Thread::shutdownRequest();
  if (_notifierEnabled.exchange(false)) _notifier->disable();
}

void PEXED_MP_AdapterImpl::prepareForShutdown() {
  shutdownRequest();
  _stateSignal.lock();
  _stateSignal.wait(0, 100);
  _stateSignal.unlock();
  for (;;) {
    {
      Guard<Mutex> g(_mutex);
      _state.store(3);
      if (_refCount.load() < 1 && !isStarted()) break;
    }
    _stateSignal.lock();
    _stateSignal.wait(0, 100);
    _stateSignal.unlock();
  }
  dispose();
}

void PEXED_MP_AdapterImpl::dispose() {
  // Closures still lent out are freed with the closure manager and pending
  // callouts are discarded with the callout server: neither can reach a
  // freed object. A connection still registered would.
  {
    Guard<Mutex> g(_mutex);
    QMX_VERIFY_MSG(_connections.empty(), "_connections list is not empty");
  }
  _state.store(3);
  if (isThreadContext()) {
    _exiting.store(true, std::memory_order_release);
    if (_notifierEnabled.exchange(false)) _notifier->disable();
    return;
  }
  shutdownRequest();
  join();
  {
    // Requests put after the thread's final pass have nobody to serve
    // them: they are dropped, not a reason to stop the process.
    Guard<Mutex> g(_mutex);
    if (_requestQueue.isInitialized() && !_requestQueue.empty()) {
      std::string n = std::to_string(_requestQueue.getCount());
      _logger.log(kRequestsDropped, common::SeverityWarning, n.c_str());
      _requestQueue.clear();
    }
  }
  _logger.log(kAdapterDeleted, common::SeverityInformation, "");
  delete this;
}

void PEXED_MP_AdapterImpl::atexitCleanup() {
  if (!isThreadContext()) {
    shutdownRequest();
    join();
  }
  _msgHandler->cleanup();
  {
    Guard<Mutex> g(_mutex);
    _connections.clear();
    _descriptors.clear();
    if (_requestQueue.isInitialized()) _requestQueue.clear();
  }
  // The pending callouts go with the callout server.
  delete this;
}

}  // namespace sessionLayer
}  // namespace qmx
