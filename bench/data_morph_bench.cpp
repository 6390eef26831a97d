// A pooled payload slot taking one received field list after another, as the
// receive path does: a same-class morph (which only clears), the bytes
// attached without a copy, and the header read through FieldList; against
// the same header decoded with the codec directly into a reused header whose
// cursors are reset per message, in the same run. Both read the same fields. The subject must
// allocate nothing once warm.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "AllocCounter.h"
#include "BenchRatios.h"
#include "data/DataInt.h"
#include "data/DataSlot.h"
#include "data/FieldList.h"
#include "wire/Data/xnl.h"

namespace {

// A field list with info (dictionary 3, list number -7) and 20 mixed fields,
// about 150 bytes.
std::string fieldList() {
  std::string s = {0x09, 0x03, 0x03, char(0xFF), char(0xF9), 0x00, 20};
  for (int i = 0; i < 20; ++i) {
    s.push_back(0x00);
    s.push_back(static_cast<char>(i + 1));
    int len = 2 + i % 6;
    s.push_back(static_cast<char>(len));
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>('A' + (i + k) % 26));
  }
  return s;
}

const std::string kBytes = fieldList();
uint64_t g_allocsPerMillion = 0;

void BM_MorphCycle(benchmark::State& state) {
  qmx::data::DataSlot slot(false);
  char* bytes = const_cast<char*>(kBytes.data());
  unsigned length = static_cast<unsigned>(kBytes.size());
  long sink = 0;
  auto subject = [&] {
    auto& list =
        static_cast<qmx::data::FieldList&>(qmx::data::FieldListInt::shallowMorph(slot, 132));
    qmx::data::DataInt(list).setDecRawBuffer(bytes, length);
    list.setAssociatedMetaInfo(14, 0);
    sink += list.getHintMask() + list.getStandardDataCount() + list.getInfoDictID() +
            list.getInfoFieldListNum();
  };
  // The baseline reuses one header and its cursors as a pooled payload does:
  // forgets the previous message, then decodes the new one.
  XnlFieldList header{};
  XnlDecIterator iter{};
  XnlEncIterator encIter{};
  auto baseline = [&] {
    std::memset(&header, 0, sizeof header);
    std::memset(&encIter, 0, sizeof encIter);
    encIter.majorVersion = 14;
    iter.majorVersion = 14;
    XnlBuffer in{length, bytes};
    benchmark::DoNotOptimize(encIter);
    if (lynxDecodeFieldList(&header, &iter, nullptr, nullptr, &in) == 0)
      sink += (header.flags & 0x01) + header.count + header.dictionaryId + header.fieldListNumber;
  };
  // Warm, then count the allocations of a million morph cycles.
  for (int i = 0; i < 1000; ++i) subject();
  g_allocations.store(0);
  t_counting = true;
  for (int i = 0; i < 1000000; ++i) subject();
  t_counting = false;
  g_allocsPerMillion = g_allocations.load();
  qmx::bench::runPaired(state, 1000, subject, baseline);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_MorphCycle)->Iterations(200)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  qmx::bench::printRatio(
      reporter, "morph cycle + header via FieldList/codec header decode",
      qmx::bench::Figure{"BM_MorphCycle/iterations:200/repeats:7", "subject_ns"},
      qmx::bench::Figure{"BM_MorphCycle/iterations:200/repeats:7", "baseline_ns"});
  std::printf("morph cycle allocations per message once warm: %.6f\n",
              static_cast<double>(g_allocsPerMillion) / 1e6);
  return 0;
}
