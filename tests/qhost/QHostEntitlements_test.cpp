// Entitlement logins seen from q: the qhost program loads the front library
// with the entitled sample configuration (user "demo", checks on) against
// the pexsim program and the voskd program, and reads what q receives. A
// login the library cannot make refuses q's items with "Failure:
// Entitlements Denied." and, in parentheses, why; a daemon that comes up
// after q is logged in to once its connection is up, and the items q asks
// for from then on are checked as usual. A login the daemon ends closes the
// items q holds with the same words, and is made again each time the
// daemon's connection comes up anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/SilentListener.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"
#include "voskd/VoskdConfigFile.h"
#include "voskd/VoskdServer.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::EnvGuard;
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::Watchdog;
using qmx::test::writeSampleConfig;

const char kDenied[] = "Failure: Entitlements Denied.";

using qmx::test::bannerPort;
using qmx::test::startPexsim;

class QHostEntitlements : public QHostConversation {
 protected:
  QHostEntitlements() : QHostConversation(10000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    pexsim_ = startPexsim(dir_);
    port_ = bannerPort(*pexsim_);
    ASSERT_GT(port_, 0) << pexsim_->all();
    ping_ = std::make_unique<EnvGuard>("VOSKMUXPING", nullptr);
  }

  // The entitled sample as etc/pexed.cfg for `user`; the library waits
  // connectTimeout seconds for a daemon that took the connection, and tries
  // to connect to its daemon every connectTimeout + 1 seconds (by default
  // 3, more than 2 apart).
  void writeConfig(const std::string& user, int connectTimeout = 2) {
    writeSampleConfig(
        dir_, "pexed-entitled.cfg",
        {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port_)},
         {"userName = \"demo\"", "userName = \"" + user + "\""},
         {"appName = \"256\"", "appName = \"256\"\nControl\\Entitlements\\voskConnectTimeout = " +
                                   std::to_string(connectTimeout)}});
  }

  // The daemon with the sample users (or those of `config`), on `port` (0:
  // a free one).
  std::unique_ptr<ChildProcess> startDaemon(int port, const std::string& config = "") {
    const std::string src = QMX_SOURCE_DIR;
    auto d = std::make_unique<ChildProcess>(
        VOSKD_PROGRAM,
        std::vector<std::string>{"--config", config.empty() ? src + "/etc/voskd.cfg" : config,
                                 "--port", std::to_string(port)},
        dir_.path());
    daemonPort_ = bannerPort(*d);
    EXPECT_GT(daemonPort_, 0) << d->all();
    return d;
  }

  static std::string mux(int port) { return "#" + std::to_string(port) + ":vosk_lib"; }

  // Asks for IBM.N until data of it comes (the session may learn of the
  // login a moment after the daemon accepted it, and refuse it until
  // then): the first f line, or "".
  std::string subscribeUntilData() {
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
      std::string line = next("", 3000);
      while (!line.empty() && line.rfind("f[", 0) != 0 && line.rfind("stt[`IBM.N;", 0) != 0)
        line = next("", 3000);
      if (line.rfind("f[", 0) == 0) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // refused: asked again
    }
    return "";
  }

  // The daemon's server in this process, serving the sample's users and
  // dictionary after `edit`; `accepted` counts the logins of demo it
  // accepted.
  std::unique_ptr<qmx::voskd::VoskdServer> serveInProcess(
      const std::function<void(qmx::voskd::VoskdConfig&)>& edit, std::atomic<int>* accepted) {
    qmx::voskd::VoskdConfig cfg;
    std::string error;
    EXPECT_TRUE(qmx::voskd::voskdLoadConfig(std::string(QMX_SOURCE_DIR) + "/etc/voskd.cfg", &cfg,
                                            nullptr, &error))
        << error;
    edit(cfg);
    cfg.log = [accepted](const std::string& line) {
      if (line.find("login of demo accepted") != std::string::npos) ++*accepted;
    };
    auto daemon = std::make_unique<qmx::voskd::VoskdServer>(cfg);
    EXPECT_EQ(daemon->start("127.0.0.1", 0, &error), 0) << error;
    return daemon;
  }

  // The next stt of `item`, or "".
  std::string sttOf(const std::string& item, int ms = 0) { return next("stt[`" + item + ";", ms); }

  // Ends qhost with "quit": milliseconds until it has exited, its status
  // in *status.
  long timedQuit(int* status) {
    const auto from = std::chrono::steady_clock::now();
    *status = quitHost();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - from)
                                 .count());
  }

  std::unique_ptr<ChildProcess> pexsim_;
  std::unique_ptr<EnvGuard> ping_;
  int port_ = 0;
  int daemonPort_ = 0;
};

// Every way the login can fail reaches q as the refusal of its items, each
// with its own cause after the same first words.
TEST_F(QHostEntitlements, EachKindOfLoginFailureReachesQWithItsCause) {
  Watchdog dog(std::chrono::seconds(150), "login failures");
  std::unique_ptr<ChildProcess> voskd = startDaemon(0);
  ASSERT_GT(daemonPort_, 0);
  const int nobody = qmx::test::freePort();
  qmx::test::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  struct Row {
    int line;
    const char* user;
    bool muxSet;
    std::string muxValue;
    std::string cause;
  };
  const Row rows[] = {
      {__LINE__, "demo", true, mux(nobody), "entitlement daemon unreachable at " + mux(nobody)},
      // Takes the connection and never answers: waited for the configured
      // voskConnectTimeout (2).
      {__LINE__, "demo", true, mux(silent.port()),
       "entitlement daemon at " + mux(silent.port()) + " did not answer within 2 seconds"},
      {__LINE__, "demo", false, "", "VOSKMUXNAME is not set"},
      {__LINE__, "demo", true, "nonsense", "VOSKMUXNAME \"nonsense\" names no entitlement daemon"},
      // Behind the port, "host:service" (the port is then not used): the
      // host vosk_lib is not known, though the daemon answers at the port.
      {__LINE__, "demo", true, mux(daemonPort_) + ":x",
       "VOSKMUXNAME \"" + mux(daemonPort_) + ":x\" names no entitlement daemon"},
      {__LINE__, "demo", true, mux(0),
       "VOSKMUXNAME \"" + mux(0) + "\" names no entitlement daemon"},
      {__LINE__, "mallory", true, mux(daemonPort_), "login of mallory refused: Unknown user"},
      {__LINE__, "guest", true, mux(daemonPort_),
       "login of guest refused: Guest logins are not accepted here"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EnvGuard env("VOSKMUXNAME", r.muxSet ? r.muxValue.c_str() : nullptr);
    writeConfig(r.user);
    startHost();
    EXPECT_EQ(ask("init[\"field\"]"), "::");
    EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
    const std::string want = std::string(kDenied) + " (" + r.cause + ")";
    std::string stt = sttOf("IBM.N");
    // q shows the text as a string: quotes inside it escaped.
    const std::string shown = std::regex_replace(want, std::regex("\""), "\\\"");
    EXPECT_NE(stt.find("\"" + shown + "\""), std::string::npos) << stt << "\n" << all();
    EXPECT_NE(stt.find(";3i]"), std::string::npos) << stt;
    EXPECT_EQ(quitHost(), 0) << all();
    // Nothing of this host is read by the next one.
    lines_.clear();
    answered_ = taken_ = 0;
  }
}

// q's quit ends the library at once whatever its daemon does: one that took
// the connection and never answers (the start still waits for it), one
// that is absent, one that logged q in.
TEST_F(QHostEntitlements, QuitIsPromptWhateverTheDaemonDoes) {
  Watchdog dog(std::chrono::seconds(120), "quit");
  enum class Daemon { Silent, Absent, Answering };
  for (Daemon kind : {Daemon::Silent, Daemon::Absent, Daemon::Answering}) {
    SCOPED_TRACE(kind == Daemon::Silent   ? "silent daemon"
                 : kind == Daemon::Absent ? "no daemon"
                                          : "answering daemon");
    qmx::test::SilentListener silent;
    std::unique_ptr<ChildProcess> voskd;
    int port = qmx::test::freePort();
    if (kind == Daemon::Silent) port = silent.port();
    if (kind == Daemon::Answering) {
      voskd = startDaemon(0);
      port = daemonPort_;
    }
    ASSERT_GT(port, 0);
    EnvGuard env("VOSKMUXNAME", mux(port).c_str());
    // The silent daemon is waited for 30 s: a quit held by that wait would
    // take about as long.
    writeConfig("demo", 30);
    startHost();
    EXPECT_EQ(ask("init[\"field\"]"), "::");
    EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
    if (kind == Daemon::Silent) {
      ASSERT_TRUE(qmx::test::waitUntil([&] { return silent.accepted() > 0; })) << all();
    } else if (kind == Daemon::Absent) {
      EXPECT_NE(sttOf("IBM.N"), "") << all();
    } else {
      ASSERT_NE(voskd->lineWith("login of demo accepted", 10000), "") << voskd->all();
    }
    // The library is in its wait for the daemon, or past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = -1;
    const long quitMs = timedQuit(&status);
    std::printf("quit, %s: %ld ms\n",
                kind == Daemon::Silent   ? "silent daemon"
                : kind == Daemon::Absent ? "no daemon"
                                         : "answering daemon",
                quitMs);
    // Half the silent daemon's 30 s wait.
    EXPECT_LT(quitMs, 15000) << all();
    EXPECT_EQ(status, 0) << all();
    lines_.clear();
    answered_ = taken_ = 0;
  }
}

// The daemon comes up a second after q: the login refused meanwhile is made
// once the library's connection to it is up. An item refused before stays
// closed (no data reaches q for it) until q asks for it again; items asked
// for afterwards are checked by the daemon's rules as usual.
TEST_F(QHostEntitlements, ADaemonStartedAfterQLogsInAndLaterSubscriptionsAreServed) {
  Watchdog dog(std::chrono::seconds(90), "late daemon");
  const int port = qmx::test::freePort();
  EnvGuard env("VOSKMUXNAME", mux(port).c_str());
  writeConfig("demo");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
  std::string refused = sttOf("IBM.N");
  EXPECT_NE(
      refused.find(std::string(kDenied) + " (entitlement daemon unreachable at " + mux(port) + ")"),
      std::string::npos)
      << refused << "\n"
      << all();

  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::unique_ptr<ChildProcess> voskd = startDaemon(port);
  ASSERT_EQ(daemonPort_, port);
  // The library connects on its next attempt (within about 3 seconds) and
  // logs the user in.
  ASSERT_NE(voskd->lineWith("login of demo accepted", 10000), "") << voskd->all();
  // q asks until the session has taken the result (a refusal before that
  // says the daemon was unreachable); a bounded number of tries.
  std::string served;
  for (int i = 0; i < 50 && served.empty(); ++i) {
    EXPECT_EQ(ask("ssub[`IDN;`VOD.L]"), "`VOD.L");
    std::string line = next("", 3000);
    while (!line.empty() && line.rfind("f[", 0) != 0 && line.rfind("stt[`VOD.L;", 0) != 0)
      line = next("", 3000);
    if (line.rfind("f[", 0) == 0) {
      served = line;
    } else {
      ASSERT_NE(line.find(kDenied), std::string::npos) << line << "\n" << all();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_NE(served.find("`VOD.L"), std::string::npos) << served << "\n" << all();
  // Checked as usual: the daemon refuses what the user may not see.
  EXPECT_EQ(ask("ssub[`IDN;`EUR=]"), "`EUR=");
  std::string eur = sttOf("EUR=");
  EXPECT_NE(eur.find("Access Denied: User req to IDN for Prod - FX"), std::string::npos)
      << eur << "\n"
      << all();
  // The item refused while the daemon was away stayed closed: no data of
  // it reached q.
  for (const std::string& l : lines_)
    EXPECT_FALSE(l.rfind("f[", 0) == 0 && l.find("`IBM.N") != std::string::npos) << l;
  // It is served when asked again.
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
  bool ibm = false;
  for (int i = 0; i < 40 && !ibm; ++i) {
    std::string f = next("f[", 5000);
    if (f.empty()) break;
    ibm = f.find("`IBM.N") != std::string::npos;
  }
  EXPECT_TRUE(ibm) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// The daemon restarts while q holds an item: once the library has logged
// q in again, every item q holds is checked again, and one still allowed
// is told so with the "unchanged" state and goes on streaming.
TEST_F(QHostEntitlements, ADaemonThatReturnsChecksEveryHeldItemAgain) {
  Watchdog dog(std::chrono::seconds(120), "daemon restart");
  const int port = qmx::test::freePort();
  EnvGuard env("VOSKMUXNAME", mux(port).c_str());
  writeConfig("demo");
  std::unique_ptr<ChildProcess> voskd = startDaemon(port);
  ASSERT_EQ(daemonPort_, port);
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  ASSERT_NE(voskd->lineWith("login of demo accepted", 15000), "") << voskd->all();
  ASSERT_NE(subscribeUntilData().find("`IBM.N"), std::string::npos) << all();

  voskd->stop();
  voskd = startDaemon(port);
  ASSERT_EQ(daemonPort_, port);
  ASSERT_NE(voskd->lineWith("login of demo accepted", 20000), "") << voskd->all();
  std::string allowed = sttOf("IBM.N", 10000);
  while (!allowed.empty() && allowed.find("Entitlements: Access Allowed") == std::string::npos)
    allowed = sttOf("IBM.N", 10000);
  EXPECT_EQ(allowed, "stt[`IBM.N;`$\"Entitlements: Access Allowed\";5i]") << all();
  // Still streaming.
  std::string more = next("f[", 5000);
  while (!more.empty() && more.find("`IBM.N") == std::string::npos) more = next("f[", 5000);
  EXPECT_NE(more, "") << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// The daemon (in this process) serves the sample's dictionary with one bit
// of the entry name "Subscription_Info" changed. The library cannot read
// the subscription rules, logs the entry, and refuses the items of the
// service whose rules it could not read, the item its user holds and the
// one he does not alike, with the reason in stt: no data of either
// reaches q, and nothing is asked of the server.
TEST_F(QHostEntitlements, AnEntryOfTheDictionaryTheLibraryCannotReadRefusesItemsInsteadOfAllowing) {
  Watchdog dog(std::chrono::seconds(90), "unread dictionary entry");
  std::atomic<int> accepted{0};
  auto daemon = serveInProcess(
      [](qmx::voskd::VoskdConfig& cfg) {
        const std::string name = "Subscription_Info";
        auto at = std::search(cfg.image.begin(), cfg.image.end(), name.begin(), name.end());
        ASSERT_NE(at, cfg.image.end());
        at[16] ^= 1;  // "Subscription_Infn"
        cfg.fragments = qmx::voskd::voskdFragmentsFor(cfg.image);
      },
      &accepted);
  EnvGuard env("VOSKMUXNAME", mux(daemon->port()).c_str());
  writeConfig("demo");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  ASSERT_TRUE(qmx::test::waitUntil([&] { return accepted > 0; }, std::chrono::seconds(15)));
  const std::string refused = "Access Denied: to IDN, its subscription rules could not be read";
  for (const char* item : {"IBM.N", "EUR="}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(ask(std::string("ssub[`IDN;`") + item + "]"), std::string("`") + item);
    const std::string stt = sttOf(item, 10000);
    EXPECT_NE(stt.find(refused), std::string::npos) << stt << "\n" << all();
    EXPECT_NE(stt.find(";3i]"), std::string::npos) << stt;
  }
  EXPECT_TRUE(waitForLog("\"Subscription_Infn\" is not one this client reads", 1, 5000))
      << qmx::test::readFile(dir_.file("qmx.log"));
  readFor(1500);
  for (const std::string& l : lines_) EXPECT_NE(l.rfind("f[", 0), 0u) << l;
  EXPECT_EQ(qmx::test::pexsimCount(*pexsim_, "open items"), 0) << pexsim_->all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// The daemon (in this process) takes q's login and does not answer it: the
// item q asked for meanwhile is refused after voskConnectTimeout (2)
// seconds, with the cause. When it answers, q's login goes through on the
// next connection and q's item streams; when its link is lost later and it
// leaves the login made again unanswered, the item q holds is closed with
// the same cause after the time-out and its data stops.
TEST_F(QHostEntitlements, ALoginTheDaemonLeavesUnansweredIsGivenUpAfterTheConnectTimeout) {
  Watchdog dog(std::chrono::seconds(120), "unanswered login");
  std::atomic<int> accepted{0};
  auto daemon =
      serveInProcess([](qmx::voskd::VoskdConfig& cfg) { cfg.answerLogins = false; }, &accepted);
  EnvGuard env("VOSKMUXNAME", mux(daemon->port()).c_str());
  writeConfig("demo");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
  const std::string cause = std::string(kDenied) + " (entitlement daemon at " +
                            mux(daemon->port()) + " did not answer within 2 seconds)";
  std::string stt = sttOf("IBM.N", 10000);
  EXPECT_NE(stt.find(cause), std::string::npos) << stt << "\n" << all();
  EXPECT_NE(stt.find(";3i]"), std::string::npos) << stt;

  daemon->setConfig([](qmx::voskd::VoskdConfig& c) { c.answerLogins = true; });
  ASSERT_TRUE(qmx::test::waitUntil([&] { return accepted > 0; }, std::chrono::seconds(15)));
  ASSERT_NE(subscribeUntilData().find("`IBM.N"), std::string::npos) << all();

  daemon->setConfig([](qmx::voskd::VoskdConfig& c) { c.answerLogins = false; });
  daemon->drop(daemon->sessions() - 1);
  stt = sttOf("IBM.N", 20000);
  while (!stt.empty() && stt.find(cause) == std::string::npos) stt = sttOf("IBM.N", 20000);
  EXPECT_NE(stt.find(cause), std::string::npos) << stt << "\n" << all();
  EXPECT_NE(stt.find(";3i]"), std::string::npos) << stt;
  const size_t closedAt = lines_.size();
  readFor(1000);
  for (size_t i = closedAt; i < lines_.size(); ++i)
    EXPECT_NE(lines_[i].rfind("f[", 0), 0u) << lines_[i];
  EXPECT_EQ(quitHost(), 0) << all();
}

// The daemon restarts while q's item waits for its server, which is not up
// yet: the item is checked again and stays open (state 5, as any item the
// user may still see), and is served once the server comes up.
TEST_F(QHostEntitlements, ADaemonThatReturnsKeepsAnItemWaitingForItsServer) {
  Watchdog dog(std::chrono::seconds(120), "daemon restart, server down");
  const int port = qmx::test::freePort();
  EnvGuard env("VOSKMUXNAME", mux(port).c_str());
  const int serverPort = qmx::test::freePort();
  writeSampleConfig(
      dir_, "pexed-entitled.cfg",
      {{"portNumber = [0-9]+", "portNumber = " + std::to_string(serverPort)},
       {"connectRetryInterval = [0-9]+", "connectRetryInterval = 300"},
       {"appName = \"256\"", "appName = \"256\"\nControl\\Entitlements\\voskConnectTimeout = 2"}});
  std::unique_ptr<ChildProcess> voskd = startDaemon(port);
  ASSERT_EQ(daemonPort_, port);
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  ASSERT_NE(voskd->lineWith("login of demo accepted", 15000), "") << voskd->all();
  EXPECT_EQ(ask("ssub[`IDN;`IBM.N]"), "`IBM.N");
  readFor(500);

  voskd->stop();
  voskd = startDaemon(port);
  ASSERT_EQ(daemonPort_, port);
  ASSERT_NE(voskd->lineWith("login of demo accepted", 20000), "") << voskd->all();
  EXPECT_EQ(sttOf("IBM.N", 10000), "stt[`IBM.N;`$\"VOSK_Profile changed\";5i]") << all();
  readFor(1000);
  for (const std::string& l : lines_)
    EXPECT_FALSE(l.rfind("stt[`IBM.N;", 0) == 0 && l.find(";3i]") != std::string::npos) << l;

  const std::string src = QMX_SOURCE_DIR;
  ChildProcess server(
      PEXSIM_PROGRAM,
      {"--port", std::to_string(serverPort), "--be-port", "0", "--rate", "20", "--field-file",
       src + "/etc/appendix_a", "--enum-file", src + "/etc/enumtype.def"},
      dir_.path());
  ASSERT_EQ(bannerPort(server), serverPort) << server.all();
  std::string f = next("f[", 15000);
  while (!f.empty() && f.find("`IBM.N") == std::string::npos) f = next("f[", 5000);
  EXPECT_NE(f, "") << all();
  for (const std::string& l : lines_)
    EXPECT_FALSE(l.rfind("stt[`IBM.N;", 0) == 0 && l.find(";3i]") != std::string::npos) << l;
  EXPECT_EQ(quitHost(), 0) << all();
}

// The sample daemon's users with `user` refused, for `why`: a file in the
// test's directory, whose path is returned.
std::string refusingDaemonConfig(const qmx::test::TempDir& dir, const std::string& user,
                                 const std::string& why) {
  const std::string src = QMX_SOURCE_DIR;
  std::string cfg = qmx::test::readFile(src + "/etc/voskd.cfg");
  cfg = std::regex_replace(cfg, std::regex("\nuser " + user + " [^\n]*"),
                           "\ndeny " + user + " " + why);
  const std::string path = dir.path() + "/voskd-" + user + "-refused.cfg";
  std::ofstream(path) << cfg;
  return path;
}

// The daemon ends q's login: it comes back (restarted) refusing the user,
// and the login it had accepted is refused when the library logs it in
// again. Every item q holds is closed with the cause, and nothing is tried
// again on that connection. The login is made again, once, each time the
// daemon's connection comes up anew: a daemon that still refuses says so
// again (q's next request is refused with its reason), one that accepts it
// serves what q asks for afterwards.
TEST_F(QHostEntitlements, ALoginTheDaemonEndedIsMadeAgainOncePerConnection) {
  Watchdog dog(std::chrono::seconds(240), "login ended by the daemon");
  const int port = qmx::test::freePort();
  EnvGuard env("VOSKMUXNAME", mux(port).c_str());
  writeConfig("demo");
  const std::string refusing = refusingDaemonConfig(dir_, "demo", "Account suspended");
  std::unique_ptr<ChildProcess> voskd = startDaemon(port);
  ASSERT_EQ(daemonPort_, port);
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  ASSERT_NE(voskd->lineWith("login of demo accepted", 15000), "") << voskd->all();

  // `item` asked for until it is served (the session takes the login's
  // result a moment after the daemon gave it; a refusal before that is
  // asked again), or "" after a bounded number of tries.
  auto served = [&](const std::string& item) -> std::string {
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(ask("ssub[`IDN;`" + item + "]"), "`" + item);
      std::string line = next("", 3000);
      while (!line.empty() && line.rfind("f[", 0) != 0 && line.rfind("stt[`" + item + ";", 0) != 0)
        line = next("", 3000);
      if (line.rfind("f[", 0) == 0) return line;
      if (line.find(kDenied) == std::string::npos) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  };
  // The refusal of `item` once it says `cause`, or "" after a bounded
  // number of tries.
  auto refusedWith = [&](const std::string& item, const std::string& cause) -> std::string {
    const std::string want = std::string(kDenied) + " (" + cause + ")";
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(ask("ssub[`IDN;`" + item + "]"), "`" + item);
      std::string stt = sttOf(item, 5000);
      if (stt.empty()) return "";
      if (stt.find(want) != std::string::npos) return stt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  };
  std::string f = served("IBM.N");
  ASSERT_NE(f.find("`IBM.N"), std::string::npos) << f << "\n" << all();

  // Restarted refusing the user: the library's connection comes up anew
  // and its login of demo is refused.
  voskd->stop();
  voskd = startDaemon(port, refusing);
  ASSERT_EQ(daemonPort_, port);
  ASSERT_NE(voskd->lineWith("login of demo denied: Account suspended", 20000), "") << voskd->all();
  // The item q held is closed, saying why.
  std::string closed;
  for (std::string l = sttOf("IBM.N", 10000); !l.empty(); l = sttOf("IBM.N", 10000)) {
    if (l.find(";3i]") != std::string::npos) {
      closed = l;
      break;
    }
  }
  EXPECT_NE(closed.find(std::string(kDenied) + " (logged out by the entitlement daemon)"),
            std::string::npos)
      << closed << "\n"
      << all();
  // No other login reaches this daemon: nothing is tried again on the
  // connection the login was refused on.
  EXPECT_EQ(voskd->lineWith("login of demo", 1500), "") << voskd->all();

  // Restarted still refusing: the login is made once on the new
  // connection, and q's next request hears the daemon's reason.
  voskd->stop();
  voskd = startDaemon(port, refusing);
  ASSERT_EQ(daemonPort_, port);
  ASSERT_NE(voskd->lineWith("login of demo denied: Account suspended", 20000), "") << voskd->all();
  std::string refused = refusedWith("VOD.L", "login of demo refused: Account suspended");
  EXPECT_NE(refused, "") << all();
  EXPECT_EQ(voskd->lineWith("login of demo", 1500), "") << voskd->all();

  // Restarted allowing the user: logged in again, once, and served.
  voskd->stop();
  voskd = startDaemon(port);
  ASSERT_EQ(daemonPort_, port);
  ASSERT_NE(voskd->lineWith("login of demo accepted", 20000), "") << voskd->all();
  f = served("MSFT.O");
  EXPECT_NE(f.find("`MSFT.O"), std::string::npos) << f << "\n" << all();
  EXPECT_EQ(voskd->lineWith("login of demo", 1000), "") << voskd->all();
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
