// q over a LUME3 connection whose bus daemon goes while the item streams:
// the bus client tries the daemon again from its own timer on the adapter's
// thread (connect tries two seconds apart, a five second wait for the
// daemon's first record). q's exit does not wait for those tries, whatever
// is at the daemon's address meanwhile: nothing, or a listener that accepts
// and never answers; neither after a second outage. When no exit comes,
// the daemon started again is found and the item streams on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/SilentListener.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::FCall;
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::SilentListener;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

// Four connections, each on a bus transport of its own at the daemon: the
// bus client tries the daemon again for each in turn. A quit held by those
// tries would sit through the silent listener's handshake (5 s) or a round
// of four tries 2 s apart (6 s) for each transport: 20 s at least. q's exit
// takes a few tenths of a second idle, up to three seconds on a machine
// loaded many times over; the bound is half the held quit.
constexpr int kTransports = 4;
constexpr long kPromptQuitMs = 10000;

class QHostLume3Reconnect : public QHostConversation {
 protected:
  QHostLume3Reconnect() : QHostConversation(15000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    port_ = qmx::test::freePort();
    ASSERT_GT(port_, 0);
    writeSampleConfig(dir_, "lume3.cfg",
                      {{"daemon = \"[^\"]*\"", "daemon = \"tcp:" + std::to_string(port_) + "\""},
                       {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"}});
    ASSERT_NO_FATAL_FAILURE(
        qmx::test::addLume3Transports(dir_, "tcp:" + std::to_string(port_), kTransports - 1));
    startDaemon();
    service_ = std::make_unique<ChildProcess>(
        LUME3SVC_PROGRAM,
        std::vector<std::string>{"--daemon", "tcp:" + std::to_string(port_), "--rate", "10",
                                 "--heartbeat", "1", "--dov-id", "1001", "--service",
                                 "LSVC:REC.ABC.L", "--etc", std::string(QMX_SOURCE_DIR) + "/etc"},
        dir_.path());
    ASSERT_FALSE(service_->readyLine("lume3svc: joined the bus").empty()) << service_->all();
  }

  void startDaemon() {
    daemon_ = std::make_unique<ChildProcess>(
        QZD_PROGRAM, std::vector<std::string>{"--port", std::to_string(port_)}, dir_.path());
    ASSERT_FALSE(daemon_->readyLine("qzd: listening on").empty()) << daemon_->all();
  }

  // q streams the item from the service.
  void streaming() {
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    ASSERT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L") << all();
    ASSERT_NE(next("rec[]"), "") << all();
    expectRecords();
  }

  void expectRecords() {
    for (int i = 0; i < 2; ++i) {
      FCall c = nextF();
      ASSERT_FALSE(c.records.empty()) << all();
      EXPECT_EQ(c.items.at(0), "ABC.L");
    }
  }

  // Stops the daemon and waits for q to hear the connection go.
  void daemonGone() {
    daemon_->stop();
    EXPECT_NE(next("dis[]", 10000), "") << all();
  }

  int port_ = 0;
  std::unique_ptr<ChildProcess> daemon_, service_;
};

// Nothing at the daemon's address: the client is between its connect tries.
TEST_F(QHostLume3Reconnect, QuitWhileTheDaemonIsAbsentIsPrompt) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 2 * qmx::test::kChildReady,
                          "quit, daemon absent");
  streaming();
  daemonGone();
  const long quitMs = timedQuit();
  std::printf("daemon absent: quit %ld ms\n", quitMs);
  EXPECT_LT(quitMs, kPromptQuitMs) << all();
}

// A listener at the daemon's address that accepts and never answers: the
// client waits for the daemon's first record.
TEST_F(QHostLume3Reconnect, QuitWhileASilentListenerHoldsTheTryIsPrompt) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 2 * qmx::test::kChildReady,
                          "quit, silent listener");
  streaming();
  // The service goes first, so q's process is the only one that connects:
  // once it has, its client waits for a record that never comes.
  service_->stop();
  daemon_->stop();
  SilentListener silent(port_);
  ASSERT_EQ(silent.port(), port_);
  ASSERT_TRUE(qmx::test::waitUntil([&] { return silent.accepted() > 0; }, std::chrono::seconds(10)))
      << all();
  const long quitMs = timedQuit();
  std::printf("silent listener: quit %ld ms\n", quitMs);
  EXPECT_LT(quitMs, kPromptQuitMs) << all();
}

// The daemon comes back while no exit is asked: the connection is found
// again and the item streams on; a second outage after it leaves q's exit
// as prompt as the first.
TEST_F(QHostLume3Reconnect, TheDaemonBackIsFoundAndQuitAfterASecondOutageIsPrompt) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 3 * qmx::test::kChildReady,
                          "reconnect, second outage");
  streaming();
  daemonGone();
  startDaemon();
  EXPECT_NE(next("rec[]", 30000), "") << all();
  expectRecords();
  daemonGone();
  const long quitMs = timedQuit();
  std::printf("second outage: quit %ld ms\n", quitMs);
  EXPECT_LT(quitMs, kPromptQuitMs) << all();
}

}  // namespace
