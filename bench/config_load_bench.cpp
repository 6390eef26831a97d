// Loading a configuration file into a staging database, against a baseline
// that reads the same file line by line and only splits each line into a
// name and a value kept in a hash map (the least any loader does).
//
// Two shapes at several sizes:
//   - many parents: connections of ten settings each (longs, strings and
//     bools), as a large installation writes them; 1,000 connections give the
//     10,000-line file;
//   - one parent: every key a child of the same tree (a long list of items
//     or services under one name).
// Loading must cost about the same per key whatever the size, so the ratio to
// the baseline should stay flat from 10,000 to 300,000 keys; one ratio line
// is printed per shape and size.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "BenchRatios.h"
#include "config/StagingConfigDatabase.h"

namespace {

enum Shape { kManyParents = 0, kOneParent = 1 };

std::string manyParentsText(int keys) {
  std::string text;
  for (int c = 0; c < keys / 10; ++c) {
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
  return text;
}

std::string oneParentText(int keys) {
  std::string text;
  for (int k = 0; k < keys; ++k) {
    text += "Items\\item" + std::to_string(k) + " = " + std::to_string(k) + "\n";
  }
  return text;
}

// One temporary file per shape and size, written on first use.
std::map<std::pair<int, int>, std::string>& files() {
  static std::map<std::pair<int, int>, std::string> paths;
  return paths;
}

const std::string& configFile(int keys, int shape) {
  std::string& path = files()[{keys, shape}];
  if (path.empty()) {
    char name[] = "/tmp/qmx_cfg_bench_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) abort();
    std::string text = shape == kOneParent ? oneParentText(keys) : manyParentsText(keys);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
    path = name;
  }
  return path;
}

void BM_SplitIntoMapBaseline(benchmark::State& state) {
  const std::string& path =
      configFile(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> settings;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) abort();
    char line[4096];
    while (fgets(line, sizeof(line), f) != nullptr) {
      char* eq = strchr(line, '=');
      if (eq == nullptr) continue;
      settings.emplace(std::string(line, eq), std::string(eq + 1));
    }
    fclose(f);
    benchmark::DoNotOptimize(settings.size());
  }
}

void BM_StagingLoad(benchmark::State& state) {
  const std::string& path =
      configFile(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    qmx::config::StagingConfigDatabase* db = qmx::config::StagingConfigDatabase::create();
    db->load(qmx::config::flatFile, path.c_str());
    benchmark::DoNotOptimize(db->getConfigTree());
    db->destroy();
  }
}

// Keys, shape; each subject is compared with the baseline over the same file.
void sizes(benchmark::internal::Benchmark* b) {
  for (int shape : {kManyParents, kOneParent})
    for (int keys : {10000, 40000, 300000}) b->Args({keys, shape});
}

BENCHMARK(BM_SplitIntoMapBaseline)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StagingLoad)->Apply(sizes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& f : files()) unlink(f.second.c_str());
  for (int shape : {kManyParents, kOneParent}) {
    for (int keys : {10000, 40000, 300000}) {
      const std::string args = "/" + std::to_string(keys) + "/" + std::to_string(shape);
      const std::string label = std::string("staging load/split into map, ") +
                                std::to_string(keys) + " keys, " +
                                (shape == kOneParent ? "one parent" : "many parents");
      qmx::bench::printRatio(reporter, label, "BM_StagingLoad" + args,
                             "BM_SplitIntoMapBaseline" + args, qmx::bench::kRealTime);
    }
  }
  return 0;
}
