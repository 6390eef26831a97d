#include "connections/Adapter/AdapterConnection.h"

#include <strings.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "config/ConfigWarnings.h"
#include "connections/Adapter/AdapterPackageClass.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/AdapterUtils/PatternMatchingImpl.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "connections/InfoLogStrConverter.h"
#include "events/Event/HandOverBatch.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

namespace {

constexpr uint32_t kConnectionStatusSent = 0x40004E23u;
constexpr uint32_t kServiceStatusSent = 0x40004E24u;
constexpr uint32_t kBadInfrastructure = 0x40004E25u;
constexpr uint32_t kBadDataFormat = 0x40004E26u;
constexpr uint32_t kBadTimeliness = 0x40004E27u;
constexpr uint32_t kBadRate = 0x40004E28u;

bool same(const QMX_String& text, const char* word) { return strcasecmp(text.c_str(), word) == 0; }

// Services in the order they were added; lookups by name find the one added
// last. Owns its records unless it only indexes another table's.
class ServiceTable {
 public:
  void add(const QMX_String& key, ServiceInfo* record, bool own) {
    if (own) owned_.emplace_back(record);
    order_.push_back(record);
    index_[key.c_str()] = record;
  }
  ServiceInfo* find(const QMX_String& key) const {
    auto it = index_.find(key.c_str());
    return it == index_.end() ? nullptr : it->second;
  }
  bool holds(const ServiceInfo* record) const {
    for (const ServiceInfo* r : order_)
      if (r == record) return true;
    return false;
  }
  const std::vector<ServiceInfo*>& records() const { return order_; }
  bool empty() const { return order_.empty(); }

 private:
  std::vector<std::unique_ptr<ServiceInfo>> owned_;
  std::vector<ServiceInfo*> order_;
  std::unordered_map<std::string, ServiceInfo*> index_;
};

}  // namespace

class AdapterConnectionImpl {
 public:
  explicit AdapterConnectionImpl(AdapterConnection& owner)
      : owner_(owner), package_(AdapterPackageClass::initialize()) {}
  ~AdapterConnectionImpl() {
    QMX_VERIFY_MSG(clients_.empty(), "ConnectionClient list is not empty");
    if (package_ != nullptr) package_->uninitialize();
  }

  // The adapter framework's "Adapter" logger (the connection's own when the
  // package has none).
  logger::ComponentLogger& adapterLogger() const {
    logger::ComponentLogger* l = package_ != nullptr ? package_->getComponentLogger() : nullptr;
    return l != nullptr ? *l : owner_.getAdapterLogger();
  }
  void log(uint32_t id, common::CommonErrorSeverityType severity, const char* a, const char* b,
           const char* c = nullptr) {
    adapterLogger().log(id, severity, a, b, c);
  }
  const char* connectionName() const { return owner_.getComponentName().getName().c_str(); }

  // After what this thread keeps in a batch for its clients, which was made
  // first.
  void put(const ConnectionClient* client, common::Message* msg) {
    common::HandOverBatch::handOverKept();
    const_cast<ConnectionClient*>(client)->putResponse(msg);
  }

  ConnectionStatusMsg* connectionStatusMsg() {
    auto* m = new ConnectionStatusMsg;
    m->setConnectionPtr(&owner_);
    m->setConnectionInfo(owner_);
    return m;
  }
  ServiceStatusMsg* serviceStatusMsg(const ServiceInfo& record) {
    auto* m = new ServiceStatusMsg;
    m->setConnectionPtr(&owner_);
    m->setServiceInfo(record);
    return m;
  }
  EntitlementsAuthenticationEventImplMsg* entitlementsMsg(
      const EntitlementsAuthenticationStatus& status) {
    auto* m = new EntitlementsAuthenticationEventImplMsg;
    m->getStatusRef().setState(status.getState());
    m->getStatusRef().setStatusCode(status.getStatusCode());
    m->getStatusRef().setStatusText(status.getStatusText());
    return m;
  }

  void readServiceConfiguration();
  void readService(const QMX_String& name, ServiceInfo* record, bool isStatic);
  void readQualityOfService(const config::ConfigTree& qos, ServiceInfo& record);
  static void applyDefaults(ServiceInfo& record);
  static void applyServiceInfo(ServiceInfo& target, const ServiceInfo& network);
  void notifyServiceStatus(const ServiceInfo& record);
  void serviceText(const ServiceInfo& record, QMX_String& text) const;
  void capabilityText(QMX_String& text) const;

  AdapterConnection& owner_;
  AdapterPackageClass* package_;
  std::vector<ConnectionClient*> clients_;
  ServiceTable services_;
  ServiceTable staticServices_;
  ServiceTable feeds_;
  std::unordered_map<const ServiceInfo*, support::SmartPtr<PatternMatching>> patterns_;
  EntitlementsAuthenticationStatus entitlements_;
  bool entitlementsKnown_ = false;
  bool staticMode_ = false;
  const config::ConfigTree* servicesTree_ = nullptr;
  const config::ConfigTree* dictionariesTree_ = nullptr;
  QMX_Vector<QMX_String> sectors_;
};

void AdapterConnectionImpl::readServiceConfiguration() {
  const config::ConfigTree* tree = owner_.getConfigTree();
  config::ConfigDatabase* db = config::ConfigDatabase::acquire(common::Context::getName());
  if (db != nullptr) {
    const config::ConfigTree* root = db->getConfigTree();
    if (root != nullptr) {
      const QMX_String ns = common::Context::getDefaultNamespace();
      QMX_String services("\\");
      services.append(ns).append("\\Services");
      QMX_String dictionaries("\\");
      dictionaries.append(ns).append("\\DataDictionaries");
      servicesTree_ = root->getChildAsTree(services, nullptr);
      dictionariesTree_ = root->getChildAsTree(dictionaries, nullptr);
    }
    db->release();
  }
  if (tree == nullptr) return;
  std::unique_ptr<const QMX_Vector<QMX_String>> list(
      tree->getChildAsStringList(QMX_String("ServiceList"), QMX_String(""), ","));
  if (list) {
    for (unsigned i = 0; i < list->size(); ++i) readService((*list)[i], new ServiceInfo, false);
  }
  QMX_String type = tree->getChildAsString(QMX_String("connectionType"), QMX_String(""));
  if (type == "LUME3" && tree->getNode(QMX_String("StaticServiceList")) != nullptr) {
    staticMode_ = true;
    std::unique_ptr<const QMX_Vector<QMX_String>> statics(
        tree->getChildAsStringList(QMX_String("StaticServiceList"), QMX_String(""), ","));
    if (statics) {
      for (unsigned i = 0; i < statics->size(); ++i)
        readService((*statics)[i], new ServiceInfo, true);
    }
  }
}

void AdapterConnectionImpl::readService(const QMX_String& name, ServiceInfo* record,
                                        bool isStatic) {
  record->setName(name);
  record->setFeedName(name);
  MarketDataSvcStatus status;
  status.setStatusText("Read service configuration");
  record->setStatus(status);

  const config::ConfigTree* svc =
      servicesTree_ != nullptr ? servicesTree_->getChildAsTree(name, nullptr) : nullptr;
  if (svc != nullptr) {
    QMX_String infra =
        svc->getChildAsString(QMX_String("infrastructureType"), QMX_String("Unknown"));
    if (same(infra, "Velmora")) {
      record->setInfrastructureType(Velmora);
    } else if (same(infra, "DOV")) {
      record->setInfrastructureType(DOV);
    } else if (same(infra, "ODOV")) {
      record->setInfrastructureType(ODOV);
    } else {
      record->setInfrastructureType(UnknownInfrastructureType);
      if (!same(infra, "Unknown") && !same(infra, "UnknownInfrastructureType")) {
        log(kBadInfrastructure, common::SeverityWarning, connectionName(), name.c_str(),
            infra.c_str());
      }
    }

    // A data format is a word or a number.
    QMX_String format;
    int32_t formatNumber = 0;
    {
      config::ConfigTypeChoice wordOrNumber({config::stringNode, config::longNode});
      format = svc->getChildAsString(QMX_String("dataFormat"), QMX_String(""));
      if (format.empty()) formatNumber = svc->getChildAsLong(QMX_String("dataFormat"), 0);
    }
    if (format.empty()) {
      record->setDataFormat(static_cast<MarketDataEnums::DataFormat>(formatNumber));
    } else if (same(format, "Tickerline")) {
      record->setDataFormat(MarketDataEnums::Tickerline);
    } else if (same(format, "ANSI_Page")) {
      record->setDataFormat(MarketDataEnums::ANSI_Page);
    } else if (same(format, "VOdad")) {
      record->setDataFormat(MarketDataEnums::VOdad);
    } else if (same(format, "NoxMsgSelfDescribed")) {
      record->setDataFormat(MarketDataEnums::NoxMsgSelfDescribed);
    } else {
      record->setDataFormat(MarketDataEnums::UnknownDataFormat);
      if (!same(format, "Unknown") && !same(format, "UnknownDataFormat")) {
        log(kBadDataFormat, common::SeverityWarning, connectionName(), name.c_str(),
            format.c_str());
      }
    }

    if (record->getInfrastructureType() == DOV || record->getInfrastructureType() == ODOV) {
      record->setStaleSubscriptionEnabled(
          svc->getChildAsBool(QMX_String("StaleSubscriptionEnabled"), false));
    }
    QMX_String feed = svc->getChildAsString(QMX_String("feedName"), QMX_String(""));
    if (!feed.empty()) record->setFeedName(feed);

    DataDictInfo dict;
    QMX_String dictName = svc->getChildAsString(QMX_String("dataDictList"), QMX_String(""));
    if (!dictName.empty() && dictionariesTree_ != nullptr) {
      if (const config::ConfigTree* d = dictionariesTree_->getChildAsTree(dictName, nullptr)) {
        QMX_String t = d->getChildAsString(QMX_String("dataDictType"), QMX_String("Unknown"));
        if (same(t, "Tickerline")) {
          dict.setDictType(DataDictInfo::Tickerline);
        } else if (same(t, "Lume")) {
          dict.setDictType(DataDictInfo::Lume);
        }
      }
    }
    record->setDataDictInfo(dict);

    if (const config::ConfigTree* qos = svc->getChildAsTree(QMX_String("QoS"), nullptr)) {
      readQualityOfService(*qos, *record);
    }
    QMX_String news = svc->getChildAsString(QMX_String("NewsTqs"), QMX_String("K7_HOLT"));
    record->setNewsItemName(DOVLume3Helper::removeNaE(news.c_str()));
  }

  // Every service of the connection gets its own sector-guessing
  // configuration read from the connection's file.
  if (const config::ConfigTree* tree = owner_.getConfigTree()) {
    QMX_String file =
        tree->getChildAsString(QMX_String("sectorGuessingPatternMatchingFile"), QMX_String(""));
    if (!file.empty()) {
      QMX_String identifier = tree->getChildAsString(
          QMX_String("sectorGuessingPatternMatchingIdentifier"), QMX_String(""));
      if (identifier.empty()) identifier = name;
      QMX_VERIFY(patterns_.find(record) == patterns_.end());
      patterns_[record] =
          new PatternMatchingImpl(file, identifier, owner_.getComponentName(), adapterLogger());
    }
  }

  applyDefaults(*record);
  if (isStatic) {
    staticServices_.add(name, record, true);
  } else {
    QMX_VERIFY(!services_.holds(record));
    services_.add(name, record, true);
    feeds_.add(record->getFeedName(), record, false);
  }
}

void AdapterConnectionImpl::readQualityOfService(const config::ConfigTree& qos,
                                                 ServiceInfo& record) {
  common::QualityOfService value;
  value.setTimeliness(common::QualityOfService::realTime);
  value.setRate(common::QualityOfService::tickByTick);
  bool timelinessSet = false;
  bool rateSet = false;
  const QMX_String& svc = record.getName();

  // Timeliness and rate are words or numbers (and nothing else is read
  // below).
  config::ConfigTypeChoice wordOrNumber({config::stringNode, config::longNode});
  QMX_String t = qos.getChildAsString(QMX_String("timeliness"), QMX_String(""));
  if (t.empty()) {
    int32_t n = qos.getChildAsLong(QMX_String("timeliness"), common::QualityOfService::realTime);
    if (n >= 0) {
      value.setTimeliness(n);
      timelinessSet = true;
    } else {
      QMX_String text;
      text.append(static_cast<long>(n));
      log(kBadTimeliness, common::SeverityWarning, connectionName(), svc.c_str(), text.c_str());
    }
  } else if (same(t, "RealTime")) {
    value.setTimeliness(common::QualityOfService::realTime);
    timelinessSet = true;
  } else if (same(t, "UnspecifiedTimeliness")) {
    value.setTimeliness(common::QualityOfService::unspecifiedTimeliness);
    timelinessSet = true;
  } else if (same(t, "UnspecifiedDelayedTimeliness")) {
    value.setTimeliness(common::QualityOfService::unspecifiedDelayedTimeliness);
    timelinessSet = true;
  } else {
    log(kBadTimeliness, common::SeverityWarning, connectionName(), svc.c_str(), t.c_str());
  }

  QMX_String r = qos.getChildAsString(QMX_String("rate"), QMX_String(""));
  if (r.empty()) {
    int32_t n = qos.getChildAsLong(QMX_String("rate"), common::QualityOfService::tickByTick);
    if (n >= 0) {
      value.setRate(n);
      rateSet = true;
    } else {
      QMX_String text;
      text.append(static_cast<long>(n));
      log(kBadRate, common::SeverityWarning, connectionName(), svc.c_str(), text.c_str());
    }
  } else if (same(r, "TickByTick")) {
    value.setRate(common::QualityOfService::tickByTick);
    rateSet = true;
  } else if (same(r, "JustInTimeFilteredRate")) {
    value.setRate(common::QualityOfService::justInTimeFilteredRate);
    rateSet = true;
  } else if (same(r, "UnspecifiedRate")) {
    value.setRate(common::QualityOfService::unspecifiedRate);
    rateSet = true;
  } else {
    log(kBadRate, common::SeverityWarning, connectionName(), svc.c_str(), r.c_str());
  }
  record.setTimelinessConfigured(timelinessSet);
  record.setRateConfigured(rateSet);
  record.setQualityOfService(value);
}

void AdapterConnectionImpl::applyDefaults(ServiceInfo& record) {
  if (record.getDataDictInfo().getDictType() != DataDictInfo::Unknown) return;
  DataDictInfo dict;
  if (record.getDataFormat() == MarketDataEnums::Tickerline) {
    dict.setDictType(DataDictInfo::Tickerline);
  } else if (record.getDataFormat() == MarketDataEnums::VOdad) {
    dict.setDictType(DataDictInfo::Lume);
  } else {
    return;
  }
  record.setDataDictInfo(dict);
}

void AdapterConnectionImpl::applyServiceInfo(ServiceInfo& target, const ServiceInfo& network) {
  target.setStatus(network.getStatus());
  if (target.getInfrastructureType() == UnknownInfrastructureType) {
    target.setInfrastructureType(network.getInfrastructureType());
  }
  if (target.getDataFormat() == MarketDataEnums::UnknownDataFormat) {
    target.setDataFormat(network.getDataFormat());
  }
  common::QualityOfService qos = target.getQualityOfService();
  if (!target.isTimelinessConfigured())
    qos.setTimeliness(network.getQualityOfService().getTimeliness());
  if (!target.isRateConfigured()) qos.setRate(network.getQualityOfService().getRate());
  target.setQualityOfService(qos);
  target.setExtraDataDictInfo(network.getExtraDataDictInfo());
  applyDefaults(target);
}

void AdapterConnectionImpl::notifyServiceStatus(const ServiceInfo& record) {
  for (ConnectionClient* c : clients_) {
    if (!c->isConnectionClientExiting()) put(c, serviceStatusMsg(record));
  }
  QMX_String text("\n");
  serviceText(record, text);
  text.append("\n");
  log(kServiceStatusSent, common::SeverityInformation, connectionName(), text.c_str());
}

void AdapterConnectionImpl::serviceText(const ServiceInfo& s, QMX_String& text) const {
  char timeliness[25];
  char rate[25];
  using C = InfoLogStrConverter;
  text.append("\tService Name:\t").append(s.getName());
  text.append("\n\tState:\t").append(C::state2Str(s.getStatus().getState()));
  text.append("\n\tStatusCode:\t").append(C::statusCode2Str(s.getStatus().getStatusCode()));
  text.append("\n\tStatusText:\t").append(s.getStatus().getStatusText());
  text.append("\n\tFeedName:\t").append(s.getFeedName());
  text.append("\n\tDataFormat:\t").append(C::dataFormat2Str(s.getDataFormat()));
  text.append("\n\tDataDictType:\t").append(C::dataDictType2Str(s.getDataDictInfo().getDictType()));
  text.append("\n\tExtraDataDictType:\t")
      .append(C::dataDictType2Str(s.getExtraDataDictInfo().getDictType()));
  text.append("\n\tInfrastructureType:\t")
      .append(C::infrastructureType2Str(s.getInfrastructureType()));
  text.append("\n\tQoS\n\t\tTimeliness:\t")
      .append(C::Qos_TimeLiness2Str(s.getQualityOfService().getTimeliness(), timeliness, 25));
  text.append("\n\t\tRate:\t").append(C::Qos_Rate2Str(s.getQualityOfService().getRate(), rate, 25));
  text.append("\n");
}

void AdapterConnectionImpl::capabilityText(QMX_String& text) const {
  text.append("Connection capabilities: ");
  long mask = owner_.getCapabilities();
  if (mask == 0) {
    text.append("<none>\n");
    return;
  }
  text.append("\n");
  for (long bit = 1; bit <= 8192; bit <<= 1) {
    if (mask & bit)
      text.append("\t").append(InfoLogStrConverter::connectionCapability2Str(bit)).append("\n");
  }
}

// --- AdapterConnection ---

AdapterConnection::AdapterConnection(const common::ComponentName& name,
                                     const config::ConfigTree* tree,
                                     logger::ComponentLogger& logger, ConnectionType type,
                                     const common::EventSourceFactory* factory)
    : Connection(name, tree, type, factory, static_cast<VELPerfOptimizationEnum>(0)),
      logger_(logger),
      _pAdapterConnectionImpl(new AdapterConnectionImpl(*this)) {
  ConnectionStatus status;
  status.setStatusText("Connection is being initialized");
  setConnectionStatus(status);
}

AdapterConnection::~AdapterConnection() = default;

void AdapterConnection::atexitCleanup() { _pAdapterConnectionImpl->clients_.clear(); }

bool AdapterConnection::readServiceConfiguration() {
  _pAdapterConnectionImpl->readServiceConfiguration();
  return true;
}

void AdapterConnection::registerConnectionClient(const ConnectionClient* client) {
  AdapterConnectionImpl& impl = *_pAdapterConnectionImpl;
  QMX_VERIFY(!hasConnectionClient(client));
  auto* c = const_cast<ConnectionClient*>(client);
  impl.clients_.push_back(c);
  impl.put(c, impl.connectionStatusMsg());
  if (impl.entitlementsKnown_) impl.put(c, impl.entitlementsMsg(impl.entitlements_));
  for (const ServiceInfo* s : impl.services_.records()) impl.put(c, impl.serviceStatusMsg(*s));
}

void AdapterConnection::unregisterConnectionClient(const ConnectionClient* client) {
  AdapterConnectionImpl& impl = *_pAdapterConnectionImpl;
  for (auto it = impl.clients_.begin(); it != impl.clients_.end(); ++it) {
    if (*it == client) {
      impl.clients_.erase(it);
      break;
    }
  }
  auto* reply = new ConnectionCapabilitiesCloseReplyMsg;
  reply->setConnectionPtr(this);
  impl.put(client, reply);
}

bool AdapterConnection::hasConnectionClient(const ConnectionClient* client) const {
  for (const ConnectionClient* c : _pAdapterConnectionImpl->clients_)
    if (c == client) return true;
  return false;
}

int AdapterConnection::getConnectionClientCount() const {
  return static_cast<int>(_pAdapterConnectionImpl->clients_.size());
}

bool AdapterConnection::getPatternMatchingBySerivceInfo(const ServiceInfo* service,
                                                        PatternMatching*) {
  return getPatternMatchingBySerivceInfo(service) != nullptr;
}

PatternMatching* AdapterConnection::getPatternMatchingBySerivceInfo(const ServiceInfo* service) {
  auto it = _pAdapterConnectionImpl->patterns_.find(service);
  return it == _pAdapterConnectionImpl->patterns_.end() ? nullptr : it->second.get();
}

void AdapterConnection::outputServiceConfiguration(QMX_String& text) const {
  const AdapterConnectionImpl& impl = *_pAdapterConnectionImpl;
  text.append("Service List:");
  if (impl.services_.empty()) {
    text.append(" <none>\n");
    return;
  }
  text.append("\n");
  for (const ServiceInfo* s : impl.services_.records()) impl.serviceText(*s, text);
}

void AdapterConnection::outputConnectionCapabilities(QMX_String& text) const {
  _pAdapterConnectionImpl->capabilityText(text);
}

void AdapterConnection::sendConnectionStatus(const ConnectionStatus& status, bool applyToServices) {
  AdapterConnectionImpl& impl = *_pAdapterConnectionImpl;
  setConnectionStatus(status);
  for (ConnectionClient* c : impl.clients_) {
    if (!c->isConnectionClientExiting()) impl.put(c, impl.connectionStatusMsg());
  }
  QMX_String text("\n\tState:\t");
  text.append(InfoLogStrConverter::state2Str(status.getState()))
      .append("\n\tStatusCode:\t")
      .append(InfoLogStrConverter::statusCode2Str(status.getStatusCode()))
      .append("\n\tStatusText:\t")
      .append(status.getStatusText())
      .append("\n");
  impl.capabilityText(text);
  text.append("\n");
  impl.log(kConnectionStatusSent, common::SeverityInformation, impl.connectionName(), text.c_str());

  const bool up = status.getState() == ConnectionStatus::Up;
  if (applyToServices) {
    MarketDataSvcStatus svc;
    svc.setState(up ? MarketDataSvcStatus::Up : MarketDataSvcStatus::Down);
    svc.setStatusText(status.getStatusText());
    for (ServiceInfo* s : impl.services_.records()) {
      s->setStatus(svc);
      impl.notifyServiceStatus(*s);
    }
  }
  if (impl.staticMode_) {
    // The static services follow the connection: Up when it came up, and
    // also when it stays up (an Up->Up report must not mark them Down).
    MarketDataSvcStatus svc;
    svc.setStatusText(status.getStatusText());
    if (up) svc.setState(MarketDataSvcStatus::Up);
    for (ServiceInfo* s : impl.staticServices_.records()) {
      s->setStatus(svc);
      impl.notifyServiceStatus(*s);
    }
  }
}

void AdapterConnection::sendServiceStatus(const ServiceInfo& networkService, bool apply) {
  AdapterConnectionImpl& impl = *_pAdapterConnectionImpl;
  QMX_VERIFY(networkService.getName().empty());
  const QMX_String& feed = networkService.getFeedName();
  ServiceInfo* record = impl.feeds_.find(feed);
  const bool known = record != nullptr;
  if (!known) {
    record = impl.services_.find(feed);
    if (record == nullptr) {
      record = new ServiceInfo;
      impl.readService(feed, record, false);
    }
  }
  const MarketDataSvcStatus::State oldState = record->getStatus().getState();
  if (apply) {
    AdapterConnectionImpl::applyServiceInfo(*record, networkService);
  } else {
    MarketDataSvcStatus st = record->getStatus();
    st.setState(networkService.getStatus().getState());
    record->setStatus(st);
  }
  if (!known || oldState != networkService.getStatus().getState())
    impl.notifyServiceStatus(*record);
}

void AdapterConnection::sendEntitlementsAuthentication(
    const EntitlementsAuthenticationStatus& status) {
  AdapterConnectionImpl& impl = *_pAdapterConnectionImpl;
  impl.entitlements_ = status;
  impl.entitlementsKnown_ = true;
  for (ConnectionClient* c : impl.clients_) {
    if (!c->isConnectionClientExiting()) impl.put(c, impl.entitlementsMsg(status));
  }
}

const ServiceInfo* AdapterConnection::getServiceInfoByName(const QMX_String& name) const {
  if (const ServiceInfo* s = _pAdapterConnectionImpl->services_.find(name)) return s;
  return _pAdapterConnectionImpl->staticServices_.find(name);
}

void AdapterConnection::pushSector(const QMX_String& sector) {
  _pAdapterConnectionImpl->sectors_.push_back(sector);
}

bool AdapterConnection::popSector(QMX_String& out) {
  QMX_Vector<QMX_String>& list = _pAdapterConnectionImpl->sectors_;
  if (list.empty()) return false;
  out = list[0];
  list.removePosition(0);
  return true;
}

QMX_Vector<QMX_String>& AdapterConnection::getSectorList() {
  return _pAdapterConnectionImpl->sectors_;
}

bool AdapterConnection::isStaticServiceMode() const { return _pAdapterConnectionImpl->staticMode_; }

void AdapterConnection::notifyStaticServicesStatus(const ConnectionClient* client,
                                                   const MarketDataSvcStatus& status) {
  AdapterConnectionImpl& impl = *_pAdapterConnectionImpl;
  for (ServiceInfo* s : impl.staticServices_.records()) {
    s->setStatus(status);
    impl.put(client, impl.serviceStatusMsg(*s));
  }
}

}  // namespace sessionLayer
}  // namespace qmx
