/*
 * Carries a bus entry's object from init to deletion, with the bus work itself left to the
 * subclass. init reads the keys, takes an adapter and queues StartCallout, on which processCallout
 * runs start(); the last release leads through dispose to DeleteCallout. state_ goes from 1 to 3
 * while init works and to 2 once an adapter is held, and put drops messages in any other state
 * than 2. An init that fails stays at 3, so calling it again returns false without a new attempt.
 */
#include "adapters/lume3/QzEntryConnection.h"

#include "config/ConfigNode.h"
#include "config/ConfigPort.h"
#include "connections/ConnectionMsgs.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

// The message ids of an init that obtained no adapter and of a refused key.
constexpr uint32_t kNoAdapter = 0xC000106Fu;
constexpr uint32_t kKeyRefused = 0xC0001070u;

std::string busDaemonFault(const std::string& daemon) {
  if (daemon.empty() || daemon == "-") return std::string();
  // The bus client reads "tcp" exactly, then the host up to the next ':'
  // when there is one, then the port: decimal digits, five at most.
  if (daemon.compare(0, 4, "tcp:") != 0)
    return daemon + ": a bus daemon is written tcp:PORT or tcp:HOST:PORT";
  // The search starts just past "tcp:". For "tcp:host:7500" the colon is at 8, the host is 8 - 4 =
  // 4 characters long and the port text starts at 9; "tcp:7500" has no second colon, so its port
  // starts at 4.
  const size_t colon = daemon.find(':', 4);
  if (colon == 4) return daemon + ": no host before the port";
  if (colon != std::string::npos && colon - 4 > kBusDaemonHostMax)
    return daemon + ": the host is longer than " + std::to_string(kBusDaemonHostMax) +
           " characters";
  const std::string port = daemon.substr(colon == std::string::npos ? 4 : colon + 1);
  const std::string fault = config::portTextFault(port, false);
  if (!fault.empty()) return daemon + ": port " + port + " is " + fault;
  // Length is judged apart from value: 007500 is in range as a number but has six digits.
  if (port.size() > 5) return daemon + ": port " + port + " has more than five digits";
  return std::string();
}

QzEntryConnection::QzEntryConnection(const common::ComponentName& name,
                                     const config::ConfigTree* tree,
                                     logger::ComponentLogger& logger, ConnectionType type,
                                     const common::EventSourceFactory* factory, bool listed)
    : LUME3_AdapterConnection(name, tree, logger, type, factory),
      logger_(logger),
      listed_(listed) {}

const config::KeyTable<QzEntryConnection>& QzEntryConnection::keys() {
  using config::KeySpec;
  using Self = QzEntryConnection;
  // Built on the first call and shared by all objects; the rows hold member pointers, so the
  // reader fills whichever object it is given.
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

bool QzEntryConnection::readConfiguration() {
  const config::ConfigTree* tree = getConfigTree();
  config::KeyReader<QzEntryConnection> reader(keys(), tree, *this);
  reader.readThrough();
  // Without a node the daemon has its default "", which busDaemonFault accepts, so there is
  // nothing left to check.
  if (tree == nullptr) return true;
  // A port past 16 bits would reach whatever listens on its low 16 bits;
  // a form the bus client cannot read would never connect.
  const std::string why = busDaemonFault(daemon_.c_str());
  if (why.empty()) return true;
  logger_.log(kKeyRefused, common::SeverityError, getComponentName().getName().c_str(), "daemon",
              why.c_str());
  Connection::noteRefusedKey("daemon", why.c_str());
  return false;
}

QMX_String QzEntryConnection::busNames(const char* serviceEnd, const char* daemonEnd,
                                       const char* networkEnd) const {
  QMX_String d;
  d.append("\tservice:\t").append(service_).append(serviceEnd);
  d.append("\tdaemon:\t").append(daemon_).append(daemonEnd);
  d.append("\tnetwork:\t").append(network_).append(networkEnd);
  return d;
}

bool QzEntryConnection::init() {
  support::Guard<support::Mutex> g(mutex_);
  if (state_ == 1) {
    // Set before the steps that can fail, so a refused key or a missing adapter leaves the object
    // uninitialised for good.
    state_ = 3;
    if (!readConfiguration()) return false;
    adapter_ = LUME3_Adapter::acquire();
    if (adapter_ != nullptr) {
      state_ = 2;
      if (listed_) adapter_->addConnection(this);
      // Queued last: the adapter thread may run start() as soon as the request is in, and by then
      // the state and the listing must be in place.
      adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(StartCallout), 0, false,
                                        false);
    } else {
      logger_.log(kNoAdapter, common::SeverityError, getComponentName().getFullName().c_str(),
                  noAdapterInsert().c_str());
    }
  }
  return isInitialized();
}

// Gives back the package reference and the object reference that acquireEntry took. The package
// goes first, since dispose() may delete the object and no member may be touched after it.
void QzEntryConnection::release() {
  if (package_ != nullptr) package_->uninitialize();
  if (decrementReference() <= 0) dispose();
}

void QzEntryConnection::dispose() {
  if (adapter_ != nullptr) {
    // Deleted on the adapter thread, which alone touches the bus session.
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(DeleteCallout), 0, false,
                                      false);
    return;
  }
  // Reached when init obtained no adapter; start() was then never requested, so the object can be
  // deleted on the calling thread.
  if (referenceCount() <= 0) delete this;
}

void QzEntryConnection::put(support::SmartPtr<common::Message>& msg) {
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

void QzEntryConnection::processCallout(void* closure) {
  switch (reinterpret_cast<intptr_t>(closure)) {
    case DeleteCallout:
      // The count is read again because acquireEntry can hand the object out between the request
      // and this turn; a new reference keeps it alive.
      if (referenceCount() <= 0) delete this;
      return;
    case StartCallout:
      start();
      return;
    default:
      return;
  }
}

void QzEntryConnection::sendStatus(ConnectionStatus::State state, ConnectionStatus::StatusCode code,
                                   const char* text) {
  ConnectionStatus status;
  status.setState(state);
  status.setStatusCode(code);
  if (text != nullptr) status.setStatusText(QMX_String(text));
  sendConnectionStatus(status, false);
}

// The subclass part is already destroyed here, so a StartCallout still queued would reach the pure
// virtual start(); the requests are therefore dropped first. The adapter reference goes last
// because the calls before it use the adapter.
QzEntryConnection::~QzEntryConnection() {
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
