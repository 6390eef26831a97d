// Requests handed to the LUME3 adapter thread, from 1 and 4 producer
// threads: LUME3_Adapter::put (the adapter's lock, its request queue, one
// pipe byte when the queue goes from empty to one request; the thread runs
// the process bus loop, which returns on that byte) against a baseline of a
// mutex, a deque and a pipe under the same wake-up rule, drained by a
// thread of its own that sleeps in poll() on the pipe and takes the whole
// deque per wake-up. Both carry the same prepared messages (client shutdown
// requests without a handler, which the adapter drops at once); a last
// request that the adapter answers ends the timing. The adapter runs with
// "requestQueueReadThreshold" 1 (its default: one request per pass of the
// bus loop) and 1000. Messages per second of each, in turns within every
// iteration; the ratio adapter / baseline is printed last.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "adapters/lume3/LUME3_Adapter.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "connections/ConnectionMsgs.h"
#include "events/Event/EventSourceHandler.h"

using qmx::common::Message;
using qmx::support::SmartPtr;

namespace {

constexpr int kPerProducer = 50000;
constexpr int kBatch = 1000;

// Answered last: the adapter has handled every request put before it.
class Done : public qmx::sessionLayer::ConnectionClient {
 public:
  void incrementCount() override {}
  void decrementCount() override {}
  void putResponse(Message* msg) override {
    SmartPtr<Message> hold(msg);
    done.store(true);
  }
  bool isConnectionClientExiting() override { return false; }
  std::atomic<bool> done{false};
};

class NamedHandler : public qmx::common::EventSourceHandler {
 public:
  NamedHandler() : EventSourceHandler(qmx::common::ComponentName("Bench"), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  qmx::common::EventSource* getAsEventSource() override { return nullptr; }
  bool processReqMsg(SmartPtr<Message>&) override { return true; }
  bool processResponseMsg(SmartPtr<Message>&) override { return true; }
};

std::vector<std::vector<SmartPtr<Message>>> prepare(int producers) {
  std::vector<std::vector<SmartPtr<Message>>> out(producers);
  for (auto& v : out) {
    v.reserve(kPerProducer);
    for (int i = 0; i < kPerProducer; ++i)
      v.emplace_back(new qmx::sessionLayer::ClientShutdownReqMsg);
  }
  return out;
}

// The toolkit context with an adapter running.
struct World {
  explicit World(int threshold) : threshold(threshold) {
    qmx::common::Context::initialize();
    char path[] = "/tmp/lume3-put-bench-XXXXXX";
    int fd = mkstemp(path);
    const std::string text =
        "Logger\\AppLogger\\fileLoggerEnabled = false\n"
        "Adapters\\LUME3_Adapter\\requestQueueReadThreshold = " +
        std::to_string(threshold) + "\n";
    if (fd >= 0) {
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
    auto* staging = qmx::config::StagingConfigDatabase::create();
    staging->load(qmx::config::flatFile, path);
    db = qmx::config::ConfigDatabase::acquire("QMX");
    db->merge(*staging, "");
    staging->destroy();
    unlink(path);
    adapter = qmx::sessionLayer::LUME3_Adapter::acquire();
  }
  ~World() {
    if (adapter != nullptr) adapter->release();
    qmx::sessionLayer::LUME3_Adapter::packageShutdown();
    db->release();
    qmx::common::Context::uninitialize();
  }
  int threshold;
  qmx::config::ConfigDatabase* db = nullptr;
  qmx::sessionLayer::LUME3_Adapter* adapter = nullptr;
};

// The adapter of the last threshold asked for; a new threshold shuts the old
// adapter and its context down and starts a fresh one.
World& world(int threshold) {
  static World* w = nullptr;
  if (w == nullptr || w->threshold != threshold) {
    delete w;
    w = new World(threshold);
  }
  return *w;
}

// One round through the adapter: every producer puts its messages, then a
// last request that the adapter answers; seconds until that answer.
double adapterRound(World& w, NamedHandler& handler, int producers) {
  auto messages = prepare(producers);
  Done done;
  auto* last = new qmx::sessionLayer::ClientShutdownReqMsg;
  last->setEventSourceHandlerPtr(&handler);
  last->setConnectionClientPtr(&done);
  SmartPtr<Message> marker(last);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (SmartPtr<Message>& m : messages[p]) w.adapter->put(m);
    });
  for (std::thread& t : threads) t.join();
  w.adapter->put(marker);
  while (!done.done.load()) std::this_thread::yield();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One round of the baseline: mutex, deque, one pipe byte when the deque goes
// from empty to one message; the consumer drains the pipe and then the
// deque. Seconds until the consumer has handled every message; negative
// when no pipe can be had.
double baselineRound(int producers) {
  auto messages = prepare(producers);
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  std::mutex lock;
  std::deque<SmartPtr<Message>> queue;
  std::atomic<long> handled{0};
  const long total = static_cast<long>(producers) * kPerProducer;
  std::thread consumer([&] {
    std::deque<SmartPtr<Message>> batch;
    while (handled.load() < total) {
      struct pollfd p = {fds[0], POLLIN, 0};
      poll(&p, 1, 100);
      {
        std::lock_guard<std::mutex> g(lock);
        char b[16];
        while (read(fds[0], b, sizeof b) > 0) {
        }
        batch.swap(queue);
      }
      for (SmartPtr<Message>& m : batch) benchmark::DoNotOptimize(m->getMsgType());
      handled.fetch_add(static_cast<long>(batch.size()));
      batch.clear();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (SmartPtr<Message>& m : messages[p]) {
        std::lock_guard<std::mutex> g(lock);
        queue.push_back(m);
        if (queue.size() == 1) {
          const char b = 0;
          (void)!write(fds[1], &b, 1);
        }
      }
    });
  for (std::thread& t : threads) t.join();
  consumer.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fds[0]);
  close(fds[1]);
  return s;
}

// The adapter and the baseline in turns within each iteration (the order
// alternating), so both see the same load of a shared machine; messages per
// second of each over the whole repetition.
void BM_Lume3Put(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  World& w = world(static_cast<int>(state.range(1)));
  if (w.adapter == nullptr) {
    state.SkipWithError("no adapter");
    return;
  }
  NamedHandler handler;
  double adapterSeconds = 0, baselineSeconds = 0, sent = 0;
  bool adapterFirst = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (adapterFirst) {
      a = adapterRound(w, handler, producers);
      b = baselineRound(producers);
    } else {
      b = baselineRound(producers);
      a = adapterRound(w, handler, producers);
    }
    if (b < 0) {
      state.SkipWithError("pipe");
      return;
    }
    adapterFirst = !adapterFirst;
    state.SetIterationTime(a + b);
    adapterSeconds += a;
    baselineSeconds += b;
    sent += producers * kPerProducer;
  }
  state.counters["adapter_msgs_per_s"] = adapterSeconds > 0 ? sent / adapterSeconds : 0;
  state.counters["baseline_msgs_per_s"] = baselineSeconds > 0 ? sent / baselineSeconds : 0;
}

// Threshold 1 is the adapter's default ("requestQueueReadThreshold"): one
// request per pass of the bus loop. 1000 lets a pass take a burst.
BENCHMARK(BM_Lume3Put)
    ->ArgNames({"producers", "threshold"})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, kBatch})
    ->Args({4, kBatch})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int threshold : {1, kBatch}) {
    for (int producers : {1, 4}) {
      const std::string p = std::to_string(producers), t = std::to_string(threshold);
      const std::string run = "BM_Lume3Put/producers:" + p + "/threshold:" + t + "/manual_time";
      qmx::bench::printRatio(reporter, "lume3 put/baseline rate producers=" + p + " threshold=" + t,
                             qmx::bench::Figure{run, "adapter_msgs_per_s"},
                             qmx::bench::Figure{run, "baseline_msgs_per_s"});
    }
  }
  return 0;
}
