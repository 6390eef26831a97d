/*
 * Turns the connection and service reports of a session into linked records, group counts and
 * events for the registered clients. Configuration comes first: initialize() creates records and
 * groups for services that have not reported yet, and later reports fill them in. A report finds
 * its connection record by connection name, so a connection's own status must be applied before
 * the status of its services, which is otherwise ignored. Service and connection records point at
 * each other, and removal unlinks the services before it frees the connection record. The public
 * methods call one another with the mutex already held, which works only because it is recursive.
 */
#include "session/Session/Impl/ServiceRouter.h"

#include <algorithm>
#include <string>

#include "config/ConfigDatabase.h"
#include "connections/AdapterUtils/ConfigContextImpl.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "connections/InterestSpecs.h"
#include "events/Component/Component.h"
#include "events/Event/EventQueue.h"
#include "events/Event/EventSource.h"
#include "events/Event/InterestSpec.h"
#include "foundation/Plat/KvtTime.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "logger/LogSeverity.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"

namespace qmx {
namespace sessionLayer {

using common::HandleInt;
using common::QMX_String;
using common::QMX_Vector;
using support::Guard;
using support::Mutex;
using support::SmartPtr;

namespace {

// How long after init the order of equal members holds for items already
// served: the connections' first reports come within it.
constexpr int64_t kStartOrderMs = 5000;

// Maps the connection's type to the separate enumeration that events use. A type without a case of
// its own is reported as LUME3, so a new connection type needs a case here to be told apart by
// clients.
ConnectionEvent::ConnectionType eventConnectionType(Connection::ConnectionType type) {
  switch (type) {
    case Connection::LUME3:
      return ConnectionEvent::LUME3;
    case Connection::QZ:
      return ConnectionEvent::QZ;
    case Connection::SDOV:
      return ConnectionEvent::SDOV;
    case Connection::PEXED:
      return ConnectionEvent::PEXED;
    case Connection::PEXED_MP:
      return ConnectionEvent::PEXED_MP;
    case Connection::LYNX:
      return ConnectionEvent::LYNX;
    case Connection::LYNX_PROV:
      return ConnectionEvent::LYNX_PROV;
    default:
      return ConnectionEvent::LUME3;
  }
}

}  // namespace

// The same name hash as the adapters' configuration variables.
uint32_t ServiceRouter::strHashFunction(const QMX_String& name) {
  return ConfigContextImpl::strHashFunction(&name);
}

// Takes hold of the session layer package, which the destructor gives back with uninitialize().
// The three list and override pointers are only stored, so what they point at must outlive the
// router.
ServiceRouter::ServiceRouter(const QMX_Vector<QMX_String>* groupNames,
                             const common::QualityOfServiceRequest* qosOverride,
                             const common::PrincipalIdentity* principal,
                             const QMX_Vector<QMX_String>* connectionNames)
    : package_(SessionLayerPackageClass::initialize()),
      groupNames_(groupNames),
      qosOverride_(qosOverride),
      connectionNames_(connectionNames) {
  // The identity type must be checked before the downcast. Without a principal, or with one of
  // another type, tokenized_ keeps its default-constructed value.
  if (principal != nullptr &&
      principal->getIdentityType() == common::PrincipalIdentity::TokenizedIdentity) {
    tokenized_ = static_cast<const common::TokenizedPrincipalIdentity&>(*principal);
  }
}

ServiceRouter::~ServiceRouter() {
  Guard<Mutex> lock(mutex_);
  // The connection records are held by raw pointer and freed by hand, while the service and group
  // records belong to the name tables, whose unique_ptr entries free them.
  for (unsigned i = 0; i < connectionRecords_.size(); ++i) delete connectionRecords_[i];
  connectionRecords_.clear();
  QMX_VERIFY_MSG(connectionEventClients_.empty(), "Connection event client list is not empty");
  QMX_VERIFY_MSG(serviceEventClients_.empty(), "Service event client list is not empty");
  if (package_ != nullptr) package_->uninitialize();
}

// Without a package the text is dropped silently, so callers need no check of their own.
void ServiceRouter::log(int severity, const char* text) const {
  if (package_ != nullptr) package_->logText(severity, text);
}

// Walks connectionList in order and fills listedAt_, nextHeard_ and startWarnings_. The caller
// holds mutex_ and sets listsRead_ first, so that a second initialize() does not add the warnings
// again.
void ServiceRouter::readConnectionServiceLists(const config::ConfigDatabase& db) {
  // By service, the connections of connectionList whose "ServiceList" names
  // it, in that order.
  std::vector<std::pair<std::string, std::vector<std::string>>> listers;
  const long connections = connectionNames_ != nullptr ? connectionNames_->size() : 0;
  for (long c = 0; c < connections; ++c) {
    const QMX_String& name = (*connectionNames_)[static_cast<unsigned>(c)];
    const config::ConfigTree* tree =
        common::Component::getInstanceConfigTree(common::ComponentName(name), db, "Connections");
    // A connection without a configuration tree is skipped but still uses up its place, since the
    // places come from c and not from the number of lists read.
    if (tree == nullptr) continue;
    std::unique_ptr<const QMX_Vector<QMX_String>> list(
        tree->getChildAsStringList("ServiceList", "", ","));
    for (unsigned i = 0; list && i < list->size(); ++i) {
      const std::string service = (*list)[i].c_str();
      if (service.empty()) continue;
      // emplace leaves an existing entry alone, so the first connection that names the service
      // decides. With connectionList "A,B" and both listing S, S gets 1 from A, and B's attempt to
      // store 2 has no effect.
      listedAt_.emplace(service, c + 1);
      auto it = std::find_if(listers.begin(), listers.end(),
                             [&](const auto& entry) { return entry.first == service; });
      if (it == listers.end()) it = listers.insert(listers.end(), {service, {}});
      // A connection counts once per service, even if its list repeats the service or
      // connectionList repeats the connection. Otherwise such repeats could raise the warning
      // about more than two connections falsely.
      if (std::find(it->second.begin(), it->second.end(), name.c_str()) == it->second.end())
        it->second.push_back(name.c_str());
    }
  }
  // Numbers for unlisted services start after every place in connectionList. With three
  // connections the listed services hold 1 to 3, the first unlisted one that joins its groups gets
  // 4 and the next one 5.
  nextHeard_ = connections + 1;
  // The same rule as refuseConnection(), told as the session starts: the
  // configuration already shows that one of them will not be used.
  for (const auto& entry : listers) {
    if (entry.second.size() <= 2) continue;
    std::string text = "Service '" + entry.first +
                       "' is served by at most two connections, the first two that report it; " +
                       std::to_string(entry.second.size()) +
                       " connections of connectionList list it (";
    for (size_t i = 0; i < entry.second.size(); ++i) text += (i > 0 ? ", " : "") + entry.second[i];
    text += "): the others are not used for it.";
    log(common::SeverityWarning, text.c_str());
    startWarnings_.push_back(text);
  }
}

std::vector<std::string> ServiceRouter::startWarnings() const {
  Guard<Mutex> lock(mutex_);
  return startWarnings_;
}

bool ServiceRouter::initialize() {
  Guard<Mutex> lock(mutex_);
  // Done before the check for groups, so that a session without any service groups still gets its
  // start warnings and its places. listsRead_ is set only once a configuration database is there,
  // so a call made without one can be followed by another that reads the lists.
  if (!listsRead_ && package_ != nullptr && package_->getConfigDatabase() != nullptr) {
    listsRead_ = true;
    readConnectionServiceLists(*package_->getConfigDatabase());
  }
  if (groupNames_ == nullptr) {
    initialized_ = true;
    return true;
  }
  if (package_ == nullptr || package_->getConfigDatabase() == nullptr) return false;
  const config::ConfigDatabase& db = *package_->getConfigDatabase();
  // Taken once before the loop, so that all groups share the same deadline.
  const int64_t orderHoldsUntil = kvt_gettime_milli() + kStartOrderMs;
  for (unsigned g = 0; g < groupNames_->size(); ++g) {
    const QMX_String& groupName = (*groupNames_)[g];
    const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
        common::ComponentName(groupName), db, "ServiceGroups");
    if (tree == nullptr) {
      std::string text = std::string(
                             "ServiceRouter::initialize Failed.  The config Tree for < "
                             "ServiceGroups\\") +
                         groupName.c_str() + " > was NOT found in the database.";
      log(3, text.c_str());
      failure_ = std::string("Service group '") + groupName.c_str() +
                 "' of ServiceGroupList has no configuration (ServiceGroups\\" + groupName.c_str() +
                 ")";
      return false;
    }
    // The unique_ptr frees the group if its ServiceList turns out to name nothing. Once that check
    // has passed there is no further early return, so the raw pointers stored in serviceGroups_
    // below stay good until groups_ takes ownership.
    std::unique_ptr<ServiceGroupInfo> group(new ServiceGroupInfo(groupName));
    group->contributor = tree->getChildAsString("Contributor", "");
    group->orderHoldsUntilMs = orderHoldsUntil;
    std::unique_ptr<const QMX_Vector<QMX_String>> list(
        tree->getChildAsStringList("ServiceList", "", ","));
    // The entries are trimmed of blanks; one left empty names no service.
    // A list that names none leaves the group without members: its items
    // would wait for a service that can never come.
    unsigned named = 0;
    // A missing list leaves the count at zero and ends in the failure below, which is why the loop
    // after it can use list without a null check. The list ",A,,B" counts 2.
    for (unsigned i = 0; list && i < list->size(); ++i) named += (*list)[i].empty() ? 0 : 1;
    if (named == 0) {
      log(3,
          "ServiceRouter::initialize Failed.  Could not find the Service list in the Service "
          "Group.");
      failure_ = std::string("Service group '") + groupName.c_str() +
                 "' of ServiceGroupList has no ServiceList (ServiceGroups\\" + groupName.c_str() +
                 "\\ServiceList) naming a service";
      return false;
    }
    for (unsigned i = 0; i < list->size(); ++i) {
      const QMX_String& service = (*list)[i];
      if (service.empty()) continue;
      ++group->configuredServiceCount;
      // The first group to name a service creates its record and its single-service group; a later
      // group reuses both. The record has a name but no status yet, and clients hear nothing of it
      // until a connection reports the service.
      if (services_.find(service) == nullptr) {
        auto* record = new ServiceInfoExtended;
        record->setName(service);
        services_.put(service, record);
        auto* own = new ServiceGroupInfo(service);
        own->singleService = true;
        own->configuredServiceCount = 1;
        own->contributor = service;
        auto* vec = new QMX_Vector<ServiceGroupInfo*>;
        vec->push_back(own);
        serviceGroups_.put(service, vec);
        groups_.put(service, own);
      }
      // Without a configured Contributor, the first service named in the list takes the role: for
      // ServiceList "A,B" that is A. Later services find the field filled.
      if (group->contributor.empty()) group->contributor = service;
      QMX_Vector<ServiceGroupInfo*>* vec = serviceGroups_.find(service);
      if (vec == nullptr) {
        vec = new QMX_Vector<ServiceGroupInfo*>;
        serviceGroups_.put(service, vec);
      }
      vec->push_back(group.get());
    }
    // The group is put after the single-service groups of its own members, and the table finds the
    // latest entry first. So when group S lists a service that is also called S, a lookup of S
    // gives the configured group.
    groups_.put(groupName, group.release());
  }
  initialized_ = true;
  return true;
}

// Each call for an unlisted service uses up a number, so it must be called once per service and
// not once per group. The caller holds mutex_.
long ServiceRouter::heardOrderOf(const QMX_String& service) {
  auto it = listedAt_.find(service.c_str());
  return it != listedAt_.end() ? it->second : nextHeard_++;
}

std::string ServiceRouter::initializeFailure() const {
  Guard<Mutex> lock(mutex_);
  return failure_;
}

// The pointer stays valid after the lock is released, since the table has no way to take an entry
// out and so keeps it until the router is destroyed. The contents still change with later reports,
// so a reader needs getMutex() for a consistent view.
const ServiceGroupInfo* ServiceRouter::getMDRoute(const QMX_String& name) const {
  Guard<Mutex> lock(mutex_);
  return groups_.find(name);
}

ServiceInfoExtended* ServiceRouter::getServiceInfo(const QMX_String& name) const {
  Guard<Mutex> lock(mutex_);
  return services_.find(name);
}

// Takes no lock itself: the caller must hold mutex_ for the search and for as long as it uses the
// record. Returns null when no record has that name.
ConnectionInfoExtended* ServiceRouter::findConnection(const QMX_String& name) const {
  for (unsigned i = 0; i < connectionRecords_.size(); ++i) {
    if (connectionRecords_[i]->name == name) return connectionRecords_[i];
  }
  return nullptr;
}

ConnectionInfoExtended* ServiceRouter::processConnectionStatusMsgEnum(
    const SmartPtr<common::Message>& msg) {
  Guard<Mutex> lock(mutex_);
  const auto* status = static_cast<const ConnectionStatusMsg*>(msg.get());
  Connection* connection = const_cast<Connection*>(status->getConnectionPtr());
  const ConnectionInfo& info = status->getConnectionInfo();
  QMX_String name = connection != nullptr ? connection->getComponentName().getName() : QMX_String();
  ConnectionInfoExtended* record = findConnection(name);
  // A known connection is updated in place, so pointers to its record held by services and by the
  // capability lists stay good. The lists are filled only when the record is made.
  if (record != nullptr) {
    record->setConnectionStatus(info.getConnectionStatus());
    record->setCapabilities(info.getCapabilities());
    record->setFirstFlag(info.getFirstFlag());
  } else {
    record = new ConnectionInfoExtended;
    record->connection = connection;
    record->setConnectionStatus(info.getConnectionStatus());
    record->setCapabilities(info.getCapabilities());
    record->setFirstFlag(info.getFirstFlag());
    record->name = name;
    connectionRecords_.push_back(record);
    const long caps = info.getCapabilities();
    if (caps & DataDictLUME3_ConnCapability) lumeDict_.push_back(record);
    if (caps & DataDictTickerLineConnCapability) tickerlineDict_.push_back(record);
    if (caps & 0x800) bit800_.push_back(record);
    if (caps & VELMsgConnCapability) velMsg_.push_back(record);
    allConnections_.push_back(record);
    // The counter rises for a new connection here and for each group that gains a member in the
    // service form, so a reader can compare it with a remembered value to see that something was
    // added.
    ++groupChangeCounter_;
  }
  sendConnectionStatus(record);
  return record;
}

// Merges one connection's report into the shared record of the service. A refused, unmatched or
// masked report returns null early, before the clients are told; otherwise the record is updated,
// the groups are counted, the connection is linked, and the clients hear of it before the record
// is returned.
ServiceInfoExtended* ServiceRouter::processServiceStatusMsgEnum(
    const SmartPtr<common::Message>& msg) {
  Guard<Mutex> lock(mutex_);
  const auto* status = static_cast<const ServiceStatusMsg*>(msg.get());
  const Connection* connection = status->getConnectionPtr();
  const ServiceInfo& info = status->getServiceInfo();
  QMX_String connectionName =
      connection != nullptr ? connection->getComponentName().getName() : QMX_String();
  ConnectionInfoExtended* connRecord = findConnection(connectionName);
  ServiceInfoExtended* record = services_.find(info.getName());

  if (record != nullptr) {
    // Linked means that this connection already holds one of the service's two places. A linked
    // connection is never refused, however often it reports.
    const bool linked = record->connections.getPositionOf(connRecord) >= 0;
    if (!linked && connRecord != nullptr && record->connections.size() >= 2) {
      // A service is served by at most two connections, the first two that
      // report it. A third one's reports change nothing (it would make the
      // service look Up where no connection linked to it serves it); the
      // log tells once which service and which connection.
      refuseConnection(*record, *connRecord);
      return nullptr;
    }
    if (connRecord == nullptr && !linked) {
      // A service reported by a connection the router has no record of
      // (dropped, or never reported): nothing to link it to.
      std::string text = std::string("Service status for '") + info.getName().c_str() +
                         "' from a connection without a record is ignored";
      log(3, text.c_str());
      return nullptr;
    }
    // The old state must be read before setStatus() below overwrites it, because the group counts
    // depend on the step from old to new.
    const auto oldState = record->getStatus().getState();
    const auto newState = info.getStatus().getState();
    // Each connection's last state is kept even when the merged status does not change. If A and B
    // are both Up and B reports Down, that is noted here and null is returned; when A then goes
    // Down, no other connection is Up and the service itself goes Down.
    if (connRecord != nullptr) record->setReportedState(connRecord, newState);
    if (newState != MarketDataSvcStatus::Up && record->isUpThroughAnotherConnection(connRecord)) {
      // Another connection still carries the service: it stays Up, and
      // neither the clients nor the event sources hear of this report. A
      // connection that keeps failing its connects (and reports its
      // services Down on every try) must not take the service from the
      // connection that serves it.
      if (!linked && connRecord != nullptr && record->connections.size() < 2) {
        // The link is made here as well, since the return below skips the one at the end of this
        // branch. The connection thus takes one of the two places although its report was not Up.
        connRecord->services.push_back(record);
        record->connections.push_back(connRecord);
      }
      return nullptr;
    }
    record->setFeedName(info.getFeedName());
    record->setNewsItemName(info.getNewsItemName());
    record->setQualityOfService(info.getQualityOfService());
    record->setStatus(info.getStatus());
    record->setDataDictInfo(info.getDataDictInfo());
    record->setExtraDataDictInfo(info.getExtraDataDictInfo());
    record->setInfrastructureType(info.getInfrastructureType());
    record->setStaleSubscriptionEnabled(info.isStaleSubscriptionEnabled());
    // Set on a step from Up to any other state. Reports hidden by another connection that is still
    // Up have already returned, so this marks a loss of the service as a whole.
    if (oldState == MarketDataSvcStatus::Up && newState != MarketDataSvcStatus::Up)
      record->lostSinceUp = true;
    record->statusReceived = true;
    QMX_Vector<ServiceGroupInfo*>* groups = serviceGroups_.find(record->getName());
    // For a service already in its groups only a step between Down and Up moves the counts. Down
    // to Up adds one to every group holding it and Up to Down takes one off, while a repeated Up
    // changes nothing, so two connections reporting Up still count as one service.
    if (record->inGroups) {
      for (unsigned i = 0; groups != nullptr && i < groups->size(); ++i) {
        if (oldState == MarketDataSvcStatus::Down && newState == MarketDataSvcStatus::Up) {
          (*groups)[i]->ModifyServiceCount(record, 1);
        } else if (oldState == MarketDataSvcStatus::Up && newState == MarketDataSvcStatus::Down) {
          (*groups)[i]->ModifyServiceCount(record, -1);
        }
      }
    } else if (groups != nullptr) {
      // First report of a service that configuration had named. The order is fetched once, so that
      // all its groups see the same number, and it is set before the record is handed to them.
      record->heardOrder = heardOrderOf(record->getName());
      for (unsigned i = 0; i < groups->size(); ++i) {
        (*groups)[i]->addServiceInfo(record);
        ++groupChangeCounter_;
      }
    } else {
      log(3, "Found Service in Service List, but cannot match it to any Group.");
    }
    if (record->connections.size() > 2) {
      log(1, "There are too many (or too few)connections in the Service Info Extended class!!!.");
    }
    // connRecord cannot be null here, because an unlinked report without a record has returned
    // above. Both directions are stored: the service needs its connections, and
    // removeConnectionInfo() finds the services to unlink through the connection.
    if (!linked) {
      connRecord->services.push_back(record);
      record->connections.push_back(connRecord);
    }
  } else {
    if (connRecord == nullptr) {
      std::string text = std::string("Service status for '") + info.getName().c_str() +
                         "' from a connection without a record is ignored";
      log(3, text.c_str());
      return nullptr;
    }
    // A service that no configured group names gets its record, its single-service group and its
    // table entries at its first report, so a request by its name finds a route from then on. Its
    // status is set before the record joins the group.
    record = new ServiceInfoExtended;
    record->setName(info.getName());
    record->setFeedName(info.getFeedName());
    record->setNewsItemName(info.getNewsItemName());
    record->setQualityOfService(info.getQualityOfService());
    record->setDataFormat(info.getDataFormat());
    record->setDataDictInfo(info.getDataDictInfo());
    record->setExtraDataDictInfo(info.getExtraDataDictInfo());
    record->setInfrastructureType(info.getInfrastructureType());
    record->setStatus(info.getStatus());
    record->setStaleSubscriptionEnabled(info.isStaleSubscriptionEnabled());
    record->setReportedState(connRecord, info.getStatus().getState());
    connRecord->services.push_back(record);
    record->connections.push_back(connRecord);
    auto* own = new ServiceGroupInfo(info.getName());
    own->contributor = info.getName();
    own->singleService = true;
    own->configuredServiceCount = 1;
    own->addServiceInfo(record);
    groups_.put(info.getName(), own);
    services_.put(info.getName(), record);
    auto* vec = new QMX_Vector<ServiceGroupInfo*>;
    vec->push_back(own);
    serviceGroups_.put(info.getName(), vec);
  }
  // Must be set before the call below, which sends nothing for a record that has never had a
  // status. This covers the new record, which has not passed through the update branch.
  record->statusReceived = true;
  sendServiceStatus(record);
  return record;
}

void ServiceRouter::refuseConnection(ServiceInfoExtended& service,
                                     const ConnectionInfoExtended& connection) {
  const std::string name = connection.name.c_str();
  std::vector<std::string>& told = service.refusedConnections;
  // Remembered by name and not by record, so a connection that is removed and later reports again
  // under the same name is not logged a second time for this service.
  if (std::find(told.begin(), told.end(), name) != told.end()) return;
  told.push_back(name);
  std::string text = std::string("The Connection does not match any of the connections in ") +
                     "Service Info: service '" + service.getName().c_str() +
                     "' is served by at most two connections (";
  for (unsigned i = 0; i < service.connections.size(); ++i) {
    if (i > 0) text += ", ";
    text += service.connections[i]->name.c_str();
  }
  text += "); connection '" + name + "' is not used for it.";
  log(common::SeverityWarning, text.c_str());
}

bool ServiceRouter::areAllRouteConnectionsUp(
    const QMX_Vector<ConnectionInfoExtended*>& list) const {
  Guard<Mutex> lock(mutex_);
  // Without this check an empty list would pass the loop and count as all connections up.
  if (list.empty()) return false;
  for (unsigned i = 0; i < list.size(); ++i) {
    if (list[i]->getConnectionStatus().getState() != ConnectionStatus::Up) return false;
  }
  return true;
}

bool ServiceRouter::isConnectionUp() const {
  Guard<Mutex> lock(mutex_);
  for (unsigned i = 0; i < allConnections_.size(); ++i) {
    if (allConnections_[i]->getConnectionStatus().getState() == ConnectionStatus::Up) return true;
  }
  return false;
}

// Looks the record up by the connection's address, not its name, and does nothing if there is
// none. The record is freed here, so pointers to it obtained earlier, from a status call or from
// the list getters, must not be used afterwards.
void ServiceRouter::removeConnectionInfo(const Connection* connection) {
  Guard<Mutex> lock(mutex_);
  ConnectionInfoExtended* record = nullptr;
  for (unsigned i = 0; i < connectionRecords_.size(); ++i) {
    if (connectionRecords_[i]->connection == connection) {
      record = connectionRecords_[i];
      break;
    }
  }
  if (record == nullptr) return;
  // The services are unlinked while the record still exists, since its own list is the way to
  // reach them. The service records themselves stay, along with their groups.
  for (unsigned i = 0; i < record->services.size(); ++i) {
    static_cast<ServiceInfoExtended*>(record->services[i])->removeConnection(record);
  }
  QMX_Vector<ConnectionInfoExtended*>* lists[] = {&lumeDict_, &tickerlineDict_, &bit800_, &velMsg_,
                                                  &allConnections_};
  for (auto* list : lists) {
    // Repeats until the value is no longer found, so that no list keeps a pointer to the record
    // that is about to be deleted.
    while (list->removeValue(record)) {
    }
  }
  connectionRecords_.removeValue(record);
  delete record;
}

// Does for all connections what removeConnectionInfo() does for one, and empties the capability
// lists in one go. Services, groups and registered clients are kept.
void ServiceRouter::cleanupConnectionInfo() {
  Guard<Mutex> lock(mutex_);
  for (unsigned i = 0; i < connectionRecords_.size(); ++i) {
    ConnectionInfoExtended* record = connectionRecords_[i];
    for (unsigned j = 0; j < record->services.size(); ++j) {
      static_cast<ServiceInfoExtended*>(record->services[j])->removeConnection(record);
    }
    delete record;
  }
  connectionRecords_.clear();
  lumeDict_.clear();
  tickerlineDict_.clear();
  bit800_.clear();
  velMsg_.clear();
  allConnections_.clear();
}

// --- Clients ------------------------------------------------------------

void ServiceRouter::addConnectionClient(SmartPtr<HandleInt>& handle) {
  Guard<Mutex> lock(mutex_);
  const common::InterestSpec& spec = handle->getInterestSpec();
  long mask = 0;
  switch (spec.getInterestSpecType()) {
    case MarketDataSubscriberInterestSpecEnum:
      if (!static_cast<const MarketDataSubscriberInterestSpec&>(spec).getConnectionInterest())
        return;
      mask = MarketDataSubStreamConnCapability | MarketDataSubSnapshotConnCapability;
      break;
    case MarketDataUnmanagedPublisherInterestSpecEnum:
      if (!static_cast<const MarketDataUnmanagedPublisherInterestSpec&>(spec)
               .getConnectionInterest())
        return;
      mask = MarketDataUnmanagedPubConnCapability;
      break;
    case MarketDataContributorInterestSpecEnum:
      if (!static_cast<const MarketDataContributorInterestSpec&>(spec).getConnectionInterest())
        return;
      mask = MarketDataContributorConnCapability;
      break;
    case 119:  // the managed publisher's connection registration
      mask = MarketDataManagedPubConnCapability;
      break;
    case 124:
      QMX_VERIFY_MSG(false,
                     "ServiceRouter::addConnectionClient(): should not receive interestSpecType "
                     "VELConnectionIntSpecEnum");
      return;
    default:
      return;
  }
  HandleIntPtrInfo info;
  info.handle = handle;
  info.mask = mask;
  // Registration and the sending of the current states share one hold of the mutex, so no report
  // from another thread can slip in between and be missed or arrive ahead of the older state.
  connectionEventClients_.push_back(info);
  for (unsigned i = 0; i < connectionRecords_.size(); ++i) {
    sendConnectionStatus(connectionRecords_[i], handle, mask);
  }
}

void ServiceRouter::addConnectionClient(SmartPtr<HandleInt>& handle, int eventSourceType,
                                        bool sendCurrent, const QMX_Vector<QMX_String>& names) {
  Guard<Mutex> lock(mutex_);
  long mask = 0;
  // An event source type other than these two keeps mask 0, so that client hears only of
  // connections that report at least one capability.
  if (eventSourceType == common::VEL_CONSUMER_TYPE) mask = VELMsgConnCapability;
  if (eventSourceType == common::VEL_PROVIDER_TYPE) mask = VELPubConnCapability;
  HandleIntPtrInfo info;
  info.handle = handle;
  info.mask = mask;
  info.filter = names;
  connectionEventClients_.push_back(info);
  if (!sendCurrent) return;
  for (unsigned i = 0; i < connectionRecords_.size(); ++i) {
    sendConnectionStatus(connectionRecords_[i], handle, mask);
  }
}

void ServiceRouter::removeConnectionClient(SmartPtr<HandleInt>& handle) {
  Guard<Mutex> lock(mutex_);
  // Walks backwards because removing a position moves the later entries down; going forwards would
  // skip the entry that follows a removed one.
  for (unsigned i = connectionEventClients_.size(); i-- > 0;) {
    if (connectionEventClients_[i].handle == handle) {
      connectionEventClients_[i].handle.release();
      connectionEventClients_.removePosition(i);
    }
  }
  // removePosition leaves a stale copy in the slot past the end; drop its
  // handle reference now.
  for (unsigned i = connectionEventClients_.size(); i < connectionEventClients_.capacity(); ++i) {
    connectionEventClients_[i].handle.release();
  }
}

void ServiceRouter::removeAllConnectionClients(common::EventSourceHandler* handler) {
  Guard<Mutex> lock(mutex_);
  for (unsigned i = connectionEventClients_.size(); i-- > 0;) {
    if (connectionEventClients_[i].handle->getEventSourceHandler() == handler) {
      connectionEventClients_.removePosition(i);
    }
  }
  for (unsigned i = connectionEventClients_.size(); i < connectionEventClients_.capacity(); ++i) {
    connectionEventClients_[i].handle.release();
  }
}

void ServiceRouter::addServiceClient(SmartPtr<HandleInt>& handle) {
  Guard<Mutex> lock(mutex_);
  const common::InterestSpec& spec = handle->getInterestSpec();
  if (spec.getInterestSpecType() != MarketDataSubscriberInterestSpecEnum) return;
  if (!static_cast<const MarketDataSubscriberInterestSpec&>(spec).getMarketDataSvcInterest())
    return;
  serviceEventClients_.push_back(handle);
  // Walks all services, including those in no configured group. The ones that have not reported
  // yet are skipped by the send method and reach this client with their first report.
  services_.forEach([&](ServiceInfoExtended* record) { sendServiceStatus(record, handle, false); });
}

void ServiceRouter::removeServiceClient(SmartPtr<HandleInt>& handle) {
  Guard<Mutex> lock(mutex_);
  // The delivery marks are keyed by the handle's address. They must go with the client, or a later
  // handle at the same address would inherit them and could get NoChange as its first event for a
  // group.
  deliveries_.erase(handle.get());
  for (unsigned i = serviceEventClients_.size(); i-- > 0;) {
    if (serviceEventClients_[i] == handle) serviceEventClients_.removePosition(i);
  }
  for (unsigned i = serviceEventClients_.size(); i < serviceEventClients_.capacity(); ++i) {
    serviceEventClients_[i].release();
  }
}

void ServiceRouter::removeAllServiceClients(common::EventSourceHandler* handler) {
  Guard<Mutex> lock(mutex_);
  for (unsigned i = serviceEventClients_.size(); i-- > 0;) {
    if (serviceEventClients_[i]->getEventSourceHandler() == handler) {
      // Erased before the position is removed, because afterwards index i no longer refers to this
      // handle.
      deliveries_.erase(serviceEventClients_[i].get());
      serviceEventClients_.removePosition(i);
    }
  }
  for (unsigned i = serviceEventClients_.size(); i < serviceEventClients_.capacity(); ++i) {
    serviceEventClients_[i].release();
  }
}

unsigned ServiceRouter::getConnectionClientCount() const {
  Guard<Mutex> lock(mutex_);
  return connectionEventClients_.size();
}

unsigned ServiceRouter::getServiceClientCount() const {
  Guard<Mutex> lock(mutex_);
  return serviceEventClients_.size();
}

// --- Fan-out ------------------------------------------------------------

void ServiceRouter::sendConnectionStatus(ConnectionInfoExtended* record) {
  Guard<Mutex> lock(mutex_);
  // A copy: a client called inline may register or unregister meanwhile.
  QMX_Vector<HandleIntPtrInfo> clients = connectionEventClients_;
  // The copied entries hold their own references, so a handle unregistered during the loop stays
  // alive until the loop ends. It may still receive this one event.
  for (unsigned i = 0; i < clients.size(); ++i) {
    HandleIntPtrInfo& entry = clients[i];
    bool send = entry.filter.empty();
    for (unsigned j = 0; !send && j < entry.filter.size(); ++j) {
      send = entry.filter[j].empty() || entry.filter[j] == record->name;
    }
    if (send) sendConnectionStatus(record, entry.handle, entry.mask);
  }
}

void ServiceRouter::sendConnectionStatus(ConnectionInfoExtended* record,
                                         SmartPtr<HandleInt>& handle, long mask) {
  Guard<Mutex> lock(mutex_);
  // As designed, the mask and the record's capabilities are or-ed: a client
  // hears of every connection that has any capability.
  if ((record->getCapabilities() | mask) == 0) return;
  // Shared by the queued and the inline path, so both deliver the same contents. For a record
  // without a connection the event keeps its default type.
  auto fill = [&](ConnectionEventImplMsg& event) {
    event.setConnectionName(record->name);
    if (record->connection != nullptr) {
      event.setConnectionType(eventConnectionType(record->connection->getConnectionType()));
    }
    event.setStatus(record->getConnectionStatus());
    event.setHandleInt(handle);
  };
  common::EventQueueInt* queue = handle->getEventQueueInt();
  // An internal handle is never called inline: without a queue it gets nothing. Any other handle
  // without a queue has its client called directly, with the mutex held.
  if (handle->isInternalHandle() || queue != nullptr) {
    if (queue == nullptr) return;
    SmartPtr<common::EventMsg> msg(new ConnectionEventImplMsg);
    fill(static_cast<ConnectionEventImplMsg&>(*msg));
    queue->put(msg.get());
    return;
  }
  SmartPtr<ConnectionEventImplMsg> event(new ConnectionEventImplMsg);
  fill(*event);
  handle->getClient().processEvent(*event);
}

void ServiceRouter::sendServiceStatus(ServiceInfoExtended* record) {
  Guard<Mutex> lock(mutex_);
  QMX_Vector<SmartPtr<HandleInt>> clients = serviceEventClients_;
  for (unsigned i = 0; i < clients.size(); ++i) sendServiceStatus(record, clients[i], false);
}

void ServiceRouter::sendServiceStatus(ServiceInfoExtended* record, SmartPtr<HandleInt>& handle,
                                      bool currentState) {
  Guard<Mutex> lock(mutex_);
  if (!record->statusReceived) return;
  QMX_Vector<ServiceGroupInfo*>* groups = serviceGroups_.find(record->getName());
  if (groups == nullptr) return;
  auto found = deliveries_.find(handle.get());
  // Built at the first send to this client, with one unsent mark for each group known by then. A
  // group added later has no mark, and its real state is sent every time.
  if (found == deliveries_.end()) {
    std::vector<Delivery> made;
    groups_.forEach([&](ServiceGroupInfo* g) { made.push_back(Delivery{g, false}); });
    found = deliveries_.emplace(handle.get(), std::move(made)).first;
  }
  common::EventQueueInt* queue = handle->getEventQueueInt();
  for (unsigned i = 0; i < groups->size(); ++i) {
    ServiceGroupInfo* g = (*groups)[i];
    // A group is Up while at least one of its services is. With previousUpCount 2 and upCount 1
    // both states are Up and nothing changed for the client; with 1 and 0 the group went from Up
    // to Down.
    const auto before =
        g->previousUpCount == 0 ? MarketDataSvcStatus::Down : MarketDataSvcStatus::Up;
    const auto now = g->upCount == 0 ? MarketDataSvcStatus::Down : MarketDataSvcStatus::Up;
    Delivery* delivery = nullptr;
    for (Delivery& d : found->second) {
      if (d.group == g) {
        delivery = &d;
        break;
      }
    }
    MarketDataSvcStatus::State state = now;
    // NoChange needs a configured group, an unchanged state and an earlier event to this client.
    // If A and B both belong to a steady group G, a new client gets G's real state with the first
    // of them and NoChange with the second. A single-service group gets its real state each time.
    if (!currentState && !g->singleService && before == now && delivery != nullptr &&
        delivery->sent) {
      state = MarketDataSvcStatus::NoChange;
    }
    if (delivery != nullptr) delivery->sent = true;

    MarketDataSvcStatus status;
    status.setState(state);
    status.setStatusCode(MarketDataSvcStatus::None);
    QMX_String text;
    // The event carries the group's name, so for a configured group the text tells which member it
    // is about: for service A it is "A - " followed by A's status text.
    if (!g->singleService) {
      text = record->getName();
      text.append(" - ");
    }
    text.append(record->getStatus().getStatusText());
    status.setStatusText(text);

    auto* event = new MarketDataSvcEventImplMsg;
    SmartPtr<common::EventMsg> msg(event);
    event->setServiceName(g->name);
    event->setDictInfo(g->getDictInfoVector());
    event->setQualityOfServiceInfo(g->getQoSInfoVector());
    event->setStatus(status);
    event->setHandleInt(handle);
    if (queue != nullptr) {
      queue->put(msg.get());
    } else {
      handle->getClient().processEvent(*event);
    }
  }
}

// The report is copied and the flag set under one lock. The flag is what tells a received report
// from the default value that getEntitlementsStatus() returns before one has come.
void ServiceRouter::setEntitlementsStatus(const EntitlementsAuthenticationStatus& status) {
  Guard<Mutex> lock(mutex_);
  entitlementsStatus_ = status;
  entitlementsStatusReceived_ = true;
}

bool ServiceRouter::isEntitlementsStatusReceived() const {
  Guard<Mutex> lock(mutex_);
  return entitlementsStatusReceived_;
}

// Returns a copy, so the caller can read it without the lock while a new report replaces the
// stored one.
EntitlementsAuthenticationStatus ServiceRouter::getEntitlementsStatus() const {
  Guard<Mutex> lock(mutex_);
  return entitlementsStatus_;
}

}  // namespace sessionLayer
}  // namespace qmx
