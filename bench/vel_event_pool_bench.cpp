// Open message model event messages from one taker thread to one returner
// thread, for updates of about 100 bytes, 1 KB and 16 KB:
//
//   pooled:   the taker takes an item event message (or a solicited item
//             event message) from a warm pool and gives it a deep copy of
//             the wire message; the returner decodes it with getMsg() (a
//             pooled data-model message) and releases it, which empties it
//             and returns both to their pools;
//   baseline: the taker makes a new buffer of the same number of bytes as the
//             message's copy and copies the wire message's bytes into it; the
//             returner reads it and deletes it.
//
// Both hand over through the same DoubleQueue with the same spin-and-yield
// returner and the same bound on messages in flight. Heap allocations of both
// threads are counted after a warm-up. Each repetition runs both cases back
// to back; the ratio lines give pooled / baseline messages per second as
// median (min-max) and the pooled case's allocations per message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Mutex.h"

namespace {

using namespace qmx::sessionLayer;
using qmx::message::LynxEncodedMsg;

constexpr int kMessages = 100000;
constexpr int kWarmUp = 10000;
constexpr int kInFlight = 1024;

// A wire message of one class with an opaque payload of `payload` bytes.
struct Wire {
  XnlMsg msg;
  std::vector<char> body;
  char name[8] = "IBM.N";
  Wire(uint8_t msgClass, int payload) : body(payload, 'x') {
    std::memset(&msg, 0, sizeof msg);
    msg.msgBase.mClass = msgClass;
    msg.msgBase.mType = XNL_MT_MARKET_PRICE;
    msg.msgBase.streamId = 5;
    msg.msgBase.xnlMajorVer = 14;
    msg.msgBase.dataFormat = LYNX_DF_FMT_OPAQUE;
    msg.msgBase.dataBody = {static_cast<uint32_t>(body.size()), body.data()};
    XnlKey* key =
        msgClass == LYNX_MC_REQUEST ? &msg.requestMsg.requestKey : &msg.updateMsg.updateKey;
    if (msgClass == LYNX_MC_UPDATE) msg.updateMsg.updateFlags = LYNX_UPDATE_HAS_KEY;
    key->flags = LYNX_KEY_HAS_SERVICE_ID | LYNX_KEY_HAS_NAME;
    key->serviceId = 7;
    key->name = {5, name};
  }
};

// The baseline's message: a header and the bytes, in one new block.
struct Plain : KVTSLink0 {
  int size;
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

struct Result {
  double seconds;
  uint64_t allocs;
};

template <class Pool, class Msg, class Decoded>
struct PooledCase {
  Pool pool;
  Decoded decoded;
  qmx::message::GenericMsgIntPool generic;
  PooledCase() {
    pool.initMsgPool(20000, 10000, 0, false);
    decoded.initMsgPool(20, 20, 0);
    generic.initMsgPool(20, 20, 0);
  }
  Result run(const Wire& wire) {
    qmx::support::NonReentrantMutex lock;
    qmx::support::DoubleQueue<Msg> queue(&lock);
    g_allocations.store(0);
    std::atomic<int> inFlight{0};
    auto start = std::chrono::steady_clock::now();
    std::thread taker([&] {
      for (int i = 0; i < kMessages; ++i) {
        if (i == kWarmUp) t_counting = true;
        while (inFlight.load(std::memory_order_acquire) >= kInFlight) std::this_thread::yield();
        inFlight.fetch_add(1, std::memory_order_relaxed);
        Msg* m = pool.getMessage(&decoded, &generic);
        m->setLynxMsg(&wire.msg, true);
        queue.put(m);
      }
      t_counting = false;
    });
    uint64_t sum = 0;
    for (int got = 0; got < kMessages;) {
      Msg* m = queue.get();
      if (m == nullptr) {
        std::this_thread::yield();
        continue;
      }
      if (++got == kWarmUp) t_counting = true;
      sum += m->getMsg().getMsgType();
      m->incrementReference();
      m->destroy();
      inFlight.fetch_sub(1, std::memory_order_release);
    }
    t_counting = false;
    taker.join();
    benchmark::DoNotOptimize(sum);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            g_allocations.load()};
  }
};

Result runBaseline(const Wire& wire) {
  // The bytes the pooled case copies; never less than what is copied below.
  const int size = std::max<int>(lynxSizeOfMsg(&wire.msg, LynxEncodedMsg::kCopyMask),
                                 static_cast<int>(sizeof wire.msg + wire.body.size()));
  qmx::support::NonReentrantMutex lock;
  qmx::support::DoubleQueue<Plain> queue(&lock);
  g_allocations.store(0);
  std::atomic<int> inFlight{0};
  auto start = std::chrono::steady_clock::now();
  std::thread taker([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (i == kWarmUp) t_counting = true;
      while (inFlight.load(std::memory_order_acquire) >= kInFlight) std::this_thread::yield();
      inFlight.fetch_add(1, std::memory_order_relaxed);
      auto* block = new unsigned char[sizeof(Plain) + size];
      Plain* p = new (block) Plain;
      p->size = size;
      std::memcpy(p->bytes(), &wire.msg, sizeof wire.msg);
      std::memcpy(p->bytes() + sizeof wire.msg, wire.body.data(), wire.body.size());
      queue.put(p);
    }
    t_counting = false;
  });
  uint64_t sum = 0;
  for (int got = 0; got < kMessages;) {
    Plain* p = queue.get();
    if (p == nullptr) {
      std::this_thread::yield();
      continue;
    }
    if (++got == kWarmUp) t_counting = true;
    sum += p->bytes()[0] + p->size;
    delete[] reinterpret_cast<unsigned char*>(p);
    inFlight.fetch_sub(1, std::memory_order_release);
  }
  t_counting = false;
  taker.join();
  benchmark::DoNotOptimize(sum);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          g_allocations.load()};
}

struct Figures {
  std::vector<double> ratios;
  uint64_t allocs = 0;
  uint64_t counted = 0;
};
std::map<std::string, Figures> g_figures;

template <class Pool, class Msg, class Decoded>
void BM_VelEventPool(benchmark::State& state, const char* label, uint8_t msgClass) {
  const int payload = static_cast<int>(state.range(0));
  Wire wire(msgClass, payload);
  static PooledCase<Pool, Msg, Decoded>* pooled = new PooledCase<Pool, Msg, Decoded>();
  pooled->run(wire);  // warm the copy blocks and decoded messages
  Figures& f = g_figures[std::string(label) + "/" + std::to_string(payload)];
  for (auto _ : state) {
    Result p = pooled->run(wire);
    Result b = runBaseline(wire);
    f.ratios.push_back(b.seconds / p.seconds);
    f.allocs += p.allocs;
    f.counted += 2ull * (kMessages - kWarmUp);
    state.SetIterationTime(p.seconds);
    state.counters["pooled_msgs_per_s"] = kMessages / p.seconds;
    state.counters["baseline_msgs_per_s"] = kMessages / b.seconds;
  }
  state.counters["pooled_allocs_per_msg"] = double(f.allocs) / double(f.counted);
}

void BM_ItemEvent(benchmark::State& state) {
  BM_VelEventPool<VELItemEventImplMsgPool, VELItemEventImplMsg, qmx::message::RespMsgIntPool>(
      state, "vel_item_event_pool", LYNX_MC_UPDATE);
}
void BM_SolicitedItemEvent(benchmark::State& state) {
  BM_VelEventPool<VELSolicitedItemEventImplMsgPool, VELSolicitedItemEventImplMsg,
                  qmx::message::ReqMsgIntPool>(state, "vel_solicited_event_pool", LYNX_MC_REQUEST);
}

BENCHMARK(BM_ItemEvent)
    ->Arg(100)
    ->Arg(1024)
    ->Arg(16384)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SolicitedItemEvent)
    ->Arg(100)
    ->Arg(1024)
    ->Arg(16384)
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
  for (auto& entry : g_figures) {
    std::vector<double> r = entry.second.ratios;
    if (r.empty()) continue;
    std::sort(r.begin(), r.end());
    std::printf(
        "ratio %s/new_delete: %.2f (%.2f-%.2f) over %zu repetitions [pooled vs new/delete, "
        "msgs/s; pooled allocations per message after warm-up: %.6f]\n",
        entry.first.c_str(), r[r.size() / 2], r.front(), r.back(), r.size(),
        double(entry.second.allocs) / double(entry.second.counted));
  }
  return 0;
}
