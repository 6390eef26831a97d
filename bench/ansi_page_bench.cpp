// ANSI page codec against a memcpy of the same bytes, in the same run.
//
// The text is a whole 25 x 80 page as the encoder writes it (every row
// erased and rewritten, with colour and attribute changes), about 2.5 KB.
// The decode case applies it to a page; the encode case writes the page back
// as text. The last lines print each case's time as a multiple of copying the
// text with memcpy.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "busmsg/ansi/AnsiPage.h"

using namespace qmx::nox;

namespace {

struct Page {
  Page() : cells(25 * 80), entries(256) {
    qa_page_init(&page, cells.data(), static_cast<int32_t>(cells.size()));
    qa_list_init(&list, entries.data(), 256);
  }
  std::vector<qa_cell> cells;
  std::vector<qa_update> entries;
  page_type page{};
  qa_update_list list{};
};

// A page whose every row holds text in a few colours, encoded as a full page.
std::string fullPageText() {
  Page p;
  std::string src = "\x1b[?7h";
  for (int r = 1; r <= 25; ++r) {
    src += "\x1b[" + std::to_string(r) + ";1H";
    for (int k = 0; k < 4; ++k) {
      src += "\x1b[" + std::to_string(k == 0 ? 0 : 30 + (r + k) % 8) + "m";
      src += "EUR/USD 1.0" + std::to_string(r * 7 + k) + " ";
    }
  }
  int at = 0;
  while (at < static_cast<int>(src.size())) {
    int n = qa_decode(&p.page, src.data() + at, static_cast<int>(src.size()) - at, &p.list);
    if (n <= 0) break;
    at += n;
  }
  std::vector<qa_update> rows;
  for (int r = 1; r <= 25; ++r) rows.push_back({static_cast<int16_t>(r), 1, 81});
  qa_update_list list{25, 24, rows.data()};
  std::vector<char> out(16384);
  int len = 0;
  p.page.resume_entry = -1;
  qa_encode(&p.page, out.data(), out.size(), &len, 0, &list);
  return std::string(out.data(), static_cast<size_t>(len));
}

const std::string& text() {
  static const std::string t = fullPageText();
  return t;
}

double g_memcpyNs = 0, g_decodeNs = 0, g_encodeNs = 0;

double nsPer(std::chrono::steady_clock::time_point t0, benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(state.iterations());
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const std::string& t = text();
  std::vector<char> dst(t.size());
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    memcpy(dst.data(), t.data(), t.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  g_memcpyNs = nsPer(t0, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_DecodeFullPage(benchmark::State& state) {
  const std::string& t = text();
  Page p;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int at = 0;
    while (at < static_cast<int>(t.size())) {
      int n = qa_decode(&p.page, t.data() + at, static_cast<int>(t.size()) - at, &p.list);
      if (n <= 0) break;
      at += n;
    }
    benchmark::DoNotOptimize(p.cells.data());
  }
  g_decodeNs = nsPer(t0, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_EncodeFullPage(benchmark::State& state) {
  const std::string& t = text();
  Page p;
  qa_decode(&p.page, t.data(), static_cast<int>(t.size()), &p.list);
  std::vector<qa_update> rows;
  for (int r = 1; r <= 25; ++r) rows.push_back({static_cast<int16_t>(r), 1, 81});
  qa_update_list list{25, 24, rows.data()};
  std::vector<char> out(16384);
  int len = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    p.page.resume_entry = -1;
    qa_encode(&p.page, out.data(), out.size(), &len, 0, &list);
    benchmark::DoNotOptimize(out.data());
  }
  g_encodeNs = nsPer(t0, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

BENCHMARK(BM_MemcpyBaseline);
BENCHMARK(BM_DecodeFullPage);
BENCHMARK(BM_EncodeFullPage);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_memcpyNs > 0) printf("page text %zu bytes\n", text().size());
  qmx::bench::printRatio(reporter, "decode/memcpy", "BM_DecodeFullPage", "BM_MemcpyBaseline",
                         qmx::bench::kRealTime);
  qmx::bench::printRatio(reporter, "encode/memcpy", "BM_EncodeFullPage", "BM_MemcpyBaseline",
                         qmx::bench::kRealTime);
  return 0;
}
