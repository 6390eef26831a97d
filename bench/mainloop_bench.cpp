// Main loop costs, each against a baseline measured in the same run.
//
// Wake-up latency: a thread writes one byte into a pipe and spins until the
// read client's callback has run on the loop thread; the latency is from just
// before the write to the start of the callback. The baseline is a bare poll
// loop on a pipe doing the same. Pings to the two alternate so both see the
// same machine.
//
// Timers: arm 10,000 commands and run them all in one expiry pass, with equal
// intervals armed over time (the common case) and with scattered intervals.
// The baseline inserts the same expiries into a std::multimap and pops them.
//
// The last lines print the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "foundation/MainLoop/Select/KVTSelectNotifier.h"
#include "foundation/Plat/Clock.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close(r);
    close(w);
  }
};

// One ping: write a byte, spin until the loop has seen it.
int64_t ping(int fd, std::atomic<int64_t>& seenAt, int64_t& sentAt) {
  seenAt.store(0, std::memory_order_relaxed);
  sentAt = nowNs();
  char c = 'x';
  if (write(fd, &c, 1) != 1) std::abort();
  int64_t seen;
  while ((seen = seenAt.load(std::memory_order_acquire)) == 0) {
  }
  return seen - sentAt;
}

struct LoopRig {
  struct Reader : KVTIOClient {
    std::atomic<int64_t>* seenAt;
    void processIORead(int fd) override {
      int64_t t = nowNs();
      char buf[64];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      seenAt->store(t, std::memory_order_release);
    }
  };
  KVTSelectNotifier loop;
  Pipe pipe;
  Reader reader;
  std::atomic<int64_t> seenAt{0};
  std::thread thread;

  LoopRig() {
    reader.seenAt = &seenAt;
    loop.addReadClient(reader, pipe.r);
    thread = std::thread([this] { loop.enable(); });
  }
  ~LoopRig() {
    loop.disable();
    char c = 'q';
    (void)!write(pipe.w, &c, 1);  // wake the wait so the loop sees disable()
    thread.join();
    loop.dropReadClient(pipe.r);
  }
};

struct PollRig {
  Pipe pipe;
  std::atomic<int64_t> seenAt{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  PollRig() {
    thread = std::thread([this] {
      pollfd p{pipe.r, POLLIN, 0};
      while (!stop.load(std::memory_order_relaxed)) {
        if (poll(&p, 1, 1000) > 0 && (p.revents & POLLIN)) {
          int64_t t = nowNs();
          char buf[64];
          while (read(pipe.r, buf, sizeof buf) > 0) {
          }
          seenAt.store(t, std::memory_order_release);
        }
      }
    });
  }
  ~PollRig() {
    stop = true;
    char c = 'q';
    (void)!write(pipe.w, &c, 1);
    thread.join();
  }
};

double percentile(std::vector<int64_t> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * (v.size() - 1));
  return static_cast<double>(v[i]);
}

struct Wakeup {
  double loopP50 = 0, loopP99 = 0, pollP50 = 0, pollP99 = 0;
} g_wakeup;

void BM_WakeupLatency(benchmark::State& state) {
  constexpr int kPings = 10000;
  LoopRig loopRig;
  PollRig pollRig;
  std::vector<int64_t> loopLat, pollLat;
  for (auto _ : state) {
    loopLat.clear();
    pollLat.clear();
    int64_t sent;
    // Pings alternate, so a burst of load elsewhere hits both alike.
    for (int i = 0; i < kPings; ++i) {
      loopLat.push_back(ping(loopRig.pipe.w, loopRig.seenAt, sent));
      pollLat.push_back(ping(pollRig.pipe.w, pollRig.seenAt, sent));
    }
  }
  g_wakeup = {percentile(loopLat, 0.5), percentile(loopLat, 0.99), percentile(pollLat, 0.5),
              percentile(pollLat, 0.99)};
  state.counters["loop_p50_ns"] = g_wakeup.loopP50;
  state.counters["loop_p99_ns"] = g_wakeup.loopP99;
  state.counters["poll_p50_ns"] = g_wakeup.pollP50;
  state.counters["poll_p99_ns"] = g_wakeup.pollP99;
  state.counters["ratio_p50"] = g_wakeup.loopP50 / g_wakeup.pollP50;
  state.counters["ratio_p99"] = g_wakeup.loopP99 / g_wakeup.pollP99;
}
BENCHMARK(BM_WakeupLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// A clock the timer benchmark moves by hand, so one pass finds every command
// due.
class HandClock : public qmx::support::Clock {
 public:
  int64_t monotonicNs() const override { return mono.load(std::memory_order_relaxed); }
  int64_t realtimeNs() const override { return mono.load(std::memory_order_relaxed); }
  std::atomic<int64_t> mono{int64_t{1000} * 1000000000};
};

class PassLoop : public KVTSelectNotifier {
 public:
  using KVTEventNotifierImp::expireEvents;
  void pass() {
    lockNotifier();
    expireEvents();
    unlockNotifier();
  }
};

struct CountingCmd : KVTTimerCmd {
  explicit CountingCmd(KVTEventNotifier* n) : KVTTimerCmd(n) {}
  void processTimerEvent() override { ++*runs; }
  int* runs = nullptr;
};

constexpr int kTimers = 10000;
enum Pattern { kEqual, kScattered, kPatterns };
const char* const kPatternNames[kPatterns] = {"equal intervals", "scattered intervals"};

std::vector<int32_t> intervals(Pattern p) {
  std::vector<int32_t> out(kTimers, 5000);
  if (p == kScattered) {
    std::mt19937 rng(7);
    for (int32_t& v : out) v = 20 + static_cast<int32_t>(rng() % 60000);
  }
  return out;
}

void BM_ArmAndExpireTimers(benchmark::State& state) {
  const Pattern pattern = static_cast<Pattern>(state.range(0));
  const std::vector<int32_t> ms = intervals(pattern);
  HandClock clock;
  const qmx::support::Clock* previous = qmx::support::Clock::install(&clock);
  PassLoop loop;
  std::vector<std::unique_ptr<CountingCmd>> cmds;
  int runs = 0;
  for (int i = 0; i < kTimers; ++i) {
    cmds.push_back(std::make_unique<CountingCmd>(&loop));
    cmds.back()->runs = &runs;
    cmds.back()->setIntervalMs(ms[i]);
  }
  for (auto _ : state) {
    runs = 0;
    for (int i = 0; i < kTimers; ++i) {
      if ((i & 63) == 0) clock.mono.fetch_add(1000000);  // armed over time
      cmds[i]->activate();
    }
    clock.mono.fetch_add(int64_t{120} * 1000000000);
    loop.pass();
    if (runs != kTimers) state.SkipWithError("not every timer ran");
  }
  qmx::support::Clock::install(previous);
  state.SetItemsProcessed(state.iterations() * kTimers);
  state.SetLabel(kPatternNames[pattern]);
}

void BM_MultimapBaseline(benchmark::State& state) {
  const Pattern pattern = static_cast<Pattern>(state.range(0));
  const std::vector<int32_t> ms = intervals(pattern);
  int runs = 0;
  for (auto _ : state) {
    std::multimap<int64_t, int*> timers;
    int64_t now = int64_t{1000} * 1000;
    for (int i = 0; i < kTimers; ++i) {
      if ((i & 63) == 0) now += 1;
      timers.emplace(now + ms[i], &runs);
    }
    while (!timers.empty()) {
      ++*timers.begin()->second;
      timers.erase(timers.begin());
    }
    benchmark::DoNotOptimize(runs);
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
  state.SetLabel(kPatternNames[pattern]);
}

BENCHMARK(BM_ArmAndExpireTimers)->Arg(kEqual)->Arg(kScattered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultimapBaseline)->Arg(kEqual)->Arg(kScattered)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using qmx::bench::Figure;
  const std::string wake = "BM_WakeupLatency/iterations:1";
  qmx::bench::printRatio(reporter, "wake-up latency loop/poll median", Figure{wake, "loop_p50_ns"},
                         Figure{wake, "poll_p50_ns"});
  qmx::bench::printRatio(reporter, "wake-up latency loop/poll p99", Figure{wake, "loop_p99_ns"},
                         Figure{wake, "poll_p99_ns"});
  for (int p = 0; p < kPatterns; ++p) {
    const std::string arg = "/" + std::to_string(p);
    qmx::bench::printRatio(reporter,
                           "arm+expire " + std::to_string(kTimers) + " timers (" +
                               kPatternNames[p] + ") notifier/multimap",
                           "BM_ArmAndExpireTimers" + arg, "BM_MultimapBaseline" + arg,
                           qmx::bench::kRealTime);
  }
  benchmark::Shutdown();
  return 0;
}
