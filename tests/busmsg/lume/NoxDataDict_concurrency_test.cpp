// LUME dictionary handles and the process-wide dictionary used from several
// threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "busbase/NoxFlatApi.h"
#include "busmsg/lume/NoxDataDict.h"
#include "lume_test_util.h"

using namespace qmx::nox;

namespace {

TEST(LumeDictConcurrency, HandlesCopiedAndDroppedFromManyThreads) {
  auto* shared = new lume_test::MemDict(lume_test::recordFields());
  DataDictImpl* impl = shared->dict.impl;
  std::atomic<int> lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        NoxDataDict copy(shared->dict);
        NoxDataDict other;
        // Drops the dictionary that other was created with and takes a share of the common one, so
        // the threads raise and lower one count at the same time.
        other = copy;
        copy = other;
        if (copy.Fname2Dict("BID") == copy.Fid2Dict(13)) ++lookups;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(lookups.load(), 4 * 2000);
  // Read while shared still holds its reference, as impl may be gone after the delete. A lost
  // update would leave a count other than 1.
  EXPECT_EQ(impl->refCount, 1u);
  delete shared;
}

TEST(LumeDictConcurrency, ProcessWideDictionaryIsCreatedOnce) {
  // Sized up front: each thread writes just its own slot, so the vector needs no lock.
  std::vector<NoxDataDict*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&seen, t] { seen[t] = NoxMsgP::GetGlobalDataDictionary(); });
  for (std::thread& th : threads) th.join();
  for (NoxDataDict* d : seen) EXPECT_EQ(d, seen[0]);
}

TEST(LumeDictConcurrency, NameIndexBuiltOnceUnderConcurrentLookups) {
  // A dictionary of its own, with no lookup by name made here before the threads start, so they
  // compete for the first one.
  lume_test::MemDict m(lume_test::recordFields());
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      if (m.dict.Fname2Dict("REC_STATUS") == m.dict.Fid2Dict(4)) ++found;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(found.load(), 4);
}

}  // namespace
