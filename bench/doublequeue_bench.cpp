// Hand-over of messages from N producer threads to one consumer thread:
//
//   doublequeue: DoubleQueue<Msg> under a NonReentrantMutex; a producer writes
//                one pipe byte when its put() finds the producer list empty;
//                the consumer sleeps in poll() on the pipe, drains the pipe,
//                then drains the queue batch by batch.
//   baseline:    std::deque<Msg*> under a std::mutex; a producer notifies a
//                std::condition_variable when the deque was empty; the
//                consumer waits on it and pops one message per lock.
//
// Both carry the same preallocated messages, which go back to their producer
// through a per-producer DoubleQueue of their own, so only the forward path
// differs. Heap allocations are counted on the producer and consumer threads
// after a warm-up (global operator new is replaced below) and reported per
// message. The last lines give the ratio doublequeue / baseline in messages
// per second for each producer count.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "foundation/Support/OS/DoubleQueue.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/Util/Pipe.h"

// ---- allocation counting

#include "AllocCounter.h"

namespace {

using qmx::support::DoubleQueue;
using qmx::support::NonReentrantMutex;
using qmx::support::Pipe;

constexpr int kMessagesPerProducer = 100000;
constexpr int kPoolPerProducer = 2048;
constexpr int kWarmUp = 4096;  // messages per thread before counting starts

struct Msg : KVTSLink0 {
  uint32_t producer;
  uint32_t seq;
  char payload[48];
};

// The messages of one producer and the way back to it.
struct Producer {
  std::vector<Msg> pool;
  NonReentrantMutex returnLock;
  DoubleQueue<Msg> returned{&returnLock};
  Msg* fresh = nullptr;  // next never-used message
  int freshLeft = 0;

  explicit Producer(uint32_t id) : pool(kPoolPerProducer) {
    for (Msg& m : pool) m.producer = id;
    fresh = pool.data();
    freshLeft = kPoolPerProducer;
  }
  Msg* take() {
    if (freshLeft > 0) {
      --freshLeft;
      return fresh++;
    }
    for (;;) {
      if (Msg* m = returned.get()) return m;
      std::this_thread::yield();
    }
  }
};

struct Run {
  explicit Run(int producers) {
    for (int p = 0; p < producers; ++p) sources.emplace_back(new Producer(uint32_t(p)));
  }
  std::vector<std::unique_ptr<Producer>> sources;
  uint64_t messages() const { return uint64_t(sources.size()) * kMessagesPerProducer; }
  // Consumer side: gives the message back and checks per-producer order.
  std::vector<uint32_t> nextSeq;
  bool orderOk = true;
  void consume(Msg* m) {
    if (m->seq != nextSeq[m->producer]) orderOk = false;
    nextSeq[m->producer] = m->seq + 1;
    sources[m->producer]->returned.put(m);
  }
};

// Runs `produce` on each producer thread and `consume` on this one; returns
// the allocations counted after warm-up.
template <class Produce, class ConsumeAll>
uint64_t runThreads(Run& run, Produce produce, ConsumeAll consumeAll) {
  run.nextSeq.assign(run.sources.size(), 0);
  run.orderOk = true;
  g_allocations.store(0);
  std::vector<std::thread> threads;
  for (size_t p = 0; p < run.sources.size(); ++p) {
    threads.emplace_back([&, p] {
      Producer& src = *run.sources[p];
      for (int s = 0; s < kMessagesPerProducer; ++s) {
        if (s == kWarmUp) t_counting = true;
        Msg* m = src.take();
        m->seq = uint32_t(s);
        produce(m);
      }
      t_counting = false;
    });
  }
  consumeAll(run.messages());
  t_counting = false;
  for (auto& t : threads) t.join();
  return g_allocations.load();
}

std::map<int, double> g_rate[2];  // [0] doublequeue, [1] baseline; by producers

// Totals over the iterations of one benchmark.
struct Totals {
  uint64_t messages = 0;
  uint64_t counted = 0;  // messages after warm-up
  uint64_t allocs = 0;
  double seconds = 0;
  bool orderOk = true;

  void add(const Run& run, uint64_t a, double secs) {
    messages += run.messages();
    // Producers count from their kWarmUp-th message on, and so does the consumer.
    counted += run.messages() - uint64_t(run.sources.size()) * kWarmUp;
    allocs += a;
    seconds += secs;
    orderOk = orderOk && run.orderOk;
  }
  void report(benchmark::State& state, int which) const {
    double rate = double(messages) / seconds;
    state.counters["msgs_per_s"] = rate;
    state.counters["allocs_per_msg"] = double(allocs) / double(counted);
    g_rate[which][int(state.range(0))] = rate;
    if (!orderOk) state.SkipWithError("messages out of order");
  }
};

void BM_DoubleQueuePipe(benchmark::State& state) {
  Run run(int(state.range(0)));
  Totals totals;
  for (auto _ : state) {
    NonReentrantMutex lock;
    DoubleQueue<Msg> queue(&lock);
    Pipe pipe;
    pipe.create(0);
    auto start = std::chrono::steady_clock::now();
    uint64_t allocs = runThreads(
        run,
        [&](Msg* m) {
          if (queue.put(m) == 1) pipe.write("0", 1);
        },
        [&](uint64_t total) {
          uint64_t got = 0;
          char buf[256];
          while (got < total) {
            struct pollfd pfd = {pipe.readFD(), POLLIN, 0};
            poll(&pfd, 1, 1000);
            while (pipe.read(buf, sizeof buf) > 0) {
            }
            while (Msg* m = queue.get()) {
              run.consume(m);
              if (++got == uint64_t(kWarmUp)) t_counting = true;
            }
          }
        });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    totals.add(run, allocs, secs);
  }
  totals.report(state, 0);
}

void BM_BaselineMutexDequeCondvar(benchmark::State& state) {
  Run run(int(state.range(0)));
  Totals totals;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Msg*> deque;
    auto start = std::chrono::steady_clock::now();
    uint64_t allocs = runThreads(
        run,
        [&](Msg* m) {
          bool wasEmpty;
          {
            std::lock_guard<std::mutex> g(mutex);
            wasEmpty = deque.empty();
            deque.push_back(m);
          }
          if (wasEmpty) cv.notify_one();
        },
        [&](uint64_t total) {
          uint64_t got = 0;
          while (got < total) {
            Msg* m;
            {
              std::unique_lock<std::mutex> g(mutex);
              cv.wait(g, [&] { return !deque.empty(); });
              m = deque.front();
              deque.pop_front();
            }
            run.consume(m);
            if (++got == uint64_t(kWarmUp)) t_counting = true;
          }
        });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    totals.add(run, allocs, secs);
  }
  totals.report(state, 1);
}

BENCHMARK(BM_DoubleQueuePipe)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineMutexDequeCondvar)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int producers : {1, 4, 8}) {
    const std::string arg = "/" + std::to_string(producers) + "/manual_time";
    qmx::bench::printRatio(reporter,
                           "doublequeue/baseline rate producers=" + std::to_string(producers),
                           "BM_DoubleQueuePipe" + arg, "BM_BaselineMutexDequeCondvar" + arg,
                           "msgs_per_s");
  }
  return 0;
}
