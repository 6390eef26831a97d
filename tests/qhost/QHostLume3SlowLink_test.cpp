// A LUME3 connection over a slow link, from q: the qhost program loads the
// front library as q does and reaches the bus daemon through a relay that
// delays every chunk each way, while the publishers sit on the daemon
// directly. The service list the connection asks for is asked again every
// connectRetryInterval/2 until an answer comes; over a link whose round
// trip is longer than that, each answer comes after the next ask went out,
// and it is still the bus's answer: q's items are served.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QHostLume3Publishers.h"
#include "support/DelayingRelay.h"

namespace {

using qmx::test::DelayingRelay;
using qmx::test::PublisherSetup;
using qmx::test::writeSampleConfig;

class QHostLume3SlowLink : public qmx::test::QHostLume3Publishers {
 protected:
  // The daemon and a publisher of A.L and B.L; q's connection to the daemon
  // through a relay of `delayMs` each way, asking for the service list
  // every `retryMs`/2.
  void overSlowLink(int delayMs, int retryMs) {
    startDaemon();
    relay_ = std::make_unique<DelayingRelay>(port_, delayMs);
    ASSERT_GT(relay_->port(), 0);
    writeSampleConfig(
        dir_, "lume3.cfg",
        {{"daemon = \"[^\"]*\"", "daemon = \"tcp:" + std::to_string(relay_->port()) + "\""},
         {"connectRetryInterval = [0-9]+", "connectRetryInterval = " + std::to_string(retryMs)},
         {"fullRecovery = true",
          "fullRecovery = true\nConnections\\Lume3Connection\\DQA_HeartbeatInterval = 1000"}});
    startPublisher(&a_, PublisherSetup{"1001", "2", {"A.L", "B.L"}});
  }

  std::unique_ptr<DelayingRelay> relay_;
};

TEST_F(QHostLume3SlowLink, ARoundTripLongerThanTheListsRetryStillServesTheItems) {
  // A round trip of 0.6 s; the list is asked for again every 0.3 s, and
  // each ask waits 1.2 s for its answers.
  overSlowLink(300, 600);
  startHost();
  ASSERT_NE(next("rec[]", 15000), "") << all();
  subscribe({"A.L", "B.L"});
  // Each item's image and updates: a few round trips, far within the
  // items' time-out (waitTimeout, 45 s in the sample).
  EXPECT_TRUE(recordsCome(0, "A.L", 2, 15000)) << all();
  EXPECT_TRUE(recordsCome(0, "B.L", 2, 15000)) << all();
  EXPECT_EQ(told(0, "A.L", 3) + told(0, "A.L", 4), 0) << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
