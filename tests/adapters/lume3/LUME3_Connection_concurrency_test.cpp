// The "LUME3" connection on the adapter thread: its configuration (roles,
// capability flags, channel bits, clamps, the refusals of a wrong type, a
// listener alone or on the subscriber's transport), the transports it
// shares, and the feed status it keeps from service lists and data-quality
// updates, driven on the adapter thread the way the service table calls it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/lume3/InProcessQzDaemon.h"
#include "adapters/lume3/LUME3_Connection.h"
#include "adapters/lume3/LUME3_Transport.h"
#include "bus/client/qz.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/names/NoxNames.h"
#include "bus/sessions/NoxTransport.h"
#include "bus/sessions/NoxTransportFactory.h"
#include "busmsg/msg/NoxMsg.h"
#include "connections/ConnectionMsgs.h"
#include "connections/conn_test_util.h"
#include "support/FreePort.h"
#include "support/Watchdog.h"

namespace qmx {
namespace sessionLayer {
namespace {

std::string entry(const std::string& name, const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "Connections\\" + name + "\\" + l + "\n";
  return out;
}

using Daemon = test::InProcessQzDaemon;

// Two bus transports on the daemon.
std::string transports(const Daemon& d) {
  const std::string daemon = "tcp:" + std::to_string(d.port());
  std::string out;
  for (const char* t : {"T1", "T2"})
    out += entry(t, {"connectionType = \"QZ\"", "daemon = \"" + daemon + "\""});
  return out;
}

// The message files of the loggers the connection writes to.
std::string messageFiles() {
  const std::string root = QMX_SOURCE_DIR;
  return "Logger\\ComponentLoggers\\LUME3_Adapter\\messageFile = \"" + root +
         "/etc/messages/QMX6_LUME3_Adapter.mc\"\n"
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" +
         root + "/etc/messages/QMX6_Adapter.mc\"\n";
}

// Runs `f` on the adapter thread and waits for it, moving the test clock so
// the adapter's bus loop comes round.
class OnAdapter : public support::CalloutClient {
 public:
  OnAdapter(LUME3_Adapter* adapter, test::ConnWorld& world) : adapter_(adapter), world_(world) {}
  void run(std::function<void()> f) {
    f_ = std::move(f);
    done_ = false;
    adapter_->addThreadCalloutRequest(*this, nullptr, 0, false, false);
    EXPECT_TRUE(test::waitUntil([&] {
      world_.clock().advanceMs(20);
      return done_.load();
    }));
  }
  void processCallout(void*) override {
    f_();
    done_ = true;
  }

 private:
  LUME3_Adapter* adapter_;
  test::ConnWorld& world_;
  std::function<void()> f_;
  std::atomic<bool> done_{false};
};

TEST(LUME3_ConnectionConfig, RolesFlagsClampsAndRefusals) {
  test::Watchdog dog(std::chrono::seconds(60), "LUME3 configuration");
  qz_SetDaemonProgram("true");
  Daemon daemon;
  std::string cfg = transports(daemon);
  cfg += entry("PubOnly", {"connectionType = \"LUME3\"", "publisherQZ_Connection = \"T1\"",
                           "connectRetryInterval = 50", "marketDataItemSubTimeout = 10",
                           "groupId = 70000", "DQA_HeartbeatInterval = 10", "DQA_MissedBeats = 0"});
  cfg += entry("SubCont", {"connectionType = \"LUME3\"", "subscriberQZ_Connection = \"T1\"",
                           "contributorQZ_Connection = \"T2\"", "groupId = 65535",
                           "DQA_Heartbeats = true", "publisherId = \"text\"",
                           "DQA_HeartbeatInterval = 1500", "DQA_MissedBeats = 70000"});
  cfg += entry("Negative", {"connectionType = \"LUME3\"", "subscriberQZ_Connection = \"T1\"",
                            "groupId = -1", "DQA_Heartbeats = true", "publisherId = 4242"});
  cfg += entry("SameTpt", {"connectionType = \"LUME3\"", "subscriberQZ_Connection = \"T1\"",
                           "listenerQZ_Connection = \"T1\""});
  cfg += entry("ListenerOnly", {"connectionType = \"LUME3\"", "listenerQZ_Connection = \"T1\""});
  cfg += entry("NoRole", {"connectionType = \"LUME3\"", "subscriberQZ_Connection = \"\""});
  cfg += entry("Lower", {"connectionType = \"lume3\"", "subscriberQZ_Connection = \"T1\""});
  // Transports that are missing or of another type: told with the bus
  // transport's texts, not the LUME3 connection's.
  cfg += entry("NoTpt", {"connectionType = \"LUME3\"", "subscriberQZ_Connection = \"Nope\""});
  cfg += entry("WrongTpt", {"connectionType = \"LUME3\"", "subscriberQZ_Connection = \"Qz3\""});
  cfg += entry("Qz3", {"connectionType = \"qz\"", "daemon = \"tcp:1\""});
  test::ConnWorld world(cfg);

  auto* pub = static_cast<LUME3_ConnectionImpl*>(
      LUME3_Connection::acquire(common::QMX_String("PubOnly"), nullptr));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->getCapabilities(), 0x384);
  EXPECT_EQ(pub->channelBits(), 2);
  EXPECT_EQ(pub->getConnectRetryInterval(), 100);
  EXPECT_EQ(pub->getMarketDataItemSubTimeout(), 1000);
  EXPECT_EQ(pub->getMarketDataDictSubTimeout(), 60000);
  EXPECT_EQ(pub->getMarketDataItemContTimeout(), 15000);
  EXPECT_EQ(pub->getGroupId(), 0);
  EXPECT_EQ(pub->getPublisherId(), -1);
  EXPECT_EQ(pub->getPermFidName(), "PROD_PERM");
  EXPECT_EQ(pub->getDQAHeartbeatInterval(), 100);
  EXPECT_EQ(pub->getDQAMissedBeats(), 1);

  auto* sc = static_cast<LUME3_ConnectionImpl*>(
      LUME3_Connection::acquire(common::QMX_String("SubCont"), nullptr));
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->getCapabilities(), 0x380 | 1 | 2 | 16);
  EXPECT_EQ(sc->channelBits(), 1);
  EXPECT_EQ(sc->getGroupId(), 65535);
  // A publisher id that is no number: the process id plus the clock.
  EXPECT_GE(sc->getPublisherId(), static_cast<long>(getpid()));
  EXPECT_EQ(sc->getDQAHeartbeatInterval(), 1500);
  EXPECT_EQ(sc->getDQAMissedBeats(), 65535);

  auto* neg = static_cast<LUME3_ConnectionImpl*>(
      LUME3_Connection::acquire(common::QMX_String("Negative"), nullptr));
  ASSERT_NE(neg, nullptr);
  EXPECT_EQ(neg->getGroupId(), 0);
  EXPECT_EQ(neg->getPublisherId(), 4242);
  EXPECT_EQ(neg->getDQAHeartbeatInterval(), 10000);
  EXPECT_EQ(neg->getDQAMissedBeats(), 3);
  // Connections naming one transport share it.
  EXPECT_EQ(LUME3_TransportImpl::transportCount(), 2);

  // A second acquire adds a reference to the same connection.
  EXPECT_EQ(LUME3_Connection::acquire(common::QMX_String("PubOnly"), nullptr), pub);
  pub->release();

  world.takeLog();
  struct Refusal {
    const char* name;
    uint32_t id;
  } refusals[] = {
      {"SameTpt", 0x100Bu}, {"ListenerOnly", 0x100Au}, {"NoRole", 0x100Du}, {"Lower", 0x1009u},
      {"Missing", 0x1008u}, {"NoTpt", 0x106Du},  // No configuration found for QZ connection
      {"WrongTpt", 0x106Eu}};                    // Connection Qz3 is not of type "QZ"
  for (const Refusal& r : refusals) {
    EXPECT_EQ(LUME3_Connection::acquire(common::QMX_String(r.name), nullptr), nullptr) << r.name;
    const std::vector<uint32_t> ids = world.takeLogIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), r.id), ids.end()) << r.name;
  }
  pub->release();
  sc->release();
  neg->release();
  LUME3_Adapter::packageShutdown();
  EXPECT_EQ(LUME3_ConnectionImpl::connectionCount(), 0);
  EXPECT_EQ(LUME3_TransportImpl::transportCount(), 0);
}

// Records the connection statuses handed to a session.
class StatusClient : public ConnectionClient {
 public:
  void incrementCount() override {}
  void decrementCount() override {}
  void putResponse(common::Message* msg) override {
    support::SmartPtr<common::Message> hold(msg);
    if (msg->getMsgType() == ConnectionCapabilitiesCloseReplyMsgEnum) closed = true;
    if (msg->getMsgType() != ConnectionStatusMsgEnum) return;
    const ConnectionStatus& st =
        static_cast<ConnectionStatusMsg*>(msg)->getConnectionInfo().getConnectionStatus();
    std::lock_guard<std::mutex> g(lock_);
    texts_.push_back(std::to_string(st.getState()) + " " + st.getStatusText().c_str());
  }
  bool isConnectionClientExiting() override { return false; }
  bool saw(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
  }
  std::atomic<bool> closed{false};

 private:
  std::mutex lock_;
  std::vector<std::string> texts_;
};

TEST(LUME3_ConnectionRetry, DownUntilTheDaemonAnswersThenUp) {
  test::Watchdog dog(std::chrono::seconds(120), "LUME3 retry");
  qz_SetDaemonProgram("true");
  // A port with nothing behind it, then a daemon on it.
  const uint16_t port = static_cast<uint16_t>(test::freePort());
  ASSERT_NE(port, 0);
  std::string cfg =
      entry("T1", {"connectionType = \"QZ\"", "daemon = \"tcp:" + std::to_string(port) + "\"",
                   "connectRetryInterval = 0"});
  cfg += entry("R", {"connectionType = \"LUME3\"", "subscriberQZ_Connection = \"T1\"",
                     "connectRetryInterval = 0"});
  test::ConnWorld world(cfg);
  auto* c = LUME3_Connection::acquire(common::QMX_String("R"), nullptr);
  ASSERT_NE(c, nullptr);
  StatusClient client;
  {
    auto* m = new ConnectionCapabilitiesOpenReqMsg;
    m->setConnectionPtr(c);
    m->setConnectionClientPtr(&client);
    support::SmartPtr<common::Message> sp(m);
    c->put(sp);
  }
  auto moving = [&](const std::function<bool()>& cond) {
    return test::waitUntil(
        [&] {
          world.clock().advanceMs(50);
          return cond();
        },
        // An attempt on a daemon that is not there takes seconds of real
        // time (the bus client waits for the daemon it starts).
        std::chrono::seconds(40));
  };
  EXPECT_TRUE(moving([&] { return client.saw("2 Connection initialization failed"); }));
  Daemon daemon(port);
  ASSERT_TRUE(daemon.started());
  EXPECT_TRUE(moving([&] { return client.saw("1 Connection initialization succeded"); }));
  int retried = 0;
  for (const test::LogLine& l : world.takeLog()) retried += l.id == 0x1006u ? 1 : 0;
  EXPECT_GE(retried, 1);
  {
    auto* m = new ConnectionCapabilitiesCloseReqMsg;
    m->setConnectionPtr(c);
    m->setConnectionClientPtr(&client);
    support::SmartPtr<common::Message> sp(m);
    c->put(sp);
    EXPECT_TRUE(test::waitUntil([&] { return client.closed.load(); }));
  }
  c->release();
  LUME3_Adapter::packageShutdown();
}

// A data-quality update as the service table hands it.
class Update : public nox::NoxLume3SubUpdate {
 public:
  Update(int status, const char* subject, unsigned long dov)
      : status_(status), subject_(subject), dov_(dov) {}
  int MsgStatus() override { return status_; }
  const char* Subject() override { return subject_; }
  unsigned long DovId() override { return dov_; }

 private:
  int status_;
  const char* subject_;
  unsigned long dov_;
};

// A dictionary reply as the service table hands it.
class DictReply : public nox::NoxLume3SubUpdate {
 public:
  DictReply(int status, std::string bytes) : status_(status), bytes_(std::move(bytes)) {}
  int MsgStatus() override { return status_; }
  void* UpdateData() override { return bytes_.empty() ? nullptr : &bytes_[0]; }
  unsigned long DataSize() override { return bytes_.size(); }

 private:
  int status_;
  std::string bytes_;
};

// A packed service list: one record per service with the fields given.
std::string serviceList(const std::vector<std::pair<std::string, std::vector<std::string>>>& svcs) {
  nox::NoxMsg list;
  std::vector<nox::NoxMsg> records(svcs.size());
  for (size_t i = 0; i < svcs.size(); ++i) {
    for (const std::string& f : svcs[i].second) {
      const size_t eq = f.find('=');
      const std::string k = f.substr(0, eq), v = f.substr(eq + 1);
      if (k == "DATA_FORMAT")
        records[i].Append("DATA_FORMAT", static_cast<int32_t>(std::stoi(v)));
      else
        records[i].Append(k.c_str(), v.c_str());
    }
    list.Append(svcs[i].first.c_str(), &records[i]);
  }
  const char* p = list.Packed();
  return std::string(p, list.PackSize(nullptr));
}

class FeedStatus : public ::testing::Test {
 protected:
  void start(const std::string& extra) {
    qz_SetDaemonProgram("true");
    daemon = std::make_unique<Daemon>();
    std::string cfg = messageFiles() + transports(*daemon);
    cfg += entry("F", {"connectionType = \"LUME3\"", "subscriberQZ_Connection = \"T1\"",
                       "ServiceList = \"A,B,C,D,E\"", extra});
    world = std::make_unique<test::ConnWorld>(cfg);
    conn = static_cast<LUME3_ConnectionImpl*>(
        LUME3_Connection::acquire(common::QMX_String("F"), nullptr));
    ASSERT_NE(conn, nullptr);
    adapter = LUME3_Adapter::acquire();
    on = std::make_unique<OnAdapter>(adapter, *world);
  }
  void TearDown() override {
    on.reset();
    if (adapter != nullptr) adapter->release();
    if (conn != nullptr) conn->release();
    LUME3_Adapter::packageShutdown();
    world.reset();
    daemon.reset();
  }
  void list(long publisher, const std::string& bytes) {
    on->run([&] { conn->processServiceCallback(publisher, bytes.data(), bytes.size()); });
  }
  void dqa(int status, const char* subject, unsigned long dov = 0) {
    on->run([&] {
      Update u(status, subject, dov);
      conn->processDQACallback(&u);
    });
  }
  int state(const char* service) {
    int s = -1;
    on->run([&] {
      const ServiceInfo* i = conn->getServiceInfoByName(common::QMX_String(service));
      if (i != nullptr) s = i->getStatus().getState();
    });
    return s;
  }
  long format(const char* service) {
    long f = -1;
    on->run([&] {
      const ServiceInfo* i = conn->getServiceInfoByName(common::QMX_String(service));
      if (i != nullptr) f = i->getDataFormat();
    });
    return f;
  }
  int connectionState() {
    int s = -1;
    on->run([&] { s = conn->getConnectionStatus().getState(); });
    return s;
  }
  // Service statuses sent to clients since the last call ("service
  // status sent" lines), as "NAME:Up" or "NAME:Down".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const test::LogLine& l : world->takeLog()) {
      if (l.id != 0x4E24u) continue;
      const size_t n = l.text.find("Service Name:\t");
      const size_t s = l.text.find("State:\t");
      if (n == std::string::npos || s == std::string::npos) continue;
      std::string name = l.text.substr(n + 14, l.text.find_first_of(" \t\n", n + 14) - n - 14);
      std::string st = l.text.substr(s + 7, l.text.find_first_of(" \t\n", s + 7) - s - 7);
      out.push_back(name + ":" + st);
    }
    return out;
  }

  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<test::ConnWorld> world;
  LUME3_ConnectionImpl* conn = nullptr;
  LUME3_Adapter* adapter = nullptr;
  std::unique_ptr<OnAdapter> on;
};

TEST_F(FeedStatus, ServiceListStatesAndFormats) {
  test::Watchdog dog(std::chrono::seconds(60), "service list");
  start("connectRetryInterval = 100000");
  list(7, serviceList({{"A", {"STATE=DOWN", "DATA_FORMAT=5"}},
                       {"B", {"STATE=Sideways", "DATA_FORMAT=3"}},
                       {"C", {"DATA_FORMAT=511"}},
                       {"D", {"STATE=up", "DATA_FORMAT=1024"}}}));
  EXPECT_EQ(state("A"), MarketDataSvcStatus::Down);
  EXPECT_EQ(state("B"), MarketDataSvcStatus::Up);
  EXPECT_EQ(state("C"), MarketDataSvcStatus::Down);
  EXPECT_EQ(state("D"), MarketDataSvcStatus::Up);
  EXPECT_EQ(format("A"), 5);
  EXPECT_EQ(format("B"), 0);
  EXPECT_EQ(format("C"), 511);
  EXPECT_EQ(format("D"), 1024);
  // A feed the configuration does not name becomes a service of its own.
  list(7, serviceList({{"NEW", {"STATE=Up"}}}));
  EXPECT_EQ(state("NEW"), MarketDataSvcStatus::Up);
  // Bytes that are no message change nothing.
  const std::string junk = "not a message";
  list(7, junk);
  EXPECT_EQ(state("B"), MarketDataSvcStatus::Up);
}

TEST_F(FeedStatus, FeedsCarriedByTwoPublishersGoDownWithTheLastOne) {
  test::Watchdog dog(std::chrono::seconds(60), "partitioned feeds");
  start("connectRetryInterval = 100000");
  list(7, serviceList({{"E", {"STATE=Up"}}}));
  list(9, serviceList({{"E", {"STATE=Up"}}}));
  sent();
  // FEED_DOWN reaches the feed under both publishers: one status.
  dqa(nox::NOX_STATUS_FEED_DOWN, "E.REC.X");
  EXPECT_EQ(sent(), std::vector<std::string>{"E:Down"});
  dqa(nox::NOX_STATUS_FEED_DOWN, "E.REC.X");
  EXPECT_TRUE(sent().empty()) << "already down";
  dqa(nox::NOX_STATUS_FEED_UP, ".E");
  EXPECT_EQ(sent(), std::vector<std::string>{"E:Up"});
  // Publisher 7's concentrator goes: 9 still carries the feed.
  dqa(nox::NOX_STATUS_DOV_DOWN, "_LUME.DQA.DOV.HB", 7);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(state("E"), MarketDataSvcStatus::Up);
  dqa(nox::NOX_STATUS_TMF_DOWN, "_LUME.DQA.DOV.HB", 9);
  EXPECT_EQ(sent(), std::vector<std::string>{"E:Down"});
  // Ignored: no subject, only dots, an unknown publisher, id 0.
  dqa(nox::NOX_STATUS_FEED_UP, "...");
  dqa(nox::NOX_STATUS_FEED_UP, nullptr);
  dqa(nox::NOX_STATUS_DOV_UP, "x", 11);
  dqa(nox::NOX_STATUS_DOV_UP, "x", 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(FeedStatus, ConcentratorBasedConnectionFollowsItsConcentrators) {
  test::Watchdog dog(std::chrono::seconds(60), "concentrators");
  start("dovBasedConnection = true");
  list(7, serviceList({{"A", {"STATE=Up"}}}));
  list(9, serviceList({{"B", {"STATE=Up"}}}));
  ASSERT_EQ(connectionState(), ConnectionStatus::Up);
  dqa(nox::NOX_STATUS_DOV_DOWN, "x", 7);
  EXPECT_EQ(connectionState(), ConnectionStatus::Up);
  dqa(nox::NOX_STATUS_DOV_DOWN, "x", 9);
  EXPECT_EQ(connectionState(), ConnectionStatus::Down);
  EXPECT_EQ(state("A"), MarketDataSvcStatus::Down);
  world->takeLog();
  dqa(nox::NOX_STATUS_DOV_UP, "x", 7);
  EXPECT_EQ(connectionState(), ConnectionStatus::Up);
  dqa(nox::NOX_STATUS_DOV_UP, "x", 9);
  int ups = 0;
  for (const test::LogLine& l : world->takeLog())
    ups += l.id == 0x4E23u && l.text.find("State:\tUp") != std::string::npos ? 1 : 0;
  EXPECT_EQ(ups, 1) << "the first concentrator back sends Up, the next nothing";
}

TEST_F(FeedStatus, DictionaryRepliesThatDoNotUnpackAreReportedNotInstalled) {
  test::Watchdog dog(std::chrono::seconds(60), "dictionary reply");
  start("connectRetryInterval = 100000");
  struct Case {
    int status;
    std::string bytes;
    uint32_t id;  // 0: nothing logged
  } cases[] = {
      {nox::NOX_STATUS_NO_REPLY, "", 0x0FB1u},
      {0, "", 0},
      {0, "not a packed message", 0x0FAEu},
      {0, std::string("\xCE\x13\xAA\x1F\x01\0\0\0\x40", 9), 0x0FAEu},  // body missing
  };
  for (const Case& c : cases) {
    world->takeLog();
    on->run([&] {
      DictReply reply(c.status, c.bytes);
      conn->processDictCallback(&reply);
    });
    std::vector<uint32_t> ids;
    for (const test::LogLine& l : world->takeLog())
      if (l.id == 0x0FAEu || l.id == 0x0FB1u) ids.push_back(l.id);
    if (c.id == 0)
      EXPECT_TRUE(ids.empty()) << c.bytes;
    else
      EXPECT_EQ(ids, std::vector<uint32_t>{c.id}) << c.bytes;
  }
}

TEST_F(FeedStatus, TransportAdvisoriesBecomeConnectionStatuses) {
  test::Watchdog dog(std::chrono::seconds(60), "advisories");
  start("disconnectOnSlowConsumer = true");
  list(7, serviceList({{"A", {"STATE=Up"}}}));
  dqa(nox::NOX_STATUS_TRANSPORT_DISCONNECTED, "x");
  EXPECT_EQ(connectionState(), ConnectionStatus::Down);
  EXPECT_EQ(state("A"), MarketDataSvcStatus::Down);
  dqa(nox::NOX_STATUS_TRANSPORT_CONNECTED, "x");
  EXPECT_EQ(connectionState(), ConnectionStatus::Up);
  world->takeLog();
  // The status helper handles slow consumers on such a connection.
  dqa(nox::NOX_STATUS_TRANSPORT_SLOWCONSUMER, "x");
  for (const test::LogLine& l : world->takeLog()) EXPECT_NE(l.id, 0x4E23u) << l.text;
  dqa(nox::NOX_STATUS_TRANSPORT_FASTPRODUCER, "x");
  bool fast = false;
  for (const test::LogLine& l : world->takeLog())
    fast |= l.text.find("Fast producer advisory received") != std::string::npos;
  EXPECT_TRUE(fast);
}

// The transport hands the service tables its bus transport as the seam
// they take, and the status helpers an advisory source over the same bus
// session: one bus connection, so a message sent within the session the
// factory says is under the seam reaches a listen made through the seam.
TEST_F(FeedStatus, TheTransportHandsOutTheSeamAndTheBusSessionUnderIt) {
  test::Watchdog dog(std::chrono::seconds(60), "transport seam");
  start("");
  LUME3_TransportImpl* t = LUME3_TransportImpl::acquireImpl(common::QMX_String("T1"), nullptr);
  ASSERT_NE(t, nullptr);
  nox::NoxTransport* seam = nullptr;
  qz_SessionHandle session = nullptr;
  std::unique_ptr<nox::NoxAdvisorySource> advisories;
  EXPECT_TRUE(test::waitUntil([&] {
    on->run([&] {
      seam = t->getNoxTransport();
      session = static_cast<qz_SessionHandle>(nox::NoxTransportFactory::BusSession(seam));
      if (seam != nullptr) advisories.reset(t->newAdvisorySource());
    });
    return seam != nullptr && session != nullptr;
  }));
  ASSERT_NE(advisories, nullptr);
  EXPECT_STREQ(advisories->Name(), "QZ");
  struct Heard {
    std::mutex lock;
    std::string data;
  } heard;
  auto onData = [](char*, void* data, unsigned long size, void* closure) {
    auto* h = static_cast<Heard*>(closure);
    std::lock_guard<std::mutex> g(h->lock);
    h->data.assign(static_cast<const char*>(data), size);
  };
  void* listen = nullptr;
  if (seam != nullptr && session != nullptr) {
    on->run([&] {
      EXPECT_EQ(seam->StartListenSubject(&listen, "SEAM.CHECK", onData, &heard), 0);
      EXPECT_EQ(qz_SendWithinSession(session, "SEAM.CHECK", nullptr, 7, 4, "seam"), 0);
    });
    EXPECT_TRUE(test::waitUntil([&] {
      world->clock().advanceMs(20);
      std::lock_guard<std::mutex> g(heard.lock);
      return heard.data == "seam";
    }));
    on->run([&] { EXPECT_EQ(seam->StopListenSubject(listen), 0); });
  }
  // The source's listen is on the transport's session: it goes first, on
  // the thread that serves it.
  on->run([&] { advisories.reset(); });
  t->release();
}

// With full recovery the connection's service table watches every service
// from the moment it listens for heartbeats, for the watch keys' period
// until a monitor announces one; without, only the monitor from its first
// heartbeat heard, as before. The watch keys change nothing else: the
// table's own heartbeat interval and missed-beat count, which drive its
// concentrator check, stay 10 s and 3.
TEST_F(FeedStatus, FullRecoveryWatchesServicesNotHeardYet) {
  test::Watchdog dog(std::chrono::seconds(60), "unheard watch");
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "fullRecovery" : "without");
    start(std::string(full ? "fullRecovery = true" : "fullRecovery = false") +
          "\nConnections\\F\\DQA_HeartbeatInterval = 2000"
          "\nConnections\\F\\DQA_MissedBeats = 4");
    nox::NoxServiceTable* table = nullptr;
    EXPECT_TRUE(test::waitUntil([&] {
      on->run([&] { table = conn->getNoxServiceTable(); });
      return table != nullptr;
    }));
    uint8_t watch = 9;
    if (table != nullptr)
      on->run([&] {
        EXPECT_TRUE(table->GetProperty(nox::NOX_PROPERTY_DQA_WATCH_UNHEARD, &watch, 0).ok());
      });
    EXPECT_EQ(watch, full ? 1 : 0);
    uint16_t watchMissed = 0, missed = 0;
    double watchInterval = 0, interval = 0;
    if (table != nullptr)
      on->run([&] {
        EXPECT_TRUE(table
                        ->GetProperty(nox::NOX_PROPERTY_DQA_WATCH_MISSED_BEATS, &watchMissed,
                                      nox::NOX_PROPERTY_DQA_WATCH_INTERVAL, &watchInterval,
                                      nox::NOX_PROPERTY_DQA_MISSED_BEATS, &missed,
                                      nox::NOX_PROPERTY_DQA_HB_INTERVAL, &interval, 0)
                        .ok());
      });
    EXPECT_EQ(watchMissed, 4);
    EXPECT_EQ(watchInterval, 2.0);
    EXPECT_EQ(missed, 3);
    EXPECT_EQ(interval, 10.0);
    TearDown();
    conn = nullptr;
    adapter = nullptr;
  }
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
