// Records delivered through the flat API's subscriptions against the same
// records delivered by the real-time item engine's own callback, in the
// same run: a 20-field VOdad update for one subject handed to the LUME
// engine's packet sink, decoded into the item's form, then
//   subject:  Nox_Subscribe's sink (message record, entitlement filter,
//             the application's callback);
//   baseline: an nrti_subscribe callback that reads the same form.
// Goal: the API adds at most 1.5x (subject_ns / baseline_ns), with no
// allocation per record once warm.
//
// The entitlement filter runs on every record (scheme 4), with no agent
// instance in the process: the agent's decision is its answer for an agent
// that was never created.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "BenchPin.h"
#include "BenchRatios.h"
#include "bus/flat_api/FormsInternal.h"
#include "bus/flat_api/LumeEngine.h"
#include "bus/flat_api/NoxApi.h"
#include "bus/flat_api/Vodad.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace {

constexpr int kFields = 20;
constexpr int kClassId = 3100;

volatile int64_t g_sink = 0;
FIELD_ID g_fid;

// Both callbacks read one field of the decoded form.
void readForm(FORM form) {
  if (void* d = form_field_get_data(form, g_fid)) {
    int32_t v;
    memcpy(&v, d, 4);
    g_sink = g_sink + v;
  }
}
void onApi(Sub_nox_node*, Nox_msg* m) { readForm(static_cast<FORM>(m->form)); }
void onEngine(void*, FORM form, FORM*, int*, int*, int*, int, int, int) { readForm(form); }

std::vector<unsigned char> packet(const char* subject, int indicator, const unsigned char* body,
                                  int bodyLength) {
  unsigned char comm[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(nullptr, subject, comm, &n);
  size_t area = (n + 3u) & ~3u;
  std::vector<unsigned char> p = {1, 0, 0, 0, 0x5A, 0x87, 0, static_cast<unsigned char>(area)};
  p.insert(p.end(), comm, comm + n);
  p.resize(8 + area, 0);
  unsigned char head[12] = {1, 1, 0, 0, 0, 0, 10, 1, static_cast<unsigned char>(indicator),
                            0, 0, 0};
  p.insert(p.end(), head, head + 12);
  p.insert(p.end(), body, body + bodyLength);
  return p;
}

struct Setup {
  FORMCLASS cls = nullptr;
  Sub_nox_node* api = nullptr;
  Rti_node* engine = nullptr;
  Subj_node* apiSubject = nullptr;
  Subj_node* engineSubject = nullptr;
  std::vector<unsigned char> apiUpdate, engineUpdate;
};

Setup& setup() {
  static Setup* s = [] {
    auto* st = new Setup();
    if (!getenv("FLAT_API_BENCH_VERBOSE")) {
      NoxOutput.errFile = fopen("/dev/null", "w");
      NoxOutput.outFile = NoxOutput.errFile;
    }
    char dir[] = "/tmp/flat_api_bench_XXXXXX";
    if (!mkdtemp(dir)) return st;
    std::string cf = std::string(dir) + "/nox_api.cf";
    if (FILE* f = fopen(cf.c_str(), "w")) {
      fputs("DISABLE_DQA 1;\nENTITLEMENTS_VERSION 3;\n", f);
      fclose(f);
    }
    setenv("cfile_path", dir, 1);
    setenv("NOX_CONNECT", "127.0.0.1:1", 1);
    formclass_package_start();
    st->cls = formclass_create(FORMCLASS_NAME, "BENCHREC", FORMCLASS_ID, kClassId, -1);
    for (int i = 0; i < kFields; ++i) {
      char name[16];
      snprintf(name, sizeof name, "B%d", i);
      formclass_create(FORMCLASS_NAME, name, FORMCLASS_ID, 200 + i, FORMCLASS_PRIMITIVE, 1,
                       FORMCLASS_DATA_TYPE, wqt_integer, FORMCLASS_DATA_SIZE, 4, -1);
      formclass_add_field(st->cls, FORMCLASS_FIELD_CLASS_ID, 200 + i, FORMCLASS_FIELD_NAME, name,
                          -1);
    }
    formclass_get_field_id(st->cls, "B7", g_fid);
    if (Nox_Init(0) != 0) return st;
    // The filter checks every record from here on.
    _Ea_Entitlements_version = 4;
    // No channel server: the second start goes on without one.
    subsc_init();
    subsc_init();
    nrti_first_use();
    lume_batch(4000, nullptr, nullptr, nullptr);
    Nox_Subscribe(&st->api, "IDX.EQ.API.L", st->cls, onApi, nullptr, 0);
    nrti_subscribe(&st->engine, "IDX.EQ.ENG.L", NOX_FORMAT_FORM, st->cls, onEngine, nullptr, 6,
                   nullptr, 1, 0);
    st->apiSubject = lume_find_subject("IDX.EQ.API.L");
    st->engineSubject = lume_find_subject("IDX.EQ.ENG.L");

    FORM form = form_create(st->cls);
    for (int i = 0; i < kFields; ++i) {
      char name[16];
      snprintf(name, sizeof name, "B%d", i);
      FIELD_ID fid;
      formclass_get_field_id(st->cls, name, fid);
      int32_t v = 1000 + i;
      form_field_set_data(form, fid, &v, 4);
    }
    // Records: u32 kind 4, u32 body length, the body.
    unsigned char image[4096], update[4096];
    int imageLength = 0, updateLength = 0;
    form_to_vodad(image + 8, sizeof image - 8, &imageLength, st->cls, form, 0, 8, kClassId, 0, 0);
    form_to_vodad(update + 8, sizeof update - 8, &updateLength, st->cls, form, 0, 1, kClassId, 1,
                  0);
    form_destroy(form);
    for (auto rec : {std::make_pair(image, &imageLength), std::make_pair(update, &updateLength)}) {
      const uint32_t words[2] = {VODAD_KIND, static_cast<uint32_t>(*rec.second)};
      for (int w = 0; w < 2; ++w)
        for (int k = 0; k < 4; ++k)
          rec.first[w * 4 + k] = static_cast<unsigned char>(words[w] >> (24 - 8 * k));
      *rec.second += 8;
    }
    // The images first: items deliver updates once they have one.
    std::vector<unsigned char> p = packet("IDX.EQ.API.L", 2, image, imageLength);
    LUME_PacketSink(p.data(), static_cast<int>(p.size()), nullptr);
    p = packet("IDX.EQ.ENG.L", 2, image, imageLength);
    LUME_PacketSink(p.data(), static_cast<int>(p.size()), nullptr);
    st->apiUpdate = packet("IDX.EQ.API.L", 1, update, updateLength);
    st->engineUpdate = packet("IDX.EQ.ENG.L", 1, update, updateLength);
    return st;
  }();
  return *s;
}

void BM_SubscribeVsEngine(benchmark::State& state) {
  Setup& s = setup();
  if (!s.api || !s.engine || !s.apiSubject || !s.engineSubject) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto api = [&] {
    LUME_PacketSink(s.apiUpdate.data(), static_cast<int>(s.apiUpdate.size()), s.apiSubject);
  };
  auto engine = [&] {
    LUME_PacketSink(s.engineUpdate.data(), static_cast<int>(s.engineUpdate.size()),
                    s.engineSubject);
  };
  api();
  engine();
  int64_t before = g_sink;
  uint64_t allocsBefore = g_allocations.load();
  t_counting = true;
  for (int i = 0; i < 1000; ++i) api();
  t_counting = false;
  state.counters["allocs_per_record"] =
      static_cast<double>(g_allocations.load() - allocsBefore) / 1000.0;
  if (g_sink == before) {
    state.SkipWithError("no record reached the API's callback");
    return;
  }
  qmx::bench::runPaired(state, 200, api, engine);
}

BENCHMARK(BM_SubscribeVsEngine);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::pinThread(0);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  qmx::bench::printRatio(reporter, "Nox_Subscribe delivery/engine callback",
                         qmx::bench::Figure{"BM_SubscribeVsEngine", "subject_ns"},
                         qmx::bench::Figure{"BM_SubscribeVsEngine", "baseline_ns"});
  return 0;
}
