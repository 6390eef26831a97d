// The LUME3 service table's two hot paths against baselines in the same run.
//
// Delivery: update packets injected through the transport's listen callback
// into the packet sink and delivered to subscriber callbacks, for 1 subject
// with 1, 10 and 100 subscribers and 10,000 subjects with 1, with image
// caching off and on; the baseline unpacks the same packets with the message
// library, walks to the records and calls the same callback for each
// subscriber found by subject in a hash map. Also the allocations per packet
// of the table's delivery once warm.
//
// Batching: 1,000 and 50,000 subscriptions of one service in one loop turn,
// sent as requests of at most 16,000 packed bytes, against the same subjects
// packed by hand into the request layout under the same size rule.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "AllocCounter.h"
#include "BenchRatios.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransport.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"

using namespace qmx::nox;

namespace {

struct Listen {
  std::string subject;
  NoxTptCallback cb;
  void* closure;
};

// Keeps the listens (or only counts them); requests are counted and
// dropped.
class Recorder : public NoxTransport {
 public:
  explicit Recorder(bool keepListens = true) : NoxTransport(false), keepListens(keepListens) {}
  int StartListenSubject(void** h, const char* s, NoxTptCallback cb, void* c) override {
    if (keepListens) listens.push_back({s, cb, c});
    *h = reinterpret_cast<void*>(++listened);
    return 0;
  }
  int StopListenSubject(void*) override { return 0; }
  int SendData(const char*, NoxMsg*) override { return 0; }
  int SendRequest(void** h, const char*, NoxMsg* m, NoxTptCallback, void*, int) override {
    bytes += m ? m->PackSize(nullptr) : 0;
    ++requests;
    *h = reinterpret_cast<void*>(1);
    return 0;
  }
  void RegisterAlerts(NoxTptCallback, void*) override {}
  const char* Info() override { return "bench"; }
  const bool keepListens;
  std::vector<Listen> listens;
  uint64_t listened = 0, requests = 0, bytes = 0;
};

std::string Packed(NoxMsg& m) {
  const char* p = m.Packed();
  return std::string(p, m.PackSize(nullptr));
}

std::string Record(uint32_t seq) {
  NoxMsg r;
  r.Append("BID", 100.25 + seq);
  r.Append("ASK", 100.5 + seq);
  r.Append("SEQ", seq);
  return Packed(r);
}

std::string UpdatePacket(const std::string& subject, uint32_t seq) {
  NoxMsg d;
  d.SetInstanceNameSeparator(0);
  std::string rec = Record(seq);
  d.Append(subject.c_str(), NOXMSG_OPAQUE, static_cast<uint32_t>(rec.size()), rec.data());
  NoxMsg m;
  m.Append("M", static_cast<uint16_t>(0x5A89));
  m.Append("D", &d);
  return Packed(m);
}

uint64_t delivered = 0;
void OnUpdate(NoxLume3SubHandle*, NoxLume3SubUpdate* u) { delivered += u->DataSize(); }

// The baseline's view of a subscriber: the same callback and a handle.
struct BaseSub {
  NoxLume3SubCallback cb;
  NoxLume3SubHandle* handle;
};

class PlainUpdate : public NoxLume3SubUpdate {
 public:
  const char* Subject() override { return subject; }
  void* UpdateData() override { return data; }
  unsigned long DataSize() override { return size; }
  const char* subject = nullptr;
  void* data = nullptr;
  unsigned long size = 0;
};

void BM_Delivery(benchmark::State& state) {
  const int subjects = static_cast<int>(state.range(0));
  const int perSubject = static_cast<int>(state.range(1));
  const bool cache = state.range(2) != 0;
  static FILE* devnull = fopen("/dev/null", "w");
  NoxOutput.errFile = devnull;
  NoxSession session;
  Recorder tpt;
  NoxServiceTable table(cache, &session);
  table.ActivateSubscriber(&tpt, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < subjects; ++i) names.push_back("SVC.ITEM" + std::to_string(i) + ".X.Y");
  NoxLume3SubHandle dummy;
  std::unordered_map<std::string, std::vector<BaseSub>> baseline;
  for (const std::string& n : names)
    for (int k = 0; k < perSubject; ++k) {
      NoxLume3SubHandle* h = nullptr;
      table.Subscribe(&h, n.c_str(), OnUpdate, nullptr, NOX_PROPERTY_REQUEST_TYPE,
                      (intptr_t)NOX_LUME3_LISTEN_ONLY, 0);
      baseline[n].push_back({OnUpdate, &dummy});
    }
  // The listen each packet arrives on, and the packet.
  std::vector<const Listen*> route;
  std::vector<std::vector<char>> packets;
  for (int i = 0; i < subjects; ++i) {
    for (const Listen& l : tpt.listens)
      if (l.subject == names[i]) route.push_back(&l);
    std::string p = UpdatePacket(names[i], static_cast<uint32_t>(i));
    packets.emplace_back(p.begin(), p.end());
  }
  size_t next = 0, nextBase = 0;
  uint64_t allocations = 0, sent = 0;
  auto subject = [&] {
    const size_t i = next++ % packets.size();
    const Listen* l = route[i];
    t_counting = true;
    const uint64_t before = t_allocations;
    l->cb(const_cast<char*>(names[i].c_str()), packets[i].data(), packets[i].size(), l->closure);
    allocations += t_allocations - before;
    t_counting = false;
    ++sent;
  };
  auto base = [&] {
    const size_t i = nextBase++ % packets.size();
    NoxMsg m;
    m.given_length = static_cast<uint32_t>(packets[i].size());
    if (!m.UnPack(nullptr, nullptr, packets[i].data()).ok()) return;
    NoxField f;
    if (!f.First(&m).ok()) return;
    uint16_t magic = 0;
    if (!f.Convert(magic).ok() || magic != 0x5A89) return;
    for (NoxErr e = f.Next(); e.ok(); e = f.Next()) {
      if (!f.name || f.name[0] != 'D' || f.value.type != NOXMSG_MESSAGE) continue;
      NoxField r;
      for (NoxErr re = r.First(f.value.val.msg); re.ok(); re = r.Next()) {
        auto it = baseline.find(names[i]);
        if (it == baseline.end()) continue;
        PlainUpdate u;
        u.subject = names[i].c_str();
        u.data = const_cast<char*>(r.value.data);
        u.size = r.value.size;
        for (const BaseSub& s : it->second) s.cb(s.handle, &u);
      }
    }
  };
  // Warm: every subject once.
  for (size_t i = 0; i < packets.size(); ++i) subject();
  allocations = sent = 0;
  qmx::bench::runPaired(state, 1000, subject, base);
  state.counters["allocs_per_packet"] = sent ? static_cast<double>(allocations) / sent : 0;
}
BENCHMARK(BM_Delivery)
    ->Args({1, 1, 0})
    ->Args({1, 10, 0})
    ->Args({1, 100, 0})
    ->Args({10000, 1, 0})
    ->Args({1, 1, 1})
    ->Args({1, 10, 1})
    ->Args({1, 100, 1})
    ->Args({10000, 1, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_Batching(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("SVC.ITEM" + std::to_string(i) + ".X.Y");
  double subjectNs = 0, baselineNs = 0;
  uint64_t subjectBytes = 0, baseBytes = 0;
  int kick[2];
  if (pipe(kick) != 0) return;
  for (auto _ : state) {
    {
      NoxSession session;
      _NoxEventId* kickId = nullptr;
      session.AddIo(
          &kickId, kick[0], NOX_IO_READ, [](void*, int, _NoxEventId*) {}, nullptr);
      // The listens are counted only: the hand packing makes none, and a
      // copy of each subject kept by this stand-in is no work of the table.
      Recorder tpt(false);
      NoxServiceTable table(false, &session);
      table.ActivateSubscriber(&tpt, nullptr);
      // The identity the hand packing writes, so both send the same bytes.
      table.SetProperty(NOX_PROPERTY_USERNAME, reinterpret_cast<intptr_t>("user"),
                        NOX_PROPERTY_HOSTNAME, reinterpret_cast<intptr_t>("host"),
                        NOX_PROPERTY_APP_NAME, reinterpret_cast<intptr_t>("app"), NOX_PROPERTY_PID,
                        intptr_t{1}, 0);
      // The first subscription makes the table's one-time set-up; its
      // request (of another service) goes before the timed turn.
      NoxLume3SubHandle* h = nullptr;
      table.Subscribe(&h, "OTHER.X", OnUpdate, nullptr, 0);
      char b = 1;
      char buf[8];
      auto turn = [&] {
        if (write(kick[1], &b, 1) != 1) return false;
        session.MainLoopCycle();  // the batch timer sends what is batched
        return read(kick[0], buf, sizeof buf) >= 0;
      };
      if (!turn()) break;
      tpt.bytes = 0;
      const double t0 = qmx::bench::threadCpuNs();
      for (const std::string& s : names) table.Subscribe(&h, s.c_str(), OnUpdate, nullptr, 0);
      if (write(kick[1], &b, 1) != 1) break;
      session.MainLoopCycle();
      subjectNs += qmx::bench::threadCpuNs() - t0;
      if (read(kick[0], buf, sizeof buf) < 0) break;
      subjectBytes += tpt.bytes;
      session.RemoveIo(kickId);
    }
    {
      const double t0 = qmx::bench::threadCpuNs();
      NoxMsg batch;
      batch.SetInstanceNameSeparator(0);
      auto send = [&] {
        NoxMsg a;
        a.Append("U", "user");
        a.Append("H", "host");
        a.Append("A", "app");
        a.Append("P", static_cast<uint32_t>(1));
        NoxMsg req;
        req.Append("M", static_cast<uint16_t>(0x5A88));
        req.Append("T", static_cast<uint16_t>(6));
        req.Append("A", &a);
        req.Append("S", &batch);
        baseBytes += req.PackSize(nullptr);
        benchmark::DoNotOptimize(req.Packed());
        batch.ReUse();
        batch.SetInstanceNameSeparator(0);
      };
      for (const std::string& s : names) {
        batch.Append(s.c_str(), NOXMSG_BOOLEAN, static_cast<uint8_t>(0));
        if (batch.PackSize(nullptr) > 16000) send();
      }
      send();
      baselineNs += qmx::bench::threadCpuNs() - t0;
    }
  }
  close(kick[0]);
  close(kick[1]);
  const double calls = static_cast<double>(state.iterations()) * n;
  state.counters["subject_ns"] = subjectNs / calls;
  state.counters["baseline_ns"] = baselineNs / calls;
  state.counters["request_bytes"] = static_cast<double>(subjectBytes) / state.iterations();
  state.counters["baseline_bytes"] = static_cast<double>(baseBytes) / state.iterations();
}
BENCHMARK(BM_Batching)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  using qmx::bench::Figure;
  using qmx::bench::Ratio;
  struct Row {
    const char* label;
    const char* run;
  } rows[] = {
      {"lume3 delivery 1x1 rate/baseline", "BM_Delivery/1/1/0"},
      {"lume3 delivery 1x10 rate/baseline", "BM_Delivery/1/10/0"},
      {"lume3 delivery 1x100 rate/baseline", "BM_Delivery/1/100/0"},
      {"lume3 delivery 10000x1 rate/baseline", "BM_Delivery/10000/1/0"},
      {"lume3 delivery cached 1x1 rate/baseline", "BM_Delivery/1/1/1"},
      {"lume3 delivery cached 1x10 rate/baseline", "BM_Delivery/1/10/1"},
      {"lume3 delivery cached 1x100 rate/baseline", "BM_Delivery/1/100/1"},
      {"lume3 delivery cached 10000x1 rate/baseline", "BM_Delivery/10000/1/1"},
  };
  for (const Row& r : rows)
    qmx::bench::printRatio(reporter, r.label, Figure{r.run, "subject_ns"},
                           Figure{r.run, "baseline_ns"}, Ratio::BaselineOverSubject);
  qmx::bench::printRatio(reporter, "lume3 subscribe 1000 time/hand packing",
                         Figure{"BM_Batching/1000", "subject_ns"},
                         Figure{"BM_Batching/1000", "baseline_ns"});
  qmx::bench::printRatio(reporter, "lume3 subscribe 50000 time/hand packing",
                         Figure{"BM_Batching/50000", "subject_ns"},
                         Figure{"BM_Batching/50000", "baseline_ns"});
  qmx::bench::printRatio(reporter, "lume3 time per subscribe 50000/1000",
                         Figure{"BM_Batching/50000", "subject_ns"},
                         Figure{"BM_Batching/1000", "subject_ns"});
  return 0;
}
