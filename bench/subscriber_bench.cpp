// Updates from an adapter thread to the application's event queue through a
// market-data subscriber, against handing the same events to the same queue
// directly.
//
//   subscriber: 10,000 items subscribed over three stand-in connections (a
//               third of the items on each connection's service), all
//               watched; the stand-in adapter thread puts one update per
//               item in turn through the session's ConnectionClient
//               (throughput mode: queued, batched, handed to the
//               subscriber and its item requests on the session thread),
//               which completes each and puts it on the client's queue;
//   baseline:   the same adapter thread makes the same events from the same
//               pool and puts them on the same queue itself.
//
// In both cases the application thread dispatches the queue with the same
// waiting dispatch, the adapter keeps at most kInFlight events in flight,
// and every delivered event is read the same way. Allocations on the
// adapter, session and application threads are counted after a warm-up.
// The ratio line is the subscriber's updates per second over the
// baseline's (goal: at least 0.5), as median (min-max) over repetitions;
// "allocs_per_update" is the subscriber case's allocations per update.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "BenchPin.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Event/EventQueue.h"
#include "session/Session/Impl/SessionImpl.h"
#include "session/Subscriber/MarketDataSubscriber.h"

namespace {

using qmx::common::QMX_String;
using qmx::sessionLayer::Connection;
using qmx::sessionLayer::ConnectionClient;
using qmx::sessionLayer::MarketDataItemEvent;
using qmx::sessionLayer::MarketDataItemEventImplMsg;
using qmx::support::SmartPtr;

constexpr int kItems = 10000;
constexpr int kUpdatesPerRun = 200000;
constexpr int kInFlight = 4096;
const char kRecord[] =
    "\x1c"
    "316\x1f\x1e"
    "6\x1f"
    "101.25\x1e"
    "22\x1f"
    "101.20\x1c";

// Counting starts on the session thread at its next put into a connection
// (the session thread runs no code of the benchmark's otherwise).
std::atomic<bool> g_countSessionThread{false};

// The one adapter thread behind the three stand-in connections: it serves
// what the session puts into them and, on command, posts updates.
class StandInAdapter {
 public:
  StandInAdapter() : thread_([this] { run(); }) {}
  ~StandInAdapter() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    qmx::bench::pinThread(1);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

StandInAdapter* g_adapter = nullptr;

// One open item as the adapter knows it.
struct OpenItem {
  SmartPtr<qmx::common::HandleInt> handle;
  std::string service;
  std::string item;
};
std::mutex g_openMutex;
std::vector<OpenItem> g_open;

class StandInConnection : public Connection {
 public:
  explicit StandInConnection(const QMX_String& name)
      : Connection(qmx::common::ComponentName(name), nullptr, PEXED, nullptr,
                   qmx::common::EventSourceFactory::Throughput) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {
    if (decrementReference() == 0) delete this;
  }
  void put(SmartPtr<qmx::common::Message>& msg) override {
    if (g_countSessionThread.load(std::memory_order_relaxed)) t_counting = true;
    using namespace qmx::sessionLayer;
    switch (msg->getMsgType()) {
      case ConnectionCapabilitiesOpenReqMsgEnum: {
        ConnectionClient* client =
            static_cast<ConnectionCapabilitiesOpenReqMsg&>(*msg).getConnectionClientPtr();
        client_ = client;
        g_adapter->post([this, client] {
          auto* reply = new ConnectionStatusMsg;
          reply->setConnectionPtr(this);
          ConnectionInfo info;
          info.setCapabilities(MarketDataSubStreamConnCapability);
          ConnectionStatus st;
          st.setState(ConnectionStatus::Up);
          info.setConnectionStatus(st);
          reply->setConnectionInfo(info);
          client->putResponse(reply);
        });
        break;
      }
      case ConnectionCapabilitiesCloseReqMsgEnum: {
        ConnectionClient* client =
            static_cast<ConnectionCapabilitiesCloseReqMsg&>(*msg).getConnectionClientPtr();
        g_adapter->post([this, client] {
          auto* reply = new ConnectionCapabilitiesCloseReplyMsg;
          reply->setConnectionPtr(this);
          client->putResponse(reply);
        });
        break;
      }
      case ClientShutdownReqMsgEnum: {
        auto& req = static_cast<ClientShutdownReqMsg&>(*msg);
        ConnectionClient* client = req.getConnectionClientPtr();
        qmx::common::EventSourceHandler* handler = req.getEventSourceHandlerPtr();
        g_adapter->post([this, client, handler] {
          auto* reply = new ClientShutdownReplyMsg;
          reply->setConnectionPtr(this);
          reply->setEventSourceHandlerPtr(handler);
          client->putResponse(reply);
        });
        break;
      }
      case MarketDataSubOpenReqMsgEnum: {
        auto& open = static_cast<MarketDataSubOpenReqMsg&>(*msg);
        OpenItem item{open.getHandleInt(), open.getServiceName().c_str(),
                      open.getItemName().c_str()};
        ConnectionClient* client = open.getConnectionClientPtr();
        if (client == nullptr) client = client_;
        g_adapter->post([this, item, client] {
          {
            std::lock_guard<std::mutex> g(g_openMutex);
            g_open.push_back(item);
          }
          auto* reply = new MarketDataSubOpenConfReplyMsg;
          reply->setHandleInt(item.handle);
          reply->setServiceName(item.service.c_str());
          reply->setConnectionPtr(this);
          reply->setClosure(this);
          client->putResponse(reply);
        });
        break;
      }
      default:
        break;
    }
  }
  ConnectionClient* client_ = nullptr;
};

Connection* acquireStandIn(const QMX_String& name, const qmx::common::PrincipalIdentity*, void*,
                           const qmx::common::EventSourceFactory*,
                           Connection::VELPerfOptimizationEnum) {
  auto* c = new StandInConnection(name);
  c->incrementReference();
  return c;
}

MarketDataItemEventImplMsg* makeEvent(const OpenItem& item,
                                      MarketDataItemEvent::MarketDataMessageType type) {
  const int dataLen = static_cast<int>(sizeof kRecord - 1);
  MarketDataItemEventImplMsg* e =
      MarketDataItemEventImplMsg::create(dataLen, 0, static_cast<int>(item.service.size()),
                                         static_cast<int>(item.item.size()), 0, 0, 0);
  SmartPtr<qmx::common::HandleInt> h(item.handle);
  e->setHandleInt(h);
  e->setServiceNameRaw(item.service.c_str());
  e->setItemNameRaw(item.item.c_str());
  e->setMarketDataMsgType(type);
  e->setData(reinterpret_cast<const unsigned char*>(kRecord), dataLen);
  return e;
}

class CountingApp : public qmx::common::Client {
 public:
  void processEvent(const qmx::common::Event& event) override {
    const auto& e = static_cast<const MarketDataItemEvent&>(event);
    checksum += static_cast<uint64_t>(e.getBuffer().getSize()) +
                static_cast<uint64_t>(e.getMarketDataMsgType());
    ++delivered;
    inFlight->fetch_sub(1, std::memory_order_release);
  }
  uint64_t checksum = 0;
  uint64_t delivered = 0;
  std::atomic<int>* inFlight = nullptr;
};

struct World {
  World() {
    char path[] = "/tmp/qmx_subscriber_bench_XXXXXX";
    int fd = mkstemp(path);
    const std::string config =
        "Logger\\AppLogger\\fileLoggerEnabled = false\n"
        "Sessions\\S\\connectionList = \"A,B,C\"\n"
        "Connections\\A\\connectionType = \"PEXED\"\n"
        "Connections\\B\\connectionType = \"PEXED\"\n"
        "Connections\\C\\connectionType = \"PEXED\"\n"
        "Control\\Entitlements\\vosk_CbeEnabled = false\n"
        "Control\\Entitlements\\vosk_SbeEnabled = false\n";
    if (write(fd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) abort();
    close(fd);
    qmx::common::Context::initialize();
    qmx::config::StagingConfigDatabase* staging = qmx::config::StagingConfigDatabase::create();
    staging->load(qmx::config::flatFile, path);
    db = qmx::config::ConfigDatabase::acquire("QMX");
    db->merge(*staging, "");
    staging->destroy();
    unlink(path);
    // The item-event pool as an adapter package sets it up.
    qmx::support::DynamicMessagePoolConfig pool;
    pool.initialSize = 2 * kInFlight;
    pool.increment = kInFlight;
    pool.correct();
    MarketDataItemEventImplMsg::initMsgPool(pool, -1, -1);
    adapter = new StandInAdapter;
    g_adapter = adapter;
    saved = Connection::setAcquireFunction(Connection::PEXED, &acquireStandIn);
    session = qmx::sessionLayer::Session::acquire("S", nullptr);
    queue = qmx::common::EventQueue::create("BenchQueue");
    app.inFlight = &inFlight;
    // One service on each connection.
    const char* names[3] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) serviceUp(names[i], ("S" + std::to_string(i + 1)).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    subscriber = session->createMarketDataSubscriber("MDSubscriber1", false, nullptr);
    for (int i = 0; i < kItems; ++i) {
      qmx::sessionLayer::MarketDataItemSub sub;
      sub.setServiceName(("S" + std::to_string(i % 3 + 1)).c_str());
      sub.setItemName(("ITEM" + std::to_string(i)).c_str());
      handles.push_back(subscriber->subscribe(queue, sub, &app, nullptr));
    }
    while (openCount() < kItems) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard<std::mutex> g(g_openMutex);
      open = g_open;
    }
    // Images make every item watched.
    send(static_cast<int>(open.size()), MarketDataItemEvent::Image, true);
  }
  ~World() {
    subscriber->destroy();
    {
      std::lock_guard<std::mutex> g(g_openMutex);
      g_open.clear();
    }
    open.clear();
    session->release();
    while (queue->dispatch(0) >= 0) {
    }
    queue->destroy();
    Connection::setAcquireFunction(Connection::PEXED, saved);
    delete adapter;
    db->release();
    qmx::common::Context::uninitialize();
  }
  static size_t openCount() {
    std::lock_guard<std::mutex> g(g_openMutex);
    return g_open.size();
  }
  void serviceUp(const char* connection, const char* service) {
    (void)connection;
    std::string name = service;
    // The connection for the service: A, B, C in order of creation.
    auto conns = static_cast<qmx::sessionLayer::SessionImpl*>(session)->getConnections();
    StandInConnection* c = nullptr;
    for (unsigned i = 0; i < conns.size(); ++i) {
      if (conns[i]->getComponentName().getName() == QMX_String(connection)) {
        c = static_cast<StandInConnection*>(conns[i]);
      }
    }
    g_adapter->post([c, name] {
      using namespace qmx::sessionLayer;
      auto* m = new ServiceStatusMsg;
      m->setConnectionPtr(c);
      ServiceInfo info;
      info.setName(name.c_str());
      MarketDataSvcStatus st;
      st.setState(MarketDataSvcStatus::Up);
      info.setStatus(st);
      m->setServiceInfo(info);
      c->client_->putResponse(m);
    });
  }

  // Puts `n` events, one per item in turn, through the subscriber (or
  // straight onto the queue) and dispatches until all are delivered.
  // Returns the seconds taken.
  double send(int n, MarketDataItemEvent::MarketDataMessageType type, bool viaSubscriber,
              bool count = false) {
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    const uint64_t target = app.delivered + static_cast<uint64_t>(n);
    ConnectionClient* client =
        &static_cast<qmx::sessionLayer::SessionImpl*>(session)->getConnectionClient();
    auto* q = static_cast<qmx::common::EventQueueInt*>(queue);
    g_adapter->post([&, n, type, viaSubscriber, count, client, q] {
      t_counting = count;
      for (int i = 0; i < n; ++i) {
        while (inFlight.load(std::memory_order_acquire) >= kInFlight) std::this_thread::yield();
        inFlight.fetch_add(1, std::memory_order_relaxed);
        MarketDataItemEventImplMsg* e = makeEvent(open[static_cast<size_t>(i) % open.size()], type);
        if (viaSubscriber) {
          client->putResponse(e);
        } else {
          SmartPtr<MarketDataItemEventImplMsg> hold(e);
          q->put(e);
        }
      }
      t_counting = false;
      done.store(true);
    });
    t_counting = count;
    while (app.delivered < target) queue->dispatch(10);
    t_counting = false;
    while (!done.load()) std::this_thread::yield();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  qmx::config::ConfigDatabase* db = nullptr;
  StandInAdapter* adapter = nullptr;
  Connection::AcquireFunction saved = nullptr;
  qmx::sessionLayer::Session* session = nullptr;
  qmx::sessionLayer::MarketDataSubscriber* subscriber = nullptr;
  qmx::common::EventQueue* queue = nullptr;
  CountingApp app;
  std::atomic<int> inFlight{0};
  std::vector<qmx::common::Handle*> handles;
  std::vector<OpenItem> open;
};

World* g_world = nullptr;
std::vector<double> g_ratios;
double g_allocsPerUpdate = 0;

void BM_SubscriberUpdates(benchmark::State& state) {
  qmx::bench::pinThread(0);
  World& w = *g_world;
  w.send(kUpdatesPerRun, MarketDataItemEvent::Update, true);  // warm-up
  w.send(kUpdatesPerRun, MarketDataItemEvent::Update, false);
  // The session thread counts from its next put into a connection: one
  // more subscription, made before the measured runs.
  g_countSessionThread.store(true);
  qmx::sessionLayer::MarketDataItemSub extra;
  extra.setServiceName("S1");
  extra.setItemName("MARK");
  w.subscriber->subscribe(w.queue, extra, &w.app, nullptr);
  while (World::openCount() < static_cast<size_t>(kItems) + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto _ : state) {
    g_allocations.store(0);
    const double subject = w.send(kUpdatesPerRun, MarketDataItemEvent::Update, true, true);
    const uint64_t allocs = g_allocations.load();
    const double baseline = w.send(kUpdatesPerRun, MarketDataItemEvent::Update, false);
    state.SetIterationTime(subject);
    state.counters["subscriber_updates_per_s"] = kUpdatesPerRun / subject;
    state.counters["baseline_updates_per_s"] = kUpdatesPerRun / baseline;
    state.counters["allocs_per_update"] = static_cast<double>(allocs) / kUpdatesPerRun;
    g_ratios.push_back(baseline / subject);
    g_allocsPerUpdate = std::max(g_allocsPerUpdate, static_cast<double>(allocs) / kUpdatesPerRun);
  }
  g_countSessionThread.store(false);
}

BENCHMARK(BM_SubscriberUpdates)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_world = new World;
  benchmark::RunSpecifiedBenchmarks();
  delete g_world;
  benchmark::Shutdown();
  if (!g_ratios.empty()) {
    std::vector<double> r = g_ratios;
    std::sort(r.begin(), r.end());
    const double median =
        r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
    std::printf(
        "ratio subscriber/queue hand-over: %.3g (%.3g-%.3g) over %zu repetitions [updates/s "
        "through the subscriber vs straight onto the queue; allocations per update after "
        "warm-up: %.6f]\n",
        median, r.front(), r.back(), r.size(), g_allocsPerUpdate);
  }
  return 0;
}
