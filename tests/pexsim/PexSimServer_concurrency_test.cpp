// The simulated server on a thread of its own, as a client's tests and the
// benchmark run it, with the project's sink dispatched on the test's thread:
// the two share only the library's process lock. Updates stream at the
// configured rate, and commands given from the test's thread (an item
// status, drop, down, up) are carried out by the serving thread.
#include <gtest/gtest.h>

#include <string>

#include "PexSimFixture.h"
#include "support/Watchdog.h"

namespace {

using pexsimtest::PexSimTest;
using qmx::test::Watchdog;

TEST_F(PexSimTest, ServingThreadStreamsAndObeysCommandsFromAnotherThread) {
  Watchdog dog(std::chrono::seconds(60), "serving thread");
  auto o = pexsimtest::testOptions();
  o.rate = 200;
  o.bePort = 0;
  startSim(o);
  turnInPump_ = false;
  sim_->runThread();
  mountSink();
  ASSERT_EQ(open("IBM.N", 1), 0) << pexGetErrorText(sink_);
  ASSERT_EQ(open("VOD.L", 2), 0) << pexGetErrorText(sink_);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) >= 10; }));
  EXPECT_EQ(count(PEX_ET_ITEM_IMAGE), 2);
  // Every update belongs to one of the two open items, and each came after
  // its own image.
  bool imaged[3] = {false, false, false};
  for (const auto& e : events_) {
    if (e.type == PEX_ET_ITEM_IMAGE) imaged[e.tag] = true;
    if (e.type == PEX_ET_ITEM_UPDATE) {
      ASSERT_TRUE(e.tag == 1 || e.tag == 2) << e.tag;
      EXPECT_TRUE(imaged[e.tag]) << "update before the image of " << e.tag;
    }
  }

  // A status asked for from this thread goes out from the serving one.
  events_.clear();
  sim_->sendItemStatus("IDN", "VOD.L", qmx::pexsim::PexSimItemState::kStale, "feed slow");
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_STATUS_STALE) == 1; }));
  EXPECT_EQ(find(PEX_ET_ITEM_STATUS_STALE)->tag, 2);

  events_.clear();
  sim_->dropSessions();
  ASSERT_TRUE(pump([&] { return count(PEX_ET_SESSION_DISCONNECTED) == 1; }));
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 2; }));
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_UPDATE) >= 2; }));

  events_.clear();
  sim_->setDown(true);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_SESSION_DISCONNECTED) == 1; }));
  ASSERT_TRUE(pump([&] { return !sim_->stats().listening; }));
  sim_->setDown(false);
  ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == 2; }, 20000));
  EXPECT_TRUE(sim_->stats().listening);
  sim_->stop();
  EXPECT_EQ(sim_->stats().sessions, 0);
  EXPECT_FALSE(sim_->stats().listening);
}

}  // namespace
