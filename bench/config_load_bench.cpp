// Loading a 10,000-line configuration file into a staging database, against a
// baseline that reads the same file line by line and only splits each line
// into a name and a value kept in a hash map (the least any loader does).
//
// The file holds 1,000 connections of ten settings each (longs, strings and
// bools), as a large installation would. The last line prints the load's time
// as a multiple of the baseline's.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <unordered_map>

#include "BenchRatios.h"
#include "config/StagingConfigDatabase.h"

namespace {

const std::string& configFile() {
  static std::string path = [] {
    char name[] = "/tmp/qmx_cfg_bench_XXXXXX";
    int fd = mkstemp(name);
    std::string text;
    for (int c = 0; c < 1000; ++c) {
      std::string base = "Connections\\Connection" + std::to_string(c) + "\\";
      text += base + "connectionType = \"PEXED\"\n";
      text +=
          base + "serverList = \"host" + std::to_string(c) + " backup" + std::to_string(c) + "\"\n";
      text += base + "portNumber = " + std::to_string(8000 + c) + "\n";
      text += base + "pingInterval = 20\n";
      text += base + "dispatchInterval = 10\n";
      text += base + "messageThrottleRate = 200\n";
      text += base + "logEnabled = false\n";
      text += base + "messageOnly = true\n";
      text += base + "mountVersion = \"MOUNT_VERSION_AUTO\"\n";
      text += base + "connectRetryInterval = 15000\n";
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
    return std::string(name);
  }();
  return path;
}

double g_baselineNs = 0, g_loadNs = 0;

double nsPer(std::chrono::steady_clock::time_point t0, benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(state.iterations());
}

void BM_SplitIntoMapBaseline(benchmark::State& state) {
  const std::string& path = configFile();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> settings;
    FILE* f = fopen(path.c_str(), "r");
    char line[4096];
    while (fgets(line, sizeof(line), f) != nullptr) {
      char* eq = strchr(line, '=');
      if (eq == nullptr) continue;
      settings.emplace(std::string(line, eq), std::string(eq + 1));
    }
    fclose(f);
    benchmark::DoNotOptimize(settings.size());
  }
  g_baselineNs = nsPer(t0, state);
}

void BM_StagingLoad(benchmark::State& state) {
  const std::string& path = configFile();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    qmx::config::StagingConfigDatabase* db = qmx::config::StagingConfigDatabase::create();
    db->load(qmx::config::flatFile, path.c_str());
    benchmark::DoNotOptimize(db->getConfigTree());
    db->destroy();
  }
  g_loadNs = nsPer(t0, state);
}

BENCHMARK(BM_SplitIntoMapBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StagingLoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  unlink(configFile().c_str());
  qmx::bench::printRatio(reporter, "staging load/split into map", "BM_StagingLoad",
                         "BM_SplitIntoMapBaseline", qmx::bench::kRealTime);
  return 0;
}
