// The interactive provider's answer path: the benchmark's thread, as the
// application, submits 100-byte updates on 1,000 open streams of one
// accepted client through putSync, and the client reads them on 127.0.0.1,
// against the same encoded bytes written to a plain TCP socket (one write
// per message, as the unpacked channel does) and read by a plain loop
// parsing the same frame headers, in the same run. Goal: at least 0.5 of the
// raw rate, zero allocations per update once warm, with and without
// "outBoundMessagePacking". Also reported: write system calls per message
// (from /proc/self/io), memory per connected client, the time of 1,000
// connects and disconnects, and the heap a provider keeps per closed stream:
// the client opens and closes 20,000 streams with a delete delay of 100 ms;
// ten delays later what is left of them is measured (after a first round
// that warms the pools up), beside what they hold while their tokens are
// still kept.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllocCounter.h"
#include "BenchRatios.h"
#include "BenchSockets.h"
#include "adapters/lynx/provider/LYNX_Prov_Adapter.h"
#include "adapters/lynx/provider/LYNX_Prov_ChannelSession.h"
#include "adapters/lynx/provider/LYNX_Prov_Connection.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "connections/VEL/Connections/LYNXTokens.h"
#include "connections/VEL/EventsAndMessages/VELClientSessionEvents.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "connections/VEL/VELTypes.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/Handle.h"
#include "wire/channel/lynxChannel.h"
#include "wire/messages/xnlMsg.h"

namespace {

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;
using qmx::support::SmartPtr;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 1000;
constexpr int kPayload = 100;
constexpr int kChurnStreams = 20000;

using benchsock::freePort;

long writeSyscalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long v = 0;
  while (io >> key >> v)
    if (key == "syscw:") return v;
  return 0;
}

long residentKb() {
  std::ifstream st("/proc/self/statm");
  long size = 0, resident = 0;
  st >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class BenchFactory : public qmx::common::EventSourceFactory {
 public:
  BenchFactory() : EventSourceFactory(qmx::common::ComponentName(QMX_String("Bench")), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void shutdown(long) override {}
  bool waitForInitialized(long) override { return true; }
  void prepareToShutdown() override {}
  void dispatchResponseProcedure() override {}
  void dispatchRequestProcedure() override {}
  KVTEventNotifier* getNotifier() const override { return nullptr; }
  void putResponse(qmx::common::Message* m) override {
    std::lock_guard<std::mutex> g(m_);
    q_.emplace_back(m);
  }
  std::deque<SmartPtr<qmx::common::Message>> take() {
    std::lock_guard<std::mutex> g(m_);
    std::deque<SmartPtr<qmx::common::Message>> out;
    out.swap(q_);
    return out;
  }

 private:
  std::mutex m_;
  std::deque<SmartPtr<qmx::common::Message>> q_;
};

XnlMsg request(uint8_t domain, int32_t stream) {
  static char name[] = "ITEM";
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_REQUEST;
  m.msgBase.mType = domain;
  m.msgBase.streamId = stream;
  m.msgBase.xnlMajorVer = 14;
  m.requestMsg.requestFlags = LYNX_REQUEST_STREAMING;
  m.requestMsg.requestKey.flags = LYNX_KEY_HAS_NAME;
  m.requestMsg.requestKey.name = XnlBuffer{4, name};
  return m;
}

bool sendMsg(LynxChannel* ch, XnlMsg m) {
  LynxError e{};
  XnlBuffer* b = lynxGetBuffer(ch, 512, 0, &e);
  for (int tries = 0; b == nullptr && tries < 1000; ++tries) {
    lynxFlush(ch, &e);
    b = lynxGetBuffer(ch, 512, 0, &e);
  }
  if (b == nullptr) return false;
  XnlEncIterator it{};
  it.majorVersion = 14;
  if (lynxEncodeMsg(b, &it, &m) < 0) return false;
  b->length = static_cast<uint32_t>(it.curPos - b->data);
  uint32_t w, u;
  int r = lynxWrite(ch, b, 0, 0, &w, &u, 1, &e);
  while (r > 0) r = lynxFlush(ch, &e);
  return r >= 0;
}

// One "LYNX_PROV" connection with one accepted, logged-in client holding
// kStreams open item streams; the client's reader thread counts updates.
struct Provider {
  // `manyBuffers`: room for a whole round of updates queued at once.
  // `churnRounds`: rounds of kChurnStreams streams the client opens and
  // closes once its own streams are open, each when `go` reaches it.
  explicit Provider(bool packing, bool manyBuffers = true, int churnRounds = 0)
      : churnRounds(churnRounds) {
    port = freePort();
    name = packing ? "BP1" : "BP0";
    std::string text =
        "Connections\\" + name + "\\connectionType = \"LYNX_PROV\"\n" + "Connections\\" + name +
        "\\interfaceName = \"127.0.0.1\"\n" + "Connections\\" + name + "\\lynxPort = \"" +
        std::to_string(port) + "\"\n" + "Connections\\" + name +
        "\\outBoundMessagePacking = " + (packing ? "true" : "false") + "\n" +
        (manyBuffers ? "Connections\\" + name + "\\guaranteedOutputBuffers = 2000\n" +
                           "Connections\\" + name + "\\maxOutputBuffers = 4000\n"
                     : std::string()) +
        (churnRounds != 0 ? "Connections\\" + name + "\\requestTokenDeleteDelayTime = 100\n"
                          : std::string()) +
        "Adapters\\LYNX_Prov_Adapter\\mainLoopTimerInterval = 50\n"
        "Logger\\AppLogger\\fileLoggerEnabled = false\n";
    char path[] = "/tmp/provbenchXXXXXX";
    int fd = mkstemp(path);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ok = false;
    close(fd);
    auto* staging = qmx::config::StagingConfigDatabase::create();
    staging->load(qmx::config::flatFile, QMX_String(path));
    db = qmx::config::ConfigDatabase::acquire(QMX_String("QMX"));
    db->merge(*staging, QMX_String(""));
    staging->destroy();
    unlink(path);
    listener = table->acquireHandle();
    conn = static_cast<sl::LYNX_Prov_ConnectionImpl*>(
        sl::LYNX_Prov_Connection::acquire(QMX_String(name.c_str()), listener.get(), &app,
                                          qmx::common::EventSourceFactory::Throughput));
    if (conn == nullptr) {
      ok = false;
      return;
    }
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!conn->isUp() && Clock::now() < end) usleep(1000);
    client = std::thread([this] { clientBody(); });
    // The application: accept, log in, collect the item tokens.
    while (ok && static_cast<int>(tokens.size()) < kStreams &&
           Clock::now() < end + std::chrono::seconds(20)) {
      for (auto& m : app.take()) handle(*m);
      usleep(200);
    }
    if (static_cast<int>(tokens.size()) < kStreams) {
      fprintf(stderr, "provider set-up: up %d, session %p, %zu of %d streams\n", conn->isUp(),
              static_cast<void*>(session), tokens.size(), kStreams);
      ok = false;
    }
  }
  ~Provider() {
    stop = true;
    if (conn != nullptr) {
      conn->closeServerPort();
      if (session != nullptr) {
        session->closure()->acceptanceState = 3;
        conn->acceptClientSession(session, false);
      }
    }
    if (client.joinable()) client.join();
    app.take();
    if (conn != nullptr) conn->release();
    for (int i = 0; i < 200 && sl::LYNX_Prov_Connection::connectionCount() != 0; ++i) {
      app.take();
      usleep(10000);
    }
    if (db != nullptr) db->release();
  }

  void handle(qmx::common::Message& m) {
    QMX_String error;
    if (m.getMsgType() == sl::VELActiveClientSessionEventImplMsgEnum) {
      auto& e = static_cast<sl::VELActiveClientSessionEventImplMsg&>(m);
      auto* c = static_cast<sl::LynxClientSessionClosure*>(
          e.getClientSessionHandleInt()->getInternalClosure());
      session = c->session;
      c->acceptanceState = 2;
      conn->acceptClientSession(session, true);
    } else if (m.getMsgType() == sl::VELSolicitedItemEventImplMsgEnum) {
      auto& e = static_cast<sl::VELSolicitedItemEventImplMsg&>(m);
      auto* token = static_cast<sl::LYNXRequestToken*>(e.getRequestTokenPtr());
      const XnlMsg* w = e.getEncodedMsg()->getLynxMsg();
      if (w->msgBase.mType == XNL_MT_LOGIN) {
        XnlMsg r{};
        r.msgBase.mClass = LYNX_MC_REFRESH;
        r.msgBase.mType = XNL_MT_LOGIN;
        r.msgBase.xnlMajorVer = 14;
        r.refreshMsg.refreshFlags = LYNX_REFRESH_COMPLETE;
        r.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
        conn->putSync(&r, session, token, error);
      } else if (static_cast<int>(tokens.size()) < kStreams) {
        tokens.push_back(token);
      } else {
        ++churned;
      }
    }
  }

  void clientBody() {
    LynxError e{};
    std::string svc = std::to_string(port);
    LynxConnectOptions c;
    lynxClearConnectOpts(&c);
    c.hostName = "127.0.0.1";
    c.serviceName = svc.c_str();
    c.channelBlocking = 1;
    c.tcpNoDelay = 1;
    LynxChannel* ch = lynxConnect(&c, &e);
    if (ch == nullptr) {
      ok = false;
      return;
    }
    int r = 2;
    while (r == 2) r = lynxInitChannel(ch, nullptr, &e);
    if (r != 0 || !sendMsg(ch, request(XNL_MT_LOGIN, 1))) {
      ok = false;
      return;
    }
    // Item requests before the login is granted would be dropped.
    for (;;) {
      int32_t ret = 0;
      if (lynxRead(ch, &ret, &e) != nullptr) break;
      if (ret == LYNX_CHAN_FAILURE || stop.load()) return;
    }
    for (int i = 0; i < kStreams; ++i) sendMsg(ch, request(XNL_MT_MARKET_PRICE, 10 + i));
    int32_t stream = 10 + kStreams;
    for (int r = 0; r < churnRounds; ++r) {
      while (go.load() <= r && !stop.load()) usleep(1000);
      for (int i = 0; i < kChurnStreams && !stop.load(); ++i, ++stream) {
        XnlMsg close{};
        close.msgBase.mClass = LYNX_MC_CLOSE;
        close.msgBase.mType = XNL_MT_MARKET_PRICE;
        close.msgBase.streamId = stream;
        close.msgBase.xnlMajorVer = 14;
        sendMsg(ch, request(XNL_MT_MARKET_PRICE, stream));
        sendMsg(ch, close);
      }
    }
    while (!stop.load()) {
      int32_t ret = 0;
      XnlBuffer* m = lynxRead(ch, &ret, &e);
      if (m != nullptr && m->length > kPayload) received.fetch_add(1, std::memory_order_release);
      if (ret == LYNX_CHAN_FAILURE) break;
    }
    lynxCloseChannel(ch, &e);
  }

  void waitFor(long n) {
    auto end = Clock::now() + std::chrono::seconds(20);
    while (ok && received.load(std::memory_order_acquire) < n && Clock::now() < end)
      std::this_thread::yield();
  }

  int port = 0;
  std::string name;
  bool ok = true;
  qmx::config::ConfigDatabase* db = nullptr;
  BenchFactory app;
  SmartPtr<qmx::common::HandleTable> table = qmx::common::HandleTable::acquire();
  SmartPtr<qmx::common::HandleSetInt> listener;
  sl::LYNX_Prov_ConnectionImpl* conn = nullptr;
  sl::LYNX_Prov_ChannelSession* session = nullptr;
  std::vector<sl::LYNXRequestToken*> tokens;
  const int churnRounds;
  std::atomic<int> go{0};
  long churned = 0;  // events of churned streams the application saw
  std::thread client;
  std::atomic<bool> stop{false};
  std::atomic<long> received{0};
};

XnlMsg updateMsg(std::vector<char>& payload) {
  payload.assign(kPayload, 'u');
  XnlMsg u{};
  u.msgBase.mClass = LYNX_MC_UPDATE;
  u.msgBase.mType = XNL_MT_MARKET_PRICE;
  u.msgBase.xnlMajorVer = 14;
  u.msgBase.dataFormat = LYNX_DF_FMT_OPAQUE;
  u.msgBase.dataBody = XnlBuffer{kPayload, payload.data()};
  return u;
}

void BM_PutSync(benchmark::State& state) {
  const bool packing = state.range(0) != 0;
  qmx::common::Context::initialize();
  {
    Provider p(packing);
    if (!p.ok) {
      state.SkipWithError("provider set-up failed");
      return;
    }
    std::vector<char> payload;
    XnlMsg u = updateMsg(payload);
    QMX_String error;
    long sent = 0;
    auto round = [&] {
      for (sl::LYNXRequestToken* t : p.tokens) {
        if (p.conn->putSync(&u, p.session, t, error)) ++sent;
      }
    };
    round();  // warm
    p.waitFor(sent);
    g_allocations = 0;
    long before = sent;
    long sysBefore = writeSyscalls();
    for (auto _ : state) {
      t_counting = true;
      round();
      t_counting = false;
      p.waitFor(sent - kStreams / 2);
    }
    p.waitFor(sent);
    double n = static_cast<double>(sent - before);
    state.counters["msgs_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["allocs_per_update"] = static_cast<double>(g_allocations.load()) / n;
    state.counters["write_syscalls_per_msg"] = static_cast<double>(writeSyscalls() - sysBefore) / n;
  }
  qmx::common::Context::uninitialize();
}

// The baseline: the same encoded update bytes in frames of a 3-byte header,
// one write per message, read by a plain loop that parses the frames.
void BM_Raw(benchmark::State& state) {
  std::vector<char> payload;
  XnlMsg u = updateMsg(payload);
  std::vector<char> enc(512);
  XnlBuffer b{512, enc.data()};
  XnlEncIterator it{};
  it.majorVersion = 14;
  lynxEncodeMsg(&b, &it, &u);
  size_t len = static_cast<size_t>(it.curPos - enc.data());
  std::vector<unsigned char> frame;
  frame.push_back(static_cast<unsigned char>((len + 3) >> 8));
  frame.push_back(static_cast<unsigned char>(len + 3));
  frame.push_back(0x02);
  frame.insert(frame.end(), enc.begin(), enc.begin() + static_cast<long>(len));
  sockaddr_in a;
  int lfd = benchsock::listenLoopback(&a);
  std::atomic<long> got{0};
  std::thread reader([&] {
    int s = accept(lfd, nullptr, nullptr);
    benchsock::readFrames(s, 1 << 20, [&](const uint8_t* buf, size_t have) {
      size_t off = 0;
      while (off + 3 <= have) {
        size_t flen = static_cast<size_t>(buf[off] << 8 | buf[off + 1]);
        if (off + flen > have) break;
        got.fetch_add(1, std::memory_order_release);
        off += flen;
      }
      return off;
    });
    close(s);
  });
  int cli = benchsock::connectNoDelay(a);
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kStreams; ++i) {
      if (write(cli, frame.data(), frame.size()) > 0) ++sent;
    }
    while (got.load(std::memory_order_acquire) < sent - kStreams / 2) std::this_thread::yield();
  }
  while (got.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  shutdown(cli, SHUT_WR);
  reader.join();
  close(cli);
  close(lfd);
}

// Clients that connect, finish the handshake and go, one after the other:
// an iteration is 1,000 of them. Then 200 clients held at once give the
// memory each connected client costs the provider (resident size).
void BM_ConnectDisconnect(benchmark::State& state) {
  qmx::common::Context::initialize();
  {
    Provider p(false, false);  // the default buffers of a connection
    if (p.conn == nullptr) {
      state.SkipWithError("provider set-up failed");
      return;
    }
    std::string svc = std::to_string(p.port);
    auto connectOne = [&]() -> LynxChannel* {
      LynxError e{};
      LynxConnectOptions c;
      lynxClearConnectOpts(&c);
      c.hostName = "127.0.0.1";
      c.serviceName = svc.c_str();
      c.channelBlocking = 1;
      LynxChannel* ch = lynxConnect(&c, &e);
      int r = 2;
      while (ch != nullptr && r == 2) r = lynxInitChannel(ch, nullptr, &e);
      return ch;
    };
    for (auto _ : state) {
      LynxError e{};
      for (int i = 0; i < 1000; ++i) {
        LynxChannel* ch = connectOne();
        if (ch != nullptr) lynxCloseChannel(ch, &e);
      }
    }
    const size_t base = p.conn->activeSessionCount();
    long rssBefore = residentKb();
    std::vector<LynxChannel*> held;
    for (int i = 0; i < 200; ++i) held.push_back(connectOne());
    auto end = Clock::now() + std::chrono::seconds(10);
    while (p.conn->activeSessionCount() < base + 200 && Clock::now() < end) usleep(1000);
    const size_t reached = p.conn->activeSessionCount() - base;
    state.counters["kb_per_client"] =
        reached == 0 ? 0.0
                     : static_cast<double>(residentKb() - rssBefore) / static_cast<double>(reached);
    LynxError e{};
    for (LynxChannel* ch : held)
      if (ch != nullptr) lynxCloseChannel(ch, &e);
  }
  qmx::common::Context::uninitialize();
}
// The heap a provider keeps per closed stream: one round of kChurnStreams
// streams opened and closed warms the pools up; ten delete delays later the
// heap is taken, a second round runs and the heap is taken again right
// after it (the streams' tokens still kept) and ten delays later (what is
// left of them).
void BM_ClosedStreams(benchmark::State& state) {
  qmx::common::Context::initialize();
  {
    Provider p(false, true, 2);
    if (!p.ok) {
      state.SkipWithError("provider set-up failed");
      return;
    }
    auto drainFor = [&](std::chrono::milliseconds ms) {
      auto end = Clock::now() + ms;
      while (Clock::now() < end) {
        for (auto& m : p.app.take()) p.handle(*m);
        usleep(1000);
      }
    };
    auto round = [&](int r) {
      p.go = r + 1;
      const long want = 2L * kChurnStreams * (r + 1);
      auto end = Clock::now() + std::chrono::seconds(60);
      while (p.churned < want && Clock::now() < end) {
        for (auto& m : p.app.take()) p.handle(*m);
        usleep(200);
      }
      return p.churned >= want;
    };
    auto heap = [] { return static_cast<double>(mallinfo2().uordblks); };
    const auto tenDelays = std::chrono::milliseconds(11 * 100 + 200);
    for (auto _ : state) {
      if (!round(0)) {
        state.SkipWithError("warm-up round incomplete");
        return;
      }
      drainFor(tenDelays);
      const double base = heap();
      if (!round(1)) {
        state.SkipWithError("round incomplete");
        return;
      }
      const double held = heap();
      drainFor(tenDelays);
      const double kept = heap();
      // A heap smaller than the base counts as nothing kept.
      state.counters["held_bytes_per_closed_stream"] = std::max(0.0, held - base) / kChurnStreams;
      state.counters["kept_bytes_per_closed_stream"] = std::max(0.0, kept - base) / kChurnStreams;
    }
  }
  qmx::common::Context::uninitialize();
}

BENCHMARK(BM_PutSync)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Raw)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_ConnectDisconnect)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ClosedStreams)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  qmx::bench::printRatio(reporter, "provider putSync 100 B unpacked / raw (msgs/s)",
                         "BM_PutSync/0/min_time:0.500/real_time", "BM_Raw/min_time:0.500/real_time",
                         "msgs_per_s");
  qmx::bench::printRatio(reporter, "provider putSync 100 B packed / raw (msgs/s)",
                         "BM_PutSync/1/min_time:0.500/real_time", "BM_Raw/min_time:0.500/real_time",
                         "msgs_per_s");
  qmx::bench::printFigure(
      reporter, "provider heap kept per closed stream ten delays on (bytes)",
      {"BM_ClosedStreams/iterations:1/real_time", "kept_bytes_per_closed_stream"});
  qmx::bench::printFigure(
      reporter, "provider heap held per closed stream within its delays (bytes)",
      {"BM_ClosedStreams/iterations:1/real_time", "held_bytes_per_closed_stream"});
  benchmark::Shutdown();
  return 0;
}
