// Tline dictionary and record walk, in the same run against two baselines:
//
//   hand split: a loop written for this record layout that finds the item
//               name, splits every field at its separators, looks its FID up
//               in a plain array and converts the value as the walker does
//               (prices with strtod, integers with strtol, texts and dates
//               copied NUL-terminated, enumerations through strtol and their
//               text table): the same work without the general cursor;
//   memcpy:     a copy of the record's bytes, a floor.
//
// The record is a 316 record of 40 fields (prices, integers, texts, dates,
// times and enumerations) walked with one cursor decoding every value. The
// load case reads a generated 5,000-field dictionary (with enumerations)
// from temporary files. The last lines print fields per second and the walk
// as a multiple of each baseline (goal: within 3x the hand split).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "BenchPin.h"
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

// One walk of the record with the cursor; returns the fields decoded.
__attribute__((noinline)) int walkRecord(NoxMsg& msg, NoxField& f, std::vector<unsigned char>& buf) {
  msg.given_length = static_cast<uint32_t>(buf.size());
  unsigned char* end = nullptr;
  NoxMsgP::DecodeTlineMsg(&msg, buf.data(), end);
  int fields = 0;
  unsigned char* pos = NoxMsgP::FirstTlineField(&msg, reinterpret_cast<unsigned char*>(msg.start));
  while (pos != nullptr && pos < end) {
    f.msg = &msg;
    unsigned char* next = nullptr;
    if (NoxMsgP::TlineFieldDecode(&msg, &f, pos, next) != 0) break;
    benchmark::DoNotOptimize(f.value.val.u64);
    ++fields;
    pos = next;
  }
  return fields;
}

void BM_WalkRecord(benchmark::State& state) {
  Fixture& fx = fixture();
  std::vector<unsigned char> buf(fx.record.begin(), fx.record.end());
  NoxMsg msg;
  msg.AttachTlineDictionary(&fx.dict);
  NoxField f;
  int fields = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) fields = walkRecord(msg, f, buf);
  g_walkNs = nsPer(t0, state);
  g_walked = fields;
  state.counters["fields/s"] = benchmark::Counter(static_cast<double>(fields) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}

// The hand split's own dictionary: a plain array by FID of what it needs.
struct HandField {
  enum Kind { kNone, kPrice, kInteger, kText, kEnum } kind = kNone;
  const char* const* enums = nullptr;  // texts by value, for kEnum
  int enumCount = 0;
};

struct HandDict {
  explicit HandDict(const NoxTlineDict& dict) : fields(kRecordFields + 1) {
    for (int fid = 1; fid <= kRecordFields; ++fid) {
      const NoxMsg_tline* e = dict.Fid2Tline(fid);
      if (e == nullptr) continue;
      HandField& h = fields[fid];
      if (e->type == NOXMSG_REAL) {
        h.kind = HandField::kPrice;
      } else if (e->type == NOXMSG_INT) {
        h.kind = HandField::kInteger;
      } else if (e->hint == NOX_TLINE_HINT_ENUMERATED) {
        h.kind = HandField::kEnum;
        std::vector<const char*> texts;
        for (int v = 0; const char* t = dict.EnumIndex2Value(e, v); ++v) texts.push_back(t);
        tables.push_back(texts);
        h.enums = tables.back().data();
        h.enumCount = static_cast<int>(texts.size());
      } else {
        h.kind = HandField::kText;
      }
    }
  }
  std::vector<HandField> fields;
  std::vector<std::vector<const char*>> tables;
};

// Splits the record as a hand-written reader of this layout would; returns
// the fields converted, -1 on a malformed record.
__attribute__((noinline)) int handSplit(const HandDict& dict, const std::string& record,
                                        uint64_t& sum) {
  const char* p = record.data();
  const char* end = p + record.size();
  if (record.size() < 2 || p[0] != '\x1c' || end[-1] != '\x1c') return -1;
  const char* gs = static_cast<const char*>(memchr(p, '\x1d', record.size()));
  if (gs == nullptr) return -1;
  const char* name = gs + 1;
  const char* rs = static_cast<const char*>(memchr(name, '\x1e', static_cast<size_t>(end - name)));
  if (rs == nullptr) return -1;
  sum += static_cast<uint64_t>(rs - name);
  int fields = 0;
  char text[256];
  while (*rs == '\x1e') {
    char* stop = nullptr;
    long fid = strtol(rs + 1, &stop, 10);
    if (*stop != '\x1f') return -1;
    const char* value = stop + 1;
    const char* valueEnd = value;
    while (valueEnd < end && *valueEnd != '\x1e' && *valueEnd != '\x1c') ++valueEnd;
    if (valueEnd == end) return -1;
    const size_t length = static_cast<size_t>(valueEnd - value);
    if (fid > 0 && fid < static_cast<long>(dict.fields.size()) && length < sizeof text) {
      const HandField& h = dict.fields[static_cast<size_t>(fid)];
      memcpy(text, value, length);
      text[length] = '\0';
      switch (h.kind) {
        case HandField::kPrice: {
          double d = strtod(text, nullptr);
          uint64_t bits;
          memcpy(&bits, &d, sizeof bits);
          sum += bits;
          break;
        }
        case HandField::kInteger:
          sum += static_cast<uint64_t>(strtoll(text, nullptr, 10));
          break;
        case HandField::kEnum: {
          long v = strtol(text, &stop, 10);
          const char* shown = v >= 0 && v < h.enumCount ? h.enums[v] : text;
          sum += static_cast<uint64_t>(shown[0]);
          break;
        }
        case HandField::kText:
          sum += static_cast<uint64_t>(text[0]);
          break;
        case HandField::kNone:
          break;
      }
      if (h.kind != HandField::kNone) ++fields;
    }
    rs = valueEnd;
  }
  return fields;
}

void BM_HandSplit(benchmark::State& state) {
  Fixture& fx = fixture();
  HandDict dict(fx.dict);
  for (auto _ : state) {
    uint64_t sum = 0;
    if (handSplit(dict, fx.record, sum) != kRecordFields) abort();
    benchmark::DoNotOptimize(sum);
  }
}

// The walk and the hand split side by side, for their ratio.
void BM_WalkVsHandSplit(benchmark::State& state) {
  Fixture& fx = fixture();
  HandDict dict(fx.dict);
  std::vector<unsigned char> buf(fx.record.begin(), fx.record.end());
  NoxMsg msg;
  msg.AttachTlineDictionary(&fx.dict);
  NoxField f;
  qmx::bench::runPaired(
      state, 1000,
      [&] {
        if (walkRecord(msg, f, buf) != kRecordFields) abort();
      },
      [&] {
        uint64_t sum = 0;
        if (handSplit(dict, fx.record, sum) != kRecordFields) abort();
        benchmark::DoNotOptimize(sum);
      });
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
BENCHMARK(BM_HandSplit);
BENCHMARK(BM_WalkVsHandSplit);
BENCHMARK(BM_Load5000FieldDictionary)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::pinThread(0);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_memcpyNs > 0 && g_walkNs > 0) {
    printf("record %zu bytes, %d fields walked\n", fixture().record.size(), g_walked);
    printf("walk %.0f fields/s\n", g_walked / (g_walkNs * 1e-9));
  }
  qmx::bench::printRatio(reporter, "walk/hand split",
                         qmx::bench::Figure{"BM_WalkVsHandSplit", "subject_ns"},
                         qmx::bench::Figure{"BM_WalkVsHandSplit", "baseline_ns"});
  qmx::bench::printRatio(reporter, "walk/memcpy", "BM_WalkRecord", "BM_MemcpyRecord",
                         qmx::bench::kCpuTime);
  if (g_loadNs > 0) printf("load of %d fields %.2f ms\n", kLoadFields, g_loadNs / 1e6);
  return 0;
}
