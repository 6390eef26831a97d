#include "adapters/lume3/LUME3_EntryConnection.h"

#include "bus/sessions/NoxTransportFactory.h"
#include "config/ConfigNode.h"
#include "connections/ConnectionMsgs.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

// The message ids of an init that obtained no adapter and of a refused key.
constexpr uint32_t kNoAdapter = 0xC000106Fu;
constexpr uint32_t kKeyRefused = 0xC0001070u;

LUME3_EntryConnection::LUME3_EntryConnection(const common::ComponentName& name,
                                             const config::ConfigTree* tree,
                                             logger::ComponentLogger& logger, ConnectionType type,
                                             const common::EventSourceFactory* factory, bool listed)
    : LUME3_AdapterConnection(name, tree, logger, type, factory),
      logger_(logger),
      listed_(listed) {}

const config::KeyTable<LUME3_EntryConnection>& LUME3_EntryConnection::keys() {
  using config::KeySpec;
  using Self = LUME3_EntryConnection;
  static const config::KeyRow<Self> kRows[] = {
      {KeySpec::textKey("service", ""), &Self::service_},
      {KeySpec::textKey("daemon", ""), &Self::daemon_},
      {KeySpec::textKey("network", ""), &Self::network_},
      {KeySpec::numberKey("connectRetryInterval", 15000).atLeast(100),
       &Self::connectRetryInterval_},
  };
  static const config::KeyTable<Self> kTable = config::keyTable(kRows);
  return kTable;
}

bool LUME3_EntryConnection::readConfiguration() {
  const config::ConfigTree* tree = getConfigTree();
  config::KeyReader<LUME3_EntryConnection> reader(keys(), tree, *this);
  reader.readThrough();
  if (tree == nullptr) return true;
  // A form the entry's transport cannot read would never connect (a port
  // past 16 bits would reach whatever listens on its low 16 bits).
  entryType_ = tree->getChildAsString(QMX_String("connectionType"), QMX_String(""));
  nox::NoxTransportEntry entry;
  entry.type = entryType_.c_str();
  entry.service = service_.c_str();
  entry.network = network_.c_str();
  entry.daemon = daemon_.c_str();
  const std::string why = nox::NoxTransportFactory::EntryFault(entry);
  if (why.empty()) return true;
  logger_.log(kKeyRefused, common::SeverityError, getComponentName().getName().c_str(), "daemon",
              why.c_str());
  Connection::noteRefusedKey("daemon", why.c_str());
  return false;
}

QMX_String LUME3_EntryConnection::busNames(const char* serviceEnd, const char* daemonEnd,
                                           const char* networkEnd) const {
  QMX_String d;
  d.append("\tservice:\t").append(service_).append(serviceEnd);
  d.append("\tdaemon:\t").append(daemon_).append(daemonEnd);
  d.append("\tnetwork:\t").append(network_).append(networkEnd);
  return d;
}

bool LUME3_EntryConnection::init() {
  support::Guard<support::Mutex> g(mutex_);
  if (state_ == 1) {
    state_ = 3;
    if (!readConfiguration()) return false;
    adapter_ = LUME3_Adapter::acquire();
    if (adapter_ != nullptr) {
      state_ = 2;
      if (listed_) adapter_->addConnection(this);
      adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(StartCallout), 0, false,
                                        false);
    } else {
      logger_.log(kNoAdapter, common::SeverityError, getComponentName().getFullName().c_str(),
                  noAdapterInsert().c_str());
    }
  }
  return isInitialized();
}

void LUME3_EntryConnection::release() {
  if (package_ != nullptr) package_->uninitialize();
  if (decrementReference() <= 0) dispose();
}

void LUME3_EntryConnection::dispose() {
  if (adapter_ != nullptr) {
    // Deleted on the adapter thread, which alone touches the bus session.
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(DeleteCallout), 0, false,
                                      false);
    return;
  }
  if (referenceCount() <= 0) delete this;
}

void LUME3_EntryConnection::put(support::SmartPtr<common::Message>& msg) {
  if (!isInitialized() || adapter_ == nullptr) return;
  // A connect under way on the adapter thread gives way to a session's
  // shut-down and close requests.
  if (listed_) {
    const int32_t type = msg.isNull() ? 0 : msg->getMsgType();
    if (type == ClientShutdownReqMsgEnum || type == ConnectionCapabilitiesCloseReqMsgEnum)
      adapter_->noteControlPut();
  }
  adapter_->put(msg);
}

void LUME3_EntryConnection::processCallout(void* closure) {
  switch (reinterpret_cast<intptr_t>(closure)) {
    case DeleteCallout:
      if (referenceCount() <= 0) delete this;
      return;
    case StartCallout:
      start();
      return;
    default:
      return;
  }
}

void LUME3_EntryConnection::sendStatus(ConnectionStatus::State state,
                                       ConnectionStatus::StatusCode code, const char* text) {
  ConnectionStatus status;
  status.setState(state);
  status.setStatusCode(code);
  if (text != nullptr) status.setStatusText(QMX_String(text));
  sendConnectionStatus(status, false);
}

LUME3_EntryConnection::~LUME3_EntryConnection() {
  if (adapter_ != nullptr) {
    adapter_->dropThreadCalloutRequests(*this);
    if (listed_) adapter_->dropConnection(this);
    adapter_->release();
    adapter_ = nullptr;
  }
  package_ = nullptr;
}

}  // namespace sessionLayer
}  // namespace qmx
