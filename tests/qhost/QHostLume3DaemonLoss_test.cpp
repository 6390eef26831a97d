// A lost bus daemon as q hears it over a LUME3 connection (qhost loading the
// front library against tools/qzd and tools/lume3svc, the watch period the
// monitor's 1 s x 3): every held item is told stale (state 2) once with the
// connection's dis[], however many places report the loss, and once the
// daemon is back and the item streams again it hears one ok (1) just before
// its first record. A daemon back with no publisher leaves the watch
// running: silence while items are held takes the connection Down again.
// A front started with no daemon hears dis[] as its first attempt fails
// and rec[] once the daemon is there. A group recovered reaches q as a
// status, never as an empty record.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

const std::vector<std::string> kItems{"A.L", "B.L"};

// One watch period (3 s) and room for the beats' phase and a busy machine.
constexpr int kPeriodMs = 3000;
constexpr int kSettleMs = kPeriodMs + 1500;

class QHostLume3DaemonLoss : public QHostConversation {
 protected:
  QHostLume3DaemonLoss() : QHostConversation(8000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    port_ = qmx::test::freePort();
    ASSERT_GT(port_, 0);
    qmx::test::writeWatchedLume3Config(dir_, "tcp:" + std::to_string(port_));
  }

  void startDaemon() {
    daemon_ = std::make_unique<ChildProcess>(
        QZD_PROGRAM, std::vector<std::string>{"--port", std::to_string(port_)}, dir_.path());
    ASSERT_FALSE(daemon_->readyLine("qzd: listening on").empty()) << daemon_->all();
  }

  void startPublisher() { startPublisher(&service_, "1001"); }

  void startPublisher(std::unique_ptr<ChildProcess>* into, const std::string& id) {
    *into = std::make_unique<ChildProcess>(
        LUME3SVC_PROGRAM,
        std::vector<std::string>{"--daemon", "tcp:" + std::to_string(port_), "--rate", "10",
                                 "--heartbeat", "1", "--dov-id", id, "--service", "LSVC", "--etc",
                                 std::string(QMX_SOURCE_DIR) + "/etc"},
        dir_.path());
    ASSERT_FALSE((*into)->readyLine("lume3svc: joined the bus").empty()) << (*into)->all();
  }

  // q holds the items and each streams (from one publisher, or two).
  void streaming(bool twoPublishers = false) {
    startDaemon();
    startPublisher();
    if (twoPublishers) startPublisher(&second_, "1002");
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    for (const std::string& item : kItems)
      ASSERT_EQ(ask("ssub[`LSVC;`" + item + "]"), "`" + item) << all();
    ASSERT_NE(next("rec[]"), "") << all();
    for (const std::string& item : kItems)
      ASSERT_TRUE(waitFor([&] { return countFrom(0, "f[", "`" + item) >= 2; }, 8000))
          << item << "\n"
          << all();
  }

  // The records that reached f empty.
  int emptyRecords() const {
    int n = 0;
    for (const std::string& line : lines_) {
      qmx::test::FCall c;
      if (line.rfind("f[", 0) != 0 || !qmx::test::parseFLine(line, &c)) continue;
      for (const std::string& r : c.records) n += r.empty() ? 1 : 0;
    }
    return n;
  }

  // The first line at or after `from` that starts with `prefix` and holds
  // `part`, or -1.
  long firstFrom(size_t from, const std::string& prefix, const std::string& part) const {
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].rfind(prefix, 0) == 0 && lines_[i].find(part) != std::string::npos)
        return static_cast<long>(i);
    return -1;
  }

  // Each item, since `from`, was told stale once and ok once, the ok after
  // the stale and before its first record after the stale, and no record
  // of it between them.
  void expectOneOutageTold(size_t from) {
    for (const std::string& item : kItems) {
      SCOPED_TRACE(item);
      const std::string stt = "stt[`" + item + ";";
      EXPECT_EQ(countFrom(from, stt, ";2i]"), 1) << all();
      EXPECT_EQ(countFrom(from, stt, ";1i]"), 1) << all();
      const long stale = firstFrom(from, stt, ";2i]");
      const long ok = firstFrom(from, stt, ";1i]");
      ASSERT_GE(stale, 0) << all();
      ASSERT_GT(ok, stale) << all();
      const long record = firstFrom(static_cast<size_t>(stale), "f[", "`" + item);
      ASSERT_GT(record, ok) << all();
      EXPECT_EQ(countFrom(from, stt, ""), 2) << all();
    }
  }

  // Each item streams again: a record after `from`.
  bool recordsAgain(size_t from, int ms) {
    return waitFor(
        [&] {
          for (const std::string& item : kItems)
            if (countFrom(from, "f[", "`" + item) < 2) return false;
          return true;
        },
        ms);
  }

  int port_ = 0;
  std::unique_ptr<ChildProcess> daemon_, service_, second_;
};

// The daemon killed (SIGKILL or SIGTERM) and started again a moment later,
// with the publisher left running: each item hears one stale with the
// dis[], and one ok before its first record once the daemon is back.
class QHostLume3DaemonKilled : public QHostLume3DaemonLoss,
                               public ::testing::WithParamInterface<int> {};

TEST_P(QHostLume3DaemonKilled, EachItemIsToldStaleOnceAndOkBeforeItsFirstRecord) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 daemon killed and back");
  streaming();
  if (HasFatalFailure()) return;
  const size_t lost = lines_.size();
  daemon_->stop(GetParam());
  ASSERT_NE(next("dis[]"), "") << all();
  ASSERT_TRUE(waitFor([&] { return countFrom(lost, "stt[", ";2i]") >= 2; }, 5000)) << all();
  startDaemon();
  ASSERT_NE(next("rec[]"), "") << all();
  ASSERT_TRUE(recordsAgain(lost, 10000)) << all();
  // Late reports of the same outage (the watch, the bus's return) have had
  // their time to come.
  readFor(1000);
  expectOneOutageTold(lost);
  EXPECT_EQ(emptyRecords(), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// Lost twice in a row: each outage is told, once each.
TEST_P(QHostLume3DaemonKilled, EachOfTwoOutagesIsToldOnce) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 4 * qmx::test::kChildReady,
                          "LUME3 daemon killed twice");
  streaming();
  if (HasFatalFailure()) return;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t lost = lines_.size();
    daemon_->stop(GetParam());
    ASSERT_NE(next("dis[]"), "") << all();
    startDaemon();
    ASSERT_NE(next("rec[]"), "") << all();
    ASSERT_TRUE(recordsAgain(lost, 10000)) << all();
    readFor(1000);
    expectOneOutageTold(lost);
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

// The daemon lost while the publisher is stalled (it beats and sends
// nothing): the items are told stale by the watch, and neither the lost
// daemon nor its return, nor the silence after it, tells them again; the
// publisher resuming brings one ok before each item's first record.
TEST_F(QHostLume3DaemonLoss, ADaemonLostWhileThePublisherIsStalledTellsOneOutage) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 daemon lost while the publisher is stalled");
  streaming();
  if (HasFatalFailure()) return;
  const size_t lost = lines_.size();
  ASSERT_TRUE(service_->say("quiet"));
  ASSERT_TRUE(waitFor([&] { return countFrom(lost, "stt[", ";2i]") >= 2; }, kSettleMs + 1000))
      << all();
  daemon_->stop(SIGKILL);
  ASSERT_NE(next("dis[]"), "") << all();
  startDaemon();
  ASSERT_NE(next("rec[]"), "") << all();
  // Nothing heard for a period: Down again.
  ASSERT_NE(next("dis[]", kSettleMs + 1000), "") << all();
  ASSERT_TRUE(service_->say("resume"));
  ASSERT_NE(next("rec[]"), "") << all();
  ASSERT_TRUE(recordsAgain(lost, 10000)) << all();
  readFor(1000);
  expectOneOutageTold(lost);
  EXPECT_EQ(quitHost(), 0) << all();
}

// Two publishers of the service, both left running: the daemon's loss is
// one outage for each item however many publishers report their loss and
// return.
TEST_F(QHostLume3DaemonLoss, TwoPublishersOneOutagePerItem) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 daemon lost with two publishers");
  streaming(true);
  if (HasFatalFailure()) return;
  const size_t lost = lines_.size();
  daemon_->stop(SIGKILL);
  ASSERT_NE(next("dis[]"), "") << all();
  startDaemon();
  ASSERT_NE(next("rec[]"), "") << all();
  ASSERT_TRUE(recordsAgain(lost, 10000)) << all();
  readFor(kPeriodMs);
  expectOneOutageTold(lost);
  EXPECT_EQ(quitHost(), 0) << all();
}

// Without fullRecovery the connection does not ask for its items again
// itself (the session does, as their service comes back): the outage is
// told all the same.
TEST_F(QHostLume3DaemonLoss, WithoutFullRecoveryTheOutageIsToldAllTheSame) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 daemon killed, no full recovery");
  writeSampleConfig(dir_, "lume3.cfg",
                    {{"daemon = \"[^\"]*\"", "daemon = \"tcp:" + std::to_string(port_) + "\""},
                     {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
                     {"fullRecovery = true", "fullRecovery = false"}});
  streaming();
  if (HasFatalFailure()) return;
  const size_t lost = lines_.size();
  daemon_->stop(SIGKILL);
  ASSERT_NE(next("dis[]"), "") << all();
  startDaemon();
  ASSERT_NE(next("rec[]"), "") << all();
  ASSERT_TRUE(recordsAgain(lost, 10000)) << all();
  readFor(1000);
  expectOneOutageTold(lost);
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(BySignal, QHostLume3DaemonKilled, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGKILL ? "Kill" : "Term");
                         });

// The publisher and the daemon killed together, the daemon back a second
// later with nobody publishing: the items are told stale once; the bus is
// found (rec[]) and, as nothing is heard on it for a watch period while the
// items are held, the connection goes Down again. The publisher back, each
// item hears one ok before its first record.
TEST_F(QHostLume3DaemonLoss, ADaemonBackWithoutPublishersIsWatched) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 daemon back without publishers");
  streaming();
  if (HasFatalFailure()) return;
  const size_t lost = lines_.size();
  service_->stop(SIGKILL);
  daemon_->stop(SIGKILL);
  ASSERT_NE(next("dis[]"), "") << all();
  readFor(1000);
  startDaemon();
  ASSERT_NE(next("rec[]"), "") << all();
  const size_t found = lines_.size();
  // Silence for a period: Down again, and nothing more to the items.
  ASSERT_NE(next("dis[]", kSettleMs + 1000), "") << all();
  for (const std::string& item : kItems)
    EXPECT_EQ(countFrom(found, "stt[`" + item + ";", ""), 0) << item << "\n" << all();
  startPublisher();
  ASSERT_NE(next("rec[]"), "") << all();
  ASSERT_TRUE(recordsAgain(lost, 10000)) << all();
  readFor(1000);
  expectOneOutageTold(lost);
  EXPECT_EQ(quitHost(), 0) << all();
}

// No daemon as q starts: dis[] once the first attempt fails, long before
// the bus client's first round of tries ends; the daemon started then is
// found, and rec[] follows. Four connections, each on a transport of its
// own: each hears dis[] once, then rec[] once.
TEST_F(QHostLume3DaemonLoss, AFrontWithoutItsDaemonHearsDisAtOnceThenRec) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 2 * qmx::test::kChildReady,
                          "LUME3 front without its daemon");
  constexpr int kTransports = 4;
  ASSERT_NO_FATAL_FAILURE(
      qmx::test::addLume3Transports(dir_, "tcp:" + std::to_string(port_), kTransports - 1));
  startHost();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  const auto initDone = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return countFrom(0, "dis[]", "") >= kTransports; }, 30000)) << all();
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  const long disMs = ms(std::chrono::steady_clock::now() - begin);
  std::printf("no daemon at the start: init %ld ms, %d dis[] %ld ms after init was asked\n",
              ms(initDone - begin), kTransports, disMs);
  // Each dis[] held until its transport's round of tries ended (three 2 s
  // pauses) would put the last one 24 s after the start: three quarters.
  EXPECT_LT(disMs, 18000) << all();
  startDaemon();
  startPublisher();
  ASSERT_TRUE(waitFor([&] { return countFrom(0, "rec[]", "") >= kTransports; }, 20000)) << all();
  ASSERT_EQ(ask("ssub[`LSVC;`A.L]"), "`A.L") << all();
  ASSERT_TRUE(waitFor([&] { return countFrom(0, "f[", "`A.L") >= 1; }, 8000)) << all();
  EXPECT_EQ(countFrom(0, "dis[]", ""), kTransports) << all();
  EXPECT_EQ(countFrom(0, "rec[]", ""), kTransports) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// A group recovered (lume3svc's "group LSVC 0") reaches q as an ok status
// of each item with the group's text, never as an empty record; the items
// stream on.
TEST_F(QHostLume3DaemonLoss, AGroupRecoveredIsAStatusNotAnEmptyRecord) {
  qmx::test::Watchdog dog(std::chrono::seconds(40) + 3 * qmx::test::kChildReady,
                          "LUME3 group recovered");
  streaming();
  if (HasFatalFailure()) return;
  const size_t sent = lines_.size();
  ASSERT_TRUE(service_->say("group LSVC 0"));
  ASSERT_TRUE(waitFor(
      [&] {
        for (const std::string& item : kItems)
          if (countFrom(sent, "stt[`" + item + ";", "group recovered") < 1) return false;
        return true;
      },
      5000))
      << all();
  const size_t told = lines_.size();
  ASSERT_TRUE(recordsAgain(told, 5000)) << all();
  EXPECT_EQ(emptyRecords(), 0) << all();
  for (const std::string& item : kItems)
    EXPECT_EQ(countFrom(sent, "stt[`" + item + ";", "group recovered\";1i]"), 1) << item << "\n"
                                                                                 << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
