// What a q that is busy costs in memory on the LUME3 road: q's resident
// size while its thread is held (a long query) and the stream goes on.
//
// Subject: the qhost program (standing in for q) with the front library, the
// bus daemon stand-in qzd and the LUME3 service lume3svc, each a process of
// its own, on the shipped lume3.cfg. qhost asks for 200 items, each updated
// 50 times a second (10,000 updates a second), takes the stream for two
// seconds, then its thread is held ("block") for --block_ms (default
// 20000) while its resident size (VmRSS) is read every 100 ms; then it
// takes what waits for three seconds and counts the jumps of each item's
// SEQ (qhost's follow): told (after an stt not ok, or dis[]) and untold.
//
// Bounded: the library's own bound on what waits for q (maxOutstanding
// 20,000 item events, maxOutstandingBytes 16 MiB), at which the adapter
// stops reading the bus and the daemon, its buffer for q full, drops q's
// data with its advisories. Baseline, the same run with both keys 0: no
// bound, everything waits in q. Counters: the resident size before the
// block and its growth during it, the updates q lost told and untold (the
// SEQ steps skipped), for each; the ratio line sets the bounded growth
// against the unbounded one.
//
// Options (after the benchmark's own): --block_ms=N.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "BenchProcess.h"
#include "BenchRatios.h"
#include "support/ChildProcess.h"

namespace {

using benchproc::nowNs;
using benchproc::readFile;

long gBlockMs = 20000;
constexpr int kItems = 200;

double residentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  return 0;
}

struct Run {
  double beforeMb = 0, peakGrowthMb = 0;
  long toldMissing = -1, untoldMissing = -1;
  std::string failure;
};

// One run in a fresh directory, with `bound` lines added to the sample.
Run runOnce(const std::string& bound) {
  Run r;
  char tmpl[] = "/tmp/qmx-behind-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (made == nullptr) {
    r.failure = "no scratch directory";
    return r;
  }
  const std::string dir = made;
  qmx::test::ChildProcess daemon(QZD_PROGRAM, {"--port", "0"}, dir);
  std::smatch m;
  const std::string banner = daemon.readyLine("qzd: listening on");
  if (!std::regex_search(banner, m, std::regex("listening on [0-9.]+:([0-9]+)"))) {
    r.failure = "qzd did not start: " + daemon.all();
    return r;
  }
  const std::string port = m[1];
  qmx::test::ChildProcess service(
      LUME3SVC_PROGRAM,
      {"--daemon", "tcp:" + port, "--rate", "50", "--etc", std::string(QMX_SOURCE_DIR) + "/etc"},
      dir);
  if (service.readyLine("lume3svc: joined the bus").empty()) {
    r.failure = "lume3svc did not join: " + service.all();
    return r;
  }
  std::string cfg = readFile(std::string(QMX_SOURCE_DIR) + "/etc/lume3.cfg");
  cfg = std::regex_replace(cfg, std::regex("daemon = \"[^\"]*\""), "daemon = \"tcp:" + port + "\"");
  cfg = std::regex_replace(cfg, std::regex("\"etc/messages"),
                           "\"" + std::string(QMX_SOURCE_DIR) + "/etc/messages");
  if (system(("mkdir -p '" + dir + "/etc'").c_str()) != 0) {
    r.failure = "no etc folder";
    return r;
  }
  std::ofstream(dir + "/etc/pexed.cfg") << cfg << bound;
  qmx::test::ChildProcess host(QHOST_PROGRAM, {"--lib", QMX_LIBRARY, "--quiet"}, dir);
  std::string items;
  for (int i = 0; i < kItems; ++i) items += "`B" + std::to_string(i);
  host.say("init[\"field\"]");
  host.say("follow SEQ");
  host.say("ssub[`LSVC;" + items + "]");
  host.say("until " + std::to_string(20 * kItems) + " records 30000");
  if (host.lineWith("until", 40000).find("reached") == std::string::npos) {
    r.failure = "the stream did not start: " + host.all();
    return r;
  }
  host.say("run 2000");
  host.say("echo streaming");
  host.lineWith("streaming", 10000);
  const double before = residentOf(host.pid());
  double peak = before;
  host.say("block " + std::to_string(gBlockMs));
  for (const int64_t end = nowNs() + gBlockMs * 1000000LL; nowNs() < end;) {
    usleep(100000);
    peak = std::max(peak, residentOf(host.pid()));
  }
  host.say("run 3000");
  host.say("stats");
  const std::string line = host.lineWith("qhost: follow SEQ", gBlockMs * 20 + 60000);
  if (!std::regex_search(line, m,
                         std::regex("told [0-9]+ \\(([0-9]+) missing\\), untold [0-9]+ "
                                    "\\(([0-9]+) missing\\)"))) {
    r.failure = "no follow counts: " + host.all();
    return r;
  }
  r.toldMissing = std::stol(m[1]);
  r.untoldMissing = std::stol(m[2]);
  r.beforeMb = before / 1e6;
  r.peakGrowthMb = (peak - before) / 1e6;
  host.say("quit");
  host.wait(60000);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
    // Left behind in /tmp.
  }
  return r;
}

void BM_Behind(benchmark::State& state, const char* bound) {
  for (auto _ : state) {
    const Run r = runOnce(bound);
    if (!r.failure.empty()) {
      state.SkipWithError(r.failure.c_str());
      return;
    }
    state.counters["rss_before_mb"] = r.beforeMb;
    state.counters["rss_growth_mb"] = r.peakGrowthMb;
    state.counters["lost_told"] = static_cast<double>(r.toldMissing);
    state.counters["lost_untold"] = static_cast<double>(r.untoldMissing);
    state.counters["block_s"] = gBlockMs / 1000.0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--block_ms=", 0) == 0) {
      gBlockMs = std::atol(a.c_str() + 11);
    } else {
      std::fprintf(stderr, "usage: %s [benchmark options] [--block_ms=N]\n", argv[0]);
      return 2;
    }
  }
  if (gBlockMs < 1000) gBlockMs = 1000;
  benchmark::RegisterBenchmark("BM_Behind/bounded", BM_Behind, "")
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "BM_Behind/unbounded", BM_Behind,
      "Control\\MessagePools\\MarketDataItemEventPool\\maxOutstanding = 0\n"
      "Control\\MessagePools\\MarketDataItemEventPool\\maxOutstandingBytes = 0\n")
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  qmx::bench::printRatio(reporter, "LUME3 resident growth while q is blocked, bounded vs unbounded",
                         {"BM_Behind/bounded/iterations:1/real_time", "rss_growth_mb"},
                         {"BM_Behind/unbounded/iterations:1/real_time", "rss_growth_mb"});
  return 0;
}
