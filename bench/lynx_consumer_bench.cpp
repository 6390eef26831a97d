// The wire consumer's read path and its request burst, over 127.0.0.1.
//
//   stream:    the interactive provider's sending side in process (a
//              "LYNX_PROV" connection answering logins, the directory and
//              item requests, then putSync of updates with 100-byte
//              payloads) streams updates round the 1,000 items a session's
//              VEL consumer subscribed to over a "LYNX" connection; the
//              figure is updates per second reaching the client's event
//              queue (all of an update's clients served), with one client
//              per item and with ten clients sharing each item's stream,
//              and the allocations per update on every thread but the
//              sender's once warm; the same again with the session in
//              latency mode, where the session's own thread runs the
//              connection;
//   raw:       the same update bytes framed as the channel frames them
//              (each behind a two-byte length, packed into frames behind
//              the transport's frame header), written to a plain TCP socket
//              and read back by a plain loop that splits the frames and the
//              messages in them (the baseline, same run);
//   resubscribe: the scripted wire server drops the channel; the time from
//              the channel being up again until 10,000 (or 100,000) item
//              requests reached it, with the count throttle and without.
//
// Placement: the raw link's reader and the consumer's client on the set's
// first CPU, both senders on its second; the consumer's own threads on the
// third and fourth where the set has them (scripts/bench gives this program
// four), else beside the client.
//
// Ratio lines: the stream's update rate over the raw rate (goal: at least
// 0.5 with one client), the same in CPU time of the whole process per
// update (raw over stream), and the throttled burst's time over the
// unthrottled.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "BenchPin.h"
#include "BenchRatios.h"
#include "BenchSockets.h"
#include "adapters/lynx/consumer/LYNX_Cons_Connection.h"
#include "adapters/lynx/provider/LYNX_Prov_ChannelSession.h"
#include "adapters/lynx/provider/LYNX_Prov_Connection.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "connections/VEL/Connections/LYNXTokens.h"
#include "connections/VEL/EventsAndMessages/VELClientSessionEvents.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/AttribInfo.h"
#include "data/message/ReqMsg.h"
#include "events/Event/EventQueue.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/Handle.h"
#include "foundation/Plat/ByteOrder.h"
#include "session/Session/Session.h"
#include "session/VEL/VELConsumer.h"
#include "support/peers/WireSink.h"
#include "wire/Data/xnl.h"
#include "wire/hipc/hipc.h"
#include "wire/messages/xnlMsg.h"

namespace {

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;
using qmx::support::SmartPtr;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 1000;
// Updates per repetition, round the items: enough that the last packed
// frame, which the provider's pack timer sends (its resolution is 10 ms)
// while the raw sender writes its last frame at once, weighs a few per cent
// of the span, not a tenth of it. The same deliveries with ten clients.
constexpr long kUpdates = 1000000;
long updatesFor(int clients) { return kUpdates / clients; }
constexpr int kPayload = 100;
// The item events the consumer's pool holds from the start. The sender's
// lead over the client is bounded by them (window below), so the pool never
// grows while the stream runs.
constexpr long kPoolEvents = 20000;
// Events the sender may be ahead of the client: the pool's events but the
// last frame's worth the adapter may have taken ahead. A lead of only a few
// updates per item leaves the stages idle: they hand over in batches (packed
// frames, the session's passes, the client's runs), and a lead that drains
// before the sender's sleep ends stops the pipeline; the raw loop has no
// such bound but the socket's.
constexpr long kWindowEvents = kPoolEvents - 4000;

using benchsock::freePort;

std::string itemName(int i) {
  char n[16];
  std::snprintf(n, sizeof n, "I%06d", i);
  return n;
}

// ---------------------------------------------------------------------------
// The provider's side: what the connection hands over is handled on the
// provider thread; the sender thread streams with putSync.

class ProviderApp : public qmx::common::EventSourceFactory {
 public:
  ProviderApp() : EventSourceFactory(qmx::common::ComponentName(QMX_String("bench")), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void shutdown(long) override {}
  bool waitForInitialized(long) override { return true; }
  void prepareToShutdown() override {}
  void dispatchResponseProcedure() override {}
  void dispatchRequestProcedure() override {}
  KVTEventNotifier* getNotifier() const override { return nullptr; }
  void putResponse(qmx::common::Message* msg) override {
    std::lock_guard<std::mutex> g(m_);
    queue_.emplace_back(msg);
    cv_.notify_one();
  }
  std::deque<SmartPtr<qmx::common::Message>> take(int ms) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return !queue_.empty(); });
    std::deque<SmartPtr<qmx::common::Message>> out;
    out.swap(queue_);
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<SmartPtr<qmx::common::Message>> queue_;
};

struct Stream {
  sl::LYNX_Prov_ChannelSession* session = nullptr;
  sl::LYNXRequestToken* token = nullptr;
};

class Provider {
 public:
  Provider(ProviderApp& app, sl::LYNX_Prov_ConnectionImpl* conn) : app_(app), conn_(conn) {
    thread_ = std::thread([this] {
      t_excluded = true;
      pthread_setname_np(pthread_self(), "provider_app");
      for (;;) {
        for (auto& m : app_.take(10)) handle(*m);
      }
    });
    thread_.detach();  // lives until the process ends
  }
  // Item streams opened so far by the `client`-th client to log in.
  int open(size_t client) {
    std::lock_guard<std::mutex> g(m_);
    return client < clients_.size() ? clients_[client].open : 0;
  }
  Stream stream(size_t client, int i) {
    std::lock_guard<std::mutex> g(m_);
    return client < clients_.size() ? clients_[client].streams[static_cast<size_t>(i)] : Stream{};
  }
  sl::LYNX_Prov_ConnectionImpl* connection() { return conn_; }

 private:
  void handle(qmx::common::Message& m) {
    if (m.getMsgType() == sl::VELActiveClientSessionEventImplMsgEnum) {
      auto& e = static_cast<sl::VELActiveClientSessionEventImplMsg&>(m);
      auto* closure = static_cast<sl::LynxClientSessionClosure*>(
          e.getClientSessionHandleInt()->getInternalClosure());
      if (closure == nullptr || closure->session == nullptr) return;
      closure->acceptanceState = 2;
      conn_->acceptClientSession(closure->session, true);
      return;
    }
    if (m.getMsgType() != sl::VELSolicitedItemEventImplMsgEnum) return;
    auto& e = static_cast<sl::VELSolicitedItemEventImplMsg&>(m);
    auto* token = static_cast<sl::LYNXRequestToken*>(e.getRequestTokenPtr());
    if (token == nullptr || token->_spHandleInt.isNull() || e.getEncodedMsg() == nullptr) return;
    auto* closure =
        static_cast<sl::LynxClientSessionClosure*>(token->_spHandleInt->getInternalClosure());
    if (closure == nullptr || closure->session == nullptr) return;
    const XnlMsg* req = e.getEncodedMsg()->getLynxMsg();
    if (req == nullptr || req->msgBase.mClass != LYNX_MC_REQUEST) return;
    XnlMsg r{};
    r.msgBase.mClass = LYNX_MC_REFRESH;
    r.msgBase.mType = req->msgBase.mType;
    r.msgBase.xnlMajorVer = 14;
    r.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE | LYNX_REFRESH_SOLICITED;
    r.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
    r.refreshMsg.state.dataState = LYNX_DATA_OK;
    std::vector<char> body;
    if (req->msgBase.mType == XNL_MT_LOGIN) {
      body = qmx::test::WireSink::loginAttributes(1, 1, 1);
      r.refreshMsg.refreshFlags |= LYNX_REFRESH_HAS_KEY;
      r.refreshMsg.refreshKey = req->requestMsg.requestKey;
      r.refreshMsg.refreshKey.flags |= LYNX_KEY_HAS_OPAQUE;
      r.refreshMsg.refreshKey.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
      r.refreshMsg.refreshKey.opaque = XnlBuffer{static_cast<uint32_t>(body.size()), body.data()};
    } else if (req->msgBase.mType == XNL_MT_SOURCE) {
      body = qmx::test::WireSink::directory({"BENCH"}, true);
      r.msgBase.dataFormat = LYNX_DF_FMT_MAP;
      r.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(body.size()), body.data()};
    } else {
      const XnlBuffer& n = req->requestMsg.requestKey.name;
      const int i = n.length == 7 ? atoi(std::string(n.data + 1, 6).c_str()) : -1;
      if (i >= 0 && i < kItems) {
        std::lock_guard<std::mutex> g(m_);
        Client* c = nullptr;
        for (Client& k : clients_)
          if (k.session == closure->session) c = &k;
        if (c == nullptr) {
          clients_.push_back(Client{closure->session, std::vector<Stream>(kItems), 0});
          c = &clients_.back();
        }
        if (c->streams[static_cast<size_t>(i)].token == nullptr) ++c->open;
        c->streams[static_cast<size_t>(i)] = Stream{closure->session, token};
      }
    }
    QMX_String error;
    conn_->putSync(&r, closure->session, token, error);
  }

  struct Client {
    sl::LYNX_Prov_ChannelSession* session;
    std::vector<Stream> streams;
    int open;
  };
  ProviderApp& app_;
  sl::LYNX_Prov_ConnectionImpl* conn_;
  std::mutex m_;
  std::deque<Client> clients_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The consumer's side: a session's VEL consumer, clients that count
// updates and refreshes, and a thread that dispatches their queue.

struct Counter : qmx::common::Client {
  Counter(std::atomic<long>* u, std::atomic<long>* r) : updates(u), refreshes(r) {}
  void processEvent(const qmx::common::Event& e) override {
    // Told apart by the event's type, not by a cast that compares class
    // names: the client's own cost per event stays near the raw loop's.
    if (e.getEventType() != sl::VELItemEventEnum) return;
    const auto& item = static_cast<const sl::VELItemEventImplMsg&>(e);
    if (item.getEncodedMsg() == nullptr || item.getEncodedMsg()->getLynxMsg() == nullptr) return;
    const uint8_t c = item.getEncodedMsg()->getLynxMsg()->msgBase.mClass;
    if (c == LYNX_MC_UPDATE) {
      updates->fetch_add(1, std::memory_order_relaxed);
    } else if (c == LYNX_MC_REFRESH) {
      refreshes->fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::atomic<long>* updates;
  std::atomic<long>* refreshes;
};

// Lives until the process ends, like the adapter threads under it.
class Consumer {
 public:
  explicit Consumer(const char* session) {
    session_ = sl::Session::acquire(QMX_String(session), nullptr);
    if (session_ == nullptr) return;
    consumer_ = session_->createVELConsumer(QMX_String("bench"), false);
    queue_ = qmx::common::EventQueue::create("bench");
    std::thread([this] {
      qmx::bench::pinThread(0);
      pthread_setname_np(pthread_self(), "client");
      for (;;) queue_->dispatch(10);
    }).detach();
    subscribe(XNL_MT_LOGIN, "bench", "");
  }
  bool valid() const { return consumer_ != nullptr; }
  void subscribe(unsigned char domain, const std::string& name, const std::string& service) {
    auto req = std::make_unique<qmx::message::ReqMsg>(true);
    req->setMsgModelType(domain);
    req->setInteractionType(3);
    qmx::message::AttribInfo info(true);
    info.setName(QMX_String(name.c_str()));
    if (!service.empty()) info.setServiceName(QMX_String(service.c_str()));
    req->setAttribInfo(info);
    sl::VELItemIntSpec spec(true);
    spec.setMsg(req.get());
    consumer_->registerClient(queue_, &spec, counter_, nullptr);
    requests_.push_back(std::move(req));
  }
  bool waitRefreshes(long n, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (refreshes.load() < n && Clock::now() < end) usleep(1000);
    return refreshes.load() >= n;
  }
  std::atomic<long> updates{0};
  std::atomic<long> refreshes{0};

 private:
  Counter counter_{&updates, &refreshes};
  sl::Session* session_ = nullptr;
  sl::VELConsumer* consumer_ = nullptr;
  qmx::common::EventQueue* queue_ = nullptr;
  std::vector<std::unique_ptr<qmx::message::ReqMsg>> requests_;
};

// ---------------------------------------------------------------------------
// The scripted wire server of the burst on a thread of its own, answering
// every item request with a refresh; the bench thread reads its counts.

class BurstServer {
 public:
  explicit BurstServer(int port) {
    qmx::test::WireSinkOptions o;
    o.port = port;
    o.services = {"BENCH"};
    o.answerItems = true;
    std::thread([this, o] {
      t_excluded = true;
      qmx::test::WireSink sink(o, nullptr);
      listening = sink.listening();
      for (;;) {
        if (drop.exchange(false)) sink.peer().closeChannel();
        const uint64_t before = sink.messages();
        sink.step();
        // Idle: it sleeps a little rather than take a CPU from the consumer.
        if (sink.messages() == before) usleep(100);
        requests.store(static_cast<long>(sink.itemRequests()), std::memory_order_release);
        const bool c = sink.connected();
        if (c && !up.load()) upAt.store(Clock::now().time_since_epoch().count());
        up.store(c);
      }
    }).detach();
  }
  std::atomic<bool> listening{false};
  std::atomic<bool> drop{false};
  std::atomic<bool> up{false};
  std::atomic<int64_t> upAt{0};
  std::atomic<long> requests{0};
};

// ---------------------------------------------------------------------------
// The raw baseline: the channel's framing over plain TCP. Messages are
// packed as the provider packs them, each behind a two-byte length, into
// frames of at most kPackSize bytes that start with the transport's frame
// header (two-byte frame length, header included, and a kind byte of
// packed data).

constexpr size_t kFrameHeader = 3;
constexpr uint8_t kPackedData = HIPC_OP_DATA | HIPC_OP_PACKED;
constexpr size_t kPackSize = 6144;

class RawLink {
 public:
  RawLink() {
    sockaddr_in a;
    int l = benchsock::listenLoopback(&a);
    std::thread([this, l] {
      qmx::bench::pinThread(0);
      t_excluded = true;
      int s = accept(l, nullptr, nullptr);
      benchsock::readFrames(s, 1 << 20, [this](const uint8_t* buf, size_t have) {
        size_t off = 0;
        long got = 0;
        // Whole frames only, as the channel's reader takes them: the frame
        // header (its length, header included, and its kind), then the
        // packed messages inside it, each behind its length.
        while (off + kFrameHeader <= have) {
          const size_t frame = qmx::support::loadBe16(buf + off);
          if (frame < kFrameHeader || off + frame > have) break;
          if ((buf[off + 2] & kPackedData) == kPackedData) {
            size_t at = off + kFrameHeader;
            const size_t end = off + frame;
            while (at + 2 <= end) {
              const size_t m = qmx::support::loadBe16(buf + at);
              if (at + 2 + m > end) break;
              at += 2 + m;
              ++got;
            }
          }
          off += frame;
        }
        messages.fetch_add(got, std::memory_order_release);
        return off;
      });
    }).detach();
    fd_ = benchsock::connectNoDelay(a);
  }
  bool write(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  std::atomic<long> messages{0};

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// The world, made once and left to the process's end.

struct World {
  World() {
    qmx::common::Context::initialize();
    providerPort = freePort();
    sinkPorts[0] = freePort();
    sinkPorts[1] = freePort();
    std::string text =
        "Logger\\AppLogger\\fileLoggerEnabled = false\n"
        "Connections\\LYNXPROV\\connectionType = \"LYNX_PROV\"\n"
        "Connections\\LYNXPROV\\interfaceName = \"127.0.0.1\"\n"
        "Connections\\LYNXPROV\\lynxPort = \"" +
        std::to_string(providerPort) +
        "\"\n"
        "Connections\\LYNXPROV\\outBoundMessagePacking = true\n"
        "Adapters\\LYNX_Prov_Adapter\\mainLoopTimerInterval = 50\n"
        "Adapters\\LYNX_Cons_Adapter\\mainLoopTimerInterval = 50\n"
        "Control\\MessagePools\\VELItemEventPool\\initialSize = " +
        std::to_string(kPoolEvents) +
        "\n"
        "Control\\MessagePools\\VELItemEventPool\\increment = 10000\n"
        // One adapter per session: the latency session's connection runs
        // on its session's thread beside the throughput session's adapter.
        "Adapters\\LYNX_Cons_Adapter\\singleton = false\n"
        "Sessions\\S\\connectionList = \"LC\"\n"
        "Connections\\LC\\connectionType = \"LYNX\"\n"
        "Connections\\LC\\hostName = \"127.0.0.1\"\n"
        "Connections\\LC\\lynxPort = \"" +
        std::to_string(providerPort) +
        "\"\n"
        "Sessions\\SL\\connectionList = \"LL\"\n"
        "Sessions\\SL\\VELPerfMode = \"Latency\"\n"
        "Connections\\LL\\connectionType = \"LYNX\"\n"
        "Connections\\LL\\hostName = \"127.0.0.1\"\n"
        "Connections\\LL\\lynxPort = \"" +
        std::to_string(providerPort) + "\"\n";
    // The burst's sessions: the count throttle (its defaults), and none.
    const char* names[2] = {"N", "T"};
    for (int t = 0; t < 2; ++t) {
      const std::string c = std::string("Connections\\L") + names[t];
      text += std::string("Sessions\\") + names[t] + "\\connectionList = \"L" + names[t] + "\"\n" +
              c + "\\connectionType = \"LYNX\"\n" + c + "\\hostName = \"127.0.0.1\"\n" + c +
              "\\lynxPort = \"" + std::to_string(sinkPorts[t]) + "\"\n" + c +
              "\\connectRetryInterval = 1000\n" + c +
              "\\throttleEnabled = " + (t == 1 ? "true" : "false") + "\n";
    }
    char path[] = "/tmp/lynxconsbenchXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::abort();
    close(fd);
    qmx::config::StagingConfigDatabase* staging = qmx::config::StagingConfigDatabase::create();
    staging->load(qmx::config::flatFile, QMX_String(path));
    db = qmx::config::ConfigDatabase::acquire(QMX_String("QMX"));
    db->merge(*staging, QMX_String(""));
    staging->destroy();
    unlink(path);
    sl::LYNX_Cons_Connection::registerWithConnectionFactory();
  }

  // The provider and the streaming consumer of `mode` (0 throughput, 1
  // latency) with `clients` per item.
  bool stream(int mode, int clients) {
    if (!ok) return false;
    if (provider == nullptr) {
      auto table = qmx::common::HandleTable::acquire();
      listener = table->acquireHandle();
      auto* conn = static_cast<sl::LYNX_Prov_ConnectionImpl*>(
          sl::LYNX_Prov_Connection::acquire(QMX_String("LYNXPROV"), listener.get(), &app,
                                            qmx::common::EventSourceFactory::Throughput));
      if (conn == nullptr) return ok = false;
      provider = std::make_unique<Provider>(app, conn);
    }
    Feed& f = feeds[mode];
    if (f.consumer == nullptr) {
      // The provider counts its clients in the order they ask for items.
      f.index = feedsMade++;
      f.consumer = std::make_unique<Consumer>(mode == 1 ? "SL" : "S");
      if (!f.consumer->valid() || !f.consumer->waitRefreshes(1, 20000)) return ok = false;
    }
    while (f.clientsPerItem < clients) {
      for (int i = 0; i < kItems; ++i) f.consumer->subscribe(6, itemName(i), "BENCH");
      ++f.clientsPerItem;
      if (!f.consumer->waitRefreshes(1 + long(kItems) * f.clientsPerItem, 60000)) return ok = false;
    }
    return ok = provider->open(f.index) == kItems;
  }

  // The burst's server and consumer with `items` subscribed (throttled or
  // not), every first request answered.
  bool burst(int throttle, int items) {
    BurstServer*& server = servers[throttle];
    Consumer*& c = burstConsumers[throttle];
    if (server == nullptr) {
      server = new BurstServer(sinkPorts[throttle]);
      c = new Consumer(throttle == 1 ? "T" : "N");
      if (!c->valid() || !c->waitRefreshes(1, 20000)) return false;
    }
    for (int i = burstItems[throttle]; i < items; ++i) c->subscribe(6, itemName(i), "BENCH");
    burstItems[throttle] = std::max(burstItems[throttle], items);
    return c->waitRefreshes(1 + items, 120000);
  }

  qmx::config::ConfigDatabase* db = nullptr;
  int providerPort = 0;
  int sinkPorts[2] = {0, 0};
  ProviderApp app;
  SmartPtr<qmx::common::HandleSetInt> listener;
  std::unique_ptr<Provider> provider;
  // The streaming consumers: a throughput session's and a latency session's.
  struct Feed {
    std::unique_ptr<Consumer> consumer;
    int clientsPerItem = 0;
    size_t index = 0;  // the provider's count of it
  };
  Feed feeds[2];
  size_t feedsMade = 0;
  BurstServer* servers[2] = {nullptr, nullptr};
  Consumer* burstConsumers[2] = {nullptr, nullptr};
  int burstItems[2] = {0, 0};
  bool ok = true;
};

World& world() {
  static World* w = new World;
  return *w;
}

// The update every item streams: 100 opaque payload bytes.
XnlMsg updateMsg(std::vector<char>& payload) {
  payload.assign(kPayload, 'u');
  XnlMsg u{};
  u.msgBase.mClass = LYNX_MC_UPDATE;
  u.msgBase.mType = 6;
  u.msgBase.xnlMajorVer = 14;
  u.msgBase.dataFormat = LYNX_DF_FMT_OPAQUE;
  u.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(payload.size()), payload.data()};
  return u;
}

// CPU seconds of the whole process so far (every thread).
double processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU seconds of the calling thread so far.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Time (ns) each of the process's threads spent on a processor and runnable
// but waiting for one, summed by the name the thread shows (the library
// names its own; the bench names the client's dispatch thread "client" and
// the provider's handler "provider_app"; the calling thread is "sender").
struct ThreadTimes {
  double ns = 0;
  double waitNs = 0;
  double switches = 0;  // times the thread left its processor
};
std::map<std::string, ThreadTimes> threadTimesByName() {
  std::map<std::string, ThreadTimes> out;
  const std::string self = std::to_string(static_cast<long>(gettid()));
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    double ns = 0, waitNs = 0, slices = 0;
    std::ifstream(base + "/comm") >> name;
    std::ifstream(base + "/schedstat") >> ns >> waitNs >> slices;
    ThreadTimes& t = out[self == e->d_name ? std::string("sender") : name];
    t.ns += ns;
    t.waitNs += waitNs;
    t.switches += slices;
  }
  closedir(d);
  return out;
}

// Streams `n` updates round the items; the seconds until every client has
// them, or a negative figure when they did not arrive. `cpu` gets the
// process's CPU seconds over the same span, `receiving` those of every
// thread but the sender's (the calling thread).
double streamUpdates(World& w, int mode, long n, uint64_t* allocs, double* cpu = nullptr,
                     double* receiving = nullptr,
                     std::map<std::string, ThreadTimes>* busy = nullptr) {
  const std::map<std::string, ThreadTimes> threads0 =
      busy != nullptr ? threadTimesByName() : std::map<std::string, ThreadTimes>();
  const double cpu0 = processCpu();
  const double sender0 = threadCpu();
  std::vector<char> payload;
  XnlMsg u = updateMsg(payload);
  World::Feed& f = w.feeds[mode];
  Consumer* consumer = f.consumer.get();
  std::vector<Stream> streams;
  for (int i = 0; i < kItems; ++i) streams.push_back(w.provider->stream(f.index, i));
  sl::LYNX_Prov_ConnectionImpl* conn = w.provider->connection();
  const long per = f.clientsPerItem;
  const long target = consumer->updates.load() + n * per;
  const long first = consumer->updates.load();
  const uint64_t before = g_allocations.load();
  g_countAllThreads = allocs != nullptr;
  const auto start = Clock::now();
  QMX_String error;
  for (long k = 0; k < n; ++k) {
    // Ahead of the client by the window: it waits (sleeping, so the
    // consumer's threads have the CPUs). The client's count is read once
    // every 64 updates: read per update, its cache line would cross to the
    // sender and back on every event the client counts, a cost the raw
    // loop (which counts once per read) does not pay.
    if (k % 64 == 0) {
      while ((k - (consumer->updates.load(std::memory_order_relaxed) - first) / per) * per >
             kWindowEvents)
        usleep(50);
    }
    const Stream& s = streams[static_cast<size_t>(k % kItems)];
    int tries = 0;
    while (!conn->putSync(&u, s.session, s.token, error)) {
      if (++tries > 100000) {
        std::fprintf(stderr, "putSync keeps failing after %ld updates: %s\n", k, error.c_str());
        return -1;
      }
      usleep(50);
    }
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (consumer->updates.load() < target) {
    usleep(50);
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "%ld of %ld updates arrived\n", consumer->updates.load() - first,
                   target - first);
      return -1;
    }
    std::this_thread::yield();
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  g_countAllThreads = false;
  if (allocs != nullptr) *allocs = g_allocations.load() - before;
  const double total = processCpu() - cpu0;
  if (cpu != nullptr) *cpu = total;
  if (receiving != nullptr) *receiving = total - (threadCpu() - sender0);
  if (busy != nullptr) {
    // Each thread's share of the span's wall time on a processor and
    // waiting for one: a thread near 1 in the sum bounds the rate.
    for (const auto& t : threadTimesByName()) {
      const auto before = threads0.find(t.first);
      const bool seen = before != threads0.end();
      ThreadTimes& b = (*busy)[t.first];
      b.ns = (t.second.ns - (seen ? before->second.ns : 0)) / (s * 1e9);
      b.waitNs = (t.second.waitNs - (seen ? before->second.waitNs : 0)) / (s * 1e9);
      b.switches = (t.second.switches - (seen ? before->second.switches : 0)) / double(n);
    }
  }
  return s;
}

// Places the consumer's threads as the raw link's are placed: the client's
// dispatch thread on the raw reader's CPU (0), the sender on the raw
// sender's (1). The library's own threads (the adapter's reader and the
// session's router, or in latency mode the session's thread that does
// both) each get a CPU of their own where the set has four; on a smaller
// set they join the client on the receiving CPU, where the event hand-overs
// stay in one cache (left to the scheduler they follow their waker onto
// the sender's CPU and queue behind it while the client's CPU idles).
void placeConsumerThreads(int mode) {
  const bool wide = qmx::bench::allowedCpus().size() >= 4;
  if (mode == 1) {
    qmx::bench::pinThreadsNamed("Default::SL", wide ? 2 : 0);
  } else {
    qmx::bench::pinThreadsNamed("LYNX_Cons_Adapter", wide ? 2 : 0);
    qmx::bench::pinThreadsNamed("Default::S", wide ? 3 : 0);
  }
}

void runStream(benchmark::State& state, int mode) {
  World& w = world();
  const int clients = static_cast<int>(state.range(0));
  qmx::bench::pinThread(1);
  t_excluded = true;  // the sender's own allocations are the provider's
  if (!w.stream(mode, clients)) {
    state.SkipWithError("the stream did not come up");
    return;
  }
  placeConsumerThreads(mode);
  const long n = updatesFor(clients);
  if (streamUpdates(w, mode, n / 2, nullptr) < 0) {
    state.SkipWithError("the warm-up updates were lost");
    return;
  }
  for (auto _ : state) {
    uint64_t allocs = 0;
    double cpu = 0;
    double receiving = 0;
    std::map<std::string, ThreadTimes> busy;
    const double s = streamUpdates(w, mode, n, &allocs, &cpu, &receiving, &busy);
    if (s < 0) {
      state.SkipWithError("updates were lost");
      return;
    }
    state.SetIterationTime(s);
    state.counters["updates_per_s"] = double(n) / s;
    state.counters["deliveries_per_s"] = double(n) * clients / s;
    state.counters["allocs_per_update"] = double(allocs) / double(n);
    state.counters["cpu_ns_per_update"] = cpu * 1e9 / double(n);
    state.counters["recv_cpu_ns_per_update"] = receiving * 1e9 / double(n);
    for (const auto& b : busy) {
      if (b.second.ns < 0.01) continue;
      state.counters["busy_" + b.first] = b.second.ns;
      state.counters["runq_" + b.first] = b.second.waitNs;
      state.counters["switches_" + b.first] = b.second.switches;
    }
  }
}
// The raw baseline runs first, in a process that has no library threads
// yet. Run after the streams, it shared the CPUs with everything their
// worlds leave running (ten consumers' threads, both sessions' timers) and
// its sender took about twice its CPU per update.
void BM_Raw(benchmark::State& state);
BENCHMARK(BM_Raw)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The session in throughput mode (its default): the adapter's thread reads
// and fans out, the session's thread routes to the client's queue.
void BM_Stream(benchmark::State& state) { runStream(state, 0); }
BENCHMARK(BM_Stream)->Arg(1)->Arg(10)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// The session in latency mode: its own thread reads, fans out and routes,
// one hand-over fewer.
void BM_StreamLatency(benchmark::State& state) { runStream(state, 1); }
BENCHMARK(BM_StreamLatency)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Raw(benchmark::State& state) {
  static RawLink* raw = new RawLink;
  qmx::bench::pinThread(1);
  // The same bytes: each item's update as the provider encodes it.
  std::vector<char> payload;
  XnlMsg u = updateMsg(payload);
  std::vector<std::vector<char>> encoded;
  for (int i = 0; i < kItems; ++i) {
    u.msgBase.streamId = i + 3;
    std::vector<char> b(512);
    XnlBuffer out{static_cast<uint32_t>(b.size()), b.data()};
    XnlEncIterator it{};
    it.majorVersion = 14;
    lynxEncodeMsg(&out, &it, &u);
    b.resize(static_cast<size_t>(it.curPos - b.data()));
    encoded.push_back(std::move(b));
  }
  std::vector<char> batch;
  // Sends the frame gathered in `batch` behind its header.
  auto sendFrame = [&] {
    qmx::support::storeBe16(batch.data(), static_cast<uint16_t>(batch.size()));
    batch[2] = static_cast<char>(kPackedData);
    raw->write(batch.data(), batch.size());
    batch.assign(kFrameHeader, 0);
  };
  batch.assign(kFrameHeader, 0);
  for (auto _ : state) {
    const long target = raw->messages.load() + kUpdates;
    const double cpu0 = processCpu();
    const double sender0 = threadCpu();
    const auto start = Clock::now();
    for (long k = 0; k < kUpdates; ++k) {
      const std::vector<char>& m = encoded[static_cast<size_t>(k % kItems)];
      if (batch.size() + 2 + m.size() > kPackSize) sendFrame();
      char len[2];
      qmx::support::storeBe16(len, static_cast<uint16_t>(m.size()));
      batch.insert(batch.end(), len, len + 2);
      batch.insert(batch.end(), m.begin(), m.end());
    }
    sendFrame();
    while (raw->messages.load(std::memory_order_acquire) < target) usleep(50);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    state.counters["updates_per_s"] = kUpdates / s;
    const double total = processCpu() - cpu0;
    state.counters["cpu_ns_per_update"] = total * 1e9 / kUpdates;
    state.counters["recv_cpu_ns_per_update"] = (total - (threadCpu() - sender0)) * 1e9 / kUpdates;
  }
}
void BM_Resubscribe(benchmark::State& state) {
  World& w = world();
  const int items = static_cast<int>(state.range(0));
  const int throttle = static_cast<int>(state.range(1));
  if (!w.burst(throttle, items)) {
    state.SkipWithError("the subscriptions did not come up");
    return;
  }
  BurstServer& server = *w.servers[throttle];
  for (auto _ : state) {
    const long base = server.requests.load();
    server.drop = true;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (server.up.load() && Clock::now() < deadline) usleep(100);
    while (!server.up.load() && Clock::now() < deadline) usleep(100);
    while (server.requests.load() < base + items && Clock::now() < deadline) usleep(200);
    if (Clock::now() >= deadline) {
      state.SkipWithError("the requests did not arrive again");
      return;
    }
    const double s = std::chrono::duration<double>(Clock::now().time_since_epoch() -
                                                   Clock::duration(server.upAt.load()))
                         .count();
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_Resubscribe)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using qmx::bench::Figure;
  using qmx::bench::Ratio;
  for (const char* clients : {"1", "10"}) {
    qmx::bench::printRatio(
        reporter, std::string("lynx_consumer_stream_") + clients + "_client/raw",
        Figure{std::string("BM_Stream/") + clients + "/iterations:1/manual_time", "updates_per_s"},
        Figure{"BM_Raw/iterations:1/manual_time", "updates_per_s"});
  }
  for (const char* clients : {"1", "10"}) {
    qmx::bench::printRatio(
        reporter, std::string("lynx_consumer_stream_latency_") + clients + "_client/raw",
        Figure{std::string("BM_StreamLatency/") + clients + "/iterations:1/manual_time",
               "updates_per_s"},
        Figure{"BM_Raw/iterations:1/manual_time", "updates_per_s"});
  }
  // The same in CPU time of the whole process (every thread, the sending
  // side included), which the neighbours on a shared machine move less.
  for (const char* clients : {"1", "10"}) {
    qmx::bench::printRatio(
        reporter, std::string("lynx_consumer_stream_") + clients + "_client/raw cpu per update",
        Figure{std::string("BM_Stream/") + clients + "/iterations:1/manual_time",
               "cpu_ns_per_update"},
        Figure{"BM_Raw/iterations:1/manual_time", "cpu_ns_per_update"}, Ratio::BaselineOverSubject);
  }
  // The receiving side alone (every thread but the sender's): the
  // consumer's adapter, session and client threads against the plain
  // loop's reader.
  for (const char* bench : {"BM_Stream/1", "BM_StreamLatency/1"}) {
    qmx::bench::printRatio(
        reporter,
        std::string(bench[9] == 'L' ? "lynx_consumer_stream_latency_1_client"
                                    : "lynx_consumer_stream_1_client") +
            "/raw receiving cpu per update",
        Figure{std::string(bench) + "/iterations:1/manual_time", "recv_cpu_ns_per_update"},
        Figure{"BM_Raw/iterations:1/manual_time", "recv_cpu_ns_per_update"},
        Ratio::BaselineOverSubject);
  }
  for (const char* items : {"10000", "100000"}) {
    qmx::bench::printRatio(
        reporter, std::string("lynx_resubscribe_") + items + "_throttled/unthrottled",
        Figure{std::string("BM_Resubscribe/") + items + "/1/iterations:1/manual_time",
               qmx::bench::kRealTime},
        Figure{std::string("BM_Resubscribe/") + items + "/0/iterations:1/manual_time",
               qmx::bench::kRealTime});
  }
  std::fflush(stdout);
  _exit(0);  // the world is left to the process's end
}
