// The flat API's record codecs, each against a hand-written loop over the
// same layout in the same run:
//
//   (a) a 50-field VOdad record (20 doubles, 20 integers, 10 strings of 12
//       bytes) decoded into an existing form and encoded back (goal: within
//       3x), with the allocations per record once the form exists (goal: 0);
//   (b) form_pack / form_unpack in format 1 (XDR) of the same record against
//       writing and reading the same XDR layout by hand (goal: within 3x);
//   (c) the LUME engine's fan-out: a data packet for one subject delivered
//       to {1, 10, 100} subscribers, against calling the same callbacks with
//       a copy of the record from a plain loop (goal: at least 0.5, the
//       baseline's time over the engine's).
//
// Both sides do the same work per record: every field is located by its
// class id, its value converted between network and host order and stored.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AllocCounter.h"
#include "BenchPin.h"
#include "BenchRatios.h"
#include "bus/flat_api/FormsInternal.h"
#include "bus/flat_api/LumeEngine.h"
#include "bus/flat_api/Vodad.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/ByteOrder.h"

using namespace qmx::nox;

namespace {

constexpr int kFields = 50;

struct FieldDef {
  uint16_t id;
  int type;
  int size;
};

struct Fixture {
  std::vector<FieldDef> defs;
  FORMCLASS record = nullptr;
  FORM form = nullptr;
  std::vector<unsigned char> entries;  // the VOdad entries of one record
  std::vector<FORM> fields = std::vector<FORM>(VODAD_MAX_FIELDS);
  std::vector<int> a = std::vector<int>(VODAD_MAX_FIELDS), b = a, c = a;
  // The hand-written side: one slot per field, found by class id.
  std::vector<int> slotOfId = std::vector<int>(4096, -1);
  std::vector<int> slotOffset;
  std::vector<unsigned char> slots;
};

void put16(std::vector<unsigned char>& v, uint16_t x) {
  v.push_back(static_cast<unsigned char>(x >> 8));
  v.push_back(static_cast<unsigned char>(x));
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    NoxOutput.errFile = fopen("/dev/null", "w");
    NoxOutput.outFile = NoxOutput.errFile;
    formclass_package_start();
    fx->record = formclass_create(FORMCLASS_NAME, "RECORD", FORMCLASS_ID, 3000, -1);
    int offset = 0;
    for (int i = 0; i < kFields; ++i) {
      FieldDef d{static_cast<uint16_t>(100 + i),
                 i < 20 ? wqt_double : (i < 40 ? wqt_integer : wqt_string),
                 i < 20 ? 8 : (i < 40 ? 4 : 12)};
      char name[16];
      snprintf(name, sizeof name, "F%d", i);
      formclass_create(FORMCLASS_NAME, name, FORMCLASS_ID, d.id, FORMCLASS_PRIMITIVE, 1,
                       FORMCLASS_DATA_TYPE, d.type, FORMCLASS_DATA_SIZE, d.size, -1);
      formclass_add_field(fx->record, FORMCLASS_FIELD_CLASS_ID, d.id, FORMCLASS_FIELD_NAME, name,
                          -1);
      fx->defs.push_back(d);
      fx->slotOfId[d.id] = i;
      fx->slotOffset.push_back(offset);
      offset += d.size;
      put16(fx->entries, d.id);
      for (int k = 0; k < d.size; ++k)
        fx->entries.push_back(static_cast<unsigned char>(d.type == wqt_string ? 'a' + k : k + i));
    }
    put16(fx->entries, 0);
    fx->slots.resize(static_cast<size_t>(offset));
    fx->form = form_create(fx->record);
    return fx;
  }();
  return *f;
}

void swapInPlace(unsigned char* p, int n) {
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    unsigned char t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}

// (a) the codec: decode, then encode with a control block.
unsigned char g_out[8192];

void codecRecord(Fixture& f) {
  int count = 0;
  vodad_to_form("S", f.form, f.entries.data(), static_cast<int>(f.entries.size()), &count,
                f.fields.data(), f.a.data(), f.b.data(), f.c.data());
  int n = 0;
  form_to_vodad(g_out, sizeof g_out, &n, f.record, f.form, 0, 1, 0, 0, 0);
  benchmark::DoNotOptimize(n);
}

// (a) by hand: the same entries walked, slots found by id, values swapped
// into host order, then the same entries written back swapped.
void handRecord(Fixture& f) {
  const unsigned char* p = f.entries.data();
  int len = static_cast<int>(f.entries.size()), pos = 0, count = 0;
  while (pos + 2 <= len) {
    uint16_t id = static_cast<uint16_t>(((p[pos] << 8) | p[pos + 1]) & 0x3FFF);
    if (id == 0) break;
    pos += 2;
    int slot = f.slotOfId[id];
    const FieldDef& d = f.defs[static_cast<size_t>(slot)];
    unsigned char* dst = f.slots.data() + f.slotOffset[static_cast<size_t>(slot)];
    memcpy(dst, p + pos, static_cast<size_t>(d.size));
    if (d.type != wqt_string) swapInPlace(dst, d.size);
    f.fields[static_cast<size_t>(count++)] = dst;
    pos += d.size + (d.size & 1);
  }
  int o = 16;
  memset(g_out, 0, 16);
  for (int i = 0; i < kFields; ++i) {
    const FieldDef& d = f.defs[static_cast<size_t>(i)];
    g_out[o++] = static_cast<unsigned char>(d.id >> 8);
    g_out[o++] = static_cast<unsigned char>(d.id);
    memcpy(g_out + o, f.slots.data() + f.slotOffset[static_cast<size_t>(i)],
           static_cast<size_t>(d.size));
    if (d.type != wqt_string) swapInPlace(g_out + o, d.size);
    o += d.size + (d.size & 1);
  }
  g_out[o++] = 0;
  g_out[o++] = 0;
  benchmark::DoNotOptimize(o);
}

void BM_VodadVsHand(benchmark::State& state) {
  Fixture& f = fixture();
  codecRecord(f);  // warm: tables and view built
  uint64_t before = g_allocations.load();
  t_counting = true;
  qmx::bench::runPaired(
      state, 200, [&] { codecRecord(f); }, [&] { handRecord(f); });
  t_counting = false;
  state.counters["allocs_per_record"] = static_cast<double>(g_allocations.load() - before) /
                                        (static_cast<double>(state.iterations()) * 200);
}

// (b) format 1 packed and unpacked into a new form.
char g_pack[FORM_PACK_BUFFER];

void packRecord(Fixture& f) {
  char* buf = g_pack;
  int n = form_pack(f.form, FORM_PACK_XDR, &buf);
  FORM back = nullptr;
  form_unpack(buf, n, f.record, &back);
  formclass_set(f.record, FORMCLASS_INSTANCES, formclass_get(f.record, FORMCLASS_INSTANCES) - 1);
  benchmark::DoNotOptimize(back);
  form_destroy(back);
}

void be32(unsigned char* p, uint32_t v) { qmx::support::storeBe32(p, v); }
uint32_t rd32be(const unsigned char* p) { return qmx::support::loadBe32(p); }

// (b) by hand: the same XDR layout (header, sequence, every element's word
// and value) written from the form's slots and read back into a new block.
void handPack(Fixture& f) {
  auto* out = reinterpret_cast<unsigned char*>(g_pack);
  const auto* form = static_cast<const unsigned char*>(f.form);
  int size = formclass_get(f.record, FORMCLASS_SIZE);
  be32(out, 1);
  be32(out + 4, static_cast<uint32_t>(size));
  int o = 8;
  be32(out + o, rd32(form));
  be32(out + o + 4, rd16(form + 4));
  be32(out + o + 8, kFields);
  be32(out + o + 12, kFields);
  o += 16;
  for (int i = 0; i < kFields; ++i, o += 4) be32(out + o, rd16(form + 8 + 2 * i));
  for (int i = 0; i < kFields; ++i) {
    const unsigned char* el = form + 4 + rd16(form + 8 + 2 * i);
    be32(out + o, rd32(el));
    o += 4;
    const FieldDef& d = f.defs[static_cast<size_t>(i)];
    if (d.type == wqt_string) {
      int n = static_cast<int>(strnlen(reinterpret_cast<const char*>(el + 4), 12));
      be32(out + o, static_cast<uint32_t>(n));
      memcpy(out + o + 4, el + 4, static_cast<size_t>(n));
      o += 4 + ((n + 3) & ~3);
    } else {
      memcpy(out + o, el + 4, static_cast<size_t>(d.size));
      swapInPlace(out + o, d.size);
      o += d.size;
    }
  }
  auto* back = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(size)));
  int i = 8;
  wr32(back, rd32be(out + i));
  wr16(back + 4, static_cast<uint16_t>(rd32be(out + i + 4)));
  wr16(back + 6, static_cast<uint16_t>(rd32be(out + i + 8)));
  i += 16;
  for (int k = 0; k < kFields; ++k, i += 4)
    wr16(back + 8 + 2 * k, static_cast<uint16_t>(rd32be(out + i)));
  for (int k = 0; k < kFields; ++k) {
    unsigned char* el = back + 4 + rd16(back + 8 + 2 * k);
    wr32(el, rd32be(out + i));
    i += 4;
    const FieldDef& d = f.defs[static_cast<size_t>(k)];
    if (d.type == wqt_string) {
      uint32_t n = rd32be(out + i);
      memcpy(el + 4, out + i + 4, n);
      i += 4 + static_cast<int>((n + 3) & ~3u);
    } else {
      memcpy(el + 4, out + i, static_cast<size_t>(d.size));
      swapInPlace(el + 4, d.size);
      i += d.size;
    }
  }
  benchmark::DoNotOptimize(back);
  free(back);
}

void BM_PackVsHand(benchmark::State& state) {
  Fixture& f = fixture();
  int count = 0;
  vodad_to_form("S", f.form, f.entries.data(), static_cast<int>(f.entries.size()), &count,
                f.fields.data(), f.a.data(), f.b.data(), f.c.data());
  qmx::bench::runPaired(
      state, 100, [&] { packRecord(f); }, [&] { handPack(f); });
}

// (c) fan-out. Subscribers are made in a batch, so no channel server is
// needed; the packet is handed to the engine's sink as the channel layer
// would.
volatile uint32_t g_sink = 0;
void onRecord(const char*, void* data, uint16_t len, int8_t, void*, uint8_t) {
  g_sink = g_sink + static_cast<unsigned char*>(data)[len / 2];
}

std::vector<unsigned char> fanoutPacket() {
  const char* subject = "IDX.EQ.XYZ.L";
  unsigned char comm[LUME_COMM_SUBJECT_MAX];
  uint16_t n = 0;
  LUME_PackSubject(nullptr, subject, comm, &n);
  size_t area = (n + 3u) & ~3u;
  std::vector<unsigned char> p = {1, 0, 0, 0, 0x5A, 0x87, 0, static_cast<unsigned char>(area)};
  p.insert(p.end(), comm, comm + n);
  p.resize(8 + area, 0);
  unsigned char head[12] = {1, 1, 0, 0, 0, 0, 10, 1, 1, 0, 0, 0};
  p.insert(p.end(), head, head + 12);
  p.resize(p.size() + 400, 7);  // a record of 400 bytes
  return p;
}

void BM_FanoutVsLoop(benchmark::State& state) {
  static bool ready = [] {
    setenv("NOX_CONNECT", "127.0.0.1:1", 1);
    subsc_init();
    subsc_init();
    lume_batch(4000, nullptr, nullptr, nullptr);
    return true;
  }();
  (void)ready;
  const int subscribers = static_cast<int>(state.range(0));
  std::vector<Subsc_node*> subs(static_cast<size_t>(subscribers));
  for (Subsc_node*& s : subs) lume_subscribe(&s, "IDX.EQ.XYZ.L", onRecord, nullptr, 0, nullptr, 0);
  Subj_node* rec = lume_find_subject("IDX.EQ.XYZ.L");
  std::vector<unsigned char> packet = fanoutPacket();
  std::vector<unsigned char> copy(packet.size());
  std::vector<LumeCallback> callbacks(static_cast<size_t>(subscribers), onRecord);
  benchmark::DoNotOptimize(callbacks.data());
  const unsigned char* record = packet.data() + packet.size() - 400;
  qmx::bench::runPaired(
      state, 50, [&] { LUME_PacketSink(packet.data(), static_cast<int>(packet.size()), rec); },
      [&] {
        // The same callbacks, each called through its subscriber's pointer
        // as the engine calls them.
        for (int i = 0; i < subscribers; ++i) {
          memcpy(copy.data(), record, 400);
          callbacks[static_cast<size_t>(i)]("IDX.EQ.XYZ.L", copy.data(), 400, 1, nullptr, 1);
        }
      });
  for (Subsc_node* s : subs) subsc_node_destroy(s);
}

BENCHMARK(BM_VodadVsHand);
BENCHMARK(BM_PackVsHand);
BENCHMARK(BM_FanoutVsLoop)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::pinThread(0);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  qmx::bench::printRatio(reporter, "vodad decode+encode/hand",
                         qmx::bench::Figure{"BM_VodadVsHand", "subject_ns"},
                         qmx::bench::Figure{"BM_VodadVsHand", "baseline_ns"});
  qmx::bench::printRatio(reporter, "form pack+unpack xdr/hand",
                         qmx::bench::Figure{"BM_PackVsHand", "subject_ns"},
                         qmx::bench::Figure{"BM_PackVsHand", "baseline_ns"});
  for (int n : {1, 10, 100}) {
    std::string run = "BM_FanoutVsLoop/" + std::to_string(n);
    qmx::bench::printRatio(reporter, "fan-out loop/engine " + std::to_string(n) + " subscribers",
                           qmx::bench::Figure{run, "baseline_ns"},
                           qmx::bench::Figure{run, "subject_ns"});
  }
  return 0;
}
