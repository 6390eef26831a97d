// The records the service router keeps: service groups with their member
// summaries, and the connection framework's service and connection records
// extended with the links between services and connections. No locks of
// their own: the router changes them under its mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "common/QualityOfService/QualityOfServiceInfo.h"
#include "connections/Connection.h"
#include "connections/Records.h"

namespace qmx {
namespace sessionLayer {

class ConnectionInfoExtended;

class ServiceInfoExtended : public ServiceInfo {
 public:
  ServiceInfoExtended() : connections(2) {}
  ~ServiceInfoExtended() override = default;
  // Removes the first occurrence, and what that connection last reported of
  // the service; nothing when absent.
  void removeConnection(ConnectionInfoExtended* record);

  // The state `record` last reported for the service.
  void setReportedState(const ConnectionInfoExtended* record, MarketDataSvcStatus::State state);
  // True when a linked connection other than `except` last reported the
  // service Up: the service stays Up while any connection carrying it is.
  bool isUpThroughAnotherConnection(const ConnectionInfoExtended* except) const;

  // Connection records carrying the service, in report order (at most 2).
  common::QMX_Vector<ConnectionInfoExtended*> connections;
  bool inGroups = false;
  bool statusReceived = false;
  // When the session heard of the service, for the order among group
  // members of equal quality of service: the larger, the later (the router
  // sets it as the service joins its groups; 0 until then).
  long heardOrder = 0;
  // The service has gone Down since it was first Up: its return is not a
  // first report, and never takes items by the order of equal members.
  bool lostSinceUp = false;
  // Names of connections that reported the service once it had its two
  // (they are not used for it); each is logged once.
  std::vector<std::string> refusedConnections;

 private:
  struct Report {
    const ConnectionInfoExtended* connection;
    MarketDataSvcStatus::State state;
  };
  std::vector<Report> reports_;
};

class ConnectionInfoExtended : public ConnectionInfo {
 public:
  ~ConnectionInfoExtended() override = default;
  Connection* connection = nullptr;
  common::QMX_Vector<ServiceInfo*> services;
  common::QMX_String name;
};

// A named set of services that a request may name instead of one service.
// Members are kept best quality of service first, and among members of
// equal quality the one heard of last (the greater heardOrder) first; a
// newcomer goes ahead of members of its quality heard of no later than it.
class ServiceGroupInfo {
 public:
  ServiceGroupInfo() = default;
  explicit ServiceGroupInfo(const common::QMX_String& groupName) : name(groupName) {}

  void addServiceInfo(ServiceInfoExtended* service);
  // A member went Down (-1) or Up (+1).
  void ModifyServiceCount(ServiceInfoExtended* service, int delta);
  // At least one member, and every member Up.
  bool receivedAllServicesForGroup() const;
  // The dictionaries at least one Up member has, in the order they became
  // known.
  const common::QMX_Vector<DataDictInfo>& getDictInfoVector();
  // Each distinct quality of service once, best first, with the number of
  // Up members that offer it.
  const common::QMX_Vector<common::QualityOfServiceInfo>& getQoSInfoVector();

  common::QMX_Vector<ServiceInfoExtended*> members;
  common::QMX_String name;
  common::QMX_String contributor;
  uint16_t configuredServiceCount = 0;
  bool singleService = false;
  // Until then (kvt_gettime_milli; the session's start), the order of
  // members of equal quality holds for items already served too: a member
  // that comes up ahead of the one an item has takes the item. 0: never.
  int64_t orderHoldsUntilMs = 0;
  long previousUpCount = -1;
  long upCount = 0;

 private:
  // Dictionary bookkeeping: a dictionary counts the Up members that have it
  // (main or extra alike).
  void countDictionary(const DataDictInfo& dict, int delta);

  common::QMX_Vector<DataDictInfo> dictList_;
  common::QMX_Vector<DataDictInfo> knownDicts_;
  common::QMX_Vector<int> dictCounts_;
  common::QMX_Vector<common::QualityOfServiceInfo> qosWork_;
  common::QMX_Vector<common::QualityOfServiceInfo> qosSummary_;
};

}  // namespace sessionLayer
}  // namespace qmx
