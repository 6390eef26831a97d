// A component logger writing formatted lines with three inserts to the log
// file, against fprintf of the same lines to a file in the same run.
//
// Two baselines: plain fprintf (buffered in the process, written in large
// blocks) and fprintf with fflush after every line, which like the logger
// hands each line to the file before it returns. The last lines print the
// logger's time per line as a multiple of each baseline.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "BenchRatios.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"

namespace {

constexpr uint32_t kItemOpened = 0x40000001u;
constexpr long kRewindEvery = 100000;  // keeps the baseline files small

std::string g_dir;
double g_fprintfNs = 0, g_flushNs = 0, g_loggerNs = 0;

double nsPer(std::chrono::steady_clock::time_point t0, benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(state.iterations());
}

void writeFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
  fclose(f);
}

// The same line the logger writes, with the time stamp formatted per line.
void fprintfLine(FILE* f, const char* a, const char* b, const char* c) {
  time_t now = time(nullptr);
  char stamp[32];
  ctime_r(&now, stamp);
  stamp[24] = '\0';
  fprintf(f, "[%s]: (ComponentName) %s: (Severity) %s: Item %s opened on %s (%s)\n\n", stamp,
          "Feed", "Information", a, b, c);
}

void BM_FprintfBaseline(benchmark::State& state) {
  FILE* f = fopen((g_dir + "/fprintf.log").c_str(), "w");
  long n = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    fprintfLine(f, "IBM.N", "SRC_FEED", "ok");
    if (++n % kRewindEvery == 0) rewind(f);
  }
  g_fprintfNs = nsPer(t0, state);
  fclose(f);
}

void BM_FprintfFlushedBaseline(benchmark::State& state) {
  FILE* f = fopen((g_dir + "/flushed.log").c_str(), "w");
  long n = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    fprintfLine(f, "IBM.N", "SRC_FEED", "ok");
    fflush(f);
    if (++n % kRewindEvery == 0) rewind(f);
  }
  g_flushNs = nsPer(t0, state);
  fclose(f);
}

void BM_ComponentLoggerLine(benchmark::State& state) {
  qmx::logger::ApplicationLogger* logger = qmx::logger::ApplicationLogger::acquire("BENCH");
  qmx::logger::ComponentLogger* comp = logger->createComponentLogger("Feed");
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        comp->log(kItemOpened, qmx::common::SeverityInformation, "IBM.N", "SRC_FEED", "ok"));
  }
  g_loggerNs = nsPer(t0, state);
  logger->release();
}

BENCHMARK(BM_FprintfBaseline);
BENCHMARK(BM_FprintfFlushedBaseline);
BENCHMARK(BM_ComponentLoggerLine);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/qmx_logger_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_dir = dir;
  if (chdir(dir) != 0) return 1;
  writeFile(g_dir + "/msgs.mc",
            "MessageId=1 Severity=Informational\nLanguage=English\nItem %1 opened on %2 (%3)\n.\n");
  writeFile(g_dir + "/bench.cfg", "Logger\\AppLogger\\defaultMessageFile = \"" + g_dir +
                                      "/msgs\"\nLogger\\AppLogger\\maxLogFileSize = 8000000\n");
  qmx::config::StagingConfigDatabase* staging = qmx::config::StagingConfigDatabase::create();
  staging->load(qmx::config::flatFile, (g_dir + "/bench.cfg").c_str());
  qmx::config::ConfigDatabase* db = qmx::config::ConfigDatabase::acquire("BENCH");
  db->merge(*staging, "");
  staging->destroy();

  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  db->release();

  for (const char* name :
       {"fprintf.log", "flushed.log", "qmx.log", "qmx.log.OLD", "msgs.mc", "bench.cfg"}) {
    unlink((g_dir + "/" + name).c_str());
  }
  if (chdir("/") == 0) rmdir(dir);
  qmx::bench::printRatio(reporter, "component logger/fprintf", "BM_ComponentLoggerLine",
                         "BM_FprintfBaseline", qmx::bench::kRealTime);
  qmx::bench::printRatio(reporter, "component logger/fprintf with fflush per line",
                         "BM_ComponentLoggerLine", "BM_FprintfFlushedBaseline", qmx::bench::kRealTime);
  return 0;
}
