/*
 * Runs the consumer's end of a wire connection: it finds or makes the connection for a session,
 * keeps its channel up and moves requests out and messages in. Requests enter through put() into a
 * queue with a pipe; the notifier's thread takes them out in passes and route() hands each to the
 * login handler or the watch list. Incoming messages go the other way, after a check on the
 * connection type. A lost or failed channel is reported to both handlers and tried again by a
 * timed callout. Life and sharing are settled under a class-wide lock and a reference count, while
 * a mutex of each connection guards its use of the session.
 */
#include "adapters/lynx/consumer/LYNX_Cons_Connection.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "adapters/lynx/consumer/LYNX_Cons_Adapter.h"
#include "common/Component/ComponentName.h"
#include "config/ConfigNode.h"
#include "config/ConfigPort.h"
#include "connections/ConnectionMsgs.h"
#include "connections/InfoLogStrConverter.h"
#include "connections/VEL/EventsAndMessages/BatchMsg.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/EventSourceHandler.h"
#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "session/VEL/VELRequestMsgs.h"

namespace qmx {
namespace sessionLayer {

using support::Guard;
using support::Mutex;
using support::SmartPtr;

const char* const LYNX_Cons_ConnectionImpl::kUpText = "Connection up";
const char* const LYNX_Cons_ConnectionImpl::kDownText = "Connection down";
const char* const LYNX_Cons_ConnectionImpl::kTunnelRefusedText =
    "SSL Tunneling not supported in this library";

namespace {

constexpr uint32_t kNoConfigurationId = 0xC0001777u;
constexpr uint32_t kWrongTypeId = 0xC0001778u;
constexpr uint32_t kInitFailedId = 0xC0001779u;
constexpr uint32_t kConnectFailedId = 0x40001790u;
constexpr uint32_t kChannelLostId = 0x4000177Fu;
constexpr uint32_t kStatusId = 0x40001792u;
constexpr uint32_t kCprovId = 0x80001795u;
constexpr uint32_t kDeprecatedId = 0xC0001796u;
constexpr uint32_t kUnexpectedRequestId = 0xC0001797u;
constexpr uint32_t kKeyRefusedId = 0xC0001798u;

// Guards connectionMap() and the reference counts that decide a deletion. Where a connection's
// sessionMutex_ is needed too, this lock is taken first and that one second; the other order could
// deadlock with factoryGone(), release() or acquireImpl(). The mutex is made on first use and not
// deleted, so it still works while other statics are being destroyed.
Mutex& classLock() {
  static auto* m = new Mutex;
  return *m;
}
// Every connection from its creation in acquireImpl() until its destructor, including those with
// no reference left that wait for their deletion. To be read and changed only under classLock().
std::vector<LYNX_Cons_ConnectionImpl*>& connectionMap() {
  static auto* v = new std::vector<LYNX_Cons_ConnectionImpl*>;
  return *v;
}

// Fits acquire() to the factory's function type. The request context is cast without a check, so
// for this connection type it must be null or point to a VELReqMsg; the identity is not used.
Connection* factoryAcquire(const QMX_String& name, const common::PrincipalIdentity*,
                           void* requestContext, const common::EventSourceFactory* factory,
                           Connection::VELPerfOptimizationEnum mode) {
  return LYNX_Cons_Connection::acquire(name, static_cast<VELReqMsg*>(requestContext), factory,
                                       mode);
}

void onFactoryGone(const common::EventSourceFactory* factory) {
  LYNX_Cons_Connection::factoryGone(factory);
}

// Brings v into lo..hi, both ends allowed: with 1000 and 60000, 200 gives 1000 and 70000 gives
// 60000.
long clampLong(long v, long lo, long hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// ---------------------------------------------------------------------------
// Acquisition

VEL_Cons_Connection* LYNX_Cons_Connection::acquire(const QMX_String& name, VELReqMsg* first,
                                                   const common::EventSourceFactory* factory,
                                                   Connection::VELPerfOptimizationEnum mode) {
  return LYNX_Cons_ConnectionImpl::acquireImpl(name, first, factory, mode);
}

void LYNX_Cons_Connection::registerWithConnectionFactory() {
  Connection::setAcquireFunction(Connection::LYNX, &factoryAcquire);
  Connection::setFactoryGoneFunction(Connection::LYNX, &onFactoryGone);
}

// Cuts the session off from each connection made for it. sessionMutex_ is held for the change, so
// a withSession() call in progress ends before the session's pointer is dropped, and later ones
// return false. The connection itself lives on until its holders release it, but is not shared
// again.
void LYNX_Cons_Connection::factoryGone(const common::EventSourceFactory* factory) {
  Guard<Mutex> g(classLock());
  for (LYNX_Cons_ConnectionImpl* c : connectionMap()) {
    std::lock_guard<std::mutex> s(c->sessionMutex_);
    if (c->sessionGone_ || c->getEventSourceFactory() != factory) continue;
    c->sessionGone_ = true;
    c->detached_ = true;
    c->forgetEventSourceFactory();
  }
}

// Gives a name and status text for each connection. The texts are copied while the class lock
// keeps the connections from being destroyed, so the result stays valid after it.
std::vector<std::pair<std::string, std::string>> LYNX_Cons_Connection::statusTexts() {
  std::vector<std::pair<std::string, std::string>> out;
  Guard<Mutex> g(classLock());
  for (LYNX_Cons_ConnectionImpl* c : connectionMap())
    out.emplace_back(c->getComponentName().getName().c_str(), c->statusText().c_str());
  return out;
}

int LYNX_Cons_Connection::connectionCount() {
  Guard<Mutex> g(classLock());
  return static_cast<int>(connectionMap().size());
}

// The pointer comes back without a reference, so it is good only while something else keeps that
// connection alive. An index past the end gives null.
LYNX_Cons_ConnectionImpl* LYNX_Cons_Connection::connectionAt(size_t n) {
  Guard<Mutex> g(classLock());
  return n < connectionMap().size() ? connectionMap()[n] : nullptr;
}

// Finds a connection to share or makes one, then starts it and queues the first request. Each
// successful call leaves the package initialised once more and the connection with one more
// reference; release() gives both back. The paths that fail after the package was had undo it
// themselves.
VEL_Cons_Connection* LYNX_Cons_ConnectionImpl::acquireImpl(
    const QMX_String& name, VELReqMsg* first, const common::EventSourceFactory* factory,
    VELPerfOptimizationEnum mode) {
  if (mode != common::EventSourceFactory::Latency && mode != common::EventSourceFactory::Throughput)
    return nullptr;
  LYNX_Cons_AdapterPackageClass* package = LYNX_Cons_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  logger::ComponentLogger& log = *package->getComponentLogger();
  common::ComponentName componentName(name);
  const config::ConfigTree* tree = nullptr;
  if (package->getConfigDatabase() != nullptr)
    tree = common::Component::getInstanceConfigTree(componentName, *package->getConfigDatabase(),
                                                    QMX_String("Connections"));
  if (tree == nullptr) {
    log.log(kNoConfigurationId, common::SeverityError, name.c_str());
    package->uninitialize();
    return nullptr;
  }
  // The type is compared without regard to case, so "lynx" is taken as well. Anything but the two
  // names is logged and refused before a connection exists.
  QMX_String typeText = tree->getChildAsString(QMX_String("connectionType"), QMX_String(""));
  ConnectionType type;
  if (strcasecmp(typeText.c_str(), "LYNX") == 0) {
    type = LYNX;
  } else if (strcasecmp(typeText.c_str(), "LYNX_CPROV") == 0) {
    type = LYNX_CPROV;
  } else {
    log.log(kWrongTypeId, common::SeverityError, name.c_str());
    package->uninitialize();
    return nullptr;
  }
  // Connections are matched by this shared name and not by the one asked for, so two names that
  // lead to the same shared name can end on one connection.
  common::ComponentName shared = common::Component::getSharedComponentName(componentName, *tree);
  // A session that goes away takes its pointer back from these connections.
  Connection::setFactoryGoneFunction(Connection::LYNX, &onFactoryGone);
  LYNX_Cons_ConnectionImpl* chosen = nullptr;
  {
    Guard<Mutex> g(classLock());
    for (LYNX_Cons_ConnectionImpl* c : connectionMap()) {
      {
        // One whose session went is never shared, even with a new session
        // that happens to have the old one's address.
        std::lock_guard<std::mutex> s(c->sessionMutex_);
        if (c->sessionGone_) continue;
      }
      // To be shared, a connection must have the same shared name and the same session, and its
      // acceptUser() must agree to the request. Without a first request there is no user to
      // compare and the first two are enough.
      if (c->getComponentName() == shared && c->getEventSourceFactory() == factory &&
          (first == nullptr || c->acceptUser(first))) {
        chosen = c;
        // The last holder may have left while the deletion was still waiting on the adapter's
        // thread. Clearing the mark lets withSession() reach the session again.
        std::lock_guard<std::mutex> s(c->sessionMutex_);
        c->detached_ = false;
        break;
      }
    }
    if (chosen == nullptr) {
      chosen = new LYNX_Cons_ConnectionImpl(shared, tree, log, first, type, factory, mode);
      chosen->package_ = package;
      connectionMap().push_back(chosen);
    }
    // Counted before the class lock is let go: a waiting DisposeCallout looks at the count under
    // the same lock and would otherwise delete the connection just chosen.
    chosen->incrementReference();
  }
  // Called without the class lock. Two threads that share a new connection may both get here;
  // init() lets the first do the work under lock_ and the second only reads the outcome.
  if (!chosen->init()) {
    package->uninitialize();
    bool gone;
    {
      Guard<Mutex> g(classLock());
      gone = chosen->decrementReference() <= 0;
    }
    if (gone) chosen->dispose();
    return nullptr;
  }
  // Queued only after init() succeeded, because put() drops what comes to a connection that is not
  // initialised.
  if (first != nullptr) {
    SmartPtr<common::Message> m(first);
    chosen->put(m);
  }
  return chosen;
}

LYNX_Cons_ConnectionImpl::LYNX_Cons_ConnectionImpl(const common::ComponentName& name,
                                                   const config::ConfigTree* tree,
                                                   logger::ComponentLogger& logger,
                                                   VELReqMsg* first, ConnectionType type,
                                                   const common::EventSourceFactory* factory,
                                                   VELPerfOptimizationEnum mode)
    : VEL_Cons_Connection(name, tree, type, factory, mode),
      LYNX_WRAPChannelConnection(name, LYNX_WRAP_CONSUMER, logger),
      pkgLogger_(logger),
      login_(this, first, logger),
      watchList_(this, logger),
      queueHandler_(*this) {
  setVersion(14, 0);
}

LYNX_Cons_ConnectionImpl::~LYNX_Cons_ConnectionImpl() {
  // Leaves state 2 first, so that the disconnect() below skips the login handler and
  // setupConnection() makes no new channel.
  state_ = 1;
  {
    // Taken out of the map before anything is torn down, so no acquire or status query finds a
    // half-destroyed connection. Callers of delete must not hold a Guard that outlives this
    // object, which is why they let go of the class lock first.
    Guard<Mutex> g(classLock());
    auto& map = connectionMap();
    map.erase(std::remove(map.begin(), map.end(), this), map.end());
  }
  // The adapter is null when init() failed before it had one; then there is no pipe client,
  // channel or callout to undo.
  if (adapter_ != nullptr) {
    Guard<Mutex> g(lock_);
    KVTEventNotifier* n = adapter_->getNotifier();
    // The notifier lets go of the descriptor before it is closed. The other way round it would
    // wait on a closed descriptor, or on one the system had already given to something else.
    if (pipeRegistered_ && n != nullptr) n->dropReadClient(requests_.readFd());
    pipeRegistered_ = false;
    requests_.close();
    // The streams end silently. The login handler goes with the connection,
    // so it is not told: a session in latency mode releases its connections
    // under its own lock, and the handler's lock is taken before the
    // session's everywhere else.
    disconnect(false);
    if (hasChannel()) doDisconnect(false);
    // Timer and callouts both hold this object and would run setupConnection() on it later, so
    // they go before the adapter is released and forgotten.
    reconnectTimer_.reset();
    adapter_->dropThreadCalloutRequests(*this);
    adapter_->dropConsConnection(this);
    adapter_->release();
    adapter_ = nullptr;
  }
  package_ = nullptr;
  requests_.clear();
  watchList_.cleanup();
}

// ---------------------------------------------------------------------------
// Configuration and life

bool LYNX_Cons_ConnectionImpl::readConfiguration() {
  setCapabilities(VELMsgConnCapability);
  const config::ConfigTree* tree = Connection::getConfigTree();
  if (tree == nullptr) return false;
  // Reads a whole number under a key, or the default when the key is absent. The tree works in 32
  // bits, the callers in long.
  auto num = [&](const char* key, long def) {
    return static_cast<long>(tree->getChildAsLong(QMX_String(key), static_cast<int32_t>(def)));
  };
  connectRetryInterval_ = clampLong(num("connectRetryInterval", 15000), 1000, 60000);
  std::unique_ptr<const common::QMX_Vector<QMX_String>> services(
      tree->getChildAsStringList("ServiceList", "", ","));
  if (services != nullptr) serviceList_.reset(new common::QMX_Vector<QMX_String>(*services));
  // The most requests one pass takes from the queue. At least 1, or processRequestMessages() would
  // never take any.
  readThreshold_ = clampLong(num("requestQueueReadThreshold", 1), 1, 1000);
  watchListTableSize_ = clampLong(num("watchListTableSize", 10000), 100, 900000);
  requestTimeout_ = num("requestTimeout", 45000);
  // 0 becomes -1, and -1 itself is kept. Every other value below 5000 is raised to it: 3000 gives
  // 5000, and so does -7, while 45000 stays.
  if (requestTimeout_ == 0) {
    requestTimeout_ = -1;
  } else if (requestTimeout_ != -1 && requestTimeout_ < 5000) {
    requestTimeout_ = 5000;
  }
  simpleWatchList_ = tree->getChildAsBool(QMX_String("simpleWatchList"), false);
  if (tree->getNode(QMX_String("replyThrottle")) != nullptr) {
    log().log(kDeprecatedId, common::SeverityError, connName().c_str(),
              "replyThrottle configuration parameter is deprecated.\n\tPlease use throttle queue "
              "functionality.");
  }
  // Emptied first, then filled with the entries that have text; an empty one would otherwise count
  // as a server and cost a connection attempt.
  serverList_.clear();
  std::unique_ptr<const common::QMX_Vector<QMX_String>> servers(
      tree->getChildAsStringList("serverList", "", ", "));
  if (servers != nullptr) {
    for (unsigned i = 0; i < servers->size(); ++i) {
      std::string s = (*servers)[i].c_str();
      if (!s.empty()) serverList_.push_back(s);
    }
  }
  lynxPortKey_ = config::readPortText(*tree, "lynxPort", QMX_String("14002"));
  // A port is a number from 1 to 65535 or a service name: a number out of
  // range, or digits with more behind them, would be cut on the way to the
  // socket or read only in part.
  auto refused = [&](const char* key, const std::string& why) {
    // The reason goes both to the log and to the connection, and the false returned here makes
    // readConfiguration() fail, which ends init() before an adapter is acquired.
    log().log(kKeyRefusedId, common::SeverityError, connName().c_str(), key, why.c_str());
    Connection::noteRefusedKey(key, why.c_str());
    return false;
  };
  // Gives an empty string for a usable port, else the quoted text followed by what is wrong with
  // it.
  auto fault = [](const std::string& port) {
    const std::string why = config::portTextFault(port, true);
    return why.empty() ? why : "\"" + port + "\" is " + why;
  };
  std::string why = fault(lynxPortKey_.c_str());
  if (!why.empty()) return refused("lynxPort", why);
  for (const std::string& entry : serverList_) {
    // The same test as in getLynxPort(): an entry without a port of its own, such as "hostA" or
    // "hostA:", uses "lynxPort", which has been checked above.
    const size_t colon = entry.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) continue;
    why = fault(entry.substr(colon + 1));
    if (!why.empty()) return refused("serverList", "the port in \"" + entry + "\": " + why);
  }
  const QMX_String proxyPort = config::readPortText(*tree, "lynxProxyPort", QMX_String(""));
  // No proxy port is allowed and is not checked.
  why = proxyPort.empty() ? std::string() : fault(proxyPort.c_str());
  if (!why.empty()) return refused("lynxProxyPort", why);
  setRequestAttribInfoInUpdates(
      tree->getChildAsBool(QMX_String("requestAttribInfoInUpdates"), false));
  return true;
}

// Starts the connection once. State 1 means not started, 3 means starting and 2 running; a start
// that fails leaves it at 3, and a later call then does no work and only returns isInitialized().
bool LYNX_Cons_ConnectionImpl::init() {
  Guard<Mutex> g(lock_);
  if (state_.load() != 1) return isInitialized();
  state_ = 3;
  LYNX_Cons_Adapter* adapter = nullptr;
  // The adapter is asked for only when the configuration was read, so a refused key does not start
  // an adapter thread.
  if (!readConfiguration() || (adapter = LYNX_Cons_Adapter::acquire(
                                   static_cast<int>(getConnectionType()), getEventSourceFactory(),
                                   getPerfOptimizationMode())) == nullptr) {
    log().log(kInitFailedId, common::SeverityError, connName().c_str());
    return false;
  }
  if (adapter->getNotifier() == nullptr) {
    // A session in latency mode without a notifier to run on.
    adapter->release();
    log().log(kInitFailedId, common::SeverityError, connName().c_str());
    return false;
  }
  // Stored before the pipe is opened: should that fail, the destructor finds the adapter here and
  // releases it.
  adapter_ = adapter;
  setNotifier(adapter->getNotifier());
  if (!requests_.open()) {
    log().log(kInitFailedId, common::SeverityError, connName().c_str());
    return false;
  }
  // Must come before the first connect, since setupConnection() returns at once in any other
  // state.
  state_ = 2;
  adapter->addConsConnection(this);
  // In latency mode the pipe is registered and the first connect made right here, on the caller's
  // thread. Otherwise both are left to the adapter's thread through a callout, so init() returns
  // before a connect was tried.
  if (isLatencyMode()) {
    if (!reconnectTimer_)
      reconnectTimer_.reset(new LYNX_Cons_ConnectionReconnectTimer(adapter->getNotifier(), *this));
    initializeConnection();
  } else {
    post(InitializeCallout, 0);
  }
  return isInitialized();
}

// Gives back one acquire: first the package, then the reference. The last one leads to the
// deletion, which may happen later on another thread, so the caller must not touch the connection
// afterwards.
void LYNX_Cons_ConnectionImpl::release() {
  if (package_ != nullptr) package_->uninitialize();
  bool gone;
  {
    Guard<Mutex> g(classLock());
    // Deleted on the adapter's thread; an acquire before then takes it
    // back into use.
    gone = decrementReference() <= 0;
    if (gone) {
      // The session's last holder left: from now on the adapter's thread
      // leaves the session alone, which may be freed before this is.
      std::lock_guard<std::mutex> s(sessionMutex_);
      detached_ = true;
    }
  }
  // Outside the class lock, because in latency mode this deletes the object at once and the
  // destructor takes that lock itself.
  if (gone) dispose();
}

// The only way the connection's thread should reach the session. The mutex is held for the whole
// of `use`, so factoryGone() and the last release() wait until it is done and the session cannot
// go in between. `use` must not call withSession(), hasSession() or getSessionVersion(): a
// std::mutex cannot be taken twice by one thread.
bool LYNX_Cons_ConnectionImpl::withSession(
    const std::function<void(common::EventSourceFactory&)>& use) {
  std::lock_guard<std::mutex> g(sessionMutex_);
  auto* session = const_cast<common::EventSourceFactory*>(getEventSourceFactory());
  if (detached_ || session == nullptr) return false;
  use(*session);
  return true;
}

// On false the two outputs are left as they were.
bool LYNX_Cons_ConnectionImpl::getSessionVersion(unsigned char& major, unsigned char& minor) {
  return withSession([&](common::EventSourceFactory& session) {
    major = session.getVersionToBeUsed().first;
    minor = session.getVersionToBeUsed().second;
  });
}

// True only for the moment of the call; the session may be gone right after. Work on the session
// belongs inside withSession().
bool LYNX_Cons_ConnectionImpl::hasSession() {
  return withSession([](common::EventSourceFactory&) {});
}

void LYNX_Cons_ConnectionImpl::dispose() {
  // A connection without an adapter has nothing running on another thread, and one in latency mode
  // has no callouts on the adapter's, so both are deleted here. The others may be in use on the
  // adapter's thread at this moment and are deleted there.
  if (adapter_ != nullptr && !isLatencyMode()) {
    // Due at once, so an adapter already draining for its shut-down still
    // runs it (a later one would be left behind with the adapter's
    // reference held).
    adapter_->addThreadCalloutRequest(
        *this, reinterpret_cast<void*>(static_cast<intptr_t>(DisposeCallout)), 0, false, true);
    return;
  }
  delete this;
}

// Asks for later work on the connection's own thread. Without an adapter nothing is scheduled; in
// latency mode only ConnectCallout does anything, through the timer, and the adapter's callout
// queue is left unused.
void LYNX_Cons_ConnectionImpl::post(CalloutKind kind, int delayMs) {
  if (adapter_ == nullptr) return;
  if (isLatencyMode()) {
    // Only retries are timed; they run on the session's notifier.
    if (kind == ConnectCallout && reconnectTimer_) reconnectTimer_->schedule(delayMs);
    return;
  }
  adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(static_cast<intptr_t>(kind)),
                                    delayMs, false, false);
}

// The closure is not a pointer to anything: it carries the CalloutKind value that post() or
// dispose() cast into it.
void LYNX_Cons_ConnectionImpl::processCallout(void* closure) {
  switch (static_cast<CalloutKind>(reinterpret_cast<intptr_t>(closure))) {
    case DisposeCallout: {
      bool gone;
      {
        Guard<Mutex> g(classLock());
        // The count is read again because an acquire may have taken the connection back since
        // dispose() was posted. The guard's block ends before the delete, whose destructor needs
        // the same lock.
        gone = referenceCount() <= 0;
      }
      if (gone) delete this;
      return;
    }
    case ConnectCallout:
      setupConnection();
      return;
    case InitializeCallout:
      initializeConnection();
      return;
  }
}

void LYNX_Cons_ConnectionImpl::initializeConnection() {
  {
    Guard<Mutex> g(lock_);
    // The flag keeps the descriptor from being added twice and tells the destructor whether there
    // is a client to drop.
    if (!pipeRegistered_ && requests_.isOpen()) {
      adapter_->getNotifier()->addReadClient(queueHandler_, requests_.readFd());
      pipeRegistered_ = true;
    }
  }
  setupConnection();
}

LYNX_Cons_ConnectionReconnectTimer::~LYNX_Cons_ConnectionReconnectTimer() {
  Guard<Mutex> g(mutex_);
  if (isActive()) deactivate();
}

// Replaces a retry that is still waiting: after schedule(15000) and then schedule(10), only the
// one 10 ms later fires.
void LYNX_Cons_ConnectionReconnectTimer::schedule(long delayMs) {
  Guard<Mutex> g(mutex_);
  if (isActive()) deactivate();
  setIntervalMs(static_cast<int32_t>(delayMs));
  activate();
}

void LYNX_Cons_ConnectionReconnectTimer::processTimerEvent() {
  Guard<Mutex> g(mutex_);
  // One shot: the next failure arms it again.
  if (isActive()) deactivate();
  // A failed connect comes back into schedule() on this same thread through scheduleRetry() and
  // post(), while mutex_ is still held here. The timer is stopped before the call, so that what
  // schedule() arms is not undone afterwards.
  c_.setupConnection();
}

KVTEventNotifier* LYNX_Cons_ConnectionImpl::getNotifier() const {
  return adapter_ != nullptr ? adapter_->getNotifier() : nullptr;
}

VELItemEventImplMsg* LYNX_Cons_ConnectionImpl::getMessage() {
  return adapter_ != nullptr ? adapter_->getVELItemEventImplMsg() : nullptr;
}

// ---------------------------------------------------------------------------
// Requests

void LYNX_Cons_ConnectionImpl::put(SmartPtr<common::Message>& msg) {
  // A request for a connection that is not initialised is dropped without an answer.
  if (!isInitialized()) return;
  requests_.put(msg);
}

void LYNX_Cons_ConnectionRequestQueueHandler::processIORead(int) { c_.processRequestMessages(); }

// Takes requests from the queue and routes them, on the thread that runs the notifier. With a
// threshold of 1 and three requests waiting, one call routes one and leaves two for later calls.
void LYNX_Cons_ConnectionImpl::processRequestMessages() {
  for (;;) {
    ++passes_;
    // While the adapter leaves its main loop the whole queue goes in one
    // pass; otherwise at most the read threshold, so the channels of every
    // connection on the thread get their turns between passes.
    const bool leaving = adapter_ != nullptr && adapter_->isExitingMainLoop();
    const size_t n = leaving ? static_cast<size_t>(-1) : static_cast<size_t>(readThreshold_);
    // pass_ is a member so that its memory is used again. It is cleared after routing as well,
    // which lets go of the messages now and not at the next request.
    pass_.clear();
    const size_t left = requests_.takePass(n, pass_);
    for (SmartPtr<common::Message>& m : pass_) route(m);
    pass_.clear();
    // When leaving, both counts must be zero: `left` is from the time of the take, and routing may
    // have queued more since.
    if (!leaving || (left == 0 && requests_.size() == 0)) return;
  }
}

// Sends one request to the handler for its type. Requests that need a login are dropped while no
// login subscriber exists; the message stays owned by the caller's pointer.
void LYNX_Cons_ConnectionImpl::route(SmartPtr<common::Message>& msg) {
  switch (msg->getMsgType()) {
    case ShutdownReqMsgEnum:
      return;
    case ClientShutdownReqMsgEnum: {
      auto* req = static_cast<ClientShutdownReqMsg*>(msg.get());
      auto* reply = new ClientShutdownReplyMsg;
      reply->setEventSourceHandlerPtr(req->getEventSourceHandlerPtr());
      reply->setConnectionPtr(this);
      // The reply goes to the requester's client. With no client nobody would take it over, so a
      // smart pointer frees it.
      if (ConnectionClient* client = req->getConnectionClientPtr()) {
        client->putResponse(reply);
      } else {
        SmartPtr<common::Message> drop(reply);
      }
      return;
    }
    case BatchMsgEnum: {
      std::vector<const BatchMsg*> path;
      processBatchMsg(*static_cast<BatchMsg*>(msg.get()), path);
      return;
    }
    case VELReqMsgEnum: {
      auto* req = static_cast<VELReqMsg*>(msg.get());
      // Login requests are offered to the login handler first. One that it does not take goes on
      // to the watch list like any other request.
      if (login_.isLoginDomain(req) && login_.processLoginRequest(req)) return;
      if (login_.subscriberCount() > 0) watchList_.processVELReqMsg(req, false);
      return;
    }
    case VELGenericMsgEnum:
      if (login_.subscriberCount() > 0)
        watchList_.processVELGenericMsg(static_cast<VELGenericMsg*>(msg.get()));
      return;
    case VELCloseReqMsgEnum: {
      auto* close = static_cast<VELCloseReqMsg*>(msg.get());
      // When the last login subscriber has gone, the items cannot stay open: the watch list is
      // emptied and, with the channel still up, told of the connection again so that it is ready
      // for a new login. loggedOut_ stays set until the next channel comes up.
      if (login_.processLogoutRequest(close)) {
        if (login_.subscriberCount() == 0) {
          watchList_.cleanup();
          if (isVersionKnown()) watchList_.processConnectionUp();
          loggedOut_ = true;
        }
      } else if (login_.subscriberCount() > 0) {
        watchList_.processVELCloseReqMsg(close);
      } else {
        watchList_.cleanup();
        if (isVersionKnown()) watchList_.processConnectionUp();
        loggedOut_ = true;
      }
      return;
    }
    case VELCloseAllReqMsgEnum:
      watchList_.processVELCloseAllReqMsg(static_cast<VELCloseAllReqMsg*>(msg.get()));
      return;
    case VELReissueAllReqMsgEnum:
      // Passed on only when the last login response that carried the setting gave 1; see
      // processLoginResponse().
      if (serverPauseResume_ == 1 && login_.subscriberCount() > 0)
        watchList_.processVELReissueAllReqMsg(static_cast<VELReissueAllReqMsg*>(msg.get()));
      return;
    default: {
      // A caller's mistake: logged and dropped, the connection goes on.
      char text[120];
      std::snprintf(text, sizeof text,
                    "LYNX_Cons_ConnectionImpl::processRequestMessages(): received unexpected "
                    "request message type (%d)",
                    static_cast<int>(msg->getMsgType()));
      log().log(kUnexpectedRequestId, common::SeverityError, connName().c_str(), text);
      return;
    }
  }
}

// Routes the messages of a batch in their order, going into batches it holds. `path` lists the
// batches being worked on, from the outermost to this one.
void LYNX_Cons_ConnectionImpl::processBatchMsg(BatchMsg& batch,
                                               std::vector<const BatchMsg*>& path) {
  // A batch that holds itself, at any depth, would never end: it is refused
  // where it comes round again.
  if (std::find(path.begin(), path.end(), &batch) != path.end()) {
    log().log(kUnexpectedRequestId, common::SeverityError, connName().c_str(),
              "Invalid message type for processBatchMsg: a batch that contains itself");
    return;
  }
  path.push_back(&batch);
  for (const SmartPtr<common::Message>& held : batch.messages()) {
    // route() wants a pointer it may change and the batch's are const, so it gets a copy. That
    // also keeps the message alive while it is routed.
    SmartPtr<common::Message> m(held);
    switch (m->getMsgType()) {
      case BatchMsgEnum:
        processBatchMsg(*static_cast<BatchMsg*>(m.get()), path);
        break;
      case VELReqMsgEnum:
      case VELGenericMsgEnum:
      case VELCloseReqMsgEnum:
      case VELCloseAllReqMsgEnum:
        route(m);
        break;
      // A VELReissueAllReqMsg ends here too: route() takes it on its own but not from inside a
      // batch.
      default: {
        // A caller's mistake: this request is logged and dropped, the rest
        // of the batch goes on.
        char text[80];
        std::snprintf(text, sizeof text, "Invalid message type for processBatchMsg (%d)",
                      static_cast<int>(m->getMsgType()));
        log().log(kUnexpectedRequestId, common::SeverityError, connName().c_str(), text);
        break;
      }
    }
  }
  // Only batches still open count as a loop. One that appears twice side by side in the same
  // parent is processed twice, since it left the path after the first time.
  path.pop_back();
}

bool LYNX_Cons_ConnectionImpl::putSync(void* msg, QMX_String& error) {
  return writeToLYNX(static_cast<XnlMsg*>(msg), &error);
}

// With `keep` false the message is released whether or not it was written, so the caller must not
// use it after a failure either.
bool LYNX_Cons_ConnectionImpl::sendMsg(XnlMsg* msg, bool keep, void*) {
  const bool ok = writeToLYNX(msg, nullptr);
  if (!keep) lynxReleaseCopiedMsg(msg);
  return ok;
}

// Finds an id that neither handler uses, starting one after the last. With 1 as the last and 2
// taken, it tries 8, then 14. 0 is skipped, and a step that lands in -5..0 is moved on to a
// positive id: -7 gives -1 and then 5, -6 gives 1.
int LYNX_Cons_ConnectionImpl::getNextStreamId() {
  int32_t id = lastStreamId_ + 1;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    lastStreamId_ = id;
    if (id != 0 && !login_.isStreamIdUsed(id) && !watchList_.isStreamIdUsed(id)) return id;
    if (id >= -5 && id <= 0) {
      id = 1;
    } else {
      id += 6;
      if (id >= -5 && id <= -1) id += 6;
      if (id == 0) id = 1;
    }
  }
  return lastStreamId_;
}

// ---------------------------------------------------------------------------
// Channel life

const QMX_String& LYNX_Cons_ConnectionImpl::getHostName() const {
  // The host of the current entry, "hostA" for "hostA:14003"; without a server list, the channel's
  // own setting. The reference is to a member that the next call overwrites, so a caller that
  // needs it longer must copy it.
  if (serverList_.empty()) return LYNX_WRAPChannelConnection::getHostName();
  const std::string& e = serverList_[serverIndex_ % serverList_.size()];
  size_t colon = e.find(':');
  currentHost_ =
      QMX_String(colon == std::string::npos || colon == 0 ? e.c_str() : e.substr(0, colon).c_str());
  return currentHost_;
}

const QMX_String& LYNX_Cons_ConnectionImpl::getLynxPort() const {
  // The port of the current entry, 14003 for "hostA:14003", or "lynxPort" when the entry names
  // none. The reference lasts until the next call, as with getHostName().
  if (serverList_.empty()) return LYNX_WRAPChannelConnection::getLynxPort();
  const std::string& e = serverList_[serverIndex_ % serverList_.size()];
  size_t colon = e.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == e.size()) {
    currentPort_ = lynxPortKey_;
  } else {
    currentPort_ = QMX_String(e.substr(colon + 1).c_str());
  }
  return currentPort_;
}

std::string LYNX_Cons_ConnectionImpl::lastAttempt() {
  std::lock_guard<std::mutex> g(statusMutex_);
  return lastAttempt_;
}

QMX_String LYNX_Cons_ConnectionImpl::statusText() {
  std::lock_guard<std::mutex> g(statusMutex_);
  return statusText_;
}

// Makes one connect attempt. It does nothing when the connection is not running or already has a
// channel, so a retry that fires late does no harm. A false start is reported as down and tried
// again.
void LYNX_Cons_ConnectionImpl::setupConnection() {
  if (adapter_ == nullptr || state_.load() != 2 || hasChannel()) return;
  ++attempts_;
  LynxError error{};
  const bool made =
      initializeChannel(adapter_->getNotifier(), Connection::getConfigTree(), nullptr, &error);
  // The channel's start reads the keys: host and port are known only now
  // (before it, the first attempt named neither).
  const std::string host = getHostName().c_str();
  const std::string port = getLynxPort().c_str();
  {
    std::lock_guard<std::mutex> g(statusMutex_);
    lastAttempt_ = host + ":" + port;
  }
  if (made) return;
  // This may move serverIndex_ to the next server, so the messages below use the host and port
  // copied above; asking again would name the wrong one.
  scheduleRetry();
  log().log(kConnectFailedId, common::SeverityInformation, connName().c_str(),
            std::to_string(connectRetryInterval_).c_str(), error.text);
  setVersionKnown(false);
  const LYNX_WRAPSettings& s = settings();
  std::string why;
  if (s.connectionType != 0) {
    // The tunnelled forms are refused before any socket is made: the server
    // is not to blame.
    why = std::string(kTunnelRefusedText) + " (tunnelingType \"" +
          (s.connectionType == 1 ? "Encrypted" : "HTTP") + "\")";
  } else {
    std::string through;
    if (!s.proxyPort.empty()) {
      through = std::string(" through the proxy ") +
                (s.proxyHostName.empty() ? "localhost" : s.proxyHostName.c_str()) + ":" +
                s.proxyPort.c_str();
    }
    why = "Make sure host is available. (" + host + "/" + port + through + " is NOT valid.)";
  }
  sendConnectionStatus(ConnectionStatus::Down, std::string(kDownText) + ", " + why);
}

// Goes through the server list quickly and rests once per round. With three servers and the
// default interval, failures at the first and second retry after 10 ms on the next one, and a
// failure at the third returns to the first after 15000 ms. With one server or no list, each retry
// waits the full interval.
void LYNX_Cons_ConnectionImpl::scheduleRetry() {
  long delay = connectRetryInterval_;
  if (!serverList_.empty()) {
    ++serverIndex_;
    if (serverIndex_ < serverList_.size()) {
      delay = 10;
    } else {
      serverIndex_ = 0;
    }
  }
  post(ConnectCallout, static_cast<int>(delay));
}

void LYNX_Cons_ConnectionImpl::processConnectionUp() {
  LynxChannel* ch = channel();
  // Without a channel 14.0 is assumed, the same version the constructor sets.
  const uint8_t major = ch != nullptr ? static_cast<uint8_t>(ch->majorVersion) : 14;
  const uint8_t minor = ch != nullptr ? static_cast<uint8_t>(ch->minorVersion) : 0;
  bool mismatch = false;
  char text[256];
  // A connection whose session is gone checks no version against it.
  withSession([&](common::EventSourceFactory& session) {
    const auto& v = session.getVersionToBeUsed();
    // The first connection to come up gives the session its version. Later ones are measured
    // against it, and a difference ends the connection only in multi-version mode 2.
    if (v.first == 0) {
      session.setVersionToBeUsed(major, minor);
    } else if (session.getMultiVersionMode() == 2 && (v.first != major || v.second != minor)) {
      std::snprintf(text, sizeof text,
                    "version mismatch on connection(hostname:%s, portnum:%s). Required match "
                    "version  is %d.%d, current channel version is %d.%d",
                    getHostName().c_str(), getLynxPort().c_str(), v.first, v.second, major, minor);
      mismatch = true;
    }
  });
  // Handled after withSession() has returned, so sessionMutex_ is free while the handlers are
  // told.
  if (mismatch) {
    disconnectDueVerMisMatch(text);
    // The channel is gone without a callback: the consumers learn of it
    // here and the server list goes on as after a lost channel.
    setVersionKnown(false);
    sendConnectionStatus(ConnectionStatus::Down, text);
    watchList_.processConnectionDown();
    login_.processConnectionDown();
    lastStreamId_ = 0;
    scheduleRetry();
    log().log(kChannelLostId, common::SeverityInformation, connName().c_str(),
              std::to_string(connectRetryInterval_).c_str());
    return;
  }
  // The version is set before the status goes out and the handlers start, so whatever they send on
  // this channel can use the channel's version and not that of the last one.
  setVersion(major, minor);
  setVersionKnown(true);
  sendConnectionStatus(ConnectionStatus::Up, kUpText);
  login_.processConnectionUp();
  watchList_.processConnectionUp();
  loggedOut_ = false;
}

// Brings the connection's state to down and tells the handlers; it does not close the channel,
// which the destructor does separately. Without `sendStatus` the recorded status and its text stay
// as they were.
void LYNX_Cons_ConnectionImpl::disconnect(bool sendStatus) {
  setVersionKnown(false);
  // A channel whose start failed says why (a proxy's refusal, a refused
  // connect); one lost later is only down.
  if (sendStatus) {
    const std::string& why = startFailure();
    sendConnectionStatus(ConnectionStatus::Down, why.empty() ? std::string(kDownText)
                                                             : std::string(kDownText) + ", " + why);
  }
  watchList_.processConnectionDown();
  // A connection being destroyed leaves its login handler alone (see the
  // destructor).
  if (state_.load() == 2) login_.processConnectionDown();
  // Stream ids belong to one channel, so the next channel starts again at 1.
  lastStreamId_ = 0;
}

void LYNX_Cons_ConnectionImpl::disconnectAndReconnect(bool sendStatus) {
  disconnect(sendStatus);
  // The retry is only for a running connection; one being destroyed must not leave a callout
  // behind.
  if (state_.load() != 2) return;
  scheduleRetry();
  log().log(kChannelLostId, common::SeverityInformation, connName().c_str(),
            std::to_string(connectRetryInterval_).c_str());
}

// Records the new state, logs it and then tells the login subscribers. They come last, so that one
// which asks back for the status finds the new one.
void LYNX_Cons_ConnectionImpl::sendConnectionStatus(int state, const std::string& text) {
  ConnectionStatus st;
  st.setState(static_cast<ConnectionStatus::State>(state));
  st.setStatusCode(ConnectionStatus::None);
  st.setStatusText(QMX_String(text.c_str()));
  setConnectionStatus(st);
  {
    // Flag and text change under one hold of the lock, because other threads read the text through
    // statusText().
    std::lock_guard<std::mutex> g(statusMutex_);
    upFlag_ = state == ConnectionStatus::Up;
    statusText_ = QMX_String(text.c_str());
  }
  setConnectionUp(state == ConnectionStatus::Up);
  std::string block = std::string("\n\n\tState:\t") +
                      InfoLogStrConverter::state2Str(st.getState()) + "\n\tStatusCode:\t" +
                      InfoLogStrConverter::statusCode2Str(st.getStatusCode()) +
                      "\n\tStatusText:\t" + text + "\nConnection capabilities: ";
  const long mask = getCapabilities();
  if (mask == 0) {
    block += "<none>\n";
  } else {
    block += "\n";
    // Goes through 14 single bits, 1 to 8192, and prints a line for each that is set: a mask of 5
    // gives the lines for 1 and 4.
    for (long bit = 1; bit <= 8192; bit <<= 1)
      if (mask & bit)
        block += std::string("\t") + InfoLogStrConverter::connectionCapability2Str(bit) + "\n";
  }
  block += "\n\n";
  log().log(kStatusId, common::SeverityInformation, connName().c_str(), block.c_str());
  login_.fanoutConnectionStatus();
}

// ---------------------------------------------------------------------------
// Incoming messages

void LYNX_Cons_ConnectionImpl::processLYNX_WRAPChannelConnectionIORead(XnlMsg& msg) {
  if (getConnectionType() == LYNX) {
    processLynxResponse(msg);
    return;
  }
  processCprovMsg(msg);
}

// A non-interactive provider publishes, so little should come back to it. A request is answered
// with a closed stream, a login response is processed as usual, and anything else is logged and
// dropped.
void LYNX_Cons_ConnectionImpl::processCprovMsg(XnlMsg& msg) {
  if (msg.msgBase.mClass == LYNX_MC_REQUEST) {
    static const char kText[] = "Received request message for non-interactive client publishing.";
    sendCloseStatusMsg(msg, kText);
    log().log(kCprovId, common::SeverityWarning, connName().c_str(), kText);
    return;
  }
  if (msg.msgBase.mType == XNL_MT_LOGIN) {
    processLynxResponse(msg);
    return;
  }
  log().log(kCprovId, common::SeverityWarning, connName().c_str(),
            "Received response message of wrong domain type for non-interactive client "
            "publishing.");
}

// Only prepares memory for messages not yet processed and changes nothing in them. ahead[0] is
// read whatever `count` says, so there must be at least one buffer.
void LYNX_Cons_ConnectionImpl::prefetchReadAhead(const XnlBuffer* ahead, size_t count) {
  watchList_.prefetchRouting(ahead, count);
  if (adapter_ != nullptr) adapter_->prefetchEvents(ahead[0].length);
}

void LYNX_Cons_ConnectionImpl::processLoginResponse(XnlMsg& msg) {
  if (login_.processResponse(&msg)) {
    uint32_t v = 0;
    // Overwritten only when the login handler gives a value; otherwise the earlier one stays in
    // force for route().
    if (login_.aggregatedPauseResume(v)) serverPauseResume_ = v;
  }
}

// Answers a request on its own stream and domain, with its key, so the other side can tell which
// request was closed. The message lives on the stack and is written before this returns.
void LYNX_Cons_ConnectionImpl::sendCloseStatusMsg(const XnlMsg& request, const char* text) {
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_STATUS;
  m.msgBase.mType = request.msgBase.mType;
  m.msgBase.streamId = request.msgBase.streamId;
  m.msgBase.xnlMajorVer = getMajorVersion();
  m.msgBase.xnlMinorVer = getMinorVersion();
  m.statusMsg.statusKey = request.requestMsg.requestKey;
  // The flags tell the encoder which optional parts are present; the key and state set here would
  // not be sent without them.
  m.statusMsg.statusFlags = LYNX_STATUS_HAS_KEY | LYNX_STATUS_HAS_STATE;
  m.statusMsg.state.streamState = LYNX_STREAM_CLOSED;
  m.statusMsg.state.dataState = LYNX_DATA_SUSPECT;
  m.statusMsg.state.code = LYNX_SC_USAGE_ERROR;
  // The buffer borrows the caller's text without its final zero byte, so the text must last until
  // the write returns. The cast only satisfies the buffer's type.
  m.statusMsg.state.text =
      XnlBuffer{static_cast<uint32_t>(std::strlen(text)), const_cast<char*>(text)};
  writeToLYNX(&m, nullptr);
}

}  // namespace sessionLayer
}  // namespace qmx
