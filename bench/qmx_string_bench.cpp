// Toolkit strings and vectors against the standard library in the same run.
//
// - append: building a 4 KB text from 8-byte pieces. QMX_String grows exactly
//   (a reallocation per append), std::string geometrically.
// - borrow: wrapping a 40-byte constant. QMX_String borrows it without a copy;
//   std::string allocates (the text is beyond its inline room).
// - push: 1000 pointers into a vector; QMX_Vector grows 5, 10, 20, ...
// The last lines print each QMX figure as a multiple of its baseline.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "common/QMX_String.h"
#include "common/QMX_Vector.h"

namespace {

using qmx::common::QMX_String;
using qmx::common::QMX_Vector;

constexpr int kPieces = 512;  // 512 x 8 bytes = 4 KB
const char kPiece[] = "12345678";
const char kConstant[] = "ServiceRouter initialize failed: config";

double g_ns[6];

double nsPer(std::chrono::steady_clock::time_point t0, benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(state.iterations());
}

void BM_AppendStd(benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < kPieces; ++i) s.append(kPiece);
    benchmark::DoNotOptimize(s.data());
  }
  g_ns[0] = nsPer(t0, state);
}

void BM_AppendQmx(benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    QMX_String s;
    for (int i = 0; i < kPieces; ++i) s.append(kPiece);
    benchmark::DoNotOptimize(s.data());
  }
  g_ns[1] = nsPer(t0, state);
}

void BM_ConstantStd(benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string s(kConstant);
    benchmark::DoNotOptimize(s.c_str());
  }
  g_ns[2] = nsPer(t0, state);
}

void BM_ConstantQmxBorrowed(benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    QMX_String s(kConstant, sizeof(kConstant), false);
    benchmark::DoNotOptimize(s.c_str());
  }
  g_ns[3] = nsPer(t0, state);
}

void BM_PushStd(benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<void*> v;
    for (int i = 0; i < 1000; ++i) v.push_back(&v);
    benchmark::DoNotOptimize(v.data());
  }
  g_ns[4] = nsPer(t0, state);
}

void BM_PushQmx(benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    QMX_Vector<void*> v(0);
    for (int i = 0; i < 1000; ++i) v.push_back(&v);
    benchmark::DoNotOptimize(&v[0]);
  }
  g_ns[5] = nsPer(t0, state);
}

BENCHMARK(BM_AppendStd);
BENCHMARK(BM_AppendQmx);
BENCHMARK(BM_ConstantStd);
BENCHMARK(BM_ConstantQmxBorrowed);
BENCHMARK(BM_PushStd);
BENCHMARK(BM_PushQmx);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  qmx::bench::printRatio(reporter, "append 4KB qmx/std", "BM_AppendQmx", "BM_AppendStd",
                         qmx::bench::kRealTime);
  qmx::bench::printRatio(reporter, "constant borrow-qmx/std", "BM_ConstantQmxBorrowed",
                         "BM_ConstantStd", qmx::bench::kRealTime);
  qmx::bench::printRatio(reporter, "push 1000 qmx/std", "BM_PushQmx", "BM_PushStd",
                         qmx::bench::kRealTime);
  return 0;
}
