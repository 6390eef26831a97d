#include "adapters/lume3/LUME3_Connection.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "adapters/lume3/LUME3_Transport.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/names/NoxNames.h"
#include "busmsg/msg/NoxMsg.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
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

constexpr uint32_t kNoConfiguration = 0xC0001008u;
constexpr uint32_t kWrongType = 0xC0001009u;
constexpr uint32_t kListenerAlone = 0xC000100Au;
constexpr uint32_t kSameTransport = 0xC000100Bu;
constexpr uint32_t kInitFailed = 0xC000100Cu;
constexpr uint32_t kNoRole = 0xC000100Du;
constexpr uint32_t kAllActive = 0x80001005u;
constexpr uint32_t kAttemptFailed = 0x80001006u;
constexpr uint32_t kDictInvalid = 0x80000FAEu;
constexpr uint32_t kDictTimedOut = 0x80000FB1u;
constexpr uint32_t kHelperInfo = 0x4000107Au;

const char* const kRoleKeys[4] = {"subscriberQZ_Connection", "listenerQZ_Connection",
                                  "publisherQZ_Connection", "contributorQZ_Connection"};

Mutex& classLock() {
  static Mutex* m = new Mutex;
  return *m;
}

std::vector<LUME3_ConnectionImpl*>& connectionMap() {
  static auto* map = new std::vector<LUME3_ConnectionImpl*>;
  return *map;
}

Connection* factoryAcquire(const QMX_String& name, const common::PrincipalIdentity*, void*,
                           const common::EventSourceFactory* factory,
                           Connection::VELPerfOptimizationEnum) {
  return LUME3_Connection::acquire(name, factory);
}

// A string key with a non-empty value. One of another type (a number,
// true/false) names no connection: it is warned about like any key of the
// wrong type, and counts as not configured.
bool stringKey(const config::ConfigTree& tree, const char* key, QMX_String& out) {
  out = tree.getChildAsString(QMX_String(key), QMX_String(""));
  return !out.empty();
}

}  // namespace

LUME3_Connection* LUME3_Connection::acquire(const QMX_String& name,
                                            const common::EventSourceFactory* factory) {
  return LUME3_ConnectionImpl::acquireImpl(name, factory);
}

void LUME3_Connection::registerWithConnectionFactory() {
  Connection::setAcquireFunction(Connection::LUME3, &factoryAcquire);
}

LUME3_ConnectionImpl::LUME3_ConnectionImpl(const common::ComponentName& name,
                                           const config::ConfigTree* tree,
                                           logger::ComponentLogger& logger,
                                           const common::EventSourceFactory* factory)
    : LUME3_ConnectionInt(name, tree, logger, LUME3, factory), logger_(logger) {}

int LUME3_ConnectionImpl::connectionCount() {
  Guard<Mutex> g(classLock());
  return static_cast<int>(connectionMap().size());
}

void LUME3_ConnectionImpl::processTransportUp(const LUME3_TransportImpl* transport) {
  std::vector<LUME3_ConnectionImpl*> all;
  {
    Guard<Mutex> g(classLock());
    all = connectionMap();
  }
  // Connections are deleted on the adapter thread, this one, so each is
  // still there; its transports are set before its state says initialized.
  for (LUME3_ConnectionImpl* c : all) {
    if (c->state_ != 2 || c->adapter_ == nullptr || c->allActivated()) continue;
    bool over = false;
    for (int r = 0; r < 4; ++r) over = over || (c->configured_[r] && c->transport_[r] == transport);
    if (over)
      c->adapter_->addThreadCalloutRequest(*c, reinterpret_cast<void*>(InitCallout), 0, false,
                                           false);
  }
}

bool LUME3_ConnectionImpl::allActivated() const {
  return (!configured_[kSubscriber] || subscriberActivated_) &&
         (!configured_[kPublisher] || publisherActivated_) &&
         (!configured_[kContributor] || contributorActivated_);
}

long LUME3_ConnectionImpl::generateUniquePublisherId() {
  return static_cast<long>(::getpid()) + static_cast<long>(std::clock());
}

LUME3_ConnectionImpl* LUME3_ConnectionImpl::acquireImpl(const QMX_String& name,
                                                        const common::EventSourceFactory* factory) {
  LUME3_AdapterPackageClass* package = LUME3_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  Guard<Mutex> g(classLock());
  return acquireSharedConnection(
      name, "LUME3", package, connectionMap(), kNoConfiguration, kWrongType,
      [&](const common::ComponentName& shared, const config::ConfigTree* tree,
          logger::ComponentLogger& log) {
        LUME3_ConnectionImpl* created = new LUME3_ConnectionImpl(shared, tree, log, factory);
        created->package_ = package;
        connectionMap().push_back(created);
        return created;
      });
}

const config::KeyTable<LUME3_ConnectionImpl>& LUME3_ConnectionImpl::keys() {
  using config::KeySpec;
  using Self = LUME3_ConnectionImpl;
  static const config::KeyRow<Self> kRows[] = {
      {KeySpec::textKey("permFID", "PROD_PERM"), &Self::permFid_},
      {KeySpec::textKey("defaultSectorName", ""), &Self::defaultSectorName_},
      {KeySpec::numberKey("connectRetryInterval", 15000).atLeast(100),
       &Self::connectRetryInterval_},
      {KeySpec::numberKey("marketDataItemSubTimeout", 45000).atLeast(1000), &Self::itemSubTimeout_},
      {KeySpec::numberKey("marketDataDictSubTimeout", 60000).atLeast(1000), &Self::dictSubTimeout_},
      {KeySpec::flagKey("allowUpdatesToChangeStaleToOk", true), &Self::updatesChangeStaleState_},
      {KeySpec::flagKey("translateDelayData", true), &Self::translateDelayData_},
      {KeySpec::flagKey("mapANYToNoxSector", false), &Self::mapANYToNoxSector_},
      {KeySpec::flagKey("mapToANYSector", false), &Self::mapToANYSector_},
      {KeySpec::flagKey("notFoundAsClosed", true), &Self::notFoundAsClosed_},
      {KeySpec::flagKey("dovBasedConnection", false), &Self::dovBased_},
      {KeySpec::flagKey("publishAccountingInformation", false), &Self::publishAccounting_},
      {KeySpec::flagKey("disconnectOnDataLoss", false), &Self::disconnectOnDataLoss_},
      {KeySpec::flagKey("disconnectOnSlowConsumer", false), &Self::disconnectOnSlowConsumer_},
      {KeySpec::flagKey("DQA_Heartbeats", false), &Self::dqaHeartbeats_},
      {KeySpec::numberKey("marketDataItemContTimeout", 15000).atLeast(1000),
       &Self::itemContTimeout_},
      {KeySpec::numberKey("groupId", 0).within(0, 65535).outsideGetsDefault(), &Self::groupId_},
      {KeySpec::flagKey("fullRecovery", false), &Self::fullRecovery_},
      // With full recovery, the period of the watch of every service until
      // a monitor announces its own; nothing else.
      {KeySpec::numberKey("DQA_HeartbeatInterval", 10000).atLeast(100), &Self::dqaHbIntervalMs_},
      {KeySpec::numberKey("DQA_MissedBeats", 3).within(1, 65535), &Self::dqaMissedBeats_},
  };
  static const config::KeyTable<Self> kTable = config::keyTable(kRows);
  return kTable;
}

bool LUME3_ConnectionImpl::readConfiguration() {
  long caps = kBaseCapabilities;
  const config::ConfigTree* tree = getConfigTree();
  if (tree == nullptr) return false;
  const char* full = getComponentName().getFullName().c_str();
  for (int r = 0; r < 4; ++r) configured_[r] = stringKey(*tree, kRoleKeys[r], transportName_[r]);
  if (configured_[kSubscriber]) caps |= kSubStream | kSubSnapshot;
  if (configured_[kListener] && !configured_[kSubscriber]) {
    logger_.log(kListenerAlone, common::SeverityError, full, transportName_[kListener].c_str());
    Connection::noteRefusedKey(kRoleKeys[kListener],
                               "a listener is configured without a subscriber");
    setCapabilities(caps);
    return false;
  }
  if (configured_[kPublisher]) caps |= kUnmanagedPub;
  if (configured_[kContributor]) caps |= kContributorCap;
  setCapabilities(caps);
  if (!configured_[kSubscriber] && !configured_[kPublisher] && !configured_[kContributor]) {
    logger_.log(kNoRole, common::SeverityError, full);
    Connection::noteRefusedKey(kRoleKeys[kSubscriber],
                               "no subscriber, publisher or contributor is configured");
    return false;
  }
  config::KeyReader<LUME3_ConnectionImpl> reader(keys(), tree, *this);
  reader.readThrough("groupId");
  if (dqaHeartbeats_) {
    const config::ConfigNode* node = tree->getNode(QMX_String("publisherId"));
    publisherId_ = node != nullptr && node->getType() == config::longNode
                       ? tree->getChildAsLong(QMX_String("publisherId"), 0)
                       : generateUniquePublisherId();
  }
  // The default is the walk an item takes without a list (the sub driver's
  // too, for a list written empty), so a value of another type is warned
  // about with the sectors that apply.
  if (const QMX_Vector<QMX_String>* sectors = tree->getChildAsStringList(
          QMX_String("defaultSectorList"), QMX_String("REC,PAGE,LINK"), ",")) {
    for (size_t i = 0; i < sectors->size(); ++i)
      if (!(*sectors)[i].empty()) pushSector((*sectors)[i]);
    delete sectors;
  }
  reader.readThrough();
  (void)readServiceConfiguration();
  return true;
}

bool LUME3_ConnectionImpl::init() {
  Guard<Mutex> g(mutex_);
  if (state_ != 1) return isInitialized();
  state_ = 3;
  const char* full = getComponentName().getFullName().c_str();
  bool ok = readConfiguration();
  if (ok) {
    adapter_ = LUME3_Adapter::acquire();
    ok = adapter_ != nullptr;
  }
  for (int r = 0; ok && r < 4; ++r) {
    if (!configured_[r]) continue;
    transport_[r] = LUME3_TransportImpl::acquireImpl(transportName_[r], nullptr);
    ok = transport_[r] != nullptr;
    if (!ok) {
      // The transport's own reason (a key it refused), when it gave one.
      const std::string because = Connection::lastAcquireFailure();
      const std::string why = "the QZ connection " + std::string(transportName_[r].c_str()) +
                              " it names cannot be started" +
                              (because.empty() ? std::string() : ": " + because);
      Connection::noteRefusedKey(kRoleKeys[r], why.c_str());
    }
  }
  if (!ok) {
    logger_.log(kInitFailed, common::SeverityError, full);
    return isInitialized();
  }
  if (configured_[kListener] && transport_[kSubscriber] == transport_[kListener]) {
    logger_.log(kSameTransport, common::SeverityError, full,
                transport_[kSubscriber]->getComponentName().getFullName().c_str());
    Connection::noteRefusedKey(kRoleKeys[kListener], "the subscriber and the listener share it");
    return false;
  }
  state_ = 2;
  adapter_->addConnection(this);
  adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(InitCallout), 0, false, false);
  return isInitialized();
}

void LUME3_ConnectionImpl::release() {
  if (package_ != nullptr) package_->uninitialize();
  if (decrementReference() <= 0) dispose();
}

void LUME3_ConnectionImpl::dispose() {
  if (adapter_ != nullptr) {
    // Deleted on the adapter thread, which alone touches the service table.
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(DeleteCallout), 0, false,
                                      false);
    return;
  }
  if (referenceCount() <= 0) delete this;
}

void LUME3_ConnectionImpl::put(support::SmartPtr<common::Message>& msg) {
  if (!isInitialized() || adapter_ == nullptr) return;
  // A connect under way on the adapter thread gives way to these.
  const int32_t type = msg.isNull() ? 0 : msg->getMsgType();
  if (type == ClientShutdownReqMsgEnum || type == ConnectionCapabilitiesCloseReqMsgEnum)
    adapter_->noteControlPut();
  adapter_->put(msg);
}

void LUME3_ConnectionImpl::processCallout(void* closure) {
  switch (reinterpret_cast<intptr_t>(closure)) {
    case DeleteCallout:
      if (referenceCount() <= 0) delete this;
      return;
    case InitCallout:
      initOnAdapterThread();
      return;
    case CheckCallout:
      if (fullRecovery_ && adapter_ != nullptr) adapter_->processConnectionStale(this);
      return;
    default:
      return;
  }
}

int LUME3_ConnectionImpl::channelBits() const {
  if (configured_[kSubscriber]) return 1;
  int bits = 0;
  if (configured_[kPublisher]) bits |= 2;
  if (configured_[kContributor]) bits |= 4;
  return bits;
}

void LUME3_ConnectionImpl::sendStatus(ConnectionStatus::State state,
                                      ConnectionStatus::StatusCode code, const char* text,
                                      bool applyToServices) {
  ConnectionStatus status;
  status.setState(state);
  status.setStatusCode(code);
  if (text != nullptr) status.setStatusText(QMX_String(text));
  sendConnectionStatus(status, applyToServices);
}

void LUME3_ConnectionImpl::initOnAdapterThread() {
  if (adapter_ == nullptr || !adapter_->isInitialized()) return;
  // Up already: a second try (its transport came up meanwhile) has nothing
  // left to do.
  if (table_ != nullptr && allActivated()) return;
  const int bits = channelBits();
  if (table_ == nullptr) {
    nox::NoxSession* session = LUME3_Adapter::busSession();
    if (session == nullptr) return;
    table_ = new nox::NoxServiceTable(false, session);
    table_->SetProperty(
        nox::NOX_PROPERTY_DQA_EARLY_REQUEST, intptr_t{1}, nox::NOX_PROPERTY_SERVICE_CHANNEL,
        intptr_t{bits}, nox::NOX_PROPERTY_DQA_CHANNEL, intptr_t{bits},
        nox::NOX_PROPERTY_DQA_CALLBACK_MODE, intptr_t{3}, nox::NOX_PROPERTY_DQA_CALLBACK,
        reinterpret_cast<intptr_t>(&DQACallback), nox::NOX_PROPERTY_DQA_CALLBACK_DATA,
        reinterpret_cast<intptr_t>(this), nox::NOX_PROPERTY_DQA_ACTIVE_SUPPORT, intptr_t{1},
        nox::NOX_PROPERTY_SERVICE_CALLBACK, reinterpret_cast<intptr_t>(&ServiceCallback),
        nox::NOX_PROPERTY_SERVICE_TIMEOUT, static_cast<intptr_t>(connectRetryInterval_ / 2),
        nox::NOX_PROPERTY_SERVICE_CALLBACK_DATA, reinterpret_cast<intptr_t>(this),
        nox::NOX_PROPERTY_DICTIONARIES, intptr_t{1}, nox::NOX_PROPERTY_DICT_TIMEOUT,
        static_cast<intptr_t>(dictSubTimeout_), nox::NOX_PROPERTY_DICT_CALLBACK,
        reinterpret_cast<intptr_t>(&DictCallback), nox::NOX_PROPERTY_DICT_CALLBACK_DATA,
        reinterpret_cast<intptr_t>(this), 0);
    // With full recovery every service is watched from the moment
    // heartbeats are listened for: whatever is heard from it is life, and
    // until a monitor announces its period the watch keys give it.
    table_->SetProperty(
        nox::NOX_PROPERTY_DQA_WATCH_INTERVAL, static_cast<double>(dqaHbIntervalMs_) / 1000,
        nox::NOX_PROPERTY_DQA_WATCH_MISSED_BEATS, static_cast<intptr_t>(dqaMissedBeats_),
        nox::NOX_PROPERTY_DQA_WATCH_UNHEARD, intptr_t{fullRecovery_ ? 1 : 0}, 0);
  }
  bool failed = false;
  auto up = [&](int role) {
    return transport_[role] != nullptr && !transport_[role]->isDown() &&
           transport_[role]->getNoxTransport() != nullptr;
  };
  if (configured_[kSubscriber] && !subscriberActivated_) {
    if (!up(kSubscriber) || (configured_[kListener] && !up(kListener))) {
      failed = true;
    } else {
      nox::NoxTransport* second =
          configured_[kListener] ? transport_[kListener]->getNoxTransport() : nullptr;
      if (table_->ActivateSubscriber(transport_[kSubscriber]->getNoxTransport(), second).ok())
        subscriberActivated_ = true;
      else
        failed = true;
    }
  }
  if (configured_[kPublisher] && !publisherActivated_) {
    if (!up(kPublisher)) {
      failed = true;
    } else if (dqaHeartbeats_ &&
               !table_->StartDQAHeartbeat(static_cast<unsigned long>(publisherId_), nullptr, 0)
                    .ok()) {
      failed = true;
    } else if (table_->ActivatePublisher(transport_[kPublisher]->getNoxTransport()).ok()) {
      publisherActivated_ = true;
    } else {
      failed = true;
    }
  }
  if (configured_[kContributor] && !contributorActivated_) {
    if (!up(kContributor)) {
      failed = true;
    } else if (table_->ActivateContribution(transport_[kContributor]->getNoxTransport()).ok()) {
      contributorActivated_ = true;
    } else {
      failed = true;
    }
  }
  const char* full = getComponentName().getFullName().c_str();
  if (!failed) {
    sendStatus(ConnectionStatus::Up, ConnectionStatus::None, "Connection initialization succeded",
               false);
    const long every = std::min(itemSubTimeout_, dictSubTimeout_);
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(CheckCallout),
                                      static_cast<int>(every), true, false);
    logger_.log(kAllActive, common::SeverityInformation, full);
  } else {
    sendStatus(ConnectionStatus::Down, ConnectionStatus::None, "Connection initialization failed",
               false);
    adapter_->addThreadCalloutRequest(*this, reinterpret_cast<void*>(InitCallout),
                                      connectRetryInterval_, false, false);
    char interval[32];
    std::snprintf(interval, sizeof interval, "%d\n\n", static_cast<int>(connectRetryInterval_));
    logger_.log(kAttemptFailed, common::SeverityWarning, full, interval);
  }
  createStatusHelpers();
}

void LUME3_ConnectionImpl::createStatusHelpers() {
  // Made also with neither key on: a data loss the connection lives
  // through is made good for its items (LUME3_StatusHelper_processDataLost).
  auto make = [&](int role, const char* name) {
    return new LUME3_StatusHelper(
        this, transport_[role] ? transport_[role]->newAdvisorySource() : nullptr, QMX_String(name),
        false, disconnectOnDataLoss_, disconnectOnSlowConsumer_, logger_);
  };
  if (subscriberActivated_ && subscriptionHelper_ == nullptr) {
    subscriptionHelper_ = make(kSubscriber, "QZ Subcription Session");
    if (configured_[kListener] && listenerHelper_ == nullptr)
      listenerHelper_ = make(kListener, "QZ Listener Session");
  }
  if (publisherActivated_ && publicationHelper_ == nullptr)
    publicationHelper_ = make(kPublisher, "QZ Publication Session");
}

void LUME3_ConnectionImpl::LUME3_StatusHelper_processConnectionForceDown(const QMX_String& text) {
  setSecondFlag(false);
  // The items are told on their own streams, ahead of any record read
  // after the advisory, and (with full recovery) asked for again once the
  // service list says their service is up.
  if (!isDown()) processConnectionDown();
  sendStatus(ConnectionStatus::Down, ConnectionStatus::None, text.c_str(), true);
  retryServiceList();
  sendStatus(ConnectionStatus::Up, ConnectionStatus::None, "LUME3 Connection status is Up", false);
}

void LUME3_ConnectionImpl::LUME3_StatusHelper_processDataLost() {
  if (adapter_ != nullptr) adapter_->processDataLost(this);
}

void LUME3_ConnectionImpl::LUME3_StatusHelper_processConnectionInfo(const QMX_String& text) {
  QMX_String line(text);
  line.append("\n\n");
  logger_.log(kHelperInfo, common::SeverityInformation, line.c_str());
}

void LUME3_ConnectionImpl::processConnectionUp() {
  if (fullRecovery_ && adapter_ != nullptr) adapter_->processConnectionUp(this);
}

void LUME3_ConnectionImpl::processConnectionStale() {
  if (fullRecovery_ && adapter_ != nullptr) adapter_->processConnectionStale(this);
}

void LUME3_ConnectionImpl::processConnectionDown() {
  if (adapter_ == nullptr) return;
  // Its items are told stale as it goes, with or without full recovery;
  // only full recovery asks for them again itself.
  if (fullRecovery_)
    adapter_->processConnectionDown(this);
  else
    adapter_->processConnectionLost(this);
}

// ---------------------------------------------------------------------------
// Dictionary reply

int LUME3_ConnectionImpl::DictCallback(nox::NoxLume3SubUpdate* update, unsigned long,
                                       void* closure) {
  if (closure != nullptr && update != nullptr)
    static_cast<LUME3_ConnectionImpl*>(closure)->processDictCallback(update);
  return 0;
}

void LUME3_ConnectionImpl::processDictCallback(nox::NoxLume3SubUpdate* update) {
  const unsigned long size = update->DataSize();
  const void* data = update->UpdateData();
  if (size == 0 || data == nullptr) {
    // The table installs what it received itself and reports success with
    // status 0 and no bytes.
    if (update->MsgStatus() == 0) return;
    if (update->MsgStatus() == nox::NOX_STATUS_NO_REPLY)
      logger_.log(kDictTimedOut, common::SeverityWarning,
                  "Connection request of LUME Data Dictionary timed out");
    else
      logger_.log(kDictInvalid, common::SeverityWarning,
                  "Connection request of LUME Data Dictionary is invalid or corrupt");
    return;
  }
  if (size > 0x7fffffffUL) {
    logger_.log(kDictInvalid, common::SeverityWarning,
                "Connection unable to unpack LUME Data Dictionary");
    return;
  }
  dictBuffer_.setFrom(static_cast<const unsigned char*>(data), static_cast<int>(size),
                      static_cast<int>(size));
  // Only a dictionary that unpacked is installed as the process's.
  const int rc = unpackDictionary(dictBuffer_, true);
  if (rc != 0 && rc != 13)
    logger_.log(kDictInvalid, common::SeverityWarning,
                "Connection unable to unpack LUME Data Dictionary");
}

int LUME3_ConnectionImpl::unpackDictionary(common::Buffer& bytes, bool install) {
  if (bytes.getData() == nullptr || bytes.getSize() <= 0) return -1;
  nox::NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(bytes.getSize());
  if (!msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(bytes.getData())).ok()) return -1;
  return install ? nox::NoxMsg::UnPackDataDictionary(&msg) : 0;
}

// ---------------------------------------------------------------------------
// Destruction

LUME3_ConnectionImpl::~LUME3_ConnectionImpl() {
  {
    Guard<Mutex> g(classLock());
    auto& map = connectionMap();
    map.erase(std::remove(map.begin(), map.end(), this), map.end());
  }
  delete subscriptionHelper_;
  delete listenerHelper_;
  delete publicationHelper_;
  subscriptionHelper_ = listenerHelper_ = publicationHelper_ = nullptr;
  for (size_t i = 0; i < serviceMap_.size(); ++i) delete serviceMap_[i].feeds;
  serviceMap_.clear();
  if (adapter_ != nullptr) {
    if (table_ != nullptr) {
      if (publisherActivated_ && dqaHeartbeats_) table_->StopDQAHeartbeat();
      if (subscriberActivated_) adapter_->cleanupDelayedUnsubscription(this);
      if (contributorActivated_) adapter_->cleanupContributionClosures(this);
      delete table_;
      table_ = nullptr;
    }
    for (auto*& t : transport_) {
      if (t != nullptr) t->release();
      t = nullptr;
    }
    adapter_->dropThreadCalloutRequests(*this);
    adapter_->dropConnection(this);
    adapter_->release();
    adapter_ = nullptr;
  } else {
    for (auto*& t : transport_) {
      if (t != nullptr) t->release();
      t = nullptr;
    }
  }
  package_ = nullptr;
}

}  // namespace sessionLayer
}  // namespace qmx
