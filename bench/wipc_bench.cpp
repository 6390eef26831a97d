// Client-to-server message rate of the session library over 127.0.0.1,
// against a raw TCP socket doing the same work, measured in the same run.
//
// Both sides carry the same bytes under the same rules:
//   - every message is framed as the session frames it (6-byte header, a
//     message longer than the largest frame is cut into frames of at most
//     that size, the last one flagged);
//   - the writer queues frames and writes as soon as more than the session's
//     high-water mark (6000 bytes) is queued, and flushes after every eighth
//     message (and at the end of a round), gathering the queue in one
//     vectored write;
//   - the reader reads what has arrived into one input buffer of the
//     session's size (32 frames), cuts it into frames and counts them (the session
//     hands a reader each frame of a long message as its own buffer).
// The writer is pinned to the first CPU of the process's set and both
// readers to the second (`taskset -c A,B bench_wipc` picks them), and the
// two sides alternate within each iteration.
//
// Counters: wipc and raw messages per second and their ratio (goal: at
// least 0.85 without compression), and "locks_ns_per_msg": what the
// session's three lock round trips per message (take a buffer, queue it,
// read it) cost on their own, uncontended, as a share of the message time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchPin.h"
#include "BenchRatios.h"
#include "BenchSockets.h"
#include "ipc/wipcInternal.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kBatch = 8;            // messages per flush, both ways
const int kHighWater = 6000;     // the session's default high-water mark
const int kHeader = 6;           // frame header of the session's current version
const int kMaxMsgSize = 65525;   // the largest frame payload a server grants
const int kInputBufs = 32;       // the server's input buffer holds this many frames
const int kWriterCpu = 0, kReaderCpu = 1;

int maxMsgSizeFor(int size) { return size < 3300 ? 3300 : size > kMaxMsgSize ? kMaxMsgSize : size; }
long framesPerMessage(size_t size) {
  size_t m = size_t(maxMsgSizeFor(int(size)));
  return long((size + m - 1) / m);
}

using benchsock::freePort;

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
    so.maxMsgSize = maxMsgSizeFor(size);
    so.numGuarOutputBufs = 2;
    so.numOutputBufs = 2;
    so.numInputBufs = kInputBufs;
    so.flags = WIPC_SBIND_BLOCKING_LISTEN | WIPC_SBIND_BLOCKING_SESSIONS | WIPC_SBIND_TCP_NODELAY;
    srv = wipc47SBind(&so, &err);
    reader = std::thread([this] {
      qmx::bench::pinThread(kReaderCpu);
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
    co.numGuarOutputBufs = 2 * kBatch + 2;  // a 64 KB message takes two
    co.numOutputBufs = 2 * kBatch + 2;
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
    long target = received.load() + n * framesPerMessage(payload.size());
    for (long i = 0; i < n; ++i) {
      wipcBuffer* b = wipc47DataBuffer(cli, int(payload.size()), &err);
      if (!b) return false;
      size_t off = 0;
      for (wipcBuffer* p = b; p; p = p->next) {
        size_t piece = std::min(size_t(p->capacity), payload.size() - off);
        memcpy(p->data, payload.data() + off, piece);
        p->length = int(piece);
        off += piece;
      }
      if (wipc47WrtSess(cli, b, &err) < 0) return false;
      if ((i + 1) % kBatch == 0 && wipc47FlushSess(cli, &err) < 0) return false;
    }
    if (wipc47FlushSess(cli, &err) < 0) return false;
    while (received.load(std::memory_order_acquire) < target && ok) std::this_thread::yield();
    return ok;
  }
};

// The baseline: the same frames over a plain TCP connection under the same
// flush rule, a reader thread cutting frames and counting messages.
struct RawLink {
  int lfd = -1, out = -1;
  const int maxPayload;
  std::thread reader;
  std::atomic<long> received{0};
  // Output: frames carved one after the other from one block per flush
  // (the session carves its output buffers from blocks the same way).
  std::vector<uint8_t> queue;
  size_t queued = 0;

  explicit RawLink(int size) : maxPayload(maxMsgSizeFor(size)) {
    queue.resize(size_t(kBatch) * (size_t(size) + 2 * kHeader) + size_t(maxPayload) + kHeader);
    sockaddr_in a;
    lfd = benchsock::listenLoopback(&a);
    reader = std::thread([this] {
      qmx::bench::pinThread(kReaderCpu);
      int in = accept(lfd, nullptr, nullptr);
      benchsock::noDelay(in);
      // One input buffer of the session's size: frames are cut in place and
      // a partial frame moves to the front before the next read.
      const size_t bufSize = (size_t(maxPayload) + 10) * kInputBufs;
      benchsock::readFrames(in, bufSize, [this](const uint8_t* buf, size_t have) {
        size_t at = 0;
        while (have - at >= size_t(kHeader)) {
          size_t total = size_t(buf[at]) << 8 | buf[at + 1];
          if (total < size_t(kHeader) || have - at < total) break;
          received.fetch_add(1, std::memory_order_release);
          at += total;
        }
        return at;
      });
      close(in);
    });
    out = benchsock::connectNoDelay(a);
  }
  ~RawLink() {
    close(out);
    reader.join();
    close(lfd);
  }
  bool flush() {
    size_t off = 0;
    while (off < queued) {
      iovec v{queue.data() + off, queued - off};
      ssize_t w = writev(out, &v, 1);
      if (w <= 0) return false;
      off += size_t(w);
    }
    queued = 0;
    return true;
  }
  // Frames one message into the queue.
  void frame(const std::vector<uint8_t>& payload) {
    size_t off = 0;
    do {
      size_t piece = std::min(size_t(maxPayload), payload.size() - off);
      uint8_t* d = queue.data() + queued;
      size_t total = piece + kHeader;
      d[0] = uint8_t(total >> 8);
      d[1] = uint8_t(total);
      d[2] = 0;
      d[3] = off + piece < payload.size() ? 1 : 0;
      d[4] = kHeader;
      d[5] = 0;
      memcpy(d + kHeader, payload.data() + off, piece);
      queued += total;
      off += piece;
    } while (off < payload.size());
  }
  bool send(const std::vector<uint8_t>& payload, long n) {
    long target = received.load() + n * framesPerMessage(payload.size());
    for (long i = 0; i < n; ++i) {
      frame(payload);
      if (int(queued) > kHighWater && !flush()) return false;
      if ((i + 1) % kBatch == 0 && !flush()) return false;
    }
    if (!flush()) return false;
    while (received.load(std::memory_order_acquire) < target) std::this_thread::yield();
    return true;
  }
};

// Three uncontended lock round trips, as the session takes per message.
double lockRoundTripsNs() {
  pthread_mutex_t m;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m, &attr);
  const int n = 1000000;
  double t0 = qmx::bench::threadCpuNs();
  for (int i = 0; i < 3 * n; ++i) {
    pthread_mutex_lock(&m);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&m);
  }
  double ns = (qmx::bench::threadCpuNs() - t0) / n;
  pthread_mutex_destroy(&m);
  pthread_mutexattr_destroy(&attr);
  return ns;
}

void BM_ClientToServer(benchmark::State& state) {
  qmx::bench::pinThread(kWriterCpu);
  const int size = int(state.range(0));
  const long perRound = size <= 100 ? 20000 : size <= 4096 ? 4000 : 400;
  std::vector<uint8_t> payload(static_cast<size_t>(size));
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  WipcLink w(size);
  RawLink r(size);
  if (!w.ok) {
    state.SkipWithError(w.err.text);
    return;
  }
  double wipcSec = 0, rawSec = 0;
  long msgs = 0;
  bool rawFirst = true;
  for (auto _ : state) {
    double rawRound = 0, wipcRound = 0;
    for (int side = 0; side < 2; ++side) {
      bool raw = (side == 0) == rawFirst;
      auto t0 = Clock::now();
      bool sent = raw ? r.send(payload, perRound) : w.send(payload, perRound);
      double d = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!sent) {
        state.SkipWithError(raw ? "raw send failed" : w.err.text);
        return;
      }
      (raw ? rawRound : wipcRound) = d;
    }
    rawFirst = !rawFirst;
    rawSec += rawRound;
    wipcSec += wipcRound;
    msgs += perRound;
    state.SetIterationTime(wipcRound);
  }
  state.SetItemsProcessed(msgs);
  state.SetBytesProcessed(msgs * size);
  double lockNs = lockRoundTripsNs();
  state.counters["wipc_msgs_per_s"] = double(msgs) / wipcSec;
  state.counters["raw_msgs_per_s"] = double(msgs) / rawSec;
  state.counters["ratio"] = rawSec / wipcSec;
  state.counters["locks_ns_per_msg"] = lockNs;
  state.counters["wipc_ns_per_msg"] = wipcSec * 1e9 / double(msgs);
  qmx::bench::unpinThread();
}

BENCHMARK(BM_ClientToServer)
    ->Arg(100)
    ->Arg(4096)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  qmx::bench::allowedCpus();  // the set before any thread is pinned
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qmx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int size : {100, 4096, 65536}) {
    const std::string run =
        "BM_ClientToServer/" + std::to_string(size) + "/min_time:1.000/manual_time";
    qmx::bench::printRatio(reporter, "wipc/raw TCP message rate " + std::to_string(size) + " B",
                           qmx::bench::Figure{run, "wipc_msgs_per_s"},
                           qmx::bench::Figure{run, "raw_msgs_per_s"});
    qmx::bench::printRatio(reporter,
                           "wipc lock round trips/message time " + std::to_string(size) + " B",
                           qmx::bench::Figure{run, "locks_ns_per_msg"},
                           qmx::bench::Figure{run, "wipc_ns_per_msg"});
  }
  return 0;
}
