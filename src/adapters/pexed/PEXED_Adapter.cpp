#include "adapters/pexed/PEXED_Adapter.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "adapters/pexed/PEXED_AdapterMsgHandler.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "common/Context/ContextInt.h"
#include "common/Exception/Exception.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigLeafNodes.h"
#include "config/ConfigNode.h"
#include "connections/AdapterUtils/HeadlinePermParser.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Component/Component.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexApi.h"

namespace qmx {
namespace sessionLayer {

using common::ContextInt;
using common::QMX_String;
using support::Guard;
using support::Mutex;
using support::SmartPtr;

namespace {
constexpr uint32_t kNoAdapterConfig = 0x400011B3u;
constexpr uint32_t kThreadStarted = 0x400011B4u;
constexpr uint32_t kStartFailed = 0xC00011B5u;
constexpr uint32_t kReadingPaused = 0x800011C8u;
constexpr uint32_t kReadingResumed = 0x400011C9u;
constexpr uint32_t kWrongPoolSetting = 0x800011CAu;
// While reading is paused, the longest wait for a request before the count
// of item events out is looked at again.
constexpr int kPausedPollMs = 10;

Mutex& classLock() {
  static Mutex* m = new Mutex;
  return *m;
}

// The adapters of the process; in practice at most one.
std::vector<PEXED_AdapterImpl*>& adapterList() {
  static auto* list = new std::vector<PEXED_AdapterImpl*>;
  return *list;
}

headlinePermParser* gHeadlineParser = nullptr;

// At library unload, adapters still alive are stopped and torn down (the
// connections' own clean-up does the same first when it runs first). Made
// with the first adapter, after the configuration databases and loggers the
// adapter uses, so that it goes before them.
struct AdapterUnloadCleanup {
  ~AdapterUnloadCleanup() { PEXED_Adapter::atexitCleanupAll(); }
};
void armUnloadCleanup() { static AdapterUnloadCleanup cleanup; }

// Set once the process-exit clean-up has begun: the package's shut-down then
// tears adapters down without waiting for their connections.
std::atomic<bool> gAtExit{false};

const QMX_String& componentLoggerName() {
  static const QMX_String* name = new QMX_String("PEXED_Adapter");
  return *name;
}

// A key read in its lower-case form first, then with a capital first letter.
long poolKey(const config::ConfigTree& node, const char* lower, long missing) {
  QMX_String key(lower);
  const long unset = -0x7fffffffL;
  long v = node.getChildAsLong(key, unset);
  if (v != unset) return v;
  std::string upper(lower);
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  v = node.getChildAsLong(QMX_String(upper.c_str()), unset);
  return v != unset ? v : missing;
}

// A count that must be a number of at least 0: the node under either
// spelling, or null.
const config::ConfigNode* countKey(const config::ConfigTree& node, const char* lower) {
  const config::ConfigNode* n = node.getNode(QMX_String(lower));
  if (n != nullptr) return n;
  std::string upper(lower);
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  return node.getNode(QMX_String(upper.c_str()));
}
}  // namespace

// ---------------------------------------------------------------------------
// Package

const QMX_String& PEXED_AdapterPackageClass::staticName() {
  static const QMX_String* name = new QMX_String("PEXED_Adapter Package");
  return *name;
}

PEXED_AdapterPackageClass::PEXED_AdapterPackageClass(config::ConfigDatabase* database,
                                                     logger::ApplicationLogger* appLogger,
                                                     logger::ComponentLogger* componentLogger)
    : _version("6.4"),
      _name(staticName()),
      _configDatabase(database),
      _componentLogger(componentLogger),
      _appLogger(appLogger) {}

PEXED_AdapterPackageClass::~PEXED_AdapterPackageClass() = default;

PEXED_AdapterPackageClass::PoolSettings PEXED_AdapterPackageClass::readPoolSettings(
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
  if (const config::ConfigNode* n = countKey(*node, "maxOutstanding")) {
    long v = n->getType() == config::longNode
                 ? static_cast<const config::ConfigLong*>(n)->getValue()
                 : -1;
    if (v < 0) {
      s.maxOutstandingInvalid = true;
    } else {
      s.maxOutstanding = v;
    }
  }
  return s;
}

PEXED_AdapterPackageClass* PEXED_AdapterPackageClass::initialize() {
  ContextInt::PackageSlotLock lock(ContextInt::_pexedAdapterPackageClassMutex);
  if (ContextInt::_pexedAdapterPackageClassPtr == nullptr) {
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
    // The pool node, when present, must be a tree; a value in its place is
    // a configuration fault that leaves the defaults in force.
    QMX_String path(common::Context::getDefaultNamespace());
    path.append("\\Control\\MessagePools\\MarketDataItemEventPool");
    const config::ConfigNode* node = database->getConfigTree()->getNode(path);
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
    if (s.maxOutstandingInvalid) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "Wrong setting 'maxOutstanding' in %s. QMX automatically sets this to %ld\n",
                    path.c_str(), s.maxOutstanding);
      componentLogger->log(kWrongPoolSetting, common::SeverityWarning, text);
    }

    auto* package = new PEXED_AdapterPackageClass(database, appLogger, componentLogger);
    package->_maxOutstanding = s.maxOutstanding;
    ContextInt::registerPackage(staticName(), package);
    ContextInt::_pexedAdapterPackageClassPtr = package;
  }
  auto* package = static_cast<PEXED_AdapterPackageClass*>(ContextInt::_pexedAdapterPackageClassPtr);
  ++package->_refCount;
  return package;
}

bool PEXED_AdapterPackageClass::uninitialize() {
  Guard<Mutex> lock(ContextInt::_pexedAdapterPackageClassMutex);
  --_refCount;
  return _refCount <= 0;
}

int PEXED_AdapterPackageClass::getRefCount() {
  Guard<Mutex> lock(ContextInt::_pexedAdapterPackageClassMutex);
  return _refCount;
}

void PEXED_AdapterPackageClass::releaseResources() {
  if (_componentLogger != nullptr) _componentLogger->destroy();
  _componentLogger = nullptr;
  if (_appLogger != nullptr) _appLogger->release();
  _appLogger = nullptr;
  if (_configDatabase != nullptr) _configDatabase->release();
  _configDatabase = nullptr;
}

bool PEXED_AdapterPackageClass::shutdown() {
  PEXED_Adapter::packageShutdown();
  Guard<Mutex> lock(ContextInt::_pexedAdapterPackageClassMutex);
  releaseResources();
  return true;
}

bool PEXED_AdapterPackageClass::shutdownThreads() { return PEXED_Adapter::shutdownThreads() > 0; }

void PEXED_AdapterPackageClass::destroy() {
  {
    Guard<Mutex> lock(ContextInt::_pexedAdapterPackageClassMutex);
    MarketDataItemEventImplMsg::clearMsgPool();
    if (ContextInt::_pexedAdapterPackageClassPtr == this)
      ContextInt::_pexedAdapterPackageClassPtr = nullptr;
  }
  delete this;
}

void PEXED_AdapterPackageClass::atexitDestroy() {
  if (ContextInt::_pexedAdapterPackageClassPtr == this)
    ContextInt::_pexedAdapterPackageClassPtr = nullptr;
  delete this;
}

// ---------------------------------------------------------------------------
// Adapter: class-wide

const QMX_String& PEXED_AdapterImpl::className() { return componentLoggerName(); }

PEXED_Adapter* PEXED_Adapter::acquire() {
  // The package reference is taken before the class lock: the context's
  // shut-down holds the context's mutex while it takes the class lock.
  PEXED_AdapterPackageClass* package = PEXED_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  Guard<Mutex> g(classLock());
  std::vector<PEXED_AdapterImpl*>& list = adapterList();
  PEXED_AdapterImpl* adapter = nullptr;
  bool created = false;
  if (!list.empty()) {
    adapter = list.front();
  } else {
    const config::ConfigTree* tree = nullptr;
    if (package->getConfigDatabase() != nullptr)
      tree = common::Component::getInstanceConfigTree(common::ComponentName(componentLoggerName()),
                                                      *package->getConfigDatabase(),
                                                      QMX_String("Adapters"));
    if (tree == nullptr)
      package->getComponentLogger()->log(kNoAdapterConfig, common::SeverityInformation, "");
    adapter = new PEXED_AdapterImpl(tree, *package->getComponentLogger(), package);
    created = true;
  }
  if (!adapter->init() || !adapter->waitForInitialized(adapter->initTimeout())) {
    package->uninitialize();
    if (created) {
      adapter->shutdownRequest();
      adapter->join();
      delete adapter;
    }
    return nullptr;
  }
  if (created) list.push_back(adapter);
  adapter->refCount_.fetch_add(1);
  return adapter;
}

void PEXED_Adapter::packageShutdown() {
  Guard<Mutex> g(classLock());
  if (gAtExit.load()) {
    // Connections still alive hold references that nobody will give back.
    while (!adapterList().empty()) adapterList().front()->atexitCleanup();
    return;
  }
  while (!adapterList().empty()) adapterList().front()->prepareForShutdown();
}

void PEXED_Adapter::atexitStopThreads() {
  gAtExit.store(true);
  Guard<Mutex> g(classLock());
  for (PEXED_AdapterImpl* a : adapterList()) a->atexitStopThread();
}

void PEXED_Adapter::atexitCleanupAll() {
  {
    Guard<Mutex> g(classLock());
    if (adapterList().empty()) return;
  }
  // The context's shut-down runs with the adapter threads still serving, so
  // that sessions can close their items and let go of their connections;
  // the adapters' own shut-down then tears down without waiting for
  // connections nobody will release.
  gAtExit.store(true);
  ContextInt::atexitUninitialize();
  Guard<Mutex> g(classLock());
  while (!adapterList().empty()) adapterList().front()->atexitCleanup();
}

int PEXED_Adapter::adapterCount() {
  Guard<Mutex> g(classLock());
  return static_cast<int>(adapterList().size());
}

int PEXED_Adapter::shutdownThreads() {
  Guard<Mutex> g(classLock());
  for (PEXED_AdapterImpl* a : adapterList()) {
    a->shutdownRequest();
    a->join();
  }
  return static_cast<int>(adapterList().size());
}

headlinePermParser* PEXED_Adapter::getHeadlinePermParser() {
  Guard<Mutex> g(classLock());
  if (gHeadlineParser == nullptr) gHeadlineParser = new headlinePermParser;
  return gHeadlineParser;
}

// ---------------------------------------------------------------------------
// Adapter: object

PEXED_AdapterImpl::PEXED_AdapterImpl(const config::ConfigTree* tree,
                                     logger::ComponentLogger& logger,
                                     PEXED_AdapterPackageClass* package)
    : support::Thread(componentLoggerName().c_str()),
      package_(package),
      logger_(logger),
      tree_(tree),
      msgHandler_(new PEXED_AdapterMsgHandler(tree, logger)) {
  armUnloadCleanup();
  pollFds_.reserve(16);
  passConnections_.reserve(16);
}

PEXED_AdapterImpl::~PEXED_AdapterImpl() {
  {
    Guard<Mutex> g(classLock());
    delete gHeadlineParser;
    gHeadlineParser = nullptr;
    std::vector<PEXED_AdapterImpl*>& list = adapterList();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  pipe_.close();
  delete msgHandler_;
  requests_.clear();
}

bool PEXED_AdapterImpl::readConfiguration() {
  if (tree_ != nullptr) {
    int32_t v = tree_->getChildAsLong(QMX_String("requestQueueReadThreshold"), 1);
    requestQueueReadThreshold_ = v < 1 ? 1 : v;
    v = tree_->getChildAsLong(QMX_String("initTimeout"), -1);
    initTimeout_ = (v != -1 && v < 100) ? 100 : v;
    v = tree_->getChildAsLong(QMX_String("mainLoopTimerInterval"), 100);
    mainLoopTimerInterval_ = v < 50 ? 50 : (v > 100000 ? 100000 : v);
  }
  maxOutstanding_ = package_ != nullptr ? package_->maxOutstanding() : 0;
  return msgHandler_->readConfiguration();
}

bool PEXED_AdapterImpl::init() {
  {
    Guard<Mutex> g(mutex_);
    if (state_ == 1) {
      state_ = 3;
      bool ok = pipe_.create(9001);
      if (!requests_.isInitialized()) requests_.init(0, true);
      ok = ok && readConfiguration() && msgHandler_->init();
      if (ok && start()) {
        state_ = 2;
        logger_.log(kThreadStarted, common::SeverityInformation, "");
      } else {
        logger_.log(kStartFailed, common::SeverityError, "");
      }
    }
  }
  msgHandler_->setExiting(false);
  return isInitialized();
}

bool PEXED_AdapterImpl::isInitialized() const { return state_ == 2; }

bool PEXED_AdapterImpl::waitForInitialized(int32_t ms) {
  return isInitialized() && waitOnInitialized(ms);
}

void PEXED_AdapterImpl::release() {
  Guard<Mutex> g(mutex_);
  if (refCount_.load() > 0) {
    package_->uninitialize();
    refCount_.fetch_sub(1);
  }
  cond_.lock();
  cond_.signal();
  cond_.unlock();
}

void PEXED_AdapterImpl::addConnection(PEXED_ConnectionImpl* c) {
  Guard<Mutex> g(mutex_);
  if (std::find(connections_.begin(), connections_.end(), c) == connections_.end())
    connections_.push_back(c);
}

void PEXED_AdapterImpl::dropConnection(PEXED_ConnectionImpl* c) {
  Guard<Mutex> g(mutex_);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
}

int PEXED_AdapterImpl::connectionCount() {
  Guard<Mutex> g(mutex_);
  return static_cast<int>(connections_.size());
}

void PEXED_AdapterImpl::cleanUpAdapterClosuresForConnection(PEXED_ConnectionImpl* c) {
  msgHandler_->processCleanUpAdapterClosuresForConnection(c);
}

// Called with the lock held.
void PEXED_AdapterImpl::wakeLocked() {
  if (!pipeEmpty_) return;
  // A full pipe (EAGAIN cannot happen: the write end blocks) or a closed one
  // is a broken invariant of this object.
  QMX_VERIFY_MSG(pipe_.write("0", 1) == 1, "Cannot write into the communication pipe");
  pipeEmpty_ = false;
  pipeWrites_.fetch_add(1, std::memory_order_relaxed);
}

void PEXED_AdapterImpl::put(SmartPtr<common::Message>& msg) {
  Guard<Mutex> g(mutex_);
  requests_.put(msg);
  QMX_VERIFY_MSG(requests_.getCount() >= 1, "request queue has negative size.");
  if (requests_.getCount() == 1) wakeLocked();
}

void PEXED_AdapterImpl::put(support::Queue<SmartPtr<common::Message>>& queue) {
  Guard<Mutex> g(mutex_);
  const uint32_t given = queue.getCount();
  const uint32_t before = requests_.getCount();
  while (!queue.empty()) requests_.put(queue.get());
  if (given > 0 && before == 0) wakeLocked();
}

void PEXED_AdapterImpl::notifyNewThreadCallout() {
  // Called with the lock held. A callout for "at once" requested from
  // another thread must not wait for the next pass's time-out.
  if (!isThreadContext()) wakeLocked();
}

bool PEXED_AdapterImpl::isExitingMainLoop() const {
  return isShutdownRequested() || exit_.load(std::memory_order_acquire);
}

bool PEXED_AdapterImpl::isThreadContext() const { return threadId() == currentThreadId(); }

void PEXED_AdapterImpl::processMessages() {
  for (;;) {
    batch_.clear();
    {
      Guard<Mutex> g(mutex_);
      uint32_t n = isExitingMainLoop() ? requests_.getCount()
                                       : static_cast<uint32_t>(requestQueueReadThreshold_);
      for (uint32_t i = 0; i < n && !requests_.empty(); ++i) batch_.push_back(requests_.get());
      if (requests_.empty() && !pipeEmpty_) {
        char byte;
        if (pipe_.read(&byte, 1) == 1) pipeEmpty_ = true;
      }
    }
    for (SmartPtr<common::Message>& m : batch_) {
      QMX_VERIFY(!m.isNull());
      msgHandler_->processMessage(m);
      m = SmartPtr<common::Message>();
    }
    batch_.clear();
    if (!isExitingMainLoop()) return;
    Guard<Mutex> g(mutex_);
    if (requests_.empty()) return;
  }
}

void PEXED_AdapterImpl::lingerChannel(int channel) {
  // Bounded: a server that never closes costs at most this many passes.
  lingering_.emplace_back(channel, 200);
}

int PEXED_AdapterImpl::computePollTimeout() {
  int timeoutMs = lingering_.empty() ? 1000 : 10;
  {
    Guard<Mutex> g(mutex_);
    for (PEXED_ConnectionImpl* c : connections_) {
      if (c->getChannelDescriptor() < 0 || !c->isUp()) continue;
      timeval tv = c->getDispatchInterval();
      int ms = static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
      if (ms < timeoutMs) timeoutMs = ms;
    }
  }
  // The next callout may be due before that.
  support::Time next = getNextExpireTime();
  if (next.seconds != 0 || next.milliseconds != 0) {
    support::Time now;
    now.setCurrentTime(0);
    int64_t dueIn = (next.seconds - now.seconds) * 1000 + (next.milliseconds - now.milliseconds);
    if (dueIn < 0) dueIn = 0;
    if (dueIn < timeoutMs) timeoutMs = static_cast<int>(dueIn);
  }
  return timeoutMs;
}

long PEXED_AdapterImpl::outstandingItemEvents() {
  const MarketDataItemEventImplMsg::Pool& pool = MarketDataItemEventImplMsg::pool();
  long out = static_cast<long>(pool.totalCount()) - pool.idleCount();
  return out < 0 ? 0 : out;
}

bool PEXED_AdapterImpl::holdBackReading() {
  if (maxOutstanding_ <= 0) return false;
  const long out = outstandingItemEvents();
  const bool paused = readingPaused_.load(std::memory_order_relaxed);
  if (!paused && out >= maxOutstanding_) {
    readingPaused_.store(true, std::memory_order_relaxed);
    char text[160];
    std::snprintf(text, sizeof text,
                  "%ld item events wait to be dispatched (maxOutstanding %ld): the PEXED adapter "
                  "stops reading its connections\n",
                  out, maxOutstanding_);
    logger_.log(kReadingPaused, common::SeverityWarning, text);
    return true;
  }
  // Resuming at three quarters keeps the adapter from flapping at the bound.
  const long lowMark = maxOutstanding_ - maxOutstanding_ / 4;
  if (paused && out < lowMark) {
    readingPaused_.store(false, std::memory_order_relaxed);
    char text[160];
    std::snprintf(text, sizeof text,
                  "%ld item events wait to be dispatched: the PEXED adapter reads its connections "
                  "again\n",
                  out);
    logger_.log(kReadingResumed, common::SeverityInformation, text);
    return false;
  }
  return paused;
}

void PEXED_AdapterImpl::processSelectOnConnections() {
  if (holdBackReading()) {
    // Nothing is read from the connections: only requests are served.
    pollfd p{pipe_.readFD(), POLLIN, 0};
    int r = ::poll(&p, 1, std::min(kPausedPollMs, computePollTimeout()));
    if (r < 0) QMX_VERIFY_MSG(errno != EINVAL, "EINVAL");
    if (r > 0 && (p.revents & POLLIN) != 0) processMessages();
    return;
  }
  passConnections_.clear();
  {
    Guard<Mutex> g(mutex_);
    passConnections_.assign(connections_.begin(), connections_.end());
  }
  pollFds_.clear();
  int timeoutMs = computePollTimeout();
  for (PEXED_ConnectionImpl* c : passConnections_) {
    int fd = c->getChannelDescriptor();
    if (fd < 0 || !c->isUp()) continue;
    pollFds_.push_back(pollfd{fd, POLLIN | POLLPRI, 0});
  }
  pollFds_.push_back(pollfd{pipe_.readFD(), POLLIN, 0});
  const bool anyConnection = pollFds_.size() > 1;
  int r = ::poll(pollFds_.data(), pollFds_.size(), timeoutMs);
  if (r < 0) {
    // EINTR: a signal; costs one pass without library dispatch.
    QMX_VERIFY_MSG(errno != EINVAL, "EINVAL");
    processMessages();
    return;
  }
  if (anyConnection || r == 0) {
    // Every connection with a descriptor is dispatched, up or not, ready or
    // not: the library also runs its keep-alives and recovery there.
    for (PEXED_ConnectionImpl* c : passConnections_) {
      if (c->getChannelDescriptor() < 0) continue;
      int fd = c->getChannelDescriptor();
      c->dispatch();
      for (const pollfd& p : pollFds_) {
        if (p.fd == fd && (p.revents & POLLPRI) != 0) {
          c->processPEXConnectionIOException();
          break;
        }
      }
    }
  }
  if (r > 0 && (pollFds_.back().revents & POLLIN) != 0) processMessages();
  for (size_t i = 0; i < lingering_.size();) {
    int result = PEXED_ConnectionImpl::pexInterface().pexDispatchEvent(lingering_[i].first, -1);
    // -2: the channel no longer exists.
    if (result == -2 || --lingering_[i].second <= 0) {
      lingering_.erase(lingering_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void PEXED_AdapterImpl::runThread() {
  setInitialized();
  while (!isExitingMainLoop()) {
    processThreadCallouts();
    processSelectOnConnections();
    msgHandler_->mainLoopIteration();
  }
  msgHandler_->setExiting(true);
  for (;;) {
    processThreadCallouts();
    processMessages();
    msgHandler_->cleanup();
    if (connectionCount() == 0 || abandon_.load()) break;
    support::Thread::Sleep(static_cast<uint32_t>(mainLoopTimerInterval_));
  }
  msgHandler_->cleanup();
}

void PEXED_AdapterImpl::privateThreadStop() {
  {
    Guard<Mutex> g(mutex_);
    support::Thread::privateThreadStop();
  }
  cond_.lock();
  cond_.signal();
  cond_.unlock();
}

void PEXED_AdapterImpl::atexitStopThread() {
  abandon_.store(true);
  if (isThreadContext()) {
    exit_.store(true, std::memory_order_release);
    return;
  }
  shutdownRequest();
  {
    Guard<Mutex> g(mutex_);
    if (pipe_.writeFD() >= 0) wakeLocked();
  }
  join();
}

void PEXED_AdapterImpl::atexitCleanup() {
  atexitStopThread();
  pipe_.close();
  msgHandler_->cleanup();
  {
    Guard<Mutex> g(mutex_);
    for (PEXED_ConnectionImpl* c : connections_) c->atexitForgetAdapter();
    connections_.clear();
    requests_.clear();
  }
  // The pending callouts are discarded with the callout server.
  delete this;
}

void PEXED_AdapterImpl::prepareForShutdown() {
  shutdownRequest();
  cond_.lock();
  cond_.wait(0, 100);
  cond_.unlock();
  for (;;) {
    {
      Guard<Mutex> g(mutex_);
      state_ = 3;
      if (refCount_.load() <= 0 && !isStarted()) break;
    }
    cond_.lock();
    cond_.wait(0, 100);
    cond_.unlock();
  }
  join();
  pipe_.close();
  QMX_VERIFY_MSG(!msgHandler_->active(), "msgHandler is still active");
  QMX_VERIFY_MSG(connections_.empty(), "_connections list is not empty");
  QMX_VERIFY_MSG(pendingCount() == 0, "_callbacks list is not empty");
  QMX_VERIFY_MSG(requests_.empty(), "_requestQueue is not empty");
  delete this;
}

}  // namespace sessionLayer
}  // namespace qmx
