// The LUME3 item road for 1,000 subscribed items, in process: update packets
// handed to the service table through its subscriber transport's listen
// callback reach the item driver, which builds a pooled item event carrying
// the packed record and puts it on the session's queue (a client that keeps
// the last 4,096 events, releasing older ones back to their pool). The
// baseline, in the same run: the same packets unpacked with the message
// library, walked to the record, and a pooled item event of the same size
// filled with the same texts and record and put on the same kind of queue.
// Updates per second of each (CPU time), the ratio adapter/baseline, and the
// allocations per update of the adapter's road once warm.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "BenchRatios.h"
#include "Lume3BenchParts.h"
#include "adapters/lume3/LUME3_Connection.h"
#include "adapters/lume3/LUME3_MarketDataSubDrvr.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransport.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "connections/AdapterUtils/NOX_Converter.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Component/Component.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Handle.h"

using namespace qmx;
using namespace qmx::nox;
using namespace qmx::sessionLayer;
using namespace lume3bench;

namespace {

// Packets, routes and subjects are all indexed 0 to 999, and both measured roads walk them round
// robin, so a single item never stays hot in the caches.
constexpr int kItems = 1000;

// One captured listen. The benchmark later calls cb with closure itself, playing the part of the
// network; subject is an owned copy, so it can be compared after the caller's string is gone.
struct Listen {
  std::string subject;
  NoxTptCallback cb;
  void* closure;
};

// Keeps the listens; requests are dropped.
class Recorder : public NoxTransport {
 public:
  Recorder() : NoxTransport(false) {}
  // The handle is the number of listens so far, so the first one gets 1 and no handle is null. The
  // push may move the vector's elements, so pointers into it may be taken only after the last
  // subscription.
  int StartListenSubject(void** h, const char* s, NoxTptCallback cb, void* c) override {
    listens.push_back({s, cb, c});
    *h = reinterpret_cast<void*>(listens.size());
    return 0;
  }
  int StopListenSubject(void*) override { return 0; }
  int SendData(const char*, NoxMsg*) override { return 0; }
  // The reply callback is dropped and never called, so no image arrives by way of a request; the
  // benchmark injects the images by hand before it measures.
  int SendRequest(void** h, const char*, NoxMsg*, NoxTptCallback, void*, int) override {
    *h = reinterpret_cast<void*>(1);
    return 0;
  }
  void RegisterAlerts(NoxTptCallback, void*) override {}
  const char* Info() override { return "bench"; }
  std::vector<Listen> listens;
};


void BM_Lume3ItemUpdates(benchmark::State& state) {
  // Static, so repeated runs of the benchmark share one stream instead of opening another each
  // time.
  static FILE* devnull = fopen("/dev/null", "w");
  NoxOutput.errFile = devnull;
  common::Context::initialize();
  // A writable array, because mkstemp replaces the X characters in place; load and unlink then use
  // the resulting name.
  char path[] = "/tmp/lume3-items-bench-XXXXXX";
  const int fd = mkstemp(path);
  const std::string text =
      "Logger\\AppLogger\\fileLoggerEnabled = false\n"
      "Connections\\F\\connectionType = \"LUME3\"\n"
      "Connections\\F\\ServiceList = \"SVC\"\n"
      "Control\\Entitlements\\vosk_GenerateLocks = false\n";
  if (fd >= 0) {
    (void)!write(fd, text.data(), text.size());
    close(fd);
  }
  auto* staging = config::StagingConfigDatabase::create();
  staging->load(config::flatFile, path);
  config::ConfigDatabase* db = config::ConfigDatabase::acquire("QMX");
  db->merge(*staging, "");
  staging->destroy();
  unlink(path);
  {
    // The inner block makes the driver, table, session and handles go away before the database is
    // released and the context shut down below. Within it, locals die in reverse order, so the
    // table goes before the transport and session it points to.
    LUME3_AdapterPackageClass* package = LUME3_AdapterPackageClass::initialize();
    logger::ComponentLogger& log = *package->getComponentLogger();
    const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
        common::ComponentName("F"), *db, common::QMX_String("Connections"));
    UpConnection conn(tree, log);
    NoxSession session;
    Recorder tpt;
    NoxServiceTable table(false, &session);
    table.ActivateSubscriber(&tpt, nullptr);
    conn.table = &table;
    NoClient noClient;
    LUME3_AdapterClosureMgr mgr(nullptr, log, &noClient);
    NOX_Converter converter;
    LUME3_MarketDataSubDrvr driver(nullptr, log, mgr, &converter);
    driver.init();
    support::SmartPtr<common::HandleTable> handles = common::HandleTable::acquire();
    NamedHandler handler;
    Queue adapterQueue, baseQueue;

    // Each subject must equal the one the table listens on, built from service, sector and item:
    // item 7 is "ITEM7.L" and its subject "SVC.REC.ITEM7.L".
    std::vector<std::string> items, subjects;
    std::vector<support::SmartPtr<common::HandleSetInt>> keep;
    for (int i = 0; i < kItems; ++i) {
      items.push_back("ITEM" + std::to_string(i) + ".L");
      subjects.push_back("SVC.REC." + items.back());
      MarketDataItemSub sub;
      sub.setServiceName("SVC");
      sub.setItemName(items.back().c_str());
      support::SmartPtr<common::HandleSetInt> h = handles->acquireHandle();
      h->setEventSourceHandler(&handler);
      h->setInterestSpec(sub);
      keep.push_back(h);
      LUME3_AdapterClosure* c = mgr.allocateClosure();
      c->closureType = LUME3_AdapterClosure::MarketDataItemSubClosure;
      c->handle = support::SmartPtr<common::HandleInt>(h.get());
      // Events for this item land in adapterQueue, whose counter later shows how many updates came
      // through.
      c->client = &adapterQueue;
      driver.processMarketDataItemSubOpenReq(&conn, h->getInterestSpec(), common::QMX_String("SVC"),
                                             common::QMX_String(items.back().c_str()),
                                             common::QMX_String("REC"), c);
    }
    // Subscribing is finished, so pointers into tpt.listens stay valid from here on.
    std::vector<const Listen*> route;
    std::vector<std::vector<char>> packets;
    for (int i = 0; i < kItems; ++i) {
      for (const Listen& l : tpt.listens)
        if (l.subject == subjects[i]) route.push_back(&l);
      const std::string p = UpdatePacket(subjects[i], static_cast<uint32_t>(i));
      packets.emplace_back(p.begin(), p.end());
    }
    // route[i] must belong to packets[i]. An item without a listen would shift all later entries,
    // so unequal sizes stop the run before anything is indexed.
    if (route.size() != packets.size()) {
      state.SkipWithError("a subject has no listen");
    } else {
      size_t next = 0, nextBase = 0;
      uint64_t allocations = 0, sent = 0;
      auto subject = [&] {
        const size_t i = next++ % packets.size();
        const Listen* l = route[i];
        // Counting is on only around the callback, so allocations made by the harness or the
        // baseline don't enter the figure.
        t_counting = true;
        const uint64_t before = t_allocations;
        l->cb(const_cast<char*>(subjects[i].c_str()), packets[i].data(), packets[i].size(),
              l->closure);
        allocations += t_allocations - before;
        t_counting = false;
        ++sent;
      };
      const char* status = "OK";
      auto base = [&] {
        const size_t i = nextBase++ % packets.size();
        NoxMsg m;
        m.given_length = static_cast<uint32_t>(packets[i].size());
        if (!m.UnPack(nullptr, nullptr, packets[i].data()).ok()) return;
        NoxField f;
        // First lands on the leading field, and the loop starts with Next, so that field is passed
        // over unexamined.
        if (!f.First(&m).ok()) return;
        for (NoxErr e = f.Next(); e.ok(); e = f.Next()) {
          if (!f.name || f.name[0] != 'D' || f.value.type != NOXMSG_MESSAGE) continue;
          NoxField r;
          for (NoxErr re = r.First(f.value.val.msg); re.ok(); re = r.Next()) {
            // The text lengths are given up front, without terminators: 3 for "SVC", the item's
            // own length, 3 for "REC" and 2 for "OK". Item 7 passes 7. They must change together
            // with the texts set below.
            MarketDataItemEventImplMsg* ev = MarketDataItemEventImplMsg::create(
                static_cast<int>(r.value.size), 0, 3, static_cast<int>(items[i].size()), 3, 2, 0);
            ev->setServiceNameRaw("SVC");
            ev->setItemNameRaw(items[i].c_str());
            ev->setSectorRaw("REC");
            ev->setStatusTextRaw(status);
            ev->setMarketDataMsgType(MarketDataItemEvent::MarketDataMessageType(3));
            ev->setData(reinterpret_cast<const unsigned char*>(r.value.data),
                        static_cast<long>(r.value.size));
            baseQueue.putResponse(ev);
          }
        }
      };
      // Every item's image first: updates before it are not delivered.
      for (int i = 0; i < kItems; ++i) {
        // Calling the route directly leaves next and sent untouched, so images count neither as
        // updates nor as steps of the rotation.
        std::string img = UpdatePacket(subjects[i], 0, true);
        route[i]->cb(const_cast<char*>(subjects[i].c_str()), &img[0], img.size(),
                     route[i]->closure);
      }
      // Warm: the queues full once.
      for (size_t k = 0; k < kKept + packets.size(); ++k) subject();
      for (size_t k = 0; k < kKept + packets.size(); ++k) base();
      allocations = sent = 0;
      // Taken after images and warm-up, so the difference below covers measured updates only; 1.0
      // means one event per update.
      const size_t eventsBefore = adapterQueue.next;
      // This fills in subject_ns and baseline_ns, which the rates below read, so it has to come
      // first.
      bench::runPaired(state, 1000, subject, base);
      // Every update reached the queue as an item event.
      state.counters["events_per_update"] =
          sent ? static_cast<double>(adapterQueue.next - eventsBefore) / sent : 0;
      state.counters["allocs_per_update"] = sent ? static_cast<double>(allocations) / sent : 0;
      // Nanoseconds per update turned into a rate: 2,000 ns gives 500,000 updates per second.
      state.counters["subject_updates_per_s"] =
          benchmark::Counter(1e9 / state.counters["subject_ns"]);
      state.counters["baseline_updates_per_s"] =
          benchmark::Counter(1e9 / state.counters["baseline_ns"]);
    }
    driver.cleanup(nullptr);
    // The kept events are let go while the package and context are still up.
    adapterQueue.kept.clear();
    baseQueue.kept.clear();
    package->uninitialize();
  }
  db->release();
  common::Context::uninitialize();
}
// The fixed count becomes part of the run's name, "/iterations:200", which main uses to look up
// the figures; change both together.
BENCHMARK(BM_Lume3ItemUpdates)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A ratio of rates is the inverse ratio of times, so the baseline's time comes first: 1,000 ns
  // against the adapter's 2,000 ns gives 0.5.
  bench::printRatio(reporter, "lume3 item updates rate adapter/baseline",
                    bench::Figure{"BM_Lume3ItemUpdates/iterations:200", "baseline_ns"},
                    bench::Figure{"BM_Lume3ItemUpdates/iterations:200", "subject_ns"});
  return 0;
}
