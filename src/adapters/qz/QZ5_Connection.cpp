#include "adapters/qz/QZ5_Connection.h"

#include <cstdio>

#include "bus/sessions/NoxQz5Transport.h"
#include "bus/sessions/NoxSession.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using support::Guard;
using support::Mutex;

namespace {

constexpr uint32_t kSessionOpen = 0x80001069u;
constexpr uint32_t kOpenFailed = 0x8000106Au;
constexpr uint32_t kTermFailed = 0x8000106Cu;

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
    : QZ5_Connection(name, tree, logger, nullptr) {}

QZ5_ConnectionImpl* QZ5_ConnectionImpl::acquireImpl(const QMX_String& name,
                                                    const common::EventSourceFactory*) {
  return acquireEntry<QZ5_ConnectionImpl>(
      name, "QZ",
      [](const common::ComponentName& shared, const config::ConfigTree* tree,
         logger::ComponentLogger& log) { return new QZ5_ConnectionImpl(shared, tree, log); });
}

void QZ5_ConnectionImpl::start() {
  if (adapter_ == nullptr || !adapter_->isInitialized() || session_.load() != nullptr) return;
  // No connect holds up the requests waiting for the thread.
  if (adapter_->connectWaits(*this, reinterpret_cast<void*>(StartCallout))) return;
  qz_SessionHandle s = nullptr;
  // The bus client's events run on the process bus session, which the
  // adapter thread serves.
  nox::NoxQzBridgeRegister();
  int rc;
  {
    LUME3_Adapter::ConnectScope scope(adapter_);
    rc = qz_InitCst(&s, LUME3_Adapter::busSession(), service_.c_str(), network_.c_str(),
                    daemon_.c_str());
  }
  if (!adapter_->isInitialized()) {
    if (rc == 0 && s != nullptr) qz_Term(s);
    return;
  }
  if (rc != 0 || s == nullptr) {
    sendStatus(ConnectionStatus::Down, ConnectionStatus::None, "Connection initialization failed");
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(StartCallout),
                                      connectRetryInterval_, false, false);
    char code[512];
    std::snprintf(code, sizeof code, "'%d-%s'\n\n", rc, qz_ErrorText(nullptr, rc));
    char interval[32];
    std::snprintf(interval, sizeof interval, "%d\n\n", static_cast<int>(connectRetryInterval_));
    logger_.log(kOpenFailed, common::SeverityWarning, getComponentName().getFullName().c_str(),
                code, interval, busNames("\n", "\n", "\n\n").c_str());
    return;
  }
  session_ = s;
  sendStatus(ConnectionStatus::Up, ConnectionStatus::None, nullptr);
  { Guard<Mutex> g(mutex_); }
  // A refused listen leaves the connection blind to daemon losses: said so.
  qz_ListenId id = nullptr;
  if (qz_ListenSubject(s, &id, "_QZ.*.SYSTEM.>", &advisoriesCallback, this) != 0) {
    logger_.log(kOpenFailed, common::SeverityWarning, getComponentName().getFullName().c_str(),
                "'advisory listen refused'\n\n", "0\n\n", busNames("\n", "\n", "\n\n").c_str());
  } else {
    listenId_ = id;
  }
  logger_.log(kSessionOpen, common::SeverityInformation, getComponentName().getFullName().c_str(),
              busNames("\n", "\n", "\n\n").c_str());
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
  LUME3_EntryList<QZ5_ConnectionImpl>::forget(this);
  if (adapter_ != nullptr) {
    if (qz_SessionHandle s = session_.load()) {
      if (listenId_ != nullptr) qz_Close(s, listenId_);
      const int rc = qz_Term(s);
      if (rc != 0) {
        char code[512];
        std::snprintf(code, sizeof code, "'%d-%s'\n\n", rc, qz_ErrorText(nullptr, rc));
        logger_.log(kTermFailed, common::SeverityWarning, getComponentName().getFullName().c_str(),
                    code, QMX_String("\n").append(busNames("\n", "\n", "\n\n")).c_str());
      }
      session_ = nullptr;
    }
  }
}

}  // namespace sessionLayer
}  // namespace qmx
