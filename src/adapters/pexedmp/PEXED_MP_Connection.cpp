// Acquisition, configuration and life cycle of the managed-publisher
// connection; the source channel and the client sessions have files of
// their own.
#include "adapters/pexedmp/PEXED_MP_Connection.h"

#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adapters/pexedmp/PEXED_MP_Adapter.h"
#include "adapters/pexedmp/PEXED_MP_AdapterMsgHandler.h"
#include "adapters/pexedmp/PEXED_MP_Session.h"
#include "common/Context/ContextInt.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/AdapterUtils/ErrorLogName.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using support::Guard;
using support::Mutex;

namespace {
constexpr uint32_t kNoConfiguration = 0xC00014DAu;
constexpr uint32_t kWrongType = 0xC00014DBu;
constexpr uint32_t kInitFailed = 0xC00014DCu;
constexpr uint32_t kQueryFailed = 0xC00014DFu;
constexpr uint32_t kSecondClientRefused = 0x400014F4u;
constexpr uint32_t kConfigWarning = 0x800014FCu;

const char kDefaultLogName[] = "QMX_PEXED_MP.log";

// Guards the connection map and the decision to delete a connection. The thread that holds it may
// take it again: acquireImpl() can call dispose() under it, and dispose() can run the destructor
// under it, so the mutex has to allow that. It is never deleted, so it still exists while static
// objects are destroyed.
Mutex& classLock() {
  static Mutex* m = new Mutex;
  return *m;
}

// The component map: every live connection under its shared name.
std::vector<PEXED_MP_ConnectionImpl*>& connectionMap() {
  // Also never deleted, because ConnectionUnloadCleanup reads it at unload. Use it only with
  // classLock() held.
  static auto* map = new std::vector<PEXED_MP_ConnectionImpl*>;
  return *map;
}

// All zero until initPEXInterface() first succeeds; every connection shares this one table.
PEXInterface_45 gInterface{};

// Adapts acquire() to the signature the connection factory expects; the untyped argument and the
// performance option are ignored.
Connection* factoryAcquire(const QMX_String& name, const common::PrincipalIdentity* principal,
                           void*, const common::EventSourceFactory* factory,
                           Connection::VELPerfOptimizationEnum) {
  return PEXED_MP_Connection::acquire(name, principal, factory);
}

// At library unload the context is shut down first, then what is left of
// the connections goes.
struct ConnectionUnloadCleanup {
  ~ConnectionUnloadCleanup() {
    {
      Guard<Mutex> g(classLock());
      // With no connection left the context is not touched at all.
      if (connectionMap().empty()) return;
    }
    // Called without classLock(), because a connection destroyed during the shutdown takes that
    // lock in its destructor.
    common::ContextInt::atexitUninitialize();
    // The lock is dropped between passes and the map may change meanwhile, so each pass takes the
    // front entry afresh. Every pass also removes the entry it handled, which is what ends the
    // loop.
    for (;;) {
      PEXED_MP_ConnectionImpl* c;
      {
        Guard<Mutex> g(classLock());
        if (connectionMap().empty()) return;
        c = connectionMap().front();
      }
      c->atexitCleanup();
      // The adapter (and with it the thread) is gone or going: the object
      // is only taken off the map; its memory is left to the process exit.
      Guard<Mutex> g(classLock());
      auto& map = connectionMap();
      map.erase(std::remove(map.begin(), map.end(), c), map.end());
    }
  }
};
// The static object is built on the first call, so its destructor runs at unload only if a
// connection was ever constructed; later calls do nothing.
void armUnloadCleanup() { static ConnectionUnloadCleanup cleanup; }

const char* queryFailureText(int r) {
  switch (r) {
    case -4:
      return "System error ";
    case -3:
      return "No resouce available ";
    case -2:
      return "Bad argument";
    default:
      return "Unknown reason ";
  }
}
}  // namespace

PEXInterface_45& PEXED_MP_ConnectionInt::pexInterface() { return gInterface; }

PEXED_MP_Connection* PEXED_MP_Connection::acquire(const QMX_String& name,
                                                  const common::PrincipalIdentity* principal,
                                                  const common::EventSourceFactory* factory) {
  return PEXED_MP_ConnectionImpl::acquireImpl(name, principal, factory);
}

void PEXED_MP_Connection::registerWithConnectionFactory() {
  Connection::setAcquireFunction(Connection::PEXED_MP, &factoryAcquire);
}

int PEXED_MP_ConnectionImpl::initPEXInterface() {
  // The query fills a local table first, so a failed one leaves the shared table as it was.
  PEXInterface_45 table{};
  int r = pexQueryInterface(PEX_INTERFACE_VERSION, &table, PEX_INTERFACE_LENGTH);
  // The adapter thread reads the table without a lock: it is written only
  // while no connection (and so no dispatch) exists.
  if (r == 0) gInterface = table;
  return r;
}

uint32_t PEXED_MP_ConnectionImpl::compNameHashFunction(const common::ComponentName& name) {
  uint32_t h = 0;
  const QMX_String& text = name.getFullName();
  for (size_t i = 0; i < text.length(); ++i) {
    // The remainder is at most 8388592, and 8388592 * 256 + 127 = 2147479679, so the step stays
    // within 32 bits for plain ASCII. "AB" gives 65, then 65 * 256 + 66 = 16706. Bytes of 128 and
    // above are taken as negative and wrap, so changing the cast changes the hash of such names.
    h = (h % 8388593u) * 256u + static_cast<uint32_t>(static_cast<int8_t>(text.c_str()[i]));
  }
  return h;
}

// Counts map entries, so a connection that was released but still waits for its deletion on the
// adapter thread is included.
int PEXED_MP_ConnectionImpl::liveCount() {
  Guard<Mutex> g(classLock());
  return static_cast<int>(connectionMap().size());
}

// ---------------------------------------------------------------------------
// Acquisition and life cycle

PEXED_MP_Connection* PEXED_MP_ConnectionImpl::acquireImpl(
    const QMX_String& name, const common::PrincipalIdentity* principal,
    const common::EventSourceFactory* factory) {
  // Every successful acquire keeps one use of the package, which release() gives back. Each
  // failure below this point must therefore uninitialize it before returning null.
  PEXED_MP_AdapterPackageClass* package = PEXED_MP_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  logger::ComponentLogger& log = *package->getComponentLogger();
  common::ComponentName componentName(name);
  const char* fullName = componentName.getFullName().c_str();
  // Held to the end of the method, so lookup and creation are one step and two threads asking for
  // the same name cannot create two connections.
  Guard<Mutex> g(classLock());
  auto& map = connectionMap();
  if (map.empty()) {
    int r = initPEXInterface();
    if (r != 0) {
      log.log(kQueryFailed, common::SeverityError, fullName, queryFailureText(r));
      package->uninitialize();
      return nullptr;
    }
  }
  const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
      componentName, *package->getConfigDatabase(), QMX_String("Connections"));
  if (tree == nullptr) {
    log.log(kNoConfiguration, common::SeverityError, fullName);
    package->uninitialize();
    return nullptr;
  }
  QMX_String type = tree->getChildAsString(QMX_String("connectionType"), QMX_String(""));
  if (!(type == "PEXED_MP")) {
    log.log(kWrongType, common::SeverityError, fullName);
    package->uninitialize();
    return nullptr;
  }
  // The lookup goes by the shared name, so different names that resolve to one shared name get the
  // same object. The principal and factory of the later caller are then not used.
  common::ComponentName shared = common::Component::getSharedComponentName(componentName, *tree);
  PEXED_MP_ConnectionImpl* chosen = nullptr;
  for (PEXED_MP_ConnectionImpl* c : map) {
    if (c->getComponentName() == shared) {
      chosen = c;
      break;
    }
  }
  if (chosen == nullptr) {
    chosen = new PEXED_MP_ConnectionImpl(shared, tree, log, principal, factory);
    chosen->_package = package;
    map.push_back(chosen);
  }
  // Counted before init(), and under the class lock: a deletion already queued for this connection
  // finds the count above zero and leaves it alone.
  chosen->incrementReference();
  if (!chosen->init()) {
    package->uninitialize();
    // Takes back the reference from above. If init() failed for want of an adapter, dispose()
    // deletes the object at once, and the destructor takes it off the map.
    if (chosen->decrementReference() <= 0) chosen->dispose();
    return nullptr;
  }
  return chosen;
}

PEXED_MP_ConnectionImpl::PEXED_MP_ConnectionImpl(const common::ComponentName& name,
                                                 const config::ConfigTree* tree,
                                                 logger::ComponentLogger& logger,
                                                 const common::PrincipalIdentity*,
                                                 const common::EventSourceFactory* factory)
    : PEXED_MP_ConnectionInt(name, tree, logger, factory),
      KVTTimerCmd(nullptr),
      _logger(logger),
      _fullName(name.getFullName()) {
  armUnloadCleanup();
  // The dispatch timer runs on the adapter's notifier (set by init()).
  eventNotifier = nullptr;
  setInterval(1, 0);
}

PEXED_MP_ConnectionImpl::~PEXED_MP_ConnectionImpl() {
  {
    Guard<Mutex> g(classLock());
    auto& map = connectionMap();
    // Off the map before anything is torn down, so no acquire can find a half-destroyed
    // connection.
    map.erase(std::remove(map.begin(), map.end(), this), map.end());
  }
  internalCleanUp();
  if (_spPEXED_MP_Adapter != nullptr) {
    disconnect();
    _state = 1;
    // Callouts carry a reference to this object, so pending ones are dropped before it goes. The
    // adapter itself is released last, since each call here still needs it.
    _spPEXED_MP_Adapter->dropThreadCalloutRequests(*this);
    _spPEXED_MP_Adapter->dropConnection(this);
    _spPEXED_MP_Adapter->release();
    _spPEXED_MP_Adapter = nullptr;
  }
  _package = nullptr;
  deactivate();
  eventNotifier = nullptr;
  // Sessions in this queue were waiting for a DelayedDestroyCallout. Those callouts have just been
  // dropped, so nothing else would delete them.
  for (PEXED_MP_Session* s : _delayedDestroy) delete s;
  _delayedDestroy.clear();
  for (auto& e : _sessions) delete e.second;
  _sessions.clear();
  if (_hasConnectionClient) {
    // Nobody unregistered: the client is forgotten without being told.
    AdapterConnection::atexitCleanup();
    _hasConnectionClient = false;
  }
}

bool PEXED_MP_ConnectionImpl::init() {
  Guard<Mutex> g(_lock);
  // Only state 1 starts the work. Success ends in state 2; a failure leaves 3, so calling init()
  // again on the same object does not try again.
  if (_state == 1) {
    _state = 3;
    PEXED_MP_Adapter* adapter = nullptr;
    // The adapter is acquired only once the configuration has been read, so a failure there leaves
    // no adapter reference to give back.
    if (readConfiguration() && (adapter = PEXED_MP_Adapter::acquire()) != nullptr) {
      _spPEXED_MP_Adapter = adapter;
      // Set before the connection is made known to the adapter, whose thread may run the mount
      // callout right away and finds the connection initialised.
      _state = 2;
      adapter->addConnection(this);
      eventNotifier = adapter->getNotifier();
      // Mounting is left to the adapter thread: processCallout() runs adapterThreadInit() there,
      // with no delay asked for.
      adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(MountCallout), 0, false,
                                       false);
    } else {
      _logger.log(kInitFailed, common::SeverityError, fullName());
    }
  }
  return isInitialized();
}

void PEXED_MP_ConnectionImpl::release() {
  // Gives back the package use of one acquire, even when other holders keep the connection alive.
  // It comes first because the object may be gone after dispose().
  if (_package != nullptr) _package->uninitialize();
  if (decrementReference() <= 0) dispose();
}

void PEXED_MP_ConnectionImpl::dispose() {
  if (_spPEXED_MP_Adapter != nullptr) {
    // Deleted on the adapter thread, which alone touches the channel and
    // the client sessions, and behind every request queued before this
    // release (they name the connection); a connection acquired again
    // meanwhile survives.
    support::SmartPtr<common::Message> m(
        new PEXED_MP_QueuedCalloutMsg(*this, reinterpret_cast<void*>(DeleteCallout)));
    _spPEXED_MP_Adapter->put(m);
    return;
  }
  Guard<Mutex> g(classLock());
  // Counted again under the lock, since acquireImpl() may have handed the connection out after the
  // count fell to zero.
  if (referenceCount() <= 0) delete this;
}

void PEXED_MP_ConnectionImpl::processCallout(void* arg) {
  // The argument is a small callout number carried in a pointer; it is never dereferenced.
  switch (reinterpret_cast<intptr_t>(arg)) {
    case DeleteCallout: {
      Guard<Mutex> g(classLock());
      // The guard refers to the class mutex and not to a member, so it can still unlock after the
      // object is gone. Nothing here may touch a member after the delete.
      if (referenceCount() <= 0) delete this;
      return;
    }
    case MountCallout:
      adapterThreadInit();
      return;
    case DelayedDestroyCallout:
      delayDestroyPEXED_MP_Session();
      return;
    default:
      QMX_VERIFY_MSG(false, "Invalid threadCallback");
  }
}

void PEXED_MP_ConnectionImpl::put(support::SmartPtr<common::Message>& msg) {
  // A message for a connection that is not up is dropped without notice to the sender.
  if (!isInitialized() || _spPEXED_MP_Adapter == nullptr) return;
  _spPEXED_MP_Adapter->put(msg);
}

void PEXED_MP_ConnectionImpl::processMessage(support::SmartPtr<common::Message>& msg) {
  PEXED_MP_Adapter* adapter = _spPEXED_MP_Adapter;
  if (!isInitialized() || adapter == nullptr) return;
  support::Mutex* access = adapter->getPexAccessLock();
  if (access == nullptr && !adapter->isThreadContext()) {
    // Without the access lock the handler is the adapter thread's alone.
    adapter->put(msg);
    return;
  }
  // Reached in two cases: an access lock exists and any thread may handle its own message under
  // it, or there is none and this is the adapter thread. In the second case the guard is given
  // null.
  PexAccessGuard g(access);
  adapter->msgHandler().processMessage(msg);
}

void PEXED_MP_ConnectionImpl::registerConnectionClient(const ConnectionClient* client) {
  QMX_VERIFY(client != nullptr);
  // The first client stays. Registering it again does nothing; a different one is logged and never
  // reaches the base class.
  if (_hasConnectionClient) {
    if (client != _connectionClient)
      _logger.log(kSecondClientRefused, common::SeverityWarning, fullName());
    return;
  }
  _connectionClient = const_cast<ConnectionClient*>(client);
  AdapterConnection::registerConnectionClient(client);
  _hasConnectionClient = true;
}

void PEXED_MP_ConnectionImpl::unregisterConnectionClient(const ConnectionClient* client) {
  QMX_VERIFY(client != nullptr);
  // Another client's unregistration must not clear the registered one, hence the comparison.
  if (_hasConnectionClient && client == _connectionClient) {
    _connectionClient = nullptr;
    _hasConnectionClient = false;
  }
  // The base answers every client (a known one is removed), so a session
  // waiting for its close reply is never left waiting.
  AdapterConnection::unregisterConnectionClient(client);
}

// ---------------------------------------------------------------------------
// Configuration

PEXED_MP_ConnectionSettings PEXED_MP_ConnectionImpl::readSettings(const config::ConfigTree& tree,
                                                                  bool latency,
                                                                  const std::string& connection) {
  auto num = [&](const char* key, int32_t def) {
    return tree.getChildAsLong(QMX_String(key), def);
  };
  auto flag = [&](const char* key, bool def) { return tree.getChildAsBool(QMX_String(key), def); };
  PEXED_MP_ConnectionSettings s;
  s.latencyMode = latency;

  // Zero falls back to the default and large values are capped. -5 becomes 4294967291 as unsigned
  // and so ends at 60000, not at 10000.
  uint32_t reconnect = static_cast<uint32_t>(num("reconnectSrcDistInterval", 10000));
  if (reconnect == 0) reconnect = 10000;
  if (reconnect > 60000) reconnect = 60000;  // unsigned: negative values too
  s.reconnectSrcDistInterval = reconnect;

  s.logEnabled = flag("logEnabled", false);
  if (s.logEnabled) {
    // The result carries both a path and a text about an unusable name; readConfiguration() logs
    // the latter as a warning.
    const ErrorLogName file = errorLogName(
        connection,
        tree.getChildAsString(QMX_String("logFileName"), QMX_String(kDefaultLogName)).c_str(),
        kDefaultLogName);
    s.logFileName = QMX_String(file.path.c_str());
    s.logFileUnusable = file.unusable;
    uint32_t size = static_cast<uint32_t>(num("logFileSize", 100000));
    // Limits the size to 10000 through 1000000: 5000 becomes 10000, while -1 turns into a huge
    // unsigned number and becomes 1000000.
    if (size > 1000000) size = 1000000;
    if (size < 10000) size = 10000;
    s.logFileSize = size;
  }
  int32_t openLimit = num("openLimit", -1);
  // Everything below -1 is folded into -1, so -7 gives -1, while 0 is kept as 0.
  s.openLimit = openLimit < -1 ? -1 : openLimit;

  uint32_t maxSessions = static_cast<uint32_t>(num("maxSessions", 20));
  // Zero means one session here, not the default of 20, and a negative value wraps and ends at
  // 100. The limit test in processNewSessionReq() is therefore always active with settings read
  // here.
  if (maxSessions == 0) maxSessions = 1;
  if (maxSessions > 100) maxSessions = 100;
  s.maxSessions = maxSessions;

  s.ipcServerName = tree.getChildAsString(QMX_String("ipcServerName"), QMX_String("velmora_sink"));
  s.entitlementData = flag("entitlementData", true);
  s.srcLoad = flag("srcLoad", true);
  int32_t buffers = num("outputBuffers", 100000);
  s.outputBuffers = buffers < 2 ? 2 : buffers;
  // Latency mode forces the option on without reading the keys. Otherwise either spelling of the
  // key is enough to turn it on.
  if (latency) {
    s.tcpNoDelay = true;
  } else {
    bool a = flag("tcpNoDelay", false);
    bool b = flag("tcp_nodelay", false);
    s.tcpNoDelay = a || b;
  }
  uint32_t ping = static_cast<uint32_t>(num("pingInterval", 20));
  if (ping < 3) ping = 3;  // unsigned: a negative value stays
  s.pingInterval = ping;

  int32_t delay = num("clientSessionDestroyDelayTime", 30000);
  // Too large a delay falls back to the default and not to the limit: 480000 is kept, 480001
  // becomes 30000. A negative value is kept here and treated as 0 when a session is destroyed.
  s.clientSessionDestroyDelayTime = delay > 480000 ? 30000 : delay;

  s.highLowWaterMarkNotify = flag("highLowWaterMarkNotify", false);
  if (s.highLowWaterMarkNotify) {
    int32_t high = num("highWaterMark", 80);
    // A mark out of range takes its default instead of the nearest bound: a high mark of 120
    // becomes 80, a low mark of -1 becomes 20.
    s.highWaterMark = high > 100 ? 80 : high;
    int32_t low = num("lowWaterMark", 20);
    s.lowWaterMark = low < 0 ? 20 : low;
  }
  s.enableBufferedIO = flag("enableBufferedIO", false);
  if (s.enableBufferedIO) {
    // Unlike the marks, the rate is moved to the nearest bound: -1 becomes 0 and 20000 becomes
    // 10000.
    int32_t rate = num("flushPXAPIDataRate", 0);
    s.flushPXAPIDataRate = rate < 0 ? 0 : (rate > 10000 ? 10000 : rate);
  }
  return s;
}

bool PEXED_MP_ConnectionImpl::readConfiguration() {
  setCapabilities(MarketDataManagedPubConnCapability | RequiresPermissioningConnCapability);
  bool latency = false;
  // The performance mode belongs to the adapter's configuration, not the connection's. Without the
  // database or the adapter's entry, latency stays false.
  if (config::ConfigDatabase* db = config::ConfigDatabase::acquire(QMX_String("QMX"))) {
    if (const config::ConfigTree* adapterTree = common::Component::getInstanceConfigTree(
            common::ComponentName(PEXED_MP_AdapterImpl::className()), *db,
            QMX_String("Adapters"))) {
      QMX_String mode =
          adapterTree->getChildAsString(QMX_String("MPPerfMode"), QMX_String("Throughput"));
      // Case does not matter, so "latency" matches too; any other text means throughput mode.
      latency = strcasecmp(mode.c_str(), "Latency") == 0;
    }
    // The mode has been turned into a plain bool by now, so nothing from the database's tree is
    // used after the release.
    db->release();
  }
  const config::ConfigTree* tree = getConfigTree();
  QMX_VERIFY_MSG(tree != nullptr, "PEXED_MP_Connection has to have a config tree");
  _settings = readSettings(*tree, latency, getComponentName().getName().c_str());
  // An unusable log file name costs only a warning; the connection still comes up.
  if (!_settings.logFileUnusable.empty())
    _logger.log(kConfigWarning, common::SeverityWarning, _settings.logFileUnusable.c_str());
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
