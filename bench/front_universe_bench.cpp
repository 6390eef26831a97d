// A universe of items held from q: how long q's thread is held in one
// callback, and what memory the process keeps, at 1,000, 10,000 and 50,000
// items on one road; and how long a small road's records wait behind the
// bursts of a big one in the same session (BM_SmallBesideBig, below).
//
// Subject: the front library (libqmx.so) loaded with dlopen as q loads it,
// over the host harness core, in a child process of its own for each run (a
// road and a size), so that each run starts with a fresh toolkit and its
// resident size is its own. The road's server runs on a thread of that
// child: the simulated distribution server for PEXED (every item of IDN),
// the concentrator stand-in for SDOV (subjects IDN.REC.X.0 .. N-1, no
// discovery, images unchanging); for LUME3 the bus daemon stand-in on a
// thread and tools/lume3svc as a program of its own (service LSVC, every
// item, no updates, a heartbeat a second), the connection watching each
// service with a beat of 1 s. q's thread is the child's main thread, pinned
// to the first CPU of the set the program runs on; the servers' and the
// library's threads share the second.
//
// One run, each phase timed callback by callback (the harness's own times):
//   images   ssub of the N items in one call, until every image reached f;
//   ussub    ussub of all of them in one call, then the loop runs for a
//            second (the statuses and the ends of the streams);
//   again    after --again_ms (default 5000) idle, ssub of the same N again,
//            until every image came;
//   loss     (PEXED) the server stops listening and drops its sessions:
//            every item told stale; it listens again, and every item is
//            told ok with a fresh image; (LUME3) the publisher falls
//            silent (lume3svc's "quiet") until every item is told stale,
//            then is heard again ("resume") until every item has a fresh
//            image;
//   drop     ussub of all again, and --idle_ms (default 3000) idle.
// Per phase the longest callback (wall time, the q functions' own time
// included, as q sees it) and the longest library time in one callback
// (wall time less the time inside q's functions); the resident size before
// the first ssub, with every image, and after the last idle time.
// The goal (docs/q.md): each wake-up dispatches at most about 3 ms, so no
// callback holds q's thread much past that; a callback over 10 ms is a
// fault of the library, not of the machine.
//
// BM_SharedCpuLoss: the PEXED road's 50,000 items as tools/qhost serves
// them under `taskset -c N` with the server on a CPU of its own: q's thread
// and the library's on the first CPU, the server's on the second, q's
// objects made by the allocator one by one, each phase's longest callback
// read from the clock at its two ends only; phases images, loss (every item
// told stale) and return (every item told ok with a fresh image).
//
// Figure lines for scripts/bench's table: the longest callback per road,
// size and phase, and the resident size after the drop against the one
// with every image.
//
// Options (after the benchmark's own): --again_ms=N, --idle_ms=N,
// --print_over_ms=X (each callback longer than X ms is printed on standard
// error with its phase and its start on the steady clock, to find it in a
// system profile),
// --cycles=N (images / ussub cycles of the SDOV road, default 1; the
// resident size after each cycle's idle time is a counter),
// --servers_cpu=N (BM_SmallBesideBig: the servers' threads on the N-th CPU
// of the set, default 1, beside the library's; 2 with three CPUs gives the
// servers one of their own, so they can outpace q as on a machine where
// they run elsewhere), --f_us_per_record=X (BM_SmallBesideBig: q's f
// spends X us on each record of the big road, as a q function that stores
// each does, so that q falls behind the big road's bursts),
// --malloc_info (after the last idle time the allocator's own account is
// printed on standard error: malloc_info's XML of every arena, then the
// bytes in use, free in the heap, and mapped on their own; the counters
// heap_used_mb and heap_free_mb hold the first two),
// --hold_ms=N (the child idles N ms before the first ssub and again after
// the last figure, saying so with its process id on standard error: time
// to attach a heap profiler, and to stop the child while its objects are
// as the run left them).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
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
#include "qhost/QHost.h"
#include "qzd/QzdServer.h"
#include "sdovd/SdovdServer.h"
#include "support/ChildProcess.h"

namespace {

namespace qh = qmx::qhost;
using benchproc::nowNs;

struct Options {
  long againMs = 5000;
  long idleMs = 3000;
  long cycles = 1;
  double printOverMs = 0;  // 0: none
  // BM_SmallBesideBig: the CPU (index into the set) of the servers' threads;
  // the library's threads stay on the second.
  long serversCpu = 1;
  // BM_SmallBesideBig: q's own work per big-road record in f (a q function
  // that does something with each), spun in f; 0: none.
  double fUsPerRecord = 0;
  bool mallocInfo = false;
  long holdMs = 0;
};
Options gOptions;

// PexedSharedCpu: the PEXED road with q's thread and the library's on one
// CPU (BM_SharedCpuLoss).
enum class Road { Pexed, Sdov, Lume3, PexedSharedCpu };

const char* roadName(Road road) {
  return road == Road::Pexed || road == Road::PexedSharedCpu ? "PEXED"
         : road == Road::Sdov                                ? "SDOV"
                                                             : "LUME3";
}

// The concentrator stand-in on a thread of this program.
struct SdovServer {
  std::unique_ptr<qmx::sdovd::Server> server;
  std::thread thread;
  std::atomic<bool> quit{false};

  bool start(int subjects, std::string* error) {
    qmx::sdovd::Options o;
    o.port = 0;
    o.discPort = 0;
    o.subjects = subjects;
    o.prefix = "IDN.REC.X.";
    o.updateMs = 0;
    server = std::make_unique<qmx::sdovd::Server>(o);
    if (!server->start()) {
      *error = server->error();
      return false;
    }
    thread = std::thread([this] {
      while (!quit.load()) server->step(10);
    });
    return true;
  }
  ~SdovServer() {
    quit = true;
    if (thread.joinable()) thread.join();
  }
};

// The bus daemon stand-in on a thread of this program, and the LUME3
// service as a program of its own (started from the thread that calls
// start, whose CPUs it takes).
struct Lume3Servers {
  std::unique_ptr<qzd::Server> daemon;
  std::unique_ptr<qmx::test::ChildProcess> service;
  std::thread thread;
  std::atomic<bool> quit{false};

  // `rate`: updates a second of each subscribed item.
  bool start(std::string* error, const char* rate = "0") {
    qzd::Options o;
    o.port = 0;
    daemon = std::make_unique<qzd::Server>(o);
    if (!daemon->start()) {
      *error = daemon->error();
      return false;
    }
    thread = std::thread([this] {
      while (!quit.load()) daemon->step(10);
    });
    service = std::make_unique<qmx::test::ChildProcess>(
        LUME3SVC_PROGRAM,
        std::vector<std::string>{"--daemon", "tcp:" + std::to_string(daemon->port()), "--rate",
                                 rate, "--heartbeat", "1", "--etc",
                                 std::string(QMX_SOURCE_DIR) + "/etc"},
        ".");
    if (service->readyLine("lume3svc: joined the bus").empty()) {
      *error = "lume3svc did not join the bus";
      return false;
    }
    return true;
  }
  // A control line to the service.
  void say(const std::string& line) {
    service->say(line);
    service->drain();
  }
  ~Lume3Servers() {
    service.reset();
    quit = true;
    if (thread.joinable()) thread.join();
  }
};

std::string lume3Config(int port) {
  const std::string src = QMX_SOURCE_DIR;
  std::string cfg = benchproc::readFile(src + "/etc/lume3.cfg");
  cfg = std::regex_replace(cfg, std::regex("daemon = \"[^\"]*\""),
                           "daemon = \"tcp:" + std::to_string(port) + "\"");
  cfg = std::regex_replace(cfg, std::regex("connectRetryInterval = [0-9]+"),
                           "connectRetryInterval = 200");
  cfg = std::regex_replace(
      cfg, std::regex("fullRecovery = true"),
      "fullRecovery = true\nConnections\\Lume3Connection\\DQA_HeartbeatInterval = 1000");
  return std::regex_replace(cfg, std::regex("\"etc/messages"), "\"" + src + "/etc/messages");
}

std::string sdovConfig(int port) {
  const std::string src = QMX_SOURCE_DIR;
  std::string cfg = benchproc::readFile(src + "/etc/sdov.cfg");
  cfg = std::regex_replace(cfg, std::regex("sdovPort = [0-9]+"),
                           "sdovPort = " + std::to_string(port));
  return std::regex_replace(cfg, std::regex("\"etc/messages"), "\"" + src + "/etc/messages");
}

// What one phase's callbacks took.
struct PhaseTimes {
  double longestMs = 0;         // whole callback, wall
  double longestLibraryMs = 0;  // wall less the time in q's functions
  size_t callbacks = 0;
};

PhaseTimes takePhase(const char* phase = "") {
  PhaseTimes p;
  for (const qh::CallbackTime& t : qh::takeCallbackTimes()) {
    if (gOptions.printOverMs > 0 && double(t.totalNs) / 1e6 > gOptions.printOverMs)
      std::fprintf(stderr,
                   "long callback: %s, %.3f ms (library %.3f ms, its CPU %.3f ms; waited for a "
                   "processor %.3f ms, preempted %lld times), at %.6f s\n",
                   phase, double(t.totalNs) / 1e6, double(t.totalNs - t.inQNs) / 1e6,
                   double(t.totalCpuNs - t.inQCpuNs) / 1e6, double(t.runQueueWaitNs) / 1e6,
                   static_cast<long long>(t.involuntarySwitches), double(t.startNs) / 1e9);
    p.longestMs = std::max(p.longestMs, double(t.totalNs) / 1e6);
    p.longestLibraryMs = std::max(p.longestLibraryMs, double(t.totalNs - t.inQNs) / 1e6);
    ++p.callbacks;
  }
  return p;
}

// The results of one run, as "name value" lines through a pipe from the
// child.
using Results = benchproc::Results;

class Run {
 public:
  Run(Road road, int items) : road_(road), items_(items) {}

  // In the child: every phase; "" or what failed.
  std::string go(Results* out) {
    if (!scratch_.enter("/tmp/front-universe-bench-XXXXXX")) return "scratch directory";
    if (road_ == Road::PexedSharedCpu) return goSharedCpu(out);
    // The server's thread and the library's (made by init on this thread)
    // take the second CPU; q's thread then keeps the first to itself.
    qmx::bench::pinThread(1);
    std::string error;
    int port = 0;
    if (road_ == Road::Pexed) {
      if (!sim_.start(&error)) return "server: " + error;
      port = sim_.sim->port();
    } else if (road_ == Road::Sdov) {
      if (!sdov_.start(items_, &error)) return "concentrator: " + error;
      port = sdov_.server->port();
    } else {
      if (!lume3_.start(&error)) return "bus: " + error;
      port = lume3_.daemon->port();
    }
    mkdir("etc", 0755);
    std::ofstream("etc/pexed.cfg") << (road_ == Road::Pexed  ? fronthost::pexedConfig(port)
                                       : road_ == Road::Sdov ? sdovConfig(port)
                                                             : lume3Config(port));
    qh::reset();
    qh::setRecording(false);
    qh::setQuarantine(0);
    error = front_.load();
    if (!error.empty()) return error;
    qmx::bench::pinThread(0);
    qh::runFor(road_ == Road::Lume3 ? 1500 : 300);
    for (int i = 0; i < items_; ++i) names_ += "`X." + std::to_string(i);
    hold("before the first ssub");
    (*out)["rss_before_mb"] = benchproc::residentBytes() / 1e6;
    qh::recordCallbackTimes(true);

    const int cycles = road_ == Road::Sdov ? int(std::max(1L, gOptions.cycles)) : 1;
    for (int cycle = 0; cycle < cycles; ++cycle) {
      const std::string c = cycles > 1 ? "_c" + std::to_string(cycle + 1) : "";
      if (cycle == 0) {
        if (!(error = subscribeAll()).empty()) return error;
        note(out, "images", takePhase("images"));
        (*out)["rss_images_mb"] = benchproc::residentBytes() / 1e6;
        if (!(error = dropAll()).empty()) return error;
        note(out, "ussub", takePhase("ussub"));
        idle(gOptions.againMs);
        takePhase();
      }
      if (!(error = subscribeAll()).empty()) return error;
      note(out, "again", takePhase("again"));
      if (road_ != Road::Sdov) {
        if (!(error = loseServer()).empty()) return error;
        note(out, "loss", takePhase("loss"));
      }
      (*out)["rss_held" + c + "_mb"] = benchproc::residentBytes() / 1e6;
      if (!(error = dropAll()).empty()) return error;
      idle(gOptions.idleMs);
      note(out, "drop", takePhase("drop"));
      (*out)["rss_idle" + c + "_mb"] = benchproc::residentBytes() / 1e6;
    }
    if (gOptions.mallocInfo) noteAllocator(out);
    hold("after the last figure");
    return "";
  }

 private:
  // q as tools/qhost runs it under `taskset -c N` beside a server on a CPU
  // of its own: the library's threads share q's CPU, each object q makes is
  // one of the allocator's (the harness's default, as in qhost), and each
  // phase's longest callback is read as qhost reads it, from the clock at
  // each end of the callback and nothing else (a timed callback's readings
  // of the thread's own counters are system calls a real q does not make).
  // Phases: images, then loss (the server stops listening and drops its
  // sessions: every item told stale), then return (it listens again: every
  // item told ok with a fresh image).
  std::string goSharedCpu(Results* out) {
    qmx::bench::pinThread(1);
    std::string error;
    if (!sim_.start(&error)) return "server: " + error;
    mkdir("etc", 0755);
    std::ofstream("etc/pexed.cfg") << fronthost::pexedConfig(sim_.sim->port());
    qmx::bench::pinThread(0);
    qh::reset();
    qh::setRecording(false);
    error = front_.load();
    if (!error.empty()) return error;
    qh::runFor(300);
    for (int i = 0; i < items_; ++i) names_ += "`X." + std::to_string(i);
    qh::takeLongestCallbackNs();
    if (!(error = subscribeAll()).empty()) return error;
    (*out)["images_longest_ms"] = double(qh::takeLongestCallbackNs()) / 1e6;
    if (!(error = loseServer(out)).empty()) return error;
    (*out)["return_longest_ms"] = double(qh::takeLongestCallbackNs()) / 1e6;
    return "";
  }

  static void note(Results* out, const std::string& phase, const PhaseTimes& p) {
    (*out)[phase + "_longest_ms"] = std::max((*out)[phase + "_longest_ms"], p.longestMs);
    (*out)[phase + "_library_ms"] = std::max((*out)[phase + "_library_ms"], p.longestLibraryMs);
  }

  static void idle(long ms) { qh::runFor(int(ms)); }

  static void hold(const char* when) {
    if (gOptions.holdMs <= 0) return;
    std::fprintf(stderr, "holding %ld ms %s: pid %d\n", gOptions.holdMs, when, int(getpid()));
    idle(gOptions.holdMs);
  }

  // What the allocator holds: in use by live objects, free inside its
  // heaps (kept from the system), and mapped on its own for large blocks.
  static void noteAllocator(Results* out) {
    malloc_info(0, stderr);
    const struct mallinfo2 m = mallinfo2();
    std::fprintf(stderr, "allocator: in use %.1f MB, free in heaps %.1f MB, mapped %.1f MB\n",
                 double(m.uordblks) / 1e6, double(m.fordblks) / 1e6, double(m.hblkhd) / 1e6);
    (*out)["heap_used_mb"] = double(m.uordblks + m.hblkhd) / 1e6;
    (*out)["heap_free_mb"] = double(m.fordblks) / 1e6;
  }

  std::string subscribeAll() {
    std::string perr;
    const size_t before = qh::countRecords();
    qh::Value r = qh::call(front_.ssub, qh::sym(service()), qh::parse(names_, &perr));
    if (r.isError()) return "ssub: " + r.text;
    const size_t want = before + size_t(items_);
    if (!qh::runUntil([&] { return qh::countRecords() >= want; }, 120000))
      return "images missing: " + std::to_string(qh::countRecords() - before);
    return "";
  }

  std::string dropAll() {
    std::string perr;
    qh::Value r = qh::call(front_.ussub, qh::sym(service()), qh::parse(names_, &perr));
    if (r.isError()) return "ussub: " + r.text;
    qh::runFor(1000);
    return "";
  }

  const char* service() const { return road_ == Road::Lume3 ? "LSVC" : "IDN"; }

  // Every item told stale, then ok with a fresh image. With `out`, the
  // longest callback until every item was told stale is its "loss" figure.
  std::string loseServer(Results* out = nullptr) {
    const size_t stt = qh::countCalls("stt");
    const size_t records = qh::countRecords();
    if (road_ != Road::Lume3)
      sim_.sim->setDown(true);
    else
      lume3_.say("quiet");
    if (!qh::runUntil([&] { return qh::countCalls("stt") >= stt + size_t(items_); }, 60000))
      return "stale statuses missing: " + std::to_string(qh::countCalls("stt") - stt);
    if (out != nullptr) (*out)["loss_longest_ms"] = double(qh::takeLongestCallbackNs()) / 1e6;
    if (road_ != Road::Lume3)
      sim_.sim->setDown(false);
    else
      lume3_.say("resume");
    if (!qh::runUntil([&] { return qh::countRecords() >= records + size_t(items_); }, 120000))
      return "recovered images missing: " + std::to_string(qh::countRecords() - records);
    qh::runFor(500);
    return "";
  }

  Road road_;
  int items_;
  fronthost::ScratchDir scratch_;
  fronthost::SimServer sim_;
  SdovServer sdov_;
  Lume3Servers lume3_;
  fronthost::Front front_;
  std::string names_;
};

// A small road beside a big one: one session with a PEXED connection and a
// LUME3 one. 10 LUME3 items updated 10 times a second each (lume3svc
// --rate 10) stream from the start; then 50,000 PEXED items are subscribed
// in one ssub (a burst of 50,000 images) and, every 2 s, the server sends
// one update to each (a burst of 50,000 updates), four times. The gap of
// the small road is the time between two calls of f that carry its
// records; per run the longest gap while only it streams (the baseline:
// about a tenth of a second, its own pace), the longest behind the burst
// of images and the longest behind the update bursts, and the longest
// callback meanwhile; and the time of the big ssub call itself, in which q's
// thread delivers nothing.
class SmallBesideBig {
 public:
  explicit SmallBesideBig(int items) : items_(items) {}

  std::string go(Results* out) {
    if (!scratch_.enter("/tmp/front-universe-bench-XXXXXX")) return "scratch directory";
    qmx::bench::pinThread(int(gOptions.serversCpu));
    std::string error;
    if (!sim_.start(&error)) return "server: " + error;
    if (!lume3_.start(&error, "10")) return "bus: " + error;
    qmx::bench::pinThread(1);
    // The PEXED sample with the LUME3 connection and its bus transport
    // added to the session.
    std::string cfg = fronthost::pexedConfig(sim_.sim->port());
    cfg = std::regex_replace(cfg, std::regex("connectionList = \"Connection1\""),
                             "connectionList = \"Connection1,Lume3Connection\"");
    std::istringstream lume3(lume3Config(lume3_.daemon->port()));
    for (std::string line; std::getline(lume3, line);)
      if (line.rfind("Connections\\", 0) == 0) cfg += line + "\n";
    mkdir("etc", 0755);
    std::ofstream("etc/pexed.cfg") << cfg;
    qh::reset();
    qh::setRecording(false);
    qh::setQuarantine(0);
    qh::setObserver([this](const std::string& name, const std::vector<K>& args) {
      if (name != "f" || args.empty() || args[0]->t != KQ_SYMBOLS) return;
      char** names = reinterpret_cast<char**>(args[0]->G0);
      bool small = false;
      long long big = 0;
      for (long long i = 0; i < args[0]->n; ++i) {
        if (names[i][0] == 'S' && names[i][1] == '.')
          small = true;
        else
          ++big;
      }
      bigRecords_ += size_t(big);
      if (small) smallTimes_.push_back(nowNs());
      spinInF(big);
    });
    error = front_.load();
    if (!error.empty()) return error;
    qmx::bench::pinThread(0);
    qh::runFor(1500);
    std::string perr, names;
    qh::Value r = qh::call(front_.ssub, qh::sym("LSVC"),
                           qh::parse("`S.0`S.1`S.2`S.3`S.4`S.5`S.6`S.7`S.8`S.9", &perr));
    if (r.isError()) return "ssub: " + r.text;
    qh::runFor(1000);
    qh::recordCallbackTimes(true);
    const int64_t quiet = nowNs();
    qh::runFor(3000);
    (*out)["quiet_gap_ms"] = longestGap(quiet);
    (*out)["quiet_longest_ms"] = takePhase("quiet").longestMs;
    for (int i = 0; i < items_; ++i) names += "`X." + std::to_string(i);
    int64_t from = nowNs();
    r = qh::call(front_.ssub, qh::sym("IDN"), qh::parse(names, &perr));
    if (r.isError()) return "ssub: " + r.text;
    // q's thread is in the call meanwhile: no road is delivered.
    (*out)["images_ssub_ms"] = double(nowNs() - from) / 1e6;
    if (!qh::runUntil([&] { return bigRecords_ >= size_t(items_); }, 120000))
      return "images missing: " + std::to_string(bigRecords_);
    qh::runFor(500);
    (*out)["images_gap_ms"] = longestGap(from);
    (*out)["images_longest_ms"] = takePhase("images").longestMs;
    for (int burst = 0; burst < 4; ++burst) {
      from = nowNs();
      sim_.sim->publishNow();
      qh::runFor(2000);
      (*out)["updates_gap_ms"] = std::max((*out)["updates_gap_ms"], longestGap(from));
    }
    (*out)["updates_longest_ms"] = takePhase("updates").longestMs;
    return "";
  }

 private:
  // The longest time between two calls of f with the small road's records
  // from `from` on (the first counted from `from`).
  double longestGap(int64_t from) {
    int64_t last = from, longest = 0;
    for (int64_t t : smallTimes_) {
      if (t < from) continue;
      longest = std::max(longest, t - last);
      last = t;
    }
    longest = std::max(longest, nowNs() - last);
    return double(longest) / 1e6;
  }

  // q's work on `records` of the big road (--f_us_per_record).
  static void spinInF(long long records) {
    if (gOptions.fUsPerRecord <= 0 || records == 0) return;
    const int64_t until = nowNs() + int64_t(gOptions.fUsPerRecord * 1000.0 * double(records));
    while (nowNs() < until) {
    }
  }

  int items_;
  fronthost::ScratchDir scratch_;
  fronthost::SimServer sim_;
  Lume3Servers lume3_;
  fronthost::Front front_;
  std::vector<int64_t> smallTimes_;
  size_t bigRecords_ = 0;  // records of the big road that reached f
};

// Runs one road and size in a child process (road -1: the small road
// beside the big one); "" or what failed.
std::string runChild(Road road, int items, Results* results) {
  return benchproc::runInChild(
      [&](Results* out) {
        if (int(road) < 0) {
          SmallBesideBig run(items);
          return run.go(out);
        }
        Run run(road, items);
        return run.go(out);
      },
      results);
}

// Runs the benchmark's child and hands its results over as counters.
void runCounted(benchmark::State& state, Road road, int items, const std::string& label) {
  Results results;
  for (auto _ : state) {
    results.clear();
    const std::string error = runChild(road, items, &results);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetLabel(label);
  for (const auto& r : results) state.counters[r.first] = r.second;
}

void BM_Universe(benchmark::State& state) {
  const Road road = Road(state.range(0));
  const int items = int(state.range(1));
  runCounted(state, road, items, std::string(roadName(road)) + " " + std::to_string(items));
}
void BM_SmallBesideBig(benchmark::State& state) {
  runCounted(state, Road(-1), int(state.range(0)),
             "LUME3 10 items beside PEXED " + std::to_string(state.range(0)));
}
BENCHMARK(BM_SmallBesideBig)
    ->Arg(50000)
    ->ArgName("items")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// q's thread and the library's on one CPU, the server on another, as qhost
// runs under taskset: the longest callback of each phase of a server lost
// with 50,000 items held (see Run::goSharedCpu).
void BM_SharedCpuLoss(benchmark::State& state) {
  runCounted(state, Road::PexedSharedCpu, int(state.range(0)),
             "PEXED " + std::to_string(state.range(0)) + ", q and the library on one CPU");
}
BENCHMARK(BM_SharedCpuLoss)
    ->Arg(50000)
    ->ArgName("items")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_Universe)
    ->ArgsProduct({{0, 1, 2}, {1000, 10000, 50000}})
    ->ArgNames({"road", "items"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Figure lines: the longest callback of each phase per road and size, and
// the small road's longest gaps.
void printFigures(const qmx::bench::RatioReporter& reporter) {
  const std::string small = "BM_SmallBesideBig/items:50000/iterations:1/real_time";
  for (const char* phase : {"quiet", "images", "updates"})
    qmx::bench::printFigure(
        reporter, std::string("LUME3 10 items beside PEXED 50000, longest gap (ms), ") + phase,
        {small, std::string(phase) + "_gap_ms"});
  for (const char* phase : {"images", "loss", "return"})
    qmx::bench::printFigure(
        reporter,
        std::string("PEXED 50000 items, q and the library on one CPU, longest callback (ms), ") +
            phase,
        {"BM_SharedCpuLoss/items:50000/iterations:1/real_time",
         std::string(phase) + "_longest_ms"});
  for (const char* road : {"0", "1", "2"}) {
    for (const char* items : {"1000", "10000", "50000"}) {
      const std::string name =
          std::string("BM_Universe/road:") + road + "/items:" + items + "/iterations:1/real_time";
      const std::string label = std::string(roadName(Road(road[0] - '0'))) + " " + items + " items";
      for (const char* phase : {"images", "ussub", "again", "loss", "drop"}) {
        qmx::bench::printFigure(reporter, label + ", longest callback (ms), " + phase,
                                {name, std::string(phase) + "_longest_ms"});
      }
      qmx::bench::printFigure(reporter, label + ", resident MB with every image",
                              {name, "rss_images_mb"});
      qmx::bench::printFigure(reporter, label + ", resident MB after the drop",
                              {name, "rss_idle_mb"});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    long v = 0;
    if (sscanf(argv[i], "--again_ms=%ld", &v) == 1) {
      gOptions.againMs = v;
    } else if (sscanf(argv[i], "--idle_ms=%ld", &v) == 1) {
      gOptions.idleMs = v;
    } else if (sscanf(argv[i], "--print_over_ms=%lf", &gOptions.printOverMs) == 1) {
    } else if (sscanf(argv[i], "--cycles=%ld", &v) == 1) {
      gOptions.cycles = v;
    } else if (sscanf(argv[i], "--servers_cpu=%ld", &v) == 1) {
      gOptions.serversCpu = v;
    } else if (sscanf(argv[i], "--f_us_per_record=%lf", &gOptions.fUsPerRecord) == 1) {
    } else if (sscanf(argv[i], "--hold_ms=%ld", &v) == 1) {
      gOptions.holdMs = v;
    } else if (strcmp(argv[i], "--malloc_info") == 0) {
      gOptions.mallocInfo = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  return qmx::bench::runWithFigures(rest, printFigures);
}
