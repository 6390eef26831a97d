// The LUME3 item road fed by the bus: a sending side in process streams
// update packets for 1,000 subscribed items through the bus daemon stand-in
// (tools/qzd, in process on 127.0.0.1) to two receivers, each a bus transport
// on a bus session of its own that this thread runs:
//   - the adapter's road: the service table's listens on the transport, its
//     packet sink, the item driver, which builds a pooled item event carrying
//     the packed record and puts it on the client's event queue (a client that
//     keeps the last 4,096 events, releasing older ones back to their pool);
//   - the baseline: a plain loop on the same transport's listens that unpacks
//     each packet with the message library, walks to the record and puts a
//     pooled item event of the same size, filled with the same texts and
//     record, on the same kind of queue.
// Each phase sends 10 updates per item (10,000 packets) to one receiver,
// which then drains them from the daemon: updates per second arriving on the
// queue, with the phases of the two receivers in turns (the order
// alternating) so both see the same load. Also the allocations per update
// in the adapter's own steps (from the transport's listen callback on) and
// in the whole receive (bus client included), once warm.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "BenchPin.h"
#include "BenchRatios.h"
#include "Lume3BenchParts.h"
#include "adapters/lume3/LUME3_Connection.h"
#include "adapters/lume3/LUME3_MarketDataSubDrvr.h"
#include "bus/client/qz.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/sessions/NoxQz5Transport.h"
#include "bus/sessions/NoxSession.h"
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
#include "qzd/QzdServer.h"

using namespace qmx;
using namespace qmx::nox;
using namespace qmx::sessionLayer;
using namespace lume3bench;

namespace {

constexpr int kItems = 1000;
constexpr int kRounds = 10;  // updates per item in one phase

// The bus daemon stand-in, stepped on a thread of its own (the second CPU).
class Daemon {
 public:
  Daemon() {
    qzd::Options o;
    o.port = 0;
    server_ = std::make_unique<qzd::Server>(o);
    started_ = server_->start();
    thread_ = std::thread([this] {
      bench::pinThread(1);
      while (run_.load()) server_->step(5);
    });
  }
  ~Daemon() {
    run_.store(false);
    thread_.join();
  }
  bool started() const { return started_; }
  std::string address() const { return "tcp:" + std::to_string(server_->port()); }

 private:
  std::unique_ptr<qzd::Server> server_;
  std::atomic<bool> run_{true};
  bool started_ = false;
  std::thread thread_;
};

// A bus transport whose listen callbacks count the allocations made in
// them: what the receiver does with a packet, past the bus client.
class CountingTransport : public NoxQz5Transport {
 public:
  int StartListenSubject(void** h, const char* s, NoxTptCallback cb, void* c) override {
    routes_.push_back(Route{cb, c, this});
    return NoxQz5Transport::StartListenSubject(h, s, &trampoline, &routes_.back());
  }
  uint64_t allocations = 0;

 private:
  struct Route {
    NoxTptCallback cb;
    void* closure;
    CountingTransport* self;
  };
  static void trampoline(char* subject, void* data, unsigned long size, void* closure) {
    Route* r = static_cast<Route*>(closure);
    const bool was = t_counting;
    const uint64_t before = t_allocations;
    t_counting = true;
    r->cb(subject, data, size, r->closure);
    t_counting = was;
    r->self->allocations += t_allocations - before;
  }
  std::deque<Route> routes_;
};


// A receiver: its bus session and transport, its queue, the subjects it
// listens to.
struct Side {
  NoxSession session;
  _NoxEventId* tick = nullptr;
  CountingTransport tpt;
  Queue queue;
  std::vector<std::string> subjects;
  // Runs the session until `count` more events are queued, or about 10 s.
  bool drain(size_t count) {
    const size_t target = queue.next + count;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue.next < target) {
      session.MainLoopCycle();
      if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
  }
  bool join(const std::string& daemon) {
    // The wait of a cycle ends every few milliseconds.
    session.AddTimer(
        &tick, 5, [](void* s, _NoxEventId* id) { static_cast<NoxSession*>(s)->ResetTimer(id, 5); },
        &session);
    return tpt.Init(nullptr, nullptr, daemon.c_str(), &session) == 0;
  }
  void leave() {
    if (tick != nullptr) session.RemoveTimer(tick);
    tick = nullptr;
  }
};

struct World {
  Daemon daemon;
  config::ConfigDatabase* db = nullptr;
  LUME3_AdapterPackageClass* package = nullptr;
  std::unique_ptr<UpConnection> conn;
  std::unique_ptr<NoxServiceTable> table;
  std::unique_ptr<LUME3_AdapterClosureMgr> mgr;
  std::unique_ptr<NOX_Converter> converter;
  std::unique_ptr<LUME3_MarketDataSubDrvr> driver;
  NoClient noClient;
  support::SmartPtr<common::HandleTable> handles;
  NamedHandler handler;
  std::vector<support::SmartPtr<common::HandleSetInt>> keep;
  Side adapter, base;
  std::vector<std::string> items;
  // The same packet bytes go to either side: the record names the adapter's
  // subject; each side hears them on its own subjects.
  std::vector<std::string> packets;
  qz_SessionHandle sender = nullptr;
  std::string error;

  World() {
    gWorld = this;
    static FILE* devnull = fopen("/dev/null", "w");
    NoxOutput.errFile = devnull;
    common::Context::initialize();
    char path[] = "/tmp/lume3-stream-bench-XXXXXX";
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
    db = config::ConfigDatabase::acquire("QMX");
    db->merge(*staging, "");
    staging->destroy();
    unlink(path);
    package = LUME3_AdapterPackageClass::initialize();
    if (!daemon.started() || package == nullptr) {
      error = "no daemon or package";
      return;
    }
    const std::string address = daemon.address();
    if (!adapter.join(address) || !base.join(address) ||
        qz_InitSync(&sender, "", "", address.c_str()) != 0) {
      error = "cannot join the bus";
      return;
    }
    logger::ComponentLogger& log = *package->getComponentLogger();
    const config::ConfigTree* tree = common::Component::getInstanceConfigTree(
        common::ComponentName("F"), *db, common::QMX_String("Connections"));
    conn = std::make_unique<UpConnection>(tree, log);
    table = std::make_unique<NoxServiceTable>(false, &adapter.session);
    if (!table->ActivateSubscriber(&adapter.tpt, nullptr).ok()) {
      error = "no subscriber";
      return;
    }
    conn->table = table.get();
    mgr = std::make_unique<LUME3_AdapterClosureMgr>(nullptr, log, &noClient);
    converter = std::make_unique<NOX_Converter>();
    driver = std::make_unique<LUME3_MarketDataSubDrvr>(nullptr, log, *mgr, converter.get());
    driver->init();
    handles = common::HandleTable::acquire();
    for (int i = 0; i < kItems; ++i) {
      items.push_back("ITEM" + std::to_string(i) + ".L");
      adapter.subjects.push_back("SVC.REC." + items.back());
      base.subjects.push_back("SVD.REC." + items.back());
      packets.push_back(UpdatePacket(adapter.subjects.back(), static_cast<uint32_t>(i)));
      MarketDataItemSub sub;
      sub.setServiceName("SVC");
      sub.setItemName(items.back().c_str());
      support::SmartPtr<common::HandleSetInt> h = handles->acquireHandle();
      h->setEventSourceHandler(&handler);
      h->setInterestSpec(sub);
      keep.push_back(h);
      LUME3_AdapterClosure* c = mgr->allocateClosure();
      c->closureType = LUME3_AdapterClosure::MarketDataItemSubClosure;
      c->handle = support::SmartPtr<common::HandleInt>(h.get());
      c->client = &adapter.queue;
      driver->processMarketDataItemSubOpenReq(
          conn.get(), h->getInterestSpec(), common::QMX_String("SVC"),
          common::QMX_String(items.back().c_str()), common::QMX_String("REC"), c);
      void* listen = nullptr;
      base.tpt.StartListenSubject(&listen, base.subjects.back().c_str(), &baseline,
                                  reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    }
    // Every item's image first (updates before it are not delivered); it
    // also shows the listens have reached the daemon. Sent again until all
    // have come through.
    std::vector<std::string> images;
    for (int i = 0; i < kItems; ++i) images.push_back(UpdatePacket(adapter.subjects[i], 0, true));
    if (!settle(adapter, images) || !settle(base, packets)) {
      error = "the listens did not come through";
      return;
    }
    // Warm: the queues full once, the pools grown.
    for (int k = 0; k < 3; ++k) {
      if (phase(adapter) < 0 || phase(base) < 0) {
        error = "a warm-up phase did not come through";
        return;
      }
    }
  }

  ~World() {
    gWorld = nullptr;
    if (driver != nullptr) driver->cleanup(nullptr);
    adapter.queue.kept.clear();
    base.queue.kept.clear();
    driver.reset();
    table.reset();
    mgr.reset();
    keep.clear();
    adapter.leave();
    base.leave();
    if (sender != nullptr) qz_Term(sender);
    conn.reset();
    if (package != nullptr) package->uninitialize();
    if (db != nullptr) db->release();
    common::Context::uninitialize();
  }

  // Sends `bytes` (one per item) to the side's subjects until each item has
  // produced an event.
  bool settle(Side& side, const std::vector<std::string>& bytes) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const size_t before = side.queue.next;
      send(side, bytes, 1);
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (side.queue.next - before < static_cast<size_t>(kItems) &&
             std::chrono::steady_clock::now() < end)
        side.session.MainLoopCycle();
      if (side.queue.next - before >= static_cast<size_t>(kItems)) {
        // Whatever an earlier attempt left on the way arrives now.
        const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < quiet) side.session.MainLoopCycle();
        return true;
      }
    }
    return false;
  }

  void send(Side& side, const std::vector<std::string>& bytes, int rounds) {
    for (int r = 0; r < rounds; ++r)
      for (int i = 0; i < kItems; ++i)
        qz_Send(sender, side.subjects[i].c_str(), QZMSG_OPAQUE,
                static_cast<uint32_t>(bytes[i].size()), bytes[i].data());
  }

  // One phase: the updates sent, then drained by the side. Seconds of the
  // drain; negative when they did not all come through. `allocations`
  // gains the allocations of the whole receive.
  double phase(Side& side, uint64_t* allocations = nullptr) {
    send(side, packets, kRounds);
    const bool was = t_counting;
    const uint64_t before = t_allocations;
    t_counting = allocations != nullptr;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = side.drain(static_cast<size_t>(kRounds) * kItems);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t_counting = was;
    if (allocations != nullptr) *allocations += t_allocations - before;
    return ok ? s : -1;
  }

  // The baseline's listen callback: the packet unpacked, walked to its
  // record, a pooled item event of the same size put on the queue.
  static void baseline(char*, void* data, unsigned long size, void* closure) {
    World& w = *gWorld;
    const size_t i = static_cast<size_t>(reinterpret_cast<intptr_t>(closure));
    NoxMsg m;
    m.given_length = static_cast<uint32_t>(size);
    if (!m.UnPack(nullptr, nullptr, static_cast<char*>(data)).ok()) return;
    NoxField f;
    if (!f.First(&m).ok()) return;
    for (NoxErr e = f.Next(); e.ok(); e = f.Next()) {
      if (!f.name || f.name[0] != 'D' || f.value.type != NOXMSG_MESSAGE) continue;
      NoxField r;
      for (NoxErr re = r.First(f.value.val.msg); re.ok(); re = r.Next()) {
        MarketDataItemEventImplMsg* ev = MarketDataItemEventImplMsg::create(
            static_cast<int>(r.value.size), 0, 3, static_cast<int>(w.items[i].size()), 3, 2, 0);
        if (ev == nullptr) return;
        ev->setServiceNameRaw("SVC");
        ev->setItemNameRaw(w.items[i].c_str());
        ev->setSectorRaw("REC");
        ev->setStatusTextRaw("OK");
        ev->setMarketDataMsgType(MarketDataItemEvent::MarketDataMessageType(3));
        ev->setData(reinterpret_cast<const unsigned char*>(r.value.data),
                    static_cast<long>(r.value.size));
        w.base.queue.putResponse(ev);
      }
    }
  }

  static World* gWorld;
};

World* World::gWorld = nullptr;

World*& world() {
  static World* w = nullptr;
  return w;
}

void BM_Lume3Stream(benchmark::State& state) {
  bench::pinThread(0);
  World*& w = world();
  if (w == nullptr) w = new World;
  if (!w->error.empty()) {
    state.SkipWithError(w->error.c_str());
    return;
  }
  double adapterSeconds = 0, baseSeconds = 0;
  uint64_t adapterAll = 0, baseAll = 0, updates = 0;
  const uint64_t adapterOwnBefore = w->adapter.tpt.allocations;
  const uint64_t baseOwnBefore = w->base.tpt.allocations;
  const size_t eventsBefore = w->adapter.queue.next;
  // Which side goes first alternates within a repetition and between them.
  static bool firstOfRepetition = true;
  bool adapterFirst = firstOfRepetition;
  firstOfRepetition = !firstOfRepetition;
  for (auto _ : state) {
    double a, b;
    if (adapterFirst) {
      a = w->phase(w->adapter, &adapterAll);
      b = w->phase(w->base, &baseAll);
    } else {
      b = w->phase(w->base, &baseAll);
      a = w->phase(w->adapter, &adapterAll);
    }
    if (a < 0 || b < 0) {
      state.SkipWithError("updates did not come through");
      return;
    }
    adapterFirst = !adapterFirst;
    state.SetIterationTime(a + b);
    adapterSeconds += a;
    baseSeconds += b;
    updates += static_cast<uint64_t>(kRounds) * kItems;
  }
  const double n = static_cast<double>(updates);
  state.counters["adapter_updates_per_s"] = adapterSeconds > 0 ? n / adapterSeconds : 0;
  state.counters["baseline_updates_per_s"] = baseSeconds > 0 ? n / baseSeconds : 0;
  state.counters["events_per_update"] =
      n > 0 ? static_cast<double>(w->adapter.queue.next - eventsBefore) / n : 0;
  state.counters["allocs_per_update"] =
      n > 0 ? static_cast<double>(w->adapter.tpt.allocations - adapterOwnBefore) / n : 0;
  state.counters["baseline_allocs_per_update"] =
      n > 0 ? static_cast<double>(w->base.tpt.allocations - baseOwnBefore) / n : 0;
  state.counters["receive_allocs_per_update"] = n > 0 ? static_cast<double>(adapterAll) / n : 0;
  state.counters["baseline_receive_allocs_per_update"] =
      n > 0 ? static_cast<double>(baseAll) / n : 0;
}
BENCHMARK(BM_Lume3Stream)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bench::printRatio(
      reporter, "lume3 stream through qzd adapter/baseline",
      bench::Figure{"BM_Lume3Stream/iterations:20/manual_time", "adapter_updates_per_s"},
      bench::Figure{"BM_Lume3Stream/iterations:20/manual_time", "baseline_updates_per_s"});
  delete world();
  world() = nullptr;
  return 0;
}
