// The publishing driver's own settings and its one-instance rule.
#include "adapters/pexedmp/PEXED_MP_MarketDataPubDrvr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/Context/Context.h"
#include "config/ConfigNode.h"
#include "connections/conn_test_util.h"
#include "pexedmp_unit_util.h"

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;

namespace {

// Each row builds a driver from its own configuration and reads the interval back: -5 comes out as
// 0, 10001 as 10000, and a missing key as 2000.
TEST(PubDrvrSettings, ServiceTableDownloadIntervalIsKeptWithinItsRange) {
  struct Row {
    int line;
    const char* value;  // null: no key
    int32_t want;
  };
  const Row rows[] = {
      {__LINE__, "2500", 2500},   {__LINE__, "0", 0},         {__LINE__, "-5", 0},
      {__LINE__, "10000", 10000}, {__LINE__, "10001", 10000}, {__LINE__, nullptr, 2000},
  };
  mptest::RecordingLogger logger;
  mptest::ClosureClient client;
  // The manager takes the client by reference and the client points back to the manager, so the
  // client is made first and linked afterwards.
  sl::PEXED_MP_AdapterClosureMgr mgr(nullptr, logger, client);
  client.mgr = &mgr;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // This key gives the adapter's section an entry even in the row that leaves the interval out.
    std::string cfg = "Adapters\\PEXED_MP_Adapter\\requestQueueBatchSize = 10\n";
    if (r.value != nullptr)
      cfg += std::string("Adapters\\PEXED_MP_Adapter\\VOSKServiceTableDownloadInterval = ") +
             r.value + "\n";
    qmx::test::ConnWorld world(cfg);
    QMX_String path(QMX_String(qmx::common::Context::getDefaultNamespace()),
                    "\\Adapters\\PEXED_MP_Adapter");
    const qmx::config::ConfigTree* tree =
        world.database()->getConfigTree()->getChildAsTree(path, nullptr);
    ASSERT_NE(tree, nullptr);
    // Leaving the loop body destroys this driver before the next row makes another, as only one
    // may exist at a time, and before the world that holds its tree.
    sl::PEXED_MP_MarketDataPubDrvr drvr(tree, logger, mgr);
    EXPECT_TRUE(drvr.init());
    EXPECT_EQ(drvr.getServiceTableDownloadInterval(), r.want);
    EXPECT_FALSE(drvr.hasAuthorizationAgent());  // made only when a client needs one
  }
  // No tree at all gives the same default as a missing key.
  sl::PEXED_MP_MarketDataPubDrvr plain(nullptr, logger, mgr);
  EXPECT_TRUE(plain.init());
  EXPECT_EQ(plain.getServiceTableDownloadInterval(), 2000);
  EXPECT_EQ(sl::PEXED_MP_MarketDataPubDrvr::instance(), &plain);
  // The death test runs the second construction in a child process, so the abort does not end this
  // one.
  EXPECT_DEATH({ sl::PEXED_MP_MarketDataPubDrvr second(nullptr, logger, mgr); },
               "QMX_VERIFY\\( !_pInstance \\) failed");
}

}  // namespace
