// The wire consumer end to end against tools/lynxprov on 127.0.0.1: a VEL
// consumer of a real session logs in over a "LYNX" connection, subscribes
// to items and receives their refresh and updates; two clients share one
// wire stream; the provider killed and restarted brings the connection down
// and up again and the items back; the same through tinyproxy, a real HTTP
// proxy run as the test's child, whose refusals are named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "adapters/lynx/consumer/lynx_cons_test_util.h"
#include "support/TempDir.h"

namespace lynxcons {
namespace {

using qmx::test::ChildProcess;
using qmx::test::WireChannelPeer;

std::unique_ptr<ChildProcess> startProvider(int port) {
  auto p = std::make_unique<ChildProcess>(
      LYNXPROV_PROGRAM,
      std::vector<std::string>{"--port", std::to_string(port), "--config",
                               QMX_SOURCE_DIR "/etc/lynxprov.cfg", "--services", "ALPHA", "--rate",
                               "20"},
      "/tmp");
  EXPECT_NE(p->readyLine("listening on"), "");
  return p;
}

TEST(LynxConsumerEndToEnd, LogsInSubscribesAndReceivesRefreshAndUpdates) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "lynx consumer end to end");
  const int port = WireChannelPeer::freePort();
  auto provider = startProvider(port);
  ConsumerWorld w(consumerConfig(port));
  ASSERT_NO_FATAL_FAILURE(w.start());
  Recorder login;
  auto loginReq = request(XNL_MT_LOGIN, "alice");
  w.subscribe(*loginReq, login);
  ASSERT_TRUE(w.waitFor([&] { return login.count(LYNX_MC_REFRESH, XNL_MT_LOGIN) > 0; }));
  for (const Got& g : login.snapshot()) {
    if (g.mClass == LYNX_MC_REFRESH) {
      EXPECT_EQ(g.stream, LYNX_STREAM_OPEN);
      EXPECT_EQ(g.data, LYNX_DATA_OK);
    }
  }
  ASSERT_NE(w.connection(), nullptr);
  EXPECT_TRUE(w.connection()->isUp());

  Recorder a, b;
  auto itemA = request(XNL_MT_MARKET_PRICE, "IBM.N", "ALPHA");
  auto itemB = request(XNL_MT_MARKET_PRICE, "IBM.N", "ALPHA");
  w.subscribe(*itemA, a);
  ASSERT_TRUE(w.waitFor([&] { return a.count(LYNX_MC_UPDATE) >= 2; }))
      << "refreshes " << a.count(LYNX_MC_REFRESH) << " statuses " << a.count(LYNX_MC_STATUS)
      << " last text " << (a.snapshot().empty() ? "" : a.snapshot().back().text);
  ASSERT_GE(a.count(LYNX_MC_REFRESH), 1u);
  for (const Got& g : a.snapshot()) {
    if (g.mClass != LYNX_MC_REFRESH) continue;
    EXPECT_EQ(g.stream, LYNX_STREAM_OPEN);
    break;
  }

  // A second client of the same item shares the stream and gets its own
  // refresh, then the updates as well.
  w.subscribe(*itemB, b);
  ASSERT_TRUE(w.waitFor([&] { return b.count(LYNX_MC_UPDATE) >= 2; }));
  EXPECT_EQ(b.count(LYNX_MC_REFRESH), 1u);
  EXPECT_EQ(w.connection()->watchList().entryCount(), 2u);  // the directory and the item
}

TEST(LynxConsumerEndToEnd, ASessionInLatencyModeRunsTheConnectionOnItsOwnThread) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "lynx consumer latency");
  const int port = WireChannelPeer::freePort();
  auto provider = startProvider(port);
  ConsumerWorld w(consumerConfig(port, "Sessions\\S\\VELPerfMode = \"Latency\"\n"));
  ASSERT_NO_FATAL_FAILURE(w.start());
  Recorder login, item;
  auto loginReq = request(XNL_MT_LOGIN, "alice");
  w.subscribe(*loginReq, login);
  ASSERT_TRUE(w.waitFor([&] { return login.count(LYNX_MC_REFRESH, XNL_MT_LOGIN) > 0; }));
  ASSERT_NE(w.connection(), nullptr);
  ASSERT_NE(w.connection()->adapter(), nullptr);
  EXPECT_TRUE(w.connection()->adapter()->isLatencyMode());
  auto req = request(XNL_MT_MARKET_PRICE, "IBM.N", "ALPHA");
  w.subscribe(*req, item);
  ASSERT_TRUE(w.waitFor([&] { return item.count(LYNX_MC_UPDATE) >= 2; }));
  EXPECT_GE(item.count(LYNX_MC_REFRESH), 1u);
}

TEST(LynxConsumerEndToEnd, ProviderRestartBringsTheConnectionDownAndTheItemsBack) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + qmx::test::kChildReady,
                          "lynx consumer restart");
  const int port = WireChannelPeer::freePort();
  auto provider = startProvider(port);
  ConsumerWorld w(consumerConfig(port));
  ASSERT_NO_FATAL_FAILURE(w.start());
  Recorder login, item;
  auto loginReq = request(XNL_MT_LOGIN, "alice");
  w.subscribe(*loginReq, login);
  ASSERT_TRUE(w.waitFor([&] { return login.count(LYNX_MC_REFRESH, XNL_MT_LOGIN) > 0; }));
  auto req = request(XNL_MT_MARKET_PRICE, "IBM.N", "ALPHA");
  w.subscribe(*req, item);
  ASSERT_TRUE(w.waitFor([&] { return item.count(LYNX_MC_UPDATE) >= 1; }));
  const int attempts = w.connection()->connectAttempts();

  provider->stop(SIGKILL);
  provider.reset();
  ASSERT_TRUE(w.waitFor([&] { return !w.connection()->isUp(); }));
  EXPECT_EQ(std::string(w.connection()->statusText().c_str()).find("Connection down"), 0u);
  // The item waits open and suspect.
  ASSERT_TRUE(w.waitFor([&] {
    auto g = item.snapshot();
    return !g.empty() && g.back().mClass == LYNX_MC_STATUS && g.back().data == LYNX_DATA_SUSPECT;
  }));
  EXPECT_EQ(item.snapshot().back().stream, LYNX_STREAM_OPEN);
  // Retries at the full interval while nothing answers.
  ASSERT_TRUE(
      w.waitFor([&] { return w.connection()->connectAttempts() >= attempts + 2; }, 20000, 100));

  provider = startProvider(port);
  const size_t updates = item.count(LYNX_MC_UPDATE);
  ASSERT_TRUE(w.waitFor([&] { return w.connection()->isUp(); }, 20000, 100));
  ASSERT_TRUE(w.waitFor([&] { return item.count(LYNX_MC_UPDATE) > updates + 1; }, 20000));
  EXPECT_EQ(std::string(w.connection()->statusText().c_str()), "Connection up");
}

// tinyproxy from the system's packages (scripts/install-deps installs it),
// or "" when it is not there.
std::string tinyproxyProgram() {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/usr/sbin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const std::string p = d + "/tinyproxy";
    if (!d.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// tinyproxy in the foreground on a free port of 127.0.0.1, with a
// configuration of its own that lets clients of 127.0.0.1 CONNECT to
// `connectPort` only, plus `extra` lines.
struct Tinyproxy {
  qmx::test::TempDir dir;
  int port = WireChannelPeer::freePort();
  std::unique_ptr<ChildProcess> child;
  Tinyproxy(const std::string& program, int connectPort, const std::string& extra = "") {
    const std::string conf = dir.write(
        "tinyproxy.conf", "Port " + std::to_string(port) +
                              "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                              "ConnectPort " +
                              std::to_string(connectPort) + "\nLogLevel Info\n" + extra);
    child = std::make_unique<ChildProcess>(program, std::vector<std::string>{"-d", "-c", conf},
                                           dir.path());
    EXPECT_NE(child->readyLine("Accepting connections"), "");
  }
  std::string proxyKeys() const {
    return "Connections\\LC\\proxyHostName = \"127.0.0.1\"\n"
           "Connections\\LC\\lynxProxyPort = \"" +
           std::to_string(port) + "\"\n";
  }
};

#define NEED_TINYPROXY(program)                                       \
  const std::string program = tinyproxyProgram();                     \
  if (program.empty())                                                \
  GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps " \
                  "installs it); the test through a real proxy is skipped"

TEST(LynxConsumerEndToEnd, TheStreamComesWholeThroughTinyproxy) {
  NEED_TINYPROXY(program);
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 2 * qmx::test::kChildReady,
                          "lynx consumer through tinyproxy");
  const int port = WireChannelPeer::freePort();
  auto provider = startProvider(port);
  Tinyproxy proxy(program, port);
  ConsumerWorld w(consumerConfig(port, proxy.proxyKeys()));
  ASSERT_NO_FATAL_FAILURE(w.start());
  Recorder login, item;
  auto loginReq = request(XNL_MT_LOGIN, "alice");
  w.subscribe(*loginReq, login);
  ASSERT_TRUE(w.waitFor([&] { return login.count(LYNX_MC_REFRESH, XNL_MT_LOGIN) > 0; }))
      << w.connection()->statusText().c_str();
  auto req = request(XNL_MT_MARKET_PRICE, "IBM.N", "ALPHA");
  w.subscribe(*req, item);
  ASSERT_TRUE(w.waitFor([&] { return item.count(LYNX_MC_UPDATE) >= 5; }));
  // The image first, then the updates, with nothing between them.
  auto got = item.snapshot();
  size_t first = 0;
  while (first < got.size() && got[first].mClass == LYNX_MC_STATUS) ++first;
  ASSERT_LT(first, got.size());
  EXPECT_EQ(got[first].mClass, LYNX_MC_REFRESH);
  EXPECT_EQ(got[first].stream, LYNX_STREAM_OPEN);
  for (size_t i = first + 1; i < got.size(); ++i) EXPECT_EQ(got[i].mClass, LYNX_MC_UPDATE) << i;
  EXPECT_EQ(std::string(w.connection()->statusText().c_str()), "Connection up");
  // It went through the proxy.
  EXPECT_NE(proxy.child->lineWith("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.0"), "");
}

// tinyproxy's refusals, a CONNECT to a port it does not allow (403) and a
// client without its BasicAuth login (407), are named in the connection's
// status with the proxy and its answer.
TEST(LynxConsumerEndToEnd, TinyproxysRefusalsAreNamed) {
  NEED_TINYPROXY(program);
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "tinyproxy refusals");
  const int port = WireChannelPeer::freePort();
  auto provider = startProvider(port);
  struct Row {
    int line;
    int allowed;  // the port tinyproxy lets a CONNECT go to
    std::string extra;
    std::string answer;
  };
  const Row rows[] = {
      {__LINE__, 443, "", "answered HTTP/1.0 403 Access violation"},
      {__LINE__, port, "BasicAuth user secret\n",
       "answered HTTP/1.0 407 Proxy Authentication Required"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Tinyproxy proxy(program, r.allowed, r.extra);
    ConsumerWorld w(consumerConfig(port, proxy.proxyKeys()));
    ASSERT_NO_FATAL_FAILURE(w.start());
    Recorder login;
    auto loginReq = request(XNL_MT_LOGIN, "alice");
    w.subscribe(*loginReq, login);
    const std::string said = "proxy 127.0.0.1:" + std::to_string(proxy.port) + " " + r.answer;
    EXPECT_TRUE(w.waitFor([&] {
      return w.connection() != nullptr &&
             std::string(w.connection()->statusText().c_str()).find(said) != std::string::npos;
    })) << (w.connection() != nullptr ? w.connection()->statusText().c_str() : "no connection");
    EXPECT_FALSE(w.connection()->isUp());
  }
}

TEST(LynxConsTool, HelpNamesItsOptions) {
  ChildProcess p(LYNXCONS_PROGRAM, {"--help"}, QMX_SOURCE_DIR);
  EXPECT_NE(p.lineWith("--count", 10000), "");
  EXPECT_EQ(p.wait(10000), 0);
  ChildProcess bad(LYNXCONS_PROGRAM, {"--port", "0"}, QMX_SOURCE_DIR);
  EXPECT_EQ(bad.wait(10000), 2);
}

TEST(LynxConsTool, PrintsTheDirectoryAndTheItemsOfAProvider) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "lynxcons against lynxprov");
  const int port = WireChannelPeer::freePort();
  auto provider = startProvider(port);
  ChildProcess c(
      LYNXCONS_PROGRAM,
      {"--port", std::to_string(port), "--service", "ALPHA", "--count", "4", "IBM.N", "MSFT.O"},
      QMX_SOURCE_DIR);
  EXPECT_NE(c.lineWith("login: LYNX_MC_REFRESH stream 1 data 1", 20000), "");
  EXPECT_NE(c.lineWith("ALPHA", 20000), "");  // the directory names the service
  EXPECT_NE(c.lineWith("IBM.N: LYNX_MC_REFRESH", 20000), "");
  EXPECT_NE(c.lineWith("lynxcons: ", 20000), "");
  EXPECT_EQ(c.wait(20000), 0);
}

// Run from a script or with its input closed, --count still waits for its
// count: the end of the input ends nothing then.
TEST(LynxConsTool, CountsToTheEndWithItsInputClosed) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "lynxcons with its input closed");
  const int port = WireChannelPeer::freePort();
  auto provider = startProvider(port);
  ChildProcess c(LYNXCONS_PROGRAM,
                 {"--port", std::to_string(port), "--service", "ALPHA", "--count", "4", "IBM.N"},
                 QMX_SOURCE_DIR);
  c.closeInput();
  EXPECT_NE(c.lineWith("IBM.N: LYNX_MC_REFRESH", 20000), "") << c.all();
  EXPECT_NE(c.lineWith("lynxcons: 4 refreshes and updates", 20000), "") << c.all();
  EXPECT_EQ(c.wait(20000), 0);
}

// Stopped before its count is reached, it says so and exits non-zero;
// without --count a signal is the ordinary end (status 0).
TEST(LynxConsTool, EndingBeforeTheCountExitsNonZero) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "lynxcons stopped before its count");
  const int port = WireChannelPeer::freePort();
  auto provider = startProvider(port);
  struct Case {
    const char* count;
    int status;
  };
  for (const Case& k : {Case{"1000000", 1}, Case{"0", 0}}) {
    ChildProcess c(
        LYNXCONS_PROGRAM,
        {"--port", std::to_string(port), "--service", "ALPHA", "--count", k.count, "IBM.N"},
        QMX_SOURCE_DIR);
    EXPECT_NE(c.lineWith("IBM.N: LYNX_MC_REFRESH", 20000), "") << c.all();
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(20000), k.status) << "--count " << k.count << "\n" << c.all();
  }
}

// A login whose only connection cannot be made (a key it refuses as it
// starts) is closed at once with the reason, instead of waiting for an
// answer that no connection will give.
TEST(LynxConsumerEndToEnd, ALoginWhoseConnectionIsRefusedIsClosedWithTheReason) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "refused connection login");
  ConsumerWorld w(
      consumerConfig(WireChannelPeer::freePort(), "Connections\\LC\\lynxProxyPort = 0\n"));
  ASSERT_NO_FATAL_FAILURE(w.start());
  Recorder login;
  auto loginReq = request(XNL_MT_LOGIN, "alice");
  w.subscribe(*loginReq, login);
  ASSERT_TRUE(w.waitFor([&] { return !login.snapshot().empty(); }));
  const Got g = login.snapshot().back();
  EXPECT_TRUE(g.final);
  EXPECT_EQ(g.stream, LYNX_STREAM_CLOSED);
  EXPECT_EQ(g.text,
            "connection LC could not be made: lynxProxyPort failed: \"0\" is out of the port "
            "range 1 to 65535");
}

// With a count to reach, lynxcons whose connection cannot be made exits 1
// with the reason instead of waiting for ever; with --publish, whose login
// is refused at once, so does it with or without a count.
TEST(LynxConsTool, ARefusedConnectionEndsACountedRunWithItsReason) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "lynxcons with a refused connection");
  qmx::test::TempDir dir;
  struct Row {
    int line;
    const char* port;
    std::vector<std::string> args;
    std::string said;  // before lynxProxyPort's refusal
  };
  const std::string pub =
      "lynxcons: login refused: No connections of type LYNX_CPROV in "
      "'connectionList' of Session: LYNXPUB; connection LP could not be made: ";
  const std::string ended = "lynxcons: the login ended: connection LC could not be made: ";
  const Row rows[] = {
      {__LINE__, "0", {"--count", "5"}, ended},
      {__LINE__, "70000", {"--count", "5"}, ended},
      {__LINE__, "70000", {"--publish", "--count", "5"}, pub},
      {__LINE__, "70000", {"--publish"}, pub},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string keys;
    for (const char* c : {"LC", "LP"}) {
      const std::string n = std::string("Connections\\") + c + "\\";
      keys += n + "hostName = \"127.0.0.1\"\n" + n + "proxyHostName = \"127.0.0.1\"\n" + n +
              "lynxProxyPort = " + r.port + "\n";
    }
    const std::string cfg = dir.write("lynxcons.cfg",
                                      "Sessions\\LYNXCONS\\connectionList = \"LC\"\n"
                                      "Sessions\\LYNXPUB\\connectionList = \"LP\"\n"
                                      "Connections\\LC\\connectionType = \"LYNX\"\n"
                                      "Connections\\LP\\connectionType = \"LYNX_CPROV\"\n" +
                                          keys + "Logger\\AppLogger\\fileLoggerEnabled = false\n");
    std::vector<std::string> args = {"--config", cfg};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back("IBM.N");
    ChildProcess c(LYNXCONS_PROGRAM, args, dir.path(), true);
    c.closeInput();
    EXPECT_EQ(c.wait(30000), 1) << c.all();
    EXPECT_NE(c.errors().find(r.said + "lynxProxyPort failed: \"" + r.port +
                              "\" is out of the port range 1 to 65535"),
              std::string::npos)
        << c.errors();
  }
}

// lynxcons says a proxy's refusal on standard error as its connection's
// status changes, not only in the log.
TEST(LynxConsTool, SaysAProxysRefusal) {
  NEED_TINYPROXY(program);
  qmx::test::Watchdog dog(std::chrono::seconds(60) + qmx::test::kChildReady,
                          "lynxcons through a refusing proxy");
  Tinyproxy proxy(program, 443);
  const std::string cfg =
      proxy.dir.write("lynxcons.cfg",
                      "Sessions\\LYNXCONS\\connectionList = \"LC\"\n"
                      "Connections\\LC\\connectionType = \"LYNX\"\n"
                      "Connections\\LC\\hostName = \"127.0.0.1\"\n"
                      "Connections\\LC\\lynxPort = " +
                          std::to_string(WireChannelPeer::freePort()) + "\n" + proxy.proxyKeys() +
                          "Logger\\AppLogger\\fileLoggerEnabled = false\n");
  ChildProcess c(LYNXCONS_PROGRAM, {"--config", cfg, "--count", "5", "IBM.N"}, proxy.dir.path());
  EXPECT_NE(c.lineWith("lynxcons: connection LC: Connection down, Could not read Proxy HTTP Ack "
                       "received",
                       20000)
                .find("proxy 127.0.0.1:" + std::to_string(proxy.port) +
                      " answered HTTP/1.0 403 Access violation"),
            std::string::npos)
      << c.all();
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(20000), 1) << c.all();
}

}  // namespace
}  // namespace lynxcons
