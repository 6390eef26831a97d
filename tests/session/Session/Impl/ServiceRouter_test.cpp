// The service router: records from status replies, groups from
// configuration, and the connection and service events its clients get.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "connections/InterestSpecs.h"
#include "events/Event/EventQueue.h"
#include "session_test_util.h"
#include "support/StandInConnection.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::SessionWorld;
using test::StandInConnection;

// The handler the clients' handles belong to (a handle without one is not
// active, and its queued events are not delivered).
class StubHandler : public common::EventSourceHandler {
 public:
  StubHandler() : EventSourceHandler(common::ComponentName("RouterTestHandler"), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return nullptr; }
  bool processReqMsg(SmartPtr<common::Message>&) override { return true; }
  bool processResponseMsg(SmartPtr<common::Message>&) override { return true; }
};

struct Seen {
  std::string name;
  int state;
  std::string text;
};

class Recorder : public common::Client {
 public:
  void processEvent(const common::Event& event) override {
    if (event.getEventType() == common::MARKET_DATA_SVC_EVENT_TYPE) {
      const auto& e = static_cast<const MarketDataSvcEvent&>(event);
      services.push_back({e.getServiceName().c_str(), e.getStatus().getState(),
                          e.getStatus().getStatusText().c_str()});
      qosCounts.push_back(e.getQualityOfServiceInfo().size());
    } else if (event.getEventType() == common::CONNECTION_EVENT_TYPE) {
      const auto& e = static_cast<const ConnectionEvent&>(event);
      connections.push_back({e.getConnectionName().c_str(), e.getStatus().getState(), ""});
    }
  }
  std::vector<Seen> services;
  std::vector<Seen> connections;
  std::vector<unsigned> qosCounts;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : world_(
            "ServiceGroups\\G\\ServiceList = \"A,B\"\n"
            "ServiceGroups\\A\\ServiceList = \"A\"\n"),
        queue_(common::EventQueue::create("RouterTestQueue")) {
    groups_.push_back("G");
    router_.reset(new ServiceRouter(&groups_, nullptr, nullptr));
    EXPECT_TRUE(router_->initialize());
  }
  ~RouterTest() override {
    for (auto& h : handles_) {
      router_->removeServiceClient(h);
      router_->removeConnectionClient(h);
    }
    handles_.clear();
    router_.reset();
    while (queue_->dispatch(0) >= 0) {
    }
    queue_->destroy();
  }

  SmartPtr<common::HandleInt> client(bool withQueue = true) {
    if (!table_) table_ = common::HandleTable::acquire();
    SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
    h->setInterestSpec(MarketDataSubscriberInterestSpec(true));
    h->setClient(recorder_);
    h->setEventSourceHandler(&handler_);
    if (withQueue) {
      h->setEventQueueInt(
          SmartPtr<common::EventQueueInt>(static_cast<common::EventQueueInt*>(queue_)));
    }
    handles_.push_back(SmartPtr<common::HandleInt>(h.get()));
    return handles_.back();
  }
  void connectionStatus(StandInConnection& c, ConnectionStatus::State state, long caps = 1) {
    auto* m = new ConnectionStatusMsg;
    m->setConnectionPtr(&c);
    ConnectionInfo info;
    info.setCapabilities(caps);
    ConnectionStatus s;
    s.setState(state);
    info.setConnectionStatus(s);
    m->setConnectionInfo(info);
    router_->processConnectionStatusMsgEnum(SmartPtr<common::Message>(m));
  }
  ServiceInfoExtended* serviceStatus(StandInConnection& c, const char* name,
                                     MarketDataSvcStatus::State state, const char* text = "",
                                     int timeliness = 0) {
    auto* m = new ServiceStatusMsg;
    m->setConnectionPtr(&c);
    ServiceInfo info;
    info.setName(name);
    MarketDataSvcStatus s;
    s.setState(state);
    s.setStatusText(text);
    info.setStatus(s);
    common::QualityOfService q;
    q.setTimeliness(timeliness);
    info.setQualityOfService(q);
    m->setServiceInfo(info);
    return router_->processServiceStatusMsgEnum(SmartPtr<common::Message>(m));
  }
  void drain() {
    while (queue_->dispatch(0) >= 0) {
    }
  }

  SessionWorld world_;
  common::EventQueue* queue_;
  common::QMX_Vector<common::QMX_String> groups_;
  std::unique_ptr<ServiceRouter> router_;
  SmartPtr<common::HandleTable> table_;
  std::vector<SmartPtr<common::HandleInt>> handles_;
  Recorder recorder_;
  StubHandler handler_;
};

TEST(ServiceRouterHash, StrHashFunction) {
  EXPECT_EQ(ServiceRouter::strHashFunction(""), 0u);
  EXPECT_EQ(ServiceRouter::strHashFunction("a"), 97u);
  EXPECT_EQ(ServiceRouter::strHashFunction("ab"), 97u * 256 + 98);
  EXPECT_EQ(ServiceRouter::strHashFunction("abc"), (97u * 256 + 98) * 256 + 99);
  // Bytes count as signed: 0xFF adds -1.
  EXPECT_EQ(ServiceRouter::strHashFunction("a\xff"), 97u * 256 - 1);
}

TEST_F(RouterTest, ConfiguredGroupsAndServiceOwnGroups) {
  const ServiceGroupInfo* g = router_->getMDRoute("G");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::string(g->contributor.c_str()), "A");  // no "Contributor": the first service
  EXPECT_EQ(g->configuredServiceCount, 2);
  // A configured service that never reported: a Down record, an empty own group.
  ASSERT_NE(router_->getMDRoute("B"), nullptr);
  EXPECT_TRUE(router_->getMDRoute("B")->singleService);
  EXPECT_TRUE(router_->getMDRoute("B")->members.empty());
  EXPECT_EQ(router_->getMDRoute("Nope"), nullptr);
}

// A ServiceList entry that is blank once trimmed names no service: it adds
// no member, and a list of nothing else fails like an empty one (its items
// would wait for a service that never comes).
TEST(ServiceRouterGroups, BlankServiceListEntriesNameNoService) {
  struct Row {
    const char* list;
    bool accepted;
    unsigned count;
  };
  const Row rows[] = {
      {"\"\"", false, 0}, {"\" \"", false, 0},    {"\" , ,\"", false, 0},
      {"\"A\"", true, 1}, {"\"A, ,B\"", true, 2}, {"\" A ,B, \"", true, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.list);
    SessionWorld world(std::string("ServiceGroups\\G\\ServiceList = ") + r.list + "\n");
    common::QMX_Vector<common::QMX_String> groups;
    groups.push_back("G");
    ServiceRouter router(&groups, nullptr, nullptr);
    EXPECT_EQ(router.initialize(), r.accepted);
    const ServiceGroupInfo* g = router.getMDRoute("G");
    if (!r.accepted) {
      EXPECT_EQ(g, nullptr);
      EXPECT_NE(router.initializeFailure().find("has no ServiceList"), std::string::npos);
      EXPECT_EQ(router.getMDRoute(""), nullptr);
      continue;
    }
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->configuredServiceCount, r.count);
    EXPECT_EQ(router.getMDRoute(""), nullptr) << "a blank entry made a service";
    EXPECT_EQ(std::string(g->contributor.c_str()), "A");
  }
}

// The two-service group: a client that registers after A and B are Up hears
// each service's own group Up and G Up, then NoChange; when A goes Down its
// own group reports Down and G NoChange with A's name in front of the text.
TEST_F(RouterTest, TwoServiceGroupFanOut) {
  StandInConnection c("C1");
  connectionStatus(c, ConnectionStatus::Up);
  serviceStatus(c, "A", MarketDataSvcStatus::Up, "a up");
  serviceStatus(c, "B", MarketDataSvcStatus::Up, "b up");
  SmartPtr<common::HandleInt> h = client();
  router_->addServiceClient(h);
  drain();
  // Per service in table order ("A" before "B": hashes 65 and 66), its own
  // group first, then G.
  ASSERT_EQ(recorder_.services.size(), 4u);
  EXPECT_EQ(recorder_.services[0].name, "A");
  EXPECT_EQ(recorder_.services[0].state, MarketDataSvcStatus::Up);
  EXPECT_EQ(recorder_.services[1].name, "G");
  EXPECT_EQ(recorder_.services[1].state, MarketDataSvcStatus::Up);
  EXPECT_EQ(recorder_.services[1].text, "A - a up");
  EXPECT_EQ(recorder_.services[2].name, "B");
  EXPECT_EQ(recorder_.services[3].name, "G");
  EXPECT_EQ(recorder_.services[3].state, MarketDataSvcStatus::NoChange);
  recorder_.services.clear();

  serviceStatus(c, "A", MarketDataSvcStatus::Down, "a gone");
  drain();
  ASSERT_EQ(recorder_.services.size(), 2u);
  EXPECT_EQ(recorder_.services[0].name, "A");
  EXPECT_EQ(recorder_.services[0].state, MarketDataSvcStatus::Down);
  EXPECT_EQ(recorder_.services[0].text, "a gone");
  EXPECT_EQ(recorder_.services[1].name, "G");
  EXPECT_EQ(recorder_.services[1].state, MarketDataSvcStatus::NoChange);
  EXPECT_EQ(recorder_.services[1].text, "A - a gone");

  // A new client's first event about G carries G's real state.
  recorder_.services.clear();
  SmartPtr<common::HandleInt> h2 = client();
  router_->addServiceClient(h2);
  drain();
  ASSERT_FALSE(recorder_.services.empty());
  EXPECT_EQ(recorder_.services[1].name, "G");
  EXPECT_EQ(recorder_.services[1].state, MarketDataSvcStatus::Up);
}

// A service reported by a connection the router has no record of is logged
// and ignored instead of ending the process.
TEST_F(RouterTest, ServiceFromUnknownConnectionIsIgnored) {
  StandInConnection ghost("Ghost");
  EXPECT_EQ(serviceStatus(ghost, "X", MarketDataSvcStatus::Up), nullptr);
  EXPECT_EQ(router_->getMDRoute("X"), nullptr);
  EXPECT_TRUE(world_.logged("from a connection without a record is ignored"));
  // Also after the connection's record was dropped.
  StandInConnection c("C1");
  connectionStatus(c, ConnectionStatus::Up);
  serviceStatus(c, "A", MarketDataSvcStatus::Up);
  router_->removeConnectionInfo(&c);
  EXPECT_EQ(serviceStatus(c, "B", MarketDataSvcStatus::Up), nullptr);
  EXPECT_NE(router_->getServiceInfo("A"), nullptr);
}

TEST_F(RouterTest, ConnectionRecordsAreUpdatedNotDuplicated) {
  StandInConnection c("C1");
  connectionStatus(c, ConnectionStatus::Up, DataDictLUME3_ConnCapability);
  long counter = router_->getGroupChangeCounter();
  connectionStatus(c, ConnectionStatus::Down, DataDictLUME3_ConnCapability);
  EXPECT_EQ(router_->getConnectionRecords().size(), 1u);
  EXPECT_EQ(router_->getLumeDictConnections().size(), 1u);
  EXPECT_EQ(router_->getGroupChangeCounter(), counter);
  EXPECT_FALSE(router_->isConnectionUp());
  EXPECT_FALSE(router_->areAllRouteConnectionsUp(router_->getLumeDictConnections()));
  EXPECT_FALSE(router_->areAllRouteConnectionsUp(router_->getTickerlineDictConnections()));
}

// A service is served by the first two connections that report it. A
// third one is left out: the log says so once, naming the service and the
// connection, and its reports change nothing (the service stays Down while
// its two connections have it Down).
TEST_F(RouterTest, AThirdConnectionForAServiceIsRefusedAndToldOnce) {
  StandInConnection c1("C1"), c2("C2"), c3("C3");
  for (StandInConnection* c : {&c1, &c2, &c3}) connectionStatus(*c, ConnectionStatus::Up);
  serviceStatus(c1, "A", MarketDataSvcStatus::Down);
  ServiceInfoExtended* a = serviceStatus(c2, "A", MarketDataSvcStatus::Down);
  ASSERT_NE(a, nullptr);
  world_.takeLog();
  EXPECT_EQ(serviceStatus(c3, "A", MarketDataSvcStatus::Up), nullptr);
  EXPECT_EQ(a->connections.size(), 2u);
  EXPECT_EQ(a->getStatus().getState(), MarketDataSvcStatus::Down) << "C3 does not serve A";
  std::vector<std::string> lines = world_.takeLogTexts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("service 'A'"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(C1, C2)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("connection 'C3' is not used"), std::string::npos) << lines[0];
  for (auto state : {MarketDataSvcStatus::Down, MarketDataSvcStatus::Up})
    EXPECT_EQ(serviceStatus(c3, "A", state), nullptr);
  EXPECT_TRUE(world_.takeLog().empty()) << "told once";
  // Another service of C3 is its own: C3 serves it, and is refused for A
  // alone.
  EXPECT_NE(serviceStatus(c3, "B", MarketDataSvcStatus::Up), nullptr);
  EXPECT_TRUE(world_.takeLog().empty());
  // The two that serve A still bring it Up.
  EXPECT_NE(serviceStatus(c2, "A", MarketDataSvcStatus::Up), nullptr);
  EXPECT_EQ(a->getStatus().getState(), MarketDataSvcStatus::Up);
}

// A service two connections carry is Up while either last reported it Up,
// in either order of their reports: a connection that keeps failing its
// connects reports the service Down on every try, and those reports change
// nothing (null: the event sources hear nothing, the clients neither).
// Down from both makes it Down, and Up from either brings it back.
TEST_F(RouterTest, ServiceOfTwoConnectionsIsUpWhileEitherIs) {
  for (bool failingFirst : {true, false}) {
    SCOPED_TRACE(failingFirst);
    StandInConnection live(failingFirst ? "L1" : "L2"), failing(failingFirst ? "F1" : "F2");
    connectionStatus(live, ConnectionStatus::Up);
    connectionStatus(failing, ConnectionStatus::Down);
    const char* name = failingFirst ? "A" : "B";
    if (failingFirst) {
      serviceStatus(failing, name, MarketDataSvcStatus::Down);
      ASSERT_NE(serviceStatus(live, name, MarketDataSvcStatus::Up), nullptr);
    } else {
      ASSERT_NE(serviceStatus(live, name, MarketDataSvcStatus::Up), nullptr);
      EXPECT_EQ(serviceStatus(failing, name, MarketDataSvcStatus::Down), nullptr);
    }
    ServiceInfoExtended* record = router_->getServiceInfo(name);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->connections.size(), 2u) << "both connections carry it";
    const ServiceGroupInfo* g = router_->getMDRoute("G");
    const long upInG = g->upCount;
    SmartPtr<common::HandleInt> h = client();
    router_->addServiceClient(h);
    drain();
    recorder_.services.clear();

    for (int retry = 0; retry < 3; ++retry) {
      connectionStatus(failing, ConnectionStatus::Down);
      EXPECT_EQ(serviceStatus(failing, name, MarketDataSvcStatus::Down), nullptr);
      EXPECT_EQ(record->getStatus().getState(), MarketDataSvcStatus::Up);
    }
    drain();
    EXPECT_TRUE(recorder_.services.empty()) << "no client hears of those reports";
    EXPECT_EQ(g->upCount, upInG);

    ASSERT_EQ(serviceStatus(live, name, MarketDataSvcStatus::Down), record);
    EXPECT_EQ(record->getStatus().getState(), MarketDataSvcStatus::Down);
    EXPECT_EQ(g->upCount, upInG - 1);
    ASSERT_EQ(serviceStatus(failing, name, MarketDataSvcStatus::Up), record);
    EXPECT_EQ(record->getStatus().getState(), MarketDataSvcStatus::Up);
    EXPECT_EQ(g->upCount, upInG);
    drain();
    router_->removeServiceClient(h);
    router_->removeConnectionInfo(&live);
    router_->removeConnectionInfo(&failing);
  }
}

// A connection dropped from the router no longer holds its services Up.
TEST_F(RouterTest, DroppedConnectionNoLongerKeepsItsServiceUp) {
  StandInConnection c1("C1"), c2("C2");
  connectionStatus(c1, ConnectionStatus::Up);
  connectionStatus(c2, ConnectionStatus::Up);
  serviceStatus(c1, "A", MarketDataSvcStatus::Up);
  serviceStatus(c2, "A", MarketDataSvcStatus::Up);
  router_->removeConnectionInfo(&c1);
  ServiceInfoExtended* a = serviceStatus(c2, "A", MarketDataSvcStatus::Down);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getStatus().getState(), MarketDataSvcStatus::Down);
}

// Members are kept best quality of service first; the summary lists each
// quality once with its Up count.
TEST_F(RouterTest, GroupMembersOrderedByQualityOfService) {
  StandInConnection c("C1");
  connectionStatus(c, ConnectionStatus::Up);
  serviceStatus(c, "B", MarketDataSvcStatus::Up, "", 500);  // worse
  serviceStatus(c, "A", MarketDataSvcStatus::Down, "", 0);  // better
  const ServiceGroupInfo* g = router_->getMDRoute("G");
  ASSERT_EQ(g->members.size(), 2u);
  EXPECT_EQ(std::string(g->members[0]->getName().c_str()), "A");
  auto* group = const_cast<ServiceGroupInfo*>(g);
  const auto& qos = group->getQoSInfoVector();
  ASSERT_EQ(qos.size(), 2u);
  EXPECT_EQ(qos[0].getCount(), 0);
  EXPECT_EQ(qos[1].getCount(), 1);
  EXPECT_FALSE(group->receivedAllServicesForGroup());
}

// Members of equal quality of service: the one the session heard of last
// comes first. A service that a connection of connectionList names in its
// ServiceList is heard of as the session starts that connection, in the
// order of connectionList, whatever order the connections' threads report
// in; a service no connection names is heard of at its first report, after
// all of those. Before, the first report alone decided, so the member of
// the connection listed last was first only when its report came last.
TEST(ServiceRouterGroups, EqualMembersFollowConnectionListNotTheOrderOfReports) {
  struct Row {
    const char* connectionList;  // null: the router is not told one
    const char* reports;         // services in the order their first reports come
    const char* members;         // G's members, first first
  };
  const Row rows[] = {
      {"CA,CB", "AB", "BA"},     {"CA,CB", "BA", "BA"},   {"CB,CA", "AB", "AB"},
      {"CB,CA", "BA", "AB"},     {"CA,CB", "DAB", "DBA"}, {"CA,CB", "ABD", "DBA"},
      {"CA,CB", "EDBA", "DEBA"}, {nullptr, "AB", "BA"},   {nullptr, "BA", "AB"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.connectionList ? r.connectionList : "-") + " " + r.reports);
    SessionWorld world(
        "Connections\\CA\\ServiceList = \"A\"\n"
        "Connections\\CB\\ServiceList = \"B\"\n"
        "ServiceGroups\\G\\ServiceList = \"A,B,D,E\"\n");
    common::QMX_Vector<common::QMX_String> groups, connections;
    groups.push_back("G");
    std::istringstream names(r.connectionList ? r.connectionList : "");
    for (std::string name; std::getline(names, name, ',');) connections.push_back(name.c_str());
    ServiceRouter router(&groups, nullptr, nullptr, r.connectionList ? &connections : nullptr);
    ASSERT_TRUE(router.initialize());
    StandInConnection ca("CA"), cb("CB");
    for (StandInConnection* c : {&ca, &cb}) {
      auto* m = new ConnectionStatusMsg;
      m->setConnectionPtr(c);
      ConnectionInfo info;
      info.setCapabilities(1);
      m->setConnectionInfo(info);
      router.processConnectionStatusMsgEnum(SmartPtr<common::Message>(m));
    }
    for (const char* p = r.reports; *p; ++p) {
      auto* m = new ServiceStatusMsg;
      m->setConnectionPtr(*p == 'B' ? &cb : &ca);
      ServiceInfo info;
      info.setName(std::string(1, *p).c_str());
      m->setServiceInfo(info);
      ASSERT_NE(router.processServiceStatusMsgEnum(SmartPtr<common::Message>(m)), nullptr);
    }
    std::string order;
    const ServiceGroupInfo* g = router.getMDRoute("G");
    for (unsigned i = 0; i < g->members.size(); ++i) order += g->members[i]->getName().c_str();
    EXPECT_EQ(order, r.members);
  }
}

// A dictionary two Up members share stays in the summary while one of them
// is still Up.
TEST(ServiceGroup, SharedDictionaryStaysWhileAMemberHasIt) {
  ServiceInfoExtended a, b;
  DataDictInfo lume;
  lume.setDictType(DataDictInfo::Lume);
  MarketDataSvcStatus up;
  up.setState(MarketDataSvcStatus::Up);
  for (ServiceInfoExtended* s : {&a, &b}) {
    s->setDataDictInfo(lume);
    s->setStatus(up);
  }
  ServiceGroupInfo g("G");
  g.addServiceInfo(&a);
  g.addServiceInfo(&b);
  MarketDataSvcStatus down;
  down.setState(MarketDataSvcStatus::Down);
  a.setStatus(down);
  g.ModifyServiceCount(&a, -1);
  EXPECT_EQ(g.getDictInfoVector().size(), 1u);
  b.setStatus(down);
  g.ModifyServiceCount(&b, -1);
  EXPECT_EQ(g.getDictInfoVector().size(), 0u);
  EXPECT_EQ(g.upCount, 0);
}

// Connection clients: the name filter, and a client without a queue called
// during the status processing itself.
TEST_F(RouterTest, ConnectionClientsFilterAndInlineDelivery) {
  StandInConnection c1("C1"), c2("C2");
  connectionStatus(c1, ConnectionStatus::Up);
  SmartPtr<common::HandleInt> inlineClient = client(false);
  router_->addConnectionClient(inlineClient);
  // Current status at once, in the caller's thread.
  ASSERT_EQ(recorder_.connections.size(), 1u);
  EXPECT_EQ(recorder_.connections[0].name, "C1");

  SmartPtr<common::HandleInt> filtered = client();
  common::QMX_Vector<common::QMX_String> names;
  names.push_back("C2");
  router_->addConnectionClient(filtered, common::VEL_CONSUMER_TYPE, true, names);
  drain();
  // The send-current flag ignores the filter.
  ASSERT_EQ(recorder_.connections.size(), 2u);
  recorder_.connections.clear();
  connectionStatus(c1, ConnectionStatus::Down);
  drain();
  ASSERT_EQ(recorder_.connections.size(), 1u);  // the filtered client hears nothing of C1
  EXPECT_EQ(recorder_.connections[0].state, ConnectionStatus::Down);
  recorder_.connections.clear();
  connectionStatus(c2, ConnectionStatus::Up);
  drain();
  EXPECT_EQ(recorder_.connections.size(), 2u);
  router_->removeConnectionClient(inlineClient);
  router_->removeConnectionClient(filtered);
  EXPECT_EQ(router_->getConnectionClientCount(), 0u);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
