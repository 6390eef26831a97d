#include "adapters/lume3/LUME3_Transport.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "adapters/lume3/LUME3_Connection.h"
#include "adapters/lume3/QZ5_Connection.h"
#include "bus/client/qz.h"
#include "bus/sessions/NoxQz5Transport.h"
#include "bus/sessions/NoxSession.h"
#include "busmsg/runtime/NoxErr.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/Adapter/SharedConnection.h"
#include "events/Component/Component.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using support::Guard;
using support::Mutex;

namespace {

constexpr uint32_t kNoConfiguration = 0xC000106Du;  // QZ_NO_CONFIGURATION
constexpr uint32_t kWrongType = 0xC000106Eu;        // QZ_WRONG_TYPE
constexpr uint32_t kNoAdapter = 0xC000106Fu;
constexpr uint32_t kTransportUp = 0x80001069u;
constexpr uint32_t kKeyRefused = 0xC0001070u;

// The first connect of a transport, under way on this thread: the bus
// client's round of attempts is made one attempt per call, so the adapter
// thread serves its other work (and the connection reports the daemon
// missing) between them. Set while the attempt runs.
struct FirstConnect {
  bool active = false;
  bool failed = false;   // the attempt found no daemon
  int perRound = 1;      // attempts in a round of the bus client
  uint32_t pauseMs = 0;  // the pause between them
};
thread_local FirstConnect firstConnect;

int attemptFailed(int perRound, uint32_t pauseMs) {
  if (!firstConnect.active) return 0;
  firstConnect.failed = true;
  firstConnect.perRound = perRound;
  firstConnect.pauseMs = pauseMs;
  return 1;
}
constexpr uint32_t kInitFailed = 0x8000106Au;

Mutex& classLock() {
  static Mutex* m = new Mutex;
  return *m;
}

std::vector<LUME3_TransportImpl*>& transportMap() {
  static auto* map = new std::vector<LUME3_TransportImpl*>;
  return *map;
}

}  // namespace

int LUME3_TransportImpl::transportCount() {
  Guard<Mutex> g(classLock());
  return static_cast<int>(transportMap().size());
}

LUME3_TransportImpl::LUME3_TransportImpl(const common::ComponentName& name,
                                         const config::ConfigTree* tree,
                                         logger::ComponentLogger& logger,
                                         const common::EventSourceFactory* factory)
    : LUME3_AdapterConnection(name, tree, logger, LUME3, factory), logger_(logger) {}

LUME3_TransportImpl* LUME3_TransportImpl::acquireImpl(const QMX_String& name,
                                                      const common::EventSourceFactory* factory) {
  Guard<Mutex> g(classLock());
  LUME3_AdapterPackageClass* package = LUME3_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  return acquireSharedConnection(name, "QZ", package, transportMap(), kNoConfiguration, kWrongType,
                                 [&](const common::ComponentName& shared,
                                     const config::ConfigTree* tree, logger::ComponentLogger& log) {
                                   LUME3_TransportImpl* created =
                                       new LUME3_TransportImpl(shared, tree, log, factory);
                                   created->package_ = package;
                                   transportMap().push_back(created);
                                   return created;
                                 });
}

bool LUME3_TransportImpl::readConfiguration() {
  setCapabilities(0x380);
  const config::ConfigTree* tree = getConfigTree();
  service_ = QMX_String();
  daemon_ = QMX_String();
  network_ = QMX_String();
  connectRetryInterval_ = 15000;
  if (tree == nullptr) return true;
  service_ = tree->getChildAsString(QMX_String("service"), QMX_String(""));
  daemon_ = tree->getChildAsString(QMX_String("daemon"), QMX_String(""));
  network_ = tree->getChildAsString(QMX_String("network"), QMX_String(""));
  const int32_t v = tree->getChildAsLong(QMX_String("connectRetryInterval"), 15000);
  connectRetryInterval_ = v < 100 ? 100 : v;
  // A port past 16 bits would reach whatever listens on its low 16 bits;
  // a form the bus client cannot read would never connect.
  const std::string why = busDaemonFault(daemon_.c_str());
  if (why.empty()) return true;
  logger_.log(kKeyRefused, common::SeverityError, getComponentName().getName().c_str(), "daemon",
              why.c_str());
  Connection::noteRefusedKey("daemon", why.c_str());
  return false;
}

QMX_String LUME3_TransportImpl::description(const char* last) const {
  QMX_String d("\n");
  d.append("\tservice:\t").append(service_).append("\n");
  d.append("\tdaemon:\t").append(daemon_).append("\n");
  d.append("\tnetwork:\t").append(network_).append("\n");
  d.append(last);
  return d;
}

bool LUME3_TransportImpl::init() {
  Guard<Mutex> g(mutex_);
  if (state_ == 1) {
    state_ = 3;
    if (!readConfiguration()) return false;
    adapter_ = LUME3_Adapter::acquire();
    if (adapter_ != nullptr) {
      state_ = 2;
      adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(InitCallout), 0, false,
                                        false);
    } else {
      logger_.log(kNoAdapter, common::SeverityError, getComponentName().getFullName().c_str(),
                  description("\n").c_str());
    }
  }
  return isInitialized();
}

void LUME3_TransportImpl::release() {
  if (package_ != nullptr) package_->uninitialize();
  if (decrementReference() <= 0) dispose();
}

void LUME3_TransportImpl::dispose() {
  if (adapter_ != nullptr) {
    // Deleted on the adapter thread, which alone touches the bus session.
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(DeleteCallout), 0, false,
                                      false);
    return;
  }
  if (referenceCount() <= 0) delete this;
}

void LUME3_TransportImpl::put(support::SmartPtr<common::Message>& msg) {
  if (!isInitialized() || adapter_ == nullptr) return;
  adapter_->put(msg);
}

void LUME3_TransportImpl::processCallout(void* closure) {
  switch (reinterpret_cast<intptr_t>(closure)) {
    case DeleteCallout:
      if (referenceCount() <= 0) delete this;
      return;
    case InitCallout:
      initOnAdapterThread();
      return;
    default:
      return;
  }
}

void LUME3_TransportImpl::sendStatus(ConnectionStatus::State state, const char* text) {
  ConnectionStatus status;
  status.setState(state);
  status.setStatusCode(ConnectionStatus::None);
  if (text != nullptr) status.setStatusText(QMX_String(text));
  sendConnectionStatus(status, false);
}

void LUME3_TransportImpl::initOnAdapterThread() {
  if (adapter_ == nullptr || noxTransport_ != nullptr) return;
  // A connect to a daemon that never answers would hold the requests
  // waiting for the thread (q's exit among them) for each transport in turn.
  if (adapter_->connectWaits(*this, reinterpret_cast<void*>(InitCallout))) return;
  nox::NoxSession* session = LUME3_Adapter::busSession();
  if (session == nullptr || !adapter_->isInitialized()) return;
  // The bus client's events run on the process bus session, which the
  // adapter thread serves.
  nox::NoxQzBridgeRegister();
  auto* transport = new nox::NoxQz5Transport(false);
  int rc;
  {
    LUME3_Adapter::ConnectScope scope(adapter_);
    qz_SetConnectAttemptFailed(&attemptFailed);
    firstConnect = FirstConnect();
    firstConnect.active = true;
    rc = transport->Init(service_.c_str(), network_.c_str(), daemon_.c_str(), session);
    firstConnect.active = false;
  }
  if (!adapter_->isInitialized()) {
    delete transport;
    return;
  }
  if (rc == 0) {
    startAttempts_ = 0;
    noxTransport_ = transport;
    sendStatus(ConnectionStatus::Up, nullptr);
    { Guard<Mutex> g(mutex_); }
    logger_.log(kTransportUp, common::SeverityInformation, getComponentName().getFullName().c_str(),
                description("\n").c_str());
    // The connections over it come up now rather than at their next try.
    LUME3_ConnectionImpl::processTransportUp(this);
    return;
  }
  // Every attempt starts from a new bus transport. Within a round the next
  // attempt follows after the bus client's pause; a round that found
  // nothing is followed by connectRetryInterval.
  delete transport;
  if (!isDown()) sendStatus(ConnectionStatus::Down, "Connection initialization failed");
  if (firstConnect.failed && ++startAttempts_ < firstConnect.perRound) {
    const uint32_t pause = std::min<uint32_t>(firstConnect.pauseMs, INT32_MAX);
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(InitCallout),
                                      static_cast<int>(pause), false, false);
    return;
  }
  startAttempts_ = 0;
  adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(InitCallout),
                                    connectRetryInterval_, false, false);
  char code[512];
  std::snprintf(code, sizeof code, "'%d-%s'\n\n", rc, nox::NoxErr::NoxLume3Text(rc));
  char interval[32];
  std::snprintf(interval, sizeof interval, "%d\n\n", static_cast<int>(connectRetryInterval_));
  logger_.log(kInitFailed, common::SeverityWarning, getComponentName().getFullName().c_str(), code,
              interval, description("\n").c_str());
}

LUME3_TransportImpl::~LUME3_TransportImpl() {
  {
    Guard<Mutex> g(classLock());
    auto& map = transportMap();
    map.erase(std::remove(map.begin(), map.end(), this), map.end());
  }
  if (adapter_ != nullptr) {
    delete noxTransport_;
    noxTransport_ = nullptr;
    adapter_->dropThreadCalloutRequests(*this);
    adapter_->release();
    adapter_ = nullptr;
  }
  package_ = nullptr;
}

}  // namespace sessionLayer
}  // namespace qmx
