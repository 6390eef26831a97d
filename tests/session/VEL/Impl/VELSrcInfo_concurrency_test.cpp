#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "session/VEL/Impl/VELSrcInfo.h"

namespace qmx {
namespace sessionLayer {
namespace {

// Consumers on different session threads make service sources at once: the
// suffixes of the sources alive together are all different and never 0,
// also once the numbering has gone round.
TEST(SrcInfoSuffixes, SourcesMadeOnSeveralThreadsAtOnceGetDistinctSuffixes) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;  // 80,000 in all: more than one round
  constexpr int kKept = 3000;        // each thread keeps its last ones alive
  std::vector<std::vector<std::unique_ptr<VELSrcInfo>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<VELSrcInfo>>& mine = kept[t];
      for (int i = 0; i < kPerThread; ++i) {
        std::unique_ptr<VELSrcInfo> s(new VELSrcInfo(1, nullptr, "UNKNOWN", false, 1));
        if (i >= kPerThread - kKept) mine.push_back(std::move(s));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<uint16_t> seen;
  for (const auto& mine : kept) {
    for (const auto& s : mine) {
      EXPECT_NE(s->_groupIdSuffix, 0);
      EXPECT_TRUE(seen.insert(s->_groupIdSuffix).second) << s->_groupIdSuffix;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kKept));
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
