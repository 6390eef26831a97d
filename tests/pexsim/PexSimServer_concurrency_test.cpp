// The simulated server on a thread of its own, as a client's tests and the
// benchmark run it, with the project's sink dispatched on the test's thread:
// the two share only the library's process lock. Updates stream at the
// configured rate, and commands given from the test's thread (an item
// status, drop, down, up) are carried out by the serving thread, and the
// status it gives counts every image a client has.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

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

// True once the bytes waiting on `fd` hold `what`, read without taking them.
bool arrived(int fd, const std::string& what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string seen(1 << 16, '\0');
  while (std::chrono::steady_clock::now() < end) {
    const ssize_t n = recv(fd, &seen[0], seen.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && seen.substr(0, static_cast<size_t>(n)).find(what) != std::string::npos)
      return true;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1);
  }
  return false;
}

// What the server says of itself agrees with what its clients have been
// sent: once an item's image has reached the sink, the server counts the
// item open and imaged, as a test that waits for the image and then asks
// for the status expects. Both threads share one processor here, so the
// image often wakes this thread while the serving one is still in the pass
// that sent it.
TEST_F(PexSimTest, AStatusAskedOnceAnImageHasArrivedCountsTheItem) {
  Watchdog dog(std::chrono::seconds(60), "status after image");
  constexpr int kItems = 100;
  // This thread, and the serving one started from it, on one processor;
  // the processors it had are given back at the end.
  struct OneProcessor {
    cpu_set_t before;
    bool set = false;
    OneProcessor() {
      if (sched_getaffinity(0, sizeof before, &before) != 0) return;
      int cpu = 0;
      while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &before)) ++cpu;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      set = cpu < CPU_SETSIZE && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor() {
      if (set) sched_setaffinity(0, sizeof before, &before);
    }
  } pinned;
  ASSERT_TRUE(pinned.set);
  auto o = pexsimtest::testOptions();
  o.services = {qmx::pexsim::PexSimService{"IDN", {"*"}}};
  startSim(o);
  turnInPump_ = false;
  sim_->runThread();
  mountSink();
  int fd = -1;
  ASSERT_EQ(api_.pexGetProperty(sink_, PEX_OPT_CHANNEL_FD, &fd), 0);
  int lagging = 0;
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(open(("X." + std::to_string(i)).c_str(), i + 1), 0);
    // The image's bytes are here (its record names the item); the status
    // is read before this thread runs anything of the library.
    ASSERT_TRUE(arrived(fd, "\x1dX." + std::to_string(i) + "\x1e")) << i;
    const qmx::pexsim::PexSimStats s = sim_->stats();
    lagging += s.images != static_cast<uint64_t>(i + 1) || s.openItems != i + 1;
    ASSERT_TRUE(pump([&] { return count(PEX_ET_ITEM_IMAGE) == i + 1; }));
  }
  EXPECT_EQ(lagging, 0) << "statuses that missed an image the sink had, of " << kItems;
}

}  // namespace
