// Several full-speed servers into one q front: the total of updates per
// second that reach q's `f` with one, two, three and four servers streaming
// at once, and how evenly the one adapter thread shares itself among their
// connections.
//
// Subject: the front library (libqmx.so) loaded with dlopen as q loads it,
// over the host harness core; its configuration has four PEXED connections
// in one session, each on a simulated distribution server of its own, run
// as a program of its own (tools/pexsim at full speed: rounds back to back,
// as fast as each socket takes them), so no two share a process or a lock.
// init in field mode. A window for N servers subscribes 250 items on each of
// the first N services (ssub), waits for their images, plays the host loop
// for a short warm-up and then a second, and counts the records `f`
// received and the updates each server sent (a server can only send what
// the adapter reads: the socket buffers between them are the only slack);
// it then drops those items (ussub) and drains.
//
// Baseline: the one-server window of the same repetition. Figures per
// repetition: the total rate into f for each N, its ratio to the one-server
// rate (the total must not fall as servers are added), and the spread of
// the per-server shares of each window (least and most, over the mean), and
// how busy the servers were (a server near 1 is its own limit, and its
// share then says more of the machine than of the adapter).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "BenchRatios.h"
#include "FrontHost.h"
#include "qhost/QHost.h"
#include "support/PexSimProcess.h"

namespace {

namespace qh = qmx::qhost;

constexpr int kServers = 4;
constexpr int kItemsPerServer = 250;
constexpr int kWindowMs = 1000;
constexpr int kWarmMs = 150;

using benchproc::nowNs;

using benchproc::readFile;

std::string serviceOf(int i) { return "S" + std::to_string(i + 1); }

// CPU time a process has used so far (seconds).
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields 3 to 15 of the record: utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The updates a server has sent so far, from its status line.
double sentBy(qmx::test::PexSimProcess& sim) {
  if (!sim.say("status")) return -1;
  const std::string line = sim.lineWith("updates ", 2000);
  const size_t at = line.find("updates ");
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at + 8);
}

struct World {
  fronthost::ScratchDir dir;
  std::unique_ptr<qmx::test::PexSimProcess> servers[kServers];
  fronthost::Front front;
  std::string failure;

  bool ok() const { return failure.empty(); }

  World() {
    if (!dir.enter("/tmp/adapter-fairness-bench-XXXXXX")) {
      failure = "chdir";
      return;
    }
    const std::string src = QMX_SOURCE_DIR;
    for (int i = 0; i < kServers; ++i) {
      servers[i] = std::make_unique<qmx::test::PexSimProcess>(
          PEXSIM_PROGRAM,
          std::vector<std::string>{"--service", serviceOf(i) + ":*", "--rate", "max", "--ping",
                                   "3600"},
          src);
      if (servers[i]->port() <= 0) {
        failure = "pexsim did not start";
        return;
      }
    }
    // The sample configuration with one connection per server.
    std::string cfg = readFile(src + "/etc/pexed.cfg");
    std::smatch m;
    std::string block;
    std::string list;
    std::regex line("Connections\\\\Connection1\\\\[^\\n]*\\n");
    for (auto it = std::sregex_iterator(cfg.begin(), cfg.end(), line); it != std::sregex_iterator();
         ++it)
      block += it->str();
    cfg = std::regex_replace(cfg, line, "");
    for (int i = 0; i < kServers; ++i) {
      const std::string name = "Connection" + std::to_string(i + 1);
      std::string b = std::regex_replace(block, std::regex("Connection1"), name);
      b = std::regex_replace(b, std::regex("portNumber = [0-9]+"),
                             "portNumber = " + std::to_string(servers[i]->port()));
      b = std::regex_replace(b, std::regex("connectRetryInterval = [0-9]+"),
                             "connectRetryInterval = 200");
      cfg += b;
      list += (i > 0 ? "," : "") + name;
    }
    cfg = std::regex_replace(cfg, std::regex("connectionList = \"[^\"]*\""),
                             "connectionList = \"" + list + "\"");
    cfg = std::regex_replace(cfg, std::regex("fileLoggerEnabled = true"),
                             "fileLoggerEnabled = false");
    cfg = std::regex_replace(cfg, std::regex("\"etc/messages"), "\"" + src + "/etc/messages");
    mkdir("etc", 0755);
    std::ofstream("etc/pexed.cfg") << cfg;

    qh::reset();
    qh::setRecording(false);
    failure = front.load();
  }

  // Subscribes (or drops) the items of server `s`.
  bool items(int s, bool on) {
    std::string names;
    for (int i = 0; i < kItemsPerServer; ++i) names += "`ITEM" + std::to_string(i);
    std::string perr;
    K list = qh::parse(names, &perr);
    qh::Value r = qh::call(on ? front.ssub : front.ussub, qh::sym(serviceOf(s).c_str()), list);
    if (r.isError()) failure = std::string(on ? "ssub: " : "ussub: ") + r.text;
    return !r.isError();
  }

  ~World() {
    // The front stays loaded (q never unloads it); the servers stop first.
    dir.leave();
  }
};

World* gWorld = nullptr;

using fronthost::drainHost;

struct Window {
  double recordsPerS = 0;
  double leastShare = 0;  // the smallest server's updates over the mean
  double mostShare = 0;
  double serverBusy = 0;  // the servers' mean CPU share over the window
};

// The first `n` servers stream for one window.
Window window(World& w, int n) {
  Window out;
  const size_t before = qh::countRecords();
  for (int i = 0; i < n; ++i)
    if (!w.items(i, true)) return out;
  // Their images first, then the streams settle.
  if (!qh::runUntil([&] { return qh::countRecords() >= before + size_t(n) * kItemsPerServer; },
                    30000)) {
    w.failure = "images missing";
    return out;
  }
  qh::runFor(kWarmMs);
  double sent0[kServers], cpu0[kServers];
  for (int i = 0; i < n; ++i) {
    sent0[i] = sentBy(*w.servers[i]);
    cpu0[i] = cpuSeconds(w.servers[i]->pid());
  }
  const size_t r0 = qh::countRecords();
  const int64_t t0 = nowNs();
  qh::runFor(kWindowMs);
  const int64_t t1 = nowNs();
  const size_t r1 = qh::countRecords();
  std::vector<double> shares;
  double busy = 0;
  for (int i = 0; i < n; ++i) {
    shares.push_back(sentBy(*w.servers[i]) - sent0[i]);
    busy += (cpuSeconds(w.servers[i]->pid()) - cpu0[i]) / (double(t1 - t0) / 1e9) / double(n);
  }
  out.serverBusy = busy;
  for (int i = 0; i < n; ++i) w.items(i, false);
  drainHost(5000);
  out.recordsPerS = double(r1 - r0) * 1e9 / double(t1 - t0);
  double mean = 0;
  for (double s : shares) mean += s / double(n);
  if (mean > 0) {
    out.leastShare = *std::min_element(shares.begin(), shares.end()) / mean;
    out.mostShare = *std::max_element(shares.begin(), shares.end()) / mean;
  }
  return out;
}

void BM_ServersIntoF(benchmark::State& state) {
  World& w = *gWorld;
  if (!w.ok()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  qh::setFunction("f", [](const std::vector<K>&) -> K { return nullptr; });
  // The order of the four windows turns from repetition to repetition.
  static int repetition = 0;
  const int first = repetition++;
  Window got[kServers + 1];
  for (auto _ : state) {
    for (int k = 0; k < kServers; ++k) {
      const int n = (first + k) % kServers + 1;
      got[n] = window(w, n);
      if (!w.ok()) {
        state.SkipWithError(w.failure.c_str());
        return;
      }
    }
  }
  for (int n = 1; n <= kServers; ++n) {
    const std::string s = std::to_string(n);
    state.counters["records_per_s_" + s] = got[n].recordsPerS;
    state.counters["least_share_" + s] = got[n].leastShare;
    state.counters["most_share_" + s] = got[n].mostShare;
    state.counters["server_busy_" + s] = got[n].serverBusy;
  }
}
BENCHMARK(BM_ServersIntoF)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gWorld = new World;
  if (!gWorld->ok()) std::fprintf(stderr, "adapter fairness bench: %s\n", gWorld->failure.c_str());
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string run = "BM_ServersIntoF/iterations:1/repeats:3/real_time";
  for (int n = 2; n <= kServers; ++n)
    qmx::bench::printRatio(reporter, "front total into f, " + std::to_string(n) + " servers vs 1",
                           {run, "records_per_s_" + std::to_string(n)}, {run, "records_per_s_1"});
  for (int n = 1; n <= kServers; ++n) {
    for (const char* what : {"records_per_s_", "least_share_", "most_share_", "server_busy_"}) {
      auto v = reporter.figures(run, what + std::to_string(n));
      if (v.empty()) continue;
      std::sort(v.begin(), v.end());
      const double median = (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
      std::printf("fairness %s%d: %.3g (%.3g-%.3g)\n", what, n, median, v.front(), v.back());
    }
  }
  delete gWorld;
  benchmark::Shutdown();
  return 0;
}
