// Two session pools on two threads borrow from one locked shared pool: no
// byte of a live message is overwritten, every lent block comes back, and in
// the steady state no memory is requested through the hook.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "foundation/Plat/PlatMemory.h"
#include "foundation/Utils/CBuffer.h"
#include "support/Watchdog.h"

using qmx::support::setPlatMemory;
using qmx::support::clearPlatMemory;

namespace {

std::atomic<int> g_allocs{0};
void* countingAlloc(int32_t n) {
  g_allocs.fetch_add(1);
  return malloc(n);
}
void countingFree(void* p) { free(p); }

// One session's traffic: alloc, fill, setUsed, sometimes dup or copy, free.
void runSession(kvt_cbufferPool* pool, unsigned seed, int rounds, std::atomic<int>* errors) {
  std::mt19937 rng(seed);
  std::vector<std::pair<kvt_cbuffer*, char>> held;
  for (int i = 0; i < rounds; ++i) {
    int32_t len = 64 + static_cast<int32_t>(rng() % 900);
    kvt_cbuffer* m = kvt_dfltcAllocMsg(pool, len);
    if (m != nullptr) {
      char tag = static_cast<char>('a' + rng() % 26);
      for (kvt_cbuffer* p = m; p; p = p->next) {
        memset(p->data, tag, p->capacity);
        p->used = p->capacity;
      }
      kvt_dfltcSetUsed(pool, m);
      held.emplace_back(m, tag);
      if (rng() % 4 == 0) {
        kvt_cbuffer* d = kvt_dfltcDupMsg(pool, m);
        if (d) held.emplace_back(d, tag);
      }
      if (rng() % 4 == 0) {
        kvt_cbuffer* c = kvt_dfltcCopyMsg(pool, m);
        if (c) held.emplace_back(c, tag);
      }
    }
    while (held.size() > 6 || (m == nullptr && !held.empty())) {
      size_t k = rng() % held.size();
      for (kvt_cbuffer* p = held[k].first; p; p = p->next) {
        for (int32_t b = 0; b < p->used; ++b) {
          if (p->data[b] != held[k].second) {
            errors->fetch_add(1);
            break;
          }
        }
      }
      kvt_dfltcFreeMsg(held[k].first);
      held.erase(held.begin() + k);
    }
  }
  for (auto& h : held) kvt_dfltcFreeMsg(h.first);
}

TEST(CBufferConcurrency, TwoSessionPoolsShareOneLockedPool) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "session pools");
  setPlatMemory(countingAlloc, countingFree);
  pthread_mutex_t serverLock = PTHREAD_MUTEX_INITIALIZER;
  kvt_cbufferPool* shared = kvt_dfltcAllocatePool(8, 8, 10, 1024, nullptr, 0, &serverLock);
  ASSERT_NE(nullptr, shared);
  // Each session: 2 guaranteed blocks, up to 3 borrowed.
  kvt_cbufferPool* s1 = kvt_dfltcAllocatePool(2, 2, 10, 512, shared, 3, nullptr);
  kvt_cbufferPool* s2 = kvt_dfltcAllocatePool(2, 2, 10, 512, shared, 3, nullptr);
  ASSERT_TRUE(s1 && s2);

  std::atomic<int> errors{0};
  // Warm-up on each pool, then measure a second, longer run.
  runSession(s1, 1, 500, &errors);
  runSession(s2, 2, 500, &errors);
  int warm = g_allocs.load();
  std::thread t1(runSession, s1, 3u, 20000, &errors);
  std::thread t2(runSession, s2, 4u, 20000, &errors);
  t1.join();
  t2.join();
  EXPECT_EQ(0, errors.load());
  EXPECT_EQ(warm, g_allocs.load()) << "allocations after warm-up";
  EXPECT_EQ(0, s1->numSharedBufs);
  EXPECT_EQ(0, s2->numSharedBufs);
  EXPECT_EQ(0, shared->numUsedBufs);
  EXPECT_EQ(8, kvt_countFreeList(shared));
  EXPECT_EQ(3, shared->refCount);
  kvt_dfltcDropRef(s1);
  kvt_dfltcDropRef(s2);
  EXPECT_EQ(0, kvt_dfltcDropRef(shared));
  clearPlatMemory();
}

TEST(CBufferConcurrency, SocketCounterCountsAcrossThreads) {
  int before = kvt_SocketInits;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        kvt_socket_startup(nullptr);
        if (i % 2) kvt_socket_shutdown();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(before + 4 * 5000, kvt_SocketInits);
}

}  // namespace
