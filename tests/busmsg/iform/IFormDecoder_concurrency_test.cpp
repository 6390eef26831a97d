// The IForm singletons under several threads: one map and one dictionary are
// built however many threads ask at once, and published dictionaries are
// read by encoders and decoders on many threads.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "busmsg/iform/IFormDecoder.h"
#include "busmsg/iform/IFormEncoder.h"
#include "iform_test_util.h"
#include "support/Watchdog.h"

using namespace qmx::nox;

using namespace iform_test;

namespace {

// Puts the process-wide IForm dictionary and field map under real threads. The first test holds
// eight threads at a spin barrier, releases them into the creating calls and compares the pointers
// they get. The second publishes the dictionaries on the main thread, then lets four threads
// encode and decode messages with encoders, decoders and fields of their own.
class IFormConcurrencyTest : public IFormTest {};

TEST_F(IFormConcurrencyTest, ThreadsAskingAtOnceShareOneServerDictionary) {
  TestSource src(0, 50, 50);
  src.set(1, {"A", 1, 4});
  src.set(2, {"B", 10, 8});
  tmp_.write("sdist_fields.cf", fieldsFile({"A", "B"}));
  currentSource() = &src;
  constexpr int kThreads = 8;
  std::vector<IFormDictionary*> got(kThreads, nullptr);
  std::vector<FidMap*> maps(kThreads, nullptr);
  std::atomic<int> ready{0};
  qmx::test::Watchdog dog(std::chrono::seconds(20), "singleton creation");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value because it changes while the threads run; the rest is
    // shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Start together, so that the creations overlap.
      while (ready.load() < kThreads) std::this_thread::yield();
      // Slot t is written by this thread alone, so no lock is needed, and the join makes the write
      // visible to the checks.
      got[t] = IFormDictionary::GetServerDictionary();
      maps[t] = FidMap::getSingleton("sdist_fields.cf");
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_NE(got[t], nullptr);
    EXPECT_EQ(got[t], got[0]);
    EXPECT_EQ(maps[t], maps[0]);
  }
  EXPECT_EQ(got[0]->fid_map, maps[0]);
}

TEST_F(IFormConcurrencyTest, EncodersAndDecodersShareThePublishedDictionaries) {
  TestSource src(1, 20, 20);
  src.set(1, {"INT", kTInt, 4});
  src.set(2, {"PRICE", kTReal, 8});
  src.set(3, {"TEXT", kTString, 12});
  ASSERT_NE(server(fieldsFile({"INT", "PRICE", "TEXT"}), &src), nullptr);
  constexpr int kThreads = 4;
  qmx::test::Watchdog dog(std::chrono::seconds(30), "shared dictionaries");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      IFormEncoder e;
      IFormDecoder d;
      IFormField f;
      for (int i = 0; i < 500; ++i) {
        e.ReUse();
        // Values are disjoint per thread (0 to 499, 1000 to 1499, up to 3499), so data leaking
        // between threads would show.
        if (e.Append(1, int32_t{t * 1000 + i}) < 0 || e.Append(2, 1.25 * i) < 0 ||
            e.Append(3, "thread", 0) < 0) {
          failures.fetch_add(1);
          continue;
        }
        int len;
        uint8_t n;
        uint8_t* raw = e.GetRawForm(len, n);
        // The integer may come back in one of three widths, so the type tag has to pick the
        // member: 3499 does not fit i8.
        if (d.IFormUnpack(raw, static_cast<uint32_t>(len)) != iform_ok || d.First(f, true) != iform_ok ||
            (f.type == IFORM_I8 ? f.value.i8 : f.type == IFORM_I16 ? f.value.i16 : f.value.i32) !=
                t * 1000 + i)
          failures.fetch_add(1);
        uint32_t size = 0;
        if (d.GetMessageSize(size) != iform_ok || size != static_cast<uint32_t>(len))
          failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
