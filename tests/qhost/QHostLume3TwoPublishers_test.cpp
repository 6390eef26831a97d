// Two publishers of one LUME3 service (lume3svc with publisher ids 1001 and
// 1002, both serving every item of LSVC and beating every second; the
// connection's watch period is the monitor's 1 s x 3), and q holding four
// items of it. One publisher is stopped for longer than a period and
// started again: the new instance was never asked for the items, so it is
// asked for them when it is heard again. Then the other one is lost, gone
// quiet (it beats and sends nothing) or stopped: the items stream on from
// the restarted one, and nothing is told to them, as for any publisher
// lost while another serves its items. Whatever the order of the restarts,
// no item is left silent: it gets records, or a stale when nobody serves
// it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
namespace qh = qmx::qhost;

const std::vector<std::string> kItems{"ABC.L", "VOD.L", "BP.L", "HSBA.L"};

// A period of the watch (3 s) and room for the beats' phase and a busy
// machine: a publisher silent this long is lost, one heard again this long
// ago has been asked for its items and serves them.
constexpr int kPeriodMs = 3000;
constexpr int kSettleMs = kPeriodMs + 2000;

class QHostLume3PublisherPair : public QHostConversation {
 protected:
  QHostLume3PublisherPair() : QHostConversation(15000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    std::string port;
    daemon_ = qmx::test::startQzd(dir_, &port);
    ASSERT_FALSE(port.empty()) << daemon_->all();
    daemonName_ = "tcp:" + port;
    for (int i = 0; i < 2; ++i) start(i);
    qmx::test::writeWatchedLume3Config(dir_, daemonName_);
  }

  // Publisher i (0: id 1001, 1: id 1002, 2: id 1003), started or started
  // again.
  void start(int i) {
    static const char* const kIds[] = {"1001", "1002", "1003"};
    pub_[i] = std::make_unique<ChildProcess>(
        LUME3SVC_PROGRAM,
        std::vector<std::string>{"--daemon", daemonName_, "--rate", "10", "--heartbeat", "1",
                                 "--dov-id", kIds[i], "--service", "LSVC", "--etc",
                                 std::string(QMX_SOURCE_DIR) + "/etc"},
        dir_.path());
    ASSERT_FALSE(pub_[i]->readyLine("lume3svc: joined the bus").empty()) << pub_[i]->all();
  }

  // q holds the four items and each streams.
  void streaming() {
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    for (const std::string& item : kItems)
      ASSERT_EQ(ask("ssub[`LSVC;`" + item + "]"), "`" + item) << all();
    ASSERT_NE(next("rec[]"), "") << all();
    // Long enough for both publishers' beats and records to be heard.
    readFor(kSettleMs);
    for (const std::string& item : kItems)
      ASSERT_GE(countFrom(0, "f[", "`" + item), 3) << item << "\n" << all();
  }

  // Publisher i stopped for longer than a period, then started again: the
  // new instance is asked for the four items.
  void restart(int i) {
    pub_[i]->stop();
    readFor(kSettleMs);
    start(i);
    readFor(kSettleMs);
    EXPECT_EQ(subscribedAt(i), static_cast<int>(kItems.size())) << pub_[i]->all();
  }

  // The subjects subscribed at publisher i, by its status line; -1 when it
  // does not answer.
  int subscribedAt(int i) {
    pub_[i]->say("status");
    std::string line = pub_[i]->lineWith("subjects subscribed", 5000);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("([0-9]+) subjects subscribed"))) return -1;
    return std::stoi(m[1]);
  }

  // Reads qhost's lines for ms.
  // Publisher i lost (quiet or stopped) while the other serves: once its
  // loss is due, every item has records, and none was told anything.
  void loseAndExpectTheOtherToServe(int i, bool quiet) {
    const size_t lost = lines_.size();
    if (quiet)
      ASSERT_TRUE(pub_[i]->say("quiet"));
    else
      pub_[i]->stop();
    readFor(kSettleMs);
    const size_t due = lines_.size();
    readFor(kSettleMs);
    for (const std::string& item : kItems) {
      SCOPED_TRACE(item);
      // Waited for: a loaded machine hands several records to one call of f.
      EXPECT_TRUE(waitFor([&] { return countFrom(due, "f[", "`" + item) >= 5; }, 20000))
          << "the item fell silent\n"
          << all();
      EXPECT_EQ(countFrom(lost, "stt[`" + item + ";", ""), 0) << all();
    }
    EXPECT_EQ(countFrom(lost, "dis[]", ""), 0) << all();
  }

  std::unique_ptr<ChildProcess> daemon_, pub_[3];
  std::string daemonName_;
};

// (the publisher restarted first, the other lost quiet rather than stopped)
class QHostLume3PublisherPairLoss : public QHostLume3PublisherPair,
                                    public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(QHostLume3PublisherPairLoss, OneRestartedThenTheOtherLostLeavesTheItemsStreaming) {
  qmx::test::Watchdog dog(std::chrono::seconds(120) + 3 * qmx::test::kChildReady,
                          "LUME3 two publishers, one restarted, the other lost");
  const int restarted = std::get<0>(GetParam());
  const bool quiet = std::get<1>(GetParam());
  streaming();
  if (HasFatalFailure()) return;
  restart(restarted);
  loseAndExpectTheOtherToServe(1 - restarted, quiet);
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(EitherOrderQuietOrStopped, QHostLume3PublisherPairLoss,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                           return std::string(std::get<0>(info.param) == 0 ? "Restarted1001"
                                                                           : "Restarted1002") +
                                  (std::get<1>(info.param) ? "Quiet" : "Stopped");
                         });

// Both restarted in turn, then the first lost: the second restart does
// not undo what the first one's return was asked, and the last instance
// standing serves every item. When it goes too, nobody serves them: each
// item is told stale, once.
TEST_F(QHostLume3PublisherPair, BothRestartedInTurnThenTheFirstLostLeavesTheItemsStreaming) {
  qmx::test::Watchdog dog(std::chrono::seconds(150) + 4 * qmx::test::kChildReady,
                          "LUME3 two publishers, both restarted, the first lost");
  streaming();
  if (HasFatalFailure()) return;
  restart(0);
  restart(1);
  loseAndExpectTheOtherToServe(0, false);
  const size_t lost = lines_.size();
  pub_[1]->stop();
  readFor(kSettleMs);
  for (const std::string& item : kItems)
    EXPECT_EQ(countFrom(lost, "stt[`" + item + ";", ";2i]"), 1) << item << "\n" << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

// A restart under a new publisher id: 1001 goes for good and 1003 comes.
// The newcomer was not there when the items were asked for; as the items
// are served by another publisher, it is asked for them when it is first
// heard, and serves them when 1002 is lost.
TEST_F(QHostLume3PublisherPair, ANewPublisherIsAskedForTheItemsAndServesThemWhenTheOtherIsLost) {
  qmx::test::Watchdog dog(std::chrono::seconds(120) + 3 * qmx::test::kChildReady,
                          "LUME3 two publishers, a new one in place of one");
  streaming();
  if (HasFatalFailure()) return;
  pub_[0]->stop();
  readFor(kSettleMs);
  start(2);
  readFor(kSettleMs);
  EXPECT_EQ(subscribedAt(2), static_cast<int>(kItems.size())) << pub_[2]->all();
  loseAndExpectTheOtherToServe(1, false);
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
