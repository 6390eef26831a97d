// The codec's one-time initialisation reached by several first callers at
// once, and encoders and decoders running on several threads with their own
// iterators.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/Watchdog.h"
#include "wire/Data/xnl.h"

namespace {

TEST(XnlCodecConcurrency, FirstCallersAtOnceAndParallelCodecs) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "codec threads");
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      if (lynxDataVerifyVersion(LYNX_DATA_MAJOR_VERSION, LYNX_DATA_MINOR_VERSION) != 0)
        failures.fetch_add(1);
      char mem[256];
      for (int i = 0; i < 2000; ++i) {
        XnlBuffer b{sizeof mem, mem};
        XnlEncIterator it{};
        XnlFieldList l{};
        l.flags = LYNX_FLF_HAS_STANDARD_DATA;
        XnlFieldEntry e{};
        e.fieldId = static_cast<int16_t>(t);
        int32_t v = i * kThreads + t;
        if (lynxEncodeFieldListInit(&b, &l, &it, 0) != 0 ||
            lynxEncodeFieldListField(&it, &e, LYNX_DT_INT32, &v) != 0 ||
            lynxEncodeFieldListComplete(&it, 1) != 0) {
          failures.fetch_add(1);
          continue;
        }
        XnlBuffer enc{static_cast<uint32_t>(it.curPos - mem), mem};
        XnlDecIterator d{};
        XnlFieldEntry out;
        int32_t back = -1;
        if (lynxDecodeFieldList(&l, &d, nullptr, nullptr, &enc) != 0 ||
            lynxDecodeField(&out, &d) != 0 || lynxDecodeInt32(&out.value, &back) != 0 ||
            back != v || out.fieldId != t)
          failures.fetch_add(1);
      }
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
