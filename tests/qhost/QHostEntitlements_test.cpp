// Entitlement logins seen from q: the qhost program loads the front library
// with the entitled sample configuration (user "demo", checks on) against
// the pexsim program and the voskd program, and reads what q receives. A
// login the library cannot make refuses q's items with "Failure:
// Entitlements Denied." and, in parentheses, why; a daemon that comes up
// after q is logged in to once its connection is up, and the items q asks
// for from then on are checked as usual.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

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

  // The entitled sample as etc/pexed.cfg for `user`; the library tries to
  // connect to its daemon every 3 seconds (more than 2 apart).
  void writeConfig(const std::string& user) {
    writeSampleConfig(dir_, "pexed-entitled.cfg",
                      {{"portNumber = [0-9]+", "portNumber = " + std::to_string(port_)},
                       {"userName = \"demo\"", "userName = \"" + user + "\""},
                       {"appName = \"256\"",
                        "appName = \"256\"\nControl\\Entitlements\\voskConnectTimeout = 2"}});
  }

  // The daemon with the sample users, on `port` (0: a free one).
  std::unique_ptr<ChildProcess> startDaemon(int port) {
    const std::string src = QMX_SOURCE_DIR;
    auto d =
        std::make_unique<ChildProcess>(VOSKD_PROGRAM,
                                       std::vector<std::string>{"--config", src + "/etc/voskd.cfg",
                                                                "--port", std::to_string(port)},
                                       dir_.path());
    daemonPort_ = bannerPort(*d);
    EXPECT_GT(daemonPort_, 0) << d->all();
    return d;
  }

  static std::string mux(int port) { return "#" + std::to_string(port) + ":vosk_lib"; }

  // The next stt of `item`, or "".
  std::string sttOf(const std::string& item, int ms = 0) { return next("stt[`" + item + ";", ms); }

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
  struct Row {
    int line;
    const char* user;
    bool muxSet;
    std::string muxValue;
    std::string cause;
  };
  const Row rows[] = {
      {__LINE__, "demo", true, mux(nobody), "entitlement daemon unreachable at " + mux(nobody)},
      {__LINE__, "demo", false, "", "VOSKMUXNAME is not set"},
      {__LINE__, "demo", true, "nonsense", "VOSKMUXNAME \"nonsense\" names no entitlement daemon"},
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

}  // namespace
