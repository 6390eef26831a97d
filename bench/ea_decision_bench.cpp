// The entitlement decision and the group database's keyed table.
//
//   BM_Decide/<case>:   Ea_IsEntitled on a cache whose record holds 1,000
//                       entitlements of the service "NOX" (exact subjects and
//                       wildcard patterns, a tenth of the grants with an
//                       expression), for a subject that the newest entitlement
//                       decides (early), the oldest (late) or none (never).
//   BM_DecidePage/<case>: the same over page entitlements of another service
//                       (exact pages and page ranges).
//   baseline of each:   a loop over the same entitlements kept as plain
//                       structures: the lists of the record in its order,
//                       each with its method and service, of which the loop
//                       reads those of the decision's method and service,
//                       newest entitlement first, with the same pattern match
//                       and the same page comparisons, timed in turns with the
//                       decisions in thread CPU time.
//   BM_GroupAdds:       10,000 adds to one group's item table, made with the 3
//                       buckets of a group opened by name, which grow two slots
//                       at a time, in turns with std::unordered_map over the
//                       same keys.
// The ratio lines give agent / baseline time per decision and per 10,000 adds.
// ea_allocs_per_decision counts the agent's own allocations per decision.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BenchRatios.h"
#include "bus/entitlement/Ea.h"

namespace {

constexpr int kEntitlements = 1000;
int gSession;

struct Plain {
  unsigned char action;
  bool page;
  bool range;
  std::string text;
  int low, high;
  bool expression;
};

// One permission list as plain structures.
struct PlainList {
  std::string method;
  std::string service;
  std::vector<Plain> newestFirst;
};

struct Setup {
  _Ea_Lib_struct* lib = nullptr;
  _Ea_Cache_struct* cache = nullptr;
  std::vector<PlainList> lists;  // in the record's order: "NOX", then "PG"

  Setup() {
    if (Ea_LibCreate(&lib, EA_PROPERTY_PRIVATE_FLAG, 1, EA_PROPERTY_USE_QZ, &gSession, 0) != EA_OK)
      abort();
    lib->configReceived = 1;
    lib->level = 0;
    if (Ea_CacheEntitlements(lib, &cache, "bench", 0) != EA_OK) abort();
    _Ea_Record_struct* r = _Ea_Record_Find(lib, "bench");
    std::vector<Plain> nox, page;
    for (int i = 0; i < kEntitlements; ++i) {
      unsigned char grant = 0;
      bool wildcard = i % 2 == 1;
      std::string text = wildcard ? "W" + std::to_string(i) + ".*" : "E" + std::to_string(i) + ".X";
      bool expr = i % 10 == 0;
      if (_Ea_Entitlement_Add(r, &grant, "subscribe", "NOX", text.c_str(),
                              expr ? "PRICE<10" : "") != EA_OK)
        abort();
      nox.push_back(Plain{0, false, false, text, 0, 0, expr});
      bool range = i % 2 == 1;
      int low = 100000 + i * 10;
      std::string ptext =
          range ? std::to_string(low) + "-" + std::to_string(low + 5) : std::to_string(low);
      if (_Ea_Entitlement_Add(r, &grant, "subscribe", "PG", ptext.c_str(), "") != EA_OK) abort();
      page.push_back(Plain{0, true, range, ptext, low, range ? low + 5 : low, false});
    }
    lists.push_back(PlainList{"subscribe", "NOX", {nox.rbegin(), nox.rend()}});
    lists.push_back(PlainList{"subscribe", "PG", {page.rbegin(), page.rend()}});
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

const char* noxSubject(int which) {
  // The newest entitlement is W999.*, the oldest E0.X.
  static const char* const subjects[] = {"W999.ANY", "E0.X", "NONE.X"};
  return subjects[which];
}
const char* pageSubject(int which) {
  static const char* const subjects[] = {"109992", "100000", "99"};
  return subjects[which];
}

// Whether two texts are equal, a character at a time: names of methods and
// services are short, and the library's compare costs more or less with where
// the texts lie in memory.
inline bool sameText(const char* a, const char* b) {
  size_t i = 0;
  for (; a[i] != 0; ++i)
    if (a[i] != b[i]) return false;
  return b[i] == 0;
}

// The same walk over plain structures: the lists of the method and service,
// newest first, the same matches, the first decider wins (no message, so
// expressions decide as plain grants).
int handDecide(const std::vector<PlainList>& lists, const char* method, const char* service,
               const char* subject, bool pages) {
  int number = pages ? atoi(subject) : 0;
  for (const PlainList& list : lists) {
    if (!sameText(list.method.c_str(), method) || !sameText(list.service.c_str(), service))
      continue;
    for (const Plain& p : list.newestFirst) {
      bool match;
      if (pages)
        match = p.range ? p.low <= number && number <= p.high : p.low == number;
      else
        match = Ea_PatternSubject_Match(p.text.c_str(), subject, '.', '*', '>') == 1;
      if (match) return p.action == 0 ? EA_OK : EA_ERR_PERMISSION_DENIED;
    }
  }
  return EA_ERR_PERMISSION_DENIED;
}

// Each decision beside the hand loop over the same case, timed in turns in
// thread CPU time (BenchRatios.h), so both see the machine at one moment.
void decidePaired(benchmark::State& state, const char* service, const char* subject, bool pages) {
  Setup& s = setup();
  int want = state.range(0) == 2 ? EA_ERR_PERMISSION_DENIED : EA_OK;
  long before = Ea_AllocCount();
  uint64_t decisions = 0;
  int wrong = 0;
  auto agent = [&] {
    int rc = Ea_IsEntitled(s.cache, "subscribe", service, subject, 0);
    wrong += rc != want;
    ++decisions;
  };
  auto hand = [&] {
    int rc = handDecide(s.lists, "subscribe", service, subject, pages);
    wrong += rc != want;
    benchmark::DoNotOptimize(rc);
  };
  // Enough calls per turn that reading the CPU clock stays out of the figures.
  qmx::bench::runPaired(state, state.range(0) == 0 ? 20000 : 500, agent, hand);
  if (wrong) state.SkipWithError("unexpected decision");
  state.counters["ea_allocs_per_decision"] =
      static_cast<double>(Ea_AllocCount() - before) / static_cast<double>(decisions);
}

void BM_Decide(benchmark::State& state) {
  decidePaired(state, "NOX", noxSubject(static_cast<int>(state.range(0))), false);
}

void BM_DecidePage(benchmark::State& state) {
  decidePaired(state, "PG", pageSubject(static_cast<int>(state.range(0))), true);
}

constexpr int kAdds = 10000;

std::vector<std::string>& keys() {
  static std::vector<std::string> k = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kAdds; ++i) v.push_back("member." + std::to_string(i));
    return v;
  }();
  return k;
}

// The group item table beside std::unordered_map over the same keys, timed
// in turns.
void BM_GroupAdds(benchmark::State& state) {
  auto& k = keys();
  auto table = [&] {
    auto* t = TableConstructorGroup_Item_Group_ItemEntryPtr("g", _Cmp, _Group_Hash, 3, nullptr);
    for (auto& key : k)
      t->Add(t, key.c_str(), reinterpret_cast<_Group_ItemEntry_struct*>(&key), 0, nullptr);
    t->Destructor(&t, nullptr);
  };
  auto map = [&] {
    std::unordered_map<std::string_view, const void*> m;
    for (auto& key : k) m.emplace(key, &key);
    benchmark::DoNotOptimize(m.size());
  };
  qmx::bench::runPaired(state, 1, table, map);
}

BENCHMARK(BM_Decide)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_DecidePage)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_GroupAdds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* cases[] = {"early", "late", "never"};
  using qmx::bench::Figure;
  for (int i = 0; i < 3; ++i) {
    std::string arg = "/" + std::to_string(i);
    qmx::bench::printRatio(reporter, std::string("Ea_IsEntitled/hand loop, NOX, ") + cases[i],
                           Figure{"BM_Decide" + arg, "subject_ns"},
                           Figure{"BM_Decide" + arg, "baseline_ns"});
    qmx::bench::printRatio(reporter, std::string("Ea_IsEntitled/hand loop, pages, ") + cases[i],
                           Figure{"BM_DecidePage" + arg, "subject_ns"},
                           Figure{"BM_DecidePage" + arg, "baseline_ns"});
  }
  qmx::bench::printRatio(reporter, "group item table/unordered_map, 10000 adds",
                         Figure{"BM_GroupAdds", "subject_ns"},
                         Figure{"BM_GroupAdds", "baseline_ns"});
  benchmark::Shutdown();
  return 0;
}
