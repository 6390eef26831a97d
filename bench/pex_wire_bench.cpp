// Source/sink wire messages against a memcpy of the same bytes, measured in
// the same run: reading and writing an update of 30 fields in the plain, BE
// and PT1BE forms, and reading a 5,000-byte image that arrives as two
// chained fragments. Each repetition times every case and the memcpy of
// its bytes back to back; the table gives each case's time as a multiple of
// that memcpy, median (min-max) over the repetitions. Allocations per
// message once warm are counted and must be zero for the readers.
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

#include "ipc/wipc.h"
#include "pex/PexChannel.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexReaders.h"
#include "pex/cpex/PexWriters.h"

static std::atomic<long> g_allocs{0};
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

// 30 fields of a record, as the data of an update.
std::string record() {
  std::string r;
  for (int i = 0; i < 30; ++i)
    r += "\x1e" + std::to_string(100 + i) + "\x1f" + std::to_string(12345 + i * 7);
  return r;
}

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

double timeNs(int iters, const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         iters;
}

struct Case {
  Case(const char* n, size_t b, std::function<void()> r) : name(n), bytes(b), run(std::move(r)) {}
  const char* name;
  size_t bytes;
  std::function<void()> run;
  std::vector<double> ratios;
  long allocs = 0;
};

}  // namespace

int main() {
  pex_channel_table_init();
  channel(0, 5, 0);
  channel(1, 5, 2);
  PEX_CHANNEL_RECORD* pt1 = channel(2, 6, 0);
  static wipcSession session{};
  session.socket = -1;
  session.state = WIPC_HANDLE_ACTIVE;
  pt1->session = &session;
  PEX_CHANNEL_RECORD* src = channel(3, 5, 2);

  const std::string data = record();
  const std::vector<uint8_t> plain = plainUpdate(data), be = beUpdate(data), p1 = pt1Update(data);
  std::string big(5000, 'x');
  std::vector<uint8_t> frag1 = plainUpdate(big.substr(0, 2900)),
                       frag2 = plainUpdate(big.substr(2900));
  frag1[7] = 15;
  frag1[4] = PEX_PLAIN_FLAG_MORE;
  frag2[7] = 15;
  frag2[3] = 0;
  frag2.erase(frag2.begin() + 12,
              frag2.begin() + 12 + 21 + 6 + 8);  // continuation: data element only
  frag2[0] = static_cast<uint8_t>(frag2.size() >> 8);
  frag2[1] = static_cast<uint8_t>(frag2.size());

  PEXMsg out{};
  pex_msg_alloc(&out, 4000, 64, 255);
  out.msg_type = PEX_MT_ITEM_UPDATE;
  snprintf(out.service_name, sizeof out.service_name, "IDN");
  snprintf(out.item_name, 256, "IBM.N");
  out.item_name_len = 5;
  out.service_id = 1;
  memcpy(out.data, data.data(), data.size());
  out.data_len = static_cast<int>(data.size());
  uint8_t wbytes[3301];
  wipcBuffer wb{};
  wb.data = wbytes;
  wb.capacity = sizeof wbytes;
  uint32_t conf = 0;
  int more = 0;

  std::vector<Case> cases = {
      {"read plain update", plain.size(),
       [&] { pex_read_plain(0, plain.data(), static_cast<int>(plain.size()), &more); }},
      {"read BE update", be.size(),
       [&] { pex_read_be(1, be.data(), static_cast<int>(be.size()), &more); }},
      {"read PT1BE update", p1.size(),
       [&] { pex_read_pt1be(2, p1.data(), static_cast<int>(p1.size()), &more); }},
      {"read 5000-byte image (2 fragments)", frag1.size() + frag2.size(),
       [&] {
         pex_read_plain(0, frag1.data(), static_cast<int>(frag1.size()), &more);
         pex_read_plain(0, frag2.data(), static_cast<int>(frag2.size()), &more);
       }},
      {"write plain update", plain.size(),
       [&] {
         src->service_numbering = 0;
         Cpex_write(3, &wb, &out, 0, &conf);
       }},
      {"write BE update", be.size(),
       [&] {
         src->service_numbering = 2;
         Cpex_chain_write(src, &out, nullptr, &wb, 0, &conf);
       }},
  };
  std::vector<uint8_t> dst(8192), srcbuf(8192, 7);
  const int reps = 9, iters = 20000;
  for (int r = 0; r < reps; ++r) {
    for (Case& c : cases) {
      c.run();  // warm
      double copy = timeNs(iters, [&] {
        memcpy(dst.data(), srcbuf.data(), c.bytes < dst.size() ? c.bytes : dst.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
      });
      long before = g_allocs.load();
      double t = timeNs(iters, c.run);
      c.allocs += g_allocs.load() - before;
      c.ratios.push_back(t / copy);
    }
  }
  printf("\n%-36s %10s %20s %10s\n", "case", "bytes", "ratio to memcpy", "allocs");
  for (Case& c : cases) {
    std::sort(c.ratios.begin(), c.ratios.end());
    printf("%-36s %10zu %8.1f (%.1f-%.1f) %10ld\n", c.name, c.bytes, c.ratios[c.ratios.size() / 2],
           c.ratios.front(), c.ratios.back(), c.allocs);
  }
  pex_msg_free(&out);
  return 0;
}
