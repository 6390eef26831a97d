// The consumer connection's channel life against scripted wire servers on
// 127.0.0.1 (WireChannelPeer), on its adapter thread, with time on the test
// clock: the server list with its short and full retry delays, the version
// check of a session that allows one wire version only, the close status a
// "LYNX_CPROV" connection answers requests with, and sharing by session.
#include <gtest/gtest.h>

#include <string>

#include "adapters/lynx/consumer/LYNX_Cons_Adapter.h"
#include "adapters/lynx/consumer/LYNX_Cons_Connection.h"
#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/prov_test_util.h"
#include "support/Watchdog.h"
#include "wire/scriptedProxy.h"

namespace lynxcons {
namespace {

namespace sl = qmx::sessionLayer;
using provtest::RecordingFactory;
using qmx::common::QMX_String;
using qmx::test::WireChannelPeer;

class ChannelWorld {
 public:
  explicit ChannelWorld(const std::string& config) : world_(config) {}
  ~ChannelWorld() {
    for (sl::VEL_Cons_Connection* c : held_) c->release();
    waitFor([] { return sl::LYNX_Cons_Connection::connectionCount() == 0; }, 10000);
    sl::LYNX_Cons_Adapter::packageShutdown();
  }
  sl::LYNX_Cons_ConnectionImpl* acquire(RecordingFactory& session, const char* name = "LC") {
    sl::VEL_Cons_Connection* c = sl::LYNX_Cons_Connection::acquire(
        QMX_String(name), nullptr, &session, qmx::common::EventSourceFactory::Throughput);
    if (c != nullptr) held_.push_back(c);
    return static_cast<sl::LYNX_Cons_ConnectionImpl*>(c);
  }
  // Steps the peers and moves the clock on until `pred` holds.
  bool waitFor(const std::function<bool()>& pred, int ms = 10000, int stepMs = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      for (WireChannelPeer* p : peers) p->step();
      if (pred()) return true;
      world_.clock().advanceMs(stepMs);
      usleep(1000);
    }
    return pred();
  }
  std::vector<WireChannelPeer*> peers;
  qmx::test::ConnWorld& world() { return world_; }

 private:
  qmx::test::ConnWorld world_;
  std::vector<sl::VEL_Cons_Connection*> held_;
};

std::string connection(const std::string& name, const std::string& type, const std::string& keys) {
  return "Connections\\" + name + "\\connectionType = \"" + type + "\"\n" + keys +
         "Adapters\\LYNX_Cons_Adapter\\mainLoopTimerInterval = 50\n"
         "Adapters\\LYNX_Cons_AdapterEx\\mainLoopTimerInterval = 50\n"
         "Control\\MessagePools\\VELItemEventPool\\initialSize = 100\n";
}

TEST(LynxConsumerChannel, TheServerListMovesOnQuicklyAndWrapsAtTheFullInterval) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "server list");
  RecordingFactory session;
  const int dead1 = WireChannelPeer::freePort();
  const int dead2 = WireChannelPeer::freePort();
  WireChannelPeer server = WireChannelPeer::server();
  const std::string list = "127.0.0.1:" + std::to_string(dead1) +
                           ", 127.0.0.1:" + std::to_string(dead2) +
                           " 127.0.0.1:" + std::to_string(server.port());
  ChannelWorld w(connection("LC", "LYNX",
                            "Connections\\LC\\serverList = \"" + list +
                                "\"\n"
                                "Connections\\LC\\connectRetryInterval = 5000\n"));
  w.peers.push_back(&server);
  sl::LYNX_Cons_ConnectionImpl* c = w.acquire(session);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->serverList().size(), 3u);
  ASSERT_TRUE(w.waitFor([&] { return c->isUp(); }));
  // Two failed entries were tried 10 ms apart before the third: well
  // within one retry interval.
  EXPECT_EQ(c->connectAttempts(), 3);
  EXPECT_EQ(c->lastAttempt(), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(std::string(c->statusText().c_str()), "Connection up");

  // The server goes: the list starts again from its first entry, after the
  // full interval, and walks on 10 ms apart to the server.
  server.closeChannel();
  ASSERT_TRUE(w.waitFor([&] { return !c->isUp(); }));
  const int before = c->connectAttempts();
  w.world().clock().advanceMs(4000);
  w.waitFor([] { return false; }, 300, 0);
  EXPECT_EQ(c->connectAttempts(), before);
  ASSERT_TRUE(w.waitFor([&] { return c->isUp(); }, 20000, 20));
  EXPECT_EQ(c->connectAttempts(), before + 3);
  EXPECT_EQ(c->lastAttempt(), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(LynxConsumerChannel, AVersionMismatchIsReportedDownAndRetried) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "version mismatch");
  RecordingFactory session;
  WireChannelPeer server = WireChannelPeer::server();
  ChannelWorld w(connection("LC", "LYNX",
                            "Connections\\LC\\hostName = \"127.0.0.1\"\n"
                            "Connections\\LC\\lynxPort = \"" +
                                std::to_string(server.port()) +
                                "\"\n"
                                "Connections\\LC\\connectRetryInterval = 1000\n"));
  w.peers.push_back(&server);
  session.setMultiVersionMode(2);  // "NotAllowMultiVer"
  session.setVersionToBeUsed(14, 1);
  sl::LYNX_Cons_ConnectionImpl* c = w.acquire(session);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(w.waitFor([&] {
    return std::string(c->statusText().c_str()).find("version mismatch") != std::string::npos;
  }));
  EXPECT_FALSE(c->isUp());
  EXPECT_NE(std::string(c->statusText().c_str())
                .find("Required match version  is 14.1, current channel version is 14.0"),
            std::string::npos)
      << c->statusText().c_str();
  // Not left dead: it tries again.
  const int attempts = c->connectAttempts();
  ASSERT_TRUE(w.waitFor([&] { return c->connectAttempts() > attempts; }, 10000, 100));
}

TEST(LynxConsumerChannel, ANonInteractiveProviderAnswersRequestsWithACloseStatus) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "cprov close status");
  RecordingFactory session;
  WireChannelPeer server = WireChannelPeer::server();
  ChannelWorld w(connection("LP", "LYNX_CPROV",
                            "Connections\\LP\\hostName = \"127.0.0.1\"\n"
                            "Connections\\LP\\lynxPort = \"" +
                                std::to_string(server.port()) + "\"\n"));
  w.peers.push_back(&server);
  sl::LYNX_Cons_ConnectionImpl* c = w.acquire(session, "LP");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getConnectionType(), sl::Connection::LYNX_CPROV);
  ASSERT_TRUE(w.waitFor([&] { return c->isUp() && server.active(); }));
  XnlMsg req = lynxtest::request(XNL_MT_MARKET_PRICE, 5, "IBM.N");
  ASSERT_TRUE(server.send(req));
  ASSERT_TRUE(w.waitFor([&] { return !server.received().empty(); }));
  const XnlMsg& m = server.received()[0].msg;
  EXPECT_EQ(m.msgBase.mClass, LYNX_MC_STATUS);
  EXPECT_EQ(m.msgBase.streamId, 5);
  EXPECT_EQ(m.statusMsg.state.streamState, LYNX_STREAM_CLOSED);
  EXPECT_EQ(m.statusMsg.state.dataState, LYNX_DATA_SUSPECT);
  EXPECT_EQ(m.statusMsg.state.code, LYNX_SC_USAGE_ERROR);
  EXPECT_EQ(std::string(m.statusMsg.state.text.data, m.statusMsg.state.text.length),
            "Received request message for non-interactive client publishing.");
  ASSERT_TRUE(m.statusMsg.statusFlags & LYNX_STATUS_HAS_KEY);
  EXPECT_EQ(std::string(m.statusMsg.statusKey.name.data, m.statusMsg.statusKey.name.length),
            "IBM.N");
  // The two kinds are served by adapters of their own.
  EXPECT_EQ(sl::LYNX_Cons_Adapter::adapterCount(9), 1);
  EXPECT_EQ(sl::LYNX_Cons_Adapter::adapterCount(6), 0);
}

TEST(LynxConsumerChannel, ConnectionsAreSharedWithinASessionOnly) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "sharing");
  RecordingFactory one, two;
  ChannelWorld w(connection("LC", "LYNX",
                            "Connections\\LC\\hostName = \"127.0.0.1\"\n"
                            "Connections\\LC\\lynxPort = \"1\"\n"
                            "Connections\\LC\\requestTimeout = 1000\n"
                            "Connections\\LC\\watchListTableSize = 10\n"
                            "Connections\\LC\\requestQueueReadThreshold = 5000\n"
                            "Connections\\LC\\connectRetryInterval = 90000\n") +
                 "Connections\\BAD\\connectionType = \"PEXED\"\n");
  sl::LYNX_Cons_ConnectionImpl* a = w.acquire(one);
  sl::LYNX_Cons_ConnectionImpl* b = w.acquire(one);
  sl::LYNX_Cons_ConnectionImpl* c = w.acquire(two);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(sl::LYNX_Cons_Connection::connectionCount(), 2);
  // Settings kept within their ranges.
  EXPECT_EQ(a->getRequestTimeout(), 5000);
  EXPECT_EQ(a->getWatchListTableSize(), 100);
  EXPECT_EQ(a->requestQueueReadThreshold(), 1000);
  EXPECT_EQ(a->connectRetryInterval(), 60000);
  // Unknown names and other types are refused.
  EXPECT_EQ(w.acquire(one, "NONE"), nullptr);
  EXPECT_EQ(w.acquire(one, "BAD"), nullptr);
}

// A port is a number from 1 to 65535 or a service name: a number outside
// that range (cut to 16 bits on the way to the socket), or digits with more
// behind them (read only in part), refuse the connection as it starts,
// naming the key and the value.
TEST(LynxConsumerChannel, APortThatIsNeitherInRangeNorANameIsRefusedNamingIt) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "port refusals");
  const std::string p = "Connections\\LC\\";
  struct Row {
    int line;
    std::string keys;
    const char* refusal;  // lastAcquireFailure(); null when it starts
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, p + "lynxPort = \"0\"\n", "lynxPort failed: \"0\" is out of the port range 1 to 65535"},
      {__LINE__, p + "lynxPort = \"-1\"\n", "lynxPort failed: \"-1\" is out of the port range 1 to 65535"},
      {__LINE__, p + "lynxPort = \"65536\"\n", "lynxPort failed: \"65536\" is out of the port range 1 to 65535"},
      {__LINE__, p + "lynxPort = \"14002x\"\n", "lynxPort failed: \"14002x\" is not a port number"},
      {__LINE__, p + "serverList = \"127.0.0.1:1, 127.0.0.1:80000\"\n", "serverList failed: the port in \"127.0.0.1:80000\": \"80000\" is out of the port range 1 to 65535"},
      {__LINE__, p + "lynxProxyPort = \"99999\"\n", "lynxProxyPort failed: \"99999\" is out of the port range 1 to 65535"},
      {__LINE__, p + "lynxPort = 70000\n", "lynxPort failed: \"70000\" is out of the port range 1 to 65535"},  // written without quotes
      {__LINE__, p + "lynxProxyPort = 0\n", "lynxProxyPort failed: \"0\" is out of the port range 1 to 65535"},
      {__LINE__, p + "lynxProxyPort = 70000\n", "lynxProxyPort failed: \"70000\" is out of the port range 1 to 65535"},
      {__LINE__, p + "lynxPort = \"65535\"\n", nullptr},
      {__LINE__, p + "lynxPort = \"lynx_rssl\"\n", nullptr},  // a service name
      {__LINE__, p + "serverList = \"127.0.0.1:1 127.0.0.1\"\n", nullptr},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    RecordingFactory session;
    ChannelWorld w(connection(
        "LC", "LYNX",
        p + "hostName = \"127.0.0.1\"\n" + p + "connectRetryInterval = 60000\n" + r.keys));
    sl::LYNX_Cons_ConnectionImpl* c = w.acquire(session);
    if (r.refusal == nullptr) {
      EXPECT_NE(c, nullptr);
      continue;
    }
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(sl::Connection::lastAcquireFailure(), r.refusal);
  }
}

// A port key written as a number without quotes is the same port: the
// consumer goes to the server's port through the proxy's.
TEST(LynxConsumerChannel, PortKeysWrittenAsBareNumbersAreTheSamePorts) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "bare port numbers");
  RecordingFactory session;
  WireChannelPeer server = WireChannelPeer::server();
  const std::string port = std::to_string(server.port());
  wiretest::ScriptedProxy proxy({"HTTP/1.1 200 Connection established\r\n\r\n"},
                                wiretest::ScriptedProxy::Relay, server.port());
  const std::string p = "Connections\\LC\\";
  ChannelWorld w(connection("LC", "LYNX",
                            p + "hostName = \"127.0.0.1\"\n" + p + "lynxPort = " + port + "\n" + p +
                                "proxyHostName = \"127.0.0.1\"\n" + p + "lynxProxyPort = " +
                                proxy.l.service() + "\n" + p + "connectRetryInterval = 60000\n"));
  w.peers.push_back(&server);
  sl::LYNX_Cons_ConnectionImpl* c = w.acquire(session);
  ASSERT_NE(c, nullptr) << sl::Connection::lastAcquireFailure();
  ASSERT_TRUE(w.waitFor([&] { return c->isUp(); })) << c->statusText().c_str();
  EXPECT_EQ(c->lastAttempt(), "127.0.0.1:" + port);
  EXPECT_EQ(proxy.requestLine(), "CONNECT 127.0.0.1:" + port + " HTTP/1.0");
}

// The status of a connect attempt that fails as it starts names what
// failed: the server's host and port (the first attempt too), the proxy
// when there is one, and for a tunnelled form the refusal, not the server.
TEST(LynxConsumerChannel, AFailedStartSaysWhatFailed) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "failed start status");
  const std::string p = "Connections\\LC\\";
  const std::string dead = std::to_string(WireChannelPeer::freePort());
  struct Row {
    int line;
    std::string keys;
    std::string status;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, p + "hostName = \"nosuch.invalid\"\n", "Connection down, Make sure host is available. (nosuch.invalid/" + dead + " is NOT valid.)"},
      {__LINE__, p + "hostName = \"127.0.0.1\"\n" + p + "proxyHostName = \"nosuch.invalid\"\n" + p + "lynxProxyPort = 3128\n", "Connection down, Make sure host is available. (127.0.0.1/" + dead + " through the proxy nosuch.invalid:3128 is NOT valid.)"},
      {__LINE__, p + "hostName = \"127.0.0.1\"\n" + p + "tunnelingType = \"Encrypted\"\n", "Connection down, SSL Tunneling not supported in this library (tunnelingType \"Encrypted\")"},
      {__LINE__, p + "hostName = \"127.0.0.1\"\n" + p + "tunnelingType = \"http\"\n", "Connection down, SSL Tunneling not supported in this library (tunnelingType \"HTTP\")"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    RecordingFactory session;
    ChannelWorld w(connection(
        "LC", "LYNX",
        r.keys + p + "lynxPort = \"" + dead + "\"\n" + p + "connectRetryInterval = 60000\n"));
    sl::LYNX_Cons_ConnectionImpl* c = w.acquire(session);
    ASSERT_NE(c, nullptr) << sl::Connection::lastAcquireFailure();
    EXPECT_TRUE(w.waitFor([&] { return c->connectAttempts() >= 1 && !c->statusText().empty(); }));
    EXPECT_EQ(std::string(c->statusText().c_str()), r.status);
  }
}

}  // namespace
}  // namespace lynxcons
