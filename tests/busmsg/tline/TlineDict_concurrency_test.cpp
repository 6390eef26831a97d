// Threads share Tline dictionaries: the first lookups by name race to build
// the name index, and handles on one implementation are copied, assigned and
// dropped at once. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "busmsg/tline/TlineDict.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"
#include "tline_test_util.h"

using namespace qmx::nox;

namespace {

using qmx::test::TempDir;
using qmx::test::Watchdog;

TEST(TlineDictConcurrency, FirstNameLookupsRaceToBuildTheIndex) {
  Watchdog dog(std::chrono::seconds(60), "name lookups");
  TempDir tmp;
  std::string f = tmp.write("appendix_a", tline_test::syntheticFieldFile(3000));
  for (int round = 0; round < 5; ++round) {
    NoxTlineDict dict;
    ASSERT_EQ(dict.ReadTlineDictionary(f.c_str(), nullptr), NoxMsg_OK);
    std::atomic<bool> go{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 1 + t; i <= 2700; i += 53) {
          std::string name = "FIELD_" + std::to_string(i);
          NoxMsg_tline* e = dict.Fname2Tline(name.c_str());
          if (e == nullptr || dict.Tline2Fid(e) != i) misses.fetch_add(1);
        }
      });
    }
    go = true;
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(misses.load(), 0);
  }
}

TEST(TlineDictConcurrency, HandlesCopiedAndDroppedOnManyThreads) {
  Watchdog dog(std::chrono::seconds(60), "handle copies");
  NoxTlineDict shared;
  ASSERT_EQ(shared.ReadTlineDictionary(tline_test::fieldFile().c_str(), nullptr), NoxMsg_OK);
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      NoxTlineDict mine;
      for (int i = 0; i < 2000; ++i) {
        NoxTlineDict copy(shared);
        mine = copy;
        mine = mine;
        if (mine.Fid2Tline(6) == nullptr) bad.fetch_add(1);
      }
    });
  }
  go = true;
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(shared.Impl()->refCount, 1u);
}

}  // namespace
