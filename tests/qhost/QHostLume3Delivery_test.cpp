// What q hears over a LUME3 connection, in order and on time, with qhost
// loading the front library as q does against the bus daemon tools/qzd and
// the LUME3 service tools/lume3svc: a service dropped from its publisher's
// list while its items stream fast tells each item stale only after the
// records that came before the drop, and no record of the item reaches f
// between its stale and its ok; q's exit after the daemon stopped reading
// (qzd's stall) while the items stream is as prompt as with a daemon that
// reads; a daemon lost and back is found at the bus client's own pace,
// whatever connectRetryInterval says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::FCall;
using qmx::test::parseFLine;
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

// Just below the bus client's own five-second wait for a daemon's goodbye,
// which a quit held by the stalled daemon would sit through whole.
constexpr long kPromptQuitMs = 4500;

const std::vector<std::string> kItems{"A.L", "B.L", "C.L", "D.L"};

class QHostLume3Delivery : public QHostConversation {
 protected:
  QHostLume3Delivery() : QHostConversation(15000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    daemon_ = qmx::test::startQzd(dir_, &port_);
    ASSERT_FALSE(port_.empty()) << daemon_->all();
    const std::string daemonName = "tcp:" + port_;
    std::string served = "LSVC:";
    for (const std::string& item : kItems)
      served += (served.back() == ':' ? "REC." : ",REC.") + item;
    service_ = std::make_unique<ChildProcess>(
        LUME3SVC_PROGRAM,
        std::vector<std::string>{"--daemon", daemonName, "--rate", "50", "--heartbeat", "1",
                                 "--dov-id", "1001", "--service", served, "--etc",
                                 std::string(QMX_SOURCE_DIR) + "/etc"},
        dir_.path());
    ASSERT_FALSE(service_->readyLine("lume3svc: joined the bus").empty()) << service_->all();
    writeConfig("200");
  }

  // The shipped sample on this daemon, with this connectRetryInterval on
  // both of its connections.
  void writeConfig(const std::string& retryMs) {
    writeSampleConfig(dir_, "lume3.cfg",
                      {{"daemon = \"[^\"]*\"", "daemon = \"tcp:" + port_ + "\""},
                       {"connectRetryInterval = [0-9]+", "connectRetryInterval = " + retryMs}});
  }

  // q holds every item and each streams.
  void streaming() {
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    ASSERT_EQ(ask("ssub[`LSVC;`A.L`B.L`C.L`D.L]"), "`A.L`B.L`C.L`D.L") << all();
    ASSERT_NE(next("rec[]"), "") << all();
    for (const std::string& item : kItems) ASSERT_GE(recordsFrom(0, item, 3, 15000), 0) << all();
  }

  // Records of the item in the calls of f of lines [from, to).
  int recordsBetween(size_t from, size_t to, const std::string& item) const {
    int n = 0;
    for (size_t i = from; i < to && i < lines_.size(); ++i) {
      FCall c;
      if (!parseFLine(lines_[i], &c)) continue;
      for (const std::string& it : c.items) n += it == item ? 1 : 0;
    }
    return n;
  }

  // The line of the n-th call of f from `from` on that carries the item,
  // reading more within ms; -1 when it did not come.
  long recordsFrom(size_t from, const std::string& item, int n, int ms) {
    int seen = 0;
    return find(
        from,
        [&](const std::string& l) {
          FCall c;
          if (!parseFLine(l, &c)) return false;
          for (const std::string& it : c.items)
            if (it == item) return ++seen >= n;
          return false;
        },
        ms);
  }

  // The first status of the item with that state from `from` on, reading
  // more within ms; -1 when none came.
  long statusFrom(size_t from, const std::string& item, int state, int ms) {
    const std::string head = "stt[`" + item + ";";
    const std::string tail = ";" + std::to_string(state) + "i]";
    return find(
        from,
        [&](const std::string& l) {
          return l.rfind(head, 0) == 0 && l.size() >= tail.size() &&
                 l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
        },
        ms);
  }

  std::unique_ptr<ChildProcess> daemon_, service_;
  std::string port_;
};

// Each item streams 50 records a second when its service is dropped: the
// FEED_DOWN that tells it stale comes in the same wake-ups as its last
// records. Those reach f before its stale; none comes between its stale and
// its ok, which precedes its first record after the restore. Several rounds,
// since one outage may happen to fall between two wake-ups.
TEST_F(QHostLume3Delivery, NoRecordOfAnItemReachesFBetweenItsStaleAndItsOk) {
  qmx::test::Watchdog dog(std::chrono::seconds(120) + 2 * qmx::test::kChildReady,
                          "LUME3 order of records and statuses");
  streaming();
  constexpr int kRounds = 4;
  int before = 0;  // records between the drop and the stale: ones that were on their way
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const size_t dropped = lines_.size();
    ASSERT_TRUE(service_->say("drop LSVC"));
    std::vector<long> stale;
    for (const std::string& item : kItems) {
      stale.push_back(statusFrom(dropped, item, 2, 5000));
      ASSERT_GE(stale.back(), 0) << item << ": the drop is not told\n" << all();
    }
    find(
        lines_.size(), [](const std::string&) { return false; }, 300);
    ASSERT_TRUE(service_->say("restore LSVC"));
    for (size_t k = 0; k < kItems.size(); ++k) {
      const std::string& item = kItems[k];
      const size_t from = static_cast<size_t>(stale[k]);
      const long ok = statusFrom(from, item, 1, 5000);
      ASSERT_GE(ok, 0) << item << ": left stale\n" << all();
      const long first = recordsFrom(from, item, 1, 5000);
      ASSERT_GE(first, 0) << item << ": no record after the restore\n" << all();
      EXPECT_GT(first, ok) << item << ": a record before its ok\n" << all();
      EXPECT_EQ(recordsBetween(from, static_cast<size_t>(ok), item), 0)
          << item << ": records between its stale and its ok\n"
          << all();
      before += recordsBetween(dropped, from, item);
    }
    for (const std::string& item : kItems)
      ASSERT_GE(recordsFrom(lines_.size() - 1, item, 1, 5000), 0) << item << "\n" << all();
  }
  std::printf("records between a drop and the stale it told, %d rounds x %zu items: %d\n", kRounds,
              kItems.size(), before);
  EXPECT_EQ(quitHost(), 0) << all();
}

// The daemon stops reading while the items stream (its socket buffers fill
// with nothing the daemon takes, and it answers no goodbye): q's exit does
// not wait the bus client's goodbye time for it.
TEST_F(QHostLume3Delivery, QuitWithADaemonThatStoppedReadingIsPrompt) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 2 * qmx::test::kChildReady,
                          "LUME3 quit, stalled daemon");
  streaming();
  ASSERT_TRUE(daemon_->say("stall"));
  ASSERT_FALSE(daemon_->readyLine("qzd: stall done").empty()) << daemon_->all();
  find(
      lines_.size(), [](const std::string&) { return false; }, 500);
  const long quitMs = timedQuit();
  std::printf("stalled daemon while streaming: quit %ld ms\n", quitMs);
  EXPECT_LT(quitMs, kPromptQuitMs) << all();
}

// The same exit with the daemon reading, for comparison: prompt as well.
TEST_F(QHostLume3Delivery, QuitWithADaemonThatReadsIsPrompt) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 2 * qmx::test::kChildReady,
                          "LUME3 quit, daemon reading");
  streaming();
  const long quitMs = timedQuit();
  std::printf("daemon reading: quit %ld ms\n", quitMs);
  EXPECT_LT(quitMs, kPromptQuitMs) << all();
}

// The daemon stops while q streams and starts again once the bus client's
// first round of tries (four, 2 s apart) is over: the next round, 15 s after
// that one, finds it, with both connections' connectRetryInterval at 1 s.
TEST_F(QHostLume3Delivery, ADaemonBackIsFoundAtTheBusClientsPaceNotTheRetryInterval) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 3 * qmx::test::kChildReady,
                          "LUME3 daemon back");
  writeConfig("1000");
  streaming();
  daemon_->stop();
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_NE(next("dis[]", 10000), "") << all();
  find(
      lines_.size(), [](const std::string&) { return false; },
      static_cast<int>(10000 - std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - lost)
                                   .count()));
  daemon_ = std::make_unique<ChildProcess>(QZD_PROGRAM, std::vector<std::string>{"--port", port_},
                                           dir_.path());
  ASSERT_FALSE(daemon_->readyLine("qzd: listening on").empty()) << daemon_->all();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_NE(next("rec[]", 40000), "") << all();
  const long foundMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back)
          .count());
  std::printf("daemon back 10 s after its loss: found %ld ms after its return\n", foundMs);
  // 15 s after the round that ended about 8 s after the loss: some 13 s.
  // Found at connectRetryInterval's pace it would take about a second; a
  // round that missed it would put it 15 s later, some 28 s.
  EXPECT_GT(foundMs, 8000) << all();
  EXPECT_LT(foundMs, 25000) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
