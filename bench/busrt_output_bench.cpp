// Lines per second through the bus runtime's output sink with 1 and 4
// threads:
//
//   sink:     NoxOutput.Out into an attached NoxLog (leader on, flush after
//             every line) writing to /dev/null; every line is formatted and
//             flushed under NoxOutputLock.
//   baseline: the same text formatted with fprintf and flushed to /dev/null
//             under a plain mutex, in the same run.
//
// The last lines give the ratio sink / baseline for each thread count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "BenchRatios.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace {

NoxLog* g_log = nullptr;
FILE* g_null = nullptr;
std::mutex g_mutex;

void BM_Sink(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) NoxOutput.Out("update %d for item %s\n", ++i, "RIC.N");
  state.SetItemsProcessed(state.iterations());
}

void BM_Baseline(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    fprintf(g_null, "bench: ");
    fprintf(g_null, "update %d for item %s\n", ++i, "RIC.N");
    fflush(g_null);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Sink)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Baseline)->Threads(1)->Threads(4)->UseRealTime();


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_null = fopen("/dev/null", "w");
  NoxLog log;
  log.SetLogFname("/dev/null");
  log.SetId("bench");
  log.SetOutputLimit(-1);
  g_log = &log;
  NoxOutput.log = g_log;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  NoxOutput.log = nullptr;
  for (int threads : {1, 4}) {
    std::string suffix = "/real_time/threads:" + std::to_string(threads);
    qmx::bench::printRatio(reporter, "sink/baseline line rate threads=" + std::to_string(threads),
                           "BM_Sink" + suffix, "BM_Baseline" + suffix, "items_per_second");
  }
  fclose(g_null);
  benchmark::Shutdown();
  return 0;
}
