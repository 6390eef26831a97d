// The bus session's event loop and timer lists under load.
//
// BM_SessionLoop: the plain bus session (NoxSession::MainLoopCycle) watching
// the read ends of 1,000 pipes, 20 of them (2 %) made readable before every
// cycle, with 10,000 timers first due in 10-1,000 ms that re-arm themselves
// when they fire: with the same random interval (arg 0: a re-arm lands
// anywhere in the list) or all with 1,000 ms (arg 1: a re-arm lands at the
// end, as with periodic keep-alives); against a plain poll loop over the same pipes with a sorted
// timer array doing the same dispatch (a callback and closure per ready descriptor, one per due
// timer, the same re-arm). Each loop has a virtual clock that moves 1 ms per cycle, so both fire
// the same timers in the same cycles and nothing waits. The two run side by side in thread CPU
// time; the figures are time per cycle, cycles and timer firings per second. Goal: the session
// within 1.5x of the plain loop.
//
// BM_TimerAddRemove: 100,000 add/remove pairs on the timer wheels of the
// host-loop session (kvtEvmInitCst) against the same on the plain session's
// timer queue, each holding 10,000 live timers of 1 ms to 300 s, delays
// drawn from the same sequence. The goal of the wheels at least 5x faster
// was set against a sorted list that each add walked; the plain session's
// queue is a heap now, so the figure shows how the two compare rather than
// a goal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "bus/sessions/NoxCstSession.h"
#include "bus/sessions/NoxSession.h"
#include "foundation/Plat/Clock.h"

namespace {

using namespace qmx::nox;

constexpr int kDescriptors = 1000;
constexpr int kReadyPerCycle = 20;
constexpr int kStride = 53;  // spreads the ready pipes over the set (coprime with 1,000)
constexpr int kTimers = 10000;
constexpr int kCycleChunk = 20;
constexpr int64_t kNsPerMs = 1000000;

// A clock whose time of day the benchmark sets: each loop keeps its own
// virtual time and installs it while it runs.
int64_t g_virtualNs = 0;

class VirtualClock : public qmx::support::Clock {
 public:
  int64_t monotonicNs() const override { return qmx::support::Clock::system().monotonicNs(); }
  int64_t realtimeNs() const override { return g_virtualNs; }
};

int64_t systemRealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<uint32_t> randomDelays(size_t n, uint32_t lo, uint32_t hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> d(lo, hi);
  std::vector<uint32_t> out(n);
  for (auto& v : out) v = d(rng);
  return out;
}

struct Pipes {
  int read[kDescriptors];
  int write[kDescriptors];
  bool ok = true;
  Pipes() {
    for (int i = 0; i < kDescriptors; i++) {
      int p[2];
      if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
        ok = false;
        read[i] = write[i] = -1;
        continue;
      }
      read[i] = p[0];
      write[i] = p[1];
    }
  }
  ~Pipes() {
    for (int i = 0; i < kDescriptors; i++) {
      if (read[i] >= 0) close(read[i]);
      if (write[i] >= 0) close(write[i]);
    }
  }
};

// What both loops do each cycle and per event.
struct Work {
  Pipes* pipes = nullptr;
  int cursor = 0;
  int64_t nowNs = 0;  // this loop's virtual time
  uint64_t bytes = 0;
  uint64_t firings = 0;

  void stimulate() {
    char b = 1;
    for (int j = 0; j < kReadyPerCycle; j++) {
      ssize_t w = ::write(pipes->write[cursor], &b, 1);
      (void)w;
      cursor = (cursor + kStride) % kDescriptors;
    }
  }
  void drain(int fd) {
    char buf[64];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) bytes += static_cast<uint64_t>(r);
  }
};

// ---- the bus session ---------------------------------------------------------------------

struct SessionTimer {
  NoxSession* session;
  Work* work;
  uint32_t interval;
};

void sessionIo(void* closure, int fd, _NoxEventId*) { static_cast<Work*>(closure)->drain(fd); }

void sessionTimer(void* closure, _NoxEventId* id) {
  auto* t = static_cast<SessionTimer*>(closure);
  t->work->firings++;
  t->session->ResetTimer(id, t->interval);
}

// ---- the plain poll loop with a sorted timer array ------------------------------------------

class PlainLoop {
 public:
  using IoCallback = void (*)(void* closure, int fd);
  using TimerCallback = void (*)(void* closure, int slot);

  void addIo(int fd, IoCallback cb, void* closure) {
    fds_.push_back(pollfd{fd, POLLIN, 0});
    io_.push_back(Io{cb, closure});
  }
  // Timer `slot` due `ms` from now, after every timer due no later.
  void addTimer(int slot, uint32_t ms, TimerCallback cb, void* closure) {
    if (static_cast<size_t>(slot) >= timerCb_.size()) {
      timerCb_.resize(slot + 1);
      timerClosure_.resize(slot + 1);
    }
    timerCb_[slot] = cb;
    timerClosure_[slot] = closure;
    insert(Entry{qmx::support::realtimeNs() / 1000 + static_cast<int64_t>(ms) * 1000, slot});
  }
  void resetTimer(int slot, uint32_t ms) {
    insert(Entry{qmx::support::realtimeNs() / 1000 + static_cast<int64_t>(ms) * 1000, slot});
  }

  void cycle() {
    int64_t nowUs = qmx::support::realtimeNs() / 1000;
    int timeout = -1;
    if (!timers_.empty()) {
      int64_t ms = std::max<int64_t>(0, (timers_.front().expiryUs - nowUs + 999) / 1000);
      timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    int n = poll(fds_.data(), fds_.size(), timeout);
    if (n > 0)
      for (size_t i = 0; i < fds_.size(); i++)
        if (fds_[i].revents & (POLLIN | POLLHUP | POLLERR)) io_[i].cb(io_[i].closure, fds_[i].fd);
    // Due timers against one reading: the prefix of the array.
    nowUs = qmx::support::realtimeNs() / 1000;
    size_t due = 0;
    while (due < timers_.size() && timers_[due].expiryUs <= nowUs) due++;
    if (due == 0) return;
    fired_.assign(timers_.begin(), timers_.begin() + static_cast<long>(due));
    timers_.erase(timers_.begin(), timers_.begin() + static_cast<long>(due));
    for (const Entry& e : fired_) timerCb_[e.slot](timerClosure_[e.slot], e.slot);
  }

 private:
  struct Entry {
    int64_t expiryUs;
    int slot;
  };
  struct Io {
    IoCallback cb;
    void* closure;
  };
  void insert(const Entry& e) {
    auto at =
        std::upper_bound(timers_.begin(), timers_.end(), e,
                         [](const Entry& a, const Entry& b) { return a.expiryUs < b.expiryUs; });
    timers_.insert(at, e);
  }

  std::vector<pollfd> fds_;
  std::vector<Io> io_;
  std::vector<Entry> timers_;
  std::vector<Entry> fired_;
  std::vector<TimerCallback> timerCb_;
  std::vector<void*> timerClosure_;
};

struct PlainTimer {
  PlainLoop* loop;
  Work* work;
  uint32_t interval;
};

void plainIo(void* closure, int fd) { static_cast<Work*>(closure)->drain(fd); }

void plainTimer(void* closure, int slot) {
  auto* t = static_cast<PlainTimer*>(closure);
  t->work->firings++;
  t->loop->resetTimer(slot, t->interval);
}

// ---- (a) the loop under load ----------------------------------------------------------------

void BM_SessionLoop(benchmark::State& state) {
  Pipes pipes;
  if (!pipes.ok) {
    state.SkipWithError("pipe failed");
    return;
  }
  VirtualClock clock;
  const int64_t start = systemRealtimeNs();
  g_virtualNs = start;
  const qmx::support::Clock* previous = qmx::support::Clock::install(&clock);
  const std::vector<uint32_t> firstDue = randomDelays(kTimers, 10, 1000, 7);
  std::vector<uint32_t> intervals = firstDue;
  if (state.range(0) == 1) std::fill(intervals.begin(), intervals.end(), 1000);

  Work sessionWork, plainWork;
  sessionWork.pipes = plainWork.pipes = &pipes;
  sessionWork.nowNs = plainWork.nowNs = start;

  NoxSession session;
  std::vector<_NoxEventId*> ioIds(kDescriptors, nullptr);
  bool ok = true;
  for (int i = 0; i < kDescriptors; i++)
    ok = ok && session.AddIo(&ioIds[i], pipes.read[i], NOX_IO_READ, sessionIo, &sessionWork);
  std::vector<SessionTimer> sessionTimers(kTimers);
  for (int i = 0; i < kTimers; i++) {
    sessionTimers[i] = SessionTimer{&session, &sessionWork, intervals[i]};
    _NoxEventId* id = nullptr;
    ok = ok && session.AddTimer(&id, firstDue[i], sessionTimer, &sessionTimers[i]);
  }

  PlainLoop plain;
  for (int i = 0; i < kDescriptors; i++) plain.addIo(pipes.read[i], plainIo, &plainWork);
  std::vector<PlainTimer> plainTimers(kTimers);
  for (int i = 0; i < kTimers; i++) {
    plainTimers[i] = PlainTimer{&plain, &plainWork, intervals[i]};
    plain.addTimer(i, firstDue[i], plainTimer, &plainTimers[i]);
  }

  if (!ok) {
    qmx::support::Clock::install(previous);
    state.SkipWithError("registration failed");
    return;
  }

  auto sessionCycle = [&] {
    sessionWork.nowNs += kNsPerMs;
    g_virtualNs = sessionWork.nowNs;
    sessionWork.stimulate();
    session.MainLoopCycle();
  };
  auto plainCycle = [&] {
    plainWork.nowNs += kNsPerMs;
    g_virtualNs = plainWork.nowNs;
    plainWork.stimulate();
    plain.cycle();
  };
  qmx::bench::runPaired(state, kCycleChunk, sessionCycle, plainCycle);

  const double cycles = static_cast<double>(state.iterations()) * kCycleChunk;
  const double sessionSec = state.counters["subject_ns"] * cycles / 1e9;
  const double plainSec = state.counters["baseline_ns"] * cycles / 1e9;
  const double expectedBytes = cycles * kReadyPerCycle;
  if (static_cast<double>(sessionWork.bytes) != expectedBytes ||
      static_cast<double>(plainWork.bytes) != expectedBytes || sessionWork.firings == 0 ||
      sessionWork.firings != plainWork.firings)
    state.SkipWithError("the two loops did not do the same work");
  state.counters["firings_per_cycle"] = static_cast<double>(sessionWork.firings) / cycles;
  state.counters["session_cycles_per_s"] = cycles / sessionSec;
  state.counters["session_firings_per_s"] = static_cast<double>(sessionWork.firings) / sessionSec;
  state.counters["plain_cycles_per_s"] = cycles / plainSec;
  state.counters["plain_firings_per_s"] = static_cast<double>(plainWork.firings) / plainSec;

  for (_NoxEventId* id : ioIds) session.RemoveIo(id);
  qmx::support::Clock::install(previous);
}
BENCHMARK(BM_SessionLoop)->Arg(0)->Arg(1)->MinTime(0.5);

// ---- (b) timer add/remove at 10,000 live timers ----------------------------------------------

constexpr int kPairChunk = 1000;
constexpr int kPairIterations = 100;  // 100 x 1,000 = 100,000 pairs per repetition

void noTimer(void*, _NoxEventId*) {}

void BM_TimerAddRemove(benchmark::State& state) {
  if (noxSession || kvtEvmInitCst() < 0 || !noxSession) {
    state.SkipWithError("host-loop session not available");
    if (kvtEvmInit > 0) kvtEvmDeleteCst();
    return;
  }
  NoxSession* wheels = noxSession;
  NoxSession list;
  const std::vector<uint32_t> live = randomDelays(kTimers, 1, 300000, 11);
  const std::vector<uint32_t> delays = randomDelays(kPairChunk * 16, 1, 300000, 13);
  std::vector<_NoxEventId*> wheelIds(kTimers), listIds(kTimers);
  for (int i = 0; i < kTimers; i++) {
    wheels->AddTimer(&wheelIds[i], live[i], noTimer, nullptr);
    list.AddTimer(&listIds[i], live[i], noTimer, nullptr);
  }

  size_t wheelNext = 0, listNext = 0;
  auto wheelPair = [&] {
    _NoxEventId* id = nullptr;
    wheels->AddTimer(&id, delays[wheelNext], noTimer, nullptr);
    wheels->RemoveTimer(id);
    wheelNext = (wheelNext + 1) % delays.size();
  };
  auto listPair = [&] {
    _NoxEventId* id = nullptr;
    list.AddTimer(&id, delays[listNext], noTimer, nullptr);
    list.RemoveTimer(id);
    listNext = (listNext + 1) % delays.size();
  };
  qmx::bench::runPaired(state, kPairChunk, wheelPair, listPair);

  for (int i = 0; i < kTimers; i++) {
    wheels->RemoveTimer(wheelIds[i]);
    list.RemoveTimer(listIds[i]);
  }
  while (kvtEvmInit > 0) kvtEvmDeleteCst();
}
BENCHMARK(BM_TimerAddRemove)->Iterations(kPairIterations);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* kinds[] = {"random intervals", "1,000 ms intervals"};
  for (int k = 0; k < 2; k++) {
    const std::string loop = "BM_SessionLoop/" + std::to_string(k) + "/min_time:0.500";
    qmx::bench::printRatio(
        reporter, std::string("session loop / poll loop, ") + kinds[k] + " (time per cycle)",
        qmx::bench::Figure{loop, "subject_ns"}, qmx::bench::Figure{loop, "baseline_ns"});
    qmx::bench::printRatio(
        reporter, std::string("poll loop / session loop, ") + kinds[k] + " (timer firings/s)",
        qmx::bench::Figure{loop, "plain_firings_per_s"},
        qmx::bench::Figure{loop, "session_firings_per_s"});
  }
  const std::string pairs = "BM_TimerAddRemove/iterations:100";
  qmx::bench::printRatio(
      reporter, "timer wheels vs plain session timer heap, speed-up (add/remove pairs)",
      qmx::bench::Figure{pairs, "subject_ns"}, qmx::bench::Figure{pairs, "baseline_ns"},
      qmx::bench::Ratio::BaselineOverSubject);
  benchmark::Shutdown();
  return 0;
}
