// How long q's quit takes with many PEXED or SDOV connections, and whether
// that time grows no faster than their number.
//
// Subject: the qhost program (standing in for q) with the front library,
// run as a child process, since quit ends the process: the library's own
// clean-up at unload closes the session, its connections and their
// adapters. Its configuration is the sample one of the connection type
// (etc/pexed.cfg, etc/sdov.cfg) with N connections in one session, all to
// one server in this process, on its own thread: the simulated distribution
// server for PEXED, the concentrator stand-in for SDOV (each SDOV connection
// has an adapter thread of its own). One iteration, for each N in turn
// (PEXED 50, 100 and 200; SDOV 1, 10, 50 and 100): start qhost, init in
// field mode, wait until every connection has come up (N calls of rec[])
// and the server holds N connections, then send "quit" and time until the
// process has exited.
//
// Baseline: the quit with the smallest N of the same repetition. Figures per
// repetition: the quit time for each N and the time per connection; the
// ratio of the time per connection with more connections to that with the
// fewest is about 1 when the quit is linear in the connections (below 1
// where a fixed part dominates), and grows with N when it is not.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "BenchRatios.h"
#include "SimServer.h"
#include "sdovd/SdovdServer.h"
#include "support/ChildProcess.h"

namespace {

using benchproc::nowNs;

// A connection type measured: its sample configuration, the key of its
// server's port, and the connection counts in turn (the first is the
// baseline).
struct Road {
  const char* name;
  const char* sample;
  const char* portKey;
  std::vector<int> counts;
};
const Road kPexed{"PEXED", "pexed.cfg", "portNumber", {50, 100, 200}};
const Road kSdov{"SDOV", "sdov.cfg", "sdovPort", {1, 10, 50, 100}};

benchproc::Watchdog* gWatchdog = nullptr;
void step(const char* what) {
  if (gWatchdog != nullptr) gWatchdog->step(what);
}

// The concentrator stand-in on a thread of this program, no discovery, its
// images unchanging; the number of connections it holds, after each pass.
struct SdovServer {
  std::unique_ptr<qmx::sdovd::Server> server;
  std::thread thread;
  std::atomic<bool> quit{false};
  std::atomic<int> connections{0};

  bool start(std::string* error) {
    qmx::sdovd::Options o;
    o.port = 0;
    o.discPort = 0;
    o.subjects = 10;
    o.updateMs = 0;
    server = std::make_unique<qmx::sdovd::Server>(o);
    if (!server->start()) {
      *error = server->error();
      return false;
    }
    thread = std::thread([this] {
      while (!quit.load()) {
        server->step(10);
        connections = static_cast<int>(server->connections());
      }
    });
    return true;
  }
  ~SdovServer() {
    quit = true;
    if (thread.joinable()) thread.join();
  }
};

// The road's sample configuration with `n` connections to `port`, its
// message files read from the source tree.
std::string configWith(const Road& road, int n, int port) {
  const std::string src = QMX_SOURCE_DIR;
  std::string cfg = benchproc::readFile(src + "/etc/" + road.sample);
  std::string block;
  const std::regex line("Connections\\\\Connection1\\\\[^\\n]*\\n");
  for (auto it = std::sregex_iterator(cfg.begin(), cfg.end(), line); it != std::sregex_iterator();
       ++it)
    block += it->str();
  cfg = std::regex_replace(cfg, line, "");
  const std::string key = road.portKey;
  block =
      std::regex_replace(block, std::regex(key + " = [0-9]+"), key + " = " + std::to_string(port));
  block = std::regex_replace(block, std::regex("connectRetryInterval = [0-9]+"),
                             "connectRetryInterval = 200");
  std::string list;
  for (int i = 1; i <= n; ++i) {
    const std::string name = "Connection" + std::to_string(i);
    cfg += std::regex_replace(block, std::regex("Connection1"), name);
    list += (i > 1 ? "," : "") + name;
  }
  cfg = std::regex_replace(cfg, std::regex("connectionList = \"[^\"]*\""),
                           "connectionList = \"" + list + "\"");
  return std::regex_replace(cfg, std::regex("\"etc/messages"), "\"" + src + "/etc/messages");
}

struct World {
  std::string dir;
  fronthost::SimServer server;
  SdovServer sdov;
  std::string failure;

  World() {
    char tmpl[] = "/tmp/front-quit-bench-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) {
      failure = "mkdtemp";
      return;
    }
    dir = made;
    mkdir((dir + "/etc").c_str(), 0755);
    if (!server.start(&failure)) failure = "server: " + failure;
    if (failure.empty() && !sdov.start(&failure)) failure = "concentrator: " + failure;
  }
  ~World() {
    if (dir.empty()) return;
    const std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
      // Left behind in /tmp.
    }
  }

  // Connections the road's server holds now.
  int held(const Road& road) {
    return &road == &kSdov ? sdov.connections.load() : server.sim->stats().sessions;
  }

  // Milliseconds from "quit" until qhost with `n` connections of the road
  // has exited, or -1 (with `failure` set).
  double quitMs(const Road& road, int n) {
    const int port = &road == &kSdov ? sdov.server->port() : server.sim->port();
    std::ofstream(dir + "/etc/pexed.cfg") << configWith(road, n, port);
    const int before = held(road);
    qmx::test::ChildProcess host(QHOST_PROGRAM, {"--lib", QMX_LIBRARY, "--quiet"}, dir);
    step("init");
    if (!host.say("init[\"field\"]") ||
        host.lineWith("init", 60000).find("::") == std::string::npos) {
      failure = "init failed: " + host.all();
      return -1;
    }
    step("connections");
    // Each connection that comes up calls rec[]: the quit starts when all
    // are up (qhost's counters say how many calls came) and the server has
    // every session.
    for (int64_t until = nowNs() + 60 * 1000000000LL;;) {
      const std::string line = host.say("stats") ? host.lineWith("qhost: f calls", 5000) : "";
      const size_t at = line.find(", rec ");
      if (at != std::string::npos && std::atoi(line.c_str() + at + 6) >= n) break;
      if (line.empty() || nowNs() > until) {
        failure = "not every connection came up: " + host.all();
        return -1;
      }
      usleep(20000);
    }
    const int64_t end = nowNs() + 10 * 1000000000LL;
    while (held(road) < before + n && nowNs() < end) usleep(10000);
    if (held(road) < before + n) {
      failure = "not every connection was accepted";
      return -1;
    }
    step("quit");
    const int64_t from = nowNs();
    host.say("quit");
    const int status = host.wait(120000);
    const double ms = double(nowNs() - from) / 1e6;
    if (status != 0) {
      failure = "qhost ended with status " + std::to_string(status) + ": " + host.all();
      return -1;
    }
    // The server sees every session go before the next round starts.
    while (held(road) > before && nowNs() < from + 30 * 1000000000LL) usleep(10000);
    return ms;
  }
};

World* gWorld = nullptr;

void quitWithConnections(benchmark::State& state, const Road& road) {
  if (!gWorld->failure.empty()) {
    state.SkipWithError(gWorld->failure.c_str());
    return;
  }
  for (auto _ : state) {
    double total = 0;
    for (int n : road.counts) {
      const double ms = gWorld->quitMs(road, n);
      if (ms < 0) {
        state.SkipWithError(gWorld->failure.c_str());
        return;
      }
      total += ms;
      state.counters["quit_ms_" + std::to_string(n)] = ms;
      state.counters["ms_per_connection_" + std::to_string(n)] = ms / n;
    }
    state.SetIterationTime(total / 1e3);
  }
}
void BM_QuitWithConnections(benchmark::State& state) { quitWithConnections(state, kPexed); }
void BM_QuitWithSdovConnections(benchmark::State& state) { quitWithConnections(state, kSdov); }
BENCHMARK(BM_QuitWithConnections)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuitWithSdovConnections)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The ratio and figure lines of one road's benchmark.
void printRoad(const qmx::bench::RatioReporter& reporter, const std::string& benchmark,
               const Road& road) {
  const std::string run = benchmark + "/iterations:1/repeats:3/manual_time";
  const std::string what = &road == &kPexed ? "" : std::string(road.name) + " ";
  const int least = road.counts.front();
  const std::string base = "ms_per_connection_" + std::to_string(least);
  for (size_t i = 1; i < road.counts.size(); ++i) {
    const std::string n = std::to_string(road.counts[i]);
    qmx::bench::printRatio(
        reporter,
        what + "quit time per connection, " + n + " vs " + std::to_string(least) + " connections",
        {run, "ms_per_connection_" + n}, {run, base});
  }
  for (int n : road.counts)
    qmx::bench::printFigure(reporter, what + "quit ms with " + std::to_string(n) + " connections",
                            {run, "quit_ms_" + std::to_string(n)});
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchproc::Watchdog watchdog("front quit bench", 180);
  gWatchdog = &watchdog;
  gWorld = new World;
  if (!gWorld->failure.empty())
    std::fprintf(stderr, "front quit bench: %s\n", gWorld->failure.c_str());
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRoad(reporter, "BM_QuitWithConnections", kPexed);
  printRoad(reporter, "BM_QuitWithSdovConnections", kSdov);
  delete gWorld;
  gWatchdog = nullptr;
  benchmark::Shutdown();
  return 0;
}
