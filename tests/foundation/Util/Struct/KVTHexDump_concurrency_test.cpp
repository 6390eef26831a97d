// Hex dumps running at the same time on several threads each keep their own
// pairing of hex digits.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Util/Struct/KVTHexDump.h"

namespace {

std::string dumpOnce(const std::vector<unsigned char>& in) {
  KVTHexDump d;
  std::vector<char> out(KVTHexDump::buffer_size_needed(static_cast<int32_t>(in.size())));
  d.hex_dump(in.data(), static_cast<int32_t>(in.size()), out.data(),
             static_cast<int32_t>(out.size()));
  return std::string(out.data());
}

TEST(KvtHexDumpConcurrencyTest, ParallelDumpsMatchTheirSerialText) {
  // Odd lengths keep a pair open at the end of every dump.
  std::vector<std::vector<unsigned char>> inputs;
  for (int t = 0; t < 4; ++t) {
    std::vector<unsigned char> v;
    for (int i = 0; i < 37 + 2 * t; ++i) v.push_back(static_cast<unsigned char>(t * 50 + i));
    inputs.push_back(v);
  }
  std::vector<std::string> golden;
  for (const auto& in : inputs) golden.push_back(dumpOnce(in));

  std::atomic<int> mismatches{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < inputs.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 2000; ++round) {
        if (dumpOnce(inputs[t]) != golden[t]) mismatches.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, mismatches.load());
}

}  // namespace
