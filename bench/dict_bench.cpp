// Tline dictionary and record walk against a memcpy of the same record, in
// the same run.
//
// The record is a 316 record of 40 fields (prices, integers, texts, dates,
// times and enumerations) walked with one cursor decoding every value; the
// baseline copies the record's bytes. The load case reads a generated
// 5,000-field dictionary (with enumerations) from temporary files. The last
// lines print fields per second and the walk as a multiple of the copy.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/tline/TlineDict.h"
#include "busmsg/tline/TlineWalk.h"

using namespace qmx::nox;

namespace {

constexpr int kRecordFields = 40;
constexpr int kLoadFields = 5000;

std::string tempBase() {
  const char* dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/dict_bench_" + std::to_string(getpid());
}

// `count` fields; FID i has the type at i mod 8 in the type list;
// every fourth field is enumerated (table per 50 fields).
void writeDictionary(const std::string& fields, const std::string& enums, int count) {
  static const char* kTypes[] = {"PRICE 17", "INTEGER 9", "ALPHANUMERIC 16", "ENUMERATED 3",
                                 "DATE 11",  "TIME 5",    "TIME_SECONDS 8",  "INTEGER 15"};
  FILE* f = fopen(fields.c_str(), "w");
  FILE* e = fopen(enums.c_str(), "w");
  for (int i = 1; i <= count; ++i) {
    fprintf(f, "FLD_%d \"FIELD NUMBER %d\" %d NULL %s\n", i, i, i, kTypes[i % 8]);
    if (i % 8 == 3) {
      fprintf(e, "FLD_%d %d\n", i, i);
      for (int v = 0; v < 12; ++v) fprintf(e, "  %d \"E%d_%d\"\n", v, i, v);
    }
  }
  fclose(f);
  fclose(e);
}

struct Fixture {
  Fixture() {
    std::string base = tempBase();
    fields = base + "_fields";
    enums = base + "_enums";
    writeDictionary(fields, enums, kLoadFields);
    dict.ReadTlineDictionary(fields.c_str(), enums.c_str());
    static const char* kValues[] = {"101.25",      "123456", "Some issuer", "7",
                                    "29 FEB 2024", "12:30",  "12:30:45",    "987654321"};
    record =
        "\x1c"
        "316\x1dITEM.NAME";
    for (int i = 1; i <= kRecordFields; ++i)
      record += "\x1e" + std::to_string(i) + "\x1f" + kValues[i % 8];
    record += "\x1c";
  }
  ~Fixture() {
    remove(fields.c_str());
    remove(enums.c_str());
  }
  std::string fields, enums;
  NoxTlineDict dict;
  std::string record;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_memcpyNs = 0, g_walkNs = 0, g_loadNs = 0;
int g_walked = 0;

double nsPer(std::chrono::steady_clock::time_point t0, benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(state.iterations());
}

void BM_MemcpyRecord(benchmark::State& state) {
  const std::string& r = fixture().record;
  std::vector<char> dst(r.size());
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    memcpy(dst.data(), r.data(), r.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  g_memcpyNs = nsPer(t0, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}

void BM_WalkRecord(benchmark::State& state) {
  Fixture& fx = fixture();
  std::vector<unsigned char> buf(fx.record.begin(), fx.record.end());
  NoxMsg msg;
  msg.AttachTlineDictionary(&fx.dict);
  NoxField f;
  int fields = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    msg.given_length = static_cast<uint32_t>(buf.size());
    unsigned char* end = nullptr;
    NoxMsgP::DecodeTlineMsg(&msg, buf.data(), end);
    fields = 0;
    unsigned char* pos =
        NoxMsgP::FirstTlineField(&msg, reinterpret_cast<unsigned char*>(msg.start));
    while (pos != nullptr && pos < end) {
      f.msg = &msg;
      unsigned char* next = nullptr;
      if (NoxMsgP::TlineFieldDecode(&msg, &f, pos, next) != 0) break;
      benchmark::DoNotOptimize(f.value.val.u64);
      ++fields;
      pos = next;
    }
  }
  g_walkNs = nsPer(t0, state);
  g_walked = fields;
  state.counters["fields/s"] = benchmark::Counter(static_cast<double>(fields) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}

void BM_Load5000FieldDictionary(benchmark::State& state) {
  Fixture& fx = fixture();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    NoxTlineDict d;
    d.ReadTlineDictionary(fx.fields.c_str(), fx.enums.c_str());
    benchmark::DoNotOptimize(d.Fid2Tline(kLoadFields));
  }
  g_loadNs = nsPer(t0, state);
}

BENCHMARK(BM_MemcpyRecord);
BENCHMARK(BM_WalkRecord);
BENCHMARK(BM_Load5000FieldDictionary)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_memcpyNs > 0 && g_walkNs > 0) {
    printf("record %zu bytes, %d fields walked\n", fixture().record.size(), g_walked);
    printf("walk %.0f fields/s\n", g_walked / (g_walkNs * 1e-9));
  }
  qmx::bench::printRatio(reporter, "walk/memcpy", "BM_WalkRecord", "BM_MemcpyRecord", qmx::bench::kRealTime);
  if (g_loadNs > 0) printf("load of %d fields %.2f ms\n", kLoadFields, g_loadNs / 1e6);
  return 0;
}
