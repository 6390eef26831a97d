// A concentrator at a distance: 2,000 items asked for from q on the SDOV
// road, through a relay of our own that delays every chunk it carries, in
// each direction, by a fixed time (keeping their order), as a metro or
// wide-area link does.
//
// Subject: the front library (libqmx.so, or --library=PATH) loaded with
// dlopen as q loads it, over the host harness core, in a child process of
// its own for each run, with the sample configuration (etc/sdov.cfg) pointed
// at the relay; the concentrator stand-in (sdovd, subjects IDN.REC.X.0 ..
// X.2000, images unchanging) on a thread of that child. Once the connection
// is up and one item has its image, ssub of X.0 .. X.1999 in one call, until
// every image reached f.
//
// Figures per delay (1, 5 and 40 ms each way):
//   images_ms        ssub to the last image;
//   requests         snapshot requests the concentrator received meanwhile;
//   round_trips      the requests those 2,000 subjects need at least: their
//                    request bytes over the 32,768-byte body a concentrator
//                    connection reads without allocating;
//   over_round_trips images_ms against round_trips x the relay's round trip
//                    (2 x the delay), the same-run floor: 1 is the wire's
//                    own cost, each item asked alone is about 2,000 / 3.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "BenchRatios.h"
#include "FrontHost.h"
#include "bus/sessions/NoxDovSock.h"
#include "bus/sessions/NoxDovWire.h"
#include "busmsg/msg/NoxMsg.h"
#include "qhost/QHost.h"
#include "sdovd/SdovdServer.h"
#include "support/DelayingRelay.h"

namespace {

namespace qh = qmx::qhost;
using benchproc::nowNs;

constexpr int kItems = 2000;
std::string gLibrary = QMX_LIBRARY;

// The fewest requests that carry the subjects of X.0 .. X.<kItems-1>: their
// request bytes, packed as the concentrator client packs them, over the
// body a concentrator connection reads without allocating.
int roundTripsNeeded() {
  qmx::nox::NoxMsg request;
  qmx::nox::NoxDovSock sock(0, 1, "239.255.0.99", 0, 0, "127.0.0.1");
  for (int i = 0; i < kItems; ++i)
    sock.AddSubject(&request, ("IDN.REC.X." + std::to_string(i) + ".NaE").c_str(), nullptr,
                    nullptr);
  const uint32_t bytes = request.PackSize(static_cast<qmx::nox::NoxField*>(nullptr));
  return int((bytes + qmx::nox::kNoxDovBufferBody - 1) / qmx::nox::kNoxDovBufferBody);
}

using Results = benchproc::Results;

// In the child: one run at `delayMs` each way; "" or what failed.
std::string runOnce(int delayMs, Results* out) {
  fronthost::ScratchDir scratch;
  if (!scratch.enter("/tmp/sdov-distance-bench-XXXXXX")) return "scratch directory";
  qmx::sdovd::Options o;
  o.port = 0;
  o.discPort = 0;
  o.subjects = kItems + 1;
  o.prefix = "IDN.REC.X.";
  o.updateMs = 0;
  qmx::sdovd::Server server(o);
  if (!server.start()) return "concentrator: " + server.error();
  std::atomic<bool> quit{false};
  std::thread serving([&] {
    while (!quit.load()) server.step(10);
  });
  struct Stop {
    std::atomic<bool>& quit;
    std::thread& t;
    ~Stop() {
      quit.store(true);
      t.join();
    }
  } stop{quit, serving};
  qmx::test::DelayingRelay relay(server.port(), delayMs);
  const int port = relay.port();
  if (port <= 0) return "relay";
  const std::string src = QMX_SOURCE_DIR;
  std::string cfg = benchproc::readFile(src + "/etc/sdov.cfg");
  cfg = std::regex_replace(cfg, std::regex("sdovPort = [0-9]+"),
                           "sdovPort = " + std::to_string(port));
  cfg = std::regex_replace(cfg, std::regex("\"etc/messages"), "\"" + src + "/etc/messages");
  mkdir("etc", 0755);
  std::ofstream("etc/pexed.cfg") << cfg;
  qh::reset();
  qh::setRecording(false);
  qh::setQuarantine(0);
  fronthost::Front front;
  front.lib = dlopen(gLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (front.lib == nullptr) return std::string("dlopen: ") + dlerror();
  std::string missing;
  if (!qh::resolveEntryPoints(front.lib, &front, &missing)) return "no entry point " + missing;
  qh::Value init = qh::call(front.init, qh::chars("x"));
  if (init.isError()) return "init: " + init.text;
  // Up, with the dictionary in: one item answered.
  std::string perr;
  qh::Value r =
      qh::call(front.ssub, qh::sym("IDN"), qh::parse("`X." + std::to_string(kItems), &perr));
  if (r.isError()) return "ssub: " + r.text;
  if (!qh::runUntil([&] { return qh::countRecords() >= 1; }, 60000)) return "no first image";
  std::string names;
  for (int i = 0; i < kItems; ++i) names += "`X." + std::to_string(i);
  const size_t before = qh::countRecords();
  const unsigned long requestsBefore = server.requests();
  const int64_t from = nowNs();
  r = qh::call(front.ssub, qh::sym("IDN"), qh::parse(names, &perr));
  if (r.isError()) return "ssub: " + r.text;
  if (!qh::runUntil([&] { return qh::countRecords() >= before + kItems; }, 400000))
    return "images missing: " + std::to_string(before + kItems - qh::countRecords());
  const double ms = double(nowNs() - from) / 1e6;
  const int needed = roundTripsNeeded();
  (*out)["images_ms"] = ms;
  (*out)["requests"] = double(server.requests() - requestsBefore);
  (*out)["round_trips"] = needed;
  (*out)["over_round_trips"] = ms / (double(needed) * 2.0 * delayMs);
  return "";
}

std::string runChild(int delayMs, Results* results) {
  return benchproc::runInChild([&](Results* out) { return runOnce(delayMs, out); }, results);
}

void BM_ImagesAtADistance(benchmark::State& state) {
  const int delayMs = int(state.range(0));
  Results results;
  for (auto _ : state) {
    results.clear();
    const std::string error = runChild(delayMs, &results);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(results["images_ms"] / 1e3);
  }
  state.SetLabel(std::to_string(kItems) + " items, " + std::to_string(delayMs) + " ms each way");
  for (const auto& r : results) state.counters[r.first] = r.second;
}
BENCHMARK(BM_ImagesAtADistance)
    ->Arg(1)
    ->Arg(5)
    ->Arg(40)
    ->ArgName("delay_ms")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void printFigures(const qmx::bench::RatioReporter& reporter) {
  for (const char* delay : {"1", "5", "40"}) {
    const std::string name =
        std::string("BM_ImagesAtADistance/delay_ms:") + delay + "/iterations:1/manual_time";
    const std::string label = std::string("SDOV 2000 items at ") + delay + " ms each way";
    qmx::bench::printFigure(reporter, label + ", ms to every image", {name, "images_ms"});
    qmx::bench::printFigure(reporter, label + ", requests", {name, "requests"});
    qmx::bench::printFigure(reporter, label + ", time over the round trips needed",
                            {name, "over_round_trips"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "--library=", 10) == 0) {
      gLibrary = argv[i] + 10;
    } else {
      rest.push_back(argv[i]);
    }
  }
  return qmx::bench::runWithFigures(rest, printFigures);
}
