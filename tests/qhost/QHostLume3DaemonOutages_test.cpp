// Three publishers of one LUME3 service sharing items, one of them without
// heartbeats, through several bus daemon outages, as q hears them: after
// each return of the daemon every item follows one publisher, the first
// whose record reaches q, until the next outage. Each record carries its
// publisher's id, so a record of another publisher between two outages is
// seen.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "qhost/QHostDriver.h"
#include "qhost/QHostLume3Publishers.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::kPeriodMs;
using qmx::test::kSettleMs;
using qmx::test::PublisherSetup;

class QHostLume3DaemonOutages : public qmx::test::QHostLume3Publishers {
 protected:
  // From line `from` on: for each item, the records between two stales
  // (one outage and the next) come from one publisher. The first break
  // is reported, for each item.
  void expectOnePublisherPerOutage(size_t from, const std::vector<std::string>& items) const {
    for (const std::string& item : items) {
      std::string followed, broken;
      for (const qmx::test::Event& e : events(from)) {
        if (e.item != item || !broken.empty()) continue;
        if (!e.record) {
          if (e.state == 2) followed.clear();
          continue;
        }
        if (followed.empty()) followed = e.from;
        if (e.from != followed)
          broken = "a record of " + e.from + " while following " + followed + " (line " +
                   std::to_string(e.line) + ")";
      }
      EXPECT_EQ(broken, "") << item << "\n" << all();
    }
  }
  std::unique_ptr<qmx::test::ChildProcess> c_;
};

// P1 serves L0.N-L11.N, P2 L8.N-L19.N (both beat every second), P3 every
// third item (L0.N, L3.N, ... L18.N) without heartbeats, each at its own
// rate. The daemon is stalled (SIGSTOP until q hears dis[], then SIGCONT)
// and killed and started again, twice each, the next outage once every item
// streams again and P3 has had a moment to be heard again. Unmended, an
// item P3 shares took one record of P3 after the return, then went on from
// the other, as P3 was heard again.
TEST_F(QHostLume3DaemonOutages, EveryItemFollowsOnePublisherAfterEachReturnOfTheDaemon) {
  // Every wait below ends as soon as what it waits for comes, and each is as
  // long as a loaded machine needs (eight copies started cold at once on two
  // cores took more than 10 s to say dis[] after the daemon's stall); the
  // watchdog bounds the whole.
  qmx::test::Watchdog dog(std::chrono::seconds(150) + 4 * qmx::test::kChildReady,
                          "LUME3 three publishers through daemon outages");
  std::vector<std::string> items, p1, p2, p3;
  for (int i = 0; i < 20; ++i) {
    const std::string item = "L" + std::to_string(i) + ".N";
    items.push_back(item);
    if (i <= 11) p1.push_back(item);
    if (i >= 8) p2.push_back(item);
    if (i % 3 == 0) p3.push_back(item);
  }
  startDaemon();
  startPublisher(&a_, PublisherSetup{"3001", "5", p1, "1"});
  startPublisher(&b_, PublisherSetup{"3002", "4", p2, "1"});
  startPublisher(&c_, PublisherSetup{"3003", "3", p3, "0"});
  startHost();
  ASSERT_NE(next("rec[]"), "") << all();
  subscribe(items);
  auto allStream = [&](size_t from, int n) {
    return waitFor(
        [&] {
          for (const std::string& item : items)
            if (records(from, item) < n) return false;
          return true;
        },
        3 * kSettleMs + qmx::test::kChildReadyMs);
  };
  ASSERT_TRUE(allStream(0, 2)) << all();
  for (int outage = 0; outage < 4; ++outage) {
    // Stalled (its connections held, silent) and killed in turn.
    const bool stall = outage % 2 == 0;
    SCOPED_TRACE(std::string(stall ? "stalled" : "killed") + ", outage " +
                 std::to_string(outage + 1));
    const size_t lost = lines_.size();
    daemon_->signal(stall ? SIGSTOP : SIGKILL);
    ASSERT_GE(find(
                  lost, [](const std::string& l) { return l.rfind("dis[]", 0) == 0; },
                  kPeriodMs + qmx::test::kChildReadyMs),
              0)
        << all();
    if (stall) {
      daemon_->signal(SIGCONT);
    } else {
      ASSERT_GE(daemon_->wait(qmx::test::kChildReadyMs), 0);
      startDaemon();
    }
    const size_t back = lines_.size();
    ASSERT_GE(find(
                  back, [](const std::string& l) { return l.rfind("rec[]", 0) == 0; },
                  30000 + qmx::test::kChildReadyMs),
              0)
        << all();
    ASSERT_TRUE(allStream(back, 3)) << "an item silent after the daemon's return\n" << all();
    // P3 heard again (its records, or its service list asked for by the
    // watch), with records flowing meanwhile.
    readFor(2000);
  }
  expectOnePublisherPerOutage(0, items);
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
