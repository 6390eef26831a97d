// Message container: building and packing a 30-field message, and unpacking
// and walking it, in the same run against two baselines:
//
//   hand decode: a loop written for this one layout that checks the header
//                and decodes the same fields the same way (bounds of every
//                name, size and value checked, big-endian numbers read into
//                a 64-bit value, texts and opaques as pointers): the same
//                work without the general cursor;
//   memcpy:      a copy of the packed bytes, a floor.
//
// The message mixes the field types of a market-data update: 10 four-byte
// UINTs, 5 eight-byte INTs, 5 eight-byte REALs, 5 short STRINGs and 5
// 16-byte OPAQUEs. Fields per second are reported as items per second; the
// last lines print each case's time as a multiple of each baseline
// (goal: unpack+walk within 3x the hand decode).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "BenchPin.h"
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

double g_memcpyNs = 0, g_handNs = 0, g_buildNs = 0, g_walkNs = 0;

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

// One unpack and walk of the packed message, summing what the cursor shows.
__attribute__((noinline)) uint64_t unpackAndWalk(std::vector<char>& in, NoxMsg& msg, NoxField& f) {
  msg.given_length = static_cast<uint32_t>(in.size());
  if (!msg.UnPack(nullptr, nullptr, in.data()).ok()) abort();
  uint64_t sum = 0;
  int fields = 0;
  for (NoxErr e = f.First(&msg); e.ok(); e = f.Next()) {
    sum += f.value.val.u64 + f.name_length;
    ++fields;
  }
  if (fields != kFields) abort();
  return sum;
}

void BM_UnpackAndWalk(benchmark::State& state) {
  const Packed& p = packed();
  std::vector<char> in(p.wire.begin(), p.wire.begin() + static_cast<long>(p.length));
  NoxMsg msg;
  NoxField f;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(unpackAndWalk(in, msg, f));
  g_walkNs = nsPer(t0, state);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFields));
}

uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The same decode as the cursor, for this layout only: header magic, version
// and length within the buffer; per field the name (bounded, NUL-terminated),
// the type byte, a 1- or 4-byte size, the value bounded by the body, the
// number read big-endian, the hint and the identifier skipped when flagged.
// Returns the number of fields, -1 on a malformed buffer.
int handDecode(const char* buf, size_t length, uint64_t& sum) {
  const auto* b = reinterpret_cast<const unsigned char*>(buf);
  if (length < NOXMSG_HEADER_SIZE || be32(b) != NOXMSG_MAGIC || b[4] > 2) return -1;
  const uint64_t body = be32(b + 5);
  if (body > length - NOXMSG_HEADER_SIZE) return -1;
  const unsigned char* p = b + NOXMSG_HEADER_SIZE;
  const unsigned char* end = p + body;
  int fields = 0;
  while (p < end) {
    const uint32_t nameLength = *p++;
    if (uint64_t(end - p) < nameLength + 2u || (nameLength && p[nameLength - 1] != 0)) return -1;
    p += nameLength;
    const uint8_t tb = *p;
    uint32_t size;
    if (tb & NOXMSG_FLAG_LONG_SIZE) {
      if (end - p < 5) return -1;
      size = be32(p + 1);
      p += 5;
    } else {
      size = p[1];
      p += 2;
    }
    if (uint64_t(end - p) < size) return -1;
    uint64_t v = 0;
    switch (tb & NOXMSG_TYPE_MASK) {
      case NOXMSG_INT:
      case NOXMSG_UINT:
      case NOXMSG_REAL:
        if (size == 4) {
          v = be32(p);
        } else if (size == 8) {
          v = uint64_t(be32(p)) << 32 | be32(p + 4);
        } else {
          return -1;
        }
        break;
      case NOXMSG_STRING:
      case NOXMSG_OPAQUE:
        v = reinterpret_cast<uintptr_t>(p);
        break;
      default:
        return -1;
    }
    p += size;
    if (tb & NOXMSG_FLAG_HINT) {
      if (end - p < 2 || (p[0] & NOXMSG_FLAG_LONG_SIZE) || uint64_t(end - p) < 2u + p[1])
        return -1;
      p += 2 + p[1];
    }
    if (tb & NOXMSG_FLAG_FID) {
      if (end - p < 4) return -1;
      p += 4;
    }
    sum += v + nameLength;
    ++fields;
  }
  return fields;
}

__attribute__((noinline)) uint64_t handDecodeOnce(std::vector<char>& in) {
  benchmark::DoNotOptimize(in.data());
  uint64_t sum = 0;
  if (handDecode(in.data(), in.size(), sum) != kFields) abort();
  return sum;
}

void BM_HandDecode(benchmark::State& state) {
  const Packed& p = packed();
  std::vector<char> in(p.wire.begin(), p.wire.begin() + static_cast<long>(p.length));
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(handDecodeOnce(in));
  g_handNs = nsPer(t0, state);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFields));
}

// The walk and the hand decode side by side, for their ratio.
void BM_WalkVsHandDecode(benchmark::State& state) {
  const Packed& p = packed();
  std::vector<char> in(p.wire.begin(), p.wire.begin() + static_cast<long>(p.length));
  NoxMsg msg;
  NoxField f;
  qmx::bench::runPaired(
      state, 2000, [&] { benchmark::DoNotOptimize(unpackAndWalk(in, msg, f)); },
      [&] { benchmark::DoNotOptimize(handDecodeOnce(in)); });
}

BENCHMARK(BM_MemcpyBaseline);
BENCHMARK(BM_HandDecode);
BENCHMARK(BM_BuildAndPack);
BENCHMARK(BM_UnpackAndWalk);
BENCHMARK(BM_WalkVsHandDecode);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::pinThread(0);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_memcpyNs > 0) {
    printf("packed message %zu bytes, %d fields\n", packed().length, kFields);
    if (g_buildNs > 0)
      printf("build+pack: %.1f M fields/s\n", kFields / g_buildNs * 1e3);
    if (g_walkNs > 0)
      printf("unpack+walk: %.1f M fields/s\n", kFields / g_walkNs * 1e3);
    if (g_handNs > 0)
      printf("hand decode: %.1f M fields/s\n", kFields / g_handNs * 1e3);
  }
  qmx::bench::printRatio(reporter, "build+pack/memcpy", "BM_BuildAndPack", "BM_MemcpyBaseline",
                         qmx::bench::kCpuTime);
  qmx::bench::printRatio(reporter, "unpack+walk/hand decode",
                         qmx::bench::Figure{"BM_WalkVsHandDecode", "subject_ns"},
                         qmx::bench::Figure{"BM_WalkVsHandDecode", "baseline_ns"});
  qmx::bench::printRatio(reporter, "unpack+walk/memcpy", "BM_UnpackAndWalk", "BM_MemcpyBaseline",
                         qmx::bench::kCpuTime);
  return 0;
}
