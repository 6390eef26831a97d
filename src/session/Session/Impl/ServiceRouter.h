// ServiceRouter: a session's picture of its connections, services and
// service groups, and the fan-out of their status to the event sources'
// clients.
//
// Records: one ConnectionInfoExtended per connection (by name), one
// ServiceInfoExtended per service, one ServiceGroupInfo per configured group
// (ServiceGroups\<group> "ServiceList", "Contributor") and one per service,
// named after it, so a request naming the service finds a group too.
//
// Status: the session thread applies connection (130) and service (131)
// status here; the router tells its clients and returns the record, which
// the session hands to every event source.
//
// Clients: connection clients (event 112, filtered by the client's
// capability mask and connection-name list) and service clients (event 103,
// one per group holding the service; a configured group whose state a
// client has already heard is repeated as NoChange).
//
// Locking: one recursive mutex guards the tables, the records and both
// client lists. Status processing, registration and removal hold it for
// their whole run; lookups the application threads make take it too. A
// client without an event queue is called inline under it and may call
// back into the router.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Event/PrincipalIdentity.h"
#include "common/Event/TokenizedPrincipalIdentity.h"
#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "common/QualityOfService/QualityOfServiceRequest.h"
#include "connections/Statuses.h"
#include "events/Event/Handle.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "session/Session/Impl/ServiceRecords.h"

namespace qmx {
namespace common {
class EventSourceHandler;
}
namespace config {
class ConfigDatabase;
}
namespace sessionLayer {

class SessionLayerPackageClass;

class ServiceRouter {
 public:
  // One connection client.
  struct HandleIntPtrInfo {
    support::SmartPtr<common::HandleInt> handle;
    long mask = 0;
    // Connection names wanted; empty, or an empty name in it: every one.
    common::QMX_Vector<common::QMX_String> filter;
  };

  // `groupNames`, `qosOverride` and `connectionNames` (the session's
  // "connectionList") stay the session's (not owned, may be null); a
  // tokenized `principal` is copied.
  ServiceRouter(const common::QMX_Vector<common::QMX_String>* groupNames,
                const common::QualityOfServiceRequest* qosOverride,
                const common::PrincipalIdentity* principal,
                const common::QMX_Vector<common::QMX_String>* connectionNames = nullptr);
  // Every client must have been removed (internal check).
  ~ServiceRouter();
  ServiceRouter(const ServiceRouter&) = delete;
  ServiceRouter& operator=(const ServiceRouter&) = delete;

  // Reads the configured groups; false (logged) when a group's tree or its
  // "ServiceList" is missing or names no service, keeping the groups read
  // before it. Also reads the "ServiceList" of each connection of
  // connectionList, for the order of group members (see heardOrderOf).
  bool initialize();
  bool isInitialized() const { return initialized_; }
  // Why initialize() failed, naming the group; empty when it did not.
  std::string initializeFailure() const;
  // What initialize() found the configuration to say that the session will
  // not do as written (each also logged as a Warning): a service that more
  // than two connections of connectionList list in their "ServiceList".
  std::vector<std::string> startWarnings() const;

  // The group of that name (a configured group wins over a service's own
  // group of the same name); null when none.
  const ServiceGroupInfo* getMDRoute(const common::QMX_String& name) const;
  ServiceInfoExtended* getServiceInfo(const common::QMX_String& name) const;

  // Apply a status reply. A service carried by several connections is Up
  // while any of them last reported it Up. The service form returns null
  // when nothing changed that the event sources must hear of: for a
  // connection the router has no record of (logged), and for a report
  // other than Up of a service another connection keeps Up.
  ConnectionInfoExtended* processConnectionStatusMsgEnum(
      const support::SmartPtr<common::Message>& msg);
  ServiceInfoExtended* processServiceStatusMsgEnum(const support::SmartPtr<common::Message>& msg);

  bool areAllRouteConnectionsUp(const common::QMX_Vector<ConnectionInfoExtended*>& list) const;
  bool isConnectionUp() const;
  void removeConnectionInfo(const Connection* connection);
  void cleanupConnectionInfo();

  // --- Status clients (any thread) ---
  void addConnectionClient(support::SmartPtr<common::HandleInt>& handle);
  void addConnectionClient(support::SmartPtr<common::HandleInt>& handle, int eventSourceType,
                           bool sendCurrent, const common::QMX_Vector<common::QMX_String>& names);
  void removeConnectionClient(support::SmartPtr<common::HandleInt>& handle);
  void removeAllConnectionClients(common::EventSourceHandler* handler);
  void addServiceClient(support::SmartPtr<common::HandleInt>& handle);
  void removeServiceClient(support::SmartPtr<common::HandleInt>& handle);
  void removeAllServiceClients(common::EventSourceHandler* handler);

  void sendConnectionStatus(ConnectionInfoExtended* record);
  void sendServiceStatus(ServiceInfoExtended* record);
  void sendConnectionStatus(ConnectionInfoExtended* record,
                            support::SmartPtr<common::HandleInt>& handle, long mask);
  void sendServiceStatus(ServiceInfoExtended* record, support::SmartPtr<common::HandleInt>& handle,
                         bool currentState);

  // --- Entitlement report of a connection (session thread) ---
  void setEntitlementsStatus(const EntitlementsAuthenticationStatus& status);
  bool isEntitlementsStatusReceived() const;
  EntitlementsAuthenticationStatus getEntitlementsStatus() const;
  const common::TokenizedPrincipalIdentity& getTokenizedIdentity() const { return tokenized_; }

  // --- Read by the event sources (under getMutex()) ---
  const common::QMX_Vector<ConnectionInfoExtended*>& getConnectionRecords() const {
    return connectionRecords_;
  }
  const common::QMX_Vector<ConnectionInfoExtended*>& getLumeDictConnections() const {
    return lumeDict_;
  }
  const common::QMX_Vector<ConnectionInfoExtended*>& getTickerlineDictConnections() const {
    return tickerlineDict_;
  }
  const common::QMX_Vector<ConnectionInfoExtended*>& getVELMsgConnections() const {
    return velMsg_;
  }
  const common::QMX_Vector<ConnectionInfoExtended*>& getAllConnections() const {
    return allConnections_;
  }
  long getGroupChangeCounter() const { return groupChangeCounter_; }
  const common::QualityOfServiceRequest* getQoSOverride() const { return qosOverride_; }
  unsigned getConnectionClientCount() const;
  unsigned getServiceClientCount() const;
  support::Mutex& getMutex() const { return mutex_; }

  // The hash of service and group names: h = (h mod 8388593) * 256 + b over
  // the name's bytes as signed 8-bit values, in unsigned 32-bit arithmetic.
  static uint32_t strHashFunction(const common::QMX_String& name);

 private:
  // Name-keyed table of 281 buckets. Putting inserts at the head of the
  // bucket (a lookup finds the entry put last); iteration walks the buckets
  // in order.
  template <class V>
  class NameTable {
   public:
    NameTable() : buckets_(281) {}
    void put(const common::QMX_String& key, V* value) {
      auto& b = buckets_[strHashFunction(key) % buckets_.size()];
      b.insert(b.begin(), Entry{key, std::unique_ptr<V>(value)});
    }
    V* find(const common::QMX_String& key) const {
      const auto& b = buckets_[strHashFunction(key) % buckets_.size()];
      for (const Entry& e : b) {
        if (e.key == key) return e.value.get();
      }
      return nullptr;
    }
    template <class F>
    void forEach(F f) const {
      for (const auto& b : buckets_) {
        for (const Entry& e : b) f(e.value.get());
      }
    }

   private:
    struct Entry {
      common::QMX_String key;
      std::unique_ptr<V> value;
    };
    std::vector<std::vector<Entry>> buckets_;
  };
  struct Delivery {
    ServiceGroupInfo* group;
    bool sent;
  };

  ConnectionInfoExtended* findConnection(const common::QMX_String& name) const;
  // When the session counts itself to have heard of a service that joins
  // its groups now. A service a connection of connectionList names in its
  // "ServiceList" is heard of as the session starts that connection: its
  // place in connectionList (from 1; the first connection naming it
  // counts). Any other service is heard of now, after all of those, later
  // than every service heard of before it. So the order of members of
  // equal quality is a fact of configuration wherever it can be, and never
  // of the order in which the connections' threads report.
  long heardOrderOf(const common::QMX_String& service);
  void log(int severity, const char* text) const;
  // The "ServiceList" of each connection of connectionList: listedAt_, and
  // the start warnings. Under mutex_, once.
  void readConnectionServiceLists(const config::ConfigDatabase& db);

  // Logs once per service and connection (a Warning naming both) that a
  // connection reporting a service already served by two is not used.
  void refuseConnection(ServiceInfoExtended& service, const ConnectionInfoExtended& connection);

  common::QMX_Vector<ConnectionInfoExtended*> connectionRecords_;
  NameTable<ServiceInfoExtended> services_;
  NameTable<ServiceGroupInfo> groups_;
  NameTable<common::QMX_Vector<ServiceGroupInfo*>> serviceGroups_;
  common::QMX_Vector<HandleIntPtrInfo> connectionEventClients_;
  common::QMX_Vector<support::SmartPtr<common::HandleInt>> serviceEventClients_;
  std::unordered_map<const common::HandleInt*, std::vector<Delivery>> deliveries_;
  common::QMX_Vector<ConnectionInfoExtended*> lumeDict_;
  common::QMX_Vector<ConnectionInfoExtended*> tickerlineDict_;
  common::QMX_Vector<ConnectionInfoExtended*> bit800_;
  common::QMX_Vector<ConnectionInfoExtended*> velMsg_;
  common::QMX_Vector<ConnectionInfoExtended*> allConnections_;
  EntitlementsAuthenticationStatus entitlementsStatus_;
  bool entitlementsStatusReceived_ = false;
  common::TokenizedPrincipalIdentity tokenized_;
  bool initialized_ = false;
  std::string failure_;
  SessionLayerPackageClass* package_ = nullptr;
  const common::QMX_Vector<common::QMX_String>* groupNames_;
  const common::QualityOfServiceRequest* qosOverride_;
  const common::QMX_Vector<common::QMX_String>* connectionNames_;
  // Service -> the place in connectionList of the first connection whose
  // "ServiceList" names it.
  std::unordered_map<std::string, long> listedAt_;
  std::vector<std::string> startWarnings_;
  bool listsRead_ = false;
  // The heard-of order the next service no connection lists takes.
  long nextHeard_ = 1;
  long groupChangeCounter_ = 1;
  mutable support::Mutex mutex_;
};

}  // namespace sessionLayer
}  // namespace qmx
