// How long q's quit takes with many PEXED connections, and whether that time
// grows no faster than their number.
//
// Subject: the qhost program (standing in for q) with the front library,
// run as a child process, since quit ends the process: the library's own
// clean-up at unload closes the session, its connections and the adapter.
// Its configuration is the sample one with N PEXED connections in one
// session, all to one simulated distribution server (in this process, on
// its own thread). One iteration, for N = 50, 100 and 200 in turn: start
// qhost, init in field mode, wait until every connection has come up (N
// calls of rec[]) and the server holds N sessions, then send "quit" and time
// until the process has exited.
//
// Baseline: the 50-connection quit of the same repetition. Figures per
// repetition: the quit time for each N and the time per connection; the
// ratio of the time per connection with 100 and 200 connections to that
// with 50 is about 1 when the quit is linear in the connections (below 1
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
#include "support/ChildProcess.h"

namespace {

using benchproc::nowNs;

const int kCounts[] = {50, 100, 200};

benchproc::Watchdog* gWatchdog = nullptr;
void step(const char* what) {
  if (gWatchdog != nullptr) gWatchdog->step(what);
}

// The sample configuration with `n` connections to `port`, its message files
// read from the source tree.
std::string configWith(int n, int port) {
  const std::string src = QMX_SOURCE_DIR;
  std::string cfg = benchproc::readFile(src + "/etc/pexed.cfg");
  std::string block;
  const std::regex line("Connections\\\\Connection1\\\\[^\\n]*\\n");
  for (auto it = std::sregex_iterator(cfg.begin(), cfg.end(), line); it != std::sregex_iterator();
       ++it)
    block += it->str();
  cfg = std::regex_replace(cfg, line, "");
  block = std::regex_replace(block, std::regex("portNumber = [0-9]+"),
                             "portNumber = " + std::to_string(port));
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
  }
  ~World() {
    if (dir.empty()) return;
    const std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
      // Left behind in /tmp.
    }
  }

  // Milliseconds from "quit" until qhost with `n` connections has exited, or
  // -1 (with `failure` set).
  double quitMs(int n) {
    std::ofstream(dir + "/etc/pexed.cfg") << configWith(n, server.sim->port());
    const int before = server.sim->stats().sessions;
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
    while (server.sim->stats().sessions < before + n && nowNs() < end) usleep(10000);
    if (server.sim->stats().sessions < before + n) {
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
    while (server.sim->stats().sessions > before && nowNs() < from + 30 * 1000000000LL)
      usleep(10000);
    return ms;
  }
};

World* gWorld = nullptr;

void BM_QuitWithConnections(benchmark::State& state) {
  if (!gWorld->failure.empty()) {
    state.SkipWithError(gWorld->failure.c_str());
    return;
  }
  for (auto _ : state) {
    double total = 0;
    for (int n : kCounts) {
      const double ms = gWorld->quitMs(n);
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
BENCHMARK(BM_QuitWithConnections)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
  const std::string run = "BM_QuitWithConnections/iterations:1/repeats:3/manual_time";
  for (int n : {100, 200})
    qmx::bench::printRatio(
        reporter, "quit time per connection, " + std::to_string(n) + " vs 50 connections",
        {run, "ms_per_connection_" + std::to_string(n)}, {run, "ms_per_connection_50"});
  for (int n : kCounts)
    qmx::bench::printFigure(reporter, "quit ms with " + std::to_string(n) + " connections",
                            {run, "quit_ms_" + std::to_string(n)});
  delete gWorld;
  gWatchdog = nullptr;
  benchmark::Shutdown();
  return 0;
}
