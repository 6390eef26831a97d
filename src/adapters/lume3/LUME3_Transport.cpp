#include "adapters/lume3/LUME3_Transport.h"

#include <algorithm>
#include <cstdio>

#include "adapters/lume3/LUME3_Connection.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransportFactory.h"
#include "busmsg/runtime/NoxErr.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using support::Guard;
using support::Mutex;

namespace {

constexpr uint32_t kTransportUp = 0x80001069u;

// The first connect of a transport, under way on this thread: the bus
// transport's round of attempts is made one attempt per call, so the adapter
// thread serves its other work (and the connection reports the daemon
// missing) between them. Set while the attempt runs.
struct FirstConnect {
  bool active = false;
  bool failed = false;   // the attempt found no daemon
  int perRound = 1;      // attempts in a round of the transport's connect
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

}  // namespace

int LUME3_TransportImpl::transportCount() { return LUME3_EntryList<LUME3_TransportImpl>::count(); }

LUME3_TransportImpl::LUME3_TransportImpl(const common::ComponentName& name,
                                         const config::ConfigTree* tree,
                                         logger::ComponentLogger& logger,
                                         const common::EventSourceFactory* factory)
    : LUME3_EntryConnection(name, tree, logger, LUME3, factory, false) {
  setCapabilities(0x380);
}

nox::NoxTransport* LUME3_TransportImpl::getNoxTransport() const { return noxTransport_; }

nox::NoxAdvisorySource* LUME3_TransportImpl::newAdvisorySource() const {
  return nox::NoxTransportFactory::Advisories(noxTransport_);
}

LUME3_TransportImpl* LUME3_TransportImpl::acquireImpl(const QMX_String& name,
                                                      const common::EventSourceFactory* factory) {
  return acquireEntry<LUME3_TransportImpl>(
      name, &nox::NoxTransportFactory::Knows,
      [&](const common::ComponentName& shared, const config::ConfigTree* tree,
          logger::ComponentLogger& log) {
        return new LUME3_TransportImpl(shared, tree, log, factory);
      });
}

QMX_String LUME3_TransportImpl::description() const {
  return QMX_String("\n").append(busNames("\n", "\n", "\n\n"));
}

void LUME3_TransportImpl::start() {
  if (adapter_ == nullptr || noxTransport_ != nullptr) return;
  // A connect to a daemon that never answers would hold the requests
  // waiting for the thread (q's exit among them) for each transport in turn.
  if (adapter_->connectWaits(*this, reinterpret_cast<void*>(StartCallout))) return;
  nox::NoxSession* session = LUME3_Adapter::busSession();
  if (session == nullptr || !adapter_->isInitialized()) return;
  // The transport's events run on the process bus session, which the
  // adapter thread serves.
  nox::NoxTransportEntry entry;
  entry.type = entryType_.length() > 0 ? entryType_.c_str() : nullptr;
  entry.service = service_.c_str();
  entry.network = network_.c_str();
  entry.daemon = daemon_.c_str();
  nox::NoxTransport* transport = nullptr;
  int rc;
  {
    LUME3_Adapter::ConnectScope scope(adapter_);
    nox::NoxConnectHooks hooks;
    hooks.attemptFailed = &attemptFailed;
    nox::NoxTransportFactory::SetConnectHooks(hooks);
    firstConnect = FirstConnect();
    firstConnect.active = true;
    transport = nox::NoxTransportFactory::Open(entry, session, false, &rc);
    firstConnect.active = false;
  }
  if (!adapter_->isInitialized()) {
    delete transport;
    return;
  }
  if (rc == 0) {
    startAttempts_ = 0;
    noxTransport_ = transport;
    sendStatus(ConnectionStatus::Up, ConnectionStatus::None, nullptr);
    { Guard<Mutex> g(mutex_); }
    logger_.log(kTransportUp, common::SeverityInformation, getComponentName().getFullName().c_str(),
                description().c_str());
    // The connections over it come up now rather than at their next try.
    LUME3_ConnectionImpl::processTransportUp(this);
    return;
  }
  // Every attempt starts from a new bus transport. Within a round the next
  // attempt follows after the bus client's pause; a round that found
  // nothing is followed by connectRetryInterval.
  delete transport;
  if (!isDown())
    sendStatus(ConnectionStatus::Down, ConnectionStatus::None, "Connection initialization failed");
  if (firstConnect.failed && ++startAttempts_ < firstConnect.perRound) {
    const uint32_t pause = std::min<uint32_t>(firstConnect.pauseMs, INT32_MAX);
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(StartCallout),
                                      static_cast<int>(pause), false, false);
    return;
  }
  startAttempts_ = 0;
  adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(StartCallout),
                                    connectRetryInterval_, false, false);
  char code[512];
  std::snprintf(code, sizeof code, "'%d-%s'\n\n", rc, nox::NoxErr::NoxLume3Text(rc));
  char interval[32];
  std::snprintf(interval, sizeof interval, "%d\n\n", static_cast<int>(connectRetryInterval_));
  logger_.log(kInitFailed, common::SeverityWarning, getComponentName().getFullName().c_str(), code,
              interval, description().c_str());
}

LUME3_TransportImpl::~LUME3_TransportImpl() {
  LUME3_EntryList<LUME3_TransportImpl>::forget(this);
  if (adapter_ != nullptr) {
    delete noxTransport_;
    noxTransport_ = nullptr;
  }
}

}  // namespace sessionLayer
}  // namespace qmx
