// The end of an outage on the LUME3 road, as q hears it, with publishers
// that send no updates (`--rate 0`): nothing but the image the publisher
// sends as it is asked again can end the outage, so a lost image shows as
// an item that never hears ok. And an item held open by its only publisher
// being down outlives marketDataItemSubTimeout (3 s here), through a daemon
// outage too.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "qhost/QHostLume3Publishers.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace qmx {
namespace test {
namespace {

// The item time-out these tests wait past.
constexpr int kItemTimeoutMs = 3000;

class QHostLume3OutageEnds : public QHostLume3Publishers {
 protected:
  // The sample configuration with marketDataItemSubTimeout of 3 s.
  void shortItemTimeOut() {
    const std::string path = dir_.path() + "/etc/pexed.cfg";
    dir_.write("etc/pexed.cfg",
               std::regex_replace(readFile(path), std::regex("marketDataItemSubTimeout = [0-9]+"),
                                  "marketDataItemSubTimeout = " + std::to_string(kItemTimeoutMs)));
  }

  // The daemon, publishers a_ and b_ as `a` and `b`, q holding `items`
  // once the publishers' beats were heard.
  void start(const PublisherSetup& a, const PublisherSetup& b,
             const std::vector<std::string>& items) {
    startDaemon();
    startPublisher(&a_, a);
    startPublisher(&b_, b);
    startHost();
    ASSERT_NE(next("rec[]"), "") << all();
    readFor(2500);
    subscribe(items);
  }

  // Publisher `into` with setup `s`, given no records of its own: nothing
  // is broadcast as it starts (a broadcast would end an outage in the
  // image's place), and its records carry no publisher id.
  void startBare(std::unique_ptr<ChildProcess>* into, const PublisherSetup& s) {
    std::string service = "LSVC:";
    for (size_t i = 0; i < s.items.size(); ++i) service += (i ? ",REC." : "REC.") + s.items[i];
    *into = std::make_unique<ChildProcess>(
        LUME3SVC_PROGRAM,
        std::vector<std::string>{"--daemon", "tcp:" + std::to_string(port_), "--rate", s.rate,
                                 "--heartbeat", s.heartbeat, "--dov-id", s.id, "--service", service,
                                 "--etc", std::string(QMX_SOURCE_DIR) + "/etc"},
        dir_.path());
    ASSERT_FALSE((*into)->readyLine("lume3svc: joined the bus").empty()) << (*into)->all();
  }

  // From line `from` on, `item` is told ok and then has a record (its
  // image) of publisher `id` ("": one that carries no id).
  bool okThenImage(size_t from, const std::string& item, const std::string& id, int ms) {
    return waitFor(
        [&] {
          bool ok = false;
          for (const Event& e : events(from)) {
            if (e.item != item) continue;
            if (!e.record && e.state == 1) ok = true;
            if (e.record && ok && (id.empty() || e.from == id)) return true;
          }
          return false;
        },
        ms);
  }
};

// How the outage of A.L (served only by publisher 1001, at rate 0) ends.
enum class Outage { kDropRestore, kKillRestart, kDaemonBack, kNewPublisher };
struct OutageRow {
  const char* name;
  Outage outage;
};
void PrintTo(const OutageRow& row, std::ostream* out) { *out << row.name; }

class QHostLume3OutageEnd : public QHostLume3OutageEnds,
                            public ::testing::WithParamInterface<OutageRow> {};

// A.L, which only publisher a (rate 0) serves, is told stale at its
// outage; at the outage's end it is told ok once and gets a's image (the
// record a sends as it is asked again), though a sends nothing after it.
// Publisher b serves C.L, which a serves too, at rate 1 all along.
TEST_P(QHostLume3OutageEnd, TheItemIsToldOkAndGetsThePublishersImage) {
  qmx::test::Watchdog dog(std::chrono::seconds(80) + 6 * qmx::test::kChildReady,
                          "LUME3 the end of an outage brings the image");
  const OutageRow row = GetParam();
  const PublisherSetup a{"1001", "0", {"A.L", "C.L"}}, b{"1002", "1", {"C.L"}};
  ASSERT_NO_FATAL_FAILURE(start(a, b, {"A.L", "C.L"}));
  ASSERT_TRUE(recordsCome(0, "A.L", 1, kSettleMs, a.id)) << all();
  ASSERT_TRUE(recordsCome(0, "C.L", 1, kSettleMs)) << all();
  const size_t lost = lines_.size();
  std::unique_ptr<ChildProcess> third;
  switch (row.outage) {
    case Outage::kDropRestore:
      ASSERT_TRUE(a_->say("drop LSVC"));
      break;
    case Outage::kKillRestart:
    case Outage::kNewPublisher:
      a_->stop(SIGKILL);
      break;
    case Outage::kDaemonBack:
      daemon_->stop(SIGKILL);
      break;
  }
  ASSERT_TRUE(waitFor([&] { return told(lost, "A.L", 2) >= 1; }, kSettleMs))
      << "A.L not told stale\n"
      << all();
  readFor(1000);
  const size_t back = lines_.size();
  std::string from = a.id;
  switch (row.outage) {
    case Outage::kDropRestore:
      ASSERT_TRUE(a_->say("restore LSVC"));
      break;
    case Outage::kKillRestart:
      from = "";
      ASSERT_NO_FATAL_FAILURE(startBare(&a_, a));
      break;
    case Outage::kNewPublisher:
      from = "";
      ASSERT_NO_FATAL_FAILURE(startBare(&third, PublisherSetup{"1003", "0", {"A.L"}}));
      break;
    case Outage::kDaemonBack:
      startDaemon();
      ASSERT_NE(next("rec[]", 20000), "") << all();
      break;
  }
  EXPECT_TRUE(okThenImage(back, "A.L", from, kSettleMs + kPeriodMs))
      << "A.L not told ok and given the image of " << from << " at the outage's end\n"
      << all();
  readFor(1500);
  EXPECT_EQ(told(back, "A.L", 1), 1) << "not one ok for one outage\n" << all();
  EXPECT_EQ(told(lost, "A.L", 3) + told(lost, "A.L", 4), 0) << all();
  EXPECT_TRUE(recordsCome(back, "C.L", 1, kSettleMs)) << all();
  expectTheRule(0, 1, {"A.L", "C.L"});
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(
    EachEnd, QHostLume3OutageEnd,
    ::testing::Values(OutageRow{"DroppedAndRestored", Outage::kDropRestore},
                      OutageRow{"KilledAndStartedAgain", Outage::kKillRestart},
                      OutageRow{"TheDaemonKilledAndBack", Outage::kDaemonBack},
                      OutageRow{"AnotherPublisherNewlyHeard", Outage::kNewPublisher}),
    [](const ::testing::TestParamInfo<OutageRow>& info) { return std::string(info.param.name); });

// c serves S1.L and S2.L, a serves A1.L; c drops the service. S2.L, asked
// then, is told stale at once and stays open past marketDataItemSubTimeout,
// as S1.L (stale since the drop) does; NOPE.L, which no list ever covered,
// is told NOT_FOUND only. After a daemon outage both are asked again and
// stay open past the time-out; c's restore gives each ok and c's image.
TEST_F(QHostLume3OutageEnds, AnItemWhoseOnlyPublisherIsDownStaysOpenPastTheItemTimeOut) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 6 * qmx::test::kChildReady,
                          "LUME3 an item held open by its down publisher");
  shortItemTimeOut();
  const PublisherSetup a{"1001", "0", {"A1.L"}}, c{"1003", "0", {"S1.L", "S2.L"}};
  ASSERT_NO_FATAL_FAILURE(start(a, c, {"A1.L", "S1.L"}));
  ASSERT_TRUE(recordsCome(0, "S1.L", 1, kSettleMs, c.id)) << all();
  const size_t dropped = lines_.size();
  ASSERT_TRUE(b_->say("drop LSVC"));
  ASSERT_TRUE(waitFor([&] { return told(dropped, "S1.L", 2) >= 1; }, kSettleMs)) << all();
  readFor(1000);
  const size_t asked = lines_.size();
  subscribe({"S2.L", "NOPE.L"});
  ASSERT_TRUE(waitFor([&] { return told(asked, "NOPE.L", 4) >= 1; }, kSettleMs)) << all();
  EXPECT_EQ(told(asked, "NOPE.L", 2), 0)
      << "NOPE.L told stale by a publisher that never listed it\n"
      << all();
  EXPECT_TRUE(waitFor([&] { return told(asked, "S2.L", 2) >= 1; }, kSettleMs)) << all();
  readFor(kItemTimeoutMs + 1500);
  for (const std::string& item : {"S1.L", "S2.L"})
    EXPECT_EQ(told(dropped, item, 4) + told(dropped, item, 3), 0)
        << item << " closed while its only publisher is down\n"
        << all();
  // The daemon killed and started again: each is asked anew and stays open.
  daemon_->stop(SIGKILL);
  ASSERT_NE(next("dis[]"), "") << all();
  startDaemon();
  ASSERT_NE(next("rec[]", 20000), "") << all();
  ASSERT_TRUE(recordsCome(lines_.size(), "A1.L", 1, kSettleMs)) << all();
  readFor(kItemTimeoutMs + 1500);
  for (const std::string& item : {"S1.L", "S2.L"})
    EXPECT_EQ(told(dropped, item, 4) + told(dropped, item, 3), 0)
        << item << " closed after the daemon's return\n"
        << all();
  const size_t restored = lines_.size();
  ASSERT_TRUE(b_->say("restore LSVC"));
  for (const std::string& item : {"S1.L", "S2.L"})
    EXPECT_TRUE(okThenImage(restored, item, c.id, kSettleMs))
        << item << " not told ok and given c's image at its restore\n"
        << all();
  expectTheRule(0, 1, {"A1.L", "S1.L", "S2.L"});
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
}  // namespace test
}  // namespace qmx
