// Databases acquired, merged into and released from several threads at once.
// Readers are left out on purpose: the tree is read without locks, so merges
// are finished before anyone reads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/Impl/ConfigDatabaseImpl.h"
#include "config_test_util.h"
#include "support/Watchdog.h"

namespace qmx {
namespace config {
namespace {

TEST(ConfigDatabaseConcurrencyTest, AcquireMergeReleaseFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  ConfigDatabase* keeper = ConfigDatabase::acquire("SharedConcurrent");
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string ns = "NS" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        auto staging = testutil::newStaging();
        staging->setLong(("r" + std::to_string(round) + "\\v").c_str(), round);
        staging->setSoftlink(("r" + std::to_string(round) + "\\link").c_str(), "v", "");
        ConfigDatabase* db = ConfigDatabase::acquire("SharedConcurrent");
        // The link targets a leaf, so this merge fails and is undone.
        bool merged = db->merge(*staging, ns.c_str());
        if (merged) ++failures;
        auto plain = testutil::newStaging();
        plain->setLong(("r" + std::to_string(round) + "\\w").c_str(), round);
        if (!db->merge(*plain, ns.c_str())) ++failures;
        ConfigDatabase* own = ConfigDatabase::acquire(("Own" + std::to_string(t)).c_str());
        own->release();
        db->release();
      }
      ++done;
    });
  }
  EXPECT_TRUE(test::waitUntil([&] { return done.load() == kThreads; }, std::chrono::seconds(60)));
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const ConfigTree* root = keeper->getConfigTree();
  ASSERT_NE(root, nullptr);
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      std::string base = "NS" + std::to_string(t) + "\\r" + std::to_string(round);
      EXPECT_EQ(root->getChildAsLong((base + "\\w").c_str(), -1), round);
      EXPECT_EQ(root->getNode((base + "\\link").c_str()), nullptr);
    }
  }
  EXPECT_EQ(static_cast<ConfigDatabaseImpl*>(keeper)->getRefCount(), 1);
  keeper->release();
}

}  // namespace
}  // namespace config
}  // namespace qmx
