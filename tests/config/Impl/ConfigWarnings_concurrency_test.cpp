// Keys of another type read from several threads at once: each is warned
// about once, whichever thread reads it first, while a sink is set and
// cleared meanwhile; a choice of types on one thread leaves the others'
// reads as they are.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/ConfigWarnings.h"
#include "config_test_util.h"
#include "support/Watchdog.h"

namespace qmx {
namespace config {
namespace {

std::mutex heardMutex;
std::map<std::string, int> heard;

void collect(void*, const char* text) {
  std::lock_guard<std::mutex> lock(heardMutex);
  ++heard[text];
}

TEST(ConfigWarningsConcurrencyTest, EachKeyIsWarnedAboutOnceWhateverThreadsReadIt) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "configuration warnings from threads");
  constexpr int kKeys = 20;
  constexpr int kThreads = 4;
  auto staging = testutil::newStaging();
  for (int k = 0; k < kKeys; ++k)
    ASSERT_TRUE(staging->setString(("k" + std::to_string(k)).c_str(), "word"));
  ConfigDatabase* db = ConfigDatabase::acquire("WarningsConcurrent");
  ASSERT_TRUE(db->merge(*staging, "Default"));
  const ConfigTree* tree = db->getConfigTree()->getChildAsTree("Default", nullptr);
  ASSERT_NE(tree, nullptr);
  {
    std::lock_guard<std::mutex> lock(heardMutex);
    heard.clear();
  }
  setConfigWarningSink(&collect, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          const std::string key = "k" + std::to_string(k);
          if (t == 0) {
            // This thread reads words or numbers: quiet for its own reads.
            ConfigTypeChoice choice({stringNode, longNode});
            if (tree->getChildAsLong(key.c_str(), 5) != 5) ++wrong;
          } else if (tree->getChildAsLong(key.c_str(), 5) != 5) {
            ++wrong;
          }
        }
        if (t == 1 && round == 10) {
          // A sink set again meanwhile: warnings go on to it.
          clearConfigWarningSink(&collect, nullptr);
          setConfigWarningSink(&collect, nullptr);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  clearConfigWarningSink(&collect, nullptr);
  db->release();
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard<std::mutex> lock(heardMutex);
  EXPECT_EQ(heard.size(), static_cast<size_t>(kKeys));
  for (const auto& h : heard) EXPECT_EQ(h.second, 1) << h.first;
}

}  // namespace
}  // namespace config
}  // namespace qmx
