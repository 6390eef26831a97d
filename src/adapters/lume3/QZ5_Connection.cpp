#include "adapters/lume3/QZ5_Connection.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bus/sessions/NoxQz5Transport.h"
#include "bus/sessions/NoxSession.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "config/ConfigPort.h"
#include "connections/Adapter/SharedConnection.h"
#include "connections/ConnectionMsgs.h"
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

constexpr uint32_t kNoConfiguration = 0xC000106Du;
constexpr uint32_t kWrongType = 0xC000106Eu;
constexpr uint32_t kNoAdapter = 0xC000106Fu;
constexpr uint32_t kSessionOpen = 0x80001069u;
constexpr uint32_t kOpenFailed = 0x8000106Au;
constexpr uint32_t kTermFailed = 0x8000106Cu;
constexpr uint32_t kKeyRefused = 0xC0001070u;

Mutex& classLock() {
  static Mutex* m = new Mutex;
  return *m;
}

std::vector<QZ5_ConnectionImpl*>& connectionMap() {
  static auto* map = new std::vector<QZ5_ConnectionImpl*>;
  return *map;
}

void advisoriesCallback(qz_SessionHandle, const void* subject, const void*, int, uint32_t,
                        const void*, void* closure) {
  if (closure == nullptr || subject == nullptr) return;
  static_cast<QZ5_ConnectionImpl*>(closure)->processAdvisoriesCallback(
      static_cast<const char*>(subject));
}

Connection* factoryAcquire(const QMX_String& name, const common::PrincipalIdentity*, void*,
                           const common::EventSourceFactory* factory,
                           Connection::VELPerfOptimizationEnum) {
  return QZ5_Connection::acquire(name, factory);
}

}  // namespace

QZ5_Connection* QZ5_Connection::acquire(const QMX_String& name,
                                        const common::EventSourceFactory* factory) {
  return QZ5_ConnectionImpl::acquireImpl(name, factory);
}

void QZ5_Connection::registerWithConnectionFactory() {
  Connection::setAcquireFunction(Connection::QZ, &factoryAcquire);
}

QZ5_ConnectionImpl::QZ5_ConnectionImpl(const common::ComponentName& name,
                                       const config::ConfigTree* tree,
                                       logger::ComponentLogger& logger)
    : QZ5_Connection(name, tree, logger, nullptr), logger_(logger) {}

QZ5_ConnectionImpl* QZ5_ConnectionImpl::acquireImpl(const QMX_String& name,
                                                    const common::EventSourceFactory*) {
  Guard<Mutex> g(classLock());
  LUME3_AdapterPackageClass* package = LUME3_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  return acquireSharedConnection(name, "QZ", package, connectionMap(), kNoConfiguration, kWrongType,
                                 [&](const common::ComponentName& shared,
                                     const config::ConfigTree* tree, logger::ComponentLogger& log) {
                                   QZ5_ConnectionImpl* created =
                                       new QZ5_ConnectionImpl(shared, tree, log);
                                   created->package_ = package;
                                   connectionMap().push_back(created);
                                   return created;
                                 });
}

std::string busDaemonFault(const std::string& daemon) {
  if (daemon.empty() || daemon == "-") return std::string();
  // The bus client reads "tcp" exactly, then the host up to the next ':'
  // when there is one, then the port: decimal digits, five at most.
  if (daemon.compare(0, 4, "tcp:") != 0)
    return daemon + ": a bus daemon is written tcp:PORT or tcp:HOST:PORT";
  const size_t colon = daemon.find(':', 4);
  if (colon == 4) return daemon + ": no host before the port";
  if (colon != std::string::npos && colon - 4 > kBusDaemonHostMax)
    return daemon + ": the host is longer than " + std::to_string(kBusDaemonHostMax) +
           " characters";
  const std::string port = daemon.substr(colon == std::string::npos ? 4 : colon + 1);
  const std::string fault = config::portTextFault(port, false);
  if (!fault.empty()) return daemon + ": port " + port + " is " + fault;
  if (port.size() > 5) return daemon + ": port " + port + " has more than five digits";
  return std::string();
}

bool QZ5_ConnectionImpl::readConfiguration() {
  const config::ConfigTree* tree = getConfigTree();
  qzService_ = QMX_String();
  qzDaemon_ = QMX_String();
  qzNetwork_ = QMX_String();
  qzRetryInterval_ = 15000;
  if (tree == nullptr) return true;
  qzService_ = tree->getChildAsString(QMX_String("service"), QMX_String(""));
  qzDaemon_ = tree->getChildAsString(QMX_String("daemon"), QMX_String(""));
  qzNetwork_ = tree->getChildAsString(QMX_String("network"), QMX_String(""));
  const int32_t v = tree->getChildAsLong(QMX_String("connectRetryInterval"), 15000);
  qzRetryInterval_ = v < 100 ? 100 : v;
  // A port past 16 bits would reach whatever listens on its low 16 bits;
  // a form the bus client cannot read would never connect.
  const std::string why = busDaemonFault(qzDaemon_.c_str());
  if (why.empty()) return true;
  logger_.log(kKeyRefused, common::SeverityError, getComponentName().getName().c_str(), "daemon",
              why.c_str());
  Connection::noteRefusedKey("daemon", why.c_str());
  return false;
}

QMX_String QZ5_ConnectionImpl::description(const char* serviceEnd, const char* daemonEnd,
                                           const char* networkEnd) const {
  QMX_String d;
  d.append("\tservice:\t").append(qzService_).append(serviceEnd);
  d.append("\tdaemon:\t").append(qzDaemon_).append(daemonEnd);
  d.append("\tnetwork:\t").append(qzNetwork_).append(networkEnd);
  return d;
}

bool QZ5_ConnectionImpl::init() {
  Guard<Mutex> g(mutex_);
  if (state_ == 1) {
    state_ = 3;
    if (!readConfiguration()) return false;
    adapter_ = LUME3_Adapter::acquire();
    if (adapter_ != nullptr) {
      state_ = 2;
      adapter_->addConnection(this);
      adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(OpenCallout), 0, false,
                                        false);
    } else {
      logger_.log(kNoAdapter, common::SeverityError, getComponentName().getFullName().c_str(),
                  description("\n\n", "\n\n", "\n\n").c_str());
    }
  }
  return isInitialized();
}

void QZ5_ConnectionImpl::release() {
  if (package_ != nullptr) package_->uninitialize();
  if (decrementReference() <= 0) dispose();
}

void QZ5_ConnectionImpl::dispose() {
  if (adapter_ != nullptr) {
    // Deleted on the adapter thread, which alone touches the bus session.
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(DeleteCallout), 0, false,
                                      false);
    return;
  }
  if (referenceCount() <= 0) delete this;
}

void QZ5_ConnectionImpl::put(support::SmartPtr<common::Message>& msg) {
  if (!isInitialized() || adapter_ == nullptr) return;
  // A connect under way on the adapter thread gives way to these.
  const int32_t type = msg.isNull() ? 0 : msg->getMsgType();
  if (type == ClientShutdownReqMsgEnum || type == ConnectionCapabilitiesCloseReqMsgEnum)
    adapter_->noteControlPut();
  adapter_->put(msg);
}

void QZ5_ConnectionImpl::processCallout(void* closure) {
  switch (reinterpret_cast<intptr_t>(closure)) {
    case DeleteCallout:
      if (referenceCount() <= 0) delete this;
      return;
    case OpenCallout:
      openSession();
      return;
    default:
      return;
  }
}

void QZ5_ConnectionImpl::sendStatus(ConnectionStatus::State state,
                                    ConnectionStatus::StatusCode code, const char* text) {
  ConnectionStatus status;
  status.setState(state);
  status.setStatusCode(code);
  if (text != nullptr) status.setStatusText(QMX_String(text));
  sendConnectionStatus(status, false);
}

void QZ5_ConnectionImpl::openSession() {
  if (adapter_ == nullptr || !adapter_->isInitialized() || session_.load() != nullptr) return;
  // No connect holds up the requests waiting for the thread.
  if (adapter_->connectWaits(*this, reinterpret_cast<void*>(OpenCallout))) return;
  qz_SessionHandle s = nullptr;
  // The bus client's events run on the process bus session, which the
  // adapter thread serves.
  nox::NoxQzBridgeRegister();
  int rc;
  {
    LUME3_Adapter::ConnectScope scope(adapter_);
    rc = qz_InitCst(&s, LUME3_Adapter::busSession(), qzService_.c_str(), qzNetwork_.c_str(),
                    qzDaemon_.c_str());
  }
  if (!adapter_->isInitialized()) {
    if (rc == 0 && s != nullptr) qz_Term(s);
    return;
  }
  if (rc != 0 || s == nullptr) {
    sendStatus(ConnectionStatus::Down, ConnectionStatus::None, "Connection initialization failed");
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(OpenCallout), qzRetryInterval_,
                                      false, false);
    char code[512];
    std::snprintf(code, sizeof code, "'%d-%s'\n\n", rc, qz_ErrorText(nullptr, rc));
    char interval[32];
    std::snprintf(interval, sizeof interval, "%d\n\n", static_cast<int>(qzRetryInterval_));
    logger_.log(kOpenFailed, common::SeverityWarning, getComponentName().getFullName().c_str(),
                code, interval, description("\n", "\n", "\n\n").c_str());
    return;
  }
  session_ = s;
  sendStatus(ConnectionStatus::Up, ConnectionStatus::None, nullptr);
  { Guard<Mutex> g(mutex_); }
  // A refused listen leaves the connection blind to daemon losses: said so.
  qz_ListenId id = nullptr;
  if (qz_ListenSubject(s, &id, "_QZ.*.SYSTEM.>", &advisoriesCallback, this) != 0) {
    logger_.log(kOpenFailed, common::SeverityWarning, getComponentName().getFullName().c_str(),
                "'advisory listen refused'\n\n", "0\n\n", description("\n", "\n", "\n\n").c_str());
  } else {
    listenId_ = id;
  }
  logger_.log(kSessionOpen, common::SeverityInformation, getComponentName().getFullName().c_str(),
              description("\n", "\n", "\n\n").c_str());
}

void QZ5_ConnectionImpl::processAdvisoriesCallback(const char* subject) {
  if (!isInitialized()) return;
  const QMX_String s(subject);
  if (s == "_QZ.ERROR.SYSTEM.CLIENT.SLOWCONSUMER") {
    sendStatus(ConnectionStatus::Up, ConnectionStatus::IntermittentProblems,
               "Slow consumer advisory received");
  } else if (s == "_QZ.ERROR.SYSTEM.CLIENT.FASTPRODUCER") {
    sendStatus(ConnectionStatus::Up, ConnectionStatus::IntermittentProblems,
               "Fast producer advisory received");
  } else if (s == "_QZ.WARN.SYSTEM.QZD.DISCONNECTED") {
    sendStatus(ConnectionStatus::Down, ConnectionStatus::None, "Connection down");
  } else if (s == "_QZ.INFO.SYSTEM.QZD.CONNECTED") {
    sendStatus(ConnectionStatus::Up, ConnectionStatus::None, "Connection up");
  }
}

QZ5_ConnectionImpl::~QZ5_ConnectionImpl() {
  {
    Guard<Mutex> g(classLock());
    auto& map = connectionMap();
    map.erase(std::remove(map.begin(), map.end(), this), map.end());
  }
  if (adapter_ != nullptr) {
    if (qz_SessionHandle s = session_.load()) {
      if (listenId_ != nullptr) qz_Close(s, listenId_);
      const int rc = qz_Term(s);
      if (rc != 0) {
        char code[512];
        std::snprintf(code, sizeof code, "'%d-%s'\n\n", rc, qz_ErrorText(nullptr, rc));
        logger_.log(kTermFailed, common::SeverityWarning, getComponentName().getFullName().c_str(),
                    code, QMX_String("\n").append(description("\n", "\n", "\n\n")).c_str());
      }
      session_ = nullptr;
    }
    adapter_->dropThreadCalloutRequests(*this);
    adapter_->dropConnection(this);
    adapter_->release();
    adapter_ = nullptr;
  }
  package_ = nullptr;
}

}  // namespace sessionLayer
}  // namespace qmx
