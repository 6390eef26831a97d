/*
 * Turns a configured name into a listening server port, keeps the clients accepted on it and
 * carries the application's answers to them. acquireImpl finds or makes the connection and init
 * queues its first bind; bind attempts, delayed deletions and the usual disposal then run as
 * callouts on the adapter's thread, through post and processCallout. Answers pass through putSync,
 * which finds session and token by address before the session writes. Locks nest in one order: the
 * class lock, then mutex_, then a session's mutex; the schedule, status and factory mutexes may be
 * taken inside these.
 */
#include "adapters/lynx/provider/LYNX_Prov_Connection.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/LYNX_Prov_ChannelSession.h"
#include "common/Component/ComponentName.h"
#include "config/ConfigNode.h"
#include "config/ConfigPort.h"
#include "connections/ConnectionMsgs.h"
#include "connections/InfoLogStrConverter.h"
#include "connections/VEL/Connections/LYNXTokens.h"
#include "events/Event/EventSourceFactory.h"
#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "wire/Data/xnl.h"

namespace qmx {
namespace sessionLayer {

using support::Guard;
using support::Mutex;
using support::SmartPtr;

const char* const LYNX_Prov_ConnectionImpl::kUpText = "Connection up";
const char* const LYNX_Prov_ConnectionImpl::kDownText = "Connection down";

namespace {

// Ids of this connection's log lines. The leading hex digit agrees with the severity each is
// logged with below: C with error, 8 with warning, 4 with information, so a new id should keep to
// that pairing.
constexpr uint32_t kNoConfigurationId = 0xC0001B5Fu;
constexpr uint32_t kWrongTypeId = 0xC0001B60u;
constexpr uint32_t kInitFailedId = 0xC0001B61u;
constexpr uint32_t kInUseId = 0xC0001B62u;
constexpr uint32_t kStatusId = 0x40001B7Au;
constexpr uint32_t kRetryBindId = 0x40001B67u;
constexpr uint32_t kEmptyDirectoryId = 0x80001B9Du;
constexpr uint32_t kNoClientPingsId = 0x80001BA0u;
constexpr uint32_t kNoServerPingsId = 0x80001BA1u;
constexpr uint32_t kNegativeDelayId = 0x80001B63u;
constexpr uint32_t kKeyRefusedId = 0xC0001B64u;
constexpr uint32_t kStaleTokenId = 0x80001B64u;

// Guards the connection list, the life numbers and the decision to delete a connection. Lock and
// list are allocated once and never freed, so a connection destroyed while the process exits still
// finds both.
Mutex& classLock() {
  static auto* m = new Mutex;
  return *m;
}
std::vector<LYNX_Prov_ConnectionImpl*>& connectionMap() {
  static auto* v = new std::vector<LYNX_Prov_ConnectionImpl*>;
  return *v;
}

Connection* factoryAcquire(const QMX_String& name, const common::PrincipalIdentity*,
                           void* requestContext, const common::EventSourceFactory* factory,
                           Connection::VELPerfOptimizationEnum mode) {
  return LYNX_Prov_Connection::acquire(name, requestContext, factory, mode);
}

// A connection's life number (under the class lock); never 0, which marks a
// connection whose deletion is decided.
uint32_t nextLife() {
  // The caller's class lock is what protects this counter. At 0xFFFFFFFF the increment gives 0,
  // which is skipped, so the next life is 1.
  static uint32_t last = 0;
  if (++last == 0) ++last;
  return last;
}

void onFactoryGone(const common::EventSourceFactory* factory) {
  LYNX_Prov_ConnectionImpl::factoryGone(factory);
}

// The life travels in the pointer value itself; the closure is never dereferenced, only turned
// back into a number by the Disposer.
void* lifeClosure(uint32_t life) { return reinterpret_cast<void*>(static_cast<uintptr_t>(life)); }

// The wire name is compared by length first, then without regard to case and within that length,
// so it needs no terminating zero. "singleopen" (10 characters) matches "SingleOpen";
// "SingleOpenX" fails on its length of 11.
bool sameName(const XnlBuffer& name, const char* want) {
  size_t n = std::strlen(want);
  return name.length == n && strncasecmp(name.data, want, n) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Acquisition

LYNX_Prov_Connection* LYNX_Prov_Connection::acquire(const QMX_String& name, void* listenerHandle,
                                                    const common::EventSourceFactory* factory,
                                                    VELPerfOptimizationEnum mode) {
  return LYNX_Prov_ConnectionImpl::acquireImpl(name, listenerHandle, factory, mode);
}

void LYNX_Prov_Connection::registerWithConnectionFactory() {
  Connection::setAcquireFunction(Connection::LYNX_PROV, &factoryAcquire);
  Connection::setFactoryGoneFunction(Connection::LYNX_PROV, &onFactoryGone);
}

// After this returns no delivery of a matching connection reaches the factory: a running one is
// waited for through factoryMutex_, and later ones see detached_ in withFactory. The connections
// themselves stay in the list.
void LYNX_Prov_ConnectionImpl::factoryGone(const common::EventSourceFactory* factory) {
  Guard<Mutex> g(classLock());
  for (LYNX_Prov_ConnectionImpl* c : connectionMap()) {
    // Deliveries hold factoryMutex_ while they hand a message over.
    std::lock_guard<std::mutex> f(c->factoryMutex_);
    if (c->getEventSourceFactory() != factory) continue;
    c->detached_ = true;
    c->forgetEventSourceFactory();
  }
}

int LYNX_Prov_Connection::connectionCount() {
  Guard<Mutex> g(classLock());
  return static_cast<int>(connectionMap().size());
}

// Returns a connection holding one new reference, or null when the configuration is missing or of
// another type, the instance is in use, or init fails. A non-null result does not mean that the
// port is bound, since the bind is only queued.
LYNX_Prov_Connection* LYNX_Prov_ConnectionImpl::acquireImpl(
    const QMX_String& name, void* listenerHandle, const common::EventSourceFactory* factory,
    VELPerfOptimizationEnum mode) {
  // Only the throughput mode exists for this type: an adapter thread serves
  // the channels.
  (void)mode;
  // Takes a hold on the package, which each failing path below gives back with uninitialize; on
  // success it is given back by release(). A new early return has to keep this pairing.
  LYNX_Prov_AdapterPackageClass* package = LYNX_Prov_AdapterPackageClass::initialize();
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
  QMX_String type = tree->getChildAsString(QMX_String("connectionType"), QMX_String(""));
  if (strcasecmp(type.c_str(), "LYNX_PROV") != 0) {
    log.log(kWrongTypeId, common::SeverityError, name.c_str());
    package->uninitialize();
    return nullptr;
  }
  // The search below goes by the shared name, so two instance names that resolve to the same
  // shared component find the same connection within one factory.
  common::ComponentName shared = common::Component::getSharedComponentName(componentName, *tree);
  SmartPtr<common::HandleInt> listener(static_cast<common::HandleInt*>(listenerHandle));
  LYNX_Prov_ConnectionImpl* chosen = nullptr;
  {
    Guard<Mutex> g(classLock());
    for (LYNX_Prov_ConnectionImpl* c : connectionMap()) {
      // One whose deletion is decided is passed over: a new one is made.
      if (c->life_ != 0 && c->getEventSourceFactory() == factory &&
          c->getComponentName() == shared) {
        chosen = c;
        break;
      }
    }
    if (chosen != nullptr && chosen->referenceCount() > 0) {
      // The same session asks again for an instance in use: refused, and
      // the process goes on.
      std::string text = std::string(
                             "Illegal attempt to re-acquire the same connection instance."
                             "\n\tConnection Name: ") +
                         name.c_str();
      log.log(kInUseId, common::SeverityError, name.c_str(), text.c_str());
      package->uninitialize();
      return nullptr;
    }
    if (chosen == nullptr) {
      chosen = new LYNX_Prov_ConnectionImpl(shared, tree, log, listener, factory,
                                            common::EventSourceFactory::Throughput);
      chosen->package_ = package;
      chosen->life_ = nextLife();
      connectionMap().push_back(chosen);
    } else {
      // Taken up again while its disposal waits: that disposal leaves it.
      chosen->life_ = nextLife();
      // The class lock is held already, and mutex_ and then factoryMutex_ are taken inside it.
      // Clearing detached_ reopens the path to the factory that release() had shut.
      Guard<Mutex> cg(chosen->mutex_);
      chosen->listener_ = listener;
      std::lock_guard<std::mutex> fg(chosen->factoryMutex_);
      chosen->detached_ = false;
    }
    // Counted before the class lock is let go: disposeLife tests the count under the same lock, so
    // it can't delete the connection between its being chosen here and its being referenced.
    chosen->incrementReference();
  }
  if (!chosen->init()) {
    package->uninitialize();
    // Gives back the reference taken above. When init failed before an adapter was obtained,
    // dispose deletes the connection right here, so `chosen` must not be used after this line.
    if (chosen->decrementReference() <= 0) chosen->dispose();
    return nullptr;
  }
  return chosen;
}

// Only stores what it is given and acquires the handle table; the configuration is read and the
// adapter acquired in init, whose failure can be reported to the caller.
LYNX_Prov_ConnectionImpl::LYNX_Prov_ConnectionImpl(const common::ComponentName& name,
                                                   const config::ConfigTree* tree,
                                                   logger::ComponentLogger& logger,
                                                   const SmartPtr<common::HandleInt>& listener,
                                                   const common::EventSourceFactory* factory,
                                                   VELPerfOptimizationEnum mode)
    : LYNX_Prov_Connection(name, tree, factory, mode),
      LYNX_WRAPServerConnection(name, LYNX_WRAP_PROVIDER, logger),
      listener_(listener),
      handleTable_(common::HandleTable::acquire()),
      pkgLogger_(logger) {}

// Leaves the list first, so that no acquire or factoryGone can find a connection half taken down.
// The sessions go next, while the adapter is still held; then the port is closed, the queued
// callouts are dropped and the adapter is released.
LYNX_Prov_ConnectionImpl::~LYNX_Prov_ConnectionImpl() {
  {
    Guard<Mutex> g(classLock());
    auto& map = connectionMap();
    map.erase(std::remove(map.begin(), map.end(), this), map.end());
  }
  cleanup();
  if (adapter_ != nullptr) {
    Guard<Mutex> g(mutex_);
    closePort(false);
    adapter_->dropThreadCalloutRequests(*this);
    adapter_->dropConnection(this);
    adapter_->release();
    adapter_ = nullptr;
  }
  // Freed only after the adapter has dropped this connection's callouts, because a queued
  // callout's closure points at its record.
  for (Callout* c : records_) delete c;
  records_.clear();
  package_ = nullptr;
}

// ---------------------------------------------------------------------------
// Configuration and life

bool LYNX_Prov_ConnectionImpl::readConfiguration() {
  const config::ConfigTree* tree = Connection::getConfigTree();
  if (tree == nullptr) return false;
  setCapabilities(VELPubConnCapability);
  // The port listened on: a number from 1 to 65535 or a service name.
  const std::string port = config::readPortText(*tree, "lynxPort", QMX_String("14002")).c_str();
  std::string why = config::portTextFault(port, true);
  if (!why.empty()) {
    why = "\"" + port + "\" is " + why;
    pkgLogger_.log(kKeyRefusedId, common::SeverityError, getName().c_str(), "lynxPort",
                   why.c_str());
    Connection::noteRefusedKey("lynxPort", why.c_str());
    return false;
  }
  auto clamp = [](int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); };
  // Milliseconds, held between one second and one minute: a configured 500 becomes 1000 and 90000
  // becomes 60000.
  bindRetryInterval_ =
      clamp(tree->getChildAsLong(QMX_String("bindRetryInterval"), 15000), 1000, 60000);
  // Reads a delay in milliseconds. A negative value is logged and replaced by the default, so -5
  // gives 30000; a value above the ceiling is cut without a log line, so 600000 gives 480000.
  auto delay = [&](const char* key) {
    int32_t v = tree->getChildAsLong(QMX_String(key), 30000);
    if (v < 0) {
      // The callout server takes no negative delay: refused when read.
      pkgLogger_.log(kNegativeDelayId, common::SeverityWarning, getName().c_str(), key);
      return 30000;
    }
    return v > 480000 ? 480000 : v;
  };
  clientSessionDeleteDelay_ = delay("clientSessionDeleteDelayTime");
  requestTokenDeleteDelay_ = delay("requestTokenDeleteDelayTime");
  enforceAttribInfoInUpdates_ =
      tree->getChildAsBool(QMX_String("enforceAttribInfoInUpdates"), true);
  watchListTableSize_ =
      clamp(tree->getChildAsLong(QMX_String("watchListTableSize"), 10000), 100, 900000);
  return true;
}

// Does its work once. state_ goes from 1 to 3 before anything is tried and to 2 on success, so a
// failed attempt stays at 3 and a later call doesn't try again. Calls on a working connection only
// report its condition.
bool LYNX_Prov_ConnectionImpl::init() {
  Guard<Mutex> g(mutex_);
  if (state_ == 1) {
    state_ = 3;
    LYNX_Prov_Adapter* adapter = nullptr;
    if (readConfiguration() && (adapter = LYNX_Prov_Adapter::acquire()) != nullptr) {
      adapter_ = adapter;
      setNotifier(adapter->getNotifier());
      initializeLYNX_WRAPCore(Connection::getConfigTree());
      state_ = 2;
      adapter->addConnection(this);
      // The bind is queued rather than done here, because the port belongs to the adapter's
      // thread. Its outcome is found in lastBind() and in the status message.
      post(BindCallout, nullptr, 0);
    } else {
      pkgLogger_.log(kInitFailedId, common::SeverityError, getName().c_str());
    }
  }
  return isInitialized();
}

// Gives back the package hold and one reference. The last release detaches the factory and asks
// for disposal, which may delete the connection at once or soon after on another thread, so no
// member may be touched after dispose().
void LYNX_Prov_ConnectionImpl::release() {
  if (package_ != nullptr) package_->uninitialize();
  if (decrementReference() <= 0) {
    // The session may go as soon as its last reference is given back: from
    // now on nothing of this connection reaches it.
    {
      std::lock_guard<std::mutex> g(factoryMutex_);
      detached_ = true;
    }
    dispose();
  }
}

// Runs disposals on the adapter's thread. It is never deleted, and a disposal
// names the connection by its life, not its address: a disposal asked for on
// another thread may reach the adapter's list only after the connection has
// gone another way, and then finds nothing to do.
struct LYNX_Prov_ConnectionImpl::Disposer : support::CalloutClient {
  void processCallout(void* closure) override {
    disposeLife(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(closure)));
  }
};

// Deletes the connection of that life if nobody holds it. For example, life 5 is released and its
// disposal queued; an acquire before it runs gives the connection life 6, and the disposal for 5
// then finds no match and leaves it alone.
void LYNX_Prov_ConnectionImpl::disposeLife(uint32_t life) {
  LYNX_Prov_ConnectionImpl* doomed = nullptr;
  {
    Guard<Mutex> g(classLock());
    for (LYNX_Prov_ConnectionImpl* c : connectionMap()) {
      if (c->life_ != life) continue;
      if (c->referenceCount() <= 0) {
        c->life_ = 0;  // no acquire takes it up from here on
        doomed = c;
      }
      break;
    }
  }
  // Outside the class lock: life_ is 0 by now, so no acquire can pick the connection up, and the
  // destructor takes the lock itself to leave the list.
  delete doomed;
}

void LYNX_Prov_ConnectionImpl::dispose() {
  if (LYNX_Prov_Adapter* adapter = adapter_) {
    static Disposer* const disposer = new Disposer;
    uint32_t life = 0;
    {
      Guard<Mutex> g(classLock());
      life = life_;
    }
    // Always queued, so the deletion runs between the adapter thread's
    // turns and never under a channel session's own callback.
    adapter->addThreadCalloutRequest(*disposer, lifeClosure(life), 0, false, true);
    return;
  }
  // Without an adapter no callout could carry the disposal, so it happens here. The count is
  // tested again under the class lock because an acquire may have taken the connection up
  // meanwhile; the destructor then takes this recursive lock nested.
  Guard<Mutex> g(classLock());
  if (referenceCount() <= 0) delete this;
}

// Deletes whatever the reference count is, so no holder may use its pointer afterwards.
void LYNX_Prov_ConnectionImpl::prepareForShutdown() { delete this; }

// One pass empties only the list that is due and moves the other up, so two passes are needed to
// empty both. Passing false keeps them from scheduling another. The sessions still active are
// deleted last.
void LYNX_Prov_ConnectionImpl::cleanup() {
  doDeleteOfLYNX_PROV_ChanSessions(false);
  doDeleteOfLYNX_PROV_ChanSessions(false);
  Guard<Mutex> g(mutex_);
  for (LYNX_Prov_ChannelSession* s : active_) delete s;
  active_.clear();
  // A state of 3, left by a failed init, is kept; any other returns to 1, from which init would
  // start afresh.
  if (state_ != 3) state_ = 1;
}

// A connection without an adapter counts as exiting too, so the callers schedule nothing in either
// case.
bool LYNX_Prov_ConnectionImpl::exiting() const {
  return adapter_ == nullptr || adapter_->isExitingMainLoop();
}

// Queues one job for the adapter's thread after delayMs milliseconds. Without an adapter the job
// is dropped silently.
void LYNX_Prov_ConnectionImpl::post(CalloutType type, void* arg, int delayMs) {
  if (adapter_ == nullptr) return;
  // Jobs without an argument travel as their type; a forced logout carries
  // its channel session, a bind retry its round, in a record kept until it
  // runs or the connection goes (a callout the adapter discards is never
  // run).
  void* closure = reinterpret_cast<void*>(static_cast<intptr_t>(type));
  if (arg != nullptr) {
    auto* c = new Callout{type, arg};
    {
      std::lock_guard<std::mutex> g(scheduleMutex_);
      records_.push_back(c);
    }
    closure = c;
  }
  adapter_->addThreadCalloutRequest(*this, closure, delayMs, false, false);
}

void LYNX_Prov_ConnectionImpl::processCallout(void* closure) {
  Callout c{static_cast<CalloutType>(reinterpret_cast<intptr_t>(closure)), nullptr};
  // Closures up to the value of ClosePortCallout are job types; anything above is the address of a
  // record. ClosePortCallout therefore has to stay the highest type that is posted without an
  // argument, or a larger one would be read as a pointer.
  if (reinterpret_cast<uintptr_t>(closure) > ClosePortCallout) {
    auto* record = static_cast<Callout*>(closure);
    c = *record;
    std::lock_guard<std::mutex> g(scheduleMutex_);
    records_.erase(std::remove(records_.begin(), records_.end(), record), records_.end());
    delete record;
  }
  switch (c.type) {
    case DisposeCallout:
      return;
    case RetryBindCallout:
      // A retry of a round that a stop or a start has ended does nothing.
      if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.arg)) == bindRound_.load())
        openPort();
      return;
    case BindCallout:
      newBindRound();
      openPort();
      return;
    case DeleteSessionsCallout:
      doDeleteOfLYNX_PROV_ChanSessions(true);
      return;
    case DeleteTokensCallout:
      doDeleteOfRequestTokens();
      return;
    case ForcedLogoutCallout: {
      // Held through the shutdown as well as the search, since sessions are deleted under the same
      // mutex and so can't vanish between the two.
      Guard<Mutex> g(mutex_);
      auto* s = static_cast<LYNX_Prov_ChannelSession*>(c.arg);
      // Only a session that still exists: one deleted meanwhile is not
      // touched.
      if (s != nullptr && std::find(active_.begin(), active_.end(), s) != active_.end())
        s->shutdownAllStreams();
      return;
    }
    case PingWarningsCallout:
      enablePingsLog();
      return;
    case ClosePortCallout:
      stopListening();
      return;
  }
  QMX_VERIFY_MSG(false, "Invalid ThreadCallouts Type");
}

// Makes one bind attempt, records it for lastBind() and reports the result. A failure queues the
// next attempt, so attempts go on until one succeeds or the round changes.
void LYNX_Prov_ConnectionImpl::openPort() {
  QMX_VERIFY_MSG(adapter_ != nullptr, "QMX_VERIFY( _spLYNX_Prov_Adapter ) failed");
  if (!adapter_->isInitialized()) return;
  std::string why;
  // A port open already is listening: a second bind would be refused and
  // report a listening connection down.
  const bool wasOpen = server() != nullptr;
  const bool bound = wasOpen || openLYNXServerPort(nullptr, &why);
  {
    std::lock_guard<std::mutex> g(statusMutex_);
    ++lastBind_.attempts;
    lastBind_.bound = bound;
    lastBind_.cause = why;
  }
  if (bound) {
    // An open port that is already reported up causes no second status message; one that is open
    // while the status says down is reported up again.
    if (!wasOpen || !isUp()) sendServerConnectionStatus(ConnectionStatus::Up, kUpText);
  } else {
    sendServerConnectionStatus(ConnectionStatus::Down, kDownText);
    retryBind();
  }
}

// Cancels pending retries without searching the adapter's queue. A retry posted in round 4 carries
// 4; once this has made the round 5, the retry compares unequal in processCallout and opens
// nothing.
void LYNX_Prov_ConnectionImpl::newBindRound() { bindRound_.fetch_add(1); }

void LYNX_Prov_ConnectionImpl::retryBind() {
  // The round travels with the retry, so a stop or a start meanwhile makes
  // it do nothing.
  post(RetryBindCallout, reinterpret_cast<void*>(static_cast<uintptr_t>(bindRound_.load())),
       bindRetryInterval_);
  std::string interval = std::to_string(bindRetryInterval_) + "\n\n";
  pkgLogger_.log(kRetryBindId, common::SeverityInformation, getName().c_str(), interval.c_str());
}

// With report false nothing is announced and no retry is queued, which is what the destructor
// needs, as the connection is about to be gone.
void LYNX_Prov_ConnectionImpl::closePort(bool report) {
  closeLYNXServerPort(false);
  if (report) {
    sendServerConnectionStatus(ConnectionStatus::Down, kDownText);
    retryBind();
  }
}

// Runs on the adapter's thread, directly or through ClosePortCallout. The round is raised here as
// well as in closeServerPort, so a retry queued between the request and this turn is cancelled
// too.
void LYNX_Prov_ConnectionImpl::stopListening() {
  newBindRound();
  closeLYNXServerPort(false);
  // Whoever watches the status learns that nothing listens any more.
  if (isUp()) sendServerConnectionStatus(ConnectionStatus::Down, kDownText);
}

void LYNX_Prov_ConnectionImpl::closeServerPort() {
  // No retry runs from here on, also one due before the close below gets
  // its turn on the adapter's thread.
  newBindRound();
  // The port belongs to the adapter's thread.
  if (adapter_ != nullptr && !adapter_->isThreadContext()) {
    post(ClosePortCallout, nullptr, 0);
    return;
  }
  stopListening();
}

// The queued bind starts a new round first, so retries left from an earlier round can't open the
// port a second time.
void LYNX_Prov_ConnectionImpl::reopenServerPort() { post(BindCallout, nullptr, 0); }

LYNX_Prov_ConnectionImpl::BindOutcome LYNX_Prov_ConnectionImpl::lastBind() {
  std::lock_guard<std::mutex> g(statusMutex_);
  return lastBind_;
}

bool LYNX_Prov_ConnectionImpl::isUp() {
  std::lock_guard<std::mutex> g(statusMutex_);
  return up_;
}

QMX_String LYNX_Prov_ConnectionImpl::statusText() {
  std::lock_guard<std::mutex> g(statusMutex_);
  return statusText_;
}

void LYNX_Prov_ConnectionImpl::processServerPortClose(LynxServer*) {
  // The failed port is given back before the next bind, which would
  // otherwise find it held and fail for ever.
  closeLYNXServerPort(false);
  sendServerConnectionStatus(ConnectionStatus::Down, kDownText);
  retryBind();
}

// Stores the new status, logs it and sends it to the listener. Without an active listener it ends
// after the log line, and the stored status still answers isUp() and statusText().
void LYNX_Prov_ConnectionImpl::sendServerConnectionStatus(int state, const char* text) {
  ConnectionStatus status;
  status.setState(static_cast<ConnectionStatus::State>(state));
  status.setStatusCode(ConnectionStatus::None);
  status.setStatusText(QMX_String(text));
  ConnectionInfo info;
  {
    std::lock_guard<std::mutex> g(statusMutex_);
    setConnectionStatus(status);
    setConnectionUp(state == ConnectionStatus::Up);
    up_ = state == ConnectionStatus::Up;
    statusText_ = text;
    // Copies the connection's information while the status mutex is held, so the message describes
    // this change even if another follows before it is read.
    info = *this;
  }
  std::string line = std::string("\tState:\t") +
                     InfoLogStrConverter::state2Str(static_cast<ConnectionStatus::State>(state)) +
                     "\n\tStatusCode:\t" +
                     InfoLogStrConverter::statusCode2Str(ConnectionStatus::None) +
                     "\n\tStatusText:\t" + text + "\n";
  pkgLogger_.log(kStatusId, common::SeverityInformation, getName().c_str(), line.c_str());
  SmartPtr<common::HandleInt> listener;
  {
    Guard<Mutex> g(mutex_);
    listener = listener_;
  }
  if (listener.isNull() || !listener->isActive()) return;
  auto* msg = new ConnectionStatusMsg;
  msg->setConnectionInfo(info);
  msg->setConnectionPtr(this);
  deliver(msg);
}

// Owns the message from here on: it goes to the factory, or is freed when the connection is
// detached.
void LYNX_Prov_ConnectionImpl::deliver(common::Message* msg) {
  if (!withFactory([&](common::EventSourceFactory& factory) { factory.putResponse(msg); })) {
    SmartPtr<common::Message> drop(msg);  // nobody to hand it to
  }
}

// Gives null once no reference is left, so a caller can't bring back a connection that is already
// on its way to disposal.
SmartPtr<Connection> LYNX_Prov_ConnectionImpl::referenceIfHeld() {
  if (!incrementReferenceIfHeld()) return nullptr;
  SmartPtr<Connection> held(this);
  decrementReference();  // `held` keeps the count above 0
  return held;
}

// Runs `use` with the factory pinned: factoryGone waits for the mutex until it returns. The mutex
// is not recursive, so `use` must not come back to withFactory or deliver. False means that `use`
// was not run.
bool LYNX_Prov_ConnectionImpl::withFactory(
    const std::function<void(common::EventSourceFactory&)>& use) {
  std::lock_guard<std::mutex> g(factoryMutex_);
  auto* factory = const_cast<common::EventSourceFactory*>(getEventSourceFactory());
  if (detached_ || factory == nullptr) return false;
  use(*factory);
  return true;
}

void LYNX_Prov_ConnectionImpl::checkPingsEnable() { post(PingWarningsCallout, nullptr, 0); }

void LYNX_Prov_ConnectionImpl::enablePingsLog() {
  if (!settings().clientToServerPing)
    pkgLogger_.log(kNoClientPingsId, common::SeverityWarning, getName().c_str());
  if (!settings().serverToClientPing)
    pkgLogger_.log(kNoServerPingsId, common::SeverityWarning, getName().c_str());
}

// ---------------------------------------------------------------------------
// Channel sessions

void LYNX_Prov_ConnectionImpl::processClientSessionRequest(LYNX_WRAPInfo* info) {
  Guard<Mutex> g(mutex_);
  active_.push_back(new LYNX_Prov_ChannelSession(getComponentName(), pkgLogger_, *this, info));
}

// A copy of the list, which doesn't keep the sessions alive; a pointer from it may be used only
// while the caller knows its session has not been deleted.
std::vector<LYNX_Prov_ChannelSession*> LYNX_Prov_ConnectionImpl::activeSessions() {
  Guard<Mutex> g(mutex_);
  return active_;
}

size_t LYNX_Prov_ConnectionImpl::activeSessionCount() {
  Guard<Mutex> g(mutex_);
  return active_.size();
}

size_t LYNX_Prov_ConnectionImpl::retiredSessionCount() {
  Guard<Mutex> g(mutex_);
  return deleteA_.size() + deleteB_.size();
}

// The way from a client session handle to its session leads through the closure stored in the
// handle; with any link of it null there is nothing to retire.
void LYNX_Prov_ConnectionImpl::setChannelDeletion(common::Handle* handle) {
  auto* h = static_cast<common::HandleInt*>(handle);
  if (h == nullptr) return;
  auto* closure = static_cast<LynxClientSessionClosure*>(h->getInternalClosure());
  if (closure == nullptr || closure->session == nullptr) return;
  setDelayedDeleteOfLYNX_PROV_ChanSessions(closure->session);
}

// Moves a session from active_ to the waiting list. A second call for the same session no longer
// finds it in active_ and does nothing, so it can't be queued twice. While exiting it stays in
// active_, where cleanup() deletes it.
void LYNX_Prov_ConnectionImpl::setDelayedDeleteOfLYNX_PROV_ChanSessions(
    LYNX_Prov_ChannelSession* session) {
  Guard<Mutex> g(mutex_);
  auto it = std::find(active_.begin(), active_.end(), session);
  if (it == active_.end()) return;
  if (exiting()) return;
  if (!sessionDeletionScheduled_) {
    post(DeleteSessionsCallout, nullptr, clientSessionDeleteDelay_);
    sessionDeletionScheduled_ = true;
  }
  active_.erase(it);
  pendingDelete_->push_back(session);
}

void LYNX_Prov_ConnectionImpl::doDeleteOfLYNX_PROV_ChanSessions(bool reschedule) {
  SessionList doomed;
  {
    Guard<Mutex> g(mutex_);
    sessionDeletionScheduled_ = false;
    // Takes the sessions due now and makes the waiting ones due next time. With a delay of 30000,
    // a session retired at 0 s starts a pass at 30 s and goes at 60 s; one retired at 29 s goes at
    // 60 s too, after 31 s. The wait thus lies between one and two periods.
    doomed.swap(*deleteNext_);
    std::swap(deleteNext_, pendingDelete_);
    if (reschedule && adapter_ != nullptr && !adapter_->isExitingMainLoop() &&
        (!deleteA_.empty() || !deleteB_.empty())) {
      post(DeleteSessionsCallout, nullptr, clientSessionDeleteDelay_);
      sessionDeletionScheduled_ = true;
    }
    // Deleted with mutex_ held, so a putSync or withRequestToken that found the session under that
    // lock has finished with it.
    for (LYNX_Prov_ChannelSession* s : doomed) delete s;
  }
}

void LYNX_Prov_ConnectionImpl::setDelayedDeleteOfRequestTokens() {
  // A leaf lock: channel sessions call this while holding their own mutex.
  std::lock_guard<std::mutex> g(scheduleMutex_);
  if (tokenDeletionScheduled_ || exiting()) return;
  // Must stay a job without an argument: with one, post would lock scheduleMutex_ again, and that
  // mutex, held here, is not recursive.
  post(DeleteTokensCallout, nullptr, requestTokenDeleteDelay_);
  tokenDeletionScheduled_ = true;
}

// Clears the flag before the sessions run, so that tokens retired during this pass can schedule
// the next one.
void LYNX_Prov_ConnectionImpl::doDeleteOfRequestTokens() {
  {
    std::lock_guard<std::mutex> g(scheduleMutex_);
    tokenDeletionScheduled_ = false;
  }
  Guard<Mutex> g(mutex_);
  // The pass first: what the sessions retire below starts a full
  // quarantine.
  tokenQuarantine_.pass();
  for (LYNX_Prov_ChannelSession* s : active_) s->delayDeleteRequestTokenCallout();
  // The passes go on while tokens wait, whether or not a client is left.
  if (tokenQuarantine_.size() != 0) setDelayedDeleteOfRequestTokens();
  tokenPasses_.fetch_add(1, std::memory_order_release);
}

// Takes a token that has left its session's tables. Scheduling a pass here gets it freed in the
// end even if its client was the last.
void LYNX_Prov_ConnectionImpl::quarantineRequestToken(LYNXRequestToken* token) {
  tokenQuarantine_.add(token);
  setDelayedDeleteOfRequestTokens();
}

// Only the address is queued. The session may be deleted before the callout runs, which is why
// processCallout looks it up in active_ first.
void LYNX_Prov_ConnectionImpl::addForcedLogoutCallout(LYNX_Prov_ChannelSession* session) {
  if (!exiting()) post(ForcedLogoutCallout, session, 0);
}

// The connection takes the wire version of each client in turn, while the factory keeps the first
// it is given. If clients of 14.1 and then 14.0 connect, the connection ends with 14.0 and the
// factory with 14.1.
void LYNX_Prov_ConnectionImpl::setupConnVersion(LYNX_Prov_ChannelSession* session) {
  if (session->channel() == nullptr) return;
  const auto major = static_cast<unsigned char>(session->channel()->majorVersion);
  const auto minor = static_cast<unsigned char>(session->channel()->minorVersion);
  setVersion(major, minor);
  withFactory([&](common::EventSourceFactory& factory) {
    if (factory.getVersionToBeUsed().first == 0) factory.setVersionToBeUsed(major, minor);
  });
}

bool LYNX_Prov_ConnectionImpl::acceptClientSession(LYNX_Prov_ChannelSession* session, bool accept) {
  if (session == nullptr) return false;
  Guard<Mutex> g(mutex_);
  // A session deleted meanwhile is not touched.
  if (std::find(active_.begin(), active_.end(), session) == active_.end() &&
      std::find(deleteA_.begin(), deleteA_.end(), session) == deleteA_.end() &&
      std::find(deleteB_.begin(), deleteB_.end(), session) == deleteB_.end())
    return false;
  return session->ProviderAcceptsClientSessionConnection(accept);
}

// ---------------------------------------------------------------------------
// The VEL provider's view

LYNX_Prov_ChannelSession* LYNX_Prov_ConnectionImpl::findSessionLocked(
    const common::Handle* handle) {
  if (handle == nullptr) return nullptr;
  for (const SessionList* list : {&active_, &deleteA_, &deleteB_}) {
    for (LYNX_Prov_ChannelSession* s : *list) {
      const SmartPtr<common::HandleSetInt>& h = s->clientSessionHandle();
      // The application's value is compared, never dereferenced.
      if (!h.isNull() && h->getApplicationHandle() == handle) return s;
    }
  }
  return nullptr;
}

// Applies the application's answer to the session its handle names; false when there is none. The
// session's lock is let go before the answer is carried out, while mutex_ keeps the session in
// existence.
bool LYNX_Prov_ConnectionImpl::answerClientSession(
    const common::Handle* handle, ClientSessionAnswer answer,
    const std::function<void(common::HandleSetInt&)>& fill) {
  Guard<Mutex> g(mutex_);
  LYNX_Prov_ChannelSession* s = findSessionLocked(handle);
  if (s == nullptr) return false;
  {
    Guard<Mutex> sg(s->mutex_);
    // The handle can't be null here, since findSessionLocked passes over sessions without one.
    // `fill` runs under both locks.
    if (fill) fill(*s->handle_);
    // A client that has gone is not refused again.
    if (answer == UnregisterClientSession && s->state_ == LYNX_Prov_ChannelSession::Disconnected)
      return true;
    // Recorded as 2 for an acceptance and 3 for any other answer, before the session acts on it.
    if (s->closure_ != nullptr)
      s->closure_->acceptanceState = answer == AcceptClientSession ? 2 : 3;
  }
  return s->ProviderAcceptsClientSessionConnection(answer == AcceptClientSession);
}

namespace {

// One stream of a client, held under the connection's and the session's
// locks for the length of withRequestToken.
class HeldStream : public VEL_Prov_Stream {
 public:
  // Holds references only, so it is valid no longer than the withRequestToken call that made it;
  // work must not keep it.
  HeldStream(LYNX_Prov_ConnectionImpl& connection, LYNX_Prov_ChannelSession& session,
             LYNXRequestToken& token)
      : connection_(connection), session_(session), token_(token) {}
  LYNXRequestToken& token() override { return token_; }
  const common::Handle* clientSessionHandle() const override {
    return session_.clientSessionHandle().isNull()
               ? nullptr
               : session_.clientSessionHandle()->getApplicationHandle();
  }
  bool clientDisconnected() override {
    return session_.state() == LYNX_Prov_ChannelSession::Disconnected;
  }
  // True for the first caller and false from then on, so several tokens of one gone client lead to
  // a single report of its disconnection.
  bool takeDisconnectReport() override {
    if (session_.disconnectReported()) return false;
    session_.setDisconnectReported();
    return true;
  }
  uint16_t serviceIdFor(const QMX_String& name) override { return session_.serviceIdFor(name); }
  // putSync takes the locks this stream is already held under; that works only because they are
  // recursive.
  bool send(XnlMsg* msg, QMX_String& error) override {
    return connection_.putSync(msg, &session_, &token_, error);
  }

 private:
  LYNX_Prov_ConnectionImpl& connection_;
  LYNX_Prov_ChannelSession& session_;
  LYNXRequestToken& token_;
};

}  // namespace

// Finds the session that owns the token and runs `work` under the connection's and that session's
// locks. Retired sessions are searched too, as the application may still hold tokens of a client
// that has gone. False means that no session holds the token and `work` was not run.
bool LYNX_Prov_ConnectionImpl::withRequestToken(const RequestToken* token,
                                                const std::function<void(VEL_Prov_Stream&)>& work) {
  if (token == nullptr) return false;
  Guard<Mutex> g(mutex_);
  for (const SessionList* list : {&active_, &deleteA_, &deleteB_}) {
    for (LYNX_Prov_ChannelSession* s : *list) {
      Guard<Mutex> sg(s->mutex_);
      // Only a token this session still holds is touched, found by the
      // address the application gave: nothing is read through that value
      // before it is known to be a live token.
      LYNXRequestToken* live = s->liveTokenLocked(token);
      if (live == nullptr) continue;
      HeldStream stream(*this, *s, *live);
      work(stream);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Answers of the application

bool LYNX_Prov_ConnectionImpl::putSync(void* msg, QMX_String& error) {
  (void)msg;
  error = "LYNX_PROV answers go to a client session: putSync needs the session and the token";
  return false;
}

// Reads the message as a refresh, so the caller has to check the class first. The two values
// belong to the connection, not to one client: the latest opening login refresh that names them
// sets the rule for answers to all its clients.
void LYNX_Prov_ConnectionImpl::storeLoginOpaqueInfo(const XnlMsg* msg) {
  const XnlKey& key = msg->refreshMsg.refreshKey;
  if ((msg->refreshMsg.refreshFlags & LYNX_REFRESH_HAS_KEY) == 0 ||
      (key.flags & LYNX_KEY_HAS_OPAQUE) == 0 || key.opaque.length == 0)
    return;
  XnlElementList list{};
  XnlDecIterator dec{};
  dec.majorVersion = msg->msgBase.xnlMajorVer;
  dec.minorVersion = msg->msgBase.xnlMinorVer;
  XnlBuffer b = key.opaque;
  // The application's own login attributes: ones that do not decode change
  // nothing.
  if (lynxDecodeElementList(&list, &dec, nullptr, nullptr, &b) < 0) return;
  for (;;) {
    XnlElementEntry e{};
    int r = lynxDecodeElement(&e, &dec);
    // Stops at the end or at the first entry that does not decode; values taken from earlier
    // entries stay in force.
    if (r == LYNX_RET_END_OF_CONTAINER || r < 0) break;
    uint32_t value = 0;
    XnlBuffer v = e.value;
    if (sameName(e.name, "SingleOpen")) {
      if (lynxDecodeUInt32(&v, &value) >= 0) singleOpen_ = value;
    } else if (sameName(e.name, "AllowSuspectData")) {
      if (lynxDecodeUInt32(&v, &value) >= 0) allowSuspectData_ = value;
    }
  }
}

// True means that the answer must be refused. With SingleOpen at 1, CLOSED_RECOVER is refused and
// an open, suspect stream passes. With both settings at 0 it is the other way round:
// CLOSED_RECOVER passes and open with suspect data is refused. Updates carry no state and pass at
// once.
bool LYNX_Prov_ConnectionImpl::checkSingleOpenStatus(const XnlMsg* msg, QMX_String& error) {
  if (msg->msgBase.mClass == LYNX_MC_UPDATE) return false;
  const XnlState& st =
      msg->msgBase.mClass == LYNX_MC_REFRESH ? msg->refreshMsg.state : msg->statusMsg.state;
  if (singleOpen_ != 0) {
    if (st.streamState == LYNX_STREAM_CLOSED_RECOVER) {
      error =
          "Cannot send CLOSED_RECOVER to client session that has SingleOpen on. Stream is still "
          "Open.";
      return true;
    }
    return false;
  }
  if (allowSuspectData_ != 0) return false;
  if (st.streamState == LYNX_STREAM_OPEN && st.dataState == LYNX_DATA_SUSPECT) {
    error = "Cannot send SUSPECT to client session that has AllowSuspectData off.";
    return true;
  }
  return false;
}

// An answer without a token passes, as there is no address to check. Otherwise the token must be
// live in this very session; one of another client is refused as well.
bool LYNX_Prov_ConnectionImpl::tokenOwned(LYNX_Prov_ChannelSession* session,
                                          LYNXRequestToken* token, QMX_String& error) {
  if (token == nullptr || session->ownsToken(token)) return true;
  pkgLogger_.log(kStaleTokenId, common::SeverityWarning, getName().c_str());
  error = "The request token of this answer is no longer valid";
  return false;
}

// Sends one answer to a client, returning false with the reason in `error`. The session is checked
// before the token, because the token check already calls into the session.
bool LYNX_Prov_ConnectionImpl::putSync(XnlMsg* msg, LYNX_Prov_ChannelSession* session,
                                       LYNXRequestToken* token, QMX_String& error) {
  if (session == nullptr || msg == nullptr) {
    error = "putSync needs a client session and a message";
    return false;
  }
  // The session list stays as it is while the answer goes out, so neither
  // the session nor its tokens can be deleted under it.
  Guard<Mutex> g(mutex_);
  if (std::find(active_.begin(), active_.end(), session) == active_.end() &&
      std::find(deleteA_.begin(), deleteA_.end(), session) == deleteA_.end() &&
      std::find(deleteB_.begin(), deleteB_.end(), session) == deleteB_.end()) {
    error = "The client session of this answer no longer exists";
    return false;
  }
  const uint8_t domain = msg->msgBase.mType;
  const uint8_t cls = msg->msgBase.mClass;
  if (domain != XNL_MT_LOGIN && domain != XNL_MT_SOURCE) {
    // An item answer, the path of every update: one hold of the client's
    // lock covers the token check and the write, which take it again nested
    // rather than with a lock and unlock of their own each.
    Guard<Mutex> client(session->stateMutex());
    if (!tokenOwned(session, token, error)) return false;
    if (checkSingleOpenStatus(msg, error)) return false;
    return session->processOutboundMsg(msg, token, error);
  }
  if (!tokenOwned(session, token, error)) return false;
  if (domain == XNL_MT_LOGIN) {
    if (cls == LYNX_MC_REFRESH) {
      // Either way the state changes before the refresh is written, so a request the client sends
      // on receiving it meets the new state. A refresh that does not open the stream takes the
      // client back to SessionAccepted and ends its login, and is then still written.
      if (msg->refreshMsg.state.streamState == LYNX_STREAM_OPEN) {
        session->setState(LYNX_Prov_ChannelSession::LoggedIn);
        storeLoginOpaqueInfo(msg);
      } else {
        session->setState(LYNX_Prov_ChannelSession::SessionAccepted);
        session->forcedLogout();
      }
    }
    return session->processOutboundMsg(msg, token, error);
  }
  // A directory status is written as it stands. Other directory messages need a payload, since
  // their services have to be renumbered with this client's own ids.
  if (cls != LYNX_MC_STATUS) {
    if (msg->msgBase.dataBody.length == 0) {
      std::string second = std::string(listener_.isNull() ? "0" : "1") + "\n\n";
      pkgLogger_.log(kEmptyDirectoryId, common::SeverityWarning, getName().c_str(), second.c_str());
      error = "Attempt to submit a Service Directory that has no payload...ignoring RespMsg.";
      return false;
    }
    XnlMsg rewritten{};
    // Starts at the size of the whole message and grows if the rewrite needs more. The rewritten
    // message lies over this buffer, so the buffer has to live until processOutboundMsg returns.
    std::vector<char> buffer(static_cast<size_t>(lynxSizeOfMsg(msg, LYNX_COPY_ALL)));
    if (!session->setupSrcTableInfoEntryInChannelSession(msg, &rewritten, buffer, error))
      return false;
    return session->processOutboundMsg(&rewritten, token, error);
  }
  return session->processOutboundMsg(msg, token, error);
}

}  // namespace sessionLayer
}  // namespace qmx
