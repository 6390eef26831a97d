// Source/sink wire messages against a memcpy of the same bytes, measured in
// the same run: reading and writing an update of 30 fields in the plain, BE
// and PT1BE forms, and reading a 5,000-byte image that arrives as two
// chained fragments. Each case has a memcpy baseline of its own byte count;
// the ratio lines give the case's time as a multiple of that memcpy. The
// counter allocs_per_msg counts heap allocations per message once warm.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "ipc/wipc.h"
#include "pex/PexChannel.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexReaders.h"
#include "pex/cpex/PexWriters.h"

// Times the wire readers and writers on messages built by hand and divides each time by that of a
// memcpy of as many bytes. One Fixture, created on first use, holds the messages, the output
// message, the write buffer and four channels, and the cases share it. Each case goes through
// runCase, which reads the counter below to report allocations per iteration. main takes the byte
// counts from sizes() twice: first to register the memcpy runs, then to pair each case with its
// run by name.
static std::atomic<long> g_allocs{0};
// Replaces the global allocator for the whole program, so allocations made inside the library
// through new count too, and so do arrays, since the default new[] calls this function. Direct
// malloc calls are not counted.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Both forms of delete must be replaced along with new, because the memory comes from malloc and
// has to go back through free.
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

// 30 fields of a record, as the data of an update.
std::string record() {
  std::string r;
  // Every field takes 10 bytes (separator, three digits, separator, five digits), so the record is
  // 300 bytes long.
  for (int i = 0; i < 30; ++i)
    r += "\x1e" + std::to_string(100 + i) + "\x1f" + std::to_string(12345 + i * 7);
  return r;
}

// Lays out a 12-byte header, 21 bytes of fixed elements, then variable elements of a key, a
// two-byte big-endian length and the value. The total length is known only at the end and is
// patched into the first two bytes: 12 + 21 + 6 + 8 + 303 = 350 for the 300-byte record, stored as
// 1 and 94.
std::vector<uint8_t> plainUpdate(const std::string& data) {
  std::vector<uint8_t> m = {0, 0, 12, 0, 0, 4, 5, 16, 0, 0, 0, 0};
  uint8_t fixed[] = {4, 0, 0, 0, 9, 21, 0, 2, 22, 0, 0, 23, 0, 0, 0, 1, 43, 0, 0, 0, 1};
  m.insert(m.end(), fixed, fixed + sizeof fixed);
  m[3] = sizeof fixed;
  auto var = [&](int k, const std::string& v) {
    m.push_back(static_cast<uint8_t>(k));
    m.push_back(static_cast<uint8_t>(v.size() >> 8));
    m.push_back(static_cast<uint8_t>(v.size()));
    m.insert(m.end(), v.begin(), v.end());
  };
  var(1, "IDN");
  var(2, "IBM.N");
  var(7, data);
  m[0] = static_cast<uint8_t>(m.size() >> 8);
  m[1] = static_cast<uint8_t>(m.size());
  return m;
}

std::vector<uint8_t> beUpdate(const std::string& data) {
  std::vector<uint8_t> m = {0, 0, 5, 45, 0x1c, 0, 1, 5, 'I', 'B', 'M', '.', 'N'};
  m.push_back(static_cast<uint8_t>(data.size() >> 8));
  m.push_back(static_cast<uint8_t>(data.size()));
  m.insert(m.end(), data.begin(), data.end());
  // Appends three four-byte big-endian numbers, each 1.
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<uint8_t>(i % 4 == 3 ? 1 : 0));
  m[0] = static_cast<uint8_t>(m.size() >> 8);
  m[1] = static_cast<uint8_t>(m.size());
  return m;
}

std::vector<uint8_t> pt1Update(const std::string& data) {
  std::vector<uint8_t> m = {0, 0, 0, 1, 5, 0, 1, 5, 'I', 'B', 'M', '.', 'N'};
  m.push_back(static_cast<uint8_t>(data.size() >> 8));
  m.push_back(static_cast<uint8_t>(data.size()));
  m.insert(m.end(), data.begin(), data.end());
  m[0] = static_cast<uint8_t>(m.size() >> 8);
  m[1] = static_cast<uint8_t>(m.size());
  return m;
}

PEX_CHANNEL_RECORD* channel(int n, int v, int numbering) {
  PEX_CHANNEL_RECORD* ch = pex_channel_create(n, n == 3 ? PEX_KIND_SOURCE : PEX_KIND_SINK);
  ch->negotiated_version = static_cast<uint16_t>(v);
  ch->wire_version = static_cast<uint8_t>(v);
  ch->version_known = 1;
  ch->prot_type = v == 5 ? 4 : 1;
  ch->prot_version = static_cast<uint8_t>(v);
  ch->service_numbering = numbering;
  pex_get_or_create_service(ch, "IDN")->service_id = 1;
  return ch;
}

// Must stay at one address: channel 2 points to the session member and the write buffer to wbytes,
// so a copied or moved Fixture would leave both pointing into the old object.
struct Fixture {
  Fixture() {
    pex_channel_table_init();
    channel(0, 5, 0);
    channel(1, 5, 2);
    PEX_CHANNEL_RECORD* pt1 = channel(2, 6, 0);
    session.socket = -1;
    session.state = WIPC_HANDLE_ACTIVE;
    pt1->session = &session;
    src = channel(3, 5, 2);
    data = record();
    plain = plainUpdate(data);
    be = beUpdate(data);
    p1 = pt1Update(data);
    std::string big(5000, 'x');
    frag1 = plainUpdate(big.substr(0, 2900));
    frag2 = plainUpdate(big.substr(2900));
    // Turns the two updates into one image: both get code 15, and only the first carries the flag
    // that more follows.
    frag1[7] = 15;
    frag1[4] = PEX_PLAIN_FLAG_MORE;
    frag2[7] = 15;
    frag2[3] = 0;
    // Removes the fixed elements (21), the service (3 + 3) and the item name (3 + 5), 35 bytes in
    // all. That leaves the header and the data element, 12 + 3 + 2100 = 2115 bytes, so the length
    // must be written again.
    frag2.erase(frag2.begin() + 12,
                frag2.begin() + 12 + 21 + 6 + 8);  // continuation: data element only
    frag2[0] = static_cast<uint8_t>(frag2.size() >> 8);
    frag2[1] = static_cast<uint8_t>(frag2.size());
    pex_msg_alloc(&out, 4000, 64, 255);
    out.msg_type = PEX_MT_ITEM_UPDATE;
    snprintf(out.service_name, sizeof out.service_name, "IDN");
    snprintf(out.item_name, 256, "IBM.N");
    out.item_name_len = 5;
    out.service_id = 1;
    memcpy(out.data, data.data(), data.size());
    out.data_len = static_cast<int>(data.size());
    wb.data = wbytes;
    wb.capacity = sizeof wbytes;
  }
  wipcSession session{};
  PEX_CHANNEL_RECORD* src = nullptr;
  std::string data;
  std::vector<uint8_t> plain, be, p1, frag1, frag2;
  PEXMsg out{};
  uint8_t wbytes[3301];
  wipcBuffer wb{};
  uint32_t conf = 0;
  int more = 0;
};

Fixture& fx() {
  static Fixture f;
  return f;
}

// Runs one case, counting the allocations of the timed loop.
void runCase(benchmark::State& state, const std::function<void()>& f) {
  // Runs once before the counter is read, so that first-use allocations stay out of the figure.
  f();  // warm
  long before = g_allocs.load();
  for (auto _ : state) f();
  state.counters["allocs_per_msg"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
}

void BM_ReadPlainUpdate(benchmark::State& s) {
  Fixture& f = fx();
  runCase(s, [&] { pex_read_plain(0, f.plain.data(), static_cast<int>(f.plain.size()), &f.more); });
}
void BM_ReadBeUpdate(benchmark::State& s) {
  Fixture& f = fx();
  runCase(s, [&] { pex_read_be(1, f.be.data(), static_cast<int>(f.be.size()), &f.more); });
}
void BM_ReadPt1beUpdate(benchmark::State& s) {
  Fixture& f = fx();
  runCase(s, [&] { pex_read_pt1be(2, f.p1.data(), static_cast<int>(f.p1.size()), &f.more); });
}
void BM_ReadChainedImage(benchmark::State& s) {
  Fixture& f = fx();
  // One iteration reads the whole image, so the fragments must go in this order and the count is
  // per image, not per fragment.
  runCase(s, [&] {
    pex_read_plain(0, f.frag1.data(), static_cast<int>(f.frag1.size()), &f.more);
    pex_read_plain(0, f.frag2.data(), static_cast<int>(f.frag2.size()), &f.more);
  });
}
void BM_WritePlainUpdate(benchmark::State& s) {
  Fixture& f = fx();
  runCase(s, [&] {
    // Both write cases use channel 3 and need different numbering, so each sets it on every pass
    // and does not depend on which case ran before.
    f.src->service_numbering = 0;
    Cpex_write(3, &f.wb, &f.out, 0, &f.conf);
  });
}
void BM_WriteBeUpdate(benchmark::State& s) {
  Fixture& f = fx();
  runCase(s, [&] {
    f.src->service_numbering = 2;
    Cpex_chain_write(f.src, &f.out, nullptr, &f.wb, 0, &f.conf);
  });
}
// The floor: a memcpy of the case's bytes.
void BM_Memcpy(benchmark::State& s) {
  std::vector<uint8_t> from(static_cast<size_t>(s.range(0)), 7), to(from.size());
  for (auto _ : s) {
    memcpy(to.data(), from.data(), from.size());
    // Without these two calls the compiler could drop the copy, as nothing reads the result.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}

struct CaseSize {
  // Has to equal the registered benchmark name, since the ratio is looked up by it.
  const char* run;
  const char* label;
  size_t bytes;
};

std::vector<CaseSize> sizes() {
  Fixture& f = fx();
  // The write cases take the size of the hand-built message of the same form, not of what the
  // writer produced.
  return {{"BM_ReadPlainUpdate", "pex read plain update", f.plain.size()},
          {"BM_ReadBeUpdate", "pex read BE update", f.be.size()},
          {"BM_ReadPt1beUpdate", "pex read PT1BE update", f.p1.size()},
          {"BM_ReadChainedImage", "pex read 5000-byte image in 2 fragments",
           f.frag1.size() + f.frag2.size()},
          {"BM_WritePlainUpdate", "pex write plain update", f.plain.size()},
          {"BM_WriteBeUpdate", "pex write BE update", f.be.size()}};
}

}  // namespace

BENCHMARK(BM_ReadPlainUpdate);
BENCHMARK(BM_ReadBeUpdate);
BENCHMARK(BM_ReadPt1beUpdate);
BENCHMARK(BM_ReadChainedImage);
BENCHMARK(BM_WritePlainUpdate);
BENCHMARK(BM_WriteBeUpdate);

int main(int argc, char** argv) {
  // Calling sizes() here also builds the Fixture before any case is timed. Arg adds the size to
  // the name, as in BM_Memcpy/350, which the ratio lookup below rebuilds.
  for (const CaseSize& c : sizes())
    benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)->Arg(static_cast<int>(c.bytes));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const CaseSize& c : sizes())
    qmx::bench::printRatio(reporter, std::string(c.label) + "/memcpy", c.run,
                           "BM_Memcpy/" + std::to_string(c.bytes), qmx::bench::kRealTime);
  // Fixture has no destructor, so the message allocated in its constructor is released here, after
  // the last use.
  pex_msg_free(&fx().out);
  return 0;
}
