// Lookups in the utility library's hash tables at load factors 0.5 to 4:
//
//   kvt_int:    KVTDLinkHashTable with int keys (hash = the key value).
//   kvt_string: KVTHashTable<KVTString> hashed with KVTString::hash, which is
//               recomputed on every call.
//   baseline:   std::unordered_map (std::hash) over the same keys, looked up
//               in the same order in the same run.
//
// The table's bucket count is the number of elements over the load factor, so
// the chains are as long as the factor says; the standard map keeps its own
// load at most 1. The last lines give the ratio kvt / baseline in lookups per
// second for each case.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchRatios.h"
#include "foundation/Util/Struct/KVTDLinkHashTable.h"
#include "foundation/Util/Struct/KVTHashTable.h"
#include "foundation/Util/Struct/KVTString.h"

namespace {

constexpr int kElements = 20000;

struct Item : KVTDLink2 {
  int key = 0;
  int value = 0;
};

uint32_t hashInt(const int* k) { return static_cast<uint32_t>(*k); }
bool itemHasKey(const int* k, const Item* e) { return e->key == *k; }
uint32_t hashItem(const Item* e) { return static_cast<uint32_t>(e->key); }
uint32_t hashString(const KVTString* s) { return s->hash(); }

std::vector<int> shuffledOrder() {
  std::vector<int> order(kElements);
  for (int i = 0; i < kElements; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

std::string instrumentName(int i) { return "RIC" + std::to_string(i * 7919) + ".N"; }

void countLookups(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kElements);
}

double loadOf(const benchmark::State& state) { return state.range(0) / 2.0; }

void BM_KvtInt(benchmark::State& state) {
  double load = loadOf(state);
  std::vector<Item> items(kElements);
  KVTDLinkHashTable<int, Item, KVTDLink2> table(static_cast<int>(kElements / load), hashInt,
                                                itemHasKey, hashItem);
  for (int i = 0; i < kElements; ++i) {
    items[i].key = i * 3;
    items[i].value = i;
    table.add(&items[i].key, &items[i]);
  }
  std::vector<int> order = shuffledOrder();
  for (auto _ : state) {
    long sum = 0;
    for (int i : order) {
      int k = i * 3;
      sum += table.get(&k, hashInt(&k))->value;
    }
    benchmark::DoNotOptimize(sum);
  }
  table.removeAll();
  countLookups(state);
}

void BM_StdInt(benchmark::State& state) {
  std::unordered_map<int, Item*> map;
  std::vector<Item> items(kElements);
  for (int i = 0; i < kElements; ++i) {
    items[i].key = i * 3;
    items[i].value = i;
    map[items[i].key] = &items[i];
  }
  std::vector<int> order = shuffledOrder();
  for (auto _ : state) {
    long sum = 0;
    for (int i : order) sum += map.find(i * 3)->second->value;
    benchmark::DoNotOptimize(sum);
  }
  countLookups(state);
}

void BM_KvtString(benchmark::State& state) {
  double load = loadOf(state);
  std::vector<KVTString> keys;
  std::vector<KVTString> probes;
  std::vector<int> values(kElements);
  keys.reserve(kElements);
  probes.reserve(kElements);
  KVTHashTable<KVTString, int> table(hashString, static_cast<int>(kElements / load));
  for (int i = 0; i < kElements; ++i) {
    keys.emplace_back(instrumentName(i).c_str());
    values[i] = i;
  }
  for (int i = 0; i < kElements; ++i) table.put(&values[i], &keys[i]);
  for (int i : shuffledOrder()) probes.emplace_back(instrumentName(i).c_str());
  for (auto _ : state) {
    long sum = 0;
    for (KVTString& p : probes) sum += *table.item(&p);
    benchmark::DoNotOptimize(sum);
  }
  for (int i = 0; i < kElements; ++i) table.remove(&keys[i]);
  countLookups(state);
}

void BM_StdString(benchmark::State& state) {
  std::unordered_map<std::string, int> map;
  for (int i = 0; i < kElements; ++i) map[instrumentName(i)] = i;
  std::vector<std::string> probes;
  for (int i : shuffledOrder()) probes.push_back(instrumentName(i));
  for (auto _ : state) {
    long sum = 0;
    for (const std::string& p : probes) sum += map.find(p)->second;
    benchmark::DoNotOptimize(sum);
  }
  countLookups(state);
}

// Load factor = argument / 2.
BENCHMARK(BM_KvtInt)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_StdInt);
BENCHMARK(BM_KvtString)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
BENCHMARK(BM_StdString);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* kinds[][2] = {{"BM_KvtInt", "BM_StdInt"}, {"BM_KvtString", "BM_StdString"}};
  for (auto& kind : kinds) {
    for (int arg : {1, 2, 4, 8}) {
      char label[96];
      std::snprintf(label, sizeof label, "%s/%s lookup rate load=%.1f", kind[0], kind[1], arg / 2.0);
      qmx::bench::printRatio(reporter, label,
                             qmx::bench::Figure{std::string(kind[0]) + "/" + std::to_string(arg),
                                                "items_per_second"},
                             qmx::bench::Figure{kind[1], "items_per_second"});
    }
  }
  benchmark::Shutdown();
  return 0;
}
