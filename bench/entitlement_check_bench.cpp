// Item checks of a logged-in user against a plain loop making the same
// decisions over the same bytes, measured side by side in the same run.
//
// The user holds a profile for the vendor and a permission bitmap of 4096
// bits (about one in sixteen set); each lock names a few entities of the
// vendor's service in two clauses. An entity whose bit is set refuses the
// item, so the library decides every check from the bitmap:
//
//   library:    VOSK_ItemVerify on each of 64 locks (handle lookup, library
//               lock, lock decode, vendor, mapping and profile lookups, the
//               bitmap test, the denial text when refused);
//   plain loop: the same 64 locks read nibble by nibble in place, each
//               entity's bit tested in the same bitmap bytes.
//
// Both must reach the same decisions (checked before timing). The library's
// heap allocations per check are counted after a warm-up (goal: none), and
// the last line gives the library's time per check as a multiple of the
// plain loop's (goal: within 3x).
#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "AllocCounter.h"
#include "BenchPin.h"
#include "BenchRatios.h"
#include "entitlement/VoskImage.h"
#include "entitlement/lib/vosk.h"
#include "entitlement/lib/voskInternal.h"

using namespace vosktest;

namespace {

constexpr int kService = 7;
constexpr uint32_t kBase = 1000;   // first entity the bitmap covers
constexpr size_t kBits = 4096;
constexpr int kLocks = 64;
constexpr int kEntitiesPerLock = 4;

// Nibbles of a lock section: digits, 0xA '&', 0xB '|', 0xC end.
Bytes peLock(int service, const std::vector<uint32_t>& entities) {
  Bytes b = {3, uint8_t(service >> 8), uint8_t(service)};
  std::vector<int> n;
  for (size_t i = 0; i < entities.size(); ++i) {
    if (i > 0) n.push_back(i == entities.size() / 2 ? 0xA : 0xB);
    for (char ch : std::to_string(entities[i])) n.push_back(ch - '0');
  }
  n.push_back(0xC);
  for (size_t i = 0; i < n.size(); i += 2)
    b.push_back(uint8_t((n[i] << 4) | (i + 1 < n.size() ? n[i + 1] : 0)));
  return b;
}

struct Fixture {
  Fixture() {
    vosk::resetForTests();
    auto* c = new vosk::VoskClientInfo;
    c->state = vosk::kClientUp;
    Bytes d = dictionaryRecord({{1, "E1", 2, 'E', 's'}, {2, "P2", 2, 'P', 's'}});
    c->dictionary.reset(new vosk::DictTable);
    vosk::decodeDictionary(d.data(), d.size(), c->dictionary.get());
    Bytes s = serviceRecord({{kService, "VND", 0, 10}});
    c->services.reset(new vosk::ServiceTable);
    vosk::decodeServices(s.data(), s.size(), c->services.get());
    // The vendor's mapping names other entities: the bitmap decides.
    Bytes m = mappingRecord({{"VND", 1, 0, {{1, 1, {{100, {1}}}}, {1, 2, {{200, {2}}}}}}});
    c->mapping.reset(new vosk::MappingTable);
    vosk::decodeMapping(m.data(), m.size(), c->mapping.get());
    vosk::linkClientForTests(c);

    ProfileSpec p;
    p.entries.emplace_back("VND", std::vector<uint16_t>{1, 2});
    Bytes block = profilesBlock({p});
    auto* u = new vosk::VoskUserInfo;
    u->state = vosk::kUserLoggedIn;
    vosk::installProfiles(u, block.data(), block.size());
    std::mt19937 rng(17);
    bitmap.assign(kBits / 8, 0);
    for (size_t i = 0; i < kBits; ++i)
      if (rng() % 16 == 0) bitmap[i / 8] |= uint8_t(1u << (i % 8));
    u->permissionBitmap = bitmap;
    u->permissionBitmapBase = kBase;
    snprintf(u->jnvpexServices, sizeof u->jnvpexServices, "%s", "VND");
    handle = int(vosk::addUserForTests(c, u));

    for (int i = 0; i < kLocks; ++i) {
      std::vector<uint32_t> entities;
      for (int k = 0; k < kEntitiesPerLock; ++k) entities.push_back(kBase + rng() % kBits);
      locks.push_back(peLock(kService, entities));
    }
  }
  ~Fixture() { vosk::resetForTests(); }

  std::vector<uint8_t> bitmap;
  std::vector<Bytes> locks;
  int handle = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The library's check of lock i: true when refused.
bool libraryRefuses(const Fixture& f, int i, char* text) {
  VOSK_LOCK l{f.locks[size_t(i)].data(), int(f.locks[size_t(i)].size())};
  VoskErrorRecord err{};
  int rc = VOSK_ItemVerify(f.handle, &l, &err, text);
  if (rc != 0 && rc != -1) abort();
  return rc != 0;
}

// The same decision read from the same bytes: the lock's nibbles decoded in
// place, each entity's bit tested.
bool plainRefuses(const uint8_t* lock, size_t length, const uint8_t* bitmap) {
  size_t total = length * 2;
  uint32_t value = 0;
  bool any = false;
  for (size_t pos = 6; pos < total; ++pos) {
    int v = pos % 2 == 0 ? lock[pos / 2] >> 4 : lock[pos / 2] & 0x0F;
    if (v < 10) {
      value = value * 10 + uint32_t(v);
      any = true;
      continue;
    }
    if (any && value >= kBase && value - kBase < kBits) {
      uint32_t off = value - kBase;
      if (bitmap[off / 8] & (1u << (off % 8))) return true;
    }
    value = 0;
    any = false;
    if (v == 0xC) break;
  }
  return false;
}

void BM_ItemCheckVsPlainLoop(benchmark::State& state) {
  Fixture& f = fixture();
  char text[256];
  int refused = 0;
  for (int i = 0; i < kLocks; ++i) {
    bool lib = libraryRefuses(f, i, text);
    if (lib != plainRefuses(f.locks[size_t(i)].data(), f.locks[size_t(i)].size(), f.bitmap.data())) {
      state.SkipWithError("the library and the plain loop decide differently");
      return;
    }
    refused += lib;
  }
  // Allocations on this thread while the library checks (after the warm-up
  // above).
  g_allocations.store(0);
  uint64_t checks = 0;
  qmx::bench::runPaired(
      state, 200,
      [&] {
        t_counting = true;
        int n = 0;
        for (int i = 0; i < kLocks; ++i) n += libraryRefuses(f, i, text);
        t_counting = false;
        checks += kLocks;
        benchmark::DoNotOptimize(n);
      },
      [&] {
        int n = 0;
        for (int i = 0; i < kLocks; ++i)
          n += plainRefuses(f.locks[size_t(i)].data(), f.locks[size_t(i)].size(), f.bitmap.data());
        benchmark::DoNotOptimize(n);
      });
  state.counters["subject_ns"] = state.counters["subject_ns"] / kLocks;
  state.counters["baseline_ns"] = state.counters["baseline_ns"] / kLocks;
  state.counters["checks_per_s"] = 1e9 / state.counters["subject_ns"];
  state.counters["allocs_per_check"] = double(g_allocations.load()) / double(checks);
  state.counters["refused_of_64"] = refused;
}

BENCHMARK(BM_ItemCheckVsPlainLoop);

}  // namespace

int main(int argc, char** argv) {
  qmx::bench::pinThread(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  qmx::bench::printRatio(reporter, "item check/plain bit-test loop",
                         qmx::bench::Figure{"BM_ItemCheckVsPlainLoop", "subject_ns"},
                         qmx::bench::Figure{"BM_ItemCheckVsPlainLoop", "baseline_ns"});
  std::vector<double> allocs = reporter.figures("BM_ItemCheckVsPlainLoop", "allocs_per_check");
  if (!allocs.empty())
    printf("item check: %.3f allocations per check (highest repetition)\n",
           *std::max_element(allocs.begin(), allocs.end()));
  return 0;
}
