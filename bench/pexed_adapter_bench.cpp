// Updates per second through the PEXED adapter against a raw socket.
//
// Subject: a byte-level server on 127.0.0.1 (a thread of this program,
// written from the wire tables, not the library's server side) accepts the
// adapter's sink, answers its mount and the opens of 1,000 items, and then
// writes a burst of one update frame per open item, all encoded once before
// the first burst, straight to the session's socket as fast as the socket
// takes them. They cross the socket IPC session's reader, the adapter
// thread's dispatch, the subscription driver and the pooled item event, and
// are counted where the adapter hands them to the session
// (ConnectionClient::putResponse).
//
// Baseline, in the same run and from the same sending thread: the same bytes
// written to a raw loopback TCP socket and read by a plain loop under the
// sink session's rules: reads into a buffer of the session's input size (two
// buffers of the largest message with its frame header, the library's
// default), frames split by their length, and in every message the fields
// the adapter hands on (item id, service, item name, data) found by walking
// its elements.
//
// Each iteration sends one adapter burst and one raw burst (in turn first).
// A burst is timed from the moment the server starts writing it to the
// moment its last update is handed over: by the adapter thread to the
// session, or by the plain loop past its last frame. Both clocks are read on
// the thread that does the work, so neither side pays for waking the
// benchmark's own thread, and the server is woken at once by a request, so
// neither waits out a poll time-out. The adapter thread runs on the raw
// reader's CPU. The ratio line gives the adapter's rate as a share of the raw
// loop's, paired per repetition. allocs_per_update counts heap allocations on
// the adapter thread once warm.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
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
#include "BenchPin.h"
#include "BenchProcess.h"
#include "BenchRatios.h"
#include "BenchSockets.h"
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
#include "foundation/Plat/ByteOrder.h"
#include "ipc/wipc.h"
#include "ipc/wipcInternal.h"
#include "logger/ApplicationLogger.h"
#include "pex/PexApi.h"
#include "pex/PexEntries.h"
#include "pex/PexEvents.h"
#include "pex/PexTestBytes.h"
#include "pex/cpex/PexWire.h"

namespace {

using qmx::common::QMX_String;
using qmx::support::SmartPtr;
namespace sl = qmx::sessionLayer;

enum { kItems = 1000 };

using Bytes = std::vector<uint8_t>;
using qmx::support::loadBe16;
using qmx::support::loadBe32;
using qmx::support::storeBe16;

std::string record(int seed) {
  std::string r =
      "\x1c"
      "316\x1d";
  for (int i = 0; i < 8; ++i)
    r += "\x1e" + std::to_string(6 + i) + "\x1f" + std::to_string(12345 + seed + i * 7);
  return r + "\x1c";
}

using benchproc::nowNs;

bool waitFor(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using benchsock::freePort;

// A session-protocol message of the plain form: header, fixed elements
// (kind and value), variable elements (kind, 2-byte length, value).
Bytes sessionMessage(uint8_t code, const pextest::Bytes& fixed = {},
                     const pextest::Bytes& variable = {}) {
  return pextest::plainNoUserId(PEX_PT_SESSION, PEX_PV_45, code, fixed, variable);
}

// Codes of the session protocol the server speaks.
enum : uint8_t { kAccepted = 8, kServiceStatus = 13, kImage = 15, kUpdate = 16 };

// An open request of the sink: its item name and item id.
struct OpenReq {
  std::string item;
  uint32_t id = 0;
};

// Reads an open request (session protocol, image request code); false for
// any other message.
bool parseOpen(const Bytes& m, OpenReq* out) {
  if (m.size() < PEX_PLAIN_HDR || m[5] != PEX_PT_SESSION || m[7] != PEX_SES_IMAGE_REQ) return false;
  size_t hdr = m[2], fix = m[3];
  if (hdr + fix > m.size()) return false;
  for (size_t p = hdr; p < hdr + fix;) {
    uint8_t kind = m[p];
    if (kind >= PEX_FIE_KINDS || T2_IPC_FIE_LEN[kind] == 0) return false;
    size_t n = T2_IPC_FIE_LEN[kind];
    if (p + 1 + n > hdr + fix) return false;
    if (kind == PEX_FIE_ITEM_ID && n == 4) out->id = loadBe32(&m[p + 1]);
    p += 1 + n;
  }
  for (size_t p = hdr + fix; p + 3 <= m.size();) {
    size_t n = loadBe16(&m[p + 1]);
    if (p + 3 + n > m.size()) return false;
    if (m[p] == PEX_VIE_ITEM_NAME) out->item.assign(m.begin() + long(p + 3), m.begin() + long(p + 3 + n));
    p += 3 + n;
  }
  return !out->item.empty();
}

Bytes imageOf(const OpenReq& o) {
  pextest::Bytes fixed, variable;
  fixed.fix4(PEX_FIE_ITEM_ID, o.id)
      .fix4(PEX_FIE_SEQUENCE_NUMBER, 0)
      .fix1(PEX_FIE_STATUS_STATE, 1)
      .fix1(PEX_FIE_STATUS_CODE, 0)
      .fix2(PEX_FIE_DATA_TYPE_FORMAT, 2)
      .fix2(PEX_FIE_DATA_TYPE_DESC, 0)
      .fix4(PEX_FIE_GROUP, 0);
  variable.var(PEX_VIE_SOURCE_NAME, "IDN")
      .var(PEX_VIE_ITEM_NAME, o.item)
      .var(PEX_VIE_DATA, record(0));
  return sessionMessage(kImage, fixed, variable);
}

Bytes updateOf(const OpenReq& o, int seed) {
  pextest::Bytes fixed, variable;
  fixed.fix4(PEX_FIE_ITEM_ID, o.id)
      .fix2(PEX_FIE_DATA_TYPE_FORMAT, 2)
      .fix2(PEX_FIE_DATA_TYPE_DESC, 0)
      .fix4(PEX_FIE_SEQUENCE_NUMBER, uint32_t(seed));
  variable.var(PEX_VIE_SOURCE_NAME, "IDN")
      .var(PEX_VIE_ITEM_NAME, o.item)
      .var(PEX_VIE_DATA, record(seed));
  return sessionMessage(kUpdate, fixed, variable);
}

Bytes serviceUp() {
  pextest::Bytes fixed, variable;
  fixed.fix1(PEX_FIE_STATUS_STATE, 1)
      .fix4(PEX_FIE_OPEN_LIMIT, 100000)
      .fix2(PEX_FIE_DATA_TYPE_FORMAT, 2)
      .fix2(PEX_FIE_DATA_TYPE_DESC, 0);
  variable.var(PEX_VIE_SOURCE_NAME, "IDN");
  return sessionMessage(kServiceStatus, fixed, variable);
}

// Writes all of `bytes` to a socket that may be non-blocking.
bool writeAll(int fd, const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

// The raw socket of the baseline: a connected pair on 127.0.0.1.
struct RawPair {
  int reader = -1, writer = -1;
  RawPair() {
    sockaddr_in a;
    int l = benchsock::listenLoopback(&a);
    writer = benchsock::connectNoDelay(a);
    reader = accept(l, nullptr, nullptr);
    close(l);
  }
  ~RawPair() {
    close(reader);
    close(writer);
  }
};

// The server: one session at a time through the socket IPC layer's server
// side for the handshake; mount, service state, images and update frames
// come from the bytes above. It is also the baseline's writer, so both
// paths are fed by the same thread and the same code.
class Server {
 public:
  Server() {
    wipcError err{};
    for (int attempt = 0; attempt < 20 && server_ == nullptr; ++attempt) {
      port_ = freePort();
      std::string service = std::to_string(port_);
      wipcSBindOpts o;
      initWipc47SbindOpts(&o);
      o.serviceName = service.c_str();
      o.hostName = "127.0.0.1";
      o.maxMsgSize = 3300;
      o.numGuarOutputBufs = 4;
      o.numOutputBufs = 64;
      o.numInputBufs = 64;
      o.ackParam = 3;
      o.flags = WIPC_SBIND_TCP_NODELAY;
      server_ = wipc47SBind(&o, &err);
    }
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (server_ != nullptr) thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    close(wake_);
    wipcError err{};
    if (server_ != nullptr) {
      wipc47ShutdownServer(server_, &err);
      wipc47SrvrDropRef(server_, &err);
    }
  }
  bool listening() const { return server_ != nullptr; }
  int port() const { return port_; }
  // Frames of one burst, once every item is open (empty before).
  const Bytes& burstFrames() const { return frames_; }
  bool ready() const { return ready_.load(); }
  std::string failure() {
    std::lock_guard<std::mutex> g(m_);
    return failure_;
  }

  // Asks for one burst: to the adapter's session when `raw` is negative,
  // else to the socket `raw`. The server wakes at once.
  void burst(int raw) {
    {
      std::lock_guard<std::mutex> g(m_);
      requests_.push_back(raw);
    }
    wake();
  }
  // The sink session's input buffer and the transport header, in bytes;
  // known once ready().
  size_t inputBytes() const { return inputBytes_; }
  size_t headerBytes() const { return headerBytes_; }
  // When the server began writing the last burst (steady clock, ns).
  int64_t sendStart() const { return sendStart_.load(std::memory_order_acquire); }
  // Has the update frames built once every item is open (see ready();
  // failure() says why they were not).
  void prepare() { prepare_ = true; }

 private:
  void fail(const std::string& why) {
    std::lock_guard<std::mutex> g(m_);
    if (failure_.empty()) failure_ = why;
  }

  static bool waitFd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, ms) > 0;
  }

  void wake() {
    uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      // Already signalled past the counter's limit: it wakes anyway.
    }
  }

  // Waits for the session's input or a request, whichever comes first.
  void waitInputOrRequest(int fd, int ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, ms) > 0 && (p[1].revents & POLLIN) != 0) {
      uint64_t n;
      if (read(wake_, &n, sizeof n) < 0) {
        // Nothing left to clear.
      }
    }
  }

  bool sendMsg(wipcSession* s, const Bytes& m) {
    wipcError err{};
    wipcBuffer* b = wipc47DataBuffer(s, static_cast<int>(m.size()), &err);
    if (b == nullptr || b->next != nullptr || b->capacity < static_cast<int>(m.size())) {
      fail("server: no output buffer");
      return false;
    }
    memcpy(b->data, m.data(), m.size());
    b->length = static_cast<int>(m.size());
    if (wipc47WrtSess(s, b, &err) < 0) {
      fail(std::string("server write: ") + err.text);
      return false;
    }
    return true;
  }

  // One transport frame around a message, as the session writes it.
  bool frame(wipcSession* s, const Bytes& m, Bytes* out) {
    const wipcVersion* v = s->core->version;
    if (s->core->compContext != nullptr || (v->connVersion != 17 && v->connVersion != 18)) {
      fail("server: session form not written by hand");
      return false;
    }
    const size_t H = v->headerSize, at = out->size();
    out->resize(at + H);
    uint8_t* d = out->data() + at;
    uint16_t total = uint16_t(m.size() + H);
    storeBe16(d, total);
    d[2] = 4;  // data
    if (v->connVersion == 18) {
      d[3] = 0;  // last piece
      d[4] = uint8_t(H);
      d[5] = 0;  // protocol
    } else {
      d[3] = uint8_t(H);
      d[4] = 0;
      if (H > 5) d[5] = 0;
    }
    out->insert(out->end(), m.begin(), m.end());
    return true;
  }

  void run() {
    qmx::bench::pinThread(0);
    while (!stop_) serveOne();
  }

  void serveOne() {
    wipcError err{};
    wipcSRecvOpts ro;
    initWipc47SRecvOpts(&ro);
    wipcSession* session = nullptr;
    while (!stop_ && session == nullptr) {
      if (!waitFd(server_->socket, POLLIN, 20)) continue;
      session = wipc47SrvrRcv(server_, &ro, &err);
    }
    if (session == nullptr) return;
    struct Release {
      wipcSession* s;
      ~Release() {
        wipcError e{};
        if (s->state != WIPC_HANDLE_CLOSED) wipc47ShutdownSession(s, &e);
        wipc47SessDropRef(s);
      }
    } release{session};
    for (;;) {
      if (stop_) return;
      wipcSockEvent ev{};
      int r = wipc47SessionInit(session, &ev, &err);
      if (r == 3) break;
      if (r < 0) return fail(std::string("server handshake: ") + err.text);
      waitFd(session->socket, (ev.flags & WIPC_SOCKEV_WANT_WRITE) ? POLLOUT : POLLIN, 20);
    }
    std::vector<OpenReq> open;
    while (!stop_) {
      bool wrote = false;
      for (;;) {
        int status = 0, remaining = 0;
        wipcBuffer* b = wipc47ReadSess(session, &status, &remaining, &err);
        if (status < 0) return;  // the client went away
        if (b != nullptr) {
          Bytes m(b->data, b->data + b->length);
          OpenReq o;
          if (m.size() >= PEX_PLAIN_HDR && m[5] == PEX_PT_SESSION && m[7] == PEX_SES_MOUNT_REQ) {
            if (!sendMsg(session, sessionMessage(kAccepted)) || !sendMsg(session, serviceUp()))
              return;
            wrote = true;
          } else if (parseOpen(m, &o)) {
            if (!sendMsg(session, imageOf(o))) return;
            open.push_back(o);
            wrote = true;
          }
          continue;
        }
        if (remaining == 0) break;
      }
      if (wrote && wipc47FlushSess(session, &err) < 0) return fail(std::string("server flush: ") + err.text);
      if (prepare_ && frames_.empty() && open.size() == kItems) {
        const wipcIntSession* c = session->core;
        inputBytes_ = 2 * (c->maxMsgSize + c->version->headerSize);
        headerBytes_ = c->version->headerSize;
        Bytes all;
        for (const OpenReq& o : open)
          if (!frame(session, updateOf(o, 1), &all)) return;
        frames_.swap(all);
        ready_ = true;
      }
      std::vector<int> todo;
      {
        std::lock_guard<std::mutex> g(m_);
        todo.swap(requests_);
      }
      for (int raw : todo) {
        sendStart_.store(nowNs(), std::memory_order_release);
        if (!writeAll(raw >= 0 ? raw : session->socket, frames_)) return fail("server: burst not written");
      }
      if (todo.empty()) waitInputOrRequest(session->socket, 20);
    }
  }

  wipcServer* server_ = nullptr;
  int port_ = 0;
  int wake_ = -1;
  size_t inputBytes_ = 0, headerBytes_ = 0;
  std::atomic<int64_t> sendStart_{0};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> prepare_{false};
  std::atomic<bool> ready_{false};
  Bytes frames_;
  std::mutex m_;
  std::vector<int> requests_;
  std::string failure_;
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
    if (msg->getMsgType() == sl::MarketDataItemEventMsgEnum) {
      // Item events come from the adapter thread's dispatch.
      if (!pinned_) {
        pinned_ = qmx::bench::pinThread(1);  // the raw reader's CPU
        clockid_t id;
        if (pthread_getcpuclockid(pthread_self(), &id) == 0) cpuClock_.store(id);
      }
      auto* e = static_cast<sl::MarketDataItemEventImplMsg*>(msg);
      if (e->getMarketDataMsgType() == sl::MarketDataItemEvent::Image) {
        images.fetch_add(1);
      } else {
        // Only the adapter thread counts: a store, as the raw loop's count.
        long n = updates.load(std::memory_order_relaxed) + 1;
        updates.store(n, std::memory_order_release);
        arrived(n);
      }
    } else if (msg->getMsgType() == sl::ConnectionStatusMsgEnum) {
      auto* s = static_cast<sl::ConnectionStatusMsg*>(msg);
      up = s->getConnectionInfo().getConnectionStatus().getState() == 1;
    }
  }
  bool isConnectionClientExiting() override { return false; }

  std::atomic<long> images{0};
  std::atomic<long> updates{0};

  // Sets the count a burst ends at; before the burst is asked for.
  void expect(long target) { target_.store(target); }
  // Waits (blocked, so the waiting thread takes no CPU from the adapter's)
  // until `target` updates have arrived; false after `ms`. lastNs() then
  // says when the adapter thread handed the last of them over.
  bool waitUpdates(long target, int ms) {
    std::unique_lock<std::mutex> g(waitMutex_);
    return waitCv_.wait_for(g, std::chrono::milliseconds(ms),
                            [&] { return updates.load(std::memory_order_acquire) >= target; });
  }

 private:
  void arrived(long n) {
    if (n < target_.load(std::memory_order_relaxed)) return;
    last_.store(nowNs(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(waitMutex_);
    waitCv_.notify_one();
  }
  std::mutex waitMutex_;
  std::condition_variable waitCv_;
  std::atomic<long> target_{0};
  std::atomic<int64_t> last_{0};
  bool pinned_ = false;  // only the adapter thread delivers
  std::atomic<clockid_t> cpuClock_{CLOCK_THREAD_CPUTIME_ID};

 public:
  // CPU time of the adapter thread so far (ns); 0 before its first delivery.
  int64_t adapterCpuNs() const {
    clockid_t id = cpuClock_.load();
    if (id == CLOCK_THREAD_CPUTIME_ID) return 0;
    timespec t{};
    clock_gettime(id, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  int64_t lastNs() const { return last_.load(std::memory_order_relaxed); }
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
  // The library (and with it the socket IPC layer) is set up before the
  // server binds.
  struct Init {
    Init() {
      PEXInterface_45 api{};
      pexQueryInterface(1, &api, PEX_INTERFACE_LENGTH);
    }
  } init;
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
                        << "Connections\\B1\\mountVersion = \"MOUNT_VERSION_45\"\n"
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
    if (!waitFor([&] { return client.up.load(); }, 10000)) {
      std::fprintf(stderr, "connection not up: %s\n", server.failure().c_str());
      return;
    }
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
    if (!ok) {
      std::fprintf(stderr, "only %ld of %d images %s\n", client.images.load(), int(kItems),
                   server.failure().c_str());
      return;
    }
    server.prepare();
    ok = waitFor([&] { return server.ready(); }, 10000);
    if (!ok) std::fprintf(stderr, "update frames not built: %s\n", server.failure().c_str());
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

// The fields of one message the adapter hands on.
struct Fields {
  uint32_t itemId = 0;
  const uint8_t* service = nullptr;
  const uint8_t* item = nullptr;
  const uint8_t* data = nullptr;
  size_t serviceLen = 0, itemLen = 0, dataLen = 0;
};

// Walks a plain message's fixed and variable elements; false when they do
// not fit.
bool readFields(const uint8_t* m, size_t n, Fields* f) {
  if (n < PEX_PLAIN_HDR) return false;
  const size_t hdr = m[2], fix = m[3];
  if (hdr + fix > n) return false;
  for (size_t p = hdr; p < hdr + fix;) {
    const uint8_t kind = m[p];
    if (kind >= PEX_FIE_KINDS || T2_IPC_FIE_LEN[kind] == 0) return false;
    const size_t len = T2_IPC_FIE_LEN[kind];
    if (p + 1 + len > hdr + fix) return false;
    if (kind == PEX_FIE_ITEM_ID && len == 4) f->itemId = loadBe32(m + p + 1);
    p += 1 + len;
  }
  for (size_t p = hdr + fix; p < n;) {
    if (p + 3 > n) return false;
    const size_t len = loadBe16(m + p + 1);
    if (p + 3 + len > n) return false;
    const uint8_t* v = m + p + 3;
    switch (m[p]) {
      case PEX_VIE_SOURCE_NAME: f->service = v, f->serviceLen = len; break;
      case PEX_VIE_ITEM_NAME: f->item = v, f->itemLen = len; break;
      case PEX_VIE_DATA: f->data = v, f->dataLen = len; break;
      default: break;
    }
    p += 3 + len;
  }
  return true;
}

// Reads one burst from the raw socket into `buf` (the session's input
// size): splits the frames by their length and finds each message's fields.
long readRawBurst(int fd, size_t header, std::vector<uint8_t>& buf, size_t& have) {
  long messages = 0;
  while (messages < kItems) {
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t off = 0;
    while (have - off >= 2) {
      size_t len = loadBe16(buf.data() + off);
      if (len < header || have - off < len) break;
      Fields f;
      if (!readFields(buf.data() + off + header, len - header, &f)) return -1;
      benchmark::DoNotOptimize(f);
      off += len;
      ++messages;
    }
    memmove(buf.data(), buf.data() + off, have - off);
    have -= off;
  }
  return messages;
}

// One adapter burst and one raw burst per iteration, in turn first, each
// timed from its first byte written to its last update handed over.
void BM_AdapterVsRaw(benchmark::State& state) {
  World& w = *gWorld;
  if (!w.ok) {
    state.SkipWithError("no connection to the server");
    return;
  }
  qmx::bench::pinThread(1);
  RawPair raw;
  std::vector<uint8_t> buf(w.server.inputBytes());
  size_t have = 0;
  // Each returns the burst's time from the first byte written to the last
  // update handed over (negative: the burst did not arrive) and adds its
  // wall time, request to return, to *wall.
  // CPU time of the reading thread, summed over the bursts.
  double subjectCpu = 0, baselineCpu = 0;
  auto threadCpuNs = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  auto adapterBurst = [&](double* wall) -> double {
    long target = w.client.updates.load(std::memory_order_acquire) + kItems;
    w.client.expect(target);
    int64_t cpu0 = w.client.adapterCpuNs();
    int64_t t0 = nowNs();
    w.server.burst(-1);
    if (!w.client.waitUpdates(target, 10000)) return -1;
    *wall += double(nowNs() - t0);
    subjectCpu += double(w.client.adapterCpuNs() - cpu0);
    return double(w.client.lastNs() - w.server.sendStart());
  };
  auto rawBurst = [&](double* wall) -> double {
    int64_t cpu0 = threadCpuNs();
    int64_t t0 = nowNs();
    w.server.burst(raw.writer);
    if (readRawBurst(raw.reader, w.server.headerBytes(), buf, have) != kItems) return -1;
    int64_t end = nowNs();
    *wall += double(end - t0);
    baselineCpu += double(threadCpuNs() - cpu0);
    return double(end - w.server.sendStart());
  };
  double subjectWall = 0, baselineWall = 0;
  // Warm up: the pool and the driver's tables reach their working size.
  for (int i = 0; i < 3; ++i) {
    if (adapterBurst(&subjectWall) < 0 || rawBurst(&baselineWall) < 0) {
      state.SkipWithError("a burst did not arrive");
      return;
    }
  }
  g_allocations = 0;
  w.client.counting = true;
  double subjectNs = 0, baselineNs = 0;
  subjectWall = baselineWall = 0;
  subjectCpu = baselineCpu = 0;
  bool subjectFirst = true;
  bool ok = true;
  auto timed = [&](auto&& fn, double* ns, double* wall) {
    double t = fn(wall);
    if (t < 0) ok = false;
    *ns += t;
  };
  for (auto _ : state) {
    if (subjectFirst) {
      timed(adapterBurst, &subjectNs, &subjectWall);
      timed(rawBurst, &baselineNs, &baselineWall);
    } else {
      timed(rawBurst, &baselineNs, &baselineWall);
      timed(adapterBurst, &subjectNs, &subjectWall);
    }
    subjectFirst = !subjectFirst;
    if (!ok) break;
  }
  w.client.counting = false;
  qmx::bench::unpinThread();
  if (!ok) {
    state.SkipWithError("a burst did not arrive");
    return;
  }
  const double updates = static_cast<double>(state.iterations()) * kItems;
  state.counters["adapter_updates_per_s"] = subjectNs > 0 ? updates * 1e9 / subjectNs : 0;
  state.counters["subject_ns"] = subjectNs / updates;
  state.counters["baseline_ns"] = baselineNs / updates;
  // Request to return on the benchmark's thread, wake-ups included.
  state.counters["subject_wall_ns"] = subjectWall / updates;
  state.counters["baseline_wall_ns"] = baselineWall / updates;
  // CPU time of the reading thread (the adapter's, idle passes included).
  state.counters["subject_cpu_ns"] = subjectCpu / updates;
  state.counters["baseline_cpu_ns"] = baselineCpu / updates;
  state.counters["allocs_per_update"] = static_cast<double>(g_allocations.load()) / updates;
}

BENCHMARK(BM_AdapterVsRaw)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gWorld = new World;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string run = "BM_AdapterVsRaw/min_time:0.500/real_time";
  // The adapter's rate as a share of the raw loop's.
  qmx::bench::printRatio(reporter, "pexed updates vs raw socket", {run, "subject_ns"},
                         {run, "baseline_ns"}, qmx::bench::Ratio::BaselineOverSubject);
  auto allocs = reporter.figures(run, "allocs_per_update");
  if (!allocs.empty()) std::printf("pexed allocs_per_update: %g\n", allocs.back());
  delete gWorld;
  benchmark::Shutdown();
  return 0;
}
