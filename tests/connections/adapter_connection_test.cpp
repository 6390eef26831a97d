// The adapter connection base: services read from configuration, client
// registration and the status fan-out, the merge of network service records,
// static services, the sector list; and the adapter package.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Context/ContextInt.h"
#include "conn_test_util.h"
#include "connections/Adapter/AdapterConnection.h"
#include "connections/Adapter/AdapterPackageClass.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "events/Event/HandOverBatch.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::ConnWorld;
using test::RecordingClient;

class TestAdapterConnection : public AdapterConnection {
 public:
  TestAdapterConnection(const char* name, const config::ConfigTree* tree,
                        logger::ComponentLogger& logger, ConnectionType type = PEXED)
      : AdapterConnection(common::ComponentName(name), tree, logger, type, nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {}
};

// A world with an "Adapter" logger and one connection read from `config`.
class AdapterWorld {
 public:
  explicit AdapterWorld(const std::string& config, const char* name = "Conn1") : world(config) {
    appLogger_ = logger::ApplicationLogger::acquire("QMX");
    logger = appLogger_->createComponentLogger("Adapter");
    const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
        common::ComponentName(name), *world.database(), "Connections");
    connection.reset(new TestAdapterConnection(name, tree, *logger));
    connection->readServiceConfiguration();
  }
  ~AdapterWorld() {
    connection.reset();
    logger->destroy();
    appLogger_->release();
  }
  const ServiceInfo& service(const char* name) {
    const ServiceInfo* s = connection->getServiceInfoByName(name);
    EXPECT_NE(s, nullptr) << name;
    static ServiceInfo none;
    return s != nullptr ? *s : none;
  }

  ConnWorld world;
  logger::ComponentLogger* logger;
  std::unique_ptr<TestAdapterConnection> connection;

 private:
  logger::ApplicationLogger* appLogger_;
};

TEST(AdapterServiceConfigTest, KeysMapToRecordFieldsAndBadValuesWarn) {
  struct Row {
    int line;
    std::string settings;  // lines under Services\S
    int infrastructure;
    int dataFormat;
    int dictType;
    bool stale;
    int timeliness;
    bool timelinessConfigured;
    int rate;
    bool rateConfigured;
    std::vector<uint32_t> warnings;
  };
  const std::string S = "Services\\S\\";
  // clang-format off
  const Row rows[] = {
      {__LINE__, "",                                        0, 0, 0, false, 0, false, 0, false, {}},  // no node: defaults
      {__LINE__, S + "dataFormat = \"tickerline\"\n",       0, 2, 1, false, 0, false, 0, false, {}},  // any case; dict follows
      {__LINE__, S + "dataFormat = \"VOdad\"\n",            0, 4, 2, false, 0, false, 0, false, {}},
      {__LINE__, S + "dataFormat = 3\n",                    0, 3, 0, false, 0, false, 0, false, {}},  // a number is taken as it is
      {__LINE__, S + "dataFormat = \"Morse\"\n",            0, 0, 0, false, 0, false, 0, false, {0x4E26}},
      {__LINE__, S + "infrastructureType = \"dov\"\n" + S + "StaleSubscriptionEnabled = true\n",
                                                            2, 0, 0, true,  0, false, 0, false, {}},
      {__LINE__, S + "infrastructureType = \"Velmora\"\n" + S + "StaleSubscriptionEnabled = true\n",
                                                            1, 0, 0, false, 0, false, 0, false, {}},  // stale only for DOV / ODOV
      {__LINE__, S + "infrastructureType = \"Mainframe\"\n", 0, 0, 0, false, 0, false, 0, false, {0x4E25}},
      {__LINE__, S + "QoS\\timeliness = \"UnspecifiedTimeliness\"\n" + S + "QoS\\rate = \"justintimefilteredrate\"\n",
                                                            0, 0, 0, false, 2147483646, true, 2147483645, true, {}},
      {__LINE__, S + "QoS\\timeliness = 300\n" + S + "QoS\\rate = 0\n",
                                                            0, 0, 0, false, 300, true, 0, true, {}},
      {__LINE__, S + "QoS\\timeliness = \"soon\"\n" + S + "QoS\\rate = -5\n",
                                                            0, 0, 0, false, 0, false, 0, false, {0x4E27, 0x4E28}},
      {__LINE__, S + "dataDictList = \"D\"\nDataDictionaries\\D\\dataDictType = \"Lume\"\n" + S + "dataFormat = \"Tickerline\"\n",
                                                            0, 2, 2, false, 0, false, 0, false, {}},  // the configured dictionary wins
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    AdapterWorld w(
        "Connections\\Conn1\\connectionType = \"PEXED\"\n"
        "Connections\\Conn1\\ServiceList = \"S\"\n" +
        r.settings);
    const ServiceInfo& s = w.service("S");
    EXPECT_STREQ(s.getFeedName().c_str(), "S");
    EXPECT_EQ(s.getInfrastructureType(), r.infrastructure);
    EXPECT_EQ(s.getDataFormat(), r.dataFormat);
    EXPECT_EQ(s.getDataDictInfo().getDictType(), r.dictType);
    EXPECT_EQ(s.isStaleSubscriptionEnabled(), r.stale);
    EXPECT_EQ(s.getQualityOfService().getTimeliness(), r.timeliness);
    EXPECT_EQ(s.isTimelinessConfigured(), r.timelinessConfigured);
    EXPECT_EQ(s.getQualityOfService().getRate(), r.rate);
    EXPECT_EQ(s.isRateConfigured(), r.rateConfigured);
    EXPECT_EQ(s.getStatus().getState(), MarketDataSvcStatus::Down);
    EXPECT_STREQ(s.getStatus().getStatusText().c_str(), "Read service configuration");
    std::vector<test::LogLine> log = w.world.takeLog();
    std::vector<uint32_t> ids;
    for (const auto& l : log) {
      ids.push_back(l.id);
      EXPECT_EQ(l.component, "Adapter");
      EXPECT_EQ(l.severity, 2);
      EXPECT_NE(l.text.find("Conn1"), std::string::npos) << l.text;
      EXPECT_NE(l.text.find("service S "), std::string::npos) << l.text;
    }
    EXPECT_EQ(ids, r.warnings);
  }
}

TEST(AdapterServiceConfigTest, FeedNameNewsItemAndListOrder) {
  AdapterWorld w(
      "Connections\\Conn1\\connectionType = \"PEXED\"\n"
      "Connections\\Conn1\\ServiceList = \"B,A\"\n"
      "Services\\A\\feedName = \"FEED_A\"\n"
      "Services\\A\\NewsTqs = \"HEADLINE.NaE\"\n");
  EXPECT_STREQ(w.service("A").getFeedName().c_str(), "FEED_A");
  EXPECT_STREQ(w.service("A").getNewsItemName().c_str(), "HEADLINE");
  EXPECT_STREQ(w.service("B").getNewsItemName().c_str(), "K7_HOLT");
  EXPECT_EQ(w.connection->getServiceInfoByName("FEED_A"), nullptr);  // names, not feeds
  QMX_String text;
  w.connection->outputServiceConfiguration(text);
  std::string t = text.c_str();
  EXPECT_EQ(t.rfind("Service List:\n\tService Name:\tB\n", 0), 0u) << t;
  EXPECT_NE(t.find("\tService Name:\tA\n\tState:\tDown\n\tStatusCode:\tNone\n\tStatusText:\tRead "
                   "service configuration\n\tFeedName:\tFEED_A\n"),
            std::string::npos)
      << t;
}

TEST(AdapterServiceConfigTest, NoServiceListMeansNoServices) {
  AdapterWorld w("Connections\\Conn1\\connectionType = \"PEXED\"\n");
  QMX_String text;
  w.connection->outputServiceConfiguration(text);
  EXPECT_STREQ(text.c_str(), "Service List: <none>\n");
  RecordingClient client;
  w.connection->registerConnectionClient(&client);
  EXPECT_EQ(client.types(), std::vector<int32_t>{130});
  w.connection->unregisterConnectionClient(&client);
}

// A status the connection hands a client while the thread keeps item events
// in a hand-over batch (a turn of the adapter) goes after them.
TEST(AdapterConnectionTest, StatusesGoAfterTheResponsesABatchKeeps) {
  AdapterWorld w("Connections\\Conn1\\connectionType = \"PEXED\"\n");
  RecordingClient client;
  common::Message* kept = new ServiceStatusMsg;
  {
    common::HandOverBatch batch;
    common::HandOverBatch::put(&client, kept);
    EXPECT_TRUE(client.received.empty());
    w.connection->registerConnectionClient(&client);
    EXPECT_EQ(batch.kept(), 0u);
  }
  EXPECT_EQ(client.types(), (std::vector<int32_t>{131, 130}));
  EXPECT_EQ(client.received.front().get(), kept);
  w.connection->unregisterConnectionClient(&client);
}

const char kTwoServices[] =
    "Connections\\Conn1\\connectionType = \"PEXED\"\n"
    "Connections\\Conn1\\ServiceList = \"SVC_A,SVC_B\"\n"
    "Services\\SVC_A\\feedName = \"FEED_A\"\n"
    "Services\\SVC_A\\QoS\\timeliness = \"bogus\"\n";

TEST(AdapterConnectionTest, RegistrationSendsStatusesInOrder) {
  AdapterWorld w(kTwoServices);
  EXPECT_STREQ(w.connection->getConnectionStatus().getStatusText().c_str(),
               "Connection is being initialized");
  EXPECT_EQ(w.connection->getConnectionStatus().getState(), ConnectionStatus::Down);
  w.connection->setCapabilities(659);
  RecordingClient first, second;
  w.connection->registerConnectionClient(&first);
  EXPECT_EQ(first.types(), (std::vector<int32_t>{130, 131, 131}));
  auto* cs = first.at<ConnectionStatusMsg>(0);
  EXPECT_EQ(cs->getConnectionPtr(), w.connection.get());
  EXPECT_EQ(cs->getConnectionInfo().getCapabilities(), 659);
  EXPECT_FALSE(cs->hasEventSource());
  EXPECT_STREQ(first.at<ServiceStatusMsg>(1)->getServiceInfo().getName().c_str(), "SVC_A");
  EXPECT_STREQ(first.at<ServiceStatusMsg>(2)->getServiceInfo().getName().c_str(), "SVC_B");

  // Once an entitlements status was given, registration sends it too.
  EntitlementsAuthenticationStatus ent;
  ent.setState(EntitlementsAuthenticationStatus::LoggedIn);
  ent.setStatusText("in");
  w.connection->sendEntitlementsAuthentication(ent);
  EXPECT_EQ(first.types().back(), 135);
  second.exiting = true;  // registration messages go even to an exiting client
  w.connection->registerConnectionClient(&second);
  EXPECT_EQ(second.types(), (std::vector<int32_t>{130, 135, 131, 131}));
  auto* em = second.at<EntitlementsAuthenticationEventImplMsg>(1);
  EXPECT_EQ(em->getStatus().getState(), EntitlementsAuthenticationStatus::LoggedIn);
  EXPECT_STREQ(em->getStatus().getStatusText().c_str(), "in");
  EXPECT_TRUE(w.connection->hasConnectionClient(&second));

  w.connection->unregisterConnectionClient(&first);
  w.connection->unregisterConnectionClient(&second);
  EXPECT_EQ(first.types().back(), 122);
  EXPECT_EQ(
      first.at<ConnectionCapabilitiesCloseReplyMsg>(first.received.size() - 1)->getConnectionPtr(),
      w.connection.get());
  EXPECT_EQ(w.connection->getConnectionClientCount(), 0);
}

TEST(AdapterConnectionTest, ConnectionStatusFansOutToClientsThatAreNotExiting) {
  AdapterWorld w(kTwoServices);
  RecordingClient live, leaving;
  w.connection->registerConnectionClient(&live);
  w.connection->registerConnectionClient(&leaving);
  live.received.clear();
  leaving.received.clear();
  leaving.exiting = true;
  w.world.takeLog();

  ConnectionStatus up;
  up.setState(ConnectionStatus::Up);
  up.setStatusText("link up");
  w.connection->sendConnectionStatus(up, true);
  EXPECT_EQ(live.types(), (std::vector<int32_t>{130, 131, 131}));
  EXPECT_TRUE(leaving.received.empty());
  EXPECT_EQ(live.at<ConnectionStatusMsg>(0)->getConnectionInfo().getConnectionStatus().getState(),
            ConnectionStatus::Up);
  const ServiceInfo& a = live.at<ServiceStatusMsg>(1)->getServiceInfo();
  EXPECT_EQ(a.getStatus().getState(), MarketDataSvcStatus::Up);
  EXPECT_STREQ(a.getStatus().getStatusText().c_str(), "link up");
  std::vector<test::LogLine> log = w.world.takeLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].id, 0x4E23u);
  // The logger writes the line feeds of an insert as blanks.
  EXPECT_NE(log[0].text.find("\tState:\tUp \tStatusCode:\tNone \tStatusText:\tlink up "
                             "Connection capabilities: <none>"),
            std::string::npos)
      << log[0].text;
  EXPECT_EQ(log[1].id, 0x4E24u);

  // Without the flag the services are left alone.
  live.received.clear();
  ConnectionStatus down;
  w.connection->sendConnectionStatus(down, false);
  EXPECT_EQ(live.types(), std::vector<int32_t>{130});
  EXPECT_EQ(w.service("SVC_B").getStatus().getState(), MarketDataSvcStatus::Up);

  w.connection->unregisterConnectionClient(&live);
  w.connection->unregisterConnectionClient(&leaving);
}

TEST(AdapterConnectionTest, NetworkServiceRecordsMergeAndAnnounceChanges) {
  AdapterWorld w(kTwoServices);
  RecordingClient client;
  w.connection->registerConnectionClient(&client);
  client.received.clear();

  ServiceInfo net;
  net.setFeedName("FEED_A");
  MarketDataSvcStatus up;
  up.setState(MarketDataSvcStatus::Up);
  net.setStatus(up);
  net.setDataFormat(MarketDataEnums::VOdad);
  common::QualityOfService qos;
  qos.setTimeliness(1000);
  qos.setRate(250);
  net.setQualityOfService(qos);
  w.connection->sendServiceStatus(net, true);
  ASSERT_EQ(client.types(), std::vector<int32_t>{131});
  const ServiceInfo& a = w.service("SVC_A");
  EXPECT_EQ(a.getStatus().getState(), MarketDataSvcStatus::Up);
  EXPECT_EQ(a.getDataFormat(), MarketDataEnums::VOdad);
  EXPECT_EQ(a.getDataDictInfo().getDictType(), DataDictInfo::Lume);
  // The bad configured timeliness left it unconfigured: the network's wins.
  // The QoS node without "rate" configured tick-by-tick, which stays.
  EXPECT_EQ(a.getQualityOfService().getTimeliness(), 1000);
  EXPECT_EQ(a.getQualityOfService().getRate(), 0);

  // The same state again changes the record but announces nothing.
  w.connection->sendServiceStatus(net, false);
  EXPECT_EQ(client.received.size(), 1u);

  // An unknown feed name becomes a configured service of that name, always
  // announced.
  net.setFeedName("NEW_FEED");
  net.setStatus(MarketDataSvcStatus());
  w.connection->sendServiceStatus(net, true);
  ASSERT_EQ(client.received.size(), 2u);
  EXPECT_STREQ(client.at<ServiceStatusMsg>(1)->getServiceInfo().getName().c_str(), "NEW_FEED");
  EXPECT_NE(w.connection->getServiceInfoByName("NEW_FEED"), nullptr);
  w.connection->unregisterConnectionClient(&client);
}

TEST(AdapterConnectionTest, StaticServicesFollowTheConnection) {
  AdapterWorld w(
      "Connections\\Conn1\\connectionType = \"LUME3\"\n"
      "Connections\\Conn1\\StaticServiceList = \"ST1,ST2\"\n");
  EXPECT_TRUE(w.connection->isStaticServiceMode());
  ASSERT_NE(w.connection->getServiceInfoByName("ST2"), nullptr);
  RecordingClient client;
  w.connection->registerConnectionClient(&client);
  EXPECT_EQ(client.types(), std::vector<int32_t>{130});  // static services are not sent here
  client.received.clear();

  struct Row {
    int line;
    int connectionState;
    int serviceState;
  };
  const Row rows[] = {
      {__LINE__, ConnectionStatus::Up, MarketDataSvcStatus::Up},      // Down -> Up
      {__LINE__, ConnectionStatus::Up, MarketDataSvcStatus::Up},      // Up -> Up stays Up
      {__LINE__, ConnectionStatus::Down, MarketDataSvcStatus::Down},  // Up -> Down
      {__LINE__, ConnectionStatus::Down, MarketDataSvcStatus::Down},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    client.received.clear();
    ConnectionStatus st;
    st.setState(static_cast<ConnectionStatus::State>(r.connectionState));
    w.connection->sendConnectionStatus(st, false);
    EXPECT_EQ(client.types(), (std::vector<int32_t>{130, 131, 131}));
    EXPECT_EQ(w.service("ST1").getStatus().getState(), r.serviceState);
  }

  client.received.clear();
  MarketDataSvcStatus up;
  up.setState(MarketDataSvcStatus::Up);
  client.exiting = true;  // the hand-over to one client has no exiting check
  w.connection->notifyStaticServicesStatus(&client, up);
  EXPECT_EQ(client.types(), (std::vector<int32_t>{131, 131}));
  w.connection->unregisterConnectionClient(&client);
}

TEST(AdapterConnectionStaticTest, OnlyTheExactTypeLume3ReadsStaticServices) {
  AdapterWorld w(
      "Connections\\Conn1\\connectionType = \"lume3\"\n"
      "Connections\\Conn1\\StaticServiceList = \"ST1\"\n");
  EXPECT_FALSE(w.connection->isStaticServiceMode());
  EXPECT_EQ(w.connection->getServiceInfoByName("ST1"), nullptr);
}

TEST(AdapterConnectionTest, UnknownClientStillGetsTheCloseReply) {
  AdapterWorld w(kTwoServices);
  RecordingClient stranger;
  w.connection->unregisterConnectionClient(&stranger);
  EXPECT_EQ(stranger.types(), std::vector<int32_t>{122});
}

TEST(AdapterConnectionTest, SectorListAndCapabilityText) {
  AdapterWorld w(kTwoServices);
  QMX_String out("untouched");
  EXPECT_FALSE(w.connection->popSector(out));
  EXPECT_STREQ(out.c_str(), "untouched");
  w.connection->pushSector("REC");
  w.connection->pushSector("PAGE");
  EXPECT_TRUE(w.connection->popSector(out));
  EXPECT_STREQ(out.c_str(), "REC");
  ASSERT_EQ(w.connection->getSectorList().size(), 1u);
  EXPECT_STREQ(w.connection->getSectorList()[0].c_str(), "PAGE");

  w.connection->setCapabilities(659);
  QMX_String caps;
  w.connection->outputConnectionCapabilities(caps);
  EXPECT_STREQ(caps.c_str(),
               "Connection capabilities: \n\tMarketDataSubStreamConnCapability\n"
               "\tMarketDataSubSnapshotConnCapability\n\tMarketDataContributorConnCapability\n"
               "\tRequiresPermissioningConnCapability\n\tDataDictTickerLineConnCapability\n");
}

TEST(AdapterPatternTest, EachServiceGetsItsOwnSectorGuessingConfiguration) {
  test::TempDir files;
  std::string path = files.write("sectors.cfg",
                                 "PATTERN_SERVICES {\n"
                                 "  SVC_A { NOX_SECTOR REC; MATCHING_ITEMS { IBM.N; } }\n"
                                 "  DEFAULT { NOX_SECTOR PAGE; MATCHING_ITEMS { IBM.N; } }\n"
                                 "}\n");
  AdapterWorld w(std::string("Connections\\Conn1\\connectionType = \"LUME3\"\n"
                             "Connections\\Conn1\\ServiceList = \"SVC_A,SVC_B\"\n"
                             "Connections\\Conn1\\sectorGuessingPatternMatchingFile = \"") +
                 path + "\"\n");
  PatternMatching* a = w.connection->getPatternMatchingBySerivceInfo(&w.service("SVC_A"));
  PatternMatching* b = w.connection->getPatternMatchingBySerivceInfo(&w.service("SVC_B"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_TRUE(w.connection->getPatternMatchingBySerivceInfo(&w.service("SVC_A"), nullptr));
  QMX_String sector;
  ASSERT_NE(a->getConfigContext("IBM.N"), nullptr);
  a->getConfigContext("IBM.N")->getVarValue("NOX_SECTOR", sector);
  EXPECT_STREQ(sector.c_str(), "REC");
  b->getConfigContext("IBM.N")->getVarValue("NOX_SECTOR", sector);
  EXPECT_STREQ(sector.c_str(), "PAGE");  // no section of its own: DEFAULT
  ServiceInfo stranger;
  EXPECT_EQ(w.connection->getPatternMatchingBySerivceInfo(&stranger), nullptr);
}

TEST(AdapterPackageTest, ConnectionsShareOnePackage) {
  AdapterWorld w(kTwoServices);
  auto* package = static_cast<AdapterPackageClass*>(common::ContextInt::_adapterPackageClassPtr);
  ASSERT_NE(package, nullptr);
  EXPECT_EQ(package->getRefCount(), 1);
  EXPECT_EQ(package->getShutdownOrder(), 4u);
  EXPECT_STREQ(package->getName().c_str(), "Adapter Package");
  {
    TestAdapterConnection second("Conn2", nullptr, *w.logger);
    EXPECT_EQ(package->getRefCount(), 2);
    EXPECT_EQ(common::ContextInt::_adapterPackageClassPtr, package);
  }
  EXPECT_EQ(package->getRefCount(), 1);
  AdapterPackageClass* again = AdapterPackageClass::initialize();
  EXPECT_EQ(again, package);
  EXPECT_FALSE(again->uninitialize());
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
