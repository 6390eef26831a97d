// Soak of the front under a stream faster than q: memory bound, memory given
// back, and the time q's thread spends inside the library per callback.
//
// The front library (libqmx.so) is loaded with dlopen as q loads it, over
// the host harness core; init in field mode and ssub of 1,000 items of the
// simulated distribution server (in process, its own serving thread). One
// iteration:
//   1. settle: q drains whatever waits, takes half a second of the trickle
//      of step 4, and the process stays idle until the adapter has given its
//      memory back; the resident size then is the level before the burst
//      (the library's fixed size);
//   2. burst: the server streams at full speed (rounds back to back) while
//      `f` costs a fixed time per record, so q falls behind, the adapter
//      reaches its bounds and pauses reading again and again; the resident
//      size is sampled every 20 ms (peak, and steady: the median of the
//      second half);
//   3. drain: `f` is q's default again and the stream stops; q takes what
//      waits at full speed, every callback hitting the front's budget;
//   4. trickle: the stream goes on at a rate q keeps up with (a round of
//      every item each 20 ms) while the adapter gives its memory back (a
//      second after the drain), until a little after the resident size has
//      fallen: each callback of this step is timed on its own, and one that
//      waited on a lock the give-back holds (the allocator's) shows as a
//      wait;
//   5. idle: the backlog stays drained; the resident size after it is
//      compared with the level before the burst.
// Every callback of steps 2 and 3 is split into the time inside the q
// functions it called (`f`: q's own) and the rest, the time q's thread
// spends inside the library, in wall and CPU time; its context switches and
// page faults say where wall time beyond the CPU time went (a processor
// given to another thread, or a wait), and the scheduler's run-queue wait
// says how long the thread was ready but had no processor. The library's
// own time, what it took with a processor of its own, is its CPU time when
// it never slept, else its wall time less that wait.
// CPU time itself can hold the machine's time on a virtual machine (the
// host running something else while the thread's processor was charged),
// so each callback also gives the steal time of its processor (where the
// kernel keeps it), its preemptions outside q's functions and its records:
// the callback with the longest library CPU time is set against what its
// records take at the median CPU time per record, the rest being time
// charged beyond its work; and the library's steps (the time it took for
// each 8 records it made) show where: a step over 1 ms that was no wait for
// a processor is a stall, and the library's work is its CPU time less
// those stalls. Every callback over 10 ms of library wall time,
// or over 5 ms of library CPU time, is printed with these figures.
// The item events and bytes waiting at each pause come from the adapter's
// log lines.
//
// Stalls of the machine itself: before each burst, q's thread reads its
// clocks in a tight loop for a second on its CPU. A step between two reads
// in which its CPU time advanced by more than 50 us is time charged to the
// thread while it ran none of its own code (interrupts, or a virtual
// processor the host did not run); the longest such stall and their share
// of the second show how much of any callback's CPU time is the machine's,
// not the library's.
//
// Placement: q's thread alone on the first CPU of the set the program runs
// on (scripts/bench gives it two), the server's and the library's threads
// on the second.
//
// Ratio lines for scripts/bench's table (goals: resident size after the
// drain at most 1.2 times the level before; peak growth within the byte
// bound; library time per callback under 10 ms).
//
// Options (after the benchmark's own): --soak_ms=N (burst length, default
// 8000: long enough to reach the bounds many times), --cost_us=N (f's cost
// per record, default 20), --max_bytes=N and --max_events=N (the pool's
// "maxOutstandingBytes" and "maxOutstanding"; default: the library's),
// --realtime=1 (q's thread runs under the real-time FIFO policy while it
// probes, bursts and drains, so no other program's thread takes its CPU
// from it: per-callback wall time as on a CPU kept for q; needs the right
// to set it, and leaves the other threads of the set as they are).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchPin.h"
#include "BenchProcess.h"
#include "BenchRatios.h"
#include "FrontHost.h"
#include "pexsim/PexSimServer.h"
#include "qhost/QHost.h"

namespace {

namespace qh = qmx::qhost;
using qmx::pexsim::PexSimServer;

enum { kItems = 1000 };
constexpr double kCallbackLimitMs = 10;
// Time the process stays idle before a measure of the resident size: the
// adapter gives memory back once the backlog has stayed drained for a
// second.
constexpr int kIdleMs = 2500;

struct Options {
  long soakMs = 8000;
  long costUs = 20;
  long maxBytes = -1;   // -1: the library's default
  long maxEvents = -1;  // -1: the library's default
  bool realtime = false;
};
Options gOptions;

using benchproc::loadAverage;
using benchproc::nowNs;
using benchproc::readFile;
using benchproc::residentBytes;

// The calling thread's CPU time (ns).
int64_t threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The calling thread under the real-time FIFO policy (on) or the normal one;
// false when the system refuses.
bool realtimeThread(bool on) {
  sched_param p{};
  p.sched_priority = on ? 1 : 0;
  return pthread_setschedparam(pthread_self(), on ? SCHED_FIFO : SCHED_OTHER, &p) == 0;
}

// Steps of the CPU clock between two reads of a tight loop, over `ms`.
struct Stalls {
  double longestMs = 0;  // the longest step over 50 us
  double share = 0;      // those steps' sum over the time probed
};
Stalls probeStalls(int ms) {
  constexpr int64_t kStallNs = 50 * 1000;
  Stalls out;
  const int64_t start = nowNs();
  const int64_t end = start + int64_t(ms) * 1000000;
  int64_t lastCpu = threadCpuNs();
  int64_t stalled = 0;
  for (;;) {
    const int64_t now = nowNs();
    const int64_t cpu = threadCpuNs();
    const int64_t step = cpu - lastCpu;
    lastCpu = cpu;
    if (step > kStallNs) {
      stalled += step;
      out.longestMs = std::max(out.longestMs, double(step) / 1e6);
    }
    if (now >= end) break;
  }
  out.share = double(stalled) / double(nowNs() - start);
  return out;
}

using fronthost::quantile;

struct World {
  fronthost::ScratchDir dir;
  fronthost::SimServer server;
  fronthost::Front front;
  std::string failure;

  bool ok() const { return failure.empty(); }

  World() {
    // The server's thread and the threads the library starts inherit the
    // second CPU of the set; q's thread moves to the first once the items
    // are open, so it waits for no thread of this process (q has a core of
    // its own, the server is another machine).
    qmx::bench::pinThread(1);
    if (!dir.enter("/tmp/front-soak-bench-XXXXXX")) {
      failure = "chdir";
      return;
    }
    std::string error;
    if (!server.start(&error)) {
      failure = "server: " + error;
      return;
    }
    std::string cfg = fronthost::pexedConfig(server.sim->port());
    // The pause lines are read from the log: it must not roll over.
    cfg = std::regex_replace(cfg, std::regex("maxLogFileSize = [0-9]+"),
                             "maxLogFileSize = 268435456");
    const std::string pool = "Control\\MessagePools\\MarketDataItemEventPool\\";
    if (gOptions.maxBytes >= 0)
      cfg += pool + "maxOutstandingBytes = " + std::to_string(gOptions.maxBytes) + "\n";
    if (gOptions.maxEvents >= 0)
      cfg += pool + "maxOutstanding = " + std::to_string(gOptions.maxEvents) + "\n";
    mkdir("etc", 0755);
    std::ofstream("etc/pexed.cfg") << cfg;

    qh::reset();
    qh::setRecording(false);
    // Freed q objects are handed on at once, as in q: the harness's
    // quarantine of freed blocks would otherwise count as the process's
    // memory. What q keeps for its next objects (q_store_mb) does count, as
    // it does in q.
    qh::setQuarantine(0);
    failure = front.load();
    if (!failure.empty()) return;
    std::string items;
    for (int i = 0; i < kItems; ++i) items += "`ITEM" + std::to_string(i);
    std::string perr;
    qh::Value r = qh::call(front.ssub, qh::sym("IDN"), qh::parse(items, &perr));
    if (r.isError()) {
      failure = "ssub: " + r.text;
      return;
    }
    if (!qh::runUntil([] { return qh::countRecords() >= kItems; }, 30000)) {
      failure = "images missing: " + std::to_string(qh::countRecords()) + " records";
      return;
    }
    qmx::bench::pinThread(0);
  }

  ~World() {
    // The front stays loaded (q never unloads it); the server stops first.
    dir.leave();
  }
};

World* gWorld = nullptr;

using fronthost::drainHost;

// Runs the host loop for `ms`, sampling the resident size every 20 ms.
void runSampled(long ms, std::vector<double>* rss) {
  const int64_t end = nowNs() + int64_t(ms) * 1000000;
  int64_t next = 0;
  while (nowNs() < end) {
    qh::pollOnce(1);
    if (nowNs() >= next) {
      rss->push_back(residentBytes());
      next = nowNs() + 20 * 1000000LL;
    }
  }
}

// A round of every item each 20 ms for `ms`, or until 200 ms after the
// resident size has fallen below `until`.
void trickle(PexSimServer& sim, long ms, double until = 0) {
  const int64_t end = nowNs() + int64_t(ms) * 1000000;
  int64_t stopAt = end;
  while (nowNs() < stopAt) {
    sim.publishNow();
    qh::runFor(20);
    if (stopAt == end && residentBytes() < until) stopAt = nowNs() + 200 * 1000000LL;
  }
}

// f costs `costNs` per record: a busy wait as q's own work would be, or a
// sleep for a real-time q thread (which would otherwise hold its processor
// past the system's real-time share and be stopped for the rest of each
// period, a wait no q would have).
void slowF(int64_t costNs, bool sleep) {
  qh::setFunction("f", [costNs, sleep](const std::vector<K>& args) -> K {
    K x = args.empty() ? nullptr : args.back();
    const int64_t cost = costNs * (x != nullptr ? x->n : 0);
    if (sleep) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(cost));
      return nullptr;
    }
    const int64_t until = nowNs() + cost;
    while (nowNs() < until) {
    }
    return nullptr;
  });
}

// The adapter's pause lines since the last call: item events and bytes
// waiting, and the byte bound in force.
struct Pause {
  double events, bytes, byteBound;
};
std::vector<Pause> pausesLogged(size_t* skip) {
  std::ifstream in("qmx.log");
  std::string line;
  std::vector<Pause> out;
  static const std::regex pause(
      "([0-9]+) item events of ([0-9]+) bytes wait to be dispatched \\(maxOutstanding [0-9]+, "
      "maxOutstandingBytes ([0-9]+)\\)");
  size_t n = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, pause)) continue;
    if (n++ < *skip) continue;
    out.push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3])});
  }
  *skip = n;
  return out;
}

// The library's part of a callback (the whole less its calls into q).
struct LibraryPart {
  double wallMs, cpuMs, waitMs, stealMs, longestStepMs, slowStepsMs;
  // Context switches and minor page faults outside q's functions.
  long long slept, preempted, faults;
  explicit LibraryPart(const qh::CallbackTime& t)
      : wallMs(double(t.totalNs - t.inQNs) / 1e6),
        cpuMs(double(t.totalCpuNs - t.inQCpuNs) / 1e6),
        waitMs(double(t.runQueueWaitNs - t.inQRunQueueWaitNs) / 1e6),
        stealMs(double(t.stealNs) / 1e6),
        longestStepMs(double(t.longestStepNs) / 1e6),
        slowStepsMs(double(t.slowStepsNs) / 1e6),
        slept(static_cast<long long>(t.voluntarySwitches - t.inQVoluntarySwitches)),
        preempted(static_cast<long long>(t.involuntarySwitches - t.inQInvoluntarySwitches)),
        faults(static_cast<long long>(t.minorFaults - t.inQMinorFaults)) {}
  // What it took with a processor of its own: its CPU time when it never
  // slept (the rest of its wall time was a wait for a processor, which the
  // readings at its edges can split unevenly by a preemption), else its
  // wall time less its wait, the sleep included.
  double ownMs() const { return slept > 0 ? wallMs - waitMs : cpuMs; }
  // Off its processor without waiting for one: asleep on a lock, a page or
  // the kernel.
  double asleepMs() const { return slept > 0 ? std::max(0.0, wallMs - cpuMs - waitMs) : 0; }
  // Time in steps over 1 ms (8 records' work takes microseconds) that was
  // no wait for a processor: charged as CPU time while the thread made no
  // headway, a stall of the machine (or one costly event). None is counted
  // where the library faulted pages in: a fault's kernel work is time spent
  // on the library's memory.
  double stalledMs() const { return faults > 0 ? 0 : std::max(0.0, slowStepsMs - waitMs); }
  // Its CPU time less those stalls: the library's work.
  double workMs() const { return std::max(0.0, cpuMs - stalledMs()); }
};

// One line for a callback, with its start on the steady clock, to find it
// in a system trace taken beside the run (perf record -k mono).
void printCallback(const char* what, const qh::CallbackTime& t) {
  const LibraryPart lib(t);
  std::fprintf(
      stderr,
      "soak %s at %.6f s on cpu %d: library %.2f ms (cpu %.2f, waiting for a processor "
      "%.2f, asleep %.2f in %lld sleeps, preempted %lld times, %lld faults; before f %.2f, "
      "cpu %.2f; "
      "longest step %.2f, steps over 1 ms %.2f, work %.2f), in f %.2f ms "
      "with %lld records; whole callback: steal %.0f ms, %lld waits, %lld preempted, "
      "%lld minor and %lld major faults\n",
      what, double(t.startNs) / 1e9, t.cpu, lib.wallMs, lib.cpuMs, lib.waitMs, lib.asleepMs(),
      lib.slept, lib.preempted, lib.faults, double(t.beforeLastQNs) / 1e6,
      double(t.beforeLastQCpuNs) / 1e6, lib.longestStepMs, lib.slowStepsMs, lib.workMs(),
      double(t.inQNs) / 1e6, static_cast<long long>(t.recordsToQ), lib.stealMs,
      static_cast<long long>(t.voluntarySwitches), static_cast<long long>(t.involuntarySwitches),
      static_cast<long long>(t.minorFaults), static_cast<long long>(t.majorFaults));
}

// A callback whose library CPU time is past this is printed too: the
// consume's budget is 3 ms of wall time, so more CPU than this is either
// work the budget did not bound or time the machine charged to the thread.
constexpr double kCpuNoteMs = 5;
// Callbacks with at least this many records give the library's CPU time per
// record (its fixed cost per callback then weighs little).
constexpr int64_t kRecordsForRate = 1000;

// Per callback: the library's share and q's, and where its wall time went.
struct Callbacks {
  std::vector<double> libMs, libCpuMs, libOwnMs, libBlockedMs, qMs, libWorkMs;
  // The library's time before f (the consume loop), wall and CPU, and its
  // CPU time after f began: a few hundred instructions (the records' count
  // let go, the give-back gate left, perhaps a byte to the wake-up pipe),
  // so what it holds beyond that is the machine's.
  std::vector<double> loopMs, loopCpuMs, afterFCpuMs;
  // The library's CPU time per record (ns), in callbacks with many.
  std::vector<double> cpuNsPerRecord;
  // overLimitOwn: over the limit even less the wait for a processor.
  double overLimit = 0, overLimitPreempted = 0, overLimitWaited = 0, overLimitOwn = 0;
  double cpuOverNote = 0, cpuOverLimit = 0;
  double waited = 0;  // callbacks with any wait
  double faultsAtLongestCpu = 0, mostFaults = 0;
  double stealNs = 0, wallNs = 0;  // over every callback
  // The callback with the longest library time (wall).
  qh::CallbackTime longest;
  // The callback with the longest library CPU time.
  qh::CallbackTime longestCpuAt;
  void take() {
    double longestCpu = -1;
    for (const qh::CallbackTime& t : qh::takeCallbackTimes()) {
      const LibraryPart lib(t);
      if (t.totalNs - t.inQNs > longest.totalNs - longest.inQNs) longest = t;
      libMs.push_back(lib.wallMs);
      libCpuMs.push_back(lib.cpuMs);
      libOwnMs.push_back(lib.ownMs());
      libBlockedMs.push_back(lib.asleepMs());
      libWorkMs.push_back(lib.workMs());
      qMs.push_back(double(t.inQNs) / 1e6);
      loopMs.push_back(double(t.beforeLastQNs) / 1e6);
      loopCpuMs.push_back(double(t.beforeLastQCpuNs) / 1e6);
      if (t.beforeLastQNs > 0) afterFCpuMs.push_back(lib.cpuMs - double(t.beforeLastQCpuNs) / 1e6);
      if (t.recordsToQ >= kRecordsForRate)
        cpuNsPerRecord.push_back(lib.cpuMs * 1e6 / double(t.recordsToQ));
      stealNs += double(t.stealNs);
      wallNs += double(t.totalNs);
      mostFaults = std::max(mostFaults, double(t.minorFaults));
      if (t.voluntarySwitches > 0) ++waited;
      if (lib.cpuMs > longestCpu) {
        longestCpu = lib.cpuMs;
        faultsAtLongestCpu = double(t.minorFaults);
        longestCpuAt = t;
      }
      if (lib.cpuMs > kCpuNoteMs) ++cpuOverNote;
      if (lib.cpuMs > kCallbackLimitMs) ++cpuOverLimit;
      if (lib.wallMs > kCallbackLimitMs) {
        ++overLimit;
        if (t.involuntarySwitches > 0) ++overLimitPreempted;
        if (t.voluntarySwitches > 0) ++overLimitWaited;
        if (lib.ownMs() > kCallbackLimitMs) ++overLimitOwn;
        printCallback("long callback", t);
      } else if (lib.cpuMs > kCpuNoteMs) {
        printCallback("callback long on the CPU", t);
      }
    }
  }
  // The longest library CPU time less what its records take at the median
  // rate: time the thread was charged beyond its work (the machine's, or
  // work the budget did not bound).
  double longestCpuExcessMs() const {
    if (cpuNsPerRecord.empty()) return 0;
    const LibraryPart lib(longestCpuAt);
    return lib.cpuMs - double(longestCpuAt.recordsToQ) * quantile(cpuNsPerRecord, 0.5) / 1e6;
  }
};

void BM_Soak(benchmark::State& state) {
  World& w = *gWorld;
  if (!w.ok()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  PexSimServer& sim = *w.server.sim;
  size_t pausesSeen = 0;
  std::vector<double> rss;
  Callbacks callbacks, inTrickle;
  std::vector<double> stallLongest, stallShare;
  double before = 0, after = 0, records = 0, drained = 0, trickled = 0, qStore = 0;
  bool realtime = false;
  for (auto _ : state) {
    // 1. Settle: what an earlier iteration left has drained and been given
    // back.
    qh::setFunction("f", nullptr);
    drainHost(60000);
    trickle(sim, 500);
    drainHost(5000);
    qh::runFor(kIdleMs);
    pausesLogged(&pausesSeen);
    before = residentBytes();
    const size_t r0 = qh::countRecords();
    if (gOptions.realtime) realtime = realtimeThread(true);
    const Stalls stalls = probeStalls(1000);
    stallLongest.push_back(stalls.longestMs);
    stallShare.push_back(stalls.share);
    // 2. Burst into a slow f.
    slowF(gOptions.costUs * 1000, realtime);
    qh::takeCallbackTimes();
    qh::recordCallbackTimes(true);
    sim.setFullSpeed(true);
    runSampled(gOptions.soakMs, &rss);
    sim.setFullSpeed(false);
    // 3. Drain at q's full speed.
    qh::setFunction("f", nullptr);
    drainHost(120000);
    callbacks.take();
    records = double(qh::countRecords() - r0);
    // 4. Trickle while the memory is given back: a round every 20 ms, so
    // callbacks fall inside the give-back, until a little after the
    // resident size has dropped (or 3 s).
    drained = residentBytes();
    trickle(sim, 3000, drained - 2e6);
    qh::recordCallbackTimes(false);
    if (realtime) realtimeThread(false);
    inTrickle.take();
    trickled = residentBytes();
    // 5. Idle: the backlog stays drained.
    qh::runFor(kIdleMs);
    after = residentBytes();
    qStore = double(qh::storedBytes());
  }
  const std::vector<Pause> pauses = pausesLogged(&pausesSeen);
  std::vector<double> events, bytes;
  double byteBound = gOptions.maxBytes > 0 ? double(gOptions.maxBytes) : 0;
  for (const Pause& p : pauses) {
    events.push_back(p.events);
    bytes.push_back(p.bytes);
    byteBound = p.byteBound;
  }
  const std::vector<double> steady(rss.begin() + long(rss.size() / 2), rss.end());
  const double peak = quantile(rss, 1);
  state.counters["records"] = records;
  state.counters["rss_before_mb"] = before / 1e6;
  state.counters["rss_peak_mb"] = peak / 1e6;
  state.counters["rss_steady_mb"] = quantile(steady, 0.5) / 1e6;
  state.counters["rss_peak_growth_mb"] = (peak - before) / 1e6;
  state.counters["byte_bound_mb"] = byteBound / 1e6;
  state.counters["rss_after_drain_mb"] = after / 1e6;
  state.counters["q_store_mb"] = qStore / 1e6;
  state.counters["rss_given_back_in_trickle_mb"] = (drained - trickled) / 1e6;
  state.counters["trickle_callbacks"] = double(inTrickle.libMs.size());
  state.counters["trickle_lib_longest_ms"] = quantile(inTrickle.libMs, 1);
  state.counters["trickle_lib_cpu_longest_ms"] = quantile(inTrickle.libCpuMs, 1);
  state.counters["trickle_waited"] = inTrickle.waited;
  state.counters["pauses"] = double(pauses.size());
  state.counters["pause_events_min"] = quantile(events, 0);
  state.counters["pause_events_max"] = quantile(events, 1);
  state.counters["pause_bytes_max_mb"] = quantile(bytes, 1) / 1e6;
  state.counters["callbacks"] = double(callbacks.libMs.size());
  state.counters["lib_longest_ms"] = quantile(callbacks.libMs, 1);
  state.counters["lib_p99_ms"] = quantile(callbacks.libMs, 0.99);
  state.counters["lib_cpu_longest_ms"] = quantile(callbacks.libCpuMs, 1);
  state.counters["lib_cpu_p99_ms"] = quantile(callbacks.libCpuMs, 0.99);
  state.counters["lib_own_longest_ms"] = quantile(callbacks.libOwnMs, 1);
  state.counters["lib_own_p99_ms"] = quantile(callbacks.libOwnMs, 0.99);
  state.counters["lib_blocked_longest_ms"] = quantile(callbacks.libBlockedMs, 1);
  state.counters["lib_own_over_10ms"] = callbacks.overLimitOwn;
  state.counters["lib_work_longest_ms"] = quantile(callbacks.libWorkMs, 1);
  state.counters["lib_work_p99_ms"] = quantile(callbacks.libWorkMs, 0.99);
  state.counters["lib_cpu_over_5ms"] = callbacks.cpuOverNote;
  state.counters["lib_cpu_over_10ms"] = callbacks.cpuOverLimit;
  state.counters["steal_share"] = callbacks.wallNs > 0 ? callbacks.stealNs / callbacks.wallNs : 0;
  state.counters["cpu_ns_per_record"] = quantile(callbacks.cpuNsPerRecord, 0.5);
  state.counters["before_f_longest_ms"] = quantile(callbacks.loopMs, 1);
  state.counters["before_f_cpu_longest_ms"] = quantile(callbacks.loopCpuMs, 1);
  state.counters["after_f_cpu_p50_ms"] = quantile(callbacks.afterFCpuMs, 0.5);
  state.counters["after_f_cpu_longest_ms"] = quantile(callbacks.afterFCpuMs, 1);
  state.counters["stall_longest_ms"] = quantile(stallLongest, 1);
  state.counters["stall_share"] = quantile(stallShare, 1);
  state.counters["realtime"] = realtime ? 1 : 0;
  state.counters["in_q_longest_ms"] = quantile(callbacks.qMs, 1);
  state.counters["lib_over_10ms"] = callbacks.overLimit;
  state.counters["over_10ms_preempted"] = callbacks.overLimitPreempted;
  state.counters["over_10ms_waited"] = callbacks.overLimitWaited;
  state.counters["faults_at_longest_cpu"] = callbacks.faultsAtLongestCpu;
  state.counters["most_faults"] = callbacks.mostFaults;
  const qh::CallbackTime& l = callbacks.longest;
  state.counters["longest_cpu_ms"] = double(l.totalCpuNs - l.inQCpuNs) / 1e6;
  state.counters["longest_run_queue_wait_ms"] =
      double(l.runQueueWaitNs - l.inQRunQueueWaitNs) / 1e6;
  state.counters["longest_faults"] = double(l.minorFaults);
  state.counters["longest_waits"] = double(l.voluntarySwitches);
  state.counters["longest_preempted"] = double(l.involuntarySwitches);
  state.counters["longest_lib_preempted"] = double(LibraryPart(l).preempted);
  const qh::CallbackTime& c = callbacks.longestCpuAt;
  state.counters["longest_cpu_wall_ms"] = double(c.totalNs - c.inQNs) / 1e6;
  state.counters["longest_cpu_waits"] = double(c.voluntarySwitches);
  state.counters["longest_cpu_preempted"] = double(c.involuntarySwitches);
  state.counters["longest_cpu_lib_preempted"] = double(LibraryPart(c).preempted);
  state.counters["longest_cpu_records"] = double(c.recordsToQ);
  state.counters["longest_cpu_steal_ms"] = double(c.stealNs) / 1e6;
  state.counters["longest_cpu_excess_ms"] = callbacks.longestCpuExcessMs();
  state.counters["longest_cpu_before_f_ms"] = double(c.beforeLastQCpuNs) / 1e6;
  state.counters["longest_cpu_longest_step_ms"] = LibraryPart(c).longestStepMs;
  state.counters["longest_cpu_stalled_ms"] = LibraryPart(c).stalledMs();
  state.counters["limit_ms"] = kCallbackLimitMs;
  state.counters["load1"] = loadAverage();
}

// --name=N options; false on anything else.
bool parseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const size_t eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) return false;
    const std::string name = a.substr(2, eq - 2);
    char* end = nullptr;
    const long v = std::strtol(a.c_str() + eq + 1, &end, 10);
    if (end == a.c_str() + eq + 1 || *end != '\0' || v < 0) return false;
    if (name == "soak_ms" && v > 0)
      gOptions.soakMs = v;
    else if (name == "cost_us")
      gOptions.costUs = v;
    else if (name == "max_bytes")
      gOptions.maxBytes = v;
    else if (name == "max_events")
      gOptions.maxEvents = v;
    else if (name == "realtime" && v <= 1)
      gOptions.realtime = v == 1;
    else
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!parseOptions(argc, argv)) {
    std::fprintf(stderr,
                 "usage: %s [benchmark options] [--soak_ms=N] [--cost_us=N] [--max_bytes=N] "
                 "[--max_events=N] [--realtime=0|1]\n",
                 argv[0]);
    return 2;
  }
  gWorld = new World;
  if (!gWorld->ok()) std::fprintf(stderr, "front soak: %s\n", gWorld->failure.c_str());
  benchmark::RegisterBenchmark("BM_Soak", BM_Soak)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string run = "BM_Soak/iterations:1/real_time";
  using qmx::bench::printRatio;
  printRatio(reporter, "soak resident size after the drain vs before the burst",
             {run, "rss_after_drain_mb"}, {run, "rss_before_mb"});
  printRatio(reporter, "soak peak resident growth vs the byte bound", {run, "rss_peak_growth_mb"},
             {run, "byte_bound_mb"});
  printRatio(reporter, "soak longest library time per callback vs 10 ms", {run, "lib_longest_ms"},
             {run, "limit_ms"});
  printRatio(reporter, "soak p99 library time per callback vs 10 ms", {run, "lib_p99_ms"},
             {run, "limit_ms"});
  printRatio(reporter, "soak longest library CPU time per callback vs 10 ms",
             {run, "lib_cpu_longest_ms"}, {run, "limit_ms"});
  printRatio(reporter, "soak longest library time per callback with a processor vs 10 ms",
             {run, "lib_own_longest_ms"}, {run, "limit_ms"});
  // The figures of the table on time per callback, for scripts/bench's.
  struct Shown {
    const char* label;
    const char* what;
  };
  const Shown shown[] = {
      {"soak longest library own time per callback, ms", "lib_own_longest_ms"},
      {"soak p99 library own time per callback, ms", "lib_own_p99_ms"},
      {"soak longest library CPU time per callback, ms", "lib_cpu_longest_ms"},
      {"soak p99 library CPU time per callback, ms", "lib_cpu_p99_ms"},
      {"soak callbacks over 10 ms of library own time", "lib_own_over_10ms"},
      {"soak longest library work (CPU time less stalls) per callback, ms", "lib_work_longest_ms"},
      {"soak longest CPU callback: its stalls, ms", "longest_cpu_stalled_ms"},
      {"soak longest library wall time per callback, ms", "lib_longest_ms"},
      {"soak its wait for a processor, ms", "longest_run_queue_wait_ms"},
      {"soak callbacks over 10 ms of library wall time", "lib_over_10ms"},
      {"soak library CPU time per record, ns", "cpu_ns_per_record"},
      {"soak longest CPU callback beyond its records at that rate, ms", "longest_cpu_excess_ms"},
      {"soak longest library CPU time after f began (a few hundred instructions), ms",
       "after_f_cpu_longest_ms"},
      {"soak steal share of q's processor in callbacks", "steal_share"},
      {"soak stall share of q's processor before the burst", "stall_share"},
      {"soak resident size before the burst, MB", "rss_before_mb"},
      {"soak peak resident growth, MB", "rss_peak_growth_mb"},
      {"soak resident size after the drain, MB", "rss_after_drain_mb"},
      {"soak load average", "load1"},
  };
  for (const Shown& f : shown) qmx::bench::printFigure(reporter, f.label, {run, f.what});
  for (const char* what : {"records",
                           "rss_before_mb",
                           "rss_peak_mb",
                           "rss_steady_mb",
                           "rss_peak_growth_mb",
                           "byte_bound_mb",
                           "rss_after_drain_mb",
                           "q_store_mb",
                           "rss_given_back_in_trickle_mb",
                           "trickle_callbacks",
                           "trickle_lib_longest_ms",
                           "trickle_lib_cpu_longest_ms",
                           "trickle_waited",
                           "pauses",
                           "pause_events_min",
                           "pause_events_max",
                           "pause_bytes_max_mb",
                           "callbacks",
                           "lib_longest_ms",
                           "lib_p99_ms",
                           "lib_cpu_longest_ms",
                           "lib_cpu_p99_ms",
                           "lib_own_longest_ms",
                           "lib_own_p99_ms",
                           "lib_blocked_longest_ms",
                           "lib_own_over_10ms",
                           "lib_work_longest_ms",
                           "lib_work_p99_ms",
                           "lib_cpu_over_5ms",
                           "lib_cpu_over_10ms",
                           "steal_share",
                           "cpu_ns_per_record",
                           "before_f_longest_ms",
                           "before_f_cpu_longest_ms",
                           "after_f_cpu_p50_ms",
                           "after_f_cpu_longest_ms",
                           "stall_longest_ms",
                           "stall_share",
                           "realtime",
                           "in_q_longest_ms",
                           "lib_over_10ms",
                           "over_10ms_preempted",
                           "over_10ms_waited",
                           "faults_at_longest_cpu",
                           "most_faults",
                           "longest_cpu_ms",
                           "longest_run_queue_wait_ms",
                           "longest_faults",
                           "longest_waits",
                           "longest_preempted",
                           "longest_lib_preempted",
                           "longest_cpu_wall_ms",
                           "longest_cpu_waits",
                           "longest_cpu_preempted",
                           "longest_cpu_lib_preempted",
                           "longest_cpu_records",
                           "longest_cpu_steal_ms",
                           "longest_cpu_excess_ms",
                           "longest_cpu_before_f_ms",
                           "longest_cpu_longest_step_ms",
                           "longest_cpu_stalled_ms",
                           "load1"}) {
    std::vector<double> v = reporter.figures(run, what);
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    const double median = (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
    std::printf("soak %s: %.4g (%.4g-%.4g)\n", what, median, v.front(), v.back());
  }
  delete gWorld;
  benchmark::Shutdown();
  return 0;
}
