// Message buffer pool against malloc/free of the same sizes, measured side by
// side in the same run (goal: at least 2x malloc's rate on alloc+free and
// alloc+dup+free, the locked pool at least 1x).
//
// A round walks sizes from 64 bytes to the pool's buffer size plus a chain
// longer than a block. For each size it allocates a message and, depending on
// the case, duplicates and copies it; every message joins a window of recent
// messages and the oldest is freed. The baseline does the same with malloc,
// under the same rules: a message is one allocation of its header, a
// reference count and its bytes; a duplicate is an allocated header that
// shares the bytes and counts itself in their allocation; a copy is a new
// message plus a memcpy of the used bytes (see MallocRing).
//
// The last lines print, per case, the pool's rate as a multiple of the
// baseline's, and the memory-hook calls the pool made after its warm-up.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "BenchPin.h"
#include "BenchRatios.h"
#include "foundation/Plat/PlatMemory.h"
#include "foundation/Utils/CBuffer.h"

using qmx::support::setPlatMemory;
using qmx::support::clearPlatMemory;

namespace {

constexpr uint32_t kBufSize = 16384;
constexpr size_t kWindow = 24;
constexpr int kDup = 1;
constexpr int kCopy = 2;

enum Case { kAllocFree, kWithDup, kWithCopy, kAll, kCases };
const char* const kCaseNames[kCases] = {"alloc+free", "alloc+dup+free", "alloc+copy+free",
                                        "alloc+dup+copy+free"};
const int kCaseOps[kCases] = {0, kDup, kCopy, kDup | kCopy};

std::vector<int32_t> sizes() {
  std::vector<int32_t> out;
  for (int32_t s = 64; s <= static_cast<int32_t>(kBufSize); s *= 2) out.push_back(s);
  out.push_back(100);
  out.push_back(3000);
  out.push_back(2 * kBufSize + 500);  // a chain of three pieces
  return out;
}

std::atomic<long> g_hookCalls{0};
void* countingAlloc(int32_t n) {
  g_hookCalls.fetch_add(1, std::memory_order_relaxed);
  return malloc(n);
}
void countingFree(void* p) { free(p); }

struct Result {
  long hookCalls = 0;
};
Result g_results[kCases];

class PoolRing {
 public:
  explicit PoolRing(kvt_cbufferPool* pool) : pool_(pool), ring_(kWindow, nullptr) {}
  ~PoolRing() {
    for (kvt_cbuffer* m : ring_) {
      if (m != nullptr) kvt_dfltcFreeMsg(m);
    }
  }
  void keep(kvt_cbuffer* m) {
    if (ring_[at_] != nullptr) kvt_dfltcFreeMsg(ring_[at_]);
    ring_[at_] = m;
    at_ = (at_ + 1) % ring_.size();
  }
  void round(const std::vector<int32_t>& lens, int ops) {
    for (int32_t len : lens) {
      kvt_cbuffer* m = kvt_dfltcAllocMsg(pool_, len);
      for (kvt_cbuffer* p = m; p; p = p->next) p->used = p->capacity;
      keep(m);
      if (ops & kDup) keep(kvt_dfltcDupMsg(pool_, m));
      if (ops & kCopy) keep(kvt_dfltcCopyMsg(pool_, m));
    }
  }

 private:
  kvt_cbufferPool* pool_;
  std::vector<kvt_cbuffer*> ring_;
  size_t at_ = 0;
};

// The malloc side does what a message buffer built on malloc must do for the
// same calls: a message is one allocation holding a reference count, its
// header and its bytes; a duplicate is a header of its own, filled from the
// original, sharing the bytes and counted in their allocation; a release
// drops the count and frees the bytes with the last header; a copy is a new
// message of the used length with the bytes copied.
class MallocRing {
 public:
  MallocRing() : ring_(kWindow, nullptr) {}
  ~MallocRing() {
    for (kvt_cbuffer* m : ring_) release(m);
  }
  void keep(kvt_cbuffer* m) {
    release(ring_[at_]);
    ring_[at_] = m;
    at_ = (at_ + 1) % ring_.size();
  }
  void round(const std::vector<int32_t>& lens, int ops) {
    for (int32_t len : lens) {
      kvt_cbuffer* m = alloc(len);
      m->used = m->capacity;
      keep(m);
      if (ops & kDup) keep(dup(m));
      if (ops & kCopy) {
        kvt_cbuffer* copy = alloc(m->used);
        memcpy(copy->data, m->data, static_cast<size_t>(m->used));
        copy->used = m->used;
        benchmark::DoNotOptimize(copy);
        keep(copy);
      }
    }
  }

 private:
  struct Bytes {
    uint32_t refs;
    kvt_cbuffer header;
  };
  static kvt_cbuffer* alloc(int32_t len) {
    auto* b = static_cast<Bytes*>(malloc(sizeof(Bytes) + static_cast<size_t>(len)));
    b->refs = 1;
    kvt_cbuffer* h = &b->header;
    memset(h, 0, sizeof *h);
    h->object = b;
    h->data = reinterpret_cast<char*>(b + 1);
    h->capacity = len;
    return h;
  }
  static kvt_cbuffer* dup(kvt_cbuffer* m) {
    auto* h = static_cast<kvt_cbuffer*>(malloc(sizeof(kvt_cbuffer)));
    *h = *m;
    h->next = nullptr;
    h->flags = KVT_CBUFFER_FREESTANDING;
    ++static_cast<Bytes*>(m->object)->refs;
    return h;
  }
  static void release(kvt_cbuffer* m) {
    if (m == nullptr) return;
    auto* b = static_cast<Bytes*>(m->object);
    if (m->flags & KVT_CBUFFER_FREESTANDING) free(m);
    if (--b->refs == 0) free(b);
  }

  std::vector<kvt_cbuffer*> ring_;
  size_t at_ = 0;
};

// The pool and malloc doing the same rounds side by side (see runPaired).
void BM_PoolVsMalloc(benchmark::State& state) {
  const int c = static_cast<int>(state.range(0));
  const bool locked = state.range(1) != 0;
  setPlatMemory(countingAlloc, countingFree);
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // Enough blocks for the window (a chain takes three) and the one being carved.
  int32_t blocks = static_cast<int32_t>(3 * kWindow + 4);
  kvt_cbufferPool* pool =
      kvt_dfltcAllocatePool(blocks, blocks, 10, kBufSize, nullptr, 0, locked ? &mutex : nullptr);
  std::vector<int32_t> lens = sizes();
  long calls = 0;
  {
    PoolRing ring(pool);
    MallocRing mallocs;
    for (int i = 0; i < 2; ++i) {  // warm-up
      ring.round(lens, kCaseOps[c]);
      mallocs.round(lens, kCaseOps[c]);
    }
    g_hookCalls.store(0);
    qmx::bench::runPaired(
        state, 100, [&] { ring.round(lens, kCaseOps[c]); },
        [&] { mallocs.round(lens, kCaseOps[c]); });
    calls = g_hookCalls.load();
  }
  if (calls > g_results[c].hookCalls) g_results[c].hookCalls = calls;
  state.counters["hook_calls_after_warmup"] = static_cast<double>(calls);
  state.SetLabel(std::string(kCaseNames[c]) + (locked ? ", locked" : ""));
  kvt_dfltcDropRef(pool);
  clearPlatMemory();
}

BENCHMARK(BM_PoolVsMalloc)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

}  // namespace

int main(int argc, char** argv) {
  // The pools run in a process with many threads (the host and the
  // library's own), where the C library's allocator takes its arena lock on
  // every allocation its per-thread cache does not serve; in a process that
  // never started a thread it skips that lock. One thread started and ended
  // here puts malloc under the same rule as in the library's process.
  std::thread([] {}).join();
  qmx::bench::pinThread(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Rates: malloc's time per round over the pool's.
  using qmx::bench::Figure;
  for (int c = 0; c < kCases; ++c) {
    for (int locked = 0; locked < 2; ++locked) {
      const std::string run = "BM_PoolVsMalloc/" + std::to_string(c) + "/" + std::to_string(locked);
      qmx::bench::printRatio(reporter,
                             std::string(kCaseNames[c]) + (locked ? " locked" : "") +
                                 " pool/malloc rate",
                             Figure{run, "subject_ns"}, Figure{run, "baseline_ns"},
                             qmx::bench::Ratio::BaselineOverSubject);
    }
    printf("%s: pool hook calls after warm-up: %ld\n", kCaseNames[c], g_results[c].hookCalls);
  }
  return 0;
}
