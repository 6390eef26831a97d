// One taker thread against 1-4 returner threads on a message pool:
//
//   pooled:   the taker takes a message from a MsgIntPool, fills it and hands
//             it to a returner, which reads it and returns it to the pool;
//   baseline: the bare hand-over the pool stands on: the taker takes the
//             message from a DoubleQueue free list that the returners put it
//             back into.
//
// Both hand messages to the returners through the same per-returner
// DoubleQueues, with the same spin-and-yield loops and the same bound on
// messages in flight, so only the way back differs (the pool's lock and
// counted-maximum rule against one queue lock). Heap allocations of all
// threads are counted after a warm-up. The last lines give, per number of
// returners, the pooled / baseline ratio of messages per second as median
// (min-max) over the repetitions, and the pooled case's allocations per
// message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "data/message/MsgIntPool.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Util/Struct/KVTLink.h"

namespace {

struct Item : KVTSLink0 {
  virtual ~Item() = default;
  uint64_t value = 0;
};

constexpr int kMessages = 200000;
constexpr int kWarmUp = 20000;
constexpr int kInFlight = 256;

struct Result {
  double seconds;
  uint64_t allocs;
  uint64_t checksum;
};

template <bool kPooled>
Result runOnce(int returners) {
  qmx::message::MsgIntPool<Item> pool;
  pool.initMsgPool(20, 20, 0);
  // Declared before the queues: the queues unlink what they hold when they
  // go, so the items must outlive them.
  std::vector<std::unique_ptr<Item>> owned;
  qmx::support::NonReentrantMutex freeLock;
  qmx::support::DoubleQueue<Item> freeList(&freeLock);
  if (!kPooled) {
    for (int i = 0; i < kInFlight + 64; ++i) {
      owned.emplace_back(new Item);
      freeList.put(owned.back().get());
    }
  }
  std::vector<std::unique_ptr<qmx::support::NonReentrantMutex>> locks;
  std::vector<std::unique_ptr<qmx::support::DoubleQueue<Item>>> lines;
  for (int r = 0; r < returners; ++r) {
    locks.emplace_back(new qmx::support::NonReentrantMutex);
    lines.emplace_back(new qmx::support::DoubleQueue<Item>(locks.back().get()));
  }
  std::atomic<int> inFlight{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> checksum{0};
  g_allocations.store(0);

  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int r = 0; r < returners; ++r) {
    threads.emplace_back([&, r] {
      t_counting = true;
      uint64_t sum = 0;
      for (;;) {
        Item* m = lines[static_cast<size_t>(r)]->get();
        if (m == nullptr) {
          if (done.load(std::memory_order_acquire) && inFlight.load() == 0) break;
          std::this_thread::yield();
          continue;
        }
        sum += m->value;
        if (kPooled)
          pool.returnMsg(m);
        else
          freeList.put(m);
        inFlight.fetch_sub(1, std::memory_order_release);
      }
      checksum.fetch_add(sum);
      t_counting = false;
    });
  }
  for (int i = 0; i < kMessages; ++i) {
    if (i == kWarmUp) t_counting = true;
    while (inFlight.load(std::memory_order_acquire) >= kInFlight) std::this_thread::yield();
    Item* m;
    for (;;) {
      m = kPooled ? pool.getMsg() : freeList.get();
      if (m != nullptr) break;
      std::this_thread::yield();
    }
    m->value = static_cast<uint64_t>(i);
    inFlight.fetch_add(1, std::memory_order_relaxed);
    lines[static_cast<size_t>(i % returners)]->put(m);
  }
  t_counting = false;
  done.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pool.clearMsgPool();
  return {secs, g_allocations.load(), checksum.load()};
}

std::map<int, std::vector<double>> g_ratios;
uint64_t g_pooledAllocs = 0;
uint64_t g_counted = 0;

void BM_MsgIntPoolVsDoubleQueue(benchmark::State& state) {
  const int returners = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Result pooled = runOnce<true>(returners);
    Result baseline = runOnce<false>(returners);
    if (pooled.checksum != baseline.checksum) state.SkipWithError("checksums differ");
    g_ratios[returners].push_back(baseline.seconds / pooled.seconds);
    g_pooledAllocs += pooled.allocs;
    g_counted += kMessages - kWarmUp;
    state.SetIterationTime(pooled.seconds);
    state.counters["pooled_msgs_per_s"] = kMessages / pooled.seconds;
    state.counters["baseline_msgs_per_s"] = kMessages / baseline.seconds;
  }
}

BENCHMARK(BM_MsgIntPoolVsDoubleQueue)
    ->DenseRange(1, 4)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& entry : g_ratios) {
    std::vector<double> r = entry.second;
    std::sort(r.begin(), r.end());
    std::printf(
        "ratio msgint_pool/doublequeue_%d_returners: %.2f (%.2f-%.2f) over %zu repetitions "
        "[pooled vs bare hand-over, msgs/s]\n",
        entry.first, r[r.size() / 2], r.front(), r.back(), r.size());
  }
  if (g_counted != 0)
    std::printf("pooled allocations per message after warm-up: %.6f\n",
                double(g_pooledAllocs) / double(g_counted));
  return 0;
}
