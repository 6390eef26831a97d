#include "connections/Adapter/AdapterSkeleton.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "common/Exception/Exception.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/Adapter/AdapterConnection.h"
#include "connections/Adapter/AdapterMsgHandler.h"
#include "connections/Connection.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Component/Component.h"
#include "foundation/Support/OS/DescriptorShortage.h"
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

// Holds a lock, when there is one, for its scope.
class OptionalGuard {
 public:
  explicit OptionalGuard(Mutex* m) : m_(m) {
    if (m_ != nullptr) m_->lock();
  }
  ~OptionalGuard() {
    if (m_ != nullptr) m_->unlock();
  }
  OptionalGuard(const OptionalGuard&) = delete;
  OptionalGuard& operator=(const OptionalGuard&) = delete;

 private:
  Mutex* m_;
};

// The families of the process, torn down at library unload in the reverse
// order of their first adapters.
std::vector<AdapterFamily*>& armedFamilies() {
  static auto* list = new std::vector<AdapterFamily*>;
  return *list;
}
Mutex& armedLock() {
  static Mutex* m = new Mutex;
  return *m;
}

// Made with the first adapter of the process, after the configuration
// databases and loggers the adapters use, so that it runs before they go.
struct UnloadCleanup {
  ~UnloadCleanup() {
    std::vector<AdapterFamily*> families;
    {
      Guard<Mutex> g(armedLock());
      families = armedFamilies();
    }
    for (auto it = families.rbegin(); it != families.rend(); ++it) (*it)->unloadCleanup();
  }
};

void armUnloadCleanup(AdapterFamily& family) {
  static UnloadCleanup cleanup;
  Guard<Mutex> g(armedLock());
  std::vector<AdapterFamily*>& list = armedFamilies();
  if (std::find(list.begin(), list.end(), &family) == list.end()) list.push_back(&family);
}

// A pool key in its lower-case form first, then with a capital first letter.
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
// Family

AdapterFamily::AdapterFamily(const char* componentName) : componentName_(componentName) {}

int AdapterFamily::count() {
  Guard<Mutex> g(classLock_);
  return static_cast<int>(adapters_.size());
}

void AdapterFamily::askEveryThreadToStop() {
  // Every thread is asked before the first is waited for: they drain side by
  // side, so a type with an adapter per connection stops in about the time
  // of one adapter, not of one adapter per connection.
  for (AdapterSkeleton* a : adapters_) a->shutdownRequest();
}

int AdapterFamily::shutdownThreads() {
  Guard<Mutex> g(classLock_);
  askEveryThreadToStop();
  for (AdapterSkeleton* a : adapters_) a->join();
  return static_cast<int>(adapters_.size());
}

void AdapterFamily::packageShutdown() {
  Guard<Mutex> g(classLock_);
  askEveryThreadToStop();
  // Disposal removes the adapter from the list.
  while (!adapters_.empty()) {
    if (atExit_.load()) {
      // Connections still alive hold references nobody will give back.
      adapters_.front()->atexitCleanup();
    } else {
      adapters_.front()->prepareForShutdown();
    }
  }
}

void AdapterFamily::stopThreadsAtExit() {
  atExit_.store(true);
  Guard<Mutex> g(classLock_);
  askEveryThreadToStop();
  for (AdapterSkeleton* a : adapters_) a->atexitStopThread();
}

void AdapterFamily::unloadCleanup() {
  {
    Guard<Mutex> g(classLock_);
    if (adapters_.empty()) return;
  }
  // The context's shut-down runs with the adapter threads still serving;
  // the package's shut-down then tears the adapters down without waiting.
  atExit_.store(true);
  ContextInt::atexitUninitialize();
  Guard<Mutex> g(classLock_);
  askEveryThreadToStop();
  while (!adapters_.empty()) adapters_.front()->atexitCleanup();
}

// ---------------------------------------------------------------------------
// Package

void AdapterTypePackage::initItemEventPool(const Resources& resources) {
  support::DynamicMessagePoolConfig pool;
  long extraSpace = -1;
  long resizeThreshold = -1;
  // A pool entry that is not a tree is a configuration fault: the
  // defaults stay.
  QMX_String path(common::Context::getDefaultNamespace());
  path.append("\\Control\\MessagePools\\MarketDataItemEventPool");
  const config::ConfigNode* node = resources.database->getConfigTree()->getNode(path);
  if (node != nullptr && node->getType() == config::treeNode) {
    const auto& tree = *static_cast<const config::ConfigTree*>(node);
    pool.initialSize = poolKey(tree, "initialSize", -1);
    pool.increment = poolKey(tree, "increment", -1);
    extraSpace = poolKey(tree, "extraSpace", -1);
    resizeThreshold = poolKey(tree, "resizeThreshold", -1);
    pool.minAvailable = poolKey(tree, "minAvailableMsg", 10000);
    pool.maxAvailable = poolKey(tree, "maxAvailableMsg", 20000);
    pool.availableFactor = poolKey(tree, "msgAvailableFactor", 2);
  }
  MarketDataItemEventImplMsg::initMsgPool(pool, extraSpace, resizeThreshold);
}

AdapterTypePackage::AdapterTypePackage(const QMX_String& name, const Slot& slot,
                                       AdapterFamily& family, const Resources& resources)
    : version_("6.4"), name_(name), slot_(slot), family_(family), resources_(resources) {}

AdapterTypePackage::~AdapterTypePackage() = default;

bool AdapterTypePackage::uninitialize() {
  Guard<Mutex> lock(slot_.mutex);
  --refCount_;
  return refCount_ <= 0;
}

int AdapterTypePackage::getRefCount() {
  Guard<Mutex> lock(slot_.mutex);
  return refCount_;
}

bool AdapterTypePackage::shutdown() {
  // The adapters' releases, which arrive during this wait, take the slot
  // mutex in uninitialize().
  family_.packageShutdown();
  Guard<Mutex> lock(slot_.mutex);
  resources_.release();
  return true;
}

bool AdapterTypePackage::shutdownThreads() { return family_.shutdownThreads() > 0; }

void AdapterTypePackage::destroy() {
  {
    Guard<Mutex> lock(slot_.mutex);
    clearPool();
    if (slot_.ptr == this) slot_.ptr = nullptr;
  }
  delete this;
}

void AdapterTypePackage::atexitDestroy() {
  if (slot_.ptr == this) slot_.ptr = nullptr;
  delete this;
}

// ---------------------------------------------------------------------------
// Adapter: acquisition

AdapterSkeleton* AdapterSkeleton::acquireIn(AdapterFamily& family, AdapterTypePackage* package,
                                            Create create, Choose choose, SetUp setUp,
                                            void* context) {
  // The caller took the package reference before the class lock: the
  // context's shut-down holds the package slot while it takes the class
  // lock.
  if (package == nullptr) return nullptr;
  Guard<Mutex> g(family.classLock_);
  AdapterSkeleton* adapter = nullptr;
  bool created = false;
  const config::ConfigTree* tree = nullptr;
  if (package->getConfigDatabase() != nullptr && (choose != nullptr || family.adapters_.empty()))
    tree = common::Component::getInstanceConfigTree(common::ComponentName(family.componentName_),
                                                    *package->getConfigDatabase(),
                                                    QMX_String("Adapters"));
  int pick = family.adapters_.empty() ? kNewAdapter : 0;
  if (choose != nullptr) pick = choose(family.adapters_, tree, context);
  if (pick == kRefuseAdapter || pick >= static_cast<int>(family.adapters_.size())) {
    package->uninitialize();
    return nullptr;
  }
  if (pick >= 0) {
    adapter = family.adapters_[static_cast<size_t>(pick)];
  } else {
    adapter = create(*package, tree);
    if (tree == nullptr)
      adapter->logger_.log(adapter->traits_.noConfigId, common::SeverityInformation, "");
    if (setUp != nullptr) setUp(*adapter, context);
    created = true;
  }
  if (!adapter->init() || !adapter->waitForInitialized(adapter->initTimeout_)) {
    package->uninitialize();
    if (created) {
      adapter->shutdownRequest();
      adapter->join();
      delete adapter;
    }
    return nullptr;
  }
  if (created) family.adapters_.push_back(adapter);
  adapter->refCount_.fetch_add(1);
  return adapter;
}

// ---------------------------------------------------------------------------
// Adapter: object

AdapterSkeleton::AdapterSkeleton(AdapterFamily& family, const Traits& traits,
                                 const config::ConfigTree* tree, logger::ComponentLogger& logger,
                                 AdapterTypePackage* package,
                                 std::unique_ptr<AdapterMsgHandler> handler)
    : support::Thread(family.componentName().c_str()),
      family_(family),
      traits_(traits),
      tree_(tree),
      logger_(logger),
      package_(package),
      msgHandler_(std::move(handler)) {
  armUnloadCleanup(family);
  passConnections_.reserve(16);
  pollFds_.reserve(16);
}

AdapterSkeleton::~AdapterSkeleton() {
  {
    Guard<Mutex> g(family_.classLock_);
    std::vector<AdapterSkeleton*>& list = family_.adapters_;
    auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end()) list.erase(it);
  }
  pipe_.close();
  msgHandler_.reset();
  requests_.clear();
}

void AdapterSkeleton::destroyHandler() { msgHandler_.reset(); }

int32_t AdapterSkeleton::readInitTimeout(const config::ConfigTree* tree) {
  if (tree == nullptr) return -1;
  int32_t v = tree->getChildAsLong(QMX_String("initTimeout"), -1);
  return (v != -1 && v < 100) ? 100 : v;
}

bool AdapterSkeleton::readConfiguration() {
  return readTypeConfiguration() && msgHandler_->readConfiguration();
}

bool AdapterSkeleton::init() {
  Guard<Mutex> g(mutex_);
  if (state_.load() == 1) {
    state_.store(3);
    // The handler is set up before the thread exists: afterwards only the
    // thread touches it.
    msgHandler_->setExiting(false);
    errno = 0;
    bool ok = !traits_.wakeOnPut || pipe_.create(9001);
    ok = ok && readConfiguration() && msgHandler_->init() && start();
    if (ok) {
      state_.store(2);
      logger_.log(traits_.threadStartedId, common::SeverityInformation, "");
    } else {
      // A start that ran out of descriptors says so, in the log and to the
      // caller of acquire(): the log itself may have no message file then
      // (its open failed the same way), and nothing else would name it.
      const int error = errno;
      std::string cause;
      if (support::isDescriptorShortage(error)) {
        cause = std::string(": ") + support::descriptorShortageText(error);
        Connection::noteAcquireFailure("its adapter could not start" + cause);
      }
      logger_.log(traits_.startFailedId, common::SeverityError, cause.c_str());
    }
  }
  return isInitialized();
}

bool AdapterSkeleton::waitForInitialized(int32_t ms) {
  return isInitialized() && waitOnInitialized(ms);
}

void AdapterSkeleton::release() {
  {
    Guard<Mutex> g(mutex_);
    if (refCount_.load() > 0) {
      if (package_ != nullptr) package_->uninitialize();
      refCount_.fetch_sub(1);
    }
  }
  stateSignal_.lock();
  stateSignal_.signal();
  stateSignal_.unlock();
}

void AdapterSkeleton::addConnection(AdapterConnection* c) {
  Guard<Mutex> g(mutex_);
  if (traits_.connectionsListedOnce &&
      std::find(connections_.begin(), connections_.end(), c) != connections_.end())
    return;
  connections_.push_back(c);
}

void AdapterSkeleton::dropConnection(AdapterConnection* c) {
  Guard<Mutex> g(mutex_);
  auto it = std::find(connections_.begin(), connections_.end(), c);
  if (it != connections_.end()) connections_.erase(it);
}

int AdapterSkeleton::connectionCount() {
  Guard<Mutex> g(mutex_);
  return static_cast<int>(connections_.size());
}

uint32_t AdapterSkeleton::queuedRequests() {
  Guard<Mutex> g(mutex_);
  return static_cast<uint32_t>(requests_.size());
}

// Called with the adapter lock held.
void AdapterSkeleton::wakeLocked() {
  if (!pipeEmpty_) return;
  // A full pipe (EAGAIN cannot happen: the write end blocks) or a closed one
  // is a broken invariant of this object.
  QMX_VERIFY_MSG(pipe_.write("0", 1) == 1, "Cannot write into the communication pipe");
  pipeEmpty_ = false;
  pipeWrites_.fetch_add(1, std::memory_order_relaxed);
}

void AdapterSkeleton::put(SmartPtr<common::Message>& msg) {
  Guard<Mutex> g(mutex_);
  requests_.push_back(msg);
  // One byte at most is pending: written when the queue goes from empty to
  // one message, read back when the thread has emptied it.
  if (!traits_.wakeOnPut)
    wakeWithoutPipeLocked();
  else if (requests_.size() == 1)
    wakeLocked();
}

void AdapterSkeleton::put(support::Queue<SmartPtr<common::Message>>& queue) {
  Guard<Mutex> g(mutex_);
  const uint32_t given = queue.getCount();
  const size_t before = requests_.size();
  while (!queue.empty()) requests_.push_back(queue.get());
  if (given == 0) return;
  if (!traits_.wakeOnPut)
    wakeWithoutPipeLocked();
  else if (before == 0)
    wakeLocked();
}

void AdapterSkeleton::notifyNewThreadCallout() {
  // Called with the lock held. Where put() wakes the thread, a callout for
  // "at once" requested from another thread does too.
  if (isThreadContext()) return;
  if (traits_.wakeOnPut)
    wakeLocked();
  else
    wakeWithoutPipeLocked();
}

bool AdapterSkeleton::isExitingMainLoop() const {
  return isShutdownRequested() || exit_.load(std::memory_order_acquire);
}

bool AdapterSkeleton::isThreadContext() const { return threadId() == currentThreadId(); }

// ---------------------------------------------------------------------------
// The thread

void AdapterSkeleton::handleRequest(SmartPtr<common::Message>& msg) {
  msgHandler_->processMessage(msg);
}

// Called with the adapter lock held, after requests were taken off.
void AdapterSkeleton::readWakeByteLocked() {
  if (traits_.wakeOnPut && requests_.empty() && !pipeEmpty_) {
    char byte;
    if (pipe_.read(&byte, 1) == 1) pipeEmpty_ = true;
  }
}

void AdapterSkeleton::serveBatch() {
  while (batchAt_ < batch_.size()) {
    // Taken out first: a request whose handling throws is not retried.
    SmartPtr<common::Message> m(std::move(batch_[batchAt_]));
    ++batchAt_;
    QMX_VERIFY(!m.isNull());
    handleRequest(m);
  }
}

bool AdapterSkeleton::takeRequestWithoutLibraryCall() {
  const common::Message* head;
  {
    Guard<Mutex> g(mutex_);
    if (requests_.empty()) return false;
    head = requests_.front().get();
  }
  // Only this thread takes requests off the queue: the head stays the head,
  // held by the queue, while the handler looks at it without the lock.
  if (head == nullptr || !msgHandler_->needsNoLibraryCall(*head)) return false;
  batch_.clear();
  batchAt_ = 0;
  Guard<Mutex> g(mutex_);
  batch_.push_back(std::move(requests_.front()));
  requests_.pop_front();
  readWakeByteLocked();
  return true;
}

void AdapterSkeleton::processMessages(bool all) {
  for (;;) {
    // A batch a failed turn left unfinished is finished first, in order.
    if (batchAt_ >= batch_.size()) {
      batch_.clear();
      batchAt_ = 0;
      Guard<Mutex> g(mutex_);
      size_t n = requests_.size();
      if (!all && n > static_cast<size_t>(batchSize_)) n = static_cast<size_t>(batchSize_);
      if (n == requests_.size()) {
        batch_.swap(requests_);
      } else {
        auto end = requests_.begin() + static_cast<std::ptrdiff_t>(n);
        batch_.insert(batch_.end(), std::make_move_iterator(requests_.begin()),
                      std::make_move_iterator(end));
        requests_.erase(requests_.begin(), end);
      }
      readWakeByteLocked();
    }
    serveBatch();
    if (!all) {
      // The batch keeps library dispatch between requests that call the
      // library. The requests after it that need no library call (a
      // session's close or shut-down of every connection, one request per
      // connection) are served with it, in order: a pass of dispatch for
      // each would make the session's teardown cost grow with the square of
      // its connections.
      while (takeRequestWithoutLibraryCall()) serveBatch();
      return;
    }
    Guard<Mutex> g(mutex_);
    if (requests_.empty()) return;
  }
}

void AdapterSkeleton::turnWork(bool requestsWait) {
  OptionalGuard turn(turnLock());
  processThreadCallouts();
  if (requestsWait || batchAt_ < batch_.size()) processMessages(false);
  msgHandler_->mainLoopIteration();
}

void AdapterSkeleton::runTurn() {
  // What one turn throws ends that turn only: the thread serves every
  // connection of its type.
  const char* what = nullptr;
  char text[200];
  try {
    turnWork(waitForWork());
    return;
  } catch (const common::Exception& e) {
    std::snprintf(text, sizeof text, "toolkit exception, error type %d", e.getErrorType());
    what = text;
  } catch (const std::exception& e) {
    std::snprintf(text, sizeof text, "%s", e.what());
    what = text;
  } catch (...) {
    what = "unknown exception";
  }
  char line[300];
  std::snprintf(line, sizeof line, "%s: a turn of the adapter thread failed (%s); it goes on\n",
                family_.componentName().c_str(), what);
  logger_.log(traits_.turnFailedId, common::SeverityError, line);
}

void AdapterSkeleton::runThread() {
  setInitialized();
  while (!isExitingMainLoop()) runTurn();
  drain();
}

void AdapterSkeleton::drain() {
  if (drained_) return;
  msgHandler_->setExiting(true);
  for (;;) {
    {
      // While exiting each pass takes the whole queue: a connection's going
      // waits behind the requests queued before it.
      OptionalGuard turn(turnLock());
      processThreadCallouts();
      processMessages(true);
      msgHandler_->cleanup();
    }
    if (connectionCount() == 0 || abandon_.load() || family_.atExit()) break;
    support::Thread::Sleep(static_cast<uint32_t>(drainPauseMs_));
  }
  // The last pass leaves nothing queued for disposal to trip over.
  OptionalGuard turn(turnLock());
  processThreadCallouts();
  processMessages(true);
  msgHandler_->cleanup();
  drained_ = true;
}

int AdapterSkeleton::pollTimeoutMs(int maxWaitMs) {
  int timeoutMs = maxWaitMs;
  {
    Guard<Mutex> g(mutex_);
    for (AdapterConnection* a : connections_) {
      PolledConnection* c = polled(a);
      if (c == nullptr || c->pollDescriptor() < 0 || !c->pollWanted()) continue;
      timeoutMs = std::min(timeoutMs, c->pollIntervalMs());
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

bool AdapterSkeleton::waitForRequests(int maxWaitMs) {
  if (!pipe_.isCreated()) {
    support::Thread::Sleep(static_cast<uint32_t>(maxWaitMs));
    return true;
  }
  pollfd p{pipe_.readFD(), POLLIN, 0};
  int r = ::poll(&p, 1, maxWaitMs);
  if (r < 0) QMX_VERIFY_MSG(errno != EINVAL, "EINVAL");
  return r > 0 && (p.revents & POLLIN) != 0;
}

bool AdapterSkeleton::serveConnections(int maxWaitMs) {
  passConnections_.clear();
  bool pipeQuiet = false;
  {
    Guard<Mutex> g(mutex_);
    passConnections_.assign(connections_.begin(), connections_.end());
    pipeQuiet = traits_.wakeOnPut && pipeEmpty_;
  }
  // A connection has messages left from the last pass and no request or
  // callout has written the pipe: a poll could only report what is known,
  // so the pass dispatches at once. Every kPassesWithoutPoll passes one polls
  // all the same, so urgent data waits a bounded number of messages.
  if (morePending_ && pipeQuiet && passesWithoutPoll_ < kPassesWithoutPoll) {
    ++passesWithoutPoll_;
    morePending_ = false;
    pollFds_.clear();
    for (AdapterConnection* a : passConnections_) {
      PolledConnection* c = polled(a);
      if (c == nullptr || c->pollDescriptor() < 0) continue;
      if (c->serve(kDispatchBudget)) morePending_ = true;
      pollFds_.push_back(pollfd{c->pollDescriptor(), POLLIN | POLLPRI, 0});
    }
    endPass();
    return false;
  }
  passesWithoutPoll_ = 0;
  // Messages left from the last pass are served without waiting.
  const int timeoutMs = morePending_ ? 0 : pollTimeoutMs(maxWaitMs);
  pollFds_.clear();
  for (AdapterConnection* a : passConnections_) {
    PolledConnection* c = polled(a);
    if (c == nullptr) continue;
    const int fd = c->pollDescriptor();
    if (fd < 0 || !c->pollWanted()) continue;
    pollFds_.push_back(pollfd{fd, POLLIN | POLLPRI, 0});
  }
  const bool anyConnection = !pollFds_.empty();
  if (pipe_.isCreated()) pollFds_.push_back(pollfd{pipe_.readFD(), POLLIN, 0});
  const int r = ::poll(pollFds_.data(), pollFds_.size(), timeoutMs);
  if (r < 0) {
    // EINTR: a signal; costs one pass without library dispatch.
    QMX_VERIFY_MSG(errno != EINVAL, "EINVAL");
    return true;
  }
  if (anyConnection || r == 0 || morePending_) {
    // Every connection with a descriptor is dispatched, up or not, ready or
    // not: its library also runs its keep-alives and recovery there. Each
    // gets one bounded turn per pass, so one that its server keeps busy
    // does not hold the others (nor their keep-alives) back.
    morePending_ = false;
    for (AdapterConnection* a : passConnections_) {
      PolledConnection* c = polled(a);
      if (c == nullptr) continue;
      const int fd = c->pollDescriptor();
      if (fd < 0) continue;
      if (c->serve(kDispatchBudget)) morePending_ = true;
      for (const pollfd& p : pollFds_) {
        if (p.fd == fd && (p.revents & POLLPRI) != 0) {
          c->serveException();
          break;
        }
      }
    }
  }
  const bool requestsWait = r > 0 && pipe_.isCreated() && (pollFds_.back().revents & POLLIN) != 0;
  if (pipe_.isCreated()) pollFds_.pop_back();
  endPass();
  return requestsWait;
}

void AdapterSkeleton::endPass() {
  if (passClients_.empty()) return;
  // Item events handed over in this pass wait in their sessions' queues,
  // which may hold them back to gather more. When nothing is left here and
  // no socket has more (a poll that does not wait), nothing more is coming
  // for now: the sessions are told so, and hand them on at once.
  bool idle = !morePending_;
  if (idle && !pollFds_.empty()) {
    for (pollfd& p : pollFds_) p.revents = 0;
    int ready;
    do {
      ready = ::poll(pollFds_.data(), pollFds_.size(), 0);
    } while (ready < 0 && errno == EINTR);
    idle = ready == 0;
  }
  if (idle) tellPassClientsIdle(passConnections_);
  passClients_.clear();
}

void AdapterSkeleton::tellPassClientsIdle(const std::vector<AdapterConnection*>& connections) {
  for (ConnectionClient* client : passClients_) {
    // A client unregistered meanwhile may be gone.
    for (AdapterConnection* a : connections) {
      if (a->hasConnectionClient(client)) {
        client->responsesIdle();
        break;
      }
    }
  }
}

void AdapterSkeleton::tellNotedClientsIdle() {
  if (passClients_.empty()) return;
  {
    Guard<Mutex> g(mutex_);
    idleConnections_.assign(connections_.begin(), connections_.end());
  }
  // Clients leave their connections on this thread (close and shut-down
  // requests are served here), so one found registered is still there.
  tellPassClientsIdle(idleConnections_);
  passClients_.clear();
  idleConnections_.clear();
}

void AdapterSkeleton::privateThreadStop() {
  {
    Guard<Mutex> g(mutex_);
    support::Thread::privateThreadStop();
  }
  stateSignal_.lock();
  stateSignal_.signal();
  stateSignal_.unlock();
}

// ---------------------------------------------------------------------------
// Shut-down

void AdapterSkeleton::prepareForShutdown() {
  shutdownRequest();
  for (;;) {
    {
      Guard<Mutex> g(mutex_);
      state_.store(3);
      if (refCount_.load() <= 0 && !isStarted()) break;
    }
    // Looked at again under the signal's mutex before the wait: release()
    // and the thread's end change what is waited for before they signal
    // under it, so a thread that ended (or a reference given back) just
    // before the wait costs no wait of 100 ms.
    stateSignal_.lock();
    if (refCount_.load() > 0 || isStarted()) stateSignal_.wait(0, 100);
    stateSignal_.unlock();
  }
  dispose();
}

void AdapterSkeleton::dispose() {
  // Closures still lent out are freed with the closure manager and pending
  // callouts are discarded with the callout server: neither can reach a
  // freed object. A connection still listed would.
  {
    Guard<Mutex> g(mutex_);
    QMX_VERIFY_MSG(connections_.empty(), "_connections list is not empty");
  }
  state_.store(3);
  if (isThreadContext()) {
    exit_.store(true, std::memory_order_release);
    stopWaiting();
    return;
  }
  shutdownRequest();
  join();
  pipe_.close();
  verifyDisposable();
  {
    Guard<Mutex> g(mutex_);
    if (!requests_.empty()) {
      // Requests put after the thread's final pass have nobody to serve
      // them.
      QMX_VERIFY_MSG(traits_.requestsDroppedId != 0, "_requestQueue is not empty");
      std::string n = std::to_string(requests_.size());
      logger_.log(traits_.requestsDroppedId, common::SeverityWarning, n.c_str());
      requests_.clear();
    }
  }
  if (traits_.deletedId != 0) logger_.log(traits_.deletedId, common::SeverityInformation, "");
  delete this;
}

void AdapterSkeleton::atexitStopThread() {
  abandon_.store(true);
  if (isThreadContext()) {
    exit_.store(true, std::memory_order_release);
    return;
  }
  shutdownRequest();
  wakeThroughPipe();
  join();
}

void AdapterSkeleton::wakeThroughPipe() {
  Guard<Mutex> g(mutex_);
  if (pipe_.writeFD() >= 0) wakeLocked();
}

void AdapterSkeleton::atexitCleanup() {
  atexitStopThread();
  pipe_.close();
  msgHandler_->cleanup();
  {
    Guard<Mutex> g(mutex_);
    forgetConnectionsAtExit();
    connections_.clear();
    requests_.clear();
  }
  // The pending callouts are discarded with the callout server.
  delete this;
}

}  // namespace sessionLayer
}  // namespace qmx
