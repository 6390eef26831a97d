// Updates per second through the PEXED adapter against a raw socket.
//
// Subject: a server on 127.0.0.1 (the library's own server side, on a thread
// of this program) sends one update for each of 1,000 open items; they cross
// the socket IPC session, the adapter thread's dispatch, the subscription
// driver and the pooled item event, and are counted where the adapter hands
// them to the session (ConnectionClient::putResponse). One iteration is one
// such burst, timed until the last update has arrived.
//
// Baseline, in the same run: the same number of update messages of the same
// bytes written by a thread to a raw loopback TCP socket and read by a plain
// loop that splits them by their length prefix.
//
// The ratio line gives the adapter's rate as a share of the raw loop's;
// allocs_per_update counts heap allocations on the adapter thread once warm.
// server_ns_per_update is the server's own share: it builds every update
// through the library, whose process lock it shares with the adapter's
// dispatch in this one process, so the subject is bound by the sending side
// as much as by the adapter.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "BenchRatios.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "connections/ConnectionMsgs.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Handle.h"
#include "logger/ApplicationLogger.h"
#include "pex/PexApi.h"
#include "pex/PexEntries.h"
#include "pex/PexEvents.h"

namespace {

using qmx::common::QMX_String;
using qmx::support::SmartPtr;
namespace sl = qmx::sessionLayer;

enum { kItems = 1000 };

std::string record(int seed) {
  std::string r =
      "\x1c"
      "316\x1d";
  for (int i = 0; i < 8; ++i)
    r += "\x1e" + std::to_string(6 + i) + "\x1f" + std::to_string(12345 + seed + i * 7);
  return r + "\x1c";
}

bool waitFor(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The server: accepts the sink, announces "IDN", answers image requests,
// and sends a burst of one update per open item when asked.
class Server {
 public:
  Server() : port_(freePort()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  void burst() { bursts_.fetch_add(1); }
  // Bytes of the last update message the library built (for the baseline).
  size_t updateSize() const { return updateSize_.load(); }

 private:
  struct Open {
    std::string item;
    int32_t tag;
    int source;
  };

  static int handler(int channel, int type, PEX_EVENT_INFO* e, void* closure) {
    auto* self = static_cast<Server*>(closure);
    if (type == PEX_ET_SESSION_REQ) {
      int source = e->SessionReq.SessionChannel;
      PEX_EVENT_INFO a{};
      a.SessionAccepted.SessionQuality = 1;
      a.SessionAccepted.SessionOptions = e->SessionReq.SessionOptions;
      pexPostEvent(source, PEX_ET_SESSION_ACCEPTED, &a);
      PEX_EVENT_INFO s{};
      s.ServiceInfo.ServiceName = "IDN";
      s.ServiceInfo.SourceStatus = 1;
      s.ServiceInfo.Format = 2;
      pexPostEvent(source, PEX_ET_SERVICE_INFO, &s);
    } else if (type == PEX_ET_IMAGE_REQ) {
      Open o{e->ImageReq.ItemName, e->ImageReq.ClientItemTag, channel};
      std::string data = record(0);
      PEX_EVENT_INFO i{};
      i.ItemImage.ServiceName = "IDN";
      i.ItemImage.ItemName = o.item.c_str();
      i.ItemImage.Format = 2;
      i.ItemImage.Data = data.data();
      i.ItemImage.DataLength = static_cast<int32_t>(data.size());
      i.ItemImage.ClientItemTag = o.tag;
      i.ItemImage.Text = "";
      pexPostEvent(channel, PEX_ET_ITEM_IMAGE, &i);
      self->items_.push_back(o);
    }
    return PEX_EVENT_HANDLED;
  }

  void sendBurst(int seed) {
    std::string data = record(seed);
    updateSize_ = data.size() + 3 + 5 + 8 + 24;  // record, names and header of the plain form
    for (const Open& o : items_) {
      PEX_EVENT_INFO u{};
      u.ItemUpdate.ServiceName = "IDN";
      u.ItemUpdate.ItemName = o.item.c_str();
      u.ItemUpdate.Format = 2;
      u.ItemUpdate.Data = data.data();
      u.ItemUpdate.DataLength = static_cast<int32_t>(data.size());
      u.ItemUpdate.ClientItemTag = o.tag;
      // Out of output buffers: let the session write and try again.
      while (pexPostEvent(o.source, PEX_ET_ITEM_UPDATE, &u) == -3) pexDispatchEvent(server_, 0);
    }
  }

  void run() {
    PEXInterface_45 api{};
    pexQueryInterface(1, &api, PEX_INTERFACE_LENGTH);
    std::string p = std::to_string(port_);
    int ping = 600, out = 4096;
    server_ = pexSrcMount("bench", p.c_str(), PEX_SRC_MO_PING_INTERVAL, &ping,
                          PEX_SRC_MO_NUM_IPC_OUT_BUF, &out, 0);
    if (server_ < 0) {
      std::fprintf(stderr, "server mount failed: %s\n", pexGetErrorText(-1));
      return;
    }
    pexRegisterClassCallBack(server_, PEX_EC_DEFAULT, handler, this);
    int seed = 0;
    while (!stop_) {
      pexDispatchEvent(server_, -1);
      if (bursts_.load() > 0) {
        bursts_.fetch_sub(1);
        auto t0 = std::chrono::steady_clock::now();
        sendBurst(++seed);
        pexDispatchEvent(server_, 0);
        postNs_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count());
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    PEX_EVENT_INFO d{};
    d.SessionDismount.SessionStatus = PEX_SS_DELETED;
    pexPostEvent(server_, PEX_ET_SESSION_DISMOUNT, &d);
  }

  int port_;
  int server_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> bursts_{0};

 public:
  // Time the server spent building and sending bursts.
  std::atomic<long> postNs_{0};

 private:
  std::atomic<size_t> updateSize_{200};
  std::vector<Open> items_;
};

// The session's side: counts updates and lets the events go back to their
// pool. Allocations are counted on the adapter thread once `counting` is set.
class Client : public sl::ConnectionClient {
 public:
  void incrementCount() override {}
  void decrementCount() override {}
  void putResponse(qmx::common::Message* msg) override {
    t_counting = counting.load(std::memory_order_relaxed);
    SmartPtr<qmx::common::Message> hold(msg);
    if (auto* e = dynamic_cast<sl::MarketDataItemEventImplMsg*>(msg)) {
      if (e->getMarketDataMsgType() == sl::MarketDataItemEvent::Image) images.fetch_add(1);
      if (e->getMarketDataMsgType() == sl::MarketDataItemEvent::CorrectionUpdate)
        updates.fetch_add(1, std::memory_order_release);
    } else if (msg->getMsgType() == sl::ConnectionStatusMsgEnum) {
      auto* s = static_cast<sl::ConnectionStatusMsg*>(msg);
      up = s->getConnectionInfo().getConnectionStatus().getState() == 1;
    }
  }
  bool isConnectionClientExiting() override { return false; }

  std::atomic<long> images{0};
  std::atomic<long> updates{0};
  std::atomic<bool> up{false};
  std::atomic<bool> counting{false};
};

class Handler : public qmx::common::EventSourceHandler {
 public:
  Handler() : EventSourceHandler(qmx::common::ComponentName(QMX_String("BenchHandler")), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  qmx::common::EventSource* getAsEventSource() override { return nullptr; }
  bool processReqMsg(SmartPtr<qmx::common::Message>&) override { return true; }
  bool processResponseMsg(SmartPtr<qmx::common::Message>&) override { return true; }
};

// Context, configuration, server, connection and 1,000 open items.
struct World {
  Server server;
  Client client;
  Handler handler;
  sl::Connection* connection = nullptr;
  qmx::config::ConfigDatabase* db = nullptr;
  qmx::logger::ApplicationLogger* logger = nullptr;
  SmartPtr<qmx::common::HandleTable> table;
  std::vector<SmartPtr<qmx::common::HandleSetInt>> handles;
  std::string dir;
  bool ok = false;

  void put(qmx::common::Message* m) {
    SmartPtr<qmx::common::Message> msg(m);
    connection->put(msg);
  }

  World() {
    char tmpl[] = "/tmp/pexed-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::string path = dir + "/bench.cfg";
    std::ofstream(path) << "Logger\\AppLogger\\fileLoggerEnabled = false\n"
                        << "Connections\\B1\\connectionType = \"PEXED\"\n"
                        << "Connections\\B1\\serverList = \"127.0.0.1\"\n"
                        << "Connections\\B1\\portNumber = " << server.port() << "\n"
                        << "Connections\\B1\\dispatchInterval = 1\n"
                        << "Connections\\B1\\pingInterval = 600\n"
                        << "Connections\\B1\\messageThrottleRate = 500\n"
                        << "Connections\\B1\\numOutputBuffers = 3000\n";
    qmx::common::Context::initialize();
    auto* staging = qmx::config::StagingConfigDatabase::create();
    staging->load(qmx::config::flatFile, path.c_str());
    db = qmx::config::ConfigDatabase::acquire("QMX");
    db->merge(*staging, "");
    staging->destroy();
    logger = qmx::logger::ApplicationLogger::acquire("QMX");
    table = qmx::common::HandleTable::acquire();
    sl::PEXED_Connection::registerWithConnectionFactory();
    connection = sl::Connection::acquire(QMX_String("B1"), nullptr, nullptr, nullptr,
                                         qmx::common::EventSourceFactory::Throughput);
    if (connection == nullptr) return;
    auto* reg = new sl::ConnectionCapabilitiesOpenReqMsg;
    reg->setConnectionPtr(connection);
    reg->setConnectionClientPtr(&client);
    put(reg);
    if (!waitFor([&] { return client.up.load(); }, 10000)) return;
    for (int i = 0; i < kItems; ++i) {
      std::string item = "ITEM" + std::to_string(i);
      SmartPtr<qmx::common::HandleSetInt> h = table->acquireHandle();
      h->setEventSourceHandler(&handler);
      sl::MarketDataItemSub sub;
      sub.setServiceName(QMX_String("IDN"));
      sub.setItemName(QMX_String(item.c_str()));
      h->setInterestSpec(sub);
      auto* m = new sl::MarketDataSubOpenReqMsg;
      m->setConnectionPtr(connection);
      m->setConnectionClientPtr(&client);
      m->setHandleInt(h);
      m->setServiceName(QMX_String("IDN"));
      m->setItemName(QMX_String(item.c_str()));
      put(m);
      handles.push_back(h);
    }
    ok = waitFor([&] { return client.images.load() == kItems; }, 30000);
    if (!ok) std::fprintf(stderr, "only %ld of %d images\n", client.images.load(), int(kItems));
  }

  ~World() {
    if (connection != nullptr) {
      auto* m = new sl::ConnectionCapabilitiesCloseReqMsg;
      m->setConnectionPtr(connection);
      m->setConnectionClientPtr(&client);
      put(m);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      handles.clear();
      connection->release();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    logger->release();
    db->release();
    qmx::common::Context::uninitialize();
  }
};

World* gWorld = nullptr;

void BM_AdapterUpdates(benchmark::State& state) {
  World& w = *gWorld;
  if (!w.ok) {
    state.SkipWithError("no connection to the server");
    return;
  }
  // Warm up: the pool and the driver's tables reach their working size.
  for (int i = 0; i < 3; ++i) {
    long target = w.client.updates.load() + kItems;
    w.server.burst();
    waitFor([&] { return w.client.updates.load() >= target; }, 10000);
  }
  g_allocations = 0;
  w.server.postNs_ = 0;
  w.client.counting = true;
  long total = 0;
  for (auto _ : state) {
    long target = w.client.updates.load(std::memory_order_acquire) + kItems;
    w.server.burst();
    while (w.client.updates.load(std::memory_order_acquire) < target) std::this_thread::yield();
    total += kItems;
  }
  w.client.counting = false;
  state.SetItemsProcessed(total);
  state.counters["server_ns_per_update"] =
      total > 0 ? static_cast<double>(w.server.postNs_.load()) / static_cast<double>(total) : 0;
  state.counters["allocs_per_update"] =
      total > 0 ? static_cast<double>(g_allocations.load()) / static_cast<double>(total) : 0;
}

// The raw socket: a connected pair on 127.0.0.1 and a writer thread.
struct Raw {
  int reader = -1, writer = -1;
  std::vector<uint8_t> burst;
  std::thread thread;
  std::mutex m;
  std::condition_variable cv;
  int pending = 0;
  bool stop = false;

  explicit Raw(size_t messageSize) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    listen(l, 1);
    writer = socket(AF_INET, SOCK_STREAM, 0);
    connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a);
    reader = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // kItems messages, each a 2-byte length and its bytes.
    for (int i = 0; i < kItems; ++i) {
      burst.push_back(static_cast<uint8_t>(messageSize >> 8));
      burst.push_back(static_cast<uint8_t>(messageSize));
      std::string r = record(i);
      for (size_t k = 2; k < messageSize; ++k)
        burst.push_back(static_cast<uint8_t>(r[k % r.size()]));
    }
    thread = std::thread([this] {
      for (;;) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return pending > 0 || stop; });
        if (stop) return;
        --pending;
        g.unlock();
        size_t off = 0;
        while (off < burst.size()) {
          ssize_t n = ::write(writer, burst.data() + off, burst.size() - off);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
    });
  }
  ~Raw() {
    {
      std::lock_guard<std::mutex> g(m);
      stop = true;
    }
    cv.notify_one();
    thread.join();
    close(reader);
    close(writer);
  }
  void go() {
    {
      std::lock_guard<std::mutex> g(m);
      ++pending;
    }
    cv.notify_one();
  }
};

void BM_RawSocket(benchmark::State& state) {
  Raw raw(gWorld->server.updateSize());
  std::vector<uint8_t> buf(65536);
  size_t have = 0;
  long total = 0;
  for (auto _ : state) {
    raw.go();
    int messages = 0;
    while (messages < kItems) {
      ssize_t n = ::read(raw.reader, buf.data() + have, buf.size() - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      size_t off = 0;
      while (have - off >= 2) {
        size_t len = (size_t(buf[off]) << 8) | buf[off + 1];
        if (have - off < len) break;
        benchmark::DoNotOptimize(buf[off + len - 1]);
        off += len;
        ++messages;
      }
      memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
    }
    total += messages;
  }
  state.SetItemsProcessed(total);
}

BENCHMARK(BM_AdapterUpdates)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_RawSocket)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gWorld = new World;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  qmx::bench::printRatio(reporter, "pexed updates vs raw socket",
                         "BM_AdapterUpdates/min_time:0.500/real_time",
                         "BM_RawSocket/min_time:0.500/real_time", qmx::bench::kRealTime,
                         qmx::bench::Ratio::BaselineOverSubject);
  auto allocs = reporter.figures("BM_AdapterUpdates/min_time:0.500/real_time", "allocs_per_update");
  if (!allocs.empty()) std::printf("pexed allocs_per_update: %g\n", allocs.back());
  delete gWorld;
  benchmark::Shutdown();
  return 0;
}
