// Client-to-server message rate of the session library over 127.0.0.1,
// against a raw TCP socket carrying the same payloads with one write per
// flush, measured in the same run. Counters: wipc and raw messages per
// second and their ratio (goal: at least 0.8 without compression).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "ipc/wipcInternal.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kBatch = 8;  // messages per flush, both ways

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

// A library server and client, blocking, with a reader thread counting the
// messages that arrive.
struct WipcLink {
  wipcError err{};
  wipcServer* srv = nullptr;
  wipcSession* cli = nullptr;
  std::thread reader;
  std::atomic<long> received{0};
  std::atomic<bool> ok{true};

  explicit WipcLink(int size) {
    wipc47Initialize(1, 2, &err);
    int port = freePort();
    std::string svc = std::to_string(port);
    wipcSBindOpts so;
    initWipc47SbindOpts(&so);
    so.serviceName = svc.c_str();
    so.hostName = "127.0.0.1";
    so.maxMsgSize = size < 3300 ? 3300 : size;
    so.numGuarOutputBufs = 2;
    so.numOutputBufs = 2;
    so.numInputBufs = 32;
    so.flags = WIPC_SBIND_BLOCKING_LISTEN | WIPC_SBIND_BLOCKING_SESSIONS | WIPC_SBIND_TCP_NODELAY;
    srv = wipc47SBind(&so, &err);
    reader = std::thread([this] {
      wipcError e{};
      wipcSRecvOpts ro;
      initWipc47SRecvOpts(&ro);
      wipcSession* s = wipc47SrvrRcv(srv, &ro, &e);
      wipcSockEvent ev{};
      if (!s || wipc47SessionInit(s, &ev, &e) != 3) {
        ok = false;
        return;
      }
      for (;;) {
        int status = 0, rem = 0;
        wipcBuffer* b = wipc47ReadSess(s, &status, &rem, &e);
        if (b) received.fetch_add(1, std::memory_order_release);
        if (status < 0) break;
      }
      wipc47ShutdownSession(s, &e);
      wipc47SessDropRef(s);
    });
    wipcCBindOpts co;
    initWipc47CbindOpts(&co);
    co.serviceName = svc.c_str();
    co.flags = WIPC_CBIND_BLOCKING | WIPC_CBIND_TCP_NODELAY;
    co.numGuarOutputBufs = kBatch + 2;
    co.numOutputBufs = kBatch + 2;
    co.numInputBufs = 2;
    cli = wipc47CBind(&co, &err);
    if (!cli) ok = false;
  }
  ~WipcLink() {
    if (cli) {
      wipc47ShutdownSession(cli, &err);
      wipc47SessDropRef(cli);
    }
    reader.join();
    wipc47ShutdownServer(srv, &err);
    wipc47SrvrDropRef(srv, &err);
    wipc47Cleanup();
  }
  bool send(const std::vector<uint8_t>& payload, long n) {
    long target = received.load() + n;
    for (long i = 0; i < n; ++i) {
      wipcBuffer* b = wipc47DataBuffer(cli, int(payload.size()), &err);
      if (!b) return false;
      memcpy(b->data, payload.data(), payload.size());
      b->length = int(payload.size());
      if (wipc47WrtSess(cli, b, &err) < 0) return false;
      if ((i + 1) % kBatch == 0 && wipc47FlushSess(cli, &err) < 0) return false;
    }
    if (wipc47FlushSess(cli, &err) < 0) return false;
    while (received.load(std::memory_order_acquire) < target && ok) std::this_thread::yield();
    return ok;
  }
};

// The baseline: the same payloads over a plain TCP connection, one write per
// batch, a reader thread counting bytes.
struct RawLink {
  int lfd = -1, out = -1;
  std::thread reader;
  std::atomic<long> bytes{0};

  RawLink() {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    reader = std::thread([this] {
      int in = accept(lfd, nullptr, nullptr);
      std::vector<uint8_t> buf(1 << 16);
      for (;;) {
        ssize_t r = read(in, buf.data(), buf.size());
        if (r <= 0) break;
        bytes.fetch_add(r, std::memory_order_release);
      }
      close(in);
    });
    out = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~RawLink() {
    close(out);
    reader.join();
    close(lfd);
  }
  void send(const std::vector<uint8_t>& payload, long n) {
    long target = bytes.load() + long(payload.size()) * n;
    std::vector<uint8_t> batch;
    for (long i = 0; i < n; ++i) {
      batch.insert(batch.end(), payload.begin(), payload.end());
      if ((i + 1) % kBatch == 0 || i + 1 == n) {
        size_t off = 0;
        while (off < batch.size()) {
          ssize_t w = write(out, batch.data() + off, batch.size() - off);
          if (w <= 0) return;
          off += size_t(w);
        }
        batch.clear();
      }
    }
    while (bytes.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
};

void BM_ClientToServer(benchmark::State& state) {
  const int size = int(state.range(0));
  const long perRound = size <= 100 ? 20000 : 4000;
  std::vector<uint8_t> payload(static_cast<size_t>(size));
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  WipcLink w(size);
  RawLink r;
  if (!w.ok) {
    state.SkipWithError(w.err.text);
    return;
  }
  double wipcSec = 0, rawSec = 0;
  long msgs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    r.send(payload, perRound);
    auto t1 = Clock::now();
    if (!w.send(payload, perRound)) {
      state.SkipWithError(w.err.text);
      return;
    }
    auto t2 = Clock::now();
    rawSec += std::chrono::duration<double>(t1 - t0).count();
    wipcSec += std::chrono::duration<double>(t2 - t1).count();
    msgs += perRound;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.SetItemsProcessed(msgs);
  state.SetBytesProcessed(msgs * size);
  state.counters["wipc_msgs_per_s"] = double(msgs) / wipcSec;
  state.counters["raw_msgs_per_s"] = double(msgs) / rawSec;
  state.counters["ratio"] = rawSec / wipcSec;
}

BENCHMARK(BM_ClientToServer)
    ->Arg(100)
    ->Arg(4096)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int size : {100, 4096}) {
    const std::string run = "BM_ClientToServer/" + std::to_string(size) + "/min_time:1.000/manual_time";
    qmx::bench::printRatio(reporter, "wipc/raw TCP message rate " + std::to_string(size) + " B",
                           qmx::bench::Figure{run, "wipc_msgs_per_s"},
                           qmx::bench::Figure{run, "raw_msgs_per_s"});
  }
  return 0;
}
