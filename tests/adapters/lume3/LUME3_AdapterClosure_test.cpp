/*
 * Checks how the closure manager hands out, parks, reuses and frees closures, with time moved by
 * hand through the test world's clock. The fixture supplies that world and a component logger, and
 * each test builds its own manager on top. Client takes the manager's destroy calls and normally
 * answers by disposing the closure, while Driver records the walks made on connection events. Most
 * checks compare closure addresses and the active, recycled and recovery counts.
 */
#include "adapters/lume3/LUME3_AdapterClosure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../connections/conn_test_util.h"
#include "config/ConfigDatabase.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {
namespace {

// Connections are only compared by address here.
Connection* fakeConnection(int n) {
  // Static, so the same n gives the same address on every call. The four bytes allow n from 0 to
  // 3, and nothing may be read through the result.
  static char storage[4];
  return reinterpret_cast<Connection*>(&storage[n]);
}

// Ends closures as a driver would (disposes them), except the ones it keeps.
struct Client : LUME3_AdapterClosureMgrClient {
  // Set after construction, because the manager's constructor already needs the client's address.
  // It must be set before any closure is destroyed.
  LUME3_AdapterClosureMgr* mgr = nullptr;
  std::vector<LUME3_AdapterClosure*> destroyed;
  LUME3_AdapterClosure* keep = nullptr;
  void processClosureDestroy(LUME3_AdapterClosure* c) override {
    destroyed.push_back(c);
    // Calls back into the manager while the manager is still ending closures, so its walk has to
    // bear a closure leaving the active ones midway.
    if (c != keep) mgr->disposeClosure(c);
  }
};

// Counts visits and lowers the recovery count for parked closures.
struct Driver : LUME3_AdapterDrvr {
  using LUME3_AdapterDrvr::LUME3_AdapterDrvr;
  std::vector<LUME3_AdapterClosure*> up, down;
  bool processClosureConnectionUp(LUME3_AdapterClosure* c) override {
    up.push_back(c);
    // The flag is cleared together with the count, so a second visit to the same closure cannot
    // lower the count twice.
    if (c->pendingRecovery) {
      c->pendingRecovery = false;
      closureMgr().addRecovery(-1);
    }
    return true;
  }
  bool processClosureConnectionDown(LUME3_AdapterClosure* c) override {
    down.push_back(c);
    return true;
  }
};

class ClosureMgrTest : public ::testing::Test {
 protected:
  explicit ClosureMgrTest(const std::string& config = "") : world_(config) {
    app_ = logger::ApplicationLogger::acquire("QMX");
    log_ = app_->createComponentLogger("LUME3_Adapter");
  }
  // The component logger goes before the application logger that created it. The world, being a
  // member, outlives both.
  ~ClosureMgrTest() override {
    log_->destroy();
    app_->release();
  }
  const config::ConfigTree* adapterTree() {
    return world_.database()->getConfigTree()->getChildAsTree(
        common::QMX_String("\\Default\\Adapters\\LUME3_Adapter"), nullptr);
  }
  test::ConnWorld world_;
  logger::ApplicationLogger* app_;
  logger::ComponentLogger* log_;
};

// Walks one closure through allocate, dispose and reuse under the default life of 60000 ms.
TEST_F(ClosureMgrTest, DisposedClosureIsReusedOnlyAfterItsTimeOfLife) {
  Client client;
  LUME3_AdapterClosureMgr mgr(nullptr, *log_, &client);
  client.mgr = &mgr;
  ASSERT_TRUE(mgr.readConfiguration());
  LUME3_AdapterClosure* a = mgr.allocateClosure();
  a->closureType = LUME3_AdapterClosure::MarketDataItemSubClosure;
  a->itemName = "ABC.L";
  a->imageState = 2;
  EXPECT_TRUE(mgr.isActiveClosure(a));
  mgr.disposeClosure(a);
  // A late callback naming it finds it inactive, its fields renewed.
  EXPECT_FALSE(mgr.isActiveClosure(a));
  EXPECT_EQ(a->closureType, 0);
  EXPECT_EQ(a->imageState, 0);
  EXPECT_STREQ(a->itemName.c_str(), "ABC.L");  // texts are kept

  world_.clock().advanceMs(59999);
  // At 59999 ms the disposed closure is one millisecond too young, so a different object must come
  // back. The next millisecond makes it due.
  LUME3_AdapterClosure* b = mgr.allocateClosure();
  EXPECT_NE(b, a);
  world_.clock().advanceMs(1);
  LUME3_AdapterClosure* c = mgr.allocateClosure();
  EXPECT_EQ(c, a);
  EXPECT_TRUE(mgr.isActiveClosure(c));
  // The two are b and the reused a, which has left the recycled ones.
  EXPECT_EQ(mgr.activeCount(), 2);
  EXPECT_EQ(mgr.recycledCount(), 0);
}

// With the default factor of 50, the sweep runs on the 50th iteration, not the 49th. Closure a is
// disposed at 0 and b at 30000, so at 60000 their ages are 60000 and 30000 and only a is freed.
TEST_F(ClosureMgrTest, SweepFreesDueClosuresEveryFactorIterations) {
  LUME3_AdapterClosureMgr mgr(nullptr, *log_, nullptr);
  mgr.readConfiguration();
  LUME3_AdapterClosure* a = mgr.allocateClosure();
  LUME3_AdapterClosure* b = mgr.allocateClosure();
  mgr.disposeClosure(a);
  world_.clock().advanceMs(30000);
  mgr.disposeClosure(b);
  world_.clock().advanceMs(30000);  // a is due, b not yet
  for (int i = 0; i < 49; ++i) mgr.mainLoopIteration();
  EXPECT_EQ(mgr.recycledCount(), 2);
  mgr.mainLoopIteration();
  EXPECT_EQ(mgr.recycledCount(), 1);
  world_.clock().advanceMs(30000);
  // b comes due at 90000, but a full 50 iterations are run again because the previous sweep used
  // up the count.
  for (int i = 0; i < 50; ++i) mgr.mainLoopIteration();
  EXPECT_EQ(mgr.recycledCount(), 0);
  EXPECT_FALSE(mgr.active());
}

struct ConfigCase {
  const char* config;
  int32_t factor, lifeMs;
};

// A factor of 0 or -3 gives the default 50, whereas a life of 5000 is raised to the minimum of
// 10000.
TEST(ClosureMgrConfigTest, KeysAreClamped) {
  const ConfigCase cases[] = {
      {"", 50, 60000},
      {"closureRecycleTimerFactor = 0\nclosureTimeOfLife = 5000\n", 50, 10000},
      {"closureRecycleTimerFactor = 7\nclosureTimeOfLife = 20000\n", 7, 20000},
      {"closureRecycleTimerFactor = -3\nclosureTimeOfLife = 10000\n", 50, 10000},
  };
  for (const auto& c : cases) {
    // This key is written in every case so that the adapter's subtree exists even when the case
    // adds no keys.
    std::string text = "Adapters\\LUME3_Adapter\\requestQueueReadThreshold = 1\n";
    // Puts the adapter's path before each key. Every line of a case must end in a newline, or
    // strchr returns null and the walk fails.
    for (const char* k = c.config; *k != '\0';) {
      const char* end = std::strchr(k, '\n');
      text += "Adapters\\LUME3_Adapter\\" + std::string(k, end + 1);
      k = end + 1;
    }
    test::ConnWorld world(text);
    logger::ApplicationLogger* app = logger::ApplicationLogger::acquire("QMX");
    logger::ComponentLogger* log = app->createComponentLogger("LUME3_Adapter");
    const config::ConfigTree* tree = world.database()->getConfigTree()->getChildAsTree(
        common::QMX_String("\\Default\\Adapters\\LUME3_Adapter"), nullptr);
    ASSERT_NE(tree, nullptr);
    {
      // The inner scope ends the manager before the logger it was given is destroyed.
      LUME3_AdapterClosureMgr mgr(tree, *log, nullptr);
      EXPECT_TRUE(mgr.readConfiguration());
      EXPECT_EQ(mgr.recycleTimerFactor(), c.factor) << c.config;
      EXPECT_EQ(mgr.timeOfLifeMs(), c.lifeMs) << c.config;
      common::QMX_String out;
      mgr.outputConfiguration(out);
      EXPECT_NE(std::string(out.c_str()).find("closureTimeOfLife = "), std::string::npos);
    }
    log->destroy();
    app->release();
  }
}

TEST_F(ClosureMgrTest, CleanupEndsEvenWhenTheClientKeepsAClosure) {
  Client client;
  LUME3_AdapterClosureMgr mgr(nullptr, *log_, &client);
  client.mgr = &mgr;
  mgr.readConfiguration();
  LUME3_AdapterClosure* parked = mgr.allocateClosure();
  mgr.allocateClosure();
  // Already recycled when cleanup starts, so it is freed without a call to the client. That is why
  // only two of the three closures are reported.
  mgr.disposeClosure(mgr.allocateClosure());
  client.keep = parked;  // a subscription waiting for its connection
  mgr.cleanup();
  EXPECT_EQ(client.destroyed.size(), 2u);
  EXPECT_EQ(mgr.activeCount(), 0);
  EXPECT_EQ(mgr.recycledCount(), 0);
  EXPECT_FALSE(mgr.active());
}

TEST_F(ClosureMgrTest, ConnectionEventsVisitOnlyThatConnection) {
  Client client;
  LUME3_AdapterClosureMgr mgr(nullptr, *log_, &client);
  client.mgr = &mgr;
  mgr.readConfiguration();
  Driver driver(nullptr, *log_, mgr);
  LUME3_AdapterClosure* c[4];
  for (int i = 0; i < 4; ++i) {
    c[i] = mgr.allocateClosure();
    // Closures 0 and 2 get the first connection, 1 and 3 the second.
    c[i]->connection = fakeConnection(i % 2);
  }
  // Up without parked closures looks at nothing.
  mgr.processConnectionUp(&driver, fakeConnection(0));
  EXPECT_TRUE(driver.up.empty());

  mgr.processConnectionDown(&driver, fakeConnection(0));
  EXPECT_EQ(driver.down, (std::vector<LUME3_AdapterClosure*>{c[0], c[2]}));

  // One parked closure: the walk stops once it is recovered.
  c[0]->pendingRecovery = true;
  // The flag and the count are raised together here. The count alone decides whether a connection
  // coming up starts a walk.
  mgr.addRecovery(1);
  mgr.processConnectionUp(&driver, fakeConnection(0));
  // c[2] is on the same connection but is not visited, since the visit to c[0] brought the count
  // to 0.
  EXPECT_EQ(driver.up, (std::vector<LUME3_AdapterClosure*>{c[0]}));
  EXPECT_EQ(mgr.recoveryCount(), 0);

  // A connection that goes away takes its closures out of use.
  mgr.disposeClosure(fakeConnection(1));
  EXPECT_FALSE(mgr.isActiveClosure(c[1]));
  EXPECT_FALSE(mgr.isActiveClosure(c[3]));
  EXPECT_TRUE(mgr.isActiveClosure(c[2]));
  mgr.disposeClosure(fakeConnection(3));  // none: nothing changes
  EXPECT_EQ(mgr.activeCount(), 2);

  // Close-all ends only the handler's closures.
  auto* handler = reinterpret_cast<common::EventSourceHandler*>(&driver);
  c[2]->eventSourceHandler = handler;
  mgr.destroyClosures(handler);
  // c[1] and c[3] are absent, which shows that disposing by connection does not go through the
  // client.
  EXPECT_EQ(client.destroyed, (std::vector<LUME3_AdapterClosure*>{c[2]}));
  EXPECT_EQ(mgr.activeCount(), 1);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
