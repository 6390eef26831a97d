// Item event messages from one producer thread to one consumer thread:
//
//   pooled:   MarketDataItemEventImplMsg::create() from a warm pool, filled,
//             handed over, read and disposed back to the pool;
//   baseline: the same object made with new, laid out with set(), filled,
//             handed over, read and deleted.
//
// Both hand over through the same DoubleQueue with the same spin-and-yield
// consumer and the same bound on messages in flight, fill the same texts and data and read the same
// fields, so only where the message comes from and goes to differs. Heap allocations on both
// threads are counted after a warm-up (global operator new is replaced
// below). Each repetition runs both cases back to back; the last line gives
// the pooled / baseline ratio of messages per second as median (min-max)
// over the repetitions, and the pooled case's allocations per message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "connections/MarketDataItemEventImplMsg.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Mutex.h"

#include "AllocCounter.h"

namespace {

using qmx::sessionLayer::MarketDataItemEventImplMsg;
using Msg = MarketDataItemEventImplMsg;

constexpr int kMessages = 200000;
constexpr int kWarmUp = 20000;
// The producer waits while this many messages are in flight, as an adapter
// behind a session queue of bounded depth does; the same rule for both cases.
constexpr int kInFlight = 1024;

const unsigned char kRecord[] =
    "\x1c"
    "316\x1f"
    "\x1e"
    "6\x1f"
    "101.25\x1e"
    "22\x1f"
    "101.20\x1e"
    "25\x1f"
    "101.30\x1c";
const char kItem[] = "IBM.N";
const char kService[] = "FEED";

struct Result {
  double seconds;
  uint64_t allocs;
  uint64_t checksum;
};

template <bool kPooled>
Result runOnce() {
  qmx::support::NonReentrantMutex lock;
  qmx::support::DoubleQueue<Msg> queue(&lock);
  g_allocations.store(0);
  std::atomic<int> inFlight{0};
  uint64_t checksum = 0;
  auto start = std::chrono::steady_clock::now();
  std::thread producer([&] {
    const int dataLen = static_cast<int>(sizeof kRecord - 1);
    for (int i = 0; i < kMessages; ++i) {
      if (i == kWarmUp) t_counting = true;
      while (inFlight.load(std::memory_order_acquire) >= kInFlight) std::this_thread::yield();
      inFlight.fetch_add(1, std::memory_order_relaxed);
      Msg* m;
      if (kPooled) {
        m = Msg::create(dataLen, 0, 4, 5, 0, 2, 0);
      } else {
        m = new Msg;
        m->set(dataLen, 0, 4, 5, 0, 2, 0);
      }
      m->setServiceNameRaw(kService);
      m->setItemNameRaw(kItem);
      m->setData(kRecord, dataLen);
      m->setStatusTextRaw("OK");
      m->setMarketDataMsgType(qmx::sessionLayer::MarketDataItemEvent::Update);
      queue.put(m);
    }
    t_counting = false;
  });
  for (int got = 0; got < kMessages;) {
    Msg* m = queue.get();
    if (m == nullptr) {
      std::this_thread::yield();
      continue;
    }
    if (++got == kWarmUp) t_counting = true;
    checksum += static_cast<uint64_t>(m->getBuffer().getSize()) + m->getStatus().getState() +
                static_cast<uint64_t>(m->getMarketDataMsgType());
    if (kPooled) {
      m->incrementReference();
      m->destroy();  // last reference: back to the pool
    } else {
      delete m;
    }
    inFlight.fetch_sub(1, std::memory_order_release);
  }
  t_counting = false;
  producer.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {secs, g_allocations.load(), checksum};
}

std::vector<double> g_ratios;
uint64_t g_pooledAllocs = 0;
uint64_t g_counted = 0;

void BM_ItemEventPoolVsNewDelete(benchmark::State& state) {
  qmx::support::DynamicMessagePoolConfig c;
  c.initialSize = 20000;
  c.increment = 10000;
  c.correct();
  Msg::initMsgPool(c, -1, -1);
  runOnce<true>();  // warm the pool's buffers
  for (auto _ : state) {
    Result pooled = runOnce<true>();
    Result baseline = runOnce<false>();
    if (pooled.checksum != baseline.checksum) state.SkipWithError("checksums differ");
    g_ratios.push_back(baseline.seconds / pooled.seconds);
    g_pooledAllocs += pooled.allocs;
    g_counted += 2ull * (kMessages - kWarmUp);
    state.SetIterationTime(pooled.seconds);
    state.counters["pooled_msgs_per_s"] = kMessages / pooled.seconds;
    state.counters["baseline_msgs_per_s"] = kMessages / baseline.seconds;
  }
  state.counters["pooled_allocs_per_msg"] = double(g_pooledAllocs) / double(g_counted);
}

BENCHMARK(BM_ItemEventPoolVsNewDelete)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_ratios.empty()) {
    std::vector<double> r = g_ratios;
    std::sort(r.begin(), r.end());
    std::printf(
        "ratio item_event_pool/new_delete: %.2f (%.2f-%.2f) over %zu repetitions [pooled vs "
        "new/delete, msgs/s; pooled allocations per message after warm-up: %.6f]\n",
        r[r.size() / 2], r.front(), r.back(), r.size(), double(g_pooledAllocs) / double(g_counted));
  }
  return 0;
}
