// The pack-grocery flag of a dictionary is set by subscription tables starting
// on their own threads while other threads pack groceries with it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "busmsg/lume/NoxDataDict.h"
#include "lume_test_util.h"
#include "support/Watchdog.h"

using namespace qmx::nox;

namespace {

// Two threads set the flag (as two tables starting at once do) while a third
// packs: each grocery is packed whole, with its hint or without it, and
// ThreadSanitizer finds no race on the flag.
TEST(KFormConcurrency, TheGroceryFlagIsSetWhileOthersPack) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "grocery flag");
  lume_test::MemDict m(lume_test::recordFields());
  DataDictImpl& d = *m.dict.impl;
  std::atomic<bool> stop{false};
  std::vector<std::thread> setters;
  for (int flag = 0; flag < 2; ++flag)
    setters.emplace_back([&d, &stop, flag] {
      while (!stop.load()) d.KFormPackGrocery(flag);
    });
  int withHint = 0, without = 0;
  for (int i = 0; i < 20000; ++i) {
    char out[16];
    const int32_t n = d.KFormAddGrocery(out, 13, 100.25, 5);
    if (n == 7) {
      ++withHint;
    } else {
      ASSERT_EQ(n, 6);
      ++without;
    }
  }
  stop.store(true);
  for (std::thread& t : setters) t.join();
  EXPECT_EQ(withHint + without, 20000);
}

}  // namespace
