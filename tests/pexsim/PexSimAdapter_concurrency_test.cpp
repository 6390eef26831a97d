// The adapter against the project's simulated distribution server, run in
// process on a thread of its own: its Tline records, its closed items, its
// insert answers and a dropped session.

#include <map>
#include <memory>

#include "adapters/pexed/pexed_test_util.h"
#include "pexsim/PexSimServer.h"

namespace pexedtest {
namespace {

class PexSimFixture : public AdapterFixture {
 protected:
  void startSim() {
    qmx::pexsim::PexSimOptions o;
    o.port = 0;
    o.bePort = -1;
    o.rate = 0;
    o.fieldFile = std::string(QMX_SOURCE_DIR) + "/etc/appendix_a";
    o.enumFile = std::string(QMX_SOURCE_DIR) + "/etc/enumtype.def";
    sim_ = std::make_unique<qmx::pexsim::PexSimServer>(o);
    std::string error;
    ASSERT_EQ(sim_->start(&error), 0) << error;
    sim_->runThread();
    ASSERT_NO_FATAL_FAILURE(connectTo(sim_->port()));
  }
  void stopServer() override {
    if (sim_ != nullptr) sim_->stop();
    sim_.reset();
  }
  std::unique_ptr<qmx::pexsim::PexSimServer> sim_;
};

TEST_F(PexSimFixture, RecordsStatusesAndInsertsOfTheSimulatedServer) {
  ASSERT_NO_FATAL_FAILURE(startSim());
  subscribe("IDN", "IBM.N");
  subscribe("IDN", "NOPE.X");
  ASSERT_TRUE(PexedTestPeer::waitFor(
      [&] { return !client_.itemsOf("IBM.N").empty() && !client_.itemsOf("NOPE.X").empty(); },
      5000))
      << dump();
  auto ibm = client_.itemsOf("IBM.N");
  EXPECT_EQ(ibm[0].type, sl::MarketDataItemEvent::Image);
  EXPECT_EQ(ibm[0].state, 1);
  EXPECT_EQ(ibm[0].data.front(), '\x1c');
  // The image's product permission (field 1) travels with it.
  EXPECT_EQ(ibm[0].perms, "IDN|62;");
  auto nope = client_.itemsOf("NOPE.X");
  EXPECT_EQ(nope[0].type, sl::MarketDataItemEvent::Status);
  EXPECT_EQ(nope[0].state, 3);
  EXPECT_EQ(nope[0].text, "Item not found");

  sim_->publishNow();
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return client_.itemsOf("IBM.N").size() >= 2; }, 5000));
  EXPECT_EQ(client_.itemsOf("IBM.N")[1].type, 3);

  contribute("IDN", "IBM.N",
             "\x1c"
             "316\x1e"
             "22\x1f"
             "1.5\x1c",
             41);
  contribute("IDN", "NAKED", "x", 42);
  ASSERT_TRUE(PexedTestPeer::waitFor([&] { return contReplies().size() >= 2; }, 5000));
  std::map<int32_t, ContReply> by;
  for (auto& r : contReplies()) by[r.id] = r;
  EXPECT_EQ(by[41].state, 1);
  EXPECT_EQ(by[42].state, 2);
  EXPECT_EQ(by[42].code, 6);

  // A dropped session: down, recovered, and the item asked for again.
  sim_->dropSessions();
  ASSERT_TRUE(waitAdvancing(
      [&] { return client_.hasStatus(1, "Connection is recovered from disconnect"); }, 10000))
      << dump();
  ASSERT_TRUE(waitAdvancing(
      [&] {
        int images = 0;
        for (auto& e : client_.itemsOf("IBM.N")) images += e.data.size() > 0 && e.type <= 2;
        return images >= 2;
      },
      10000))
      << dump();
}

}  // namespace
}  // namespace pexedtest
