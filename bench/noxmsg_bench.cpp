// Message container: building and packing a 30-field message, and unpacking
// and walking it, against a memcpy of the same packed bytes in the same run.
//
// The message mixes the field types of a market-data update: 10 four-byte
// UINTs, 5 eight-byte INTs, 5 eight-byte REALs, 5 short STRINGs and 5
// 16-byte OPAQUEs. Fields per second are reported as items per second; the
// last lines print each case's time as a multiple of the memcpy.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "busmsg/msg/NoxMsg.h"

using namespace qmx::nox;

namespace {

constexpr int kFields = 30;

struct Source {
  Source() {
    for (int i = 0; i < kFields; ++i) names.push_back("FIELD_" + std::to_string(i));
    for (int i = 0; i < 16; ++i) opaque[i] = static_cast<char>(i * 7);
  }
  std::vector<std::string> names;
  uint32_t u32 = 123456;
  int64_t i64 = -9876543210LL;
  double f64 = 1.08375;
  const char* text = "EUR/USD";
  char opaque[16];
};

const Source& source() {
  static const Source s;
  return s;
}

// Builds the message field by field into `buf` (fixed mode: body only) and
// packs it with its header into `out`; returns the packed length.
size_t buildAndPack(char* buf, uint32_t cap, char* out) {
  const Source& s = source();
  NoxMsg msg(buf, cap, NOXMSG_FIXED);
  char* p = buf;
  auto put = [&](NoxField&& f) {
    if (!f.Pack(&msg, p).ok()) abort();
    p = f.next;
  };
  for (int i = 0; i < kFields; ++i) {
    const char* name = s.names[i].c_str();
    switch (i % 6) {
      case 0:
      case 1:
        put(NoxField(name, NOXMSG_UINT, 4, &s.u32));
        break;
      case 2:
        put(NoxField(name, NOXMSG_INT, 8, &s.i64));
        break;
      case 3:
        put(NoxField(name, NOXMSG_REAL, 8, &s.f64));
        break;
      case 4:
        put(NoxField(name, NOXMSG_STRING, 0, s.text));
        break;
      default:
        put(NoxField(name, NOXMSG_OPAQUE, 16, s.opaque));
        break;
    }
  }
  msg.end = p;
  if (!msg.Pack(nullptr, out).ok()) abort();
  return msg.PackSize(nullptr);
}

struct Packed {
  Packed() : body(4096), wire(4096) {
    length = buildAndPack(body.data(), static_cast<uint32_t>(body.size()), wire.data());
  }
  std::vector<char> body, wire;
  size_t length;
};

const Packed& packed() {
  static const Packed p;
  return p;
}

double g_memcpyNs = 0, g_buildNs = 0, g_walkNs = 0;

double nsPer(std::chrono::steady_clock::time_point t0, benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(state.iterations());
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const Packed& p = packed();
  std::vector<char> dst(p.length);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    memcpy(dst.data(), p.wire.data(), p.length);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  g_memcpyNs = nsPer(t0, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.length));
}

void BM_BuildAndPack(benchmark::State& state) {
  std::vector<char> body(4096), out(4096);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    size_t n = buildAndPack(body.data(), static_cast<uint32_t>(body.size()), out.data());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  g_buildNs = nsPer(t0, state);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFields));
}

void BM_UnpackAndWalk(benchmark::State& state) {
  const Packed& p = packed();
  std::vector<char> in(p.wire.begin(), p.wire.begin() + static_cast<long>(p.length));
  NoxMsg msg;
  NoxField f;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    msg.given_length = static_cast<uint32_t>(in.size());
    if (!msg.UnPack(nullptr, nullptr, in.data()).ok()) abort();
    uint64_t sum = 0;
    int fields = 0;
    for (NoxErr e = f.First(&msg); e.ok(); e = f.Next()) {
      sum += f.value.val.u64 + f.name_length;
      ++fields;
    }
    if (fields != kFields) abort();
    benchmark::DoNotOptimize(sum);
  }
  g_walkNs = nsPer(t0, state);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFields));
}

BENCHMARK(BM_MemcpyBaseline);
BENCHMARK(BM_BuildAndPack);
BENCHMARK(BM_UnpackAndWalk);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_memcpyNs > 0) {
    printf("packed message %zu bytes, %d fields\n", packed().length, kFields);
    if (g_buildNs > 0)
      printf("build+pack: %.1f M fields/s\n", kFields / g_buildNs * 1e3);
    if (g_walkNs > 0)
      printf("unpack+walk: %.1f M fields/s\n", kFields / g_walkNs * 1e3);
  }
  qmx::bench::printRatio(reporter, "build+pack/memcpy", "BM_BuildAndPack", "BM_MemcpyBaseline",
                         qmx::bench::kRealTime);
  qmx::bench::printRatio(reporter, "unpack+walk/memcpy", "BM_UnpackAndWalk", "BM_MemcpyBaseline",
                         qmx::bench::kRealTime);
  return 0;
}
