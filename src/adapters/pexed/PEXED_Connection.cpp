/*
 * Runs a connection to the server over one channel of the pex library, from finding or making the
 * object to its teardown. Callers acquire it, put messages and release it, while mounting, polling
 * and deletion are queued as callouts for the adapter thread. acquireImpl() calls init(), which
 * queues the mount; once mounted, the channel is polled until it has a descriptor and the
 * connection is reported up. A lost session keeps its channel and is polled with timed retries,
 * whereas an I/O failure dismounts and queues a new mount. The class lock guards the connection
 * map and the filling of the shared function table.
 */
#include "adapters/pexed/PEXED_Connection.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "adapters/pexed/PEXED_Adapter.h"
#include "common/Context/ContextInt.h"
#include "common/Event/StandardPrincipalIdentity.h"
#include "common/Event/TokenizedPrincipalIdentity.h"
#include "config/ConfigNode.h"
#include "config/ConfigPort.h"
#include "connections/AdapterUtils/ErrorLogName.h"
#include "events/Event/HandOverBatch.h"
#include "foundation/Plat/Clock.h"
#include "foundation/Plat/KvtTime.h"
#include "foundation/Support/OS/DescriptorShortage.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/Util/OSHelpers.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using support::Guard;
using support::Mutex;

namespace {
constexpr uint32_t kNoConfiguration = 0xC00011BAu;
constexpr uint32_t kWrongType = 0xC00011BBu;
constexpr uint32_t kInitFailed = 0xC00011BCu;
constexpr uint32_t kRetryDelayCorrected = 0x400011BDu;
constexpr uint32_t kQueryFailed = 0xC00011BFu;
constexpr uint32_t kConfigFault = 0xC00011C0u;
constexpr uint32_t kMountFailed = 0x400011C2u;
constexpr uint32_t kNoLoginName = 0xC00011CBu;
constexpr uint32_t kConfigWarning = 0x800011CDu;

// The source/sink layer counts its own remount delays in whole seconds and
// would try a lost session again at that pace: it is given one it never
// reaches, and the connection lets it try every connectRetryInterval.
constexpr int kNoRemountOfItsOwnSec = 86400;
// After each try of a lost session its steps (connect, mount request,
// accept, service information) are polled this often for the window, and
// past it for as long as the source/sink layer has the try under way: over
// a slow link the server's answers come seconds later, and each is read as
// it comes rather than at the next try.
constexpr int kRemountPollMs = 20;
// Polled every 20 ms, a window of 2000 ms gives about 100 polls to a try. startRetryPeriod()
// shortens it when the retry interval is smaller.
constexpr int64_t kRemountWindowMs = 2000;

// Allocated once and never deleted, so the lock still exists when static objects are destroyed at
// unload and the connections' destructors take it.
Mutex& classLock() {
  static Mutex* m = new Mutex;
  return *m;
}

// At library unload, adapters and then connections still alive are torn
// down; this and the adapters' own clean-up each do the whole job, so either
// may go first. Made with the first connection, after the configuration
// databases and loggers it uses, so that it goes before them.
struct ConnectionUnloadCleanup {
  ~ConnectionUnloadCleanup();
};
void armUnloadCleanup() { static ConnectionUnloadCleanup cleanup; }

// Holds a connection from its creation in acquireImpl() until its destructor runs, and is read and
// changed under classLock(). Like the lock it is never deleted, as the unload clean-up still walks
// it.
std::vector<PEXED_ConnectionImpl*>& connectionMap() {
  static auto* map = new std::vector<PEXED_ConnectionImpl*>;
  return *map;
}

// One table for all connections, zeroed at first; a null pexDispatchEvent is what tells
// acquireImpl() that it still has to be filled.
PEXInterface_45 gInterface{};

// Null for a missing identity and for one that is not a token. The result points into the identity
// and is good only while that lives.
const common::Buffer* tokenOf(const common::PrincipalIdentity* p) {
  if (p == nullptr || p->getIdentityType() != common::PrincipalIdentity::TokenizedIdentity)
    return nullptr;
  return &static_cast<const common::TokenizedPrincipalIdentity*>(p)->getBuffer();
}

// The buffer counts the terminating NUL: "ann+256+net" has 11 characters and gives 12 bytes.
// sameBytes() and getUserToken() rely on that. The caller owns the new identity.
common::TokenizedPrincipalIdentity* tokenIdentity(const QMX_String& text) {
  auto* t = new common::TokenizedPrincipalIdentity;
  common::Buffer b(reinterpret_cast<const unsigned char*>(text.c_str()),
                   static_cast<int>(text.length()) + 1);
  t->setBuffer(b);
  return t;
}

// The sizes are compared first, with the NUL counted, so a token stored without its NUL matches no
// text.
bool sameBytes(const common::Buffer& a, const QMX_String& text) {
  return a.getSize() == static_cast<int>(text.length()) + 1 &&
         a.isEqual(reinterpret_cast<const unsigned char*>(text.c_str()), a.getSize(), 0);
}

Connection* factoryAcquire(const QMX_String& name, const common::PrincipalIdentity* principal,
                           void*, const common::EventSourceFactory* factory,
                           Connection::VELPerfOptimizationEnum) {
  return PEXED_Connection::acquire(name, principal, factory);
}
}  // namespace

PEXInterface_45& PEXED_ConnectionImpl::pexInterface() { return gInterface; }

PEXED_Connection* PEXED_Connection::acquire(const QMX_String& name,
                                            const common::PrincipalIdentity* principal,
                                            const common::EventSourceFactory* factory) {
  return PEXED_ConnectionImpl::acquireImpl(name, principal, factory);
}

void PEXED_Connection::registerWithConnectionFactory() {
  Connection::setAcquireFunction(Connection::PEXED, &factoryAcquire);
}

// ---------------------------------------------------------------------------
// User names and tokens

QMX_String PEXED_ConnectionImpl::userNameOf(const config::ConfigTree* tree) {
  // Goes through the key table's row although no KeyReader is at work yet, so that the key's name
  // and default are written in one place.
  const config::KeySpec& row = keys().rows[keys().indexOf("userName")].key;
  return normaliseUserName(config::readKey(tree, row, 0).text);
}

// Brings a name to three parts joined by plus signs. "ann" becomes "ann+256+net" and "ann+12"
// becomes "ann+12+net"; "+ann++12+host+x" becomes "ann+12+host", as a run of plus signs counts as
// one and whatever follows the third part is dropped. Tokens are compared byte for byte, so
// spellings of one user have to end up the same.
QMX_String PEXED_ConnectionImpl::normaliseUserName(const QMX_String& name) {
  if (name.empty()) return name;
  std::string parts[3];
  int n = 0;
  const char* p = name.c_str();
  while (*p != '\0' && n < 3) {
    while (*p == '+') ++p;
    // Catches a trailing plus sign: without it "ann+" would count an empty second part and come
    // out as "ann++net" instead of "ann+256+net".
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != '+') ++p;
    parts[n++].assign(start, p - start);
  }
  // The name held nothing but plus signs. The empty result makes callers fall back on the login
  // name.
  if (n == 0) return QMX_String("");
  if (n < 2) parts[1] = "256";
  if (n < 3) parts[2] = "net";
  std::string out = parts[0] + "+" + parts[1] + "+" + parts[2];
  return QMX_String(out.c_str());
}

// For a login name without a plus sign this is the text normaliseUserName() would give, so a
// connection made from the login matches one configured with the same name. Empty when the login
// name cannot be had.
QMX_String PEXED_ConnectionImpl::defaultToken() {
  char login[261] = {};
  if (!support::QMX_GetDefaultUserName(login, sizeof login)) return QMX_String("");
  QMX_String t(login);
  t.append("+256+net");
  return t;
}

QMX_String PEXED_ConnectionImpl::getUserToken() const {
  const common::Buffer* b = tokenOf(_principal);
  if (b == nullptr || b->getSize() == 0) return QMX_String("");
  QMX_String s;
  // The size includes the NUL, so s may hold it as a character; building the result from c_str()
  // ends the text at the first NUL.
  s.set(reinterpret_cast<const char*>(b->getData()), b->getSize(), false);
  // The token carries its terminating NUL.
  return QMX_String(s.c_str());
}

// Bits other than the three tested are ignored: options with only such bits read as "Session has
// no option". Each option leaves a blank behind it, so single open with rename recall ends in
// "SINGLE_OPEN RENAME_RECALL \n".
QMX_String PEXED_ConnectionImpl::sessionOptionText(unsigned long options) {
  QMX_String text("Session Option Information: ");
  if ((options & (kSessionSingleOpen | kSessionSourceLoad | kSessionRenameRecall)) == 0) {
    text.append("Session has no option");
  } else {
    if (options & kSessionSingleOpen) text.append("SINGLE_OPEN ");
    if (options & kSessionSourceLoad) text.append("SRC_LOAD ");
    if (options & kSessionRenameRecall) text.append("RENAME_RECALL ");
  }
  text.append("\n");
  return text;
}

// ---------------------------------------------------------------------------
// Acquisition and life cycle

PEXED_ConnectionImpl::PEXED_ConnectionImpl(const common::ComponentName& name,
                                           const config::ConfigTree* tree,
                                           logger::ComponentLogger& logger,
                                           const common::PrincipalIdentity* principal,
                                           const common::EventSourceFactory* factory)
    : PEXED_Connection(name, tree, logger, factory),
      _logger(logger),
      _logFileName("QMX_PEXED.log") {
  armUnloadCleanup();
  if (principal != nullptr &&
      principal->getIdentityType() == common::PrincipalIdentity::TokenizedIdentity) {
    // The clone belongs to this object, so the caller's identity may go at once; acquireImpl()
    // deletes its converted one soon after. The configured userName is not read in this case.
    _principal = principal->clone();
    return;
  }
  if (tree != nullptr) {
    _userName = userNameOf(tree);
  }
  // Without a token principal the configured name decides, then the login name. A principal of
  // another kind that was not converted has no say. isValidConnection() follows the same order and
  // has to be changed along with this.
  if (!_userName.empty()) {
    _principal = tokenIdentity(_userName);
  } else {
    QMX_String t = defaultToken();
    // A missing login name is logged but does not stop the construction: the identity is then made
    // from an empty text.
    if (t.empty()) _logger.log(kNoLoginName, common::SeverityError, "");
    _principal = tokenIdentity(t);
  }
}

PEXED_ConnectionImpl::~PEXED_ConnectionImpl() {
  {
    // Off the map first, so that acquireImpl() cannot pick an object that is being taken down.
    // DeleteCallout and dispose() already hold the class lock when they delete, so this relies on
    // a Mutex that one thread can lock again.
    Guard<Mutex> g(classLock());
    auto& map = connectionMap();
    map.erase(std::remove(map.begin(), map.end(), this), map.end());
  }
  if (_spPEXED_Adapter != nullptr) {
    // The channel outlives this object until the server has seen its
    // dismount: no event of it may reach this object any more.
    if (_channel >= 0) {
      // Both calls need the channel number, which disconnect() overwrites, so they come before it.
      deregisterPEXCallBacks();
      _spPEXED_Adapter->lingerChannel(_channel);
    }
    disconnect();
    _state = 1;
    // Queued callouts refer to this object and have to be gone before its memory is. They are
    // dropped while the adapter pointer is still held; release() comes last.
    _spPEXED_Adapter->dropThreadCalloutRequests(*this);
    _spPEXED_Adapter->dropConnection(this);
    _spPEXED_Adapter->release();
    _spPEXED_Adapter = nullptr;
  }
  _package = nullptr;
  delete _principal;
}

// Walks whole ranges of classes and event types instead of those registered, so a handler added to
// registerPEXCallBacks() needs no counterpart here. The caller has to make sure that there is a
// channel.
void PEXED_ConnectionImpl::deregisterPEXCallBacks() {
  PEXInterface_45& api = gInterface;
  for (int c = PEX_EC_DEFAULT; c < PEX_EC_COUNT; ++c) api.pexDeregisterClassCallBack(_channel, c);
  for (int t = 0; t < PEX_ET_COUNT; ++t) api.pexDeregisterCallBack(_channel, t);
}

// With the pointer null, the destructor skips its whole adapter part and dispose() deletes
// directly, so neither calls an adapter that is being torn down. The handlers go first, as events
// could otherwise still reach this object.
void PEXED_ConnectionImpl::atexitForgetAdapter() {
  if (_channel >= 0) deregisterPEXCallBacks();
  _spPEXED_Adapter = nullptr;
}

// Deletes whatever the reference count is, unlike DeleteCallout and dispose(), so the pointer is
// dead for every holder after this call.
void PEXED_ConnectionImpl::prepareForShutdown() { delete this; }

int PEXED_ConnectionImpl::liveCount() {
  Guard<Mutex> g(classLock());
  return static_cast<int>(connectionMap().size());
}

ConnectionUnloadCleanup::~ConnectionUnloadCleanup() { PEXED_ConnectionImpl::atexitCleanupAll(); }

void PEXED_ConnectionImpl::atexitCleanupAll() {
  {
    // Held only for the look at the map. A DeleteCallout on an adapter thread takes the same lock,
    // so holding it while the adapters' threads are ended could leave both sides waiting.
    Guard<Mutex> g(classLock());
    if (connectionMap().empty()) return;
  }
  // The adapters go first, whichever of the two clean-ups runs first: their
  // threads must have ended before a connection is deleted from here.
  PEXED_Adapter::atexitCleanupAll();
  common::ContextInt::atexitUninitialize();
  // Takes the front connection anew on each turn, because the destructor changes the map and would
  // make an iterator invalid. The loop ends once the map is empty.
  for (;;) {
    PEXED_ConnectionImpl* c;
    {
      Guard<Mutex> g(classLock());
      if (connectionMap().empty()) return;
      c = connectionMap().front();
    }
    c->atexitCleanup();
    delete c;  // takes itself off the map
  }
}

// Decides whether an existing connection can serve a request. The same identity object matches at
// once, and a token has to equal this connection's token byte for byte. A request without a token
// is judged by the configured user name, or by the login name when none is configured.
bool PEXED_ConnectionImpl::isValidConnection(const common::PrincipalIdentity* identity,
                                             const QMX_String& userName) {
  if (_principal == identity) return true;
  const common::Buffer* mine = tokenOf(_principal);
  if (mine == nullptr) return false;
  if (const common::Buffer* theirs = tokenOf(identity)) return *mine == *theirs;
  if (!userName.empty()) return sameBytes(*mine, userName);
  return sameBytes(*mine, defaultToken());
}

// A successful call leaves the caller with one reference to the connection and one to the package,
// also when an existing connection is shared; release() gives both back. Each failure after
// initialize() therefore has to call uninitialize() before it returns null.
PEXED_Connection* PEXED_ConnectionImpl::acquireImpl(const QMX_String& name,
                                                    const common::PrincipalIdentity* principal,
                                                    const common::EventSourceFactory* factory) {
  PEXED_AdapterPackageClass* package = PEXED_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  logger::ComponentLogger& log = *package->getComponentLogger();
  common::ComponentName componentName(name);
  // Held to the end, over search and creation alike, so two threads asking for the same connection
  // cannot each make one.
  Guard<Mutex> g(classLock());
  auto& map = connectionMap();
  // The table is filled once: the adapter thread reads it without a lock.
  if (gInterface.pexDispatchEvent == nullptr) {
    // Filled locally and copied only on success: a failed query leaves pexDispatchEvent null, and
    // the next acquisition asks again.
    PEXInterface_45 table{};
    int r = pexQueryInterface(PEX_INTERFACE_VERSION, &table, PEX_INTERFACE_LENGTH);
    if (r == 0) gInterface = table;
    if (r != 0) {
      const char* why = r == -4   ? "System error \n"
                        : r == -3 ? "No resouce available \n"
                        : r == -2 ? "Bad argument \n"
                        : r == -1 ? "Failure \n"
                                  : "Unknown reason \n";
      log.log(kQueryFailed, common::SeverityError, name.c_str(), why);
      package->uninitialize();
      return nullptr;
    }
  }
  const config::ConfigTree* tree = nullptr;
  if (package->getConfigDatabase() != nullptr)
    tree = common::Component::getInstanceConfigTree(componentName, *package->getConfigDatabase(),
                                                    QMX_String("Connections"));
  if (tree == nullptr) {
    log.log(kNoConfiguration, common::SeverityError, name.c_str());
    package->uninitialize();
    return nullptr;
  }
  QMX_String type = tree->getChildAsString(QMX_String("connectionType"), QMX_String(""));
  if (!(type == "PEXED")) {
    log.log(kWrongType, common::SeverityError, name.c_str());
    package->uninitialize();
    return nullptr;
  }
  common::TokenizedPrincipalIdentity* converted = nullptr;
  // Builds a token from a standard identity as name, application and position. Of the position
  // only what follows the first slash is used: name "ann", application "app" and position
  // "desk/host7" give "ann+app+host7". The token is not passed through normaliseUserName().
  if (tree->getChildAsBool(QMX_String("ConvertSPI"), false) && principal != nullptr &&
      principal->getIdentityType() == common::PrincipalIdentity::StandardIdentity) {
    auto* s = static_cast<const common::StandardPrincipalIdentity*>(principal);
    std::string pos = s->getPosition().c_str();
    size_t slash = pos.find('/');
    if (slash != std::string::npos) pos = pos.substr(slash + 1);
    std::string token =
        std::string(s->getName().c_str()) + "+" + s->getAppName().c_str() + "+" + pos;
    if (!token.empty()) converted = tokenIdentity(QMX_String(token.c_str()));
  }
  const common::PrincipalIdentity* identity = converted != nullptr ? converted : principal;
  // The map is searched by the shared name, so different configured names that lead to the same
  // one can end up on a single connection if the user fits too.
  common::ComponentName shared = common::Component::getSharedComponentName(componentName, *tree);
  PEXED_ConnectionImpl* chosen = nullptr;
  for (PEXED_ConnectionImpl* c : map) {
    if (!(c->getComponentName() == shared)) continue;
    QMX_String user = userNameOf(tree);
    if (c->isValidConnection(identity, user)) {
      chosen = c;
      break;
    }
  }
  if (chosen == nullptr) {
    chosen = new PEXED_ConnectionImpl(shared, tree, log, identity, factory);
    chosen->_package = package;
    map.push_back(chosen);
  }
  // Not before this point: the search compares with it and the constructor clones it.
  delete converted;
  // Counted before init(), so a failure can be undone by the same decrement and dispose() as an
  // ordinary release, and a connection that others still hold survives it.
  chosen->incrementReference();
  if (!chosen->init()) {
    package->uninitialize();
    if (chosen->decrementReference() <= 0) chosen->dispose();
    return nullptr;
  }
  return chosen;
}

// _state is 1 until the first call, 3 during the attempt and after a failed one, and 2 once the
// settings are read and the adapter is acquired. Only state 1 starts any work, so later
// acquisitions neither read the settings again nor retry a failed start on this object. Success
// does not mean that the server was reached: the mount is only queued here.
bool PEXED_ConnectionImpl::init() {
  Guard<Mutex> g(_lock);
  if (_state == 1) {
    _state = 3;
    PEXED_Adapter* adapter = nullptr;
    if (readConfiguration() && (adapter = PEXED_Adapter::acquire()) != nullptr) {
      _spPEXED_Adapter = adapter;
      _state = 2;
      adapter->addConnection(this);
      adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(MountCallout), 0, false,
                                       false);
    } else {
      _logger.log(kInitFailed, common::SeverityError, getComponentName().getName().c_str());
    }
  }
  return isInitialized();
}

// The package comes first because dispose() may delete this object, and _package with it.
void PEXED_ConnectionImpl::release() {
  if (_package != nullptr) _package->uninitialize();
  if (decrementReference() <= 0) dispose();
}

void PEXED_ConnectionImpl::dispose() {
  if (_spPEXED_Adapter != nullptr) {
    // Deleted on the adapter thread, which alone may touch the channel and
    // the closures.
    _spPEXED_Adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(DeleteCallout), 0,
                                              false, true);
    return;
  }
  // Without an adapter there is no thread to leave the deletion to. The count is read again under
  // the class lock, as acquireImpl() may have found the connection in the map and raised it since
  // release() lowered it.
  Guard<Mutex> g(classLock());
  if (referenceCount() <= 0) delete this;
}

// A message put while the connection is not initialized is dropped without a notice to the caller.
void PEXED_ConnectionImpl::put(support::SmartPtr<common::Message>& msg) {
  if (!isInitialized()) return;
  QMX_VERIFY(_spPEXED_Adapter != nullptr);
  _spPEXED_Adapter->put(msg);
}

// The pointer carries one of the callout numbers, cast when the request was queued; it is never
// followed as an address.
void PEXED_ConnectionImpl::processCallout(void* code) {
  switch (reinterpret_cast<intptr_t>(code)) {
    case DeleteCallout: {
      Guard<Mutex> g(classLock());
      // The count may have risen since the request was queued, as acquireImpl() raises it under
      // this same lock; the connection then lives on. The guard holds a static mutex and not a
      // member, so it can still unlock after the delete.
      if (referenceCount() <= 0) delete this;
      return;
    }
    case CompleteCallout:
      pollPEXFileDescriptor();
      return;
    case MountCallout:
      adapterThreadInit();
      return;
    default:
      QMX_VERIFY_MSG(false, "Invalid threadCallback");
  }
}

// ---------------------------------------------------------------------------
// Configuration

bool PEXED_ConnectionImpl::configFault(const char* key, const char* why) {
  // Returns false in every case, so that a reader can report a refused key and fail in one
  // statement.
  _logger.log(kConfigFault, common::SeverityError, getComponentName().getName().c_str(), key, why);
  // The caller of the factory (the session starting its connections) can
  // tell why it got no connection.
  Connection::noteRefusedKey(key, why);
  return false;
}

// Ties each setting to its default, its limits and the member it fills. Row order matters:
// readConfiguration() reads up to "serverList", then up to "logFileName", then the rest, so a row
// moved past one of these is read in another step. Keys that depend on another through readWhen or
// follows stand below it.
const config::KeyTable<PEXED_ConnectionImpl>& PEXED_ConnectionImpl::keys() {
  using config::KeyNegative;
  using config::KeySpec;
  using Self = PEXED_ConnectionImpl;
  static const config::KeyWord kMountVersions[] = {{"MOUNT_VERSION_40", PEX_MV_40},
                                                   {"MOUNT_VERSION_45", PEX_MV_45},
                                                   {"MOUNT_VERSION_40BE", PEX_MV_40BE},
                                                   {"MOUNT_VERSION_AUTO", PEX_MV_AUTO}};
  static const config::KeyRow<Self> kRows[] = {
      // Who logs in: read as the connection is found or made, before the
      // rest (userNameOf), so the row has no member.
      {KeySpec::textKey("userName", ""), {}},
      {KeySpec::wordKey("mountVersion", "MOUNT_VERSION_AUTO", kMountVersions, PEX_MV_AUTO),
       &Self::_mountVersion},
      // Hosts are written "a,b", "a b" or "a, b"; the list goes to the mount
      // as the names joined by single blanks (an empty name would be tried
      // as a host).
      {KeySpec::namesKey("serverList"), &Self::_serverList},
      {KeySpec::numberKey("threadCallbackInterval", 500), &Self::_threadCallbackInterval},
      // A negative interval would make every keep-alive and time-out
      // negative, and the channel would time out at once.
      {KeySpec::numberKey("pingInterval", 20).atLeast(3).negativeGets(KeyNegative::Refused),
       &Self::_pingInterval},
      {KeySpec::numberKey("dispatchInterval", 10)
           .within(1, 1000)
           .negativeGets(KeyNegative::Ceiling),
       &Self::_dispatchInterval},
      {KeySpec::portKey("portNumber", 8101), &Self::_portNumber},
      {KeySpec::numberKey("messageThrottleRate", 200).within(50, 500), &Self::_messageThrottleRate},
      {KeySpec::flagKey("messageOnly", true), &Self::_messageOnly},
      {KeySpec::flagKey("logEnabled", false), &Self::_logEnabled},
      {KeySpec::textKey("logFileName", "QMX_PEXED.log").readWhen("logEnabled"),
       &Self::_logFileName},
      {KeySpec::numberKey("logFileSize", 100000)
           .within(10000, 1000000)
           .negativeGets(KeyNegative::Ceiling)
           .readWhen("logEnabled"),
       &Self::_logFileSize},
      {KeySpec::numberKey("marketDataItemContTimeout", 15000).atLeast(1000),
       &Self::_marketDataItemContTimeout},
      // The older name of the retry interval: written, it gives the
      // interval its default.
      {KeySpec::numberKey("reconnectSnkDistInterval", 15000), {}},
      {KeySpec::numberKey("connectRetryInterval", 15000)
           .atLeast(100)
           .negativeGets(KeyNegative::Default)
           .follows("reconnectSnkDistInterval"),
       &Self::_connectRetryInterval},
      {KeySpec::numberKey("connectSnkMinRetryDelay", 1000).atLeast(1000),
       &Self::_connectSnkMinRetryDelay},
      {KeySpec::numberKey("connectSnkMaxRetryDelay", 1000)
           .atMost(60000)
           .negativeGets(KeyNegative::Followed)
           .follows("connectSnkMinRetryDelay"),
       &Self::_connectSnkMaxRetryDelay},
      {KeySpec::numberKey("numOutputBuffers", 70).within(2, 3000), &Self::_numOutputBuffers},
  };
  static const config::KeyTable<Self> kTable = config::keyTable(kRows);
  return kTable;
}

// Reads the table in three steps, with work in between that uses what has been read so far. The
// first refused key ends it with false, which makes init() fail; corrected or ignored settings are
// only logged.
bool PEXED_ConnectionImpl::readConfiguration() {
  const config::ConfigTree* tree = getConfigTree();
  QMX_VERIFY_MSG(tree != nullptr, "PEXED_Connection has to have a config tree");
  setCapabilities(MarketDataSubStreamConnCapability | MarketDataSubSnapshotConnCapability |
                  MarketDataContributorConnCapability | RequiresPermissioningConnCapability |
                  DataDictTickerLineConnCapability);

  config::KeyReader<PEXED_ConnectionImpl> reader(keys(), tree, *this);
  auto refused = [&] { return configFault(reader.refusedKey(), reader.why().c_str()); };
  if (!reader.readThrough("serverList")) return refused();
  // The dictionary keys belong to the adapter (Adapters\PEXED_Adapter), for
  // every connection alike: set here they would be ignored without a word.
  for (const char* key :
       {"downloadDataDict", "masterFidFile", "enumTypeFile", "supportFullDataDict",
        "supportFullDataDictFromFile", "downloadFullTickerLineDataDict"}) {
    if (tree->getNode(key) == nullptr) continue;
    const std::string text = std::string("Connection ") + getComponentName().getName().c_str() +
                             ": " + key +
                             " is not a connection setting and is ignored here; set it as "
                             "Adapters\\PEXED_Adapter\\" +
                             key;
    _logger.log(kConfigWarning, common::SeverityWarning, text.c_str());
  }
  if (!reader.readThrough("logFileName")) return refused();
  // The microseconds of a timeval have to stay below 1000000, so 1000 ms, the upper limit of the
  // key, is written as one second. Anything less fits: 10 ms becomes 10000 microseconds.
  if (_dispatchInterval == 1000) {
    _dispatchTimeout = timeval{1, 0};
  } else {
    _dispatchTimeout = timeval{0, static_cast<suseconds_t>(_dispatchInterval * 1000)};
  }
  _renameRecall = false;
  if (_logEnabled) {
    // From here on _logFileName holds the path that is given to pexErrorLog(), no longer the
    // configured text. An unusable name gives a warning and does not refuse the connection.
    const ErrorLogName file =
        errorLogName(getComponentName().getName().c_str(), _logFileName.c_str(), "QMX_PEXED.log");
    _logFileName = QMX_String(file.path.c_str());
    if (!file.unusable.empty())
      _logger.log(kConfigWarning, common::SeverityWarning, file.unusable.c_str());
  }
  if (!reader.readThrough()) return refused();
  // The smaller value wins: a minimum of 5000 with a maximum of 2000 leaves both at 2000.
  if (_connectSnkMinRetryDelay > _connectSnkMaxRetryDelay) {
    _connectSnkMinRetryDelay = _connectSnkMaxRetryDelay;
    char text[160];
    std::snprintf(text, sizeof text,
                  "Wrong setting 'connectSnkMinRetryDelay'. QMX automatically sets this to %d\n\n",
                  static_cast<int>(_connectSnkMinRetryDelay));
    _logger.log(kRetryDelayCorrected, common::SeverityWarning, getComponentName().getName().c_str(),
                text);
  }
  return readServiceConfiguration();
}

// ---------------------------------------------------------------------------
// Mount, completion, disconnect (adapter thread)

bool PEXED_ConnectionImpl::isUp() const {
  return getConnectionStatus().getState() == ConnectionStatus::Up;
}

void PEXED_ConnectionImpl::sendStatus(bool up, const QMX_String& text, bool services) {
  ConnectionStatus status;
  status.setState(up ? ConnectionStatus::Up : ConnectionStatus::Down);
  status.setStatusCode(ConnectionStatus::None);
  status.setStatusText(text);
  sendConnectionStatus(status, services);
}

// Makes one attempt to mount. A failure queues the same callout again after the retry interval and
// reports the connection down, so attempts go on until one succeeds. After a success only the
// session, property and service handlers are set; those for data wait for registerPEXCallBacks().
// A call that finds a channel does nothing.
void PEXED_ConnectionImpl::adapterThreadInit() {
  QMX_VERIFY(_spPEXED_Adapter != nullptr);
  if (!_spPEXED_Adapter->isInitialized() || _channel >= 0) return;
  // Cleared before the mount and saved right after it, before later calls can change it; this is
  // how a lack of descriptors is told from a host that cannot be reached.
  errno = 0;
  _channel = pollPEXSnkConnection();
  const int mountError = errno;
  if (_channel < 0) {
    // The tests in this class take any negative number as no channel; -2 is also what disconnect()
    // leaves.
    _channel = -2;
    _spPEXED_Adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(MountCallout),
                                              static_cast<int>(_connectRetryInterval), false, true);
    char ms[24];
    std::snprintf(ms, sizeof ms, "%ld", _connectRetryInterval);
    _logger.log(kMountFailed, common::SeverityInformation, getComponentName().getName().c_str(),
                ms);
    char text[1200];
    if (support::isDescriptorShortage(mountError)) {
      // No host was tried: the process has no descriptor for the socket.
      std::snprintf(text, sizeof text, "Connection initialization failed, %s -(%s/%ld)",
                    support::descriptorShortageText(mountError), _serverList.c_str(), _portNumber);
    } else {
      std::snprintf(text, sizeof text,
                    "Connection initialization failed, Make Sure the host is available -(Invalid "
                    "%s/%ld)",
                    _serverList.c_str(), _portNumber);
    }
    sendStatus(false, QMX_String(text), true);
    return;
  }
  PEXInterface_45& api = gInterface;
  api.pexRegisterClassCallBack(_channel, PEX_EC_SESSION, handlePEXSessionEvent, this);
  api.pexRegisterCallBack(_channel, PEX_ET_PROPERTY_CHANGE, handlePEXPropertyChange, this);
  api.pexRegisterCallBack(_channel, PEX_ET_SERVICE_INFO, handleServiceInfo, this);
  // Without a descriptor there is nothing to wait on, and the channel moves on only when it is
  // polled. The first poll is queued with no delay; after that pollPEXFileDescriptor() queues
  // itself.
  if (_channelFD < 0)
    _spPEXED_Adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(CompleteCallout), 0,
                                              false, true);
}

int PEXED_ConnectionImpl::pollPEXSnkConnection() {
  PEXInterface_45& api = gInterface;
  QMX_String user = getUserToken();
  // The mount options are pairs of a code and an address, ended by 0. The settings, some of them
  // held as long, are copied into int variables first so that the addresses point at ints.
  int version = _mountVersion;
  int port = static_cast<int>(_portNumber);
  int rename = _renameRecall ? PEX_ON : PEX_OFF;
  int permission = PEX_ON;
  int buffers = static_cast<int>(_numOutputBuffers);
  int ping = static_cast<int>(_pingInterval);
  int channel =
      api.pexSnkMount(user.c_str(), PEX_SNK_MO_MOUNT_VERSION, &version, PEX_SNK_MO_PORT_NUMBER,
                      &port, PEX_SNK_MO_HOST_LIST, _serverList.c_str(), PEX_SNK_MO_RENAME_RECALL,
                      &rename, PEX_SNK_MO_PERMISSION_DATA, &permission, PEX_SNK_MO_NUM_IPC_OUT_BUF,
                      &buffers, PEX_SNK_MO_PING_INTERVAL, &ping, 0);
  if (channel < 0) return channel;
  if (_logEnabled) {
    // The library's error log is a diagnostic aid: when it cannot be set up
    // (the library says why in its default log) the channel goes on without
    // it, with every other property it needs, and q hears nothing of it.
    int on = 1;
    if (api.pexErrorLog(_logFileName.c_str(), static_cast<int32_t>(_logFileSize)) >= 0) {
      api.pexSetProperty(channel, PEX_OPT_LOG_FUNCTION_ERROR, &on);
      api.pexSetProperty(channel, PEX_OPT_LOG_EVENT_FAIL, &on);
    }
  }
  int imageOnly = _messageOnly ? 1 : 0;
  api.pexSetProperty(channel, PEX_OPT_IMAGE_ONLY, &imageOnly);
  int minDelay = kNoRemountOfItsOwnSec;
  int maxDelay = kNoRemountOfItsOwnSec;
  // Unlike the log properties, these two have to be accepted: otherwise the layer would retry a
  // lost session at its own pace, beside the tries timed by startRetryPeriod().
  QMX_VERIFY_MSG(api.pexSetProperty(channel, PEX_SNK_MIN_RETRY_DELAY, &minDelay) >= 0,
                 "Fail to set the PEX_SNK_MIN_RETRY_DELAY");
  QMX_VERIFY_MSG(api.pexSetProperty(channel, PEX_SNK_MAX_RETRY_DELAY, &maxDelay) >= 0,
                 "Fail to set the PEX_SNK_MAX_RETRY_DELAY");
  return channel;
}

int PEXED_ConnectionImpl::pollIntervalMs() const {
  // Rounds the microseconds up, so a short timeout never turns into a wait of 0: 10000 gives 10,
  // and 1 would give 1.
  return static_cast<int>(_dispatchTimeout.tv_sec * 1000 + (_dispatchTimeout.tv_usec + 999) / 1000);
}

// Dispatches what the channel has within the budget and returns true when the library's result is
// positive, so that the caller can tell whether to come back. Without a channel it returns false
// and touches nothing.
bool PEXED_ConnectionImpl::serve(int budget) {
  if (_channel < 0) return false;
  // The pass begins once the wait has reported input: its events share
  // this one clock read as their arrival time.
  PEXED_Adapter* adapter = _spPEXED_Adapter;
  if (adapter != nullptr) adapter->setPassArrivalNs(support::monotonicNs());
  bool more;
  {
    // The item events of the turn go to each session in runs, one hand-over
    // each, when the turn ends.
    common::HandOverBatch batch;
    more = gInterface.pexDispatchEvent(_channel, budget) > 0;
  }
  // Reset only after the inner block has ended and the batch has handed over its events. The local
  // adapter pointer was read before the dispatch, so both calls reach the same object whatever the
  // handlers did.
  if (adapter != nullptr) adapter->setPassArrivalNs(0);
  return more;
}

void PEXED_ConnectionImpl::sessionLost() {
  // The layer tried once already as it saw the loss.
  _sessionLost = true;
  startRetryPeriod();
}

// Sets when the next try is due and how long the present one is polled closely. With an interval
// of 15000 ms that is 15000 and 2000 ms from now; with 500 ms both fall at 500, so the window
// never runs past the next try.
void PEXED_ConnectionImpl::startRetryPeriod() {
  const int64_t now = kvt_gettime_milli();
  _retryDueMs = now + _connectRetryInterval;
  _attemptEndsMs = now + std::min<int64_t>(kRemountWindowMs, _connectRetryInterval);
}

// Used as a pair around one dispatch: true lets the layer try during it, false shuts that off
// again. Leaving out the second call would let the layer go on trying with no delay.
void PEXED_ConnectionImpl::letLostSessionRetry(bool allow) {
  // Lowering the layer's longest delay cuts the wait it is in: its next
  // poll tries again. Raised again at once, a failed try waits for the
  // connection's next turn.
  int delay = allow ? 0 : kNoRemountOfItsOwnSec;
  gInterface.pexSetProperty(_channel, PEX_SNK_MAX_RETRY_DELAY, &delay);
  if (!allow) return;
  // The next due time counts from the start of this try, not from its failure.
  startRetryPeriod();
}

// Within the window, or while a mount is under way, the answer is 20 ms. After that one wait
// covers the rest: 3000 ms into a period of 15000 it is 12000 ms.
int PEXED_ConnectionImpl::lostSessionPollMs() const {
  const int64_t now = kvt_gettime_milli();
  if (now < _attemptEndsMs || (_channel >= 0 && pex_SinkMountUnderWay(_channel)))
    return kRemountPollMs;
  // A due time already passed would give zero or a negative delay; the floor of 1 prevents that.
  return static_cast<int>(std::max<int64_t>(1, _retryDueMs - now));
}

// Drives a channel that has no descriptor, queueing itself until one appears; then it ends the
// chain and reports the connection up. Handlers run inside the dispatch and may change _channel
// and _channelFD, so both are read again after it.
void PEXED_ConnectionImpl::pollPEXFileDescriptor() {
  if (_spPEXED_Adapter == nullptr || _spPEXED_Adapter->isExitingMainLoop() || _channel < 0) return;
  // Worked out once and used on both sides of the dispatch, so the delay is raised again exactly
  // when it was lowered, even if a handler changes the session's state in between.
  const bool retry = _sessionLost && _channelFD < 0 && kvt_gettime_milli() >= _retryDueMs;
  if (retry) letLostSessionRetry(true);
  gInterface.pexDispatchEvent(_channel, -1);
  if (_channel < 0) return;  // a handler dismounted it
  if (retry) letLostSessionRetry(false);
  if (_channelFD < 0) {
    // A first connection is polled at the configured callback interval, 500 ms by default; a lost
    // session follows its retry schedule.
    const int next = _sessionLost ? lostSessionPollMs() : static_cast<int>(_threadCallbackInterval);
    _spPEXED_Adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(CompleteCallout), next,
                                              false, true);
    return;
  }
  _sessionLost = false;
  int throttle = static_cast<int>(_messageThrottleRate);
  QMX_VERIFY_MSG(gInterface.pexSetProperty(_channel, PEX_SNK_RESPONSE_THROTTLE, &throttle) >= 0,
                 "Fail to set the PEX_SNK_RESPONSE_THROTTLE");
  // The session already knows the connection as up, so it gets no second notice.
  if (isUp()) return;
  // The handlers belong to the channel. A recovered session keeps its channel and needs no new
  // ones, while disconnect() sets the flag again because the next mount brings another channel.
  // They are registered before the status goes out, so they are in place when the session hears
  // that it may use the connection.
  if (_firstConnect) {
    registerPEXCallBacks();
    _firstConnect = false;
    sendStatus(true, QMX_String("Connection initialization succeded"), false);
  } else {
    sendStatus(true, QMX_String("Connection is recovered from disconnect"), false);
  }
}

void PEXED_ConnectionImpl::registerPEXCallBacks() {
  QMX_VERIFY(_channel >= 0 && _channelFD >= 0);
  PEXInterface_45& api = gInterface;
  api.pexRegisterClassCallBack(_channel, PEX_EC_DEFAULT, handleUnknownEvent, this);
  api.pexRegisterClassCallBack(_channel, PEX_EC_ITEM_STATUS, handleItemStatus, this);
  api.pexRegisterClassCallBack(_channel, PEX_EC_ITEM_DATA, handleItemData, this);
  api.pexRegisterClassCallBack(_channel, PEX_EC_INSERT_RESPONSE, handleInsertResponse, this);
  api.pexRegisterCallBack(_channel, PEX_ET_BROADCAST, handleBroadcast, this);
  api.pexRegisterClassCallBack(_channel, PEX_EC_GROUP_STATUS, handleGroupStatus, this);
  api.pexRegisterCallBack(_channel, PEX_ET_GROUP_ID, handleGroupEvent, this);
  api.pexRegisterCallBack(_channel, PEX_ET_GROUP_MERGE, handleGroupEvent, this);
  api.pexRegisterCallBack(_channel, PEX_ET_RENAME, handleRenameEvent, this);
  api.pexRegisterCallBack(_channel, PEX_ET_ACCESS_LOCK, handleAccessLockEvent, this);
  api.pexRegisterCallBack(_channel, PEX_ET_CONFIG_DATA, handleConfigDataEvent, this);
  api.pexRegisterCallBack(_channel, PEX_ET_CONFIG_NAK, handleConfigDataEvent, this);
  api.pexRegisterCallBack(_channel, PEX_ET_PERMISSION_DATA, handlePermissionDataEvent, this);
}

// False means either that there is no channel, in which case the library is not called, or that
// the library did not take the event.
bool PEXED_ConnectionImpl::sendPEXMessage(int eventType, PEX_EVENT_INFO* info) {
  if (_channel < 0) return false;
  return gInterface.pexPostEvent(_channel, eventType, info) == 0;
}

// Also works without a channel: the dismount is then left out, but the state is reset and the
// closures are still given back. The event is posted before _channel is overwritten. The closures
// go last, when sendPEXMessage() already refuses, so nothing they set off is sent through it on
// the old channel.
void PEXED_ConnectionImpl::disconnect() {
  if (_channel >= 0) {
    PEX_EVENT_INFO e{};
    e.SessionDismount.SessionStatus = PEX_SS_DELETED;
    e.SessionDismount.Text = "Disconnected";
    gInterface.pexPostEvent(_channel, PEX_ET_SESSION_DISMOUNT, &e);
  }
  _channel = -2;
  _channelFD = -1;
  _firstConnect = true;
  _sessionLost = false;
  if (_spPEXED_Adapter != nullptr) _spPEXED_Adapter->cleanUpAdapterClosuresForConnection(this);
}

// Gives the channel up altogether, unlike sessionLost(), which keeps it. The next attempt is a
// complete new mount after the retry interval, 15000 ms by default.
void PEXED_ConnectionImpl::processPEXConnectionIOException() {
  disconnect();
  if (_spPEXED_Adapter != nullptr)
    _spPEXED_Adapter->addThreadCalloutRequest(*this, reinterpret_cast<void*>(MountCallout),
                                              static_cast<int>(_connectRetryInterval), false, true);
}

}  // namespace sessionLayer
}  // namespace qmx
