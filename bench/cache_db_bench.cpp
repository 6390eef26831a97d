// The bus cache database file: Write of a cache of 100,000 items and Read of
// the file into a fresh cache, against write() and read() of the same bytes
// as one block in the same run (a floor, shown beside it: the file format
// adds per-item records, checks and allocations). Items per second of both
// are reported. The file lives in memory (memfd) so the disk does not decide.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchPin.h"
#include "BenchRatios.h"
#include "bus/cache/NoxCache.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/runtime/NoxLog.h"
#include "busmsg/tline/TlineDict.h"

using namespace qmx::nox;

namespace {

constexpr int kItems = 100000;

// State shared by both sides of the benchmark: the filled source cache, the in-memory file, and
// the file's bytes for the baseline to replay.
struct Fixture {
  Fixture() {
    const char* dir = getenv("TMPDIR");
    logPath = std::string(dir && *dir ? dir : "/tmp") + "/cache_db_bench_" +
              std::to_string(getpid()) + ".log";
    log.SetLogFname(logPath.c_str());
    cache.reset(make(0));
    NoxMsg m;
    m.Append("NAME", "ACME CORPORATION");
    m.Append("VOL", int32_t{7});
    m.Append("BID", 1.5);
    m.Append("ASK", 1.75);
    NoxCacheMsg item;
    // The multiplier and the modulus share no factor, so all kItems subjects differ while their
    // numbers jump about: i = 1263 gives 10,001,697 % 9,999,991 = 1706. Duplicates would break the
    // ItemCount check in the benchmark.
    for (int i = 0; i < kItems; ++i)
      cache->Insert(("SVC.EQ." + std::to_string(static_cast<int64_t>(i) * 7919 % 9999991)).c_str(),
                    &m, &item);
    fd = memfd_create("cache_db_bench", MFD_CLOEXEC);
    char text[NOXCACHE_DB_ERRTEXT];
    cache->Write(fd, text);
    // The descriptor's offset after Write is taken as the file's length.
    bytes.resize(static_cast<size_t>(lseek(fd, 0, SEEK_CUR)));
    // Sized here so that the baseline's timed read allocates nothing.
    back.resize(bytes.size());
    lseek(fd, 0, SEEK_SET);
    if (read(fd, &bytes[0], bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  }
  ~Fixture() {
    close(fd);
    remove(logPath.c_str());
  }
  // Returns an activated cache that the caller owns. Pass 0 for a cache filled by Insert, 1 for
  // one about to be filled by Read.
  NoxCache* make(uint32_t fromDatabase) {
    auto* c = new NoxCache(4, &log, nullptr, nullptr);
    c->SetDataDictionary(&lume);
    c->SetTlineDictionary(&tline);
    c->SetMsgsHashSize(100003);
    if (!c->Activate(fromDatabase, nullptr).ok()) abort();
    return c;
  }
  // The dictionaries and the log are declared before cache, so they are destroyed after it; it is
  // given their addresses.
  NoxDataDict lume;
  NoxTlineDict tline;
  NoxLog log;
  std::string logPath;
  std::unique_ptr<NoxCache> cache;
  int fd = -1;
  std::string bytes, back;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_DbWriteReadVsBlock(benchmark::State& state) {
  Fixture& f = fixture();
  char text[NOXCACHE_DB_ERRTEXT];
  qmx::bench::runPaired(
      state, 1,
      [&] {
        // Write and Read share one file offset, so each needs its own rewind.
        lseek(f.fd, 0, SEEK_SET);
        if (!f.cache->Write(f.fd, text).ok()) abort();
        lseek(f.fd, 0, SEEK_SET);
        // Building and destroying this cache falls inside the subject's time, as it lives and dies
        // within the lambda.
        std::unique_ptr<NoxCache> loaded(f.make(1));
        if (!loaded->Read(f.fd, text).ok() || loaded->ItemCount() != kItems) abort();
      },
      [&] {
        lseek(f.fd, 0, SEEK_SET);
        if (write(f.fd, f.bytes.data(), f.bytes.size()) != static_cast<ssize_t>(f.bytes.size()))
          abort();
        lseek(f.fd, 0, SEEK_SET);
        if (read(f.fd, &f.back[0], f.back.size()) != static_cast<ssize_t>(f.back.size())) abort();
        benchmark::DoNotOptimize(f.back.data());
      });
  // The time covers write and read together: 50 ms is 5e7 ns, so 100,000 / 0.05 gives 2,000,000
  // items per second.
  state.counters["subject_items_per_s"] = kItems / (state.counters["subject_ns"] * 1e-9);
  state.counters["baseline_items_per_s"] = kItems / (state.counters["baseline_ns"] * 1e-9);
  state.counters["file_bytes"] = static_cast<double>(f.bytes.size());
}

// The iteration and repetition counts become part of the run name that main looks up, so change
// them in both places.
BENCHMARK(BM_DbWriteReadVsBlock)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::pinThread(0);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  using qmx::bench::Figure;
  qmx::bench::printRatio(reporter, "cache db write+read/block write+read floor",
                         Figure{"BM_DbWriteReadVsBlock/iterations:4/repeats:5", "subject_ns"},
                         Figure{"BM_DbWriteReadVsBlock/iterations:4/repeats:5", "baseline_ns"});
  return 0;
}
