// The adapter under a stream faster than its session consumes: the item
// events out at once stop near "maxOutstanding", the simulated server (run
// in process at full speed) holds back, and once the session dispatches the
// stream flows again with nothing lost.

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "adapters/pexed/PEXED_Adapter.h"
#include "adapters/pexed/pexed_test_util.h"
#include "logger/LogSeverity.h"
#include "pexsim/PexSimServer.h"

namespace pexedtest {
namespace {

using sl::PEXED_AdapterImpl;

constexpr uint32_t kReadingPaused = 0x11C8;
constexpr uint32_t kReadingResumed = 0x11C9;
constexpr uint32_t kWrongPoolSetting = 0x11CA;

std::string poolKey(const std::string& key, const std::string& value) {
  return "Control\\MessagePools\\MarketDataItemEventPool\\" + key + " = " + value + "\n";
}

long total(const std::map<std::string, long>& counts) {
  long n = 0;
  for (const auto& c : counts) n += c.second;
  return n;
}

class BackPressureTest : public AdapterFixture {
 protected:
  void startSim(const std::string& extra) {
    qmx::pexsim::PexSimOptions o;
    o.port = 0;
    o.bePort = -1;
    o.rate = 0;  // no rounds until full speed is switched on
    o.services = {qmx::pexsim::PexSimService{"IDN", {"*"}}};
    o.fieldFile = qmx::test::sourceRoot() + "/etc/appendix_a";
    o.enumFile = qmx::test::sourceRoot() + "/etc/enumtype.def";
    sim_ = std::make_unique<qmx::pexsim::PexSimServer>(o);
    std::string error;
    ASSERT_EQ(sim_->start(&error), 0) << error;
    sim_->runThread();
    ASSERT_NO_FATAL_FAILURE(connectTo(sim_->port(), extra));
  }
  void stopServer() override {
    if (sim_ != nullptr) sim_->stop();
    sim_.reset();
  }
  // Log lines of the adapter with `id`, taken from the world's log so far.
  int logged(uint32_t id, int32_t severity) {
    for (auto& l : world_->takeLog()) log_.push_back(l);
    int n = 0;
    for (auto& l : log_) n += l.id == id && l.severity == severity;
    return n;
  }
  // Waits until `value` has stayed the same for `quietMs`.
  bool waitSteady(const std::function<uint64_t()>& value, int quietMs, int ms) {
    uint64_t last = value();
    auto since = std::chrono::steady_clock::now();
    return PexedTestPeer::waitFor(
        [&] {
          uint64_t now = value();
          auto t = std::chrono::steady_clock::now();
          if (now != last) {
            last = now;
            since = t;
            return false;
          }
          return t - since >= std::chrono::milliseconds(quietMs);
        },
        ms);
  }

  // Waits until the server has posted its last update (a round it was in
  // the middle of when full speed went off included) and the session has
  // taken what arrived: both counts stay still. The session's count is
  // first waited for until it reaches the server's: a loaded machine (under
  // ThreadSanitizer) can leave the reading thread unscheduled for longer
  // than a quiet spell, where a lost update keeps it short for good.
  bool waitStopped() {
    if (!waitSteady([&] { return sim_->stats().updates; }, 1000, 20000)) return false;
    const long sent = static_cast<long>(sim_->stats().updates);
    PexedTestPeer::waitFor([&] { return total(client_.releasedUpdates()) >= sent; }, 30000);
    return waitSteady(
        [&] {
          return (sim_->stats().updates << 32) +
                 static_cast<uint64_t>(total(client_.releasedUpdates()));
        },
        300, 10000);
  }

  std::unique_ptr<qmx::pexsim::PexSimServer> sim_;
  std::vector<qmx::test::LogLine> log_;
};

TEST_F(BackPressureTest, ReadingStopsAtTheBoundAndResumesWithNothingLost) {
  constexpr long kMax = 50;
  constexpr int kItems = 8;
  ASSERT_NO_FATAL_FAILURE(startSim(poolKey("maxOutstanding", std::to_string(kMax))));
  for (int i = 0; i < kItems; ++i) subscribe("IDN", "BP" + std::to_string(i) + ".N");
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] {
        for (int i = 0; i < kItems; ++i)
          if (client_.itemsOf("BP" + std::to_string(i) + ".N").empty()) return false;
        return true;
      },
      5000))
      << dump();

  // The session holds every event it is given: the stream outruns it.
  sim_->setFullSpeed(true);
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return logged(kReadingPaused, qmx::common::SeverityWarning) == 1; }, 5000))
      << "outstanding " << PEXED_AdapterImpl::outstandingItemEvents();
  // The server holds back once the socket buffers are full, and the events
  // out stay near the bound instead of following the stream.
  ASSERT_TRUE(waitSteady([&] { return sim_->stats().updates; }, 300, 10000))
      << "the server kept sending: " << sim_->stats().updates;
  const long held = PEXED_AdapterImpl::outstandingItemEvents();
  EXPECT_GE(held, kMax);
  // One pass reads at most what the library buffers hold: hundreds here,
  // where the stream unbounded reaches a hundred thousand.
  EXPECT_LT(held, 40 * kMax) << "one pass read far more than the bound";
  EXPECT_EQ(static_cast<long>(client_.items().size()), held);
  EXPECT_EQ(logged(kReadingPaused, qmx::common::SeverityWarning), 1);
  EXPECT_EQ(logged(kReadingResumed, qmx::common::SeverityInformation), 0);
  const uint64_t sentWhileHeld = sim_->stats().updates;

  // The session dispatches: reading resumes and the stream flows again.
  client_.releaseItemEvents();
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return logged(kReadingResumed, qmx::common::SeverityInformation) >= 1; }, 5000));
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return sim_->stats().updates > sentWhileHeld + 10 * kMax; }, 5000))
      << "the stream did not resume: " << sim_->stats().updates;

  // Once the server stops, every update it sent reached the session, and
  // every item kept streaming.
  sim_->setFullSpeed(false);
  ASSERT_TRUE(waitStopped());
  const auto sent = static_cast<long>(sim_->stats().updates);
  auto updates = client_.releasedUpdates();
  EXPECT_EQ(total(updates), sent);
  ASSERT_EQ(updates.size(), static_cast<size_t>(kItems));
  for (auto& u : updates) EXPECT_GT(u.second, kMax) << u.first;
  auto images = client_.releasedImages();
  EXPECT_EQ(total(images), kItems);
  EXPECT_LT(PEXED_AdapterImpl::outstandingItemEvents(), kMax);
}

// The value of field `fid` in a Tline record (fields "<RS>fid<US>value"),
// or -1.
long long fieldValue(const std::string& record, int fid) {
  const std::string tag = "\x1e" + std::to_string(fid) + "\x1f";
  const size_t at = record.find(tag);
  if (at == std::string::npos) return -1;
  return std::atoll(record.c_str() + at + tag.size());
}

// With a small byte bound and no count bound the bytes the waiting events
// hold decide: reading stops at the bound, resumes below it, and each item's
// updates arrive once each and in the order sent (an integer field of the
// simulated server grows with every round it sends).
TEST_F(BackPressureTest, AByteBoundPausesAndResumesWithEveryUpdateOnceAndInOrder) {
  constexpr long kBytes = 64 * 1024;
  constexpr int kItems = 8;
  ASSERT_NO_FATAL_FAILURE(startSim(poolKey("maxOutstanding", "0") +
                                   poolKey("maxOutstandingBytes", std::to_string(kBytes))));
  int fid = -1;
  for (const auto& f : sim_->catalog().fields())
    if (f.kind == 1 && f.fid != 1) fid = f.fid;
  ASSERT_GT(fid, 0) << "the dictionary has no integer field";
  for (int i = 0; i < kItems; ++i) subscribe("IDN", "BB" + std::to_string(i) + ".N");
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] {
        for (int i = 0; i < kItems; ++i)
          if (client_.itemsOf("BB" + std::to_string(i) + ".N").empty()) return false;
        return true;
      },
      5000))
      << dump();

  sim_->setFullSpeed(true);
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return logged(kReadingPaused, qmx::common::SeverityWarning) == 1; }, 5000))
      << "bytes out " << PEXED_AdapterImpl::outstandingItemEventBytes();
  ASSERT_TRUE(waitSteady([&] { return sim_->stats().updates; }, 300, 10000))
      << "the server kept sending: " << sim_->stats().updates;
  const long heldBytes = PEXED_AdapterImpl::outstandingItemEventBytes();
  EXPECT_GE(heldBytes, kBytes);
  EXPECT_LT(heldBytes, 40 * kBytes) << "one pass read far more than the bound";
  const uint64_t sentWhileHeld = sim_->stats().updates;

  client_.keepReleasedData();
  client_.releaseItemEvents();
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return logged(kReadingResumed, qmx::common::SeverityInformation) >= 1; }, 5000));
  ASSERT_TRUE(
      PexedTestPeer::waitFor([&] { return sim_->stats().updates > sentWhileHeld + 2000; }, 5000))
      << "the stream did not resume: " << sim_->stats().updates;
  sim_->setFullSpeed(false);
  ASSERT_TRUE(waitStopped());
  const auto sent = static_cast<long>(sim_->stats().updates);
  EXPECT_EQ(total(client_.releasedUpdates()), sent);

  // Every update was kept: each carries a later round than the one before.
  auto data = client_.releasedUpdateData();
  ASSERT_EQ(data.size(), static_cast<size_t>(kItems));
  for (const auto& item : data) {
    long long last = -1;
    for (const std::string& record : item.second) {
      const long long v = fieldValue(record, fid);
      ASSERT_GT(v, last) << item.first << ": an update repeated or out of order";
      last = v;
    }
  }
  EXPECT_LT(PEXED_AdapterImpl::outstandingItemEventBytes(), kBytes);
}

// A negative or non-numeric bound is refused with a warning; 0 (no bound)
// is a setting like any other.
struct SettingCase {
  std::string extra;
  int warnings;
};

class WrongSettingTest : public BackPressureTest,
                         public ::testing::WithParamInterface<SettingCase> {};

TEST_P(WrongSettingTest, WarnsOnlyForAValueThatIsNotACount) {
  ASSERT_NO_FATAL_FAILURE(startSim(GetParam().extra));
  EXPECT_EQ(logged(kWrongPoolSetting, qmx::common::SeverityWarning), GetParam().warnings);
}

INSTANTIATE_TEST_SUITE_P(Settings, WrongSettingTest,
                         ::testing::Values(SettingCase{poolKey("maxOutstanding", "-3"), 1},
                                           SettingCase{poolKey("maxOutstanding", "\"lots\""), 1},
                                           SettingCase{poolKey("MaxOutstanding", "0"), 0},
                                           SettingCase{poolKey("maxOutstandingBytes", "-1"), 1},
                                           SettingCase{poolKey("maxOutstandingBytes", "0"), 0},
                                           SettingCase{"", 0}));

}  // namespace
}  // namespace pexedtest
